// The bridge's internals, driven directly: the session's epoll container, the
// passphrase store, and the listen callback and natives against a virtual
// machine started in this process.
#include <gtest/gtest.h>
#include <jni.h>
#include <srt/srt.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "listen_callback.h"
#include "secret_text.h"
#include "srt_session.h"

extern "C" {
jint Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_nativeInitialize(JNIEnv*, jobject);
jint Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1listenbacklog(JNIEnv*, jobject, jlong, jlong, jint);
jlong Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1bistats(JNIEnv*, jobject, jlong, jlong, jobject, jint,
                                                                       jint);
jlong Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_createInstance(JNIEnv*, jclass);
jint Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_destroyInstance(JNIEnv*, jclass, jlong);
void Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setPassPhrase(JNIEnv*, jclass, jlong, jstring);
jstring Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getPassPhrase(JNIEnv*, jclass, jlong);
}

// --- secrets given back to the heap -------------------------------------------
// While a HeapWatch lives, every block given back through operator delete is
// searched, before it is freed, for the watched texts (as bytes and as UTF-16
// units): a hit is a secret left readable in freed memory.
namespace heapwatch {

constexpr int kMaxPatterns = 8;
std::mutex mutex;
std::atomic<bool> armed{false};
std::string patterns[kMaxPatterns];
int patternCount = 0;
int hits = 0;

void scan(void* p) {
  if (!p || !armed.load(std::memory_order_acquire)) return;
  const std::size_t size = malloc_usable_size(p);
  std::lock_guard lock(mutex);
  for (int i = 0; i < patternCount; ++i) {
    const std::string& pat = patterns[i];
    if (memmem(p, size, pat.data(), pat.size())) ++hits;
  }
}

}  // namespace heapwatch

// Replacements of the global operators, a matching malloc/free pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  heapwatch::scan(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
#pragma GCC diagnostic pop

namespace qs = qarvo::srt;

namespace {

int freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// --- passphrase store -----------------------------------------------------

struct Audit {
  int released = 0;
  int releasedDirty = 0;
};

template <class T>
struct AuditingAllocator {
  using value_type = T;
  Audit* audit;
  explicit AuditingAllocator(Audit* a) : audit(a) {}
  template <class U>
  AuditingAllocator(const AuditingAllocator<U>& o) : audit(o.audit) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    ++audit->released;
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] != 0) {
        ++audit->releasedDirty;
        break;
      }
    std::allocator<T>().deallocate(p, n);
  }
};

TEST(SecretText, StorageIsWipedWhenReplacedAndWhenDestroyed) {
  Audit audit;
  {
    qs::BasicSecretText<AuditingAllocator<char>> text{AuditingAllocator<char>(&audit)};
    text.assign("first-passphrase");
    EXPECT_EQ(text.view(), "first-passphrase");
    text.assign("second-passphrase");
    EXPECT_EQ(audit.released, 1);
    text.clear();
    text.assign("third-passphrase");
  }
  EXPECT_EQ(audit.released, 3);
  EXPECT_EQ(audit.releasedDirty, 0) << "a passphrase went back to the heap readable";
}

class HeapWatch {
 public:
  // Texts as plain pointers: no temporary of the watch's own is freed while it watches.
  explicit HeapWatch(std::initializer_list<const char*> texts) {
    std::lock_guard lock(heapwatch::mutex);
    heapwatch::patternCount = 0;
    heapwatch::hits = 0;
    for (const char* t : texts) {
      std::string wide;
      for (const char* c = t; *c; ++c) wide += {*c, '\0'};
      heapwatch::patterns[heapwatch::patternCount++] = t;
      heapwatch::patterns[heapwatch::patternCount++] = wide;
    }
    heapwatch::armed = true;
  }
  ~HeapWatch() { heapwatch::armed = false; }
  int hits() {
    std::lock_guard lock(heapwatch::mutex);
    return heapwatch::hits;
  }
};

// --- session --------------------------------------------------------------

struct SrtLibrary : ::testing::Test {
  void SetUp() override { srt_startup(); }
  void TearDown() override { srt_cleanup(); }
};

using SessionContainer = SrtLibrary;

TEST_F(SessionContainer, ListeningAgainReleasesTheEarlierContainer) {
  qs::SRTSession s;
  s.setPort(freeUdpPort());
  s.setIPAddress("127.0.0.1");
  s.setPortTimeout(1000);
  s.createSRTSocket();
  EXPECT_EQ(s.bindPort(), -1);  // nobody calls
  const int first = s.epollId();
  ASSERT_NE(first, -1);
  EXPECT_EQ(s.bindPort(), -1);  // bound already
  const int second = s.epollId();
  ASSERT_NE(second, first);
  EXPECT_EQ(srt_epoll_release(first), -1) << "the earlier epoll container is still alive";
  s.closeSocket();
  EXPECT_EQ(srt_epoll_release(second), -1) << "closeSocket releases the container";
}

// --- the virtual machine ----------------------------------------------------

JavaVM* g_vm = nullptr;

JNIEnv* mainEnv() {
  static JNIEnv* env = [] {
    const char* classes = std::getenv("QARVO_SRT_CLASSES");
    std::string cp = std::string("-Djava.class.path=") + (classes ? classes : "");
    JavaVMOption options[1];
    options[0].optionString = cp.data();
    JavaVMInitArgs init{};
    init.version = JNI_VERSION_10;
    init.nOptions = 1;
    init.options = options;
    JNIEnv* e = nullptr;
    if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&e), &init) != JNI_OK) return static_cast<JNIEnv*>(nullptr);
    return e;
  }();
  return env;
}

struct Jvm : SrtLibrary {
  JNIEnv* env = nullptr;
  void SetUp() override {
    SrtLibrary::SetUp();
    env = mainEnv();
    ASSERT_NE(env, nullptr) << "no JVM";
  }
  jobject validator(int answer) {
    jclass cls = env->FindClass("com/qarvo/srt/test/FixedValidator");
    EXPECT_NE(cls, nullptr);
    jmethodID ctor = env->GetMethodID(cls, "<init>", "(I)V");
    return env->NewObject(cls, ctor, answer);
  }
  int intField(jobject o, const char* name) {
    return env->GetIntField(o, env->GetFieldID(env->GetObjectClass(o), name, "I"));
  }
  jint stateOf(JavaVM* vm) {
    JNIEnv* e = nullptr;
    return vm->GetEnv(reinterpret_cast<void**>(&e), JNI_VERSION_1_6);
  }
};

using ListenCallback = Jvm;

TEST_F(ListenCallback, AnAttachedThreadStaysAttached) {
  jobject v = validator(-1);
  auto* ctx = qs::addListenContext(env, v, 424242);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "id"), -1);
  EXPECT_EQ(stateOf(g_vm), JNI_OK) << "the callback detached a thread it did not attach";
  EXPECT_EQ(intField(v, "calls"), 1);

  std::thread own([&] {
    JNIEnv* e = nullptr;
    ASSERT_EQ(g_vm->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr), JNI_OK);
    qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "id");
    EXPECT_EQ(stateOf(g_vm), JNI_OK) << "the callback detached a thread it did not attach";
    g_vm->DetachCurrentThread();
  });
  own.join();
  EXPECT_EQ(intField(v, "calls"), 2);
  qs::retireListenContexts(env, 424242);
}

TEST_F(ListenCallback, ALibraryThreadIsAttachedForTheCallOnly) {
  jobject v = validator(0);
  auto* ctx = qs::addListenContext(env, v, 424243);
  int result = 99;
  jint before = 0, after = 0;
  std::thread library([&] {
    before = stateOf(g_vm);
    result = qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "caller/1");
    after = stateOf(g_vm);
  });
  library.join();
  EXPECT_EQ(before, JNI_EDETACHED);
  EXPECT_EQ(after, JNI_EDETACHED);
  EXPECT_EQ(result, 0) << "null passphrase, not required: accepted";
  EXPECT_EQ(intField(v, "calls"), 1);
  qs::retireListenContexts(env, 424243);
}

TEST_F(ListenCallback, JniFailuresAreClearedAndReject) {
  jclass objectClass = env->FindClass("java/lang/Object");
  jobject notAListener = env->AllocObject(objectClass);
  auto* ctx = qs::addListenContext(env, notAListener, 424244);
  std::thread library([&] {
    EXPECT_EQ(qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "id"), -1);
  });
  library.join();
  EXPECT_EQ(qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "id"), -1);
  EXPECT_FALSE(env->ExceptionCheck()) << "a pending exception was left on the caller's thread";
  qs::retireListenContexts(env, 424244);
}

TEST_F(ListenCallback, NotUtf8StreamIdRejectsWithoutAskingJava) {
  jobject v = validator(0);
  auto* ctx = qs::addListenContext(env, v, 424245);
  EXPECT_EQ(qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "bad\xff\xfe"), -1);
  EXPECT_EQ(qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "\xed\xa0\x80"), -1);
  EXPECT_EQ(intField(v, "calls"), 0);
  qs::retireListenContexts(env, 424245);
}

TEST_F(ListenCallback, ARetiredContextIsFreedAndNeverUsed) {
  const std::size_t before = qs::liveListenContexts();
  jobject v = validator(0);
  auto* ctx = qs::addListenContext(env, v, 424246);
  const std::uintptr_t key = ctx->key;
  EXPECT_EQ(qs::liveListenContexts(), before + 1);
  qs::retireListenContexts(env, 424246);
  EXPECT_EQ(qs::liveListenContexts(), before);
  EXPECT_EQ(qs::listenCallback(reinterpret_cast<void*>(key), SRT_INVALID_SOCK, 5, nullptr, "id"), -1);
  EXPECT_EQ(intField(v, "calls"), 0);
}

int failingInstaller(SRTSOCKET, srt_listen_callback_fn*, void*) { return SRT_ERROR; }

TEST_F(ListenCallback, ListenBacklogDoesNotListenWhenTheCallbackCannotBeInstalled) {
  jobject v = validator(0);
  SRTSOCKET s = srt_create_socket();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(srt_bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::size_t before = qs::liveListenContexts();
  qs::setListenCallbackInstaller(&failingInstaller);
  EXPECT_EQ(Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1listenbacklog(env, v, 0, s, 5), -1);
  qs::setListenCallbackInstaller(nullptr);
  EXPECT_NE(srt_getsockstate(s), SRTS_LISTENING) << "listening without validation";
  EXPECT_EQ(qs::liveListenContexts(), before) << "the unused context was kept";
  EXPECT_EQ(Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1listenbacklog(env, v, 0, s, 5), 0);
  EXPECT_EQ(srt_getsockstate(s), SRTS_LISTENING);
  srt_close(s);
  qs::retireListenContexts(env, s);
}

using SessionSecret = Jvm;

TEST_F(SessionSecret, PassphraseIsWipedWhenReplacedAndWhenTheSessionIsDestroyed) {
  const std::string first = "first-session-passphrase";
  const std::string second = "second-session-passphrase-longer-than-the-first";  // no room in the first one's storage
  jclass cls = env->FindClass("com/qarvo/kvb/protocol/srt/model/SRTSessionNative");
  ASSERT_NE(cls, nullptr);
  jstring a = env->NewStringUTF(first.c_str());
  jstring b = env->NewStringUTF(second.c_str());
  {
    HeapWatch watch({"watch-self-check-text"});
    const char sample[] = "a watch-self-check-text left on the heap";
    void* block = ::operator new(sizeof sample);
    std::memcpy(block, sample, sizeof sample);
    ::operator delete(block);
    ASSERT_EQ(watch.hits(), 1) << "the heap watch sees nothing";
  }
  HeapWatch watch({first.c_str(), second.c_str()});
  const jlong h = Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_createInstance(env, cls);
  ASSERT_NE(h, 0);
  Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setPassPhrase(env, cls, h, a);
  Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_setPassPhrase(env, cls, h, b);
  EXPECT_EQ(watch.hits(), 0) << "the replaced passphrase went back to the heap readable";
  jstring got = Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_getPassPhrase(env, cls, h);
  ASSERT_NE(got, nullptr);
  const char* text = env->GetStringUTFChars(got, nullptr);
  EXPECT_EQ(second, text);
  env->ReleaseStringUTFChars(got, text);
  EXPECT_EQ(watch.hits(), 0) << "reading the passphrase left a copy on the heap";
  EXPECT_EQ(Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_destroyInstance(env, cls, h), 1);
  EXPECT_EQ(watch.hits(), 0) << "the destroyed session's passphrase went back to the heap readable";
}

using TraceStats = Jvm;

TEST_F(TraceStats, AnObjectOfAnotherClassIsRefused) {
  jobject api = validator(0);
  Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_nativeInitialize(env, api);
  ASSERT_FALSE(env->ExceptionCheck());
  SRTSOCKET s = srt_create_socket();
  jobject other = env->AllocObject(env->FindClass("java/lang/Object"));
  EXPECT_EQ(Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1bistats(env, api, 0, s, other, 0, 0), -1);
  jclass statsClass = env->FindClass("com/qarvo/kvb/protocol/srt/socket/SRTNativeTraceStats");
  jobject stats = env->AllocObject(statsClass);
  EXPECT_EQ(Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1bistats(env, api, 0, s, stats, 0, 0), 0);
  EXPECT_GT(env->GetIntField(stats, env->GetFieldID(statsClass, "szSndBuf", "I")), 0);
  srt_close(s);
}

}  // namespace
