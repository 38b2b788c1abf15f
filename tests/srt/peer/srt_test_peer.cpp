// A small SRT peer on libsrt for the bridge's tests, for what neither Java
// nor srt-live-transmit can send: stream ids as arbitrary bytes.
//   srt-test-peer call HOST PORT STREAMID_HEX   prints "connect <result>"
//   srt-test-peer listen HOST PORT              prints "port <n>", then "streamid <hex>"
// and the Linux end of the tests across platforms and crypto libraries
// (Debian's libsrt with OpenSSL), pattern messages compared byte for byte:
//   srt-test-peer send-pattern HOST PORT COUNT PASS KEYLEN
//   srt-test-peer receive-pattern HOST COUNT PASS KEYLEN TIMEOUT_MS   prints "port <n>", then listens
#include <arpa/inet.h>
#include <srt/srt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "pattern.h"

namespace {

// Takes the digits two at a time, so "00ff41" gives the bytes 0x00, 0xFF and 0x41. A zero byte is
// kept, since the string carries its own length. An odd last digit is dropped, and std::stoi
// throws on a pair that is not hex.
std::string fromHex(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const char* bytes, int n) {
  std::string out;
  char b[3];
  for (int i = 0; i < n; ++i) {
    // The cast prevents sign extension: a char of 0x80 passed as a negative int would print as
    // ffffff80, which the three-byte buffer would cut to "ff".
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
    out += b;
  }
  return out;
}

sockaddr_in address(const char* host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // HOST must be a dotted IPv4 address, as inet_pton looks up no names.
  inet_pton(AF_INET, host, &sa.sin_addr);
  return sa;
}

int call(const char* host, int port, const char* idHex) {
  SRTSOCKET s = srt_create_socket();
  std::string id = fromHex(idHex);
  int timeout = 3000;
  srt_setsockflag(s, SRTO_CONNTIMEO, &timeout, sizeof timeout);
  // Set before srt_connect, because the id travels in the handshake. The explicit size lets zero
  // bytes through.
  if (srt_setsockflag(s, SRTO_STREAMID, id.data(), static_cast<int>(id.size())) != 0) {
    std::printf("streamid refused\n");
    return 1;
  }
  sockaddr_in sa = address(host, port);
  int r = srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // A refused or timed-out connection still exits with 0; the outcome is in the printed number.
  std::printf("connect %d\n", r);
  std::fflush(stdout);
  srt_close(s);
  return 0;
}

int listen(const char* host, int port) {
  SRTSOCKET s = srt_create_socket();
  sockaddr_in sa = address(host, port);
  if (srt_bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || srt_listen(s, 1) != 0) {
    std::printf("bind failed\n");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  sockaddr_storage peer{};
  int len = sizeof peer;
  SRTSOCKET a = srt_accept(s, reinterpret_cast<sockaddr*>(&peer), &len);
  if (a == SRT_INVALID_SOCK) {
    std::printf("accept failed\n");
    return 1;
  }
  char id[600] = {};
  // Goes in as the room in the buffer and comes back as the length of the id, which toHex needs
  // because the id may hold zero bytes.
  int idLength = sizeof id;
  srt_getsockflag(a, SRTO_STREAMID, id, &idLength);
  std::printf("streamid %s\n", toHex(id, idLength).c_str());
  std::fflush(stdout);
  srt_close(a);
  srt_close(s);
  return 0;
}

using qarvo::srt::test::isPatternMessage;
using qarvo::srt::test::kPatternMessage;
using qarvo::srt::test::patternMessage;

void secure(SRTSOCKET s, const char* pass, int keyLength) {
  if (pass[0]) srt_setsockflag(s, SRTO_PASSPHRASE, pass, static_cast<int>(std::strlen(pass)));
  if (keyLength > 0) srt_setsockflag(s, SRTO_PBKEYLEN, &keyLength, sizeof keyLength);
  int latency = 120;
  srt_setsockflag(s, SRTO_LATENCY, &latency, sizeof latency);
}

int sendPattern(const char* host, int port, int count, const char* pass, int keyLength) {
  SRTSOCKET s = SRT_INVALID_SOCK;
  int r = SRT_ERROR;
  // The listener may not listen yet: a few tries, unless it refused us.
  for (int attempt = 0; attempt < 20 && r == SRT_ERROR; ++attempt) {
    if (s != SRT_INVALID_SOCK) srt_close(s);
    s = srt_create_socket();
    secure(s, pass, keyLength);
    sockaddr_in sa = address(host, port);
    r = srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r == SRT_ERROR) {
      const int reason = srt_getrejectreason(s);
      if (reason != SRT_REJ_TIMEOUT && reason != SRT_REJ_PEER && reason != SRT_REJ_UNKNOWN) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (r == SRT_ERROR) {
    std::printf("connect refused: %s\n", srt_rejectreason_str(srt_getrejectreason(s)));
    srt_close(s);
    return 1;
  }
  unsigned char m[kPatternMessage];
  for (int i = 0; i < count; ++i) {
    patternMessage(static_cast<std::uint32_t>(i), m);
    if (srt_sendmsg(s, reinterpret_cast<char*>(m), kPatternMessage, -1, 1) != kPatternMessage) {
      std::printf("send %d failed: %s\n", i, srt_getlasterror_str());
      srt_close(s);
      return 1;
    }
    // A live stream of about 4 MB/s: a receiver under wine keeps up with it.
    if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last ones leave before the close
  std::printf("sent %d messages\n", count);
  srt_close(s);
  return 0;
}

int receivePattern(const char* host, int count, const char* pass, int keyLength, int timeoutMs) {
  SRTSOCKET l = srt_create_socket();
  secure(l, pass, keyLength);
  sockaddr_in sa = address(host, 0);
  int length = sizeof sa;
  if (srt_bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || srt_listen(l, 1) != 0 ||
      srt_getsockname(l, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    std::printf("bind failed\n");
    return 1;
  }
  std::printf("port %d\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  // Accept within the time-out, without blocking in srt_accept.
  int eid = srt_epoll_create();
  int events = SRT_EPOLL_IN;
  srt_epoll_add_usock(eid, l, &events);
  SRTSOCKET ready[1];
  int n = 1;
  if (srt_epoll_wait(eid, ready, &n, nullptr, nullptr, timeoutMs, nullptr, nullptr, nullptr, nullptr) <= 0) {
    std::printf("no caller accepted\n");
    srt_epoll_release(eid);
    srt_close(l);
    return 1;
  }
  srt_epoll_release(eid);
  bool no = false;
  srt_setsockflag(l, SRTO_RCVSYN, &no, sizeof no);  // ready now: the accept must not wait
  sockaddr_storage peer{};
  int peerLength = sizeof peer;
  SRTSOCKET a = srt_accept(l, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  if (a == SRT_INVALID_SOCK) {
    std::printf("accept failed: %s\n", srt_getlasterror_str());
    srt_close(l);
    return 1;
  }
  bool yes = true;
  srt_setsockflag(a, SRTO_RCVSYN, &yes, sizeof yes);
  std::printf("accepted\n");
  int timeout = 5000;
  srt_setsockflag(a, SRTO_RCVTIMEO, &timeout, sizeof timeout);
  int intact = 0, received = 0;
  unsigned char m[kPatternMessage + 16];
  for (; received < count; ++received) {
    const int got = srt_recvmsg(a, reinterpret_cast<char*>(m), sizeof m);
    if (got <= 0) break;
    if (isPatternMessage(static_cast<std::uint32_t>(received), m, got)) ++intact;
  }
  std::printf("received %d messages, %d intact\n", received, intact);
  srt_close(a);
  srt_close(l);
  return received == count && intact == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: srt-test-peer call HOST PORT HEX | listen HOST PORT | send-pattern ... | receive-pattern ...\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);  // its lines are read while it runs
  srt_startup();
  srt_setloglevel(3);  // errors only
  int r = 2;
  if (std::strcmp(argv[1], "call") == 0 && argc == 5) r = call(argv[2], std::atoi(argv[3]), argv[4]);
  if (std::strcmp(argv[1], "listen") == 0) r = listen(argv[2], std::atoi(argv[3]));
  if (std::strcmp(argv[1], "send-pattern") == 0 && argc == 7)
    r = sendPattern(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], std::atoi(argv[6]));
  if (std::strcmp(argv[1], "receive-pattern") == 0 && argc == 7)
    r = receivePattern(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  srt_cleanup();
  return r;
}
