// Sessions of one pool track, release and report on different threads. Built
// with ThreadSanitizer in the default preset and with ASan in the sanitizer preset.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "xvcu_buffer_tracker.h"
#include "xvcu_core_util.h"

// Four workers fill and drain one pool's tables while a reporter thread keeps reading them, so
// tracking, releasing, registry lookups and both kinds of report overlap. Even workers share the
// decode table; workers 1 and 3 use the scaler tables of those indices.
TEST(TrackerThreads, TrackReleaseAndReportRace) {
  auto tracker = xvcu_buffer_tracker::get_buffer_tracker(3001);
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      std::vector<xvcu_opaque_object*> out;
      for (int i = 0; i < 600; ++i) {
        xvcu_opaque_object* h = nullptr;
        xvcu_create_opaque_object(&h);
        ASSERT_EQ(tracker->track_buffer(t % 2 ? scaler : decode, h, static_cast<uint64_t>(t)), 0);
        out.push_back(h);
        // At most eight handles stay live per worker, so from the ninth on each new track is
        // followed by a release of the oldest and slots are recycled under contention.
        if (out.size() > 8) {
          out.front()->xvcu_destroy_object(&out.front());
          out.erase(out.begin());
        }
      }
      for (auto& h : out) h->xvcu_destroy_object(&h);
    });
  }
  std::thread reporter([&] {
    while (!done) {
      xvcu_logger logger(false, false, 4, info, true, false);
      tracker->track_report(logger, "");
      // Asking for ids 3002 to 3004 touches the registry itself while the workers use tracker
      // 3001.
      xvcu_buffer_tracker::get_buffer_tracker(3002 + (logger.get_message().size() % 3));
      xvcu_buffer_tracker::leak_report(logger, "", 3001);
    }
  });
  for (auto& w : workers) w.join();
  // Set only after the workers are joined, so reporting spans their whole run; the final report
  // then sees a quiet tracker.
  done = true;
  reporter.join();
  xvcu_logger logger(false, false, 100, info, false, false);
  tracker->track_report(logger, "");
  size_t returned = 0;
  for (auto& m : logger.get_message())
    if (m->log_message.find("all buffers returned to pool") != std::string::npos) ++returned;
  EXPECT_EQ(returned, 3u);  // the decode table and scaler tables 1 and 3
}

TEST(LoggerThreads, LinesOfDifferentSessionsNeverInterleave) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> sessions;
  for (int t = 0; t < 4; ++t) {
    sessions.emplace_back([t] {
      xvcu_logger logger(true, false, 32, info, true, false);
      for (int i = 0; i < 200; ++i)
        logger.log<info>("session " + std::to_string(t) + " line " + std::to_string(i) + std::string(200, 'x'),
                         __FILE__, "worker", __LINE__);
    });
  }
  for (auto& s : sessions) s.join();
  std::string out = testing::internal::GetCapturedStdout();
  std::istringstream lines(out);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind("INFO ", 0), 0u) << line;
    // The run of 200 x's must end the line, so text from another session spliced in or appended
    // fails here or at the INFO check.
    ASSERT_EQ(line.size() - line.find(std::string(200, 'x')), 200u) << line;
  }
  EXPECT_EQ(count, 800u);
}
