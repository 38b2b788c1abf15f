// The bridge's internals, driven directly: the session's epoll container, the
// passphrase store, and the listen callback and natives against a virtual
// machine started in this process.
#include <gtest/gtest.h>
#include <jni.h>
#include <srt/srt.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "listen_callback.h"
#include "lifecycle.h"
#include "secret_text.h"
#include "srt_session.h"

#include "natives.h"

// --- secrets given back to the heap -------------------------------------------
// While a HeapWatch lives, every block given back through operator delete is
// searched, before it is freed, for the watched texts (as bytes and as UTF-16
// units): a hit is a secret left readable in freed memory.
namespace heapwatch {

// Each watched text takes two slots, bytes and UTF-16, so a watch can hold at most four texts.
constexpr int kMaxPatterns = 8;
// Guards the patterns, their count and the hits. armed is atomic and stands apart, so a delete
// with no watch alive costs one load and takes no lock.
std::mutex mutex;
std::atomic<bool> armed{false};
std::string patterns[kMaxPatterns];
int patternCount = 0;
int hits = 0;

void scan(void* p) {
  if (!p || !armed.load(std::memory_order_acquire)) return;
  // The usable size can be larger than what was asked for, so the slack at the end of the block is
  // searched too.
  const std::size_t size = malloc_usable_size(p);
  // This runs inside operator delete, so nothing done under the lock while armed may itself
  // delete: the same thread would wait for itself.
  std::lock_guard lock(mutex);
  for (int i = 0; i < patternCount; ++i) {
    const std::string& pat = patterns[i];
    if (memmem(p, size, pat.data(), pat.size())) ++hits;
  }
}

}  // namespace heapwatch

// --- allocation failures ------------------------------------------------------
// While armed on a thread, the nth allocation of the bridge on that thread
// from then on throws std::bad_alloc (the nothrow forms then give null). The
// SRT library's own allocations are not counted: what it does when they fail
// is its own affair.
namespace allocfail {

// Per thread, so arming one thread leaves the others alone. Zero means disarmed, and n means the
// nth counted allocation from now fails.
thread_local long countdown = 0;
thread_local bool hit = false;
// backtrace and dladdr may allocate. While this is set, such nested allocations are taken as not
// the bridge's, which stops endless recursion and keeps them out of the count.
thread_local bool inside = false;

bool fromLibrary() {
  if (inside) return true;
  inside = true;
  void* frames[24];
  const int n = backtrace(frames, 24);
  bool library = false;
  // Starts at 1 to skip this function's own frame. One frame within the 24 whose object path
  // contains "libsrt" is enough, so bridge code called back by the library is left out as well,
  // and the test relies on the bridge living in an object without that text in its path.
  for (int i = 1; i < n && !library; ++i) {
    Dl_info info;
    if (dladdr(frames[i], &info) && info.dli_fname && std::strstr(info.dli_fname, "libsrt")) library = true;
  }
  inside = false;
  return library;
}

bool failNow() {
  // The countdown is tested first, so unarmed allocations never pay for a stack walk.
  if (countdown <= 0 || fromLibrary()) return false;
  // Armed with 3, the count goes 2, 1, 0 and the third allocation fails. Zero is also the disarmed
  // state, so one arming gives at most one failure.
  if (--countdown > 0) return false;
  hit = true;
  return true;
}

void arm(long n) {
  // A function-local static runs once, on the first arm, before countdown is set. Anything
  // backtrace allocates while loading is therefore not taken for an allocation of the bridge.
  static const bool primed = [] {  // backtrace loads what it needs once, outside the count
    void* f[2];
    return backtrace(f, 2) > 0;
  }();
  (void)primed;
  hit = false;
  countdown = n;
}
// Reports whether the failure was delivered. The loops below end at the first run that gives
// false, since the call then makes fewer than n allocations.
bool disarm() {
  countdown = 0;
  return hit;
}

}  // namespace allocfail

// Replacements of the global operators, a matching malloc/free pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (allocfail::failNow()) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    // Goes through the throwing form, so both kinds share one countdown, and an injected failure
    // turns into null here.
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete(void* p) noexcept {
  // The other delete forms all end in this one, so each block is searched exactly once and while
  // its content is still there.
  heapwatch::scan(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
#pragma GCC diagnostic pop

namespace qs = qarvo::srt;

namespace {

// The port field stays zero, so the system picks a port, and getsockname reads it back. The socket
// is closed again before the caller binds, so the port is not reserved.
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
  // The counts live outside the allocator because containers copy and rebind allocators; each copy
  // points at the same Audit.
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
    // n is the size the block was allocated with, so the whole storage is checked, not just the
    // length of the last text. A block with one non-zero element counts as dirty once.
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
    // The longer text had to move to new storage, and the old block was given back during assign,
    // not kept until the end.
    EXPECT_EQ(audit.released, 1);
    text.clear();
    text.assign("third-passphrase");
  }
  // Three texts, three blocks given back. The count is read after the inner scope because the last
  // block is released by the destructor.
  EXPECT_EQ(audit.released, 3);
  EXPECT_EQ(audit.releasedDirty, 0) << "a passphrase went back to the heap readable";
}

// The state is global, so only one watch may be alive at a time; tests that need two put the first
// in its own scope.
class HeapWatch {
 public:
  // Texts as plain pointers: no temporary of the watch's own is freed while it watches.
  explicit HeapWatch(std::initializer_list<const char*> texts) {
    std::lock_guard lock(heapwatch::mutex);
    heapwatch::patternCount = 0;
    heapwatch::hits = 0;
    for (const char* t : texts) {
      std::string wide;
      // A zero byte after each character gives the little-endian UTF-16 form, which is right for
      // ASCII texts only. "ab" becomes the bytes 61 00 62 00.
      for (const char* c = t; *c; ++c) wide += {*c, '\0'};
      heapwatch::patterns[heapwatch::patternCount++] = t;
      heapwatch::patterns[heapwatch::patternCount++] = wide;
    }
    // Armed last, once the patterns are in place. The temporaries of the loop and any older
    // pattern storage are freed before this, so they cannot count as hits.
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
  // Bounds the wait in bindPort, which would otherwise hold up the test since no caller ever
  // comes.
  s.setPortTimeout(1000);
  s.createSRTSocket();
  EXPECT_EQ(s.bindPort(), -1);  // nobody calls
  const int first = s.epollId();
  ASSERT_NE(first, -1);
  // The second call fails because the socket is already bound, but it still sets up a new
  // container, and that is the moment the first one could be lost.
  EXPECT_EQ(s.bindPort(), -1);  // bound already
  const int second = s.epollId();
  // If both ids were equal, the release check below could not tell the old container from the new
  // one.
  ASSERT_NE(second, first);
  // Releasing an id that no longer exists is an error, so -1 here is the proof that the container
  // was already gone.
  EXPECT_EQ(srt_epoll_release(first), -1) << "the earlier epoll container is still alive";
  s.closeSocket();
  EXPECT_EQ(srt_epoll_release(second), -1) << "closeSocket releases the container";
}

// --- the virtual machine ----------------------------------------------------

JavaVM* g_vm = nullptr;

JNIEnv* mainEnv() {
  // A process can create only one VM, so it is made on first use and kept for all the tests. The
  // JNIEnv belongs to the thread that made it and must not be used from another one.
  static JNIEnv* env = [] {
    const char* classes = std::getenv("QARVO_SRT_CLASSES");
    std::string cp = std::string("-Djava.class.path=") + (classes ? classes : "");
    JavaVMOption options[1];
    // Points into cp, which therefore has to live until JNI_CreateJavaVM returns.
    options[0].optionString = cp.data();
    JavaVMInitArgs init{};
    init.version = JNI_VERSION_10;
    init.nOptions = 1;
    init.options = options;
    JNIEnv* e = nullptr;
    // The null is kept by the static, so after a failed start each later Jvm test stops in SetUp
    // without trying again.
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
  // Builds the Java listener with a fixed answer: with 0 the callback accepts, with -1 it rejects.
  // Its "calls" field tells whether and how often it was asked.
  jobject validator(int answer) {
    jclass cls = env->FindClass("com/qarvo/srt/test/FixedValidator");
    EXPECT_NE(cls, nullptr);
    jmethodID ctor = env->GetMethodID(cls, "<init>", "(I)V");
    return env->NewObject(cls, ctor, answer);
  }
  int intField(jobject o, const char* name) {
    return env->GetIntField(o, env->GetFieldID(env->GetObjectClass(o), name, "I"));
  }
  // Asks the VM about the current thread without attaching it, so the check does not disturb what
  // it measures.
  jint stateOf(JavaVM* vm) {
    JNIEnv* e = nullptr;
    return vm->GetEnv(reinterpret_cast<void**>(&e), JNI_VERSION_1_6);
  }
};

using ListenCallback = Jvm;

TEST_F(ListenCallback, AnAttachedThreadStaysAttached) {
  jobject v = validator(-1);
  // The number takes the place of a listening socket; it only groups contexts for
  // retireListenContexts, and no socket with it is opened.
  auto* ctx = qs::addListenContext(env, v, 424242);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "id"), -1);
  EXPECT_EQ(stateOf(g_vm), JNI_OK) << "the callback detached a thread it did not attach";
  EXPECT_EQ(intField(v, "calls"), 1);

  // The same check on a second thread that attached itself, so the result does not depend on being
  // the thread that created the VM.
  std::thread own([&] {
    JNIEnv* e = nullptr;
    ASSERT_EQ(g_vm->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr), JNI_OK);
    qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "id");
    EXPECT_EQ(stateOf(g_vm), JNI_OK) << "the callback detached a thread it did not attach";
    // This thread did the attaching, so it also does the detaching before it ends.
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
    // If the thread were attached from the start, the state afterwards would prove nothing, so it
    // is recorded and checked as well.
    before = stateOf(g_vm);
    result = qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "caller/1");
    after = stateOf(g_vm);
  });
  // The join comes before the results are read; it is what makes the thread's writes visible here.
  library.join();
  EXPECT_EQ(before, JNI_EDETACHED);
  EXPECT_EQ(after, JNI_EDETACHED);
  EXPECT_EQ(result, 0) << "null passphrase, not required: accepted";
  EXPECT_EQ(intField(v, "calls"), 1);
  qs::retireListenContexts(env, 424243);
}

TEST_F(ListenCallback, JniFailuresAreClearedAndReject) {
  jclass objectClass = env->FindClass("java/lang/Object");
  // A plain Object has none of the listener's methods, so the lookup in the callback fails with a
  // Java exception.
  jobject notAListener = env->AllocObject(objectClass);
  auto* ctx = qs::addListenContext(env, notAListener, 424244);
  std::thread library([&] {
    EXPECT_EQ(qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "id"), -1);
  });
  library.join();
  // Repeated on the attached main thread, because only there would an exception left pending still
  // be visible after the call.
  EXPECT_EQ(qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "id"), -1);
  EXPECT_FALSE(env->ExceptionCheck()) << "a pending exception was left on the caller's thread";
  qs::retireListenContexts(env, 424244);
}

TEST_F(ListenCallback, NotUtf8StreamIdRejectsWithoutAskingJava) {
  jobject v = validator(0);
  auto* ctx = qs::addListenContext(env, v, 424245);
  // The bytes ff and fe never occur in UTF-8. The next id, ed a0 80, has the right shape but
  // encodes the surrogate D800, which UTF-8 forbids, so checking lead and continuation bytes alone
  // would let it pass.
  EXPECT_EQ(qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "bad\xff\xfe"), -1);
  EXPECT_EQ(qs::listenCallback(reinterpret_cast<void*>(ctx->key), SRT_INVALID_SOCK, 5, nullptr, "\xed\xa0\x80"), -1);
  // Zero calls show that the rejection came before the listener was asked; the listener itself
  // would have accepted.
  EXPECT_EQ(intField(v, "calls"), 0);
  qs::retireListenContexts(env, 424245);
}

TEST_F(ListenCallback, ARetiredContextIsFreedAndNeverUsed) {
  const std::size_t before = qs::liveListenContexts();
  jobject v = validator(0);
  auto* ctx = qs::addListenContext(env, v, 424246);
  // Copied out now, since ctx is freed by the retire and may not be read afterwards.
  const std::uintptr_t key = ctx->key;
  EXPECT_EQ(qs::liveListenContexts(), before + 1);
  qs::retireListenContexts(env, 424246);
  EXPECT_EQ(qs::liveListenContexts(), before);
  // The callback gets a key, not a pointer, so a late call for a retired context can be turned
  // down without touching freed memory.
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
  // Makes the install step fail, so the native has a context and a bound socket but no validation
  // in place.
  qs::setListenCallbackInstaller(&failingInstaller);
  EXPECT_EQ(Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1listenbacklog(env, v, 0, s, 5), -1);
  // Null puts the regular installer back. It has to happen before the second listen, and no later
  // test may inherit the failing one.
  qs::setListenCallbackInstaller(nullptr);
  EXPECT_NE(srt_getsockstate(s), SRTS_LISTENING) << "listening without validation";
  EXPECT_EQ(qs::liveListenContexts(), before) << "the unused context was kept";
  // The same socket listens this time, so the failed attempt left it bound and usable.
  EXPECT_EQ(Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1listenbacklog(env, v, 0, s, 5), 0);
  EXPECT_EQ(srt_getsockstate(s), SRTS_LISTENING);
  srt_close(s);
  // The native registers its context under the socket handle, so the handle is what retires it.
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
    // Proves first that the watch can find anything: a zero from a blind watch would look like
    // success. The text sits in the middle of the block, so the search has to look past the start.
    HeapWatch watch({"watch-self-check-text"});
    const char sample[] = "a watch-self-check-text left on the heap";
    void* block = ::operator new(sizeof sample);
    std::memcpy(block, sample, sizeof sample);
    ::operator delete(block);
    // Exactly one: the block holds the byte form only, so the UTF-16 pattern finds nothing.
    ASSERT_EQ(watch.hits(), 1) << "the heap watch sees nothing";
  }
  // Declared after the two std::strings, so it is destroyed before them and their own buffers are
  // freed unwatched. Moving it above them would report the test's own copies.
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
  // The stats native is called only after this set-up, so the refusal below concerns the object's
  // class and not a missing initialisation.
  Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_nativeInitialize(env, api);
  ASSERT_FALSE(env->ExceptionCheck());
  SRTSOCKET s = srt_create_socket();
  jobject other = env->AllocObject(env->FindClass("java/lang/Object"));
  EXPECT_EQ(Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1bistats(env, api, 0, s, other, 0, 0), -1);
  jclass statsClass = env->FindClass("com/qarvo/kvb/protocol/srt/socket/SRTNativeTraceStats");
  jobject stats = env->AllocObject(statsClass);
  EXPECT_EQ(Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_srt_1bistats(env, api, 0, s, stats, 0, 0), 0);
  // AllocObject runs no constructor and leaves the fields at zero, so a positive value must have
  // been written by the native.
  EXPECT_GT(env->GetIntField(stats, env->GetFieldID(statsClass, "szSndBuf", "I")), 0);
  srt_close(s);
}

}  // namespace

// --- allocation failures at every native ---------------------------------------

#define SESSION(name) Java_com_qarvo_kvb_protocol_srt_model_SRTSessionNative_##name
// In exported JNI names _1 stands for an underscore, so srt_1bind is the Java method srt_bind.
#define RAW(name) Java_com_qarvo_kvb_protocol_srt_socket_SRTNativeAPI_##name

struct NativeRow {
  const char* name;
  std::function<jlong(SRTSOCKET)> call;  // given a socket made for the run, or none
  jlong failure;                          // what the native gives when an allocation failed
  // Optional. Without it the row's call receives SRT_INVALID_SOCK and nothing is closed after the
  // run.
  std::function<SRTSOCKET()> prepare = nullptr;  // runs unarmed; the socket is closed after the run
};

// Runs each row with its 1st, 2nd, ... allocation failing until a run reaches
// no failure: no exception may leave the native, and a failed run gives the
// native's failure value.
struct AllocationFailures : Jvm {
  jclass sessionClass = nullptr;
  jobject api = nullptr;

  void SetUp() override {
    Jvm::SetUp();
    sessionClass = env->FindClass("com/qarvo/kvb/protocol/srt/model/SRTSessionNative");
    api = validator(0);
    ASSERT_NE(sessionClass, nullptr);
    RAW(nativeInitialize)(env, api);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the bridge shuts down before the base class cleans up
    // the SRT library.
    RAW(nativeShutdown)(env, api);
    Jvm::TearDown();
  }

  jobject holder(const char* name) {
    std::string cls = std::string("com/qarvo/kvb/protocol/srt/socket/") + name;
    // Allocated without running a constructor, so the holder's fields start at their zero values.
    return env->AllocObject(env->FindClass(cls.c_str()));
  }
  // Strings as outcomes: 1 the empty string, 2 another, -2 none.
  static jlong text(JNIEnv* env, jstring s) {
    if (!s) return -2;
    const jsize n = env->GetStringLength(s);
    // One sweep can make hundreds of strings within a single native frame, so each local reference
    // is dropped at once instead of piling up in the VM.
    env->DeleteLocalRef(s);
    return n == 0 ? 1 : 2;
  }

  void sweep(const std::vector<NativeRow>& rows) {
    for (const NativeRow& row : rows) {
      long failedRuns = 0;
      // A native with two allocations runs three times: n = 1 and n = 2 fail, and n = 3 finds
      // nothing to fail and ends the row. The limit only stops a native whose allocations never
      // run out.
      for (long n = 1; n < 1000; ++n) {
        jlong outcome = 0;
        const SRTSOCKET s = row.prepare ? row.prepare() : SRT_INVALID_SOCK;
        allocfail::arm(n);
        try {
          outcome = row.call(s);
        } catch (...) {
          // Disarmed before anything is reported, because ADD_FAILURE allocates and could
          // otherwise meet the failure itself.
          allocfail::disarm();
          ADD_FAILURE() << row.name << ": an exception left the native at allocation " << n;
          break;
        }
        // Closes the armed window right after the native, so the socket close and the checks run
        // with normal allocation.
        const bool hit = allocfail::disarm();
        if (s != SRT_INVALID_SOCK) srt_close(s);
        if (env->ExceptionCheck()) env->ExceptionClear();  // a VM error may be left pending, never ours
        // The run without a failure is not compared with anything; its effect on the session
        // simply stays for the rows after it.
        if (!hit) break;
        ++failedRuns;
        EXPECT_EQ(outcome, row.failure) << row.name << " with allocation " << n << " failing";
      }
      // Stores the number of failed runs in the test report, so a native that allocates nothing
      // can be told from one that was really exercised.
      RecordProperty(row.name, static_cast<int>(failedRuns));
    }
  }
};

TEST_F(AllocationFailures, SessionNatives) {
  const jlong h = SESSION(createInstance)(env, sessionClass);
  ASSERT_NE(h, 0);
  jstring address = env->NewStringUTF("10.0.0.1");
  jstring pass = env->NewStringUTF("a-session-passphrase");
  jbyteArray data = env->NewByteArray(1316);
  JNIEnv* e = env;
  jclass c = sessionClass;
  // Wraps a native without a result. Its outcome is a constant 0, so for these rows the sweep only
  // checks that no exception gets out.
  auto v = [](auto f) { return [f](SRTSOCKET) { f(); return jlong{0}; }; };
  // The rows share the session h and run in order, so a getter sees what the last, unfailed run of
  // its setter stored. For the string getters the failure value 1 means an empty string, not null.
  const std::vector<NativeRow> rows = {
      {"srtStartUp", [&](SRTSOCKET) { return jlong{SESSION(srtStartUp)(e, c)}; }, 0},
      {"srtGetNativeVersion", [&](SRTSOCKET) { return text(e, SESSION(srtGetNativeVersion)(e, c)); }, 1},
      {"createInstance", [&](SRTSOCKET) {
         const jlong x = SESSION(createInstance)(e, c);
         // The destroy is still inside the armed window. If the create succeeded and an allocation
         // failed only here, the row would give 1 and the sweep would report it.
         SESSION(destroyInstance)(e, c, x);
         return x == 0 ? jlong{0} : jlong{1};
       }, 0},
      {"destroyInstance", [&](SRTSOCKET) { return jlong{SESSION(destroyInstance)(e, c, 0)}; }, -1},
      {"setDebug", v([&] { SESSION(setDebug)(e, c, h, JNI_FALSE); }), 0},
      {"getDebug", [&](SRTSOCKET) { return jlong{SESSION(getDebug)(e, c, h)}; }, 0},
      {"setDropMode", v([&] { SESSION(setDropMode)(e, c, h, JNI_TRUE); }), 0},
      {"getDropMode", [&](SRTSOCKET) { return jlong{SESSION(getDropMode)(e, c, h)}; }, 0},
      {"setTSBPDDelay", v([&] { SESSION(setTSBPDDelay)(e, c, h, 120); }), 0},
      {"getTSBPDDelay", [&](SRTSOCKET) { return jlong{SESSION(getTSBPDDelay)(e, c, h)}; }, -1},
      {"setSocketType", v([&] { SESSION(setSocketType)(e, c, h, -1); }), 0},
      {"getSocketType", [&](SRTSOCKET) { return jlong{SESSION(getSocketType)(e, c, h)}; }, -1},
      {"createSocket", v([&] { SESSION(createSocket)(e, c, h); }), 0},
      {"getSocket", [&](SRTSOCKET) { return jlong{SESSION(getSocket)(e, c, h)}; }, -1},
      {"setIPAddress", v([&] { SESSION(setIPAddress)(e, c, h, address); }), 0},
      {"getIPAddress", [&](SRTSOCKET) { return text(e, SESSION(getIPAddress)(e, c, h)); }, 1},
      {"setKeyLength", v([&] { SESSION(setKeyLength)(e, c, h, 16); }), 0},
      {"getKeyLength", [&](SRTSOCKET) { return jlong{SESSION(getKeyLength)(e, c, h)}; }, -1},
      {"setPort", v([&] { SESSION(setPort)(e, c, h, -1); }), 0},
      {"getPort", [&](SRTSOCKET) { return jlong{SESSION(getPort)(e, c, h)}; }, -1},
      {"setPortTimeout", v([&] { SESSION(setPortTimeout)(e, c, h, 1000); }), 0},
      {"getPortTimeout", [&](SRTSOCKET) { return jlong{SESSION(getPortTimeout)(e, c, h)}; }, -1},
      {"setPassPhrase", v([&] { SESSION(setPassPhrase)(e, c, h, pass); }), 0},
      {"getPassPhrase", [&](SRTSOCKET) { return text(e, SESSION(getPassPhrase)(e, c, h)); }, 1},
      {"openListenSocket", [&](SRTSOCKET) { return jlong{SESSION(openListenSocket)(e, c, h)}; }, -1},  // no port: at once
      {"openSendSocket", [&](SRTSOCKET) { return jlong{SESSION(openSendSocket)(e, c, h)}; }, -1},
      {"openListenSocket2", [&](SRTSOCKET) { return jlong{SESSION(openListenSocket2)(e, c, h)}; }, -1},
      {"receiveData", [&](SRTSOCKET) { return jlong{SESSION(receiveData)(e, c, h)}; }, -1},
      {"getData", [&](SRTSOCKET) {
         // The expected outcome is an array of 1316 bytes even when an allocation fails; -2 marks
         // a null array.
         jbyteArray a = SESSION(getData)(e, c, h);
         const jlong n = a ? e->GetArrayLength(a) : -2;
         if (a) e->DeleteLocalRef(a);
         return n;
       }, 1316},
      {"setData", v([&] { SESSION(setData)(e, c, h, data, 1316); }), 0},
      {"sendData", [&](SRTSOCKET) { return jlong{SESSION(sendData)(e, c, h)}; }, -1},
      {"setSendBufferSize", v([&] { SESSION(setSendBufferSize)(e, c, h, -1); }), 0},
      {"setReceiveBufferSize", v([&] { SESSION(setReceiveBufferSize)(e, c, h, -1); }), 0},
      {"setSendUDPBufferSize", v([&] { SESSION(setSendUDPBufferSize)(e, c, h, -1); }), 0},
      {"setReceiveUDPBufferSize", v([&] { SESSION(setReceiveUDPBufferSize)(e, c, h, -1); }), 0},
      {"closeSocket", v([&] { SESSION(closeSocket)(e, c, h); }), 0},
  };
  sweep(rows);
  // A result of 2 means a non-empty string: the failed runs and the later natives did not lose the
  // stored address.
  EXPECT_EQ(text(e, SESSION(getIPAddress)(e, c, h)), 2) << "the address is kept";
  EXPECT_EQ(SESSION(destroyInstance)(e, c, h), 1);
}

TEST_F(AllocationFailures, SocketNatives) {
  JNIEnv* e = env;
  jobject a = api;
  jstring host = env->NewStringUTF("127.0.0.1");
  jstring name = env->NewStringUTF("localhost");
  jstring id = env->NewStringUTF("#!::r=live/allocation,m=publish");
  jbyteArray data = env->NewByteArray(1316);
  jobject longHolder = holder("LongHolder"), intHolder = holder("IntHolder"), boolHolder = holder("BooleanHolder");
  jobject doubleHolder = holder("DoubleHolder"), stringHolder = holder("StringHolder");
  jobject stats = env->AllocObject(env->FindClass("com/qarvo/kvb/protocol/srt/socket/SRTNativeTraceStats"));
  ASSERT_FALSE(env->ExceptionCheck());
  const SRTSOCKET sock = srt_create_socket();  // bound and connected by rows below, then closed
  const SRTSOCKET listener = srt_create_socket();
  const bool no = false;
  srt_setsockflag(listener, SRTO_RCVSYN, &no, sizeof no);  // accept answers at once
  // Taken before any listen row, so the check after the sweep finds a context that a failed listen
  // left registered.
  const std::size_t contextsBefore = qarvo::srt::liveListenContexts();
  // Sockets made for one run, outside the armed window.
  auto fresh = [] { return srt_create_socket(); };
  auto bound = [] {
    const SRTSOCKET s = srt_create_socket();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    srt_bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return s;
  };
  auto quick = [] {  // a connect that gives up soon
    const SRTSOCKET s = srt_create_socket();
    const int timeout = 100;
    // Each run with a failed allocation makes a new attempt, so without the short limit the
    // default connect timeout would be paid over and over.
    srt_setsockflag(s, SRTO_CONNTIMEO, &timeout, sizeof timeout);
    return s;
  };
  const std::vector<NativeRow> rows = {
      {"createInstance", [&](SRTSOCKET) {
         const jlong x = RAW(createInstance)(e, a);
         RAW(destroyInstance)(e, a, x);
         return x == 0 ? jlong{0} : jlong{1};
       }, 0},
      {"destroyInstance", [&](SRTSOCKET) { return jlong{RAW(destroyInstance)(e, a, 0)}; }, 0},
      {"srt_setloglevel", [&](SRTSOCKET) { return jlong{RAW(srt_1setloglevel)(e, a, 3)}; }, 0},
      {"srt_socket", [&](SRTSOCKET) {
         const jlong r = RAW(srt_1socket)(e, a, 0, AF_INET, SOCK_DGRAM, 0, longHolder);
         // A successful run has put a new socket handle in the holder; closing it here keeps the
         // runs from piling up open sockets.
         if (r == 0) srt_close(static_cast<SRTSOCKET>(e->GetLongField(longHolder, e->GetFieldID(e->GetObjectClass(longHolder), "value", "J"))));
         return r;
       }, -1},
      {"srt_bind", [&](SRTSOCKET s) { return RAW(srt_1bind)(e, a, 0, s, host, 0); }, -1, fresh},
      {"srt_bind by name", [&](SRTSOCKET s) { return RAW(srt_1bind)(e, a, 0, s, name, 0); }, -1, fresh},
      {"srt_listen", [&](SRTSOCKET s) { return jlong{RAW(srt_1listen)(e, a, 0, s)}; }, -1, bound},
      {"srt_listenbacklog", [&](SRTSOCKET s) {
         const jlong r = RAW(srt_1listenbacklog)(e, a, 0, s, 4);
         const bool listening = srt_getsockstate(s) == SRTS_LISTENING;
         // Each successful listen adds a context for this run's socket. It is retired here, so the
         // count at the end shows only contexts that a failed listen forgot.
         qs::retireListenContexts(e, s);
         // Folds result and socket state into one value. 0 while listening gives 0, -1 while not
         // listening gives -1, and a native that says one thing and does the other gives -99,
         // which does not match the expected failure.
         return r == 0 && listening ? jlong{0} : r == -1 && !listening ? jlong{-1} : jlong{-99};
       }, -1, bound},
      {"srt_accept", [&](SRTSOCKET) { return jlong{RAW(srt_1accept)(e, a, 0, listener, stringHolder, intHolder)}; }, -1},
      {"srt_connect", [&](SRTSOCKET s) { return RAW(srt_1connect)(e, a, 0, s, host, 9); }, -1, quick},
      {"srt_rendezvous", [&](SRTSOCKET s) { return RAW(srt_1rendezvous)(e, a, 0, s, host, 0, host, 9); }, -1, quick},
      {"srt_getsockflag_boolean", [&](SRTSOCKET) { return RAW(srt_1getsockflag_1boolean)(e, a, 0, sock, SRTO_TSBPDMODE, boolHolder); }, -1},
      {"srt_getsockflag_double", [&](SRTSOCKET) { return RAW(srt_1getsockflag_1double)(e, a, 0, sock, SRTO_LATENCY, doubleHolder); }, -1},
      {"srt_getsockflag_int", [&](SRTSOCKET) { return RAW(srt_1getsockflag_1int)(e, a, 0, sock, SRTO_LATENCY, intHolder); }, -1},
      {"srt_getsockflag_long", [&](SRTSOCKET) { return RAW(srt_1getsockflag_1long)(e, a, 0, sock, SRTO_MAXBW, longHolder); }, -1},
      {"srt_getsockflag_string", [&](SRTSOCKET) { return RAW(srt_1getsockflag_1string)(e, a, 0, sock, SRTO_STREAMID, stringHolder); }, -1},
      {"srt_setsockflag_boolean", [&](SRTSOCKET) { return RAW(srt_1setsockflag_1boolean)(e, a, 0, sock, SRTO_TSBPDMODE, JNI_TRUE); }, -1},
      {"srt_setsockflag_double", [&](SRTSOCKET) { return RAW(srt_1setsockflag_1double)(e, a, 0, sock, SRTO_LATENCY, 1.0); }, -1},
      {"srt_setsockflag_int", [&](SRTSOCKET) { return RAW(srt_1setsockflag_1int)(e, a, 0, sock, SRTO_LATENCY, 120); }, -1},
      {"srt_setsockflag_long", [&](SRTSOCKET) { return RAW(srt_1setsockflag_1long)(e, a, 0, sock, SRTO_MAXBW, 1000000); }, -1},
      {"srt_setsockflag_string", [&](SRTSOCKET) { return RAW(srt_1setsockflag_1string)(e, a, 0, sock, SRTO_STREAMID, id); }, -1},
      {"srt_send", [&](SRTSOCKET) { return RAW(srt_1send)(e, a, 0, sock, data, 0, 1316); }, 0},
      {"srt_recv", [&](SRTSOCKET) { return jlong{RAW(srt_1recv)(e, a, 0, sock, data, 1316)}; }, -1},
      {"srt_getsockstate", [&](SRTSOCKET) { return RAW(srt_1getsockstate)(e, a, 0, sock); }, -1},
      {"srt_bistats", [&](SRTSOCKET) { return RAW(srt_1bistats)(e, a, 0, sock, stats, 0, 0); }, -1},
      {"srt_close", [&](SRTSOCKET s) { return RAW(srt_1close)(e, a, 0, s); }, -1, fresh},
      {"nativeInitialize", [&](SRTSOCKET) {
         const jint r = RAW(nativeInitialize)(e, a);
         // Balances the initialize just made, so the one from SetUp is still in force for the
         // shutdown in TearDown.
         RAW(nativeShutdown)(e, a);
         return jlong{r};
       }, 0},
  };
  sweep(rows);
  EXPECT_EQ(qarvo::srt::liveListenContexts(), contextsBefore) << "a failed listen kept its callback context";
  srt_close(sock);
  srt_close(listener);
}

// The listen callback with each of its allocations failing in turn, on a
// library thread: it rejects, leaves its context, detaches, and lets nothing out.
TEST_F(AllocationFailures, ListenCallback) {
  jobject v = validator(0);
  auto* ctx = qs::addListenContext(env, v, 424250);
  ASSERT_NE(ctx, nullptr);
  const std::uintptr_t key = ctx->key;
  // Counted with this test's own context already added, which is why one less is expected after
  // the retire.
  const std::size_t before = qs::liveListenContexts();
  long failedRuns = 0;
  for (long n = 1; n < 1000; ++n) {
    int result = 99;
    bool escaped = false, hit = false;
    jint after = JNI_OK;
    // The countdown is per thread, so arming happens inside the new thread. The allocations
    // std::thread makes on the main thread are not counted.
    std::thread library([&] {
      allocfail::arm(n);
      try {
        // The id holds two-byte UTF-8 characters, which are valid, so with no failure it must be
        // accepted.
        result = qs::listenCallback(reinterpret_cast<void*>(key), SRT_INVALID_SOCK, 5, nullptr, "caller/\xc3\xa9t\xc3\xa9");
      } catch (...) {
        escaped = true;
      }
      hit = allocfail::disarm();
      after = stateOf(g_vm);
      // Only tidies up: a thread must not end while attached. The state was recorded before, so
      // the check below still reports a callback that forgot to detach.
      if (after == JNI_OK) g_vm->DetachCurrentThread();
    });
    library.join();
    EXPECT_FALSE(escaped) << "an exception left the callback at allocation " << n;
    EXPECT_EQ(after, JNI_EDETACHED) << "the thread stayed attached after allocation " << n << " failed";
    if (!hit) {
      // The sequence must end in an acceptance; otherwise a callback that rejects everything would
      // pass the failure runs too.
      EXPECT_EQ(result, 0) << "the callback accepts once nothing fails";
      break;
    }
    ++failedRuns;
    EXPECT_EQ(result, -1) << "allocation " << n << " failed, yet the caller was accepted";
  }
  EXPECT_GT(failedRuns, 0) << "the callback allocates nothing: the test injects nothing";
  qs::retireListenContexts(env, 424250);
  // A context that a failed callback still held could not be freed by the retire, and the count
  // would stay at before.
  EXPECT_EQ(qs::liveListenContexts(), before - 1) << "a callback that failed never left its context";
}

// A passphrase on its way in or out leaves no readable copy in freed memory,
// also when an allocation on the way fails.
TEST_F(AllocationFailures, APassphraseLeavesNoCopyBehind) {
  // A literal, not a std::string, so the test has no heap copy of its own that could turn up in
  // freed memory.
  const char* secret = "allocation-failure-passphrase-0123456789";
  jstring pass = env->NewStringUTF(secret);
  const jlong h = SESSION(createInstance)(env, sessionClass);
  ASSERT_NE(h, 0);
  const SRTSOCKET sock = srt_create_socket();
  JNIEnv* e = env;
  jclass c = sessionClass;
  jobject a = api;
  const std::vector<std::pair<const char*, std::function<void()>>> rows = {
      {"setPassPhrase", [&] { SESSION(setPassPhrase)(e, c, h, pass); }},
      {"getPassPhrase", [&] {
         if (jstring s = SESSION(getPassPhrase)(e, c, h)) e->DeleteLocalRef(s);
       }},
      {"srt_setsockflag_string", [&] { RAW(srt_1setsockflag_1string)(e, a, 0, sock, SRTO_PASSPHRASE, pass); }},
  };
  // Stored before the watch starts, so already the first watched setPassPhrase replaces an
  // existing passphrase and its old storage is searched.
  SESSION(setPassPhrase)(e, c, h, pass);
  HeapWatch watch({secret});
  for (const auto& [name, call] : rows) {
    // Taken for each row, so a leak is charged to the native that caused it and not to those after
    // it.
    const int before = watch.hits();
    long failedRuns = 0;
    for (long n = 1; n < 1000; ++n) {
      allocfail::arm(n);
      call();
      const bool hit = allocfail::disarm();
      // A VM exception left pending would make the JNI calls of the next run invalid.
      if (e->ExceptionCheck()) e->ExceptionClear();
      if (!hit) break;
      ++failedRuns;
    }
    // Without at least one failed run the row would pass while testing only the normal path.
    EXPECT_GT(failedRuns, 0) << name << " allocates nothing: nothing was injected";
    EXPECT_EQ(watch.hits(), before) << name << " left the passphrase readable in freed memory";
  }
  EXPECT_EQ(SESSION(destroyInstance)(e, c, h), 1);
  // Checked after the destroy, so the session's last stored copy is covered along with the sweeps
  // before it.
  EXPECT_EQ(watch.hits(), 0);
  srt_close(sock);
}
