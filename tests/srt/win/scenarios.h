// Sessions and raw sockets over loopback, driven through the bridge's natives
// with the JNI double: the cases the Windows test program and the DLL test
// host share. Each returns an empty text when the case holds, else what went
// wrong.
#ifndef QARVO_SRT_TEST_SCENARIOS_H
#define QARVO_SRT_TEST_SCENARIOS_H

#include <string>

#include "jni_double.h"
#include "natives_table.h"

namespace qarvo::srt::test {

struct Bridge {
  Natives n;
  JniDouble jd;
  jobject api = nullptr;  // the SRTNativeAPI that nativeInitialize and nativeShutdown are called on
};

// nativeInitialize on b.api; also checks that Windows Sockets work then.
std::string startBridge(Bridge& b);
std::string stopBridge(Bridge& b);

// A UDP port of 127.0.0.1 that was free a moment ago (Windows Sockets as the
// bridge started them).
int freePort();

// A listener session (openListenSocket, or openListenSocket2) and a caller
// session; the caller sends `messages` 1316-byte messages.
struct SessionCase {
  const char* name;
  const char* listenerPass;  // nullptr: none
  const char* callerPass;
  int keyLength;  // 0: not set
  bool secondListener;
  int messages;
  bool connects;
};
std::string runSessionCase(Bridge& b, const SessionCase& c);

// A raw listener that asks validateStreamID (srt_listenbacklog) and a raw
// caller with a stream id; accepted callers exchange messages both ways, and
// the options and statistics are read back.
struct StreamIdCase {
  const char* name;
  std::u16string streamId;
  enum class Answer { Accept, Refuse, Throw } answer;
  const char* callbackPass;  // what the callback sets as the connection's passphrase, nullptr: nothing
  const char* callerPass;
  int keyLength;
  bool connects;
};
std::string runStreamIdCase(Bridge& b, const StreamIdCase& c);

// Two raw sockets meeting by srt_rendezvous; messages both ways.
std::string runRendezvous(Bridge& b, int messages);

// A listener session that nobody calls gives up after its port time-out.
std::string runListenerTimeout(Bridge& b, int timeoutMs);

// The cross-platform exchange: `count` pattern messages, sent by a caller
// session or received by a listener session (which prints "port N" before it
// listens). Every byte is compared.
std::string sendPattern(Bridge& b, const char* host, int port, const char* pass, int keyLength, int count);
std::string receivePattern(Bridge& b, int port, const char* pass, int keyLength, int count, int timeoutMs);

// The road's caller: the transport stream file in messages of seven packets
// (the last one filled up with null packets), sent by a raw caller with a
// stream id and passphrase.
std::string sendTransportStream(Bridge& b, const char* host, int port, const std::string& streamId,
                                const std::string& pass, const std::string& file);

}  // namespace qarvo::srt::test

#endif
