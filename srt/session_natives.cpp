// The natives of com.qarvo.kvb.protocol.srt.model.SRTSessionNative: thin shims
// from Java values to the SRTAPI layer. No native raises a Java exception.
#include <jni.h>

#include <array>
#include <cstdint>
#include <string>

#include "jni_guard.h"
#include "jni_text.h"
#include "qarvo/export.h"
#include "secret_text.h"
#include "srt_api.h"
#include "srt_session.h"

using namespace qarvo::srt;

// Each native's body runs inside the one guard: what escapes the SRTAPI layer
// (the conversions of Java values here) gives the native's failure value.
#define GUARDED(name, failure, ...) return guardNative(name, failure, [&]() __VA_ARGS__)
// The body is taken as variadic arguments because braces do not shield commas from the
// preprocessor: the comma in std::array<std::uint8_t, SRTSession::kMessageSize> in setData would
// otherwise split it.
#define GUARDED_VOID(name, ...) guardNative(name, [&]() __VA_ARGS__)

// The JVM finds a native by this exported symbol, so the package, class and method names must
// match the Java declaration exactly. An underscore in a Java name would have to be written as _1.
#define SESSION_NATIVE(ret, name) QARVO_EXPORT ret JNICALL Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_##name

namespace {

// Failure values that need the environment.
auto emptyString(JNIEnv* env) {
  // The string is made only when the lambda is called, so preparing the failure value creates no
  // Java object. env is captured by copy because the lambda outlives this function's parameter.
  return [env] { return env->NewStringUTF(""); };
}
auto zeroMessage(JNIEnv* env) {
  // The JVM zero-fills a new array, so the failure value has the length of a real message without
  // any copying.
  return [env] { return env->NewByteArray(SRTSession::kMessageSize); };
}

}  // namespace

SESSION_NATIVE(jint, srtStartUp)(JNIEnv*, jclass) {
  GUARDED("srtStartUp", 0, { return 0; });  // the library is started by nativeInitialize
}

SESSION_NATIVE(jstring, srtGetNativeVersion)(JNIEnv* env, jclass) {
  GUARDED("srtGetNativeVersion", emptyString(env), { return javaFromLatin1(env, SRTAPI::versionText); });
}

// The result is the session's address as a Java long, passed back as h in later calls. 0 means
// that no session was made, and the SRTAPI layer never dereferences it.
SESSION_NATIVE(jlong, createInstance)(JNIEnv*, jclass) {
  GUARDED("createInstance", jlong{0}, { return jlong{SRTAPI::createSRTInstance()}; });
}
// Gives 1, not 0, for a deleted session and -1 for a zero handle. After a 1, Java must drop the
// handle.
SESSION_NATIVE(jint, destroyInstance)(JNIEnv*, jclass, jlong h) {
  GUARDED("destroyInstance", -1, { return SRTAPI::destroySRTInstance(h); });
}

SESSION_NATIVE(void, setDebug)(JNIEnv*, jclass, jlong h, jboolean v) {
  GUARDED_VOID("setDebug", { SRTAPI::setDebug(h, v == JNI_TRUE); });
}
SESSION_NATIVE(jboolean, getDebug)(JNIEnv*, jclass, jlong h) {
  GUARDED("getDebug", jboolean{JNI_FALSE}, { return SRTAPI::getDebug(h) ? jboolean{JNI_TRUE} : jboolean{JNI_FALSE}; });
}
SESSION_NATIVE(void, setDropMode)(JNIEnv*, jclass, jlong h, jboolean v) {
  GUARDED_VOID("setDropMode", { SRTAPI::setDropMode(h, v == JNI_TRUE); });
}
SESSION_NATIVE(jboolean, getDropMode)(JNIEnv*, jclass, jlong h) {
  GUARDED("getDropMode", jboolean{JNI_FALSE},
          { return SRTAPI::getDropMode(h) ? jboolean{JNI_TRUE} : jboolean{JNI_FALSE}; });
}
SESSION_NATIVE(void, setTSBPDDelay)(JNIEnv*, jclass, jlong h, jint v) {
  GUARDED_VOID("setTSBPDDelay", { SRTAPI::setTSBPDDelay(h, v); });
}
SESSION_NATIVE(jint, getTSBPDDelay)(JNIEnv*, jclass, jlong h) {
  GUARDED("getTSBPDDelay", -1, { return SRTAPI::getTSBPDDelay(h); });
}
SESSION_NATIVE(void, setSocketType)(JNIEnv*, jclass, jlong h, jint v) {
  GUARDED_VOID("setSocketType", { SRTAPI::setSocketType(h, v); });
}
SESSION_NATIVE(jint, getSocketType)(JNIEnv*, jclass, jlong h) {
  GUARDED("getSocketType", -1, { return SRTAPI::getSocketType(h); });
}
SESSION_NATIVE(void, createSocket)(JNIEnv*, jclass, jlong h) {
  GUARDED_VOID("createSocket", { SRTAPI::createSocket(h); });
}
SESSION_NATIVE(jint, getSocket)(JNIEnv*, jclass, jlong h) {
  GUARDED("getSocket", -1, { return SRTAPI::getSocket(h); });
}

SESSION_NATIVE(void, setIPAddress)(JNIEnv* env, jclass, jlong h, jstring s) {
  // The temporary string lives until the whole call has ended, which keeps the view that
  // SRTAPI::setIPAddress takes of it valid throughout.
  GUARDED_VOID("setIPAddress", { SRTAPI::setIPAddress(h, latin1FromJava(env, s)); });
}
SESSION_NATIVE(jstring, getIPAddress)(JNIEnv* env, jclass, jlong h) {
  GUARDED("getIPAddress", emptyString(env), { return javaFromLatin1(env, SRTAPI::getIPAddress(h)); });
}
SESSION_NATIVE(void, setKeyLength)(JNIEnv*, jclass, jlong h, jint v) {
  GUARDED_VOID("setKeyLength", { SRTAPI::setKeyLength(h, v); });
}
SESSION_NATIVE(jint, getKeyLength)(JNIEnv*, jclass, jlong h) {
  GUARDED("getKeyLength", -1, { return SRTAPI::getKeyLength(h); });
}
SESSION_NATIVE(void, setPort)(JNIEnv*, jclass, jlong h, jint v) {
  GUARDED_VOID("setPort", { SRTAPI::setPort(h, v); });
}
SESSION_NATIVE(jint, getPort)(JNIEnv*, jclass, jlong h) {
  GUARDED("getPort", -1, { return SRTAPI::getPort(h); });
}
SESSION_NATIVE(void, setPortTimeout)(JNIEnv*, jclass, jlong h, jint v) {
  GUARDED_VOID("setPortTimeout", { SRTAPI::setPortTimeouT(h, v); });
}
SESSION_NATIVE(jint, getPortTimeout)(JNIEnv*, jclass, jlong h) {
  GUARDED("getPortTimeout", -1, { return SRTAPI::getPortTimeout(h); });
}

SESSION_NATIVE(void, setPassPhrase)(JNIEnv* env, jclass, jlong h, jstring s) {
  // wipe is declared after text, so it is destroyed first and clears the characters while the
  // string still owns them.
  GUARDED_VOID("setPassPhrase", {
    std::string text = latin1FromJava(env, s);
    ScopedWipe wipe(text);
    SRTAPI::setPassPhrase(h, text);
  });
}
SESSION_NATIVE(jstring, getPassPhrase)(JNIEnv* env, jclass, jlong h) {
  // The Java string is built before the locals are destroyed, so the wipe cannot blank the
  // returned text. The Java copy itself is beyond the wipe's reach.
  GUARDED("getPassPhrase", emptyString(env), {
    std::string text = SRTAPI::getPassPhrase(h);
    ScopedWipe wipe(text);  // also when the conversion fails
    return javaFromLatin1(env, text);
  });
}

SESSION_NATIVE(jint, openListenSocket)(JNIEnv*, jclass, jlong h) {
  GUARDED("openListenSocket", -1, { return SRTAPI::bindPort(h); });
}
// Unlike the two listen variants, SRTAPI::sendPort writes no line when the session throws a
// std::exception; the caller just gets -1.
SESSION_NATIVE(jint, openSendSocket)(JNIEnv*, jclass, jlong h) {
  GUARDED("openSendSocket", -1, { return SRTAPI::sendPort(h); });
}
SESSION_NATIVE(jint, openListenSocket2)(JNIEnv*, jclass, jlong h) {
  GUARDED("openListenSocket2", -1, { return SRTAPI::bindPort2(h); });
}
SESSION_NATIVE(jint, receiveData)(JNIEnv*, jclass, jlong h) {
  GUARDED("receiveData", 0, { return SRTAPI::receiveData(h); });
}

SESSION_NATIVE(jbyteArray, getData)(JNIEnv* env, jclass, jlong h) {
  // A zero handle, or a session that throws a std::exception, leaves out as the JVM made it: full
  // length, all zeros. If the array cannot be allocated, the body gives null before it touches the
  // session.
  GUARDED("getData", zeroMessage(env), {
    jbyteArray out = env->NewByteArray(SRTSession::kMessageSize);
    if (!out) return out;
    std::array<std::uint8_t, SRTSession::kMessageSize> copy{};
    if (SRTAPI::getData(h, copy.data()))
      env->SetByteArrayRegion(out, 0, SRTSession::kMessageSize, reinterpret_cast<const jbyte*>(copy.data()));
    return out;
  });
}

// A null array, or a length beyond the array's own, copies nothing: the send
// buffer stays as it was, as for a length the session refuses.
SESSION_NATIVE(void, setData)(JNIEnv* env, jclass, jlong h, jbyteArray data, jint length) {
  // The length is checked before the array, so a refused length is traced even when data is null,
  // and a length that passes is known to fit copy. A 10-byte array with length 12, if within the
  // message size, returns without reaching the session; length 0 with a real array does reach it.
  GUARDED_VOID("setData", {
    if (h == 0) return;
    if (length < 0 || length > SRTSession::kMessageSize) {
      SRTAPI::setData(h, nullptr, length);  // refused by the session, with its trace
      return;
    }
    if (!data || length > env->GetArrayLength(data)) return;
    std::array<std::uint8_t, SRTSession::kMessageSize> copy{};
    env->GetByteArrayRegion(data, 0, length, reinterpret_cast<jbyte*>(copy.data()));
    SRTAPI::setData(h, copy.data(), length);
  });
}

// 0 is the failure value here, as in receiveData, while the calls that open sockets give -1.
SESSION_NATIVE(jint, sendData)(JNIEnv*, jclass, jlong h) {
  GUARDED("sendData", 0, { return SRTAPI::sendData(h); });
}
SESSION_NATIVE(void, closeSocket)(JNIEnv*, jclass, jlong h) {
  GUARDED_VOID("closeSocket", { SRTAPI::closeSocket(h); });
}
SESSION_NATIVE(void, setSendBufferSize)(JNIEnv*, jclass, jlong h, jint v) {
  GUARDED_VOID("setSendBufferSize", { SRTAPI::setSendBufferSize(h, v); });
}
SESSION_NATIVE(void, setReceiveBufferSize)(JNIEnv*, jclass, jlong h, jint v) {
  GUARDED_VOID("setReceiveBufferSize", { SRTAPI::setReceiveBufferSize(h, v); });
}
SESSION_NATIVE(void, setSendUDPBufferSize)(JNIEnv*, jclass, jlong h, jint v) {
  GUARDED_VOID("setSendUDPBufferSize", { SRTAPI::setSendUDPBufferSize(h, v); });
}
SESSION_NATIVE(void, setReceiveUDPBufferSize)(JNIEnv*, jclass, jlong h, jint v) {
  GUARDED_VOID("setReceiveUDPBufferSize", { SRTAPI::setReceiveUDPBufferSize(h, v); });
}
