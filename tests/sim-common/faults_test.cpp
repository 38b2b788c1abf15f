// The shared failure and journal mechanism of the stand-ins.
#include "simcommon/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using simcommon::Registry;

// Which of the next calls of "e" fail, as a string of '.' and result digits.
std::string pattern(Registry& r, int calls) {
  std::string out;
  for (int i = 0; i < calls; ++i) {
    auto res = r.enter("e");
    // A result is shown as a single character, so armed results have to be between 0 and 9 for the
    // pattern to be readable.
    out += res ? char('0' + *res) : '.';
  }
  return out;
}

TEST(SimCommonFailures, NthCountsFromTheArmingAndStickyKeepsFailing) {
  struct Case {
    const char* name;
    // Earlier calls raise the total count but must not use up the armed one: after five calls, nth
    // 2 still fails the second call from now, giving ".7...".
    int before;  // calls made before arming
    uint32_t nth;
    bool sticky;
    const char* expected;
  };
  const Case cases[] = {
      {"next call", 0, 1, false, "7...."},
      {"third call", 0, 3, false, "..7.."},
      {"counted from the arming, not from the reset", 5, 2, false, ".7..."},
      {"sticky from the second call on", 0, 2, true, ".7777"},
      {"sticky from the next call on", 3, 1, true, "77777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    for (int i = 0; i < c.before; ++i) ASSERT_FALSE(r.enter("e"));
    r.fail("e", c.nth, 7, c.sticky);
    EXPECT_EQ(pattern(r, 5), c.expected);
    // Failed calls count like successful ones, so the total is the calls before arming plus the
    // five in the pattern.
    EXPECT_EQ(r.count("e"), uint64_t(c.before + 5));
    EXPECT_EQ(r.misuse_count(), 0u);
  }
}

TEST(SimCommonFailures, NthZeroIsRefusedAsMisuse) {
  Registry r;
  r.fail("e", 0, 7);
  r.fail("e", 0, 7, true);
  EXPECT_EQ(pattern(r, 3), "...");
  // Each refused arming is one misuse, whether sticky or not, and neither leaves a failure behind.
  EXPECT_EQ(r.misuse_count(), 2u);
  EXPECT_NE(r.last_misuse().find("nth 0"), std::string::npos);
}

TEST(SimCommonFailures, SeveralPendingEntriesAreKeptApartAndTheLastArmedWins) {
  Registry r;
  r.fail("e", 1, 1);
  r.fail("e", 3, 3);
  r.fail("e", 3, 4);         // same call as the one before: this one wins
  r.fail("other", 1, 9);     // another entry's count is its own
  // Call 1 gives 1. At call 3 both entries are due and the later armed 4 hides the 3. Call 4
  // passes, so the hidden entry does not come late.
  EXPECT_EQ(pattern(r, 4), "1.4.");
  EXPECT_EQ(r.enter("other"), 9);
  EXPECT_EQ(r.count("other"), 1u);
  EXPECT_EQ(r.total_count(), 5u);
  EXPECT_EQ(r.count("never called"), 0u);

  // A one-shot failure armed after a sticky one overrides it for its call only.
  r.fail("e", 1, 2, true);
  r.fail("e", 2, 5);
  // The sticky 2 covers each call from the first on; the one-shot 5 takes the second, and then the
  // sticky one shows again.
  EXPECT_EQ(pattern(r, 3), "252");
}

TEST(SimCommonFailures, ClearFailuresKeepsCountsAndResetClearsEverything) {
  Registry r;
  r.fail("e", 2, 1, true);
  r.journal("line");
  r.misuse("bad");
  EXPECT_EQ(pattern(r, 2), ".1");
  r.clear_failures();
  EXPECT_EQ(pattern(r, 2), "..");
  // Two calls before clear_failures and two after it make four, so clearing the failures left the
  // count alone.
  EXPECT_EQ(r.count("e"), 4u);

  r.fail("e", 1, 1, true);
  r.reset();
  EXPECT_EQ(r.count("e"), 0u);
  EXPECT_EQ(r.total_count(), 0u);
  EXPECT_TRUE(r.journal_lines().empty());
  EXPECT_EQ(r.misuse_count(), 0u);
  EXPECT_EQ(r.last_misuse(), "");
  EXPECT_EQ(pattern(r, 2), "..");
}

TEST(SimCommonJournal, KeepsTheNewestLinesUpToItsCapacity) {
  Registry r(3);
  for (int i = 1; i <= 5; ++i) r.journal("call " + std::to_string(i));
  EXPECT_EQ(r.journal_lines(), (std::vector<std::string>{"call 3", "call 4", "call 5"}));
  r.clear_journal();
  EXPECT_TRUE(r.journal_lines().empty());
  // A capacity of zero keeps nothing at all; it does not mean unlimited.
  Registry none(0);
  none.journal("dropped");
  EXPECT_TRUE(none.journal_lines().empty());
}

TEST(SimCommonJournal, TextCopiesAtMostCapMinusOneBytesAndReturnsTheFullLength) {
  Registry r;
  r.journal("ab");
  r.journal("cd");
  const std::string full = "ab\ncd\n";
  EXPECT_EQ(r.journal_text(nullptr, 0), full.size());
  char buf[16];
  // The sizes cover room for the terminator alone, a cut in the middle, one byte too few, an exact
  // fit and room to spare. With cap 4, "ab\n" and the terminator are written and 6 is still
  // returned.
  for (size_t cap : {size_t(1), size_t(4), full.size(), full.size() + 1, sizeof buf}) {
    SCOPED_TRACE(cap);
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(r.journal_text(buf, cap), full.size());
    const size_t n = std::min(cap - 1, full.size());
    EXPECT_EQ(std::string(buf, n), full.substr(0, n));
    EXPECT_EQ(buf[n], '\0');
    if (n + 1 < sizeof buf) {
      EXPECT_EQ(buf[n + 1], 'X') << "wrote past the terminator";
    }
  }
}

TEST(SimCommonThreads, ConcurrentCallsAreCountedOnceAndOneOfThemFails) {
  Registry r;
  constexpr int kThreads = 8, kCalls = 2000;
  // The failure is armed for call 8000 of 16000, in the middle of the threads' calls, where a lost
  // or doubled count would be likely to show.
  r.fail("e", kThreads * kCalls / 2, 7);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        if (r.enter("e")) ++failed;
        r.journal("x");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.count("e"), uint64_t(kThreads * kCalls));
  EXPECT_EQ(failed.load(), 1);
  // The default capacity has to hold all 16000 lines here, so lowering it would break this check.
  EXPECT_EQ(r.journal_lines().size(), size_t(kThreads * kCalls));
}

}  // namespace
