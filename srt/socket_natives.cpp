// The natives of com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI: the SRT
// socket API almost call for call. Values beside the result travel in holder
// objects (a field "value"); no native raises a Java exception of its own.
#include <jni.h>
#include <srt/srt.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "jni_text.h"
#include "jni_guard.h"
#include "lifecycle.h"
#include "listen_callback.h"
#include "qarvo/export.h"
#include "secret_text.h"
#include "socket_address.h"
#include "trace_stats.h"

using namespace qarvo::srt;

#define SOCKET_NATIVE(ret, name) QARVO_EXPORT ret JNICALL Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_##name

namespace {

// Each native's body runs inside the one guard: what it throws stays here and
// gives the native's failure value.
#define GUARDED(name, failure, ...) return guardNative(name, failure, [&]() __VA_ARGS__)

// The object behind createInstance: no state; no other native reads it.
struct NativeInstance {
  int unused = 0;
};

// srt_socket as Java asks for it (family, type, protocol): the constructor
// that libsrt deprecates, called here only.
SRTSOCKET makeSocket(int af, int type, int protocol) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return srt_socket(af, type, protocol);
#pragma GCC diagnostic pop
}

SRTSOCKET sid(jlong sock) { return static_cast<SRTSOCKET>(static_cast<std::uint32_t>(sock)); }

// The holder's "value" field, or nullptr (the VM's error left pending for a
// missing field; a null holder gives nullptr with nothing pending).
jfieldID holderField(JNIEnv* env, jobject holder, const char* signature) {
  if (!holder) return nullptr;
  jclass cls = env->GetObjectClass(holder);
  if (!cls) return nullptr;
  jfieldID id = env->GetFieldID(cls, "value", signature);
  env->DeleteLocalRef(cls);
  return id;
}

SocketAddressArea addressFrom(JNIEnv* env, jstring host, jint port) {
  return createSocketAddress(utf8FromJava(env, host), static_cast<std::uint16_t>(port & 0xFFFF), AF_INET);
}

void missingValue(const char* native) {
  std::printf("JNI:ERROR:%s: value not found\n", native);
  std::fflush(stdout);
}

// The typed getters' holder field: nullptr for a null holder (no line), or
// for a holder without the field (with the native's line).
jfieldID getterHolderField(JNIEnv* env, jobject holder, const char* signature, const char* native) {
  if (!holder) return nullptr;
  jfieldID value = holderField(env, holder, signature);
  if (!value) missingValue(native);
  return value;
}

// Typed option reads: libsrt writes an option's own size whatever length it is
// given (4 bytes for an int option asked for as a boolean), so every read gets
// a zeroed buffer of 8 bytes and is decoded by the length libsrt returns.
struct OptionRead {
  int result;
  int length;
  alignas(8) unsigned char bytes[8];
  std::int64_t asInteger() const {
    if (length == 1) return bytes[0];
    if (length == 4) {
      std::int32_t v;
      std::memcpy(&v, bytes, 4);
      return v;
    }
    if (length == 8) {
      std::int64_t v;
      std::memcpy(&v, bytes, 8);
      return v;
    }
    return 0;
  }
};

OptionRead readOption(jlong sock, jint option, int askedLength) {
  OptionRead r{};
  r.length = askedLength;
  r.result = srt_getsockflag(sid(sock), static_cast<SRT_SOCKOPT>(option), r.bytes, &r.length);
  if (r.length < 0 || r.length > 8) r.length = 0;
  return r;
}

jlong setOption(jlong sock, jint option, const void* value, int length) {
  return srt_setsockflag(sid(sock), static_cast<SRT_SOCKOPT>(option), value, length);
}

// True when [offset, offset + length) lies within an array of size bytes.
bool rangeFits(jint offset, jint length, jsize size) {
  if (offset < 0 || length < 0) return false;
  return static_cast<std::int64_t>(offset) + length <= size;
}

}  // namespace

SOCKET_NATIVE(jint, nativeInitialize)(JNIEnv* env, jobject) {
  GUARDED("nativeInitialize", 0, {
    finishDeferredShutdown();  // one asked for by a listen callback ends first
    srt_startup();
    beginLibrary();
    getStatsFields(env);
    return 0;
  });
}

SOCKET_NATIVE(jint, nativeShutdown)(JNIEnv* env, jobject) {
  GUARDED("nativeShutdown", 0, {
    const bool last = endLibrary();
    // From validateStreamID, on the library's own thread: srt_cleanup would
    // wait for that thread, and closing its listener for its callback. The
    // library ends once the callback has returned; no callback calls Java
    // from now on.
    if (last && deferShutdownInCallback()) {
      retireAllListenContexts(env);
      return 0;
    }
    finishDeferredShutdown();
    stopLibrary(last);
    // The library's threads are gone: no callback can run any more.
    if (last) retireAllListenContexts(env);
    return 0;
  });
}

SOCKET_NATIVE(jlong, createInstance)(JNIEnv*, jobject) {
  GUARDED("createInstance", jlong{0}, { return static_cast<jlong>(reinterpret_cast<std::intptr_t>(new NativeInstance())); });
}

SOCKET_NATIVE(jint, destroyInstance)(JNIEnv*, jobject, jlong instance) {
  GUARDED("destroyInstance", 0, {
    if (instance != 0) delete reinterpret_cast<NativeInstance*>(static_cast<std::intptr_t>(instance));
    return 0;
  });
}

SOCKET_NATIVE(jint, srt_1setloglevel)(JNIEnv*, jobject, jint level) {
  GUARDED("srt_setloglevel", 0, {
    srt_setloglevel(level);
    setBridgeLogLevel(level);
    return 0;
  });
}

SOCKET_NATIVE(jlong, srt_1socket)(JNIEnv* env, jobject, jlong, jint af, jint type, jint protocol, jobject holder) {
  GUARDED("srt_socket", jlong{-1}, {
    jfieldID value = holderField(env, holder, "J");
    if (!value) return jlong{-1};
    SRTSOCKET s = makeSocket(af, type, protocol);
    if (s == SRT_INVALID_SOCK) return jlong{-1};
    env->SetLongField(holder, value, s);
    return jlong{0};
  });
}

SOCKET_NATIVE(jlong, srt_1close)(JNIEnv* env, jobject, jlong, jlong sock) {
  GUARDED("srt_close", jlong{-1}, {
    if (sock <= 0) return jlong{-1};
    // A listener closed from its own listen callback: libsrt's thread that runs
    // the callback would wait on itself. The close happens once the callback
    // has returned; the caller in question is refused.
    if (deferCloseInCallback(sid(sock))) {
      retireListenContexts(env, sid(sock));
      return jlong{0};
    }
    const int r = srt_close(sid(sock));
    untrackListener(sid(sock));
    // A closed listener calls back no more: its context can go.
    retireListenContexts(env, sid(sock));
    return jlong{r};
  });
}

SOCKET_NATIVE(jlong, srt_1bind)(JNIEnv* env, jobject, jlong, jlong sock, jstring host, jint port) {
  GUARDED("srt_bind", jlong{-1}, {
    if (sock <= 0) return jlong{-1};
    SocketAddressArea a = addressFrom(env, host, port);
    return jlong{srt_bind(sid(sock), a.address(), sizeof a.raw)};
  });
}

namespace {

// srt_listen for a listener the bridge tracks until it is closed.
int listenTracked(SRTSOCKET s, int backlog) {
  trackListener(s);
  const int r = srt_listen(s, backlog);
  if (r == SRT_ERROR) untrackListener(s);
  return r;
}

}  // namespace

SOCKET_NATIVE(jint, srt_1listen)(JNIEnv*, jobject, jlong, jlong sock) {
  GUARDED("srt_listen", -1, {
    if (sock <= 0) return -1;
    return listenTracked(sid(sock), 1);
  });
}

SOCKET_NATIVE(jint, srt_1listenbacklog)(JNIEnv* env, jobject self, jlong, jlong sock, jint backlog) {
  GUARDED("srt_listenbacklog", -1, {
    if (sock <= 0) return -1;
    jclass cls = env->GetObjectClass(self);
    jfieldID ptrField = cls ? env->GetFieldID(cls, "nativeCtxPtr", "J") : nullptr;
    if (cls) env->DeleteLocalRef(cls);
    if (!ptrField) return -1;
    ListenCallbackContext* ctx = addListenContext(env, self, sid(sock));
    if (!ctx) return -1;
    env->SetLongField(self, ptrField, static_cast<jlong>(reinterpret_cast<std::intptr_t>(ctx)));
    // Listening without the callback would accept every caller unvalidated.
    if (listenCallbackInstaller()(sid(sock), &listenCallback, reinterpret_cast<void*>(ctx->key)) == SRT_ERROR) {
      retireListenContext(env, ctx);
      return -1;
    }
    return listenTracked(sid(sock), backlog);
  });
}

SOCKET_NATIVE(jint, srt_1accept)(JNIEnv* env, jobject, jlong, jlong sock, jobject hostHolder, jobject portHolder) {
  GUARDED("srt_accept", -1, {
    if (sock <= 0) return -1;
    jfieldID hostField = holderField(env, hostHolder, "Ljava/lang/String;");
    if (!hostField) return -1;
    jfieldID portField = holderField(env, portHolder, "I");
    if (!portField) return -1;
    sockaddr_storage peer{};
    int peerLength = sizeof peer;
    const SRTSOCKET s = srt_accept(sid(sock), reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (s <= 0) return s;
    // From here on the new socket is Java's: a failure to describe the peer
    // leaves the holders as they were but never loses the socket.
    try {
      std::string text;
      int port = 0;
      if (describeAddress(reinterpret_cast<const sockaddr*>(&peer), text, port)) {
        jstring jtext = env->NewStringUTF(text.c_str());  // numeric address text: ASCII
        if (jtext) {
          env->SetObjectField(hostHolder, hostField, jtext);
          env->DeleteLocalRef(jtext);
          env->SetIntField(portHolder, portField, port);
        }
      }
    } catch (const std::exception& e) {
      reportEscape("srt_accept", e.what());
    }
    return s;
  });
}

SOCKET_NATIVE(jlong, srt_1connect)(JNIEnv* env, jobject, jlong, jlong sock, jstring host, jint port) {
  GUARDED("srt_connect", jlong{-1}, {
    if (sock <= 0) return jlong{-1};
    SocketAddressArea a = addressFrom(env, host, port);
    return jlong{srt_connect(sid(sock), a.address(), sizeof a.raw)};
  });
}

SOCKET_NATIVE(jlong, srt_1rendezvous)
(JNIEnv* env, jobject, jlong, jlong sock, jstring localHost, jint localPort, jstring remoteHost, jint remotePort) {
  GUARDED("srt_rendezvous", jlong{-1}, {
    if (sock <= 0) return jlong{-1};
    SocketAddressArea local = addressFrom(env, localHost, localPort);
    SocketAddressArea remote = addressFrom(env, remoteHost, remotePort);
    return jlong{srt_rendezvous(sid(sock), local.address(), sizeof local.raw, remote.address(), sizeof remote.raw)};
  });
}

SOCKET_NATIVE(jlong, srt_1getsockflag_1boolean)(JNIEnv* env, jobject, jlong, jlong sock, jint option, jobject holder) {
  GUARDED("srt_getsockflag_boolean", jlong{-1}, {
    jfieldID value = getterHolderField(env, holder, "Z", "srt_getsockflag_boolean");
    if (!value) return jlong{-1};
    OptionRead r = readOption(sock, option, 1);
    env->SetBooleanField(holder, value, r.asInteger() != 0 ? JNI_TRUE : JNI_FALSE);
    return jlong{r.result};
  });
}

SOCKET_NATIVE(jlong, srt_1getsockflag_1double)(JNIEnv* env, jobject, jlong, jlong sock, jint option, jobject holder) {
  GUARDED("srt_getsockflag_double", jlong{-1}, {
    jfieldID value = getterHolderField(env, holder, "D", "srt_getsockflag_double");
    if (!value) return jlong{-1};
    OptionRead r = readOption(sock, option, 8);
    double v = 0.0;
    if (r.length == 8)
      std::memcpy(&v, r.bytes, 8);
    else
      v = static_cast<double>(r.asInteger());
    env->SetDoubleField(holder, value, v);
    return jlong{r.result};
  });
}

SOCKET_NATIVE(jlong, srt_1getsockflag_1int)(JNIEnv* env, jobject, jlong, jlong sock, jint option, jobject holder) {
  GUARDED("srt_getsockflag_int", jlong{-1}, {
    jfieldID value = getterHolderField(env, holder, "I", "srt_getsockflag_int");
    if (!value) return jlong{-1};
    OptionRead r = readOption(sock, option, 4);
    env->SetIntField(holder, value, static_cast<jint>(r.asInteger()));
    return jlong{r.result};
  });
}

SOCKET_NATIVE(jlong, srt_1getsockflag_1long)(JNIEnv* env, jobject, jlong, jlong sock, jint option, jobject holder) {
  GUARDED("srt_getsockflag_long", jlong{-1}, {
    jfieldID value = getterHolderField(env, holder, "J", "srt_getsockflag_long");
    if (!value) return jlong{-1};
    OptionRead r = readOption(sock, option, 8);
    env->SetLongField(holder, value, r.asInteger());
    return jlong{r.result};
  });
}

SOCKET_NATIVE(jlong, srt_1getsockflag_1string)(JNIEnv* env, jobject, jlong, jlong sock, jint option, jobject holder) {
  GUARDED("srt_getsockflag_string", jlong{-1}, {
    constexpr int kMax = 2048;
    jfieldID value = getterHolderField(env, holder, "Ljava/lang/String;", "srt_getsockflag_string");
    if (!value) return jlong{-1};
    int length = kMax;
    const int first = srt_getsockflag(sid(sock), static_cast<SRT_SOCKOPT>(option), nullptr, &length);
    if (length > kMax) {
      std::printf("JNI:ERROR:srt_getsockflag_string: value length is too long: %d\n", length);
      std::fflush(stdout);
      return jlong{first};
    }
    std::vector<char> buffer(kMax, '\0');
    const int second = srt_getsockflag(sid(sock), static_cast<SRT_SOCKOPT>(option), buffer.data(), &length);
    if (length >= kMax || length < 0) {
      std::printf("JNI:ERROR:srt_getsockflag_string: value length is too long: %d\n", length);
      std::fflush(stdout);
      return jlong{second};
    }
    std::string_view bytes(buffer.data(), static_cast<std::size_t>(length));
    bytes = bytes.substr(0, bytes.find('\0'));
    jstring s = javaFromUtf16(env, utf16FromUtf8Lenient(bytes));
    if (s) {
      env->SetObjectField(holder, value, s);
      env->DeleteLocalRef(s);
    }
    return jlong{second};
  });
}

SOCKET_NATIVE(jlong, srt_1setsockflag_1boolean)(JNIEnv*, jobject, jlong, jlong sock, jint option, jboolean v) {
  GUARDED("srt_setsockflag_boolean", jlong{-1}, {
    const unsigned char byte = v ? 1 : 0;
    return setOption(sock, option, &byte, 1);
  });
}

SOCKET_NATIVE(jlong, srt_1setsockflag_1double)(JNIEnv*, jobject, jlong, jlong sock, jint option, jdouble v) {
  GUARDED("srt_setsockflag_double", jlong{-1}, {
    const double d = v;
    return setOption(sock, option, &d, 8);
  });
}

SOCKET_NATIVE(jlong, srt_1setsockflag_1int)(JNIEnv*, jobject, jlong, jlong sock, jint option, jint v) {
  GUARDED("srt_setsockflag_int", jlong{-1}, {
    const std::int32_t i = v;
    return setOption(sock, option, &i, 4);
  });
}

SOCKET_NATIVE(jlong, srt_1setsockflag_1long)(JNIEnv*, jobject, jlong, jlong sock, jint option, jlong v) {
  GUARDED("srt_setsockflag_long", jlong{-1}, {
    const std::int64_t l = v;
    return setOption(sock, option, &l, 8);
  });
}

SOCKET_NATIVE(jlong, srt_1setsockflag_1string)(JNIEnv* env, jobject, jlong, jlong sock, jint option, jstring v) {
  GUARDED("srt_setsockflag_string", jlong{-1}, {
    if (!v) return jlong{-1};
    std::string text = utf8FromJava(env, v);
    const jlong r = setOption(sock, option, text.data(), static_cast<int>(text.size()));
    wipeBytes(text.data(), text.size());  // the text may be a passphrase
    return r;
  });
}

SOCKET_NATIVE(jlong, srt_1send)(JNIEnv* env, jobject, jlong, jlong sock, jbyteArray data, jint offset, jint length) {
  GUARDED("srt_send", jlong{0}, {
    if (sock <= 0) return jlong{0};
    if (!data || !rangeFits(offset, length, env->GetArrayLength(data))) return jlong{0};
    // One buffer of the message's size; an allocation failure sends nothing.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
    if (!buffer) return jlong{0};
    if (length > 0) env->GetByteArrayRegion(data, offset, length, reinterpret_cast<jbyte*>(buffer.get()));
    return jlong{srt_send(sid(sock), buffer.get(), length)};
  });
}

SOCKET_NATIVE(jint, srt_1recv)(JNIEnv* env, jobject, jlong, jlong sock, jbyteArray data, jint length) {
  GUARDED("srt_recv", -1, {
    if (!data || length < 0) return -1;
    const jsize size = env->GetArrayLength(data);
    if (length > size) length = size;  // never more than the array holds
    // Without a buffer the library is asked with none, and fails.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
    const int r = srt_recv(sid(sock), buffer.get(), buffer ? length : 0);
    if (r > 0 && buffer) env->SetByteArrayRegion(data, 0, r, reinterpret_cast<const jbyte*>(buffer.get()));
    return r;
  });
}

SOCKET_NATIVE(jlong, srt_1getsockstate)(JNIEnv*, jobject, jlong, jlong sock) {
  GUARDED("srt_getsockstate", jlong{-1}, {
    if (sock <= 0) return jlong{-1};
    return static_cast<jlong>(srt_getsockstate(sid(sock)));
  });
}

SOCKET_NATIVE(jlong, srt_1bistats)
(JNIEnv* env, jobject, jlong, jlong sock, jobject stats, jint clear, jint instantaneous) {
  GUARDED("srt_bistats", jlong{-1}, { return copyTraceStats(env, sock, stats, clear, instantaneous); });
}
