// What the bridge keeps of the library's life: the listeners it made (closed
// by the last nativeShutdown before the library stops, and at process exit
// before libsrt's own clean-up, since that clean-up waits for a thread blocked
// in srt_accept on a listener still open), and the closes and the shutdown
// that a listen callback asked for (done once the callback has returned:
// closing a listener from its own callback, or stopping the library from one
// of its own threads, deadlocks the library's receive thread).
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
// track before they listen and untrack when listening failed. The first track
// also registers the exit handler that closes them.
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
  // True when the callback asked for the library's end.
  bool shutdownRequested() const noexcept { return shutdownRequested_; }

 private:
  SRTSOCKET listener_;
  bool closeRequested_ = false;
  bool shutdownRequested_ = false;
  CallbackScope* outer_;
  friend bool deferCloseInCallback(SRTSOCKET s) noexcept;
  friend bool deferShutdownInCallback() noexcept;
};

// srt_close through the bridge: true when s is the listener whose callback
// runs on this thread, in which case the close is done after that callback.
bool deferCloseInCallback(SRTSOCKET s) noexcept;

// Waits until every deferred close was done.
void finishDeferredCloses() noexcept;

// The library's end as nativeShutdown does it: for the last one, the deferred
// closes done and the tracked listeners closed; then srt_cleanup.
void stopLibrary(bool last) noexcept;

// The last nativeShutdown through the bridge: true when a listen callback runs
// on this thread, in which case stopLibrary(true) runs on a thread of its own
// once that callback has returned; the caller in question is refused.
bool deferShutdownInCallback() noexcept;

// Waits until a deferred shutdown was done; returns at once inside a listen
// callback (the shutdown may be waiting for that callback).
void finishDeferredShutdown() noexcept;

// The level given to srt_setloglevel; debug lines of the bridge need LOG_DEBUG.
void setBridgeLogLevel(int level) noexcept;
bool bridgeDebug() noexcept;

}  // namespace qarvo::srt

#endif
