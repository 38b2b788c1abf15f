#include "lifecycle.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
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

std::condition_variable g_closesDone;
int g_closesRunning = 0;

std::atomic<int> g_logLevel{-1};

thread_local CallbackScope* t_scope = nullptr;

void closeDeferred(SRTSOCKET s) noexcept {
  const int r = srt_close(s);
  untrackListener(s);
  if (bridgeDebug()) {
    std::printf("JNI:DEBUG:listenCallback: deferred srt_close(%d): %d\n", s, r);
    std::fflush(stdout);
  }
  std::lock_guard lock(g_mutex);
  if (--g_closesRunning == 0) g_closesDone.notify_all();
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
  if (!closeRequested_) return;
  // The library's thread that runs this callback holds the listener's locks
  // until the callback has returned: the close waits for them on a thread of
  // its own.
  {
    std::lock_guard lock(g_mutex);
    ++g_closesRunning;
  }
  try {
    std::thread(closeDeferred, listener_).detach();
  } catch (...) {
    std::printf("JNI:ERROR:listenCallback: no thread for the deferred srt_close(%d)\n", listener_);
    std::fflush(stdout);
    std::lock_guard lock(g_mutex);
    if (--g_closesRunning == 0) g_closesDone.notify_all();
  }
}

bool deferCloseInCallback(SRTSOCKET s) noexcept {
  for (CallbackScope* scope = t_scope; scope; scope = scope->outer_) {
    if (scope->listener_ == s) {
      scope->closeRequested_ = true;
      return true;
    }
  }
  return false;
}

void finishDeferredCloses() noexcept {
  std::unique_lock lock(g_mutex);
  g_closesDone.wait(lock, [] { return g_closesRunning == 0; });
}

void setBridgeLogLevel(int level) noexcept { g_logLevel = level; }

bool bridgeDebug() noexcept { return g_logLevel.load() >= 7; }  // LOG_DEBUG

}  // namespace qarvo::srt
