#include "lifecycle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace qarvo::srt {

namespace {

std::mutex g_mutex;
int g_starts = 0;
// Made by the first trackListener (which may fail), never freed: threads that
// close at exit may still look.
std::unordered_set<SRTSOCKET>* g_listeners = nullptr;
bool g_exitHandlerRegistered = false;

// Deferred work asked for by listen callbacks, counted from the request until
// it was done.
std::condition_variable g_deferredDone;
int g_closesRunning = 0;
int g_shutdownsRunning = 0;

std::atomic<int> g_logLevel{-1};

thread_local CallbackScope* t_scope = nullptr;

void deferredDone(int& running) noexcept {
  std::lock_guard lock(g_mutex);
  if (--running == 0) g_deferredDone.notify_all();
}

// Runs work on a thread of its own, then counts it done in running (counted
// when it was asked for); false, and counted done, when no thread can start.
template <class Work>
bool runDeferred(int& running, Work work) noexcept {
  try {
    std::thread([&running, work] {
      work();
      deferredDone(running);
    }).detach();
    return true;
  } catch (...) {
    deferredDone(running);
    return false;
  }
}

void closeDeferred(SRTSOCKET s) noexcept {
  const int r = srt_close(s);
  untrackListener(s);
  if (bridgeDebug()) {
    std::printf("JNI:DEBUG:listenCallback: deferred srt_close(%d): %d\n", s, r);
    std::fflush(stdout);
  }
}

// At process exit the virtual machine's threads that wait in srt_accept keep
// waiting, and libsrt's own clean-up (which runs then) waits for them: the
// bridge's listeners close first. Deferred work that runs at this moment ends
// first, for a while only: a callback that the exiting virtual machine stopped
// inside Java never returns.
void closeListenersAtExit() {
  try {
    std::unique_lock lock(g_mutex);
    g_deferredDone.wait_for(lock, std::chrono::seconds(2),
                            [] { return g_closesRunning == 0 && g_shutdownsRunning == 0; });
  } catch (...) {
  }
  closeTrackedListeners();
}

}  // namespace

void beginLibrary() {
  std::lock_guard lock(g_mutex);
  ++g_starts;
}

bool endLibrary() {
  std::lock_guard lock(g_mutex);
  if (g_starts > 0) --g_starts;
  return g_starts == 0;
}

void trackListener(SRTSOCKET s) {
  std::lock_guard lock(g_mutex);
  // libsrt registers its clean-up when its state is first used (the first
  // srt_startup or socket call), not when it is loaded, and exit handlers run
  // in the reverse order of their registration: a handler registered when the
  // bridge is loaded would run after that clean-up. A listener to track exists
  // only after that first use.
  if (!g_exitHandlerRegistered) g_exitHandlerRegistered = std::atexit(&closeListenersAtExit) == 0;
  if (!g_listeners) g_listeners = new std::unordered_set<SRTSOCKET>();
  g_listeners->insert(s);
}

void untrackListener(SRTSOCKET s) noexcept {
  std::lock_guard lock(g_mutex);
  if (g_listeners) g_listeners->erase(s);
}

std::size_t closeTrackedListeners() noexcept {
  std::unordered_set<SRTSOCKET> open;
  {
    std::lock_guard lock(g_mutex);
    if (g_listeners) open.swap(*g_listeners);
  }
  for (SRTSOCKET s : open) srt_close(s);  // wakes a thread blocked in srt_accept on it
  return open.size();
}

CallbackScope::CallbackScope(SRTSOCKET listener) noexcept : listener_(listener), outer_(t_scope) { t_scope = this; }

CallbackScope::~CallbackScope() {
  t_scope = outer_;
  // The library's thread that runs this callback holds the listener's locks
  // until the callback has returned: the close, and the shutdown (which also
  // waits for this thread to end), run on threads of their own.
  const SRTSOCKET listener = listener_;
  if (closeRequested_ && !runDeferred(g_closesRunning, [listener] { closeDeferred(listener); })) {
    std::printf("JNI:ERROR:listenCallback: no thread for the deferred srt_close(%d)\n", listener);
    std::fflush(stdout);
  }
  if (shutdownRequested_ && !runDeferred(g_shutdownsRunning, [] { stopLibrary(true); })) {
    std::printf("JNI:ERROR:listenCallback: no thread for the deferred nativeShutdown\n");
    std::fflush(stdout);
  }
}

bool deferCloseInCallback(SRTSOCKET s) noexcept {
  for (CallbackScope* scope = t_scope; scope; scope = scope->outer_) {
    if (scope->listener_ == s) {
      if (!scope->closeRequested_) {
        std::lock_guard lock(g_mutex);
        ++g_closesRunning;
      }
      scope->closeRequested_ = true;
      return true;
    }
  }
  return false;
}

void finishDeferredCloses() noexcept {
  std::unique_lock lock(g_mutex);
  g_deferredDone.wait(lock, [] { return g_closesRunning == 0; });
}

void stopLibrary(bool last) noexcept {
  if (last) {
    // libsrt's clean-up waits for a thread blocked in srt_accept on a listener
    // that is still open (the accept ignores SRTO_RCVTIMEO): the bridge's
    // listeners close first, which wakes such a thread.
    finishDeferredCloses();
    closeTrackedListeners();
  }
  srt_cleanup();
}

bool deferShutdownInCallback() noexcept {
  CallbackScope* scope = t_scope;
  if (!scope) return false;
  if (!scope->shutdownRequested_) {
    std::lock_guard lock(g_mutex);
    ++g_shutdownsRunning;
  }
  scope->shutdownRequested_ = true;
  return true;
}

void finishDeferredShutdown() noexcept {
  if (t_scope) return;
  std::unique_lock lock(g_mutex);
  g_deferredDone.wait(lock, [] { return g_shutdownsRunning == 0; });
}

void setBridgeLogLevel(int level) noexcept { g_logLevel = level; }

bool bridgeDebug() noexcept { return g_logLevel.load() >= 7; }  // LOG_DEBUG

}  // namespace qarvo::srt
