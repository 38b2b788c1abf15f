// What the bridge keeps of the library's life: the listeners it made (closed
// by the last nativeShutdown before the library stops, since libsrt's clean-up
// waits for a thread blocked in srt_accept on a listener still open), and the
// closes that a listen callback asked for on its own listener (done once the
// callback has returned: closing a listener from its own callback deadlocks
// the library's receive thread).
#ifndef QARVO_SRT_LIFECYCLE_H
#define QARVO_SRT_LIFECYCLE_H

#include <srt/srt.h>

#include <cstddef>

namespace qarvo::srt {

// Counts nativeInitialize; endLibrary is true for the shutdown that ends the
// last of them (or one without any).
void beginLibrary();
bool endLibrary();

// Listeners the bridge made listen. track may throw (allocation): callers
// track before they listen and untrack when listening failed.
void trackListener(SRTSOCKET s);
void untrackListener(SRTSOCKET s) noexcept;
// Closes every tracked listener; returns how many.
std::size_t closeTrackedListeners() noexcept;

// The listen callback marks the listener whose callback runs on this thread.
class CallbackScope {
 public:
  explicit CallbackScope(SRTSOCKET listener) noexcept;
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
  // True when the callback asked for its listener to be closed.
  bool closeRequested() const noexcept { return closeRequested_; }

 private:
  SRTSOCKET listener_;
  bool closeRequested_ = false;
  CallbackScope* outer_;
  friend bool deferCloseInCallback(SRTSOCKET s) noexcept;
};

// srt_close through the bridge: true when s is the listener whose callback
// runs on this thread, in which case the close is done after that callback.
bool deferCloseInCallback(SRTSOCKET s) noexcept;

// Waits until every deferred close was done.
void finishDeferredCloses() noexcept;

// The level given to srt_setloglevel; debug lines of the bridge need LOG_DEBUG.
void setBridgeLogLevel(int level) noexcept;
bool bridgeDebug() noexcept;

}  // namespace qarvo::srt

#endif
