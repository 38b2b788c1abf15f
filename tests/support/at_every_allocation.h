// Runs a call with its nth allocation failing, for n = 1, 2, ... until a run
// fails none; check(n, result) sees the result of each run that failed one.
// No exception may leave the call. The allocations are failed by
// failing_allocator.h, which exactly one source file of the program includes.
#ifndef QARVO_TEST_AT_EVERY_ALLOCATION_H
#define QARVO_TEST_AT_EVERY_ALLOCATION_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace failing_allocator {
extern std::atomic<long> countdown;
extern std::atomic<bool> failed;

template <typename Call, typename Check>
void at_every_allocation(Call call, Check check) {
  for (long n = 1; n < 20000; ++n) {
    failed = false;
    countdown = n;
    int32_t result = 0;
    bool threw = false;
    try {
      result = call();
    } catch (...) {
      threw = true;
    }
    countdown = 0;
    ASSERT_FALSE(threw) << "an exception left the table at allocation " << n;
    if (!failed) return;
    check(n, result);
  }
}
}  // namespace failing_allocator

#endif
