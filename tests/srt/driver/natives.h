// The natives of the bridge as C functions, for tests that call them directly.
#ifndef QARVO_SRT_TEST_NATIVES_H
#define QARVO_SRT_TEST_NATIVES_H

#include <jni.h>

extern "C" {
// Gives tests link-time access to the JNI entry points of two Java classes, with no Java caller in
// between. C linkage leaves parameter types out of the symbol, so a declaration that drifts from
// its definition still links and then misreads its arguments; change both together. In this first
// group the second parameter is a jclass, the JNI form of a static native. The jlong that
// createInstance returns is the handle the per-instance calls take next, up to destroyInstance.
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_srtStartUp(JNIEnv*, jclass);
// The returned string is a local reference. With no return to Java to release it, a test that
// calls this in a loop from native code should use DeleteLocalRef.
jstring Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_srtGetNativeVersion(JNIEnv*, jclass);
jlong Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_createInstance(JNIEnv*, jclass);
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_destroyInstance(JNIEnv*, jclass, jlong);
// jboolean is an unsigned 8-bit type, so pass JNI_TRUE or JNI_FALSE: an int such as 256 would
// narrow to 0 and arrive as false.
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setDebug(JNIEnv*, jclass, jlong, jboolean);
jboolean Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getDebug(JNIEnv*, jclass, jlong);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setDropMode(JNIEnv*, jclass, jlong, jboolean);
jboolean Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getDropMode(JNIEnv*, jclass, jlong);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setTSBPDDelay(JNIEnv*, jclass, jlong, jint);
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getTSBPDDelay(JNIEnv*, jclass, jlong);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setSocketType(JNIEnv*, jclass, jlong, jint);
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getSocketType(JNIEnv*, jclass, jlong);
// Returns nothing, so a test has to read the outcome through getSocket or look for a pending
// exception with ExceptionCheck; a direct native call does not raise it on return as Java would.
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_createSocket(JNIEnv*, jclass, jlong);
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getSocket(JNIEnv*, jclass, jlong);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setIPAddress(JNIEnv*, jclass, jlong, jstring);
jstring Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getIPAddress(JNIEnv*, jclass, jlong);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setKeyLength(JNIEnv*, jclass, jlong, jint);
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getKeyLength(JNIEnv*, jclass, jlong);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setPort(JNIEnv*, jclass, jlong, jint);
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getPort(JNIEnv*, jclass, jlong);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setPortTimeout(JNIEnv*, jclass, jlong, jint);
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getPortTimeout(JNIEnv*, jclass, jlong);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setPassPhrase(JNIEnv*, jclass, jlong, jstring);
jstring Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getPassPhrase(JNIEnv*, jclass, jlong);
// The open calls carry only the handle, so address, port and other settings have to be stored in
// the instance by the setters beforehand.
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_openListenSocket(JNIEnv*, jclass, jlong);
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_openSendSocket(JNIEnv*, jclass, jlong);
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_openListenSocket2(JNIEnv*, jclass, jlong);
// No array is passed in, so the jint is all this call hands back directly; the bytes are fetched
// separately with getData.
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_receiveData(JNIEnv*, jclass, jlong);
jbyteArray Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getData(JNIEnv*, jclass, jlong);
// The jint travels separately from the array, which has its own length, so a test can make the two
// differ. sendData takes no bytes itself and depends on this call coming first.
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setData(JNIEnv*, jclass, jlong, jbyteArray, jint);
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_sendData(JNIEnv*, jclass, jlong);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_closeSocket(JNIEnv*, jclass, jlong);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setSendBufferSize(JNIEnv*, jclass, jlong, jint);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setReceiveBufferSize(JNIEnv*, jclass, jlong, jint);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setSendUDPBufferSize(JNIEnv*, jclass, jlong, jint);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setReceiveUDPBufferSize(JNIEnv*, jclass, jlong, jint);
// From here the second parameter is a jobject, the JNI form of an instance method. In C++ a jclass
// converts to jobject implicitly, so the compiler accepts a class passed here by mistake.
jint Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_nativeInitialize(JNIEnv*, jobject);
jint Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_nativeShutdown(JNIEnv*, jobject);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_createInstance(JNIEnv*, jobject);
jint Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_destroyInstance(JNIEnv*, jobject, jlong);
// In JNI names "_1" stands for an underscore within the Java name, so this binds to
// srt_setloglevel. Renaming the Java method means re-encoding the symbol the same way.
jint Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1setloglevel(JNIEnv*, jobject, jint);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1socket(JNIEnv*, jobject, jlong, jint, jint, jint, jobject);
// Two jlongs now follow the object, the instance handle and then the socket. Both have the same C
// type, so swapped arguments compile without a diagnostic.
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1close(JNIEnv*, jobject, jlong, jlong);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1bind(JNIEnv*, jobject, jlong, jlong, jstring, jint);
jint Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1listen(JNIEnv*, jobject, jlong, jlong);
jint Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1listenbacklog(JNIEnv*, jobject, jlong, jlong, jint);
// The result is a jint, whereas srt_socket returns a jlong; it widens with its sign when passed on
// as a socket argument, so -1 stays -1.
jint Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1accept(JNIEnv*, jobject, jlong, jlong, jobject, jobject);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1connect(JNIEnv*, jobject, jlong, jlong, jstring, jint);
// Two string and int pairs of identical types sit side by side, so exchanging the pairs also
// compiles; keep their order in line with the Java declaration.
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1rendezvous(JNIEnv*, jobject, jlong, jlong, jstring, jint, jstring, jint);
// The value comes back through the final jobject, while the jlong is the call's own result. The
// type suffix belongs to the Java method name: an overload signature would follow two underscores
// instead.
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1getsockflag_1boolean(JNIEnv*, jobject, jlong, jlong, jint, jobject);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1getsockflag_1double(JNIEnv*, jobject, jlong, jlong, jint, jobject);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1getsockflag_1int(JNIEnv*, jobject, jlong, jlong, jint, jobject);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1getsockflag_1long(JNIEnv*, jobject, jlong, jlong, jint, jobject);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1getsockflag_1string(JNIEnv*, jobject, jlong, jlong, jint, jobject);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1setsockflag_1boolean(JNIEnv*, jobject, jlong, jlong, jint, jboolean);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1setsockflag_1double(JNIEnv*, jobject, jlong, jlong, jint, jdouble);
// C++ converts numeric arguments silently, so the suffix has to be chosen with care: 2.5 passed
// here arrives as 2, while the double variant keeps it.
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1setsockflag_1int(JNIEnv*, jobject, jlong, jlong, jint, jint);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1setsockflag_1long(JNIEnv*, jobject, jlong, jlong, jint, jlong);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1setsockflag_1string(JNIEnv*, jobject, jlong, jlong, jint, jstring);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1send(JNIEnv*, jobject, jlong, jlong, jbyteArray, jint, jint);
// The caller supplies the array, unlike getData, which returns one. Only one int follows it,
// against two in srt_send, and the result is a jint rather than a jlong.
jint Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1recv(JNIEnv*, jobject, jlong, jlong, jbyteArray, jint);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1getsockstate(JNIEnv*, jobject, jlong, jlong);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1bistats(JNIEnv*, jobject, jlong, jlong, jobject, jint, jint);
}

#endif
