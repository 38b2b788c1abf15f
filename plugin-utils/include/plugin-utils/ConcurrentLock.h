#pragma once
// A lock interface and its implementation over a recursive POSIX mutex: the
// owning thread may lock again, and each lock needs its unlock.

#include <pthread.h>

#include "plugin-utils/namespace.h"

PLUGIN_UTILS_BEGIN

class IConcurrentLock {
public:
  virtual ~IConcurrentLock() {}
  virtual int lock() = 0;
  virtual int unlock() = 0;
};

class ConcurrentLockWindows : public IConcurrentLock {
public:
  ConcurrentLockWindows();
  ~ConcurrentLockWindows() override;
  ConcurrentLockWindows(const ConcurrentLockWindows&) = delete;
  ConcurrentLockWindows& operator=(const ConcurrentLockWindows&) = delete;

  int lock() override;    // pthread_mutex_lock's result
  int unlock() override;  // pthread_mutex_unlock's result

private:
  pthread_mutexattr_t attr_;  // kept for the object's life
  pthread_mutex_t mutex_;
};

PLUGIN_UTILS_END
