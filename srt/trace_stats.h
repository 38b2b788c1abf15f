// The statistics field cache of SRTNativeTraceStats and the copy of a
// socket's bidirectional statistics into it.
#ifndef QARVO_SRT_TRACE_STATS_H
#define QARVO_SRT_TRACE_STATS_H

#include <jni.h>

namespace qarvo::srt {

// Looks the 67 field ids up; leaves the VM's pending error when the class or
// a field is missing, as Java expects to see it when nativeInitialize returns.
void getStatsFields(JNIEnv* env);

// 0, or -1 when sock is 0 or less, the cache is not ready, or stats is null
// or not of the cached class.
jlong copyTraceStats(JNIEnv* env, jlong sock, jobject stats, jint clear, jint instantaneous);

}  // namespace qarvo::srt

#endif
