// The buffer tracker: slot reuse, growth, ids, the report texts and the
// pool report.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "xvcu_buffer_tracker.h"
#include "xvcu_core_util.h"

namespace {

// Report lines without the level word, function and line number.
std::vector<std::string> messages(xvcu_logger& logger) {
  // Each logged text is cut at its first " - ", which drops the header; later ones, as in "XVCU
  // Decoder closing - ", stay. The length also leaves out the final character: for "A - bc\n",
  // size 7 and cut 1, substr(4, 2) gives "bc".
  std::vector<std::string> out;
  for (auto& m : logger.get_message()) {
    std::string text = m->log_message;
    size_t cut = text.find(" - ");
    out.push_back(text.substr(cut + 3, text.size() - cut - 4));
    // The two messages about a missing tracker must come from leak_report, and every other line
    // from track_report, even when leak_report was the entry point.
    EXPECT_EQ(m->function_name, text.find("No buffer tracker") != std::string::npos ||
                                        text.find("is not registered") != std::string::npos
                                    ? "leak_report"
                                    : "track_report");
  }
  return out;
}

// The caller owns the handle and must end it with xvcu_destroy_object, which also nulls the
// pointer passed to it.
xvcu_opaque_object* new_handle() {
  xvcu_opaque_object* h = nullptr;
  xvcu_create_opaque_object(&h);
  return h;
}

// Pointers are streamed as void* so the text can be compared with the address printed in a report
// line.
std::string address(const void* p) {
  std::ostringstream s;
  s << p;
  return s.str();
}

// Trackers outlive the test that asks for them and are shared by id, so each test uses pool ids of
// its own; a reused id would bring along old counts. Scaler index 0 gets a line even when unused.
TEST(Tracker, FreshTrackerReportsThreeLines) {
  auto tracker = xvcu_buffer_tracker::get_buffer_tracker(2001);
  EXPECT_EQ(xvcu_buffer_tracker::get_buffer_tracker(2001), tracker);
  xvcu_logger logger(false, false, 100, info, false, false);
  tracker->track_report(logger, "XVCU Decoder closing - ");
  EXPECT_EQ(messages(logger), (std::vector<std::string>{
                                  "XVCU Decoder closing - Decoder Pool Id = 2001, maximum buffer sLots used = 0",
                                  "XVCU Decoder closing - Decoder Pool Id = 2001, total buffers tracked = 0, all "
                                  "buffers returned to pool",
                                  "XVCU Decoder closing - Scaler Pool Id = 2001, resolution index = 0, no buffer tracked",
                              }));
}

TEST(Tracker, FreedSlotsAreReusedOldestFirstAndOutstandingOnesReported) {
  auto tracker = xvcu_buffer_tracker::get_buffer_tracker(2002);
  std::vector<xvcu_opaque_object*> h;
  for (int i = 0; i < 3; ++i) {
    h.push_back(new_handle());
    ASSERT_EQ(tracker->track_buffer(decode, h.back(), 99), 0);  // res_index ignored for decode
  }
  // Releasing the middle handle leaves slot 1 as the only free one, so the next track has to land
  // there instead of opening slot 3.
  h[1]->xvcu_destroy_object(&h[1]);
  EXPECT_EQ(h[1], nullptr);
  h[1] = new_handle();
  ASSERT_EQ(tracker->track_buffer(decode, h[1], 0), 0);
  auto* fourth = static_cast<xvcu_xma_buffer_opaque*>(h[1]);
  EXPECT_EQ(fourth->get_slot_id(), 1);
  // Track ids count successful tracks, not slots: 0, 1 and 2 are spent, so the handle in reused
  // slot 1 gets 3.
  EXPECT_EQ(fourth->get_tracker_id(), 3u);

  xvcu_logger logger(false, false, 100, info, false, false);
  tracker->track_report(logger, "");
  // Reuse keeps the slot maximum at 3 while the total rises to 4. Three are still out: the two
  // untouched handles and the replacement.
  std::vector<std::string> want = {
      "Decoder Pool Id = 2002, maximum buffer sLots used = 3",
      "Decoder Pool Id = 2002, total buffers tracked = 4",
      "Decoder Pool Id = 2002, buffers not returned to pool = 3",
  };
  // Indexed by slot: slot 1 shows the replacement's id 3, and id 1 left with the released handle.
  const uint64_t ids[3] = {0, 3, 2};
  for (int i = 0; i < 3; ++i)
    want.push_back("Decoder Pool Id = 2002, buffer dec_opaque_buffer[" + std::to_string(i) + "] = " + address(h[i]) +
                   ", track Id = " + std::to_string(ids[i]));
  want.push_back("Scaler Pool Id = 2002, resolution index = 0, no buffer tracked");
  EXPECT_EQ(messages(logger), want);
  // Entry 3 is the first per-buffer line, after the three summary lines; it is logged at warn,
  // unlike a plain info summary.
  EXPECT_EQ((*std::next(logger.get_message().begin(), 3))->severity, warn);

  // At warn only the per-buffer lines are made.
  xvcu_logger quiet(false, false, 100, warn, false, false);
  tracker->track_report(quiet, "");
  EXPECT_EQ(quiet.get_message().size(), 3u);
  // The handles must stay live until both reports are done, since destroying them untracks them
  // and the per-buffer lines would vanish.
  for (auto& handle : h) handle->xvcu_destroy_object(&handle);
}

TEST(Tracker, TablesGrowBeyond128AndScalerIdsCarryTypeAndIndex) {
  auto tracker = xvcu_buffer_tracker::get_buffer_tracker(2003);
  // With 129 handles live at once no slot can be reused, so the last one must get slot 128.
  std::vector<xvcu_opaque_object*> h(129);
  for (auto& handle : h) {
    handle = new_handle();
    ASSERT_EQ(tracker->track_buffer(decode, handle, 0), 0);
  }
  EXPECT_EQ(static_cast<xvcu_xma_buffer_opaque*>(h[128])->get_slot_id(), 128);
  for (auto& handle : h) handle->xvcu_destroy_object(&handle);

  std::vector<xvcu_opaque_object*> s(6);
  for (auto& handle : s) {
    handle = new_handle();
    ASSERT_EQ(tracker->track_buffer(scaler, handle, 3), 0);
  }
  // Shifts bind tighter than |, so the expected id is 3 << 32 for the resolution index, plus 1 <<
  // 16 for the scaler type, plus slot 5: 12884901888 + 65536 + 5 = 12884967429. Decode ids are the
  // bare slot number, as with 128 above.
  EXPECT_EQ(static_cast<xvcu_xma_buffer_opaque*>(s[5])->get_slot_id(), int64_t{3} << 32 | 1 << 16 | 5);
  EXPECT_EQ(static_cast<xvcu_xma_buffer_opaque*>(s[5])->get_tracker_id(), 5u);
  xvcu_opaque_object* other = new_handle();
  // Index 8 and the unknown type are both refused, and the refused handle keeps slot id -1, the
  // mark of an untracked handle. It can still be destroyed normally.
  EXPECT_EQ(tracker->track_buffer(scaler, other, 8), -1);
  EXPECT_EQ(tracker->track_buffer(unknown, other, 0), -1);
  EXPECT_EQ(static_cast<xvcu_xma_buffer_opaque*>(other)->get_slot_id(), -1);
  EXPECT_EQ(tracker->untrack_buffer(other), -1);
  other->xvcu_destroy_object(&other);
  // Freeing slot 0 leaves five of six outstanding, so the first per-buffer line below names slot 1
  // with track id 1.
  s[0]->xvcu_destroy_object(&s[0]);

  xvcu_logger logger(false, false, 100, info, false, false);
  tracker->track_report(logger, "XVCU Scaler closing - ");
  auto lines = messages(logger);
  EXPECT_EQ(lines[0], "XVCU Scaler closing - Decoder Pool Id = 2003, maximum buffer sLots used = 129");
  EXPECT_EQ(lines[1],
            "XVCU Scaler closing - Decoder Pool Id = 2003, total buffers tracked = 129, all buffers returned to pool");
  EXPECT_EQ(lines[2], "XVCU Scaler closing - Scaler Pool Id = 2003, resolution index = 0, no buffer tracked");
  // Index 3 follows index 0 directly: unused scaler indices other than 0 add no lines.
  EXPECT_EQ(lines[3], "XVCU Scaler closing - Scaler Pool Id = 2003, resolution index = 3, maximum buffer sLots used = 6");
  EXPECT_EQ(lines[4], "XVCU Scaler closing - Scaler Pool Id = 2003, resolution index = 3, total buffers tracked = 6");
  EXPECT_EQ(lines[5],
            "XVCU Scaler closing - Scaler Pool Id = 2003, resolution index = 3, buffers not returned to pool = 5");
  EXPECT_EQ(lines[6], "XVCU Scaler closing - Scaler Pool Id = 2003, resolution index = 3, buffer dec_opaque_buffer[1] = " +
                          address(s[1]) + ", track Id = 1");
  EXPECT_EQ(lines.size(), 11u);  // 2 decoder lines, index 0 "no buffer", 3 + 5 for index 3
  // Starts at 1 because s[0] was destroyed above and is already null.
  for (size_t i = 1; i < s.size(); ++i) s[i]->xvcu_destroy_object(&s[i]);
}

// A handle untracked explicitly and then destroyed (its destructor untracks
// again) must not free the slot that another handle took in between; a
// handle tracked twice keeps its one slot. Both tables.
TEST(Tracker, SecondUntrackAndSecondTrackChangeNothing) {
  struct Case {
    const char* name;
    uint64_t pool;
    opaque_type type;
    uint64_t res_index;
    // The start shared by the report lines of the table under test, which lets one set of checks
    // serve both tables.
    std::string head;
  };
  const Case cases[] = {
      {"decode", 2005, decode, 0, "Decoder Pool Id = 2005"},
      {"scaler index 3", 2006, scaler, 3, "Scaler Pool Id = 2006, resolution index = 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracker = xvcu_buffer_tracker::get_buffer_tracker(c.pool);
    xvcu_opaque_object* first = new_handle();
    xvcu_opaque_object* second = new_handle();
    xvcu_opaque_object* never = new_handle();
    // This typed alias is not nulled with the handle, so it may be used only until first is
    // destroyed.
    auto* first_object = static_cast<xvcu_xma_buffer_opaque*>(first);

    ASSERT_EQ(tracker->track_buffer(c.type, first, c.res_index), 0);
    // Saved now because untracking resets the handle's own slot id to -1, and the reuse check
    // needs the old value.
    const int64_t slot_id = first_object->get_slot_id();
    // The refused second track must use up neither a slot nor a track id; the later total of 2 and
    // track id 1 depend on that.
    EXPECT_EQ(tracker->track_buffer(c.type, first, c.res_index), -1) << "tracked twice";
    EXPECT_EQ(first_object->get_slot_id(), slot_id);
    EXPECT_EQ(tracker->untrack_buffer(never), -1);

    ASSERT_EQ(tracker->untrack_buffer(first), 0);
    EXPECT_EQ(first_object->get_slot_id(), -1);
    ASSERT_EQ(tracker->track_buffer(c.type, second, c.res_index), 0);
    EXPECT_EQ(static_cast<xvcu_xma_buffer_opaque*>(second)->get_slot_id(), slot_id) << "the freed slot is reused";
    // By now the slot belongs to second, so this call must fail without releasing it.
    EXPECT_EQ(tracker->untrack_buffer(first), -1) << "second untrack";
    first->xvcu_destroy_object(&first);  // the destructor's untrack finds nothing
    never->xvcu_destroy_object(&never);

    // The second handle is still out, in its slot, and the report says so.
    xvcu_logger logger(false, false, 100, info, false, false);
    tracker->track_report(logger, "");
    const std::vector<std::string> lines = messages(logger);
    // Compares whole lines, so "total buffers tracked = 2" does not match the longer line that
    // ends in "all buffers returned to pool".
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    // Two tracks went through one slot, hence a maximum of 1 but a total of 2. The refused track
    // and the handle that was never tracked count in neither.
    EXPECT_TRUE(has(c.head + ", maximum buffer sLots used = 1"));
    EXPECT_TRUE(has(c.head + ", total buffers tracked = 2"));
    EXPECT_TRUE(has(c.head + ", buffers not returned to pool = 1"));
    EXPECT_TRUE(has(c.head + ", buffer dec_opaque_buffer[0] = " + address(second) + ", track Id = 1"));
    EXPECT_FALSE(has(c.head + ", total buffers tracked = 2, all buffers returned to pool"));

    // Its release brings the table back to empty, and only then.
    second->xvcu_destroy_object(&second);
    xvcu_logger after(false, false, 100, info, false, false);
    tracker->track_report(after, "");
    const std::vector<std::string> done = messages(after);
    EXPECT_NE(std::find(done.begin(), done.end(), c.head + ", total buffers tracked = 2, all buffers returned to pool"),
              done.end());
  }
}

TEST(Tracker, PoolReport) {
  xvcu_logger logger(false, false, 100, info, false, false);
  // An id with no tracker yields -4 and one error line; the lookup must not register it. No other
  // test may use 987654 as a pool id.
  EXPECT_EQ(xvcu_buffer_tracker::leak_report(logger, "XBO Leak Report - ", 987654), -4);
  EXPECT_EQ(messages(logger).back(), "XBO Leak Report - PoolID = 987654 is not registered as zero-copy");
  EXPECT_EQ(logger.get_message().back()->severity, error);
  xvcu_buffer_tracker::get_buffer_tracker(2004);
  xvcu_logger one(false, false, 100, info, false, false);
  EXPECT_EQ(xvcu_buffer_tracker::leak_report(one, "R - ", 2004), 0);
  EXPECT_EQ(messages(one).front(), "R - Decoder Pool Id = 2004, maximum buffer sLots used = 0");
  // Pool id 0: every registered tracker in ascending order.
  xvcu_logger all(false, false, 1000, info, false, false);
  EXPECT_EQ(xvcu_buffer_tracker::leak_report(all, "R - ", 0), 0);
  std::vector<uint64_t> order;
  // One matching line per tracker is picked out, and stoull stops at the comma: "R - Decoder Pool
  // Id = 2004, maximum..." gives 2004.
  for (auto& line : messages(all))
    if (line.find("maximum buffer sLots used") != std::string::npos && line.find("Decoder") != std::string::npos)
      order.push_back(std::stoull(line.substr(line.find("= ") + 2)));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // Trackers from tests run earlier in the same process are listed too, so the count depends on
  // which tests ran; only the one registered here is certain.
  EXPECT_GE(order.size(), 1u);
  testing::internal::CaptureStdout();
  // The free function takes no logger and writes to stdout, so its result is read through a
  // capture. It supplies the "XBO Leak Report - " prefix itself.
  EXPECT_EQ(track_report(2004), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("XBO Leak Report - Decoder Pool Id = 2004"), std::string::npos);
  // The level word here follows a terminal colour sequence, so a search for a line starting with
  // plain INFO would miss it.
  EXPECT_NE(out.find("\x1b[97;43mINFO "), std::string::npos);
  // Reading the captured text ended the first capture, so a new one is needed before the failing
  // call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(track_report(123456789), -4);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("XBO Leak Report - PoolID = 123456789 is not registered as zero-copy"), std::string::npos);
}

}  // namespace
