// The natives the Windows tests drive, as a table of pointers: filled from
// the objects linked into a test program, or by name from srt-bridge.dll as
// a JVM resolves them.
#ifndef QARVO_SRT_TEST_NATIVES_TABLE_H
#define QARVO_SRT_TEST_NATIVES_TABLE_H

#include <functional>
#include <string>

#include "../driver/natives.h"

#define QARVO_SESSION_NATIVE(n) Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_##n
#define QARVO_API_NATIVE(n) Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_##n

// X(member, exported name)
#define QARVO_SRT_TEST_NATIVES(S, A)                                                                      \
  S(srtGetNativeVersion) S(createInstance) S(destroyInstance) S(setDropMode) S(setTSBPDDelay)             \
  S(createSocket) S(getSocket) S(setIPAddress) S(getIPAddress) S(setKeyLength) S(getKeyLength) S(setPort) \
  S(getPort) S(setPortTimeout) S(getPortTimeout) S(setPassPhrase) S(getPassPhrase) S(openListenSocket)    \
  S(openSendSocket) S(openListenSocket2) S(receiveData) S(getData) S(setData) S(sendData) S(closeSocket)  \
  A(nativeInitialize) A(nativeShutdown) A(srt_1setloglevel) A(srt_1socket) A(srt_1close) A(srt_1bind)     \
  A(srt_1listen) A(srt_1listenbacklog) A(srt_1accept) A(srt_1connect) A(srt_1rendezvous)                  \
  A(srt_1getsockflag_1int) A(srt_1getsockflag_1string) A(srt_1getsockflag_1boolean)                      \
  A(srt_1setsockflag_1int) A(srt_1setsockflag_1string) A(srt_1setsockflag_1boolean) A(srt_1send)          \
  A(srt_1recv) A(srt_1getsockstate) A(srt_1bistats)

namespace qarvo::srt::test {

struct Natives {
#define QARVO_S(n) decltype(&QARVO_SESSION_NATIVE(n)) s_##n = nullptr;
#define QARVO_A(n) decltype(&QARVO_API_NATIVE(n)) a_##n = nullptr;
  QARVO_SRT_TEST_NATIVES(QARVO_S, QARVO_A)
#undef QARVO_S
#undef QARVO_A
};

// Fills the table through lookup(name); returns the names it did not find.
inline std::string resolveNatives(Natives& n, const std::function<void*(const char*)>& lookup) {
  std::string missing;
#define QARVO_S(x)                                                                              \
  n.s_##x = reinterpret_cast<decltype(n.s_##x)>(lookup("Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_" #x)); \
  if (!n.s_##x) missing += " " #x;
#define QARVO_A(x)                                                                              \
  n.a_##x = reinterpret_cast<decltype(n.a_##x)>(lookup("Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_" #x)); \
  if (!n.a_##x) missing += " " #x;
  QARVO_SRT_TEST_NATIVES(QARVO_S, QARVO_A)
#undef QARVO_S
#undef QARVO_A
  return missing;
}

}  // namespace qarvo::srt::test

#endif
