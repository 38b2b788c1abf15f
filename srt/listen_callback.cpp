#include "listen_callback.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "jni_text.h"
#include "lifecycle.h"
#include "secret_text.h"

namespace qarvo::srt {

namespace {

const char* const kValidateSignature = "(Ljava/lang/String;[Ljava/lang/String;[Z)I";

std::atomic<ListenCallbackInstaller> g_installer{&srt_listen_callback};

// Contexts are found by key, never by a pointer the library kept: a callback
// that arrives for a retired and freed context finds nothing and rejects.
class Registry {
 public:
  ListenCallbackContext* add(JNIEnv* env, jobject listener, SRTSOCKET socket) {
    auto ctx = std::make_unique<ListenCallbackContext>();
    if (env->GetJavaVM(&ctx->vm) != JNI_OK) return nullptr;
    ctx->listener = env->NewGlobalRef(listener);
    if (!ctx->listener) return nullptr;
    ctx->socket = socket;
    std::lock_guard lock(mutex_);
    retireLocked(env, [&](const ListenCallbackContext& c) { return c.socket == socket; });
    ctx->key = ++lastKey_;
    ListenCallbackContext* raw = ctx.get();
    live_.emplace(raw->key, std::move(ctx));
    return raw;
  }

  ListenCallbackContext* enter(std::uintptr_t key) {
    std::lock_guard lock(mutex_);
    auto it = live_.find(key);
    if (it == live_.end() || it->second->retired) return nullptr;
    ++it->second->running;
    return it->second.get();
  }

  void leave(JNIEnv* env, ListenCallbackContext* ctx) {
    std::lock_guard lock(mutex_);
    if (--ctx->running == 0 && ctx->retired && env) freeLocked(env, ctx->key);
  }

  template <class Pred>
  void retire(JNIEnv* env, Pred pred) {
    std::lock_guard lock(mutex_);
    retireLocked(env, pred);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return live_.size();
  }

 private:
  template <class Pred>
  void retireLocked(JNIEnv* env, Pred pred) {
    for (auto it = live_.begin(); it != live_.end();) {
      ListenCallbackContext& c = *it->second;
      ++it;
      if (!pred(c)) continue;
      c.retired = true;
      if (c.running == 0) freeLocked(env, c.key);
    }
  }

  void freeLocked(JNIEnv* env, std::uintptr_t key) {
    auto it = live_.find(key);
    if (it == live_.end()) return;
    env->DeleteGlobalRef(it->second->listener);
    live_.erase(it);
  }

  std::mutex mutex_;
  std::unordered_map<std::uintptr_t, std::unique_ptr<ListenCallbackContext>> live_;
  std::uintptr_t lastKey_ = 0;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives as long as the library threads may call
  return *r;
}

// The Java decision for one caller: -1 rejects, anything else accepts.
int askListener(JNIEnv* env, const ListenCallbackContext& ctx, SRTSOCKET ns, const char* streamId) {
  const std::string_view idBytes = streamId ? std::string_view(streamId) : std::string_view();
  const auto id = utf16FromUtf8(idBytes);
  if (!id) return -1;  // a stream id must be text

  jclass cls = env->GetObjectClass(ctx.listener);
  jmethodID method = cls ? env->GetMethodID(cls, "validateStreamID", kValidateSignature) : nullptr;
  if (!method) return -1;
  jstring jid = javaFromUtf16(env, *id);
  jbooleanArray required = env->NewBooleanArray(1);
  jclass stringClass = env->FindClass("java/lang/String");
  jstring empty = env->NewStringUTF("");
  if (!jid || !required || !stringClass || !empty) return -1;
  jobjectArray passArray = env->NewObjectArray(1, stringClass, empty);
  if (!passArray) return -1;
  const jboolean no = JNI_FALSE;
  env->SetBooleanArrayRegion(required, 0, 1, &no);

  const jint result = env->CallIntMethod(ctx.listener, method, jid, passArray, required);
  if (env->ExceptionCheck()) return -1;
  if (result == -1) return -1;

  jboolean flag = JNI_FALSE;
  env->GetBooleanArrayRegion(required, 0, 1, &flag);
  auto pass = static_cast<jstring>(env->GetObjectArrayElement(passArray, 0));
  if (env->ExceptionCheck()) return -1;
  if (!pass) return flag ? -1 : result;

  // An untouched element sets the empty passphrase: Java decides each
  // connection's passphrase. "Required" is never met by an empty one.
  std::string text = utf8FromJava(env, pass);
  if (flag && text.empty()) return -1;
  const int set = srt_setsockflag(ns, SRTO_PASSPHRASE, text.data(), static_cast<int>(text.size()));
  wipeBytes(text.data(), text.size());
  if (set == SRT_ERROR) return -1;  // refused: never accept without it
  return result;
}

// The library's thread as a Java thread for the length of one callback:
// attached here unless it already was, and then detached here.
class ThreadAttachment {
 public:
  ThreadAttachment() = default;
  ThreadAttachment(const ThreadAttachment&) = delete;
  ThreadAttachment& operator=(const ThreadAttachment&) = delete;
  ~ThreadAttachment() {
    if (attachedHere_) vm_->DetachCurrentThread();
  }
  JNIEnv* attach(JavaVM* vm) {
    vm_ = vm;
    jint state = vm->GetEnv(reinterpret_cast<void**>(&env_), JNI_VERSION_1_6);
    if (state == JNI_EDETACHED) {
      if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env_), nullptr) != JNI_OK) env_ = nullptr;
      attachedHere_ = env_ != nullptr;
    } else if (state != JNI_OK) {
      env_ = nullptr;
    }
    return env_;
  }
  JNIEnv* env() const { return env_; }

 private:
  JavaVM* vm_ = nullptr;
  JNIEnv* env_ = nullptr;
  bool attachedHere_ = false;
};

// One callback's use of its context: entered here, left on every path while
// the thread is still attached (the last leave of a retired context deletes
// its global reference). Without an environment a retired context waits for
// the next retirement pass.
class ContextUse {
 public:
  ContextUse(std::uintptr_t key, const ThreadAttachment& thread) : ctx_(registry().enter(key)), thread_(thread) {}
  ContextUse(const ContextUse&) = delete;
  ContextUse& operator=(const ContextUse&) = delete;
  ~ContextUse() {
    if (ctx_) registry().leave(thread_.env(), ctx_);
  }
  ListenCallbackContext* get() const { return ctx_; }

 private:
  ListenCallbackContext* ctx_;
  const ThreadAttachment& thread_;
};

// Local references of one callback, popped on every path.
class LocalFrame {
 public:
  explicit LocalFrame(JNIEnv* env) : env_(env), pushed_(env->PushLocalFrame(16) == JNI_OK) {
    if (!pushed_) env->ExceptionClear();
  }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;
  ~LocalFrame() {
    if (env_->ExceptionCheck()) env_->ExceptionClear();
    if (pushed_) env_->PopLocalFrame(nullptr);
  }
  bool pushed() const { return pushed_; }

 private:
  JNIEnv* env_;
  bool pushed_;
};

int decide(std::uintptr_t key, SRTSOCKET ns, const char* streamId) {
  ThreadAttachment thread;                     // destroyed last: detaches
  ContextUse use(key, thread);                 // left before the thread detaches
  ListenCallbackContext* ctx = use.get();
  if (!ctx) return -1;
  JNIEnv* env = thread.attach(ctx->vm);
  if (!env) return -1;
  LocalFrame frame(env);
  if (!frame.pushed()) return -1;
  CallbackScope scope(ctx->socket);            // a close of this listener now waits for the callback's end
  const int result = askListener(env, *ctx, ns, streamId);
  if (env->ExceptionCheck()) return -1;
  if (scope.closeRequested()) return -1;       // a listener closing itself takes no caller
  if (scope.shutdownRequested()) return -1;    // nor does a library that ends
  return result;
}

}  // namespace

int listenCallback(void* opaque, SRTSOCKET ns, int, const sockaddr*, const char* streamId) {
  try {
    return decide(reinterpret_cast<std::uintptr_t>(opaque), ns, streamId);
  } catch (...) {
    return -1;  // nothing may reach the library's thread: reject the caller
  }
}

ListenCallbackContext* addListenContext(JNIEnv* env, jobject listener, SRTSOCKET socket) {
  return registry().add(env, listener, socket);
}

void retireListenContexts(JNIEnv* env, SRTSOCKET socket) {
  registry().retire(env, [&](const ListenCallbackContext& c) { return c.socket == socket; });
}

void retireAllListenContexts(JNIEnv* env) {
  registry().retire(env, [](const ListenCallbackContext&) { return true; });
}

void retireListenContext(JNIEnv* env, ListenCallbackContext* ctx) {
  const std::uintptr_t key = ctx->key;
  registry().retire(env, [&](const ListenCallbackContext& c) { return c.key == key; });
}

std::size_t liveListenContexts() { return registry().size(); }

void setListenCallbackInstaller(ListenCallbackInstaller installer) {
  g_installer = installer ? installer : &srt_listen_callback;
}

ListenCallbackInstaller listenCallbackInstaller() { return g_installer; }

}  // namespace qarvo::srt
