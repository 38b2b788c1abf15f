/*
 * Copies the statistics of an SRT socket into a Java object through cached field ids. One macro
 * list produces both the lookup table and the writes, so ids and values share one order.
 * getStatsFields must have succeeded before copyTraceStats does anything but return -1. The two
 * may run on different threads: copies share a lock, and replacing the cache takes it exclusively.
 */
#include "trace_stats.h"

#include <srt/srt.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace qarvo::srt {

namespace {

// X(field, JNI signature letter), in the order of the Java class's table;
// the first 65 are members of SRT_TRACEBSTATS under the same names.
#define QARVO_SRT_RECORD_FIELDS(X)                                                                              \
  X(msTimeStamp, J) X(pktSentTotal, J) X(pktRecvTotal, J) X(pktSndLossTotal, I) X(pktRcvLossTotal, I)          \
  X(pktRetransTotal, I) X(pktSentACKTotal, I) X(pktRecvACKTotal, I) X(pktSentNAKTotal, I)                       \
  X(pktRecvNAKTotal, I) X(usSndDurationTotal, J) X(pktSndDropTotal, I) X(pktRcvDropTotal, I)                    \
  X(pktRcvUndecryptTotal, I) X(byteSentTotal, J) X(byteRecvTotal, J) X(byteRcvLossTotal, J)                     \
  X(byteRetransTotal, J) X(byteSndDropTotal, J) X(byteRcvDropTotal, J) X(byteRcvUndecryptTotal, J)             \
  X(pktSent, J) X(pktRecv, J) X(pktSndLoss, I) X(pktRcvLoss, I) X(pktRetrans, I) X(pktRcvRetrans, I)           \
  X(pktSentACK, I) X(pktRecvACK, I) X(pktSentNAK, I) X(pktRecvNAK, I) X(mbpsSendRate, D)                       \
  X(mbpsRecvRate, D) X(usSndDuration, J) X(pktReorderDistance, I) X(pktRcvAvgBelatedTime, D)                   \
  X(pktRcvBelated, J) X(pktSndDrop, I) X(pktRcvDrop, I) X(pktRcvUndecrypt, I) X(byteSent, J) X(byteRecv, J)    \
  X(byteRcvLoss, J) X(byteRetrans, J) X(byteSndDrop, J) X(byteRcvDrop, J) X(byteRcvUndecrypt, J)               \
  X(usPktSndPeriod, D) X(pktFlowWindow, I) X(pktCongestionWindow, I) X(pktFlightSize, I) X(msRTT, D)           \
  X(mbpsBandwidth, D) X(byteAvailSndBuf, I) X(byteAvailRcvBuf, I) X(mbpsMaxBW, D) X(byteMSS, I)                \
  X(pktSndBuf, I) X(byteSndBuf, I) X(msSndBuf, I) X(msSndTsbPdDelay, I) X(pktRcvBuf, I) X(byteRcvBuf, I)       \
  X(msRcvBuf, I) X(msRcvTsbPdDelay, I)

struct FieldName {
  const char* name;
  const char* signature;
};

#define QARVO_SRT_NAME(field, sig) {#field, #sig},
// Each list entry becomes a row, so X(msTimeStamp, J) gives {"msTimeStamp", "J"}. The two buffer
// sizes come last because they are read as socket options, not from the record.
constexpr FieldName kFields[] = {QARVO_SRT_RECORD_FIELDS(QARVO_SRT_NAME){"szSndBuf", "I"}, {"szRcvBuf", "I"}};
#undef QARVO_SRT_NAME
constexpr int kFieldCount = sizeof kFields / sizeof kFields[0];
// 65 listed fields plus 2: copyTraceStats relies on this when it uses the indexes 65 and 66. A new
// field in the list must move both.
static_assert(kFieldCount == 67);

const char* const kStatsClass = "com/qarvo/kvb/protocol/srt/socket/SRTNativeTraceStats";

// The cache: filled by nativeInitialize, read by every statistics call. A new
// lookup is made aside and swapped in under the write lock, so a reader sees
// either the old cache or the new one whole, never one half cleared.
struct FieldCache {
  jfieldID ids[kFieldCount] = {};
  // A local reference would end with the native call that made it. Holding the class also keeps it
  // loaded, and the field ids stay valid only while it is.
  jclass cls = nullptr;  // global reference, to check the object's class
  bool ready = false;
};
std::shared_mutex g_cacheLock;
FieldCache g_cache;

// The letter must match the signature the id was looked up with, since JNI does not convert
// between field types; the cast fits the C value to it. The default branch serves D.
template <class T>
void setField(JNIEnv* env, jobject o, jfieldID id, char sig, T v) {
  switch (sig) {
    case 'J': env->SetLongField(o, id, static_cast<jlong>(v)); break;
    case 'I': env->SetIntField(o, id, static_cast<jint>(v)); break;
    default: env->SetDoubleField(o, id, static_cast<jdouble>(v)); break;
  }
}

// A failed read gives 0, so Java cannot tell it from a size of 0.
int readSize(SRTSOCKET sock, SRT_SOCKOPT opt) {
  int value = 0;
  int length = sizeof value;
  if (srt_getsockflag(sock, opt, &value, &length) == SRT_ERROR) return 0;
  return value;
}

}  // namespace

// May be called again: each call replaces the cache, and a failed one leaves it not ready, even if
// an earlier call had filled it.
void getStatsFields(JNIEnv* env) {
  FieldCache fresh;
  jclass cls = env->FindClass(kStatsClass);
  if (!cls) {
    std::printf("JNI:ERROR:getStatsFields: Class not found: %s\n", kStatsClass);
    std::fflush(stdout);
  } else {
    int i = 0;
    for (; i < kFieldCount; ++i) {
      fresh.ids[i] = env->GetFieldID(cls, kFields[i].name, kFields[i].signature);
      // GetFieldID has left an error pending, and further lookups are not allowed in that state,
      // so the loop must stop here.
      if (!fresh.ids[i]) {
        std::printf("JNI:ERROR:getStatsFields: Field missing: %s\n", kFields[i].name);
        std::fflush(stdout);
        break;
      }
    }
    if (i == kFieldCount) {
      fresh.cls = static_cast<jclass>(env->NewGlobalRef(cls));
      // NewGlobalRef can return null when memory runs out, and the cache must not count as ready
      // then.
      fresh.ready = fresh.cls != nullptr;
    }
    env->DeleteLocalRef(cls);
  }
  if (!fresh.ready) fresh = FieldCache{};  // the ids after a missing one stay cleared: all of them
  jclass old;
  {
    // Readers hold the shared lock for their whole copy. Once this lock is granted none of them
    // still uses the old class, so its reference can be deleted after the swap.
    std::unique_lock lock(g_cacheLock);
    old = g_cache.cls;
    g_cache = fresh;
  }
  if (old) env->DeleteGlobalRef(old);
}

jlong copyTraceStats(JNIEnv* env, jlong sock, jobject stats, jint clear, jint instantaneous) {
  if (sock <= 0) return -1;
  std::shared_lock lock(g_cacheLock);
  if (!g_cache.ready) return -1;
  // The null test is needed because IsInstanceOf answers true for a null object.
  if (!stats || !env->IsInstanceOf(stats, g_cache.cls)) return -1;
  const jfieldID* ids = g_cache.ids;
  const auto s = static_cast<SRTSOCKET>(sock);
  // Starts at zero, so members the library does not fill reach Java as 0.
  SRT_TRACEBSTATS record{};
  // A nonzero clear restarts the interval counters, such as pktSent, but not the totals, such as
  // pktSentTotal.
  srt_bistats(s, &record, clear, instantaneous);
  int i = 0;
// #sig[0] turns J into the character 'J' for setField. The index moves once per entry and ends at
// 65, where the two sizes follow.
#define QARVO_SRT_WRITE(field, sig) setField(env, stats, ids[i], #sig[0], record.field), ++i;
  QARVO_SRT_RECORD_FIELDS(QARVO_SRT_WRITE)
#undef QARVO_SRT_WRITE
  env->SetIntField(stats, ids[65], readSize(s, SRTO_SNDBUF));
  env->SetIntField(stats, ids[66], readSize(s, SRTO_RCVBUF));
  return 0;
}

}  // namespace qarvo::srt
