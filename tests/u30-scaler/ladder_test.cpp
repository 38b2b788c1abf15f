// Scaling ladders: which outputs addScaling takes, which sets initialize
// accepts, and how each output is described to vcu-scaler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VideoScalerXilinxPlugin.h"
#include "fake_scaler.h"

namespace {

using u30_fake::FakeScaler;
using u30_fake::Scalers;

// Feeds each ladder to the plug-in through its C entry points and compares what reached the fake
// vcu-scaler with the expected list. A LadderCase holds the source, the rungs with addScaling's
// expected results, initialize's result and the outputs in the order vcu-scaler should get them.
// The single parameterized test creates a scaler, sets parameters and source, adds the rungs,
// initializes, reads the fake and destroys. A rung equal to the source may be passed through, in
// which case it is missing from the outputs.
struct Entry {
  int32_t width, height;
  double fps;
  // The index also affects the order of rungs. 640x364 with index 2560 and 640x360 with index 0
  // both come to 230400 as area minus index, and both must be kept.
  int32_t index;
  int32_t added;  // addScaling's result
};

struct Described {
  // The fraction is compared as written, not by value: 29.97 is expected as 30000/1001 and 12.5 as
  // 125000/10000, which would not match 25/2.
  int32_t width, height, num, den;
  // The ratio can differ from the rate asked for: with a 60 fps source, a largest rung requested
  // at 30 is expected as 60/1 and full.
  xvcu_scale_rate ratio;
  bool operator==(const Described& o) const {
    return width == o.width && height == o.height && num == o.num && den == o.den && ratio == o.ratio;
  }
};

// Lets a failed comparison print its outputs in readable form.
std::ostream& operator<<(std::ostream& os, const Described& d) {
  return os << d.width << "x" << d.height << "@" << d.num << "/" << d.den << (d.ratio == full ? " full" : " half");
}

struct LadderCase {
  std::string name;
  int32_t srcW, srcH;
  double srcFps;
  std::vector<Entry> entries;
  // Rungs that were accepted one by one can still fail as a set. 1920x540 has the larger area
  // (1036800 against 921600) but is lower than 1280x720, so that pair is refused here and not by
  // addScaling.
  int32_t initialized;          // initialize's result
  std::vector<Described> outs;  // what vcu-scaler is started with (none: not started)
  bool passThrough;
};

// Failure messages then show the case name instead of a dump of the struct.
void PrintTo(const LadderCase& c, std::ostream* os) { *os << c.name; }

class Ladder : public ::testing::TestWithParam<LadderCase> {
 protected:
  void SetUp() override {
    // Both registries are process-wide, so whatever the previous case left has to be dropped
    // before create adds a new table.
    Scalers::get().reset();
    u30_fake::FrameRegistry::get().reset();
  }
  void TearDown() override {
    // The test has destroyed its scaler by now, so a live table here means destroy did not give it
    // back.
    EXPECT_EQ(Scalers::get().aliveCount(), 0u);
    EXPECT_EQ(u30_fake::FrameRegistry::get().bad_releases, 0u);
  }
};

TEST_P(Ladder, IsCheckedAndDescribed) {
  const LadderCase& c = GetParam();
  PluginVideoHandle h = nullptr;
  ASSERT_EQ(u30s_qarvoVideoScaler_create(&h), 0);
  // The reservation id, which must reach vcu-scaler as xrm_reserve_id below.
  u30s_qarvoVideoScaler_setGPUID(h, 1);
  u30s_qarvoVideoScaler_setParameterValueLong(h, 1003, PLUGIN_VIDEO_FOURCC_HN12);
  u30s_qarvoVideoScaler_setParameterValueLong(h, 1004, 8);
  u30s_qarvoVideoScaler_setSource(h, c.srcW, c.srcH, c.srcFps);
  for (const Entry& e : c.entries) {
    // The loop goes on after a refusal because the effect on initialize differs: a duplicate makes
    // it fail later, while the 1282 wide rung is dropped and the rest still start.
    EXPECT_EQ(u30s_qarvoVideoScaler_addScaling(h, e.width, e.height, e.fps, e.index, false), e.added)
        << e.width << "x" << e.height << "@" << e.fps << " index " << e.index;
  }
  EXPECT_EQ(u30s_qarvoVideoScaler_initialize(h), c.initialized);
  FakeScaler* fake = Scalers::last();
  std::vector<Described> got;
  // After a refused set, or when only the source is passed through, the fake was never started and
  // got stays empty, which matches an empty outs.
  if (fake->initialized) {
    for (const xvcu_scale_info& o : fake->outputs)
      got.push_back({o.video_info.width, o.video_info.height, o.video_info.rate.num, o.video_info.rate.den, o.rate_ratio});
    EXPECT_EQ(fake->input.video_info.width, c.srcW);
    EXPECT_EQ(fake->input.video_info.format, yuv_xvcu_nv12);
    EXPECT_EQ(fake->param.is_force_xrm, 1);
    EXPECT_EQ(fake->param.xrm_reserve_id, 1);
  }
  EXPECT_EQ(got, c.outs);
  // The handle is the session object itself, so its flags can be read directly.
  auto* s = static_cast<U30ScalerSession*>(h);
  EXPECT_EQ(s->pass_through && !s->same_size_other_rate, c.passThrough);
  // Expected to succeed for refused ladders too.
  EXPECT_EQ(u30s_qarvoVideoScaler_destroy(h), 0);
}

// Nine entries: the first eight are accepted and the ninth gets -1. The first equals the source
// and is passed through, which leaves seven outputs for vcu-scaler.
const std::vector<Entry> kEightRungs = {{1920, 1080, 30, 0, 0}, {1600, 900, 30, 1, 0}, {1280, 720, 30, 2, 0},
                                        {960, 540, 30, 3, 0},   {848, 480, 30, 4, 0},  {640, 360, 30, 5, 0},
                                        {480, 272, 30, 6, 0},   {320, 180, 30, 7, 0},  {256, 144, 30, 8, -1}};

// Outputs are listed from largest to smallest whatever the order of adding. For equal areas the
// higher index comes first only if area minus index says so: 640x360 with index 5 gives 230395 and
// 360x640 with index 3 gives 230397, so the portrait rung leads, the next one is wider, and the
// set is refused. The case names become test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sets, Ladder,
    ::testing::Values(
        LadderCase{"pass_through_full_and_half_rungs", 1920, 1080, 30,
                   {{1280, 720, 30, 0, 0}, {1920, 1080, 30, 1, 0}, {640, 360, 15, 2, 0}}, 0,
                   {{1280, 720, 30, 1, full}, {640, 360, 15, 1, xvcu_scale_rate::half}}, true},
        LadderCase{"ntsc_source_has_no_pass_through", 1920, 1080, 29.97,
                   {{1920, 1080, 29.97, 0, 0}, {1280, 720, 29.97, 1, 0}, {640, 360, 14.985, 2, 0}}, 0,
                   {{1920, 1080, 30000, 1001, full}, {1280, 720, 30000, 1001, full},
                    {640, 360, 15000, 1001, xvcu_scale_rate::half}},
                   false},
        // 12.5 is exactly half of 25: the rung runs at half rate.
        LadderCase{"pal_half_rate_rung", 1920, 1080, 25, {{1280, 720, 25, 0, 0}, {640, 360, 12.5, 1, 0}}, 0,
                   {{1280, 720, 25, 1, full}, {640, 360, 125000, 10000, xvcu_scale_rate::half}}, false},
        LadderCase{"upscale_rung_before_pass_through", 1920, 1080, 30, {{3840, 2160, 30, 0, 0}, {1920, 1080, 30, 1, 0}},
                   0, {{3840, 2160, 30, 1, full}}, true},
        LadderCase{"wider_then_taller_refused", 1920, 1080, 30, {{1920, 540, 30, 0, 0}, {1280, 720, 30, 1, 0}}, -1, {},
                   false},
        LadderCase{"second_half_rate_refused", 3840, 2160, 60,
                   {{640, 360, 15, 0, 0}, {1920, 1080, 60, 1, 0}, {1280, 720, 30, 2, 0}}, -1, {}, false},
        LadderCase{"first_rung_above_60_refused", 1920, 1080, 70, {{1280, 720, 70, 0, 0}}, -1, {}, false},
        LadderCase{"largest_rung_at_half_runs_full", 1920, 1080, 60, {{1280, 720, 30, 0, 0}, {640, 360, 30, 1, 0}}, 0,
                   {{1280, 720, 60, 1, full}, {640, 360, 30, 1, xvcu_scale_rate::half}}, false},
        // Equal area minus index: two distinct outputs, both kept.
        LadderCase{"equal_area_minus_index_both_kept", 1920, 1080, 30,
                   {{640, 364, 30, 2560, 0}, {640, 360, 30, 0, 0}}, 0,
                   {{640, 364, 30, 1, full}, {640, 360, 30, 1, full}}, false},
        LadderCase{"equal_area_ordered_by_index", 1920, 1080, 30, {{640, 360, 30, 5, 0}, {360, 640, 30, 3, 0}}, -1, {},
                   false},
        LadderCase{"duplicate_size_and_rate_refused_for_good", 1920, 1080, 30,
                   {{1280, 720, 30, 0, 0}, {1280, 720, 30, 1, -1}}, -1, {}, false},
        LadderCase{"duplicate_index_refused", 1920, 1080, 30, {{1280, 720, 30, 0, 0}, {640, 360, 30, 0, -1}}, -1, {},
                   false},
        LadderCase{"rate_neither_source_nor_half_refused", 1920, 1080, 30,
                   {{1280, 720, 30, 0, 0}, {640, 360, 20, 1, -1}}, -1, {}, false},
        LadderCase{"side_not_multiple_of_4_refused_alone", 1920, 1080, 30,
                   {{1282, 720, 30, 0, -1}, {1280, 720, 30, 1, 0}}, 0, {{1280, 720, 30, 1, full}}, false},
        LadderCase{"ninth_rung_refused", 1920, 1080, 30, kEightRungs, 0,
                   {{1600, 900, 30, 1, full}, {1280, 720, 30, 1, full}, {960, 540, 30, 1, full}, {848, 480, 30, 1, full},
                    {640, 360, 30, 1, full}, {480, 272, 30, 1, full}, {320, 180, 30, 1, full}},
                   true},
        LadderCase{"pass_through_only_starts_no_scaler", 1280, 720, 30, {{1280, 720, 30, 0, 0}}, 0, {}, true},
        LadderCase{"no_rungs", 1280, 720, 30, {}, 0, {}, false}),
    [](const ::testing::TestParamInfo<LadderCase>& i) { return i.param.name; });

}  // namespace
