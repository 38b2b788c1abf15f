// Memory running out at every allocation of the core's entry points: no
// exception leaves them, and each gives its error result or an empty output.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "parameter_sets.h"
#include "xvcu_buffer_tracker.h"
#include "xvcu_core_util.h"
#include "xvcu_core_xma.h"

#include "../support/failing_allocator.h"

namespace {
using failing_allocator::countdown;
using failing_allocator::failed;
// Each test wraps an entry point in a lambda for at_every_allocation, which stores n in pending
// and runs it. The lambda does its set-up, then calls arm(), which copies pending to the
// allocator's countdown, so set-up allocations are not counted. The allocator tells through failed
// whether it made one fail. The last run has no failure, so its result stays in the test's
// variables, to be asserted or released there.
long pending = 0;
// Called by a test right before the core's entry point, after its own set-up.
void arm() { countdown = pending; }
}  // namespace

namespace {

// Runs call with the nth allocation after its arm() failing, for n = 1, 2,
// ... until a run makes no allocation fail; check sees whether that nth
// failure was handled.
template <typename Call, typename Check>
void at_every_allocation(Call call, Check check) {
  // A call with three allocations runs four times: n = 1, 2 and 3 each fail one and are checked,
  // then n = 4 leaves failed false and ends the loop. A call that allocates nothing ends at n = 1
  // without check being run.
  for (long n = 1; n < 100000; ++n) {
    failed = false;
    pending = n;
    bool threw = false;
    try {
      call();
    } catch (...) {
      threw = true;
    }
    // Disarmed before the assertions: a run with fewer than n allocations leaves a count over,
    // which could strike an allocation made by gtest or by check.
    countdown = 0;
    // A failure here returns from this helper alone; the test that called it goes on.
    ASSERT_FALSE(threw) << "an exception left the call at allocation " << n;
    if (!failed) return;  // every allocation was failed once
    check(n);
  }
}

TEST(OutOfMemory, HandlesAndHostFrames) {
  xvcu_opaque_object* handle = nullptr;
  at_every_allocation([&] { arm(); xvcu_create_opaque_object(&handle); },
                      [&](long n) {
                        EXPECT_EQ(handle, nullptr) << n;
                      });
  if (handle) handle->xvcu_destroy_object(&handle);

  XmaFrame frame{};
  xvcu_video_buffer out{};
  int status = 0;
  at_every_allocation([&] { arm(); status = xvcu_frame_clone_xma_frame(&out, &frame); },
                      [&](long n) {
                        EXPECT_EQ(status, -1) << n;
                        EXPECT_EQ(out.video_object, nullptr) << n;
                      });
  if (out.video_object) out.video_object->xvcu_destroy_object(&out.video_object);

  xvcu_video_info info{640, 360, 8, yuv_nv12, {30, 1}};
  std::shared_ptr<cpp_xvcu_video_buffer> made;
  at_every_allocation([&] { arm(); made = cpp_xvcu_video_buffer::create_xvcu_video_buffer(&info); },
                      [&](long n) { EXPECT_FALSE(made) << n; });
  // NV12 chroma has half the rows at the full row width: 640 * 180 bytes beside 640 * 360 of luma.
  std::vector<uint8_t> luma(640 * 360), chroma(640 * 180);
  xvcu_video_buffer caller{};
  caller.info = info;
  caller.linesize[0] = caller.linesize[1] = 640;
  caller.data[0] = luma.data();
  caller.data[1] = chroma.data();
  // made still holds the buffer from the loop above, so the check passes only if the failed call
  // returned an empty pointer to replace it.
  at_every_allocation([&] { arm(); made = cpp_xvcu_video_buffer::create_xvcu_video_buffer(&caller); },
                      [&](long n) { EXPECT_FALSE(made) << n; });
}

TEST(OutOfMemory, TrackerLoggerAndPaths) {
  std::shared_ptr<xvcu_buffer_tracker> tracker;
  uint64_t pool = 5000;
  // Each run asks for a new pool, 5001 first, so a tracker from an earlier run is not asked for
  // again. pool ends as the number of the last run, which track_report(pool) uses below.
  at_every_allocation([&] { ++pool; arm(); tracker = xvcu_buffer_tracker::get_buffer_tracker(pool); },
                      [&](long n) { EXPECT_FALSE(tracker) << n; });
  ASSERT_TRUE(tracker);
  std::vector<xvcu_opaque_object*> handles(128);
  for (auto& h : handles) {
    xvcu_create_opaque_object(&h);
    ASSERT_EQ(tracker->track_buffer(decode, h, 0), 0);
  }
  xvcu_opaque_object* extra = nullptr;
  xvcu_create_opaque_object(&extra);
  int32_t tracked = 0;
  at_every_allocation([&] { arm(); tracked = tracker->track_buffer(decode, extra, 0); },
                      [&](long n) { EXPECT_EQ(tracked, -1) << n; });
  EXPECT_EQ(tracked, 0);
  xvcu_logger logger(false, false, 8, info, true, true);
  // No result is examined for the reports and the log line: the empty check leaves just the
  // helper's rule that no exception gets out.
  at_every_allocation([&] { const std::string context = "closing - "; arm(); tracker->track_report(logger, context); }, [](long) {});
  at_every_allocation([&] { const std::string message = "message"; arm(); logger.log<warn>(message, __FILE__, "test", __LINE__); }, [](long) {});
  at_every_allocation([&] { arm(); track_report(pool); }, [](long) {});
  std::string full;
  size_t found = 0;
  // full gives up its content and asks to drop its storage before arm(), since capacity kept from
  // an earlier run could spare the call an allocation that is meant to fail.
  at_every_allocation([&] { std::string relative = "/xma_plugins/libvcu-xma-dec-plg.so"; full.clear(); full.shrink_to_fit(); arm(); found = xvcu_merge_path(full, std::move(relative)); },
                      [&](long n) { EXPECT_EQ(found, static_cast<size_t>(-1)) << n; });
  for (auto& h : handles) h->xvcu_destroy_object(&h);
  extra->xvcu_destroy_object(&extra);
}

TEST(OutOfMemory, ParsersAndSplitting) {
  xvcu_test::h264_sps_config c264;
  c264.vui = c264.hrd = c264.scaling = true;
  std::vector<uint8_t> h264 = xvcu_test::make_h264_sps(c264);
  xvcu_test::h265_sps_config c265;
  c265.vui = c265.vui_hrd = c265.scaling = true;
  c265.sets = {{false, 0, 0, {0, 1}, {1}}, {true, 1, 0, {}, {}}};
  std::vector<uint8_t> h265 = xvcu_test::make_h265_sps(c265);
  std::vector<uint8_t> vps = xvcu_test::make_h265_vps({});
  bool ok = false;
  for (const char* dump : {"", "false"}) {
    at_every_allocation([&] {
          h264_sps_header s;
          std::string text = dump;
          arm();
          ok = h264_parse_sps(h264.data(), static_cast<uint32_t>(h264.size()), &s, text);
        },
        [&](long n) { EXPECT_FALSE(ok) << n; });
    EXPECT_TRUE(ok);
    at_every_allocation([&] {
          h265_sps_header s;
          std::string text = dump;
          arm();
          ok = h265_parse_sps(h265.data(), static_cast<uint32_t>(h265.size()), &s, text);
        },
        [&](long n) { EXPECT_FALSE(ok) << n; });
    EXPECT_TRUE(ok);
    at_every_allocation([&] {
          h265_vps_header v;
          std::string text = dump;
          arm();
          ok = h265_parse_vps(vps.data(), static_cast<uint32_t>(vps.size()), &v, text);
        },
        [&](long n) { EXPECT_FALSE(ok) << n; });
    EXPECT_TRUE(ok);
  }
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x41, 0x9a, 0x11};
  std::vector<uint8_t> work;
  H26xUtilsFrameNALUnits units;
  at_every_allocation([&] {
        work = au;
        arm();
        ok = h264_frame_to_nals(work.data(), static_cast<uint32_t>(work.size()), units, true);
      },
      [&](long n) {
        // The lengths are written during the scan: a failure part way takes
        // back those written already.
        EXPECT_FALSE(ok) << n;
        EXPECT_EQ(work, au) << "a failed rewrite at allocation " << n << " left lengths in the unit";
      });
  EXPECT_TRUE(ok);
}

TEST(OutOfMemory, DeviceStartIsRecordedWhenItSucceeded) {
  // The record is made before the start: a failure to make it leaves the
  // device unstarted and the next call tries again.
  xvcu_test::install_tree tree;
  std::string image = tree.add_file("/xclbins/t.xclbin");
  XmaXclbinParameter p{image.c_str(), 0};
  int32_t status = 0;
  at_every_allocation([&] { arm(); status = xvcu_xma_initialize(&p, 1, 0); },
                      [&](long n) {
                        // Failed and not started, or started (the stand-in's
                        // journal may have lost a line) and recorded.
                        EXPECT_EQ(status == 0, u30sim_xma_started() == 1) << n;
                      });
  EXPECT_EQ(u30sim_xma_started(), 1);
  // Taken as a baseline after the loop, whose runs may have called xma_initialize more than once;
  // the next call must succeed without raising it.
  const uint32_t calls = u30sim_xma_call_count("xma_initialize");
  EXPECT_EQ(xvcu_xma_initialize(&p, 1, 0), 0);
  EXPECT_EQ(u30sim_xma_call_count("xma_initialize"), calls);  // recorded: not started again
}

}  // namespace
