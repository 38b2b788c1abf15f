// Memory running out at each allocation of a sequence of export calls: the
// global allocation functions are replaced so that the nth allocation after
// arm() fails (std::bad_alloc, or null for the nothrow forms). Include in
// exactly one source of a test program.
#ifndef U30_TEST_ALLOC_FAILURE_H
#define U30_TEST_ALLOC_FAILURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace u30_alloc {
inline std::atomic<long> countdown{0};
inline std::atomic<bool> failed{false};

inline bool should_fail() {
  if (countdown.load() <= 0) return false;
  if (--countdown == 0) {
    failed = true;
    return true;
  }
  return false;
}

// Runs scenario(arm) for n = 1, 2, ... with the nth allocation after arm()
// failing, until a run reaches its end without a failure. The scenario calls
// arm() once its own inputs are built; no exception may leave it.
// Returns the number of runs.
template <typename Scenario>
long at_every_allocation(Scenario scenario) {
  for (long n = 1; n < 200000; ++n) {
    failed = false;
    bool threw = false;
    try {
      scenario([n] { countdown = n; });
    } catch (...) {
      threw = true;
    }
    countdown = 0;
    EXPECT_FALSE(threw) << "an exception left an export at allocation " << n;
    if (threw || !failed) return n;
  }
  ADD_FAILURE() << "the scenario never ran to its end";
  return 0;
}
}  // namespace u30_alloc

// GCC pairs an inlined new with the library's delete and warns about free()
// on a pointer from new; with both replaced here, the pairing is correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
  if (u30_alloc::should_fail()) throw std::bad_alloc();
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (u30_alloc::should_fail()) return nullptr;
  return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif
