/*
 * Runs whole SRT scenarios through the bridge's natives: the function table in b.n is called with
 * the JNI double b.jd as environment, and both ends of a connection are mostly opened in this one
 * program. startBridge has to run before a scenario, since it fills b.api and gets Windows Sockets
 * going, and stopBridge comes last because it also reports JNI misuse gathered on the way.
 * Scenarios use either the session natives on an instance handle or the raw srt_ natives on a
 * socket number. Test messages are numbered patterns, so a receiver can check content and order
 * from the index alone. Every scenario returns an empty string for success and otherwise a
 * description of what went wrong.
 */
#include "scenarios.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "../peer/pattern.h"

namespace qarvo::srt::test {

namespace {

// libsrt's option numbers and states, as the Java side spells them.
constexpr int SRTO_RCVSYN = 2, SRTO_RENDEZVOUS = 12, SRTO_RCVTIMEO = 14, SRTO_LATENCY = 23, SRTO_PASSPHRASE = 26,
              SRTO_PBKEYLEN = 27, SRTO_SNDKMSTATE = 40, SRTO_STREAMID = 46;
constexpr int SRTS_LISTENING = 3, SRTS_CONNECTED = 5;
// Seven transport packets of 188 bytes: 7 * 188 = 1316. sendTransportStream relies on this being a
// whole multiple when it fills up its last message.
constexpr int kMessage = 1316;

using Clock = std::chrono::steady_clock;

// A crash ends the program with a failing status: wine's own handler starts
// its debugger and may leave the status 0, which a test would count as passed.
LONG WINAPI exitOnCrash(EXCEPTION_POINTERS* e) {
  std::fprintf(stderr, "crash: exception 0x%08lx at %p\n", e->ExceptionRecord->ExceptionCode,
               e->ExceptionRecord->ExceptionAddress);
  // TerminateProcess runs no exit handlers and flushes no stdio buffers, so the message has to be
  // written out first.
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}
// The initializer is here for its side effect: it installs the filter while this file's globals
// are set up, without a call from the test programs.
const LPTOP_LEVEL_EXCEPTION_FILTER kPreviousFilter = SetUnhandledExceptionFilter(&exitOnCrash);

std::string fail(const char* name, const std::string& what) { return std::string(name) + ": " + what; }

// The index selects the pattern, so sender and receiver must count alike: what was sent as
// message(7) passes only isMessage(7, ...).
std::vector<jbyte> message(int i) {
  std::vector<jbyte> m(kMessage);
  patternMessage(static_cast<std::uint32_t>(i), reinterpret_cast<unsigned char*>(m.data()));
  return m;
}

// length is what the receive call returned, not got.size(): rawTraffic's buffer is kMessage bytes
// long whatever arrived.
bool isMessage(int i, const std::vector<jbyte>& got, int length) {
  return isPatternMessage(static_cast<std::uint32_t>(i), reinterpret_cast<const unsigned char*>(got.data()), length);
}

// Paces a live stream at about 4 MB/s: a short pause after every 4 messages.
void pace(int i) {
  // With i counted from 0 the pause falls after messages 3, 7, 11 and so on, that is after each 4
  // * 1316 = 5264 bytes.
  if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A session with the common set-up of the tests (127.0.0.1, latency 120 ms).
jlong session(Bridge& b, int port, const char* pass, int keyLength, int timeoutMs) {
  // The settings are made once, before createSocket. Callers that retry close and recreate the
  // socket on the same handle without repeating them, so they depend on the instance keeping its
  // settings across closeSocket.
  JNIEnv* env = b.jd.env();
  const jlong h = b.n.s_createInstance(env, nullptr);
  b.n.s_setPort(env, nullptr, h, port);
  b.n.s_setIPAddress(env, nullptr, h, b.jd.string(std::string("127.0.0.1")));
  b.n.s_setPortTimeout(env, nullptr, h, timeoutMs);
  b.n.s_setTSBPDDelay(env, nullptr, h, 120);
  // A null passphrase or a key length of 0 means the setter is not called at all, which leaves the
  // instance at its default.
  if (pass) b.n.s_setPassPhrase(env, nullptr, h, b.jd.string(std::string(pass)));
  if (keyLength) b.n.s_setKeyLength(env, nullptr, h, keyLength);
  b.n.s_createSocket(env, nullptr, h);
  return h;
}

// The socket is closed first because the handle may not be used any more after destroyInstance.
void endSession(Bridge& b, jlong h) {
  b.n.s_closeSocket(b.jd.env(), nullptr, h);
  b.n.s_destroyInstance(b.jd.env(), nullptr, h);
}

// The native returns a status and leaves the socket number in the holder's "value" field. The api
// object matters for a listener: runStreamIdCase passes its own, which carries the validator.
// Gives -1 on failure.
jlong rawSocket(Bridge& b, jobject api) {
  jobject holder = b.jd.holder("LongHolder");
  if (b.n.a_srt_1socket(b.jd.env(), api, 0, AF_INET, SOCK_DGRAM, 0, holder) != 0) return -1;
  return b.jd.field(holder, "value").j;
}

// -12345 stands for a failed read. It equals none of the values the scenarios compare with, so a
// failure turns up as a mismatch there.
int readInt(Bridge& b, jlong sock, int option) {
  jobject holder = b.jd.holder("IntHolder");
  if (b.n.a_srt_1getsockflag_1int(b.jd.env(), b.api, 0, sock, option, holder) != 0) return -12345;
  return b.jd.field(holder, "value").i;
}

// A failed read and a null string give two different marker texts, so a comparison with the
// expected stream id fails in both cases.
std::u16string readString(Bridge& b, jlong sock, int option) {
  jobject holder = b.jd.holder("StringHolder");
  if (b.n.a_srt_1getsockflag_1string(b.jd.env(), b.api, 0, sock, option, holder) != 0) return u"<error>";
  Object* s = b.jd.field(holder, "value").l;
  return s ? s->text : u"<null>";
}

// Sends `count` pattern messages on one raw socket, then receives them on the
// other (each message is delivered a latency after it was sent: one at a time
// would take count latencies).
std::string rawTraffic(Bridge& b, jlong from, jlong to, int count, int first) {
  // first shifts the pattern indices so that the two directions of one connection carry different
  // messages: count 50 and first 1000 send patterns 1000 to 1049. The receiving socket should have
  // SRTO_RCVTIMEO set, or a lost message would block the receive loop.
  JNIEnv* env = b.jd.env();
  for (int i = 0; i < count; ++i) {
    jbyteArray m = b.jd.bytes(message(first + i));
    const jlong sent = b.n.a_srt_1send(env, b.api, 0, from, m, 0, kMessage);
    if (sent != kMessage) return "srt_send " + std::to_string(i) + ": " + std::to_string(sent);
    pace(i);
  }
  // One buffer serves all receives. It still holds the previous message when a call writes
  // nothing, but that one has another index.
  jbyteArray buffer = b.jd.bytes(std::vector<jbyte>(kMessage));
  for (int i = 0; i < count; ++i) {
    const jint got = b.n.a_srt_1recv(env, b.api, 0, to, buffer, kMessage);
    if (!isMessage(first + i, b.jd.content(buffer), got))
      return "message " + std::to_string(i) + " not intact (" + std::to_string(got) + " bytes)";
  }
  return {};
}

}  // namespace

std::string startBridge(Bridge& b) {
  // An api object the caller has already put in place is kept.
  if (!b.api) b.api = b.jd.api();
  if (b.n.a_nativeInitialize(b.jd.env(), b.api) != 0) return "nativeInitialize failed";
  b.n.a_srt_1setloglevel(b.jd.env(), b.api, 3);  // errors only
  // Used as a probe: Winsock is not started anywhere in this file, and socket() fails until it has
  // been, so freePort gives -1 if nativeInitialize did not do it.
  if (freePort() <= 0) return "no Windows Sockets after nativeInitialize";
  return {};
}

std::string stopBridge(Bridge& b) {
  if (b.n.a_nativeShutdown(b.jd.env(), b.api) != 0) return "nativeShutdown failed";
  // The double keeps the first misuse from its whole lifetime, so a run can fail here although
  // each scenario passed.
  const std::string misuse = b.jd.misuse();
  return misuse.empty() ? std::string() : "JNI misuse: " + misuse;
}

// Lets the system choose a UDP port, the transport SRT runs on. The probe socket has to be closed
// before returning so that SRT can bind the same port. Gives -1 on failure.
int freePort() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return -1;
  // sin_port stays 0, which asks bind to pick a port; getsockname then reads back which one it
  // was.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof sa;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
    port = ntohs(sa.sin_port);
  closesocket(s);
  return port;
}

std::string runSessionCase(Bridge& b, const SessionCase& c) {
  JNIEnv* env = b.jd.env();
  const int port = freePort();
  // A case that must not connect may have to sit out the listener's time-out, so it gets the
  // shorter one.
  const int timeoutMs = c.connects ? 5000 : 2000;
  const jlong listener = session(b, port, c.listenerPass, c.keyLength, timeoutMs);
  // The listener blocks until a caller arrives, so it runs on its own thread while this one
  // connects. Each path below calls accepted.get() exactly once, and before endSession destroys
  // the handle that thread is using.
  auto accepted = std::async(std::launch::async, [&] {
    return c.secondListener ? b.n.s_openListenSocket2(env, nullptr, listener) : b.n.s_openListenSocket(env, nullptr, listener);
  });
  const jlong caller = session(b, port, c.callerPass, c.keyLength, timeoutMs);
  jint connected = -1;
  // The listener thread may not be listening yet at the first attempt. Up to 20 attempts with 19
  // pauses of 50 ms give it about a second, plus the time the attempts take.
  for (int attempt = 0; attempt < 20 && connected != 0; ++attempt) {
    if (attempt) {
      // Only while the listener may not listen yet: a refused caller is final.
      if (!c.connects) break;
      // Each retry takes a fresh socket on the same instance handle.
      b.n.s_closeSocket(env, nullptr, caller);
      b.n.s_createSocket(env, nullptr, caller);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    connected = b.n.s_openSendSocket(env, nullptr, caller);
  }
  std::string result;
  if (!c.connects) {
    if (connected == 0) result = fail(c.name, "the caller connected");
    if (c.secondListener) b.n.s_closeSocket(env, nullptr, listener);  // wakes its blocking accept
    // openListenSocket needs no close to return: it gives up by itself after timeoutMs, here 2000
    // ms.
    const jint a = accepted.get();
    if (a > 0 && result.empty()) result = fail(c.name, "the listener accepted");
  } else if (connected != 0) {
    result = fail(c.name, "openSendSocket: " + std::to_string(connected));
    // Closed before get(), as the listener may still be waiting for a caller that will not come.
    b.n.s_closeSocket(env, nullptr, listener);
    accepted.get();
  } else if (accepted.get() <= 0) {
    result = fail(c.name, "openListenSocket gave no socket");
  } else {
    // What was set reads back.
    if (c.keyLength && b.n.s_getKeyLength(env, nullptr, caller) != c.keyLength) result = fail(c.name, "key length");
    if (b.n.s_getPort(env, nullptr, caller) != port) result = fail(c.name, "port");
    if (b.jd.utf8(b.n.s_getIPAddress(env, nullptr, caller)) != "127.0.0.1") result = fail(c.name, "address");
    if (c.callerPass && b.jd.utf8(b.n.s_getPassPhrase(env, nullptr, caller)) != c.callerPass)
      result = fail(c.name, "passphrase");
    // 2 is libsrt's SRT_KM_S_SECURED: the keys were exchanged and the sending side encrypts.
    if (c.callerPass && readInt(b, b.n.s_getSocket(env, nullptr, caller), SRTO_SNDKMSTATE) != 2)
      result = fail(c.name, "the caller's key material is not secured");
    if (c.keyLength && readInt(b, b.n.s_getSocket(env, nullptr, caller), SRTO_PBKEYLEN) != c.keyLength)
      result = fail(c.name, "SRTO_PBKEYLEN read back");
    // All messages are sent before the first is received, so until then they wait in libsrt's
    // receive buffer; c.messages has to stay small enough to fit there.
    for (int i = 0; i < c.messages && result.empty(); ++i) {
      // Sending takes two steps: setData places the bytes in the instance, sendData sends them.
      // Receiving mirrors this, with receiveData giving the length and getData the bytes.
      b.n.s_setData(env, nullptr, caller, b.jd.bytes(message(i)), kMessage);
      const jint sent = b.n.s_sendData(env, nullptr, caller);
      if (sent != kMessage) result = fail(c.name, "send " + std::to_string(i) + ": " + std::to_string(sent));
      pace(i);
    }
    for (int i = 0; i < c.messages && result.empty(); ++i) {
      const jint got = b.n.s_receiveData(env, nullptr, listener);
      if (got != kMessage)
        result = fail(c.name, "receive " + std::to_string(i) + ": " + std::to_string(got));
      else if (!isMessage(i, b.jd.content(b.n.s_getData(env, nullptr, listener)), got))
        result = fail(c.name, "message " + std::to_string(i) + " not intact");
    }
  }
  endSession(b, caller);
  endSession(b, listener);
  return result;
}

std::string runStreamIdCase(Bridge& b, const StreamIdCase& c) {
  JNIEnv* env = b.jd.env();
  std::u16string seen;
  std::mutex seenLock;
  // The double counts calls over its whole lifetime, so the check at the end compares with the
  // count at the start.
  const int callsBefore = b.jd.validateCalls();
  // Captures locals by reference, so the listener must be closed before this function returns. The
  // lock is there because the callback may run on another thread than the one that reads seen.
  jobject listenerApi = b.jd.api([&](ValidateCall& call) -> jint {
    {
      std::lock_guard lock(seenLock);
      seen = call.streamId;
    }
    // The passphrase is widened char by char, which is right for ASCII.
    if (c.callbackPass) {
      *call.passPhrase = std::u16string(c.callbackPass, c.callbackPass + std::char_traits<char>::length(c.callbackPass));
      *call.passPhraseSet = true;
      *call.required = true;
    }
    // For Throw the 0 returned below does not count as an acceptance, since the exception is left
    // pending instead.
    if (c.answer == StreamIdCase::Answer::Throw) call.throwInstead = true;
    return c.answer == StreamIdCase::Answer::Refuse ? -1 : 0;
  });
  const jlong ls = rawSocket(b, listenerApi);
  const int port = freePort();
  if (ls <= 0) return fail(c.name, "srt_socket");
  std::string result;
  // The listener gets a key length but no passphrase; that can come only from the callback.
  if (c.keyLength) b.n.a_srt_1setsockflag_1int(env, listenerApi, 0, ls, SRTO_PBKEYLEN, c.keyLength);
  // The checks build on each other and stop at the first failure: bind, listen, then the context
  // pointer that must be set once listening, then the socket state.
  if (b.n.a_srt_1bind(env, listenerApi, 0, ls, b.jd.string(std::string("127.0.0.1")), port) != 0)
    result = fail(c.name, "srt_bind");
  else if (b.n.a_srt_1listenbacklog(env, listenerApi, 0, ls, 4) != 0)
    result = fail(c.name, "srt_listenbacklog");
  else if (b.jd.field(listenerApi, "nativeCtxPtr").j == 0)
    result = fail(c.name, "nativeCtxPtr not set");
  else if (b.n.a_srt_1getsockstate(env, b.api, 0, ls) != SRTS_LISTENING)
    result = fail(c.name, "not listening");
  if (!result.empty()) {
    b.n.a_srt_1close(env, listenerApi, 0, ls);
    return result;
  }
  b.n.a_srt_1setsockflag_1int(env, listenerApi, 0, ls, SRTO_RCVTIMEO, 3000);
  // A caller that is to be refused gets no blocking accept: libsrt's
  // srt_accept woken by the close of its listener reads the listener after
  // libsrt freed it (seen under wine's heap checks). Once the caller was
  // refused, a non-blocking accept shows that nothing waits.
  if (!c.connects) b.n.a_srt_1setsockflag_1boolean(env, listenerApi, 0, ls, SRTO_RCVSYN, JNI_FALSE);
  // async starts accepting at once, next to the connect below. deferred runs the lambda inside
  // accepted.get() on this thread, thus after the caller got its refusal.
  auto accepted = std::async(c.connects ? std::launch::async : std::launch::deferred, [&] {
    jobject host = b.jd.holder("StringHolder");
    jobject peerPort = b.jd.holder("IntHolder");
    const jint a = b.n.a_srt_1accept(env, listenerApi, 0, ls, host, peerPort);
    return std::make_pair(a, a > 0 ? b.jd.utf8(reinterpret_cast<jstring>(b.jd.field(host, "value").l)) : std::string());
  });

  const jlong cs = rawSocket(b, b.api);
  // libsrt takes stream id, passphrase, key length and latency before the connection is made, so
  // all are set ahead of srt_connect.
  b.n.a_srt_1setsockflag_1string(env, b.api, 0, cs, SRTO_STREAMID, b.jd.string(c.streamId));
  if (c.callerPass) b.n.a_srt_1setsockflag_1string(env, b.api, 0, cs, SRTO_PASSPHRASE, b.jd.string(std::string(c.callerPass)));
  if (c.keyLength) b.n.a_srt_1setsockflag_1int(env, b.api, 0, cs, SRTO_PBKEYLEN, c.keyLength);
  b.n.a_srt_1setsockflag_1int(env, b.api, 0, cs, SRTO_LATENCY, 120);
  const jlong connected = b.n.a_srt_1connect(env, b.api, 0, cs, b.jd.string(std::string("127.0.0.1")), port);

  if (!c.connects) {
    if (connected == 0) result = fail(c.name, "the caller connected");
    if (accepted.get().first > 0 && result.empty()) result = fail(c.name, "the listener accepted");
    b.n.a_srt_1close(env, listenerApi, 0, ls);
  } else if (connected != 0) {
    result = fail(c.name, "srt_connect: " + std::to_string(connected));
    // The close comes before get() so that the accepting thread does not have to wait out its 3000
    // ms.
    b.n.a_srt_1close(env, listenerApi, 0, ls);
    accepted.get();
  } else {
    auto [a, peerHost] = accepted.get();
    if (a <= 0) {
      result = fail(c.name, "srt_accept: " + std::to_string(a));
    } else {
      if (peerHost != "127.0.0.1") result = fail(c.name, "peer address " + peerHost);
      // Both ends receive in rawTraffic; the time-out turns a lost message into a failure instead
      // of a hang.
      b.n.a_srt_1setsockflag_1int(env, b.api, 0, a, SRTO_RCVTIMEO, 3000);
      b.n.a_srt_1setsockflag_1int(env, b.api, 0, cs, SRTO_RCVTIMEO, 3000);
      if (b.n.a_srt_1getsockstate(env, b.api, 0, a) != SRTS_CONNECTED) result = fail(c.name, "accepted socket state");
      // Read from the accepted socket, so this shows the id that travelled in the caller's
      // handshake, not the one set locally.
      if (result.empty() && readString(b, a, SRTO_STREAMID) != c.streamId) result = fail(c.name, "stream id read back");
      if (result.empty() && c.keyLength && readInt(b, a, SRTO_PBKEYLEN) != c.keyLength)
        result = fail(c.name, "key length read back");
      if (result.empty() && c.callerPass && readInt(b, cs, SRTO_SNDKMSTATE) != 2)
        result = fail(c.name, "not secured");
      if (result.empty()) result = rawTraffic(b, cs, a, 50, 0);
      if (result.empty()) result = rawTraffic(b, a, cs, 50, 1000);
      if (result.empty()) {
        jobject stats = b.jd.stats();
        // cs has sent 50 messages and received 50 by now, so at least 50 * 1316 = 65800 bytes went
        // out. These are lower bounds because retransmissions and headers can raise the totals.
        // msRTT varies, so it is only checked for having been written.
        if (b.n.a_srt_1bistats(env, b.api, 0, cs, stats, 0, 0) != 0) result = fail(c.name, "srt_bistats");
        else if (b.jd.field(stats, "pktSentTotal").j < 50 || b.jd.field(stats, "pktRecvTotal").j < 50 ||
                 b.jd.field(stats, "byteSentTotal").j < 50 * kMessage || !b.jd.field(stats, "msRTT").set ||
                 b.jd.field(stats, "szRcvBuf").i <= 0)
          result = fail(c.name, "statistics: pktSentTotal " + std::to_string(b.jd.field(stats, "pktSentTotal").j) +
                                    ", pktRecvTotal " + std::to_string(b.jd.field(stats, "pktRecvTotal").j));
      }
      b.n.a_srt_1close(env, b.api, 0, a);
    }
    b.n.a_srt_1close(env, listenerApi, 0, ls);
  }
  b.n.a_srt_1close(env, b.api, 0, cs);
  // Holds for refused callers too: a refusal for some other reason, with no callback made, must
  // not pass.
  if (result.empty() && b.jd.validateCalls() == callsBefore) result = fail(c.name, "validateStreamID was not called");
  if (result.empty()) {
    std::lock_guard lock(seenLock);
    if (seen != c.streamId) result = fail(c.name, "validateStreamID got another stream id");
  }
  return result;
}

std::string runRendezvous(Bridge& b, int messages) {
  JNIEnv* env = b.jd.env();
  const int p1 = freePort();
  int p2 = freePort();
  while (p2 == p1) p2 = freePort();
  const jlong s1 = rawSocket(b, b.api), s2 = rawSocket(b, b.api);
  for (jlong s : {s1, s2}) {
    b.n.a_srt_1setsockflag_1boolean(env, b.api, 0, s, SRTO_RENDEZVOUS, JNI_TRUE);
    b.n.a_srt_1setsockflag_1string(env, b.api, 0, s, SRTO_PASSPHRASE, b.jd.string(std::string("rendezvous secret")));
    b.n.a_srt_1setsockflag_1int(env, b.api, 0, s, SRTO_RCVTIMEO, 3000);
  }
  jstring local = b.jd.string(std::string("127.0.0.1"));
  // A rendezvous has no listener: both ends must be connecting at the same time, so one runs on a
  // second thread. The ports are mirrored, s1 from p1 to p2 and s2 from p2 to p1.
  auto first = std::async(std::launch::async,
                          [&] { return b.n.a_srt_1rendezvous(env, b.api, 0, s1, local, p1, local, p2); });
  const jlong r2 = b.n.a_srt_1rendezvous(env, b.api, 0, s2, local, p2, local, p1);
  const jlong r1 = first.get();
  std::string result;
  if (r1 != 0 || r2 != 0) result = "rendezvous: " + std::to_string(r1) + ", " + std::to_string(r2);
  // The first packets can meet a peer still settling its side of the
  // handshake: each side sends until one arrives (bounded), and what else
  // arrives of those is drained before the counted messages.
  for (auto [from, to] : {std::pair{s1, s2}, std::pair{s2, s1}}) {
    if (!result.empty()) break;
    // A short time-out keeps the warm-up bounded: at most 20 receives of 300 ms, about 6 seconds
    // per direction. It also ends the drain loop once nothing more arrives.
    b.n.a_srt_1setsockflag_1int(env, b.api, 0, to, SRTO_RCVTIMEO, 300);
    jbyteArray buffer = b.jd.bytes(std::vector<jbyte>(kMessage));
    jint got = -1;
    for (int tries = 0; tries < 20 && got != kMessage; ++tries) {
      // Index 99999 lies far from the counted messages, which start at 0 and 500, so a leftover
      // would not pass for one of them.
      b.n.a_srt_1send(env, b.api, 0, from, b.jd.bytes(message(99999)), 0, kMessage);
      got = b.n.a_srt_1recv(env, b.api, 0, to, buffer, kMessage);
    }
    if (got != kMessage) result = "nothing arrives after the rendezvous";
    while (got == kMessage) got = b.n.a_srt_1recv(env, b.api, 0, to, buffer, kMessage);
    // Back to the longer time-out for the counted messages.
    b.n.a_srt_1setsockflag_1int(env, b.api, 0, to, SRTO_RCVTIMEO, 3000);
  }
  if (result.empty()) result = rawTraffic(b, s1, s2, messages, 0);
  if (result.empty()) result = rawTraffic(b, s2, s1, messages, 500);
  b.n.a_srt_1close(env, b.api, 0, s1);
  b.n.a_srt_1close(env, b.api, 0, s2);
  return result.empty() ? result : "rendezvous: " + result;
}

std::string runListenerTimeout(Bridge& b, int timeoutMs) {
  JNIEnv* env = b.jd.env();
  const jlong h = session(b, freePort(), nullptr, 0, timeoutMs);
  const auto start = Clock::now();
  const jint r = b.n.s_openListenSocket(env, nullptr, h);
  // For a timeoutMs of 2000 an end between 1900 and 5000 ms is accepted: a little early for clock
  // granularity, well late for a busy machine. The listening socket must outlive the time-out, so
  // its state is checked too.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::string result;
  if (r != -1) result = "listener time-out: openListenSocket gave " + std::to_string(r);
  else if (ms < timeoutMs - 100 || ms > timeoutMs + 3000) result = "listener time-out: gave up after " + std::to_string(ms) + " ms";
  else if (b.n.a_srt_1getsockstate(env, b.api, 0, b.n.s_getSocket(env, nullptr, h)) != SRTS_LISTENING)
    result = "listener time-out: socket not left listening";
  endSession(b, h);
  return result;
}

std::string sendPattern(Bridge& b, const char* host, int port, const char* pass, int keyLength, int count) {
  JNIEnv* env = b.jd.env();
  const jlong h = session(b, port, pass, keyLength, 5000);
  b.n.s_setIPAddress(env, nullptr, h, b.jd.string(std::string(host)));
  std::string result;
  jint connected = -1;
  for (int attempt = 0; attempt < 20 && connected != 0; ++attempt) {
    if (attempt) {
      b.n.s_closeSocket(env, nullptr, h);
      b.n.s_createSocket(env, nullptr, h);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    connected = b.n.s_openSendSocket(env, nullptr, h);
    // With this variable set the first failure is final, so a test that expects a refusal does not
    // go through 20 attempts.
    if (connected != 0 && attempt == 0 && std::getenv("QARVO_SRT_EXPECT_REFUSAL")) break;
  }
  if (connected != 0) {
    result = "connect refused";
  } else {
    for (int i = 0; i < count && result.empty(); ++i) {
      b.n.s_setData(env, nullptr, h, b.jd.bytes(message(i)), kMessage);
      const jint sent = b.n.s_sendData(env, nullptr, h);
      if (sent != kMessage) result = "send " + std::to_string(i) + ": " + std::to_string(sent);
      pace(i);
    }
    // The last messages leave before the socket closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (result.empty()) std::printf("sent %d messages\n", count);
  }
  endSession(b, h);
  return result;
}

std::string receivePattern(Bridge& b, int port, const char* pass, int keyLength, int count, int timeoutMs) {
  JNIEnv* env = b.jd.env();
  const jlong h = session(b, port, pass, keyLength, timeoutMs);
  // Flushed at once because stdout is buffered when it goes to a pipe, and the call below blocks:
  // whoever starts the caller can read the port in time. The listener is not listening yet at this
  // moment.
  std::printf("port %d\n", port);
  std::fflush(stdout);
  std::string result;
  if (b.n.s_openListenSocket(env, nullptr, h) <= 0) {
    result = "no caller accepted";
  } else {
    // received is also the expected index, so intact covers order as well as content. If message 5
    // were lost, message 6 would be compared with pattern 5, and all later ones would miss too.
    int intact = 0, received = 0;
    for (; received < count; ++received) {
      const jint got = b.n.s_receiveData(env, nullptr, h);
      if (got <= 0) {
        result = "receive " + std::to_string(received) + ": " + std::to_string(got);
        break;
      }
      if (isMessage(received, b.jd.content(b.n.s_getData(env, nullptr, h)), got)) ++intact;
    }
    std::printf("received %d messages, %d intact\n", received, intact);
    if (result.empty() && intact != count) result = "not every message intact";
  }
  endSession(b, h);
  return result;
}

std::string sendTransportStream(Bridge& b, const char* host, int port, const std::string& streamId,
                                const std::string& pass, const std::string& file) {
  constexpr int kPacket = 188;
  // A file that cannot be opened reads as empty and is reported by the size check below, before a
  // socket exists.
  std::ifstream in(file, std::ios::binary);
  std::vector<char> ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (ts.empty() || ts.size() % kPacket != 0) return "not a whole number of transport packets: " + file;
  JNIEnv* env = b.jd.env();
  const jlong cs = rawSocket(b, b.api);
  b.n.a_srt_1setsockflag_1string(env, b.api, 0, cs, SRTO_STREAMID, b.jd.string(streamId));
  b.n.a_srt_1setsockflag_1string(env, b.api, 0, cs, SRTO_PASSPHRASE, b.jd.string(pass));
  b.n.a_srt_1setsockflag_1int(env, b.api, 0, cs, SRTO_LATENCY, 120);
  const jlong connected = b.n.a_srt_1connect(env, b.api, 0, cs, b.jd.string(std::string(host)), port);
  // Printed for a refused connection as well, so the output shows the key state either way.
  std::printf("windows caller: connect %lld, key material state %d\n", static_cast<long long>(connected),
              readInt(b, cs, SRTO_SNDKMSTATE));
  std::string result;
  if (connected != 0) result = "connect refused";
  // Rounded up: 10 packets are 1880 bytes, and (1880 + 1315) / 1316 gives 2 messages.
  const std::size_t count = (ts.size() + kMessage - 1) / kMessage;
  for (std::size_t i = 0; i < count && result.empty(); ++i) {
    std::vector<jbyte> m(kMessage);
    // In the example the second message has 1880 - 1316 = 564 bytes left. The loop below then
    // writes null packets at 564, 752, 940 and 1128 and ends exactly at 1316, because used is a
    // multiple of 188.
    const std::size_t used = std::min<std::size_t>(kMessage, ts.size() - i * kMessage);
    std::memcpy(m.data(), ts.data() + i * kMessage, used);
    for (std::size_t o = used; o < kMessage; o += kPacket) {  // null packets: PID 0x1FFF, payload only
      m[o] = 0x47;
      m[o + 1] = 0x1F;
      m[o + 2] = static_cast<jbyte>(0xFF);
      m[o + 3] = 0x10;
      std::fill(m.begin() + static_cast<std::ptrdiff_t>(o + 4), m.begin() + static_cast<std::ptrdiff_t>(o + kPacket),
                static_cast<jbyte>(0xFF));
    }
    const jlong sent = b.n.a_srt_1send(env, b.api, 0, cs, b.jd.bytes(m), 0, kMessage);
    if (sent != kMessage) result = "srt_send " + std::to_string(i) + ": " + std::to_string(sent);
    pace(static_cast<int>(i));
  }
  if (result.empty()) {
    std::printf("windows caller: sent %zu messages of %d bytes\n", count, kMessage);
    // Gives libsrt time to deliver what is still in its send buffer before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  b.n.a_srt_1close(env, b.api, 0, cs);
  return result;
}

}  // namespace qarvo::srt::test
