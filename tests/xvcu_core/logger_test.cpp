// The logger's line format, flag combinations, streams and history, with a
// fixed clock (the tests run with TZ=UTC).
#include <gtest/gtest.h>

#include <ctime>

#include "xvcu_logger.h"

namespace {

// Compares whole log lines, byte for byte, under a clock that stands still. SetUp installs
// fixed_clock and keeps the previous clock for TearDown to put back. The emit helper logs one
// message while both standard streams are captured and returns what each received; the stored
// records are read through get_message(), which fills even when the console is off. The variable
// below is shared by all tests and sets the fraction of a second, so a test that changes it must
// restore 42199, from which the others expect .0421.
long fixed_usec = 42199;
timeval fixed_clock() {
  timeval t{};
  t.tv_sec = 14 * 3600 + 3 * 60 + 7;  // 1970-01-01 14:03:07 UTC
  t.tv_usec = fixed_usec;
  return t;
}

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads TZ now, because the reentrant time conversion is not required to do so itself.
    tzset();
    previous = xvcu_logger::set_clock(fixed_clock);
  }
  void TearDown() override { xvcu_logger::set_clock(previous); }
  xvcu_logger::clock_function previous = nullptr;

  struct output {
    std::string out, err;
  };
  // The level is a template argument of log, so callers write emit<info>. The function name and
  // line number are fixed, which is why expected lines contain xvcu_decode:321.
  template <log_severity level>
  static output emit(xvcu_logger& logger, const std::string& message, const char* file = "src/dec.cpp") {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    logger.log<level>(message, file, "xvcu_decode", 321);
    output o;
    // Both captures must be ended on each call, since gtest allows one capture per stream at a
    // time and the next call starts new ones.
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
  }
};

TEST_F(Logger, LineFormatForEachFlagCombination) {
  struct {
    bool file, time, colour;
    const char* line;
  } cases[] = {
      {false, false, false, "INFO xvcu_decode:321 - hello\n"},
      {true, false, false, "INFO dec.cpp, xvcu_decode:321 - hello\n"},
      {false, true, false, "INFO 14:03:07.0421 xvcu_decode:321 - hello\n"},
      {true, true, false, "INFO 14:03:07.0421 dec.cpp, xvcu_decode:321 - hello\n"},
      {false, false, true, "\x1b[97;43mINFO xvcu_decode:321 - hello\x1b[0m\n"},
      {true, true, true, "\x1b[97;43mINFO 14:03:07.0421 dec.cpp, xvcu_decode:321 - hello\x1b[0m\n"},
  };
  for (auto& c : cases) {
    // The arguments are, in order: console output, file name in the line, history limit, severity,
    // time stamp, colour.
    xvcu_logger logger(true, c.file, 32, info, c.time, c.colour);
    output o = emit<info>(logger, "hello");
    EXPECT_EQ(o.out, c.line);
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(logger.get_message().size(), 1u);
    const auto& m = *logger.get_message().front();
    EXPECT_EQ(m.log_message, c.line);
    // The record keeps the short file name even in the combinations whose line leaves it out.
    EXPECT_EQ(m.file_name, "dec.cpp");
    EXPECT_EQ(m.function_name, "xvcu_decode");
    EXPECT_EQ(m.function_line, 321);
    // Without the time flag the record's time stays zero; the clock's value is not stored.
    EXPECT_EQ(m.log_time.tv_sec, c.time ? fixed_clock().tv_sec : 0);
  }
}

TEST_F(Logger, LevelWordsColoursAndStreams) {
  struct {
    bool colour;
    const char* debug_line;
    const char* error_line;
    const char* fatal_line;
  } cases[] = {
      {false, "DEBUG f:321 - m\n", "ERROR f:321 - m\n", "FATAL f:321 - m\n"},
      {true, "\x1b[1;37;104mDEBUG f:321 - m\x1b[0m\n", "\x1b[30;41mERROR f:321 - m\x1b[0m\n", "FATAL f:321 - m\n"},
  };
  for (auto& c : cases) {
    xvcu_logger logger(true, false, 32, debug, false, c.colour);
    // A lambda cannot be called with an explicit template argument, so the level travels in the
    // type of an integral_constant and is taken out again with decltype.
    auto call = [&](auto level_tag) {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      logger.log<decltype(level_tag)::value>("m", "x", "f", 321);
      return output{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    };
    output d = call(std::integral_constant<log_severity, debug>{});
    EXPECT_EQ(d.out, c.debug_line);
    output w = call(std::integral_constant<log_severity, warn>{});
    EXPECT_EQ(w.out, c.colour ? "\x1b[1;93;105mWARN f:321 - m\x1b[0m\n" : "WARN f:321 - m\n");
    output e = call(std::integral_constant<log_severity, error>{});
    // Error and fatal go to standard error only without colour.
    EXPECT_EQ(c.colour ? e.out : e.err, c.error_line);
    EXPECT_EQ(c.colour ? e.err : e.out, "");
    // Fatal has no colour codes even when colour is on, but it still moves to standard output as
    // error does.
    output f = call(std::integral_constant<log_severity, fatal>{});
    EXPECT_EQ(c.colour ? f.out : f.err, c.fatal_line);
  }
}

TEST_F(Logger, TimeStampDigits) {
  struct {
    long usec;
    const char* stamp;
  } cases[] = {{42199, "14:03:07.0421 "}, {999999, "14:03:07.9999 "}, {0, "14:03:07.0000 "}, {99, "14:03:07.0000 "},
               {100, "14:03:07.0001 "}};
  for (auto& c : cases) {
    // Four digits are kept by cutting, not rounding: 99 gives 0000, 100 gives 0001, and 999999
    // gives 9999 without carrying into the seconds.
    fixed_usec = c.usec;
    xvcu_logger logger(true, false, 32, info, true, false);
    EXPECT_EQ(emit<info>(logger, "t").out, std::string("INFO ") + c.stamp + "xvcu_decode:321 - t\n");
  }
  fixed_usec = 42199;
}

TEST_F(Logger, TimeStampLeavesTheProcessWideLocalTimeBufferAlone) {
  // Other threads may hold the buffer that localtime() shares; the logger
  // converts into its own record, so a line never changes what they read.
  const time_t epoch = 0;
  const tm* shared = std::localtime(&epoch);
  ASSERT_NE(shared, nullptr);
  // Copies the values, since the pointer leads to the shared buffer itself. Had the logger used
  // localtime(), that buffer would now read 14:03:07 instead of midnight.
  const tm before = *shared;
  xvcu_logger logger(false, false, 32, info, true, false);
  emit<info>(logger, "t");
  EXPECT_EQ(logger.get_message().back()->log_message, "INFO 14:03:07.0421 xvcu_decode:321 - t\n");
  EXPECT_EQ(shared->tm_hour, before.tm_hour);
  EXPECT_EQ(shared->tm_min, before.tm_min);
  EXPECT_EQ(shared->tm_sec, before.tm_sec);
}

TEST_F(Logger, FileArgumentIsCutAtTheLastSeparator) {
  // Both kinds of slash count as separators. A path that ends in one leaves an empty name, and the
  // line then reads "INFO , xvcu_decode:321 - m".
  for (auto c : {std::pair{"a/b\\c.cpp", "c.cpp"}, {"plain.cpp", "plain.cpp"}, {"/x/y/", ""}}) {
    xvcu_logger logger(false, true, 32, info, false, false);
    emit<info>(logger, "m", c.first);
    EXPECT_EQ(logger.get_message().front()->file_name, c.second);
    EXPECT_EQ(logger.get_message().front()->log_message, std::string("INFO ") + c.second + ", xvcu_decode:321 - m\n");
  }
}

TEST_F(Logger, HistoryHoldsMaxMessagePlusOneAndConsoleOffPrintsNothing) {
  for (auto c : {std::pair{0u, 1u}, {32u, 33u}, {3u, 4u}}) {
    xvcu_logger logger(false, false, c.first, info, false, false);
    output o;
    // Fifty messages exceed each of the three limits. A limit of 32 leaves 33 records, with the
    // newest at the back.
    for (int i = 0; i < 50; ++i) {
      output step = emit<info>(logger, "n" + std::to_string(i));
      o.out += step.out;
      o.err += step.err;
    }
    EXPECT_EQ(o.out + o.err, "");
    ASSERT_EQ(logger.get_message().size(), c.second);
    EXPECT_EQ(logger.get_message().back()->log_message, "INFO xvcu_decode:321 - n49\n");
  }
}

TEST_F(Logger, MoveAssignmentReplacesTheLogger) {
  xvcu_logger logger(false, false, 32, info, false, false);
  emit<info>(logger, "old");
  // The new logger's empty history replaces the old one, so the message logged above is gone.
  logger = xvcu_logger(false, false, 32, debug, false, false);
  EXPECT_EQ(logger.get_severity(), debug);
  EXPECT_TRUE(logger.get_message().empty());
  xvcu_logger moved(std::move(logger));
  EXPECT_EQ(moved.get_severity(), debug);
}

}  // namespace
