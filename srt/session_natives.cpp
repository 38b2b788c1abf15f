// The natives of com.qarvo.kvb.protocol.srt.model.SRTSessionNative: thin shims
// from Java values to the SRTAPI layer. No native raises a Java exception.
#include <jni.h>

#include <array>
#include <cstdint>
#include <string>

#include "jni_text.h"
#include "qarvo/export.h"
#include "secret_text.h"
#include "srt_api.h"
#include "srt_session.h"

using namespace qarvo::srt;

#define SESSION_NATIVE(ret, name) QARVO_EXPORT ret JNICALL Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_##name

SESSION_NATIVE(jint, srtStartUp)(JNIEnv*, jclass) { return 0; }

SESSION_NATIVE(jstring, srtGetNativeVersion)(JNIEnv* env, jclass) {
  return javaFromLatin1(env, SRTAPI::versionText);
}

SESSION_NATIVE(jlong, createInstance)(JNIEnv*, jclass) { return SRTAPI::createSRTInstance(); }
SESSION_NATIVE(jint, destroyInstance)(JNIEnv*, jclass, jlong h) { return SRTAPI::destroySRTInstance(h); }

SESSION_NATIVE(void, setDebug)(JNIEnv*, jclass, jlong h, jboolean v) { SRTAPI::setDebug(h, v == JNI_TRUE); }
SESSION_NATIVE(jboolean, getDebug)(JNIEnv*, jclass, jlong h) { return SRTAPI::getDebug(h) ? JNI_TRUE : JNI_FALSE; }
SESSION_NATIVE(void, setDropMode)(JNIEnv*, jclass, jlong h, jboolean v) { SRTAPI::setDropMode(h, v == JNI_TRUE); }
SESSION_NATIVE(jboolean, getDropMode)(JNIEnv*, jclass, jlong h) {
  return SRTAPI::getDropMode(h) ? JNI_TRUE : JNI_FALSE;
}
SESSION_NATIVE(void, setTSBPDDelay)(JNIEnv*, jclass, jlong h, jint v) { SRTAPI::setTSBPDDelay(h, v); }
SESSION_NATIVE(jint, getTSBPDDelay)(JNIEnv*, jclass, jlong h) { return SRTAPI::getTSBPDDelay(h); }
SESSION_NATIVE(void, setSocketType)(JNIEnv*, jclass, jlong h, jint v) { SRTAPI::setSocketType(h, v); }
SESSION_NATIVE(jint, getSocketType)(JNIEnv*, jclass, jlong h) { return SRTAPI::getSocketType(h); }
SESSION_NATIVE(void, createSocket)(JNIEnv*, jclass, jlong h) { SRTAPI::createSocket(h); }
SESSION_NATIVE(jint, getSocket)(JNIEnv*, jclass, jlong h) { return SRTAPI::getSocket(h); }

SESSION_NATIVE(void, setIPAddress)(JNIEnv* env, jclass, jlong h, jstring s) {
  SRTAPI::setIPAddress(h, latin1FromJava(env, s));
}
SESSION_NATIVE(jstring, getIPAddress)(JNIEnv* env, jclass, jlong h) {
  return javaFromLatin1(env, SRTAPI::getIPAddress(h));
}
SESSION_NATIVE(void, setKeyLength)(JNIEnv*, jclass, jlong h, jint v) { SRTAPI::setKeyLength(h, v); }
SESSION_NATIVE(jint, getKeyLength)(JNIEnv*, jclass, jlong h) { return SRTAPI::getKeyLength(h); }
SESSION_NATIVE(void, setPort)(JNIEnv*, jclass, jlong h, jint v) { SRTAPI::setPort(h, v); }
SESSION_NATIVE(jint, getPort)(JNIEnv*, jclass, jlong h) { return SRTAPI::getPort(h); }
SESSION_NATIVE(void, setPortTimeout)(JNIEnv*, jclass, jlong h, jint v) { SRTAPI::setPortTimeouT(h, v); }
SESSION_NATIVE(jint, getPortTimeout)(JNIEnv*, jclass, jlong h) { return SRTAPI::getPortTimeout(h); }

SESSION_NATIVE(void, setPassPhrase)(JNIEnv* env, jclass, jlong h, jstring s) {
  std::string text = latin1FromJava(env, s);
  SRTAPI::setPassPhrase(h, text);
  wipeBytes(text.data(), text.size());
}
SESSION_NATIVE(jstring, getPassPhrase)(JNIEnv* env, jclass, jlong h) {
  std::string text = SRTAPI::getPassPhrase(h);
  jstring s = javaFromLatin1(env, text);
  wipeBytes(text.data(), text.size());
  return s;
}

SESSION_NATIVE(jint, openListenSocket)(JNIEnv*, jclass, jlong h) { return SRTAPI::bindPort(h); }
SESSION_NATIVE(jint, openSendSocket)(JNIEnv*, jclass, jlong h) { return SRTAPI::sendPort(h); }
SESSION_NATIVE(jint, openListenSocket2)(JNIEnv*, jclass, jlong h) { return SRTAPI::bindPort2(h); }
SESSION_NATIVE(jint, receiveData)(JNIEnv*, jclass, jlong h) { return SRTAPI::receiveData(h); }

SESSION_NATIVE(jbyteArray, getData)(JNIEnv* env, jclass, jlong h) {
  jbyteArray out = env->NewByteArray(SRTSession::kMessageSize);
  if (!out) return nullptr;
  std::array<std::uint8_t, SRTSession::kMessageSize> copy{};
  if (SRTAPI::getData(h, copy.data()))
    env->SetByteArrayRegion(out, 0, SRTSession::kMessageSize, reinterpret_cast<const jbyte*>(copy.data()));
  return out;
}

// A null array, or a length beyond the array's own, copies nothing: the send
// buffer stays as it was, as for a length the session refuses.
SESSION_NATIVE(void, setData)(JNIEnv* env, jclass, jlong h, jbyteArray data, jint length) {
  if (h == 0) return;
  if (length < 0 || length > SRTSession::kMessageSize) {
    SRTAPI::setData(h, nullptr, length);  // refused by the session, with its trace
    return;
  }
  if (!data || length > env->GetArrayLength(data)) return;
  std::array<std::uint8_t, SRTSession::kMessageSize> copy{};
  env->GetByteArrayRegion(data, 0, length, reinterpret_cast<jbyte*>(copy.data()));
  SRTAPI::setData(h, copy.data(), length);
}

SESSION_NATIVE(jint, sendData)(JNIEnv*, jclass, jlong h) { return SRTAPI::sendData(h); }
SESSION_NATIVE(void, closeSocket)(JNIEnv*, jclass, jlong h) { SRTAPI::closeSocket(h); }
SESSION_NATIVE(void, setSendBufferSize)(JNIEnv*, jclass, jlong h, jint v) { SRTAPI::setSendBufferSize(h, v); }
SESSION_NATIVE(void, setReceiveBufferSize)(JNIEnv*, jclass, jlong h, jint v) { SRTAPI::setReceiveBufferSize(h, v); }
SESSION_NATIVE(void, setSendUDPBufferSize)(JNIEnv*, jclass, jlong h, jint v) { SRTAPI::setSendUDPBufferSize(h, v); }
SESSION_NATIVE(void, setReceiveUDPBufferSize)(JNIEnv*, jclass, jlong h, jint v) {
  SRTAPI::setReceiveUDPBufferSize(h, v);
}
