// Memory running out at each allocation of a sequence of export calls, over
// the shared failing allocator (the nth allocation after arm() fails:
// std::bad_alloc, or null for the nothrow forms). Include in exactly one
// source of a test program.
#ifndef U30_TEST_ALLOC_FAILURE_H
#define U30_TEST_ALLOC_FAILURE_H

#include <gtest/gtest.h>

#include "failing_allocator.h"

namespace u30_alloc {
using failing_allocator::countdown;
using failing_allocator::failed;

// Runs scenario(arm) for n = 1, 2, ... with the nth allocation after arm()
// failing, until a run reaches its end without a failure. The scenario calls
// arm() once its own inputs are built; no exception may leave it. Returns the
// number of runs.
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

#endif
