/* The machine-dependent part of the JNI declarations for 64-bit Windows: the
 * calling convention and export attributes of a DLL that a Windows JVM loads,
 * and the sizes of jint, jlong and jbyte there. The JDK's jni.h includes it
 * as "jni_md.h"; the windows preset puts this folder on the include path in
 * place of the JDK's Linux one. */
#ifndef QARVO_PLATFORM_JNI_MD_H
#define QARVO_PLATFORM_JNI_MD_H

#ifndef _WIN32
#error "this jni_md.h is for Windows builds only"
#endif

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

/* long is 32 bits on Windows (LLP64). */
typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif
