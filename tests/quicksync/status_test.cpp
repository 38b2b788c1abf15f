// The result codes and failure steps, with the stand-ins told to fail: each
// composite code, the stops and bounds of the decode loop, and the restart
// after a rejected record.
#include <gtest/gtest.h>
#include <mfx/mfxvideo.h>
#include <va/va.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "QuickSyncUtils.h"
#include "support.h"

using namespace qsvtest;

namespace {

// The comma operator runs the registration during static initialization and leaves 0 as the value.
// gtest takes global environments only before its tests run, so the display is registered ahead of
// main.
const int kXvfb = (registerXvfbEnvironment(), 0);

// Puts the runtime's status in the high 16 bits and the step in the low 16. The cast to unsigned
// keeps the shift of a negative status well defined. MFX_ERR_UNSUPPORTED is -3, so with step 15
// the result is 0xFFFD000F, still negative as an int32_t. The step has to fit in 16 bits and be
// positive.
int32_t composite(int32_t status, int32_t step) { return int32_t(uint32_t(status) << 16) | step; }

// Encoded on the first call and then shared by the tests as a constant, so the encoder's cost is
// paid once. The frame count of 24 is what several expectations below rest on, through
// units.size().
const Clip& smallClip() {
  static const Clip clip = [] {
    ClipSpec s;
    s.name = "small";
    s.frames = 24;
    return makeClip(s);
  }();
  return clip;
}

// One instance driven step by step.
struct Instance {
  // Stays null when create hands back no instance; the constructor and the destructor test for
  // that. A failed create can still set it, and such an instance has to be destroyed too.
  PluginVideoHandle h = nullptr;
  int32_t createStatus = 0;
  // Keeps the bytes given to addFrame alive as long as the instance. When the outer vector grows
  // it moves the inner ones, which leaves their heap bytes where they are, so earlier pointers
  // stay valid.
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<Yv12Frame> frames;
  // A constructor cannot return the result of create, so it is kept in createStatus for the test
  // to check. Deinterlacing is chosen here, ahead of initialize and configure.
  explicit Instance(bool deinterlace = false) {
    createStatus = plugin().create(&h);
    if (h) plugin().setDeinterlace(h, deinterlace);
  }
  // A test that destroys the instance itself must set h to null, or it would be destroyed twice.
  ~Instance() {
    if (h) plugin().destroy(h);
  }
  // The 4 announces four-byte lengths in the record and must match the prefix size that feed
  // writes.
  int32_t configure(const Clip& clip) {
    const std::vector<uint8_t> r = clip.avcRecord(4);
    return plugin().decodeCodecConfig(h, r.data(), 0, uint32_t(r.size()));
  }
  // Initializes, then configures, and stops at the first nonzero result. The failure carries the
  // journal as text, and the status is returned so that the caller's ASSERT can end the test.
  int32_t start(const Clip& clip) {
    int32_t st = plugin().initialize(h);
    if (st == 0) st = configure(clip);
    if (st != 0) ADD_FAILURE() << "start failed; the runtime's journal:\n" << mfx().journal();
    return st;
  }
  // Adds unit i and decodes until the plug-in asks for the next one; the
  // flags of the last call.
  uint32_t feed(const Clip& clip, size_t i, bool read = true) {
    buffers.emplace_back();
    // With a prefix of four bytes lengthPrefixed has no length limit to exceed, so its result
    // needs no check here.
    clip.lengthPrefixed(i, 4, &buffers.back());
    plugin().addFrame(h, buffers.back().data(), 0, uint32_t(buffers.back().size()), clip.units[i].ptsMs,
                      clip.units[i].frameType);
    uint32_t flags = 0;
    // The bound ends the loop when the plug-in does not ask for input within 16 calls. The flags
    // returned then lack 0x01, which the callers' expectations catch.
    for (int guard = 0; guard < 16; ++guard) {
      flags = 0;
      plugin().decode(h, &flags);
      // Either bit of 0x06 announces a frame, and the frames are taken out before the next decode
      // call. Passing read as false leaves them in the plug-in. The size is fixed, so the clips
      // used here must be 320x240.
      if (read && (flags & 0x06)) readFrames(h, 320, 240, &frames);
      if (flags & 0x01) break;
    }
    return flags;
  }
  // Repeats the flush until a call both asks for input and yields no new frame. One of the two
  // alone is not the end: a call may set 0x01 and still have delivered a frame.
  void flush() {
    for (int guard = 0; guard < 64; ++guard) {
      uint32_t flags = 0;
      plugin().decode2(h, &flags, true);
      const size_t before = frames.size();
      readFrames(h, 320, 240, &frames);
      if (frames.size() == before && (flags & 0x01)) break;
    }
  }
  // Units before from are taken as fed already; a test that fed some by hand passes the next
  // index.
  void decodeAll(const Clip& clip, size_t from = 0) {
    for (size_t i = from; i < clip.units.size(); ++i) feed(clip, i);
    flush();
  }
};

class QuickSyncStatus : public testing::Test {
 protected:
  void SetUp() override { resetStandIns(); }
  void TearDown() override {
    // TearDown runs after the test body has returned and its locals are gone, so an Instance
    // declared there has been destroyed by now. What is still counted as live was left behind by
    // destroy.
    EXPECT_EQ(0u, mfx().live_sessions()) << "a session outlived its instance";
    EXPECT_EQ(0u, va().live_contexts()) << "a VA display outlived its instance";
    resetStandIns();
  }
};

}  // namespace

// ---- create and getVersion ----

struct StartCase {
  const char* name;
  // A lambda without captures converts to this plain function pointer. It runs before create, so
  // the fault is in place for the first call into the runtime.
  void (*arrange)();
  int32_t create;      // expected result of create
  int32_t getVersion;  // and of getVersion
};

// gtest finds this by argument lookup and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class QuickSyncStart : public QuickSyncStatus, public testing::WithParamInterface<StartCase> {};

TEST_P(QuickSyncStart, CreateAndGetVersionReportTheFailedStep) {
  const StartCase& c = GetParam();
  // One case points DISPLAY at a server that does not exist. The variable belongs to the process,
  // so the good value is saved here and put back at the end for the tests that follow.
  const std::string display = xvfbDisplay();
  c.arrange();
  {
    // The inner block destroys the instance first, so getVersion is tested without a live one and
    // has to meet the fault by itself.
    Instance in;
    EXPECT_EQ(c.create, in.createStatus);
  }
  // The values are markers: a failing getVersion must leave the text and the major number as they
  // were.
  char text[64] = "untouched";
  uint32_t major = 7, minor = 7;
  EXPECT_EQ(c.getVersion, plugin().getVersion(text, sizeof(text), &major, &minor));
  if (c.getVersion != 0) {
    EXPECT_STREQ("untouched", text);
    EXPECT_EQ(7u, major);
  }
  setenv("DISPLAY", display.c_str(), 1);
}

// Steps that have no runtime status to report give the bare number, such as 18; the others give a
// composite. The two calls can differ: on a software implementation create succeeds while
// getVersion returns 17, and without a runtime getVersion drops the status that create reports.
// The arguments of fail are the entry, the call to start at, the status, and 1 to keep failing.
INSTANTIATE_TEST_SUITE_P(
    Steps, QuickSyncStart,
    testing::Values(
        // The dispatcher tries every implementation; the runtime refuses them all.
        StartCase{"no_runtime", [] { mfx().fail("MFXInitEx", 1, MFX_ERR_UNSUPPORTED, 1); },
                  composite(MFX_ERR_UNSUPPORTED, 15), 15},
        StartCase{"software", [] { mfx().set_implementation(MFX_IMPL_SOFTWARE); }, 0, 17},
        StartCase{"no_va_driver", [] { va().fail("vaDriverInit", 1, VA_STATUS_ERROR_OPERATION_FAILED, 1); }, 18, 18},
        StartCase{"bad_display", [] { setenv("DISPLAY", ":4242", 1); }, 18, 18},
        StartCase{"set_handle", [] { mfx().fail("MFXVideoCORE_SetHandle", 1, MFX_ERR_DEVICE_FAILED, 1); },
                  composite(MFX_ERR_DEVICE_FAILED, 19), composite(MFX_ERR_DEVICE_FAILED, 19)}),
    [](const testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

TEST(QuickSyncWithoutRuntime, CreateAndGetVersionReportStep15) {
  // Run by the CTest entry quicksync.no_runtime, without the stand-in on the
  // library path; skipped where a render node exists, so the dispatcher never
  // finds an installed runtime instead.
  if (!std::getenv("QSV_NO_RUNTIME")) GTEST_SKIP() << "runs as quicksync.no_runtime";
  if (access("/dev/dri/renderD128", F_OK) == 0) GTEST_SKIP() << "a GPU render node is present";
  PluginVideoHandle h = nullptr;
  const int32_t r = plugin().create(&h);
  // The mask takes the step back out of the composite; the sign of the whole number comes from the
  // status in the high half.
  EXPECT_EQ(QuickSyncFailureStep_Init, r & 0xFFFF);
  EXPECT_LT(r, 0) << "the high half carries the dispatcher's negative status";
  ASSERT_NE(nullptr, h) << "the instance stays for destroy";
  plugin().destroy(h);
  // getVersion is also called with null outputs and a size of 0 here, and reports the step without
  // a status.
  EXPECT_EQ(15, plugin().getVersion(nullptr, 0, nullptr, nullptr));
}

TEST_F(QuickSyncStatus, SoftwareImplementationDecodesWithoutAVaDisplay) {
  mfx().set_implementation(MFX_IMPL_SOFTWARE);
  Instance in;
  ASSERT_EQ(0, in.createStatus);
  ASSERT_EQ(0, in.start(smallClip()));
  in.decodeAll(smallClip());
  EXPECT_EQ(smallClip().units.size(), in.frames.size());
  // The frames alone would not tell which path decoded them. The two zero counts show that no VA
  // driver was started and no handle was passed to the session.
  EXPECT_EQ(0u, va().count("vaDriverInit"));
  EXPECT_EQ(0u, mfx().count("MFXVideoCORE_SetHandle"));
}

// ---- decodeCodecConfig ----

struct ConfigCase {
  const char* name;
  const char* entry;
  // What the runtime's entry returns; expected is what decodeCodecConfig makes of it.
  int32_t status;
  // Turns on deinterlacing and also encodes an interlaced clip. The cases that fail a VPP entry
  // need it for that entry to be called.
  bool deinterlace;
  int32_t expected;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class QuickSyncConfig : public QuickSyncStatus, public testing::WithParamInterface<ConfigCase> {};

TEST_P(QuickSyncConfig, FailedStepIsReportedAndDecodingRefused) {
  const ConfigCase& c = GetParam();
  ClipSpec spec;
  spec.name = "config";
  // 1 is top field first in ClipSpec, 0 is progressive.
  spec.interlaced = c.deinterlace ? 1 : 0;
  const Clip clip = makeClip(spec);
  Instance in(c.deinterlace);
  ASSERT_EQ(0, in.createStatus);
  ASSERT_EQ(0, plugin().initialize(in.h));
  // Armed after initialize, so the call that fails is the one made by the configuration. The last
  // argument 0 makes it fail once.
  mfx().fail(c.entry, 1, c.status, 0);
  EXPECT_EQ(c.expected, in.configure(clip));
  const uint64_t calls = mfx().count("MFXVideoDECODE_DecodeFrameAsync");
  // Exactly 0x01: the plug-in asks for input and announces no frame, so a caller's loop ends even
  // though the unit was refused.
  EXPECT_EQ(0x01u, in.feed(clip, 0));
  EXPECT_EQ(calls, mfx().count("MFXVideoDECODE_DecodeFrameAsync")) << "decoded after a failed configuration";
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
}

// A warning from the surface query counts as a failure: MFX_WRN_PARTIAL_ACCELERATION is 4, so the
// result is 0x00040015 and positive. A caller that tests for negative results would miss it. Both
// queries, decoder and VPP, share step 21.
INSTANTIATE_TEST_SUITE_P(
    Steps, QuickSyncConfig,
    testing::Values(
        ConfigCase{"decoder_query", "MFXVideoDECODE_QueryIOSurf", MFX_ERR_UNSUPPORTED, false,
                   composite(MFX_ERR_UNSUPPORTED, 21)},
        ConfigCase{"decoder_query_warning", "MFXVideoDECODE_QueryIOSurf", MFX_WRN_PARTIAL_ACCELERATION, false,
                   composite(MFX_WRN_PARTIAL_ACCELERATION, 21)},
        ConfigCase{"vpp_query", "MFXVideoVPP_QueryIOSurf", MFX_ERR_INVALID_VIDEO_PARAM, true,
                   composite(MFX_ERR_INVALID_VIDEO_PARAM, 21)},
        ConfigCase{"decoder_init", "MFXVideoDECODE_Init", MFX_ERR_INVALID_VIDEO_PARAM, false,
                   composite(MFX_ERR_INVALID_VIDEO_PARAM, 25)},
        ConfigCase{"vpp_init", "MFXVideoVPP_Init", MFX_ERR_DEVICE_FAILED, true, composite(MFX_ERR_DEVICE_FAILED, 26)}),
    [](const testing::TestParamInfo<ConfigCase>& i) { return std::string(i.param.name); });

// The counterpart of the decoder_query_warning case: the same warning is a failure from the query
// and a success from Init.
TEST_F(QuickSyncStatus, InitWarningCountsAsSuccess) {
  Instance in;
  ASSERT_EQ(0, plugin().initialize(in.h));
  mfx().fail("MFXVideoDECODE_Init", 1, MFX_WRN_PARTIAL_ACCELERATION, 0);
  // The injected call did not open the decoder; the stand-in opens it on the
  // retry a warning does not cause, so only the result is checked here.
  EXPECT_EQ(0, in.configure(smallClip()));
}

TEST_F(QuickSyncStatus, HeaderFailureBlocksDecoding) {
  Instance in;
  ASSERT_EQ(0, plugin().initialize(in.h));
  mfx().fail("MFXVideoDECODE_DecodeHeader", 1, MFX_ERR_MORE_DATA, 0);
  // The result is left unchecked on purpose of the test's subject: what matters here is that the
  // next unit makes no decode call.
  in.configure(smallClip());
  EXPECT_EQ(0x01u, in.feed(smallClip(), 0));
  EXPECT_EQ(0u, mfx().count("MFXVideoDECODE_DecodeFrameAsync"));
}

// ---- the decode loop ----

TEST_F(QuickSyncStatus, BusyDeviceIsRetriedAndLosesNothing) {
  Instance in;
  ASSERT_EQ(0, in.start(smallClip()));
  // Three busy answers in a row stay far below the repeat bound that the next test measures, so
  // the unit must still be decoded within the same call.
  const int32_t busy[] = {MFX_WRN_DEVICE_BUSY, MFX_WRN_DEVICE_BUSY, MFX_WRN_DEVICE_BUSY};
  mfx().script("MFXVideoDECODE_DecodeFrameAsync", busy, 3);
  in.decodeAll(smallClip());
  // The clip has one access unit for each frame, so equal counts mean that no frame was lost.
  EXPECT_EQ(smallClip().units.size(), in.frames.size());
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
}

TEST_F(QuickSyncStatus, RepeatedWarningEndsTheCallWithoutStopping) {
  Instance in;
  ASSERT_EQ(0, in.start(smallClip()));
  mfx().fail("MFXVideoDECODE_DecodeFrameAsync", 1, MFX_WRN_DEVICE_BUSY, 1);
  EXPECT_EQ(0x01u, in.feed(smallClip(), 0) & 0x01u);
  // The exact count also shows that feed needed a single decode call. Had the flag 0x01 been
  // missing, feed would have called again and the repeats would have added up.
  EXPECT_EQ(102u, mfx().count("MFXVideoDECODE_DecodeFrameAsync")) << "one call, then 101 repeats";
  mfx().clear_failures();
  // Starts at unit 1 because unit 0 is already in the plug-in. The full frame count shows that its
  // bytes survived the call that gave up.
  in.decodeAll(smallClip(), 1);
  EXPECT_EQ(smallClip().units.size(), in.frames.size()) << "decoding goes on after the bound";
}

// A runtime that answers "more data" and takes no bytes (an injected call
// does no work): the flush offers the bytes left in the bitstream once, goes
// on with the null bitstream, and ends on "more data" there.
TEST_F(QuickSyncStatus, FlushOffersHeldBackBytesOnce) {
  const Clip& clip = smallClip();
  Instance in;
  ASSERT_EQ(0, in.start(clip));
  for (size_t i = 0; i < 4; ++i) in.feed(clip, i);
  // A unit queued but not decoded: the flush appends it to the bitstream.
  in.buffers.emplace_back();
  clip.lengthPrefixed(4, 4, &in.buffers.back());
  plugin().addFrame(in.h, in.buffers.back().data(), 0, uint32_t(in.buffers.back().size()), clip.units[4].ptsMs,
                    clip.units[4].frameType);
  const uint64_t before = mfx().count("MFXVideoDECODE_DecodeFrameAsync");
  // Armed after the four units were decoded, so the flush alone meets it. The last argument 1
  // keeps the answer in force until clear_failures.
  mfx().fail("MFXVideoDECODE_DecodeFrameAsync", 1, MFX_ERR_MORE_DATA, 1);
  uint32_t flags = 0;
  {
    Watchdog dog("a flush on a runtime that holds the bytes back", 60);
    plugin().decode2(in.h, &flags, true);
  }
  EXPECT_EQ(0x01u, flags);
  EXPECT_EQ(2u, mfx().count("MFXVideoDECODE_DecodeFrameAsync") - before) << "the bytes once, then the null bitstream";
  mfx().clear_failures();
  in.flush();
  // Units 0 to 3 come out. Unit 4 was offered once during the failing flush and is not offered
  // again, so its frame is missing.
  EXPECT_EQ(4u, in.frames.size());
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
}

// "More surface" for ever, with a free surface each time: the call ends at
// the bound of the other repeats, without a stop.
struct MoreSurfaceCase {
  const char* name;
  const char* entry;
  bool deinterlace;
  // Chooses the call that meets the endless answer: a flush through decode2, or a normal decode of
  // unit 3.
  bool flush;
};
void PrintTo(const MoreSurfaceCase& c, std::ostream* os) { *os << c.name; }
class QuickSyncMoreSurface : public QuickSyncStatus, public testing::WithParamInterface<MoreSurfaceCase> {};

TEST_P(QuickSyncMoreSurface, EndlessRequestEndsAtTheRepeatBound) {
  const MoreSurfaceCase& c = GetParam();
  const Clip& clip = smallClip();
  Instance in(c.deinterlace);
  ASSERT_EQ(0, in.start(clip));
  // Gives the runtime three units of work before the fault, so a flush has frames to return.
  for (size_t i = 0; i < 3; ++i) in.feed(clip, i);
  const uint64_t before = mfx().count(c.entry);
  mfx().fail(c.entry, 1, MFX_ERR_MORE_SURFACE, 1);
  uint32_t flags = 0;
  {
    Watchdog dog(std::string("a decode call on endless MORE_SURFACE from ") + c.entry, 60);
    if (c.flush) {
      plugin().decode2(in.h, &flags, true);
    } else {
      flags = in.feed(clip, 3);
    }
  }
  EXPECT_EQ(0x01u, flags & 0x01u);
  const uint64_t calls = mfx().count(c.entry) - before;
  // The range leaves open whether the first call counts toward the bound. A second round would
  // bring at least 202 calls and fail the upper limit.
  EXPECT_GE(calls, 101u);
  EXPECT_LE(calls, 102u) << "one call ends at the bound";
  mfx().clear_failures();
  if (c.flush) {
    in.flush();
    // The frame the deinterlacer had when the bound ended the call is lost.
    EXPECT_EQ(c.deinterlace ? 2u : 3u, in.frames.size()) << "a later flush ends the stream";
  } else {
    in.decodeAll(clip, 4);
    // Up to two frames may be lost where the call gave up, so of 24 units at least 22 frames are
    // expected.
    EXPECT_GE(in.frames.size(), clip.units.size() - 2) << "decoding goes on after the bound";
  }
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
}

INSTANTIATE_TEST_SUITE_P(
    Stages, QuickSyncMoreSurface,
    testing::Values(MoreSurfaceCase{"decoder", "MFXVideoDECODE_DecodeFrameAsync", false, false},
                    MoreSurfaceCase{"decoder_flush", "MFXVideoDECODE_DecodeFrameAsync", false, true},
                    MoreSurfaceCase{"deinterlacer", "MFXVideoVPP_RunFrameVPPAsync", true, false},
                    MoreSurfaceCase{"deinterlacer_flush", "MFXVideoVPP_RunFrameVPPAsync", true, true}),
    [](const testing::TestParamInfo<MoreSurfaceCase>& i) { return std::string(i.param.name); });

TEST_F(QuickSyncStatus, FailedSyncLosesOnlyThatFrame) {
  Instance in;
  ASSERT_EQ(0, in.start(smallClip()));
  // The third sync fails once. The decoder itself is unaffected, so 23 of the 24 frames arrive.
  mfx().fail("MFXVideoCORE_SyncOperation", 3, MFX_ERR_UNKNOWN, 0);
  in.decodeAll(smallClip());
  EXPECT_EQ(smallClip().units.size() - 1, in.frames.size());
}

struct StopCase {
  const char* name;
  int32_t status;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
class QuickSyncStop : public QuickSyncStatus, public testing::WithParamInterface<StopCase> {};

TEST_P(QuickSyncStop, StatusStopsDecodingForGood) {
  Instance in;
  ASSERT_EQ(0, in.start(smallClip()));
  in.feed(smallClip(), 0);
  in.feed(smallClip(), 1);
  // Armed after two good units and for one call only. The runtime would work again afterwards, so
  // the refusals below come from the plug-in's own memory of the stop.
  mfx().fail("MFXVideoDECODE_DecodeFrameAsync", 1, GetParam().status, 0);
  EXPECT_EQ(0x01u, in.feed(smallClip(), 2));
  const uint64_t calls = mfx().count("MFXVideoDECODE_DecodeFrameAsync");
  EXPECT_EQ(0x01u, in.feed(smallClip(), 3));
  in.flush();
  EXPECT_EQ(calls, mfx().count("MFXVideoDECODE_DecodeFrameAsync")) << "decoded after a stop";
  // A new configuration does not lift the stop.
  in.configure(smallClip());
  EXPECT_EQ(0x01u, in.feed(smallClip(), 0));
  EXPECT_EQ(calls, mfx().count("MFXVideoDECODE_DecodeFrameAsync"));
}

// The third status is a warning, which alone would not mean failure. It stops decoding because the
// injected call does no work and so gives no sync point.
INSTANTIATE_TEST_SUITE_P(Statuses, QuickSyncStop,
                         testing::Values(StopCase{"unknown", MFX_ERR_UNKNOWN},
                                         StopCase{"device_failed", MFX_ERR_DEVICE_FAILED},
                                         StopCase{"incompatible_without_sync", MFX_WRN_INCOMPATIBLE_VIDEO_PARAM}),
                         [](const testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

TEST_F(QuickSyncStatus, AllSurfacesLockedByUnreadFramesStops) {
  Instance in;
  ASSERT_EQ(0, in.start(smallClip()));
  size_t i = 0;
  // Unread frames keep their surfaces locked. The 24 units are more than the surfaces can hold, so
  // decoding stops before the clip ends.
  for (; i < smallClip().units.size(); ++i) in.feed(smallClip(), i, /*read=*/false);
  const uint64_t calls = mfx().count("MFXVideoDECODE_DecodeFrameAsync");
  uint32_t flags = 0;
  plugin().decode(in.h, &flags);
  EXPECT_EQ(0x01u, flags);
  EXPECT_EQ(calls, mfx().count("MFXVideoDECODE_DecodeFrameAsync"));
  // Reading gives the surfaces back, yet the flush below must make no decode call: freeing them
  // does not lift the stop. Frames decoded before it can still be read.
  readFrames(in.h, 320, 240, &in.frames);
  EXPECT_LT(in.frames.size(), smallClip().units.size());
  EXPECT_GT(in.frames.size(), 0u);
  in.flush();
  EXPECT_EQ(calls, mfx().count("MFXVideoDECODE_DecodeFrameAsync")) << "the stop is permanent";
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
}

// ---- hostile runtime: every entry the decode path uses fails once, or for
// good, at a few points of a whole decode. Each run must return (watchdog),
// misuse nothing, and release everything; the sanitizer build sees any
// access to freed surfaces. ----

struct RuntimeFault {
  const char* name;
  const char* entry;
  int32_t result;
  bool deinterlace;
};
void PrintTo(const RuntimeFault& c, std::ostream* os) { *os << c.name; }
class QuickSyncRuntimeFault : public QuickSyncStatus,
                              public testing::WithParamInterface<std::tuple<RuntimeFault, bool, uint32_t>> {};

// Runs a whole decode for one fault, one mode and one call number. The frames are not compared;
// the test asks for a return, correct use of the runtime and no leaks.
TEST_P(QuickSyncRuntimeFault, DecodeReturnsMisusesNothingAndReleasesAll) {
  const RuntimeFault& c = std::get<0>(GetParam());
  const bool sticky = std::get<1>(GetParam());
  const uint32_t nth = std::get<2>(GetParam());
  const Clip& clip = smallClip();
  {
    Instance in(c.deinterlace);
    ASSERT_EQ(0, in.start(clip));
    // Armed after start, so configuration succeeds and the fault falls on decoding or teardown.
    mfx().fail(c.entry, nth, c.result, sticky ? 1 : 0);
    Watchdog dog(std::string("a decode with ") + c.entry + " failing", 120);
    in.decodeAll(clip);
    // The watchdog was declared after the instance and is destroyed before it. An explicit destroy
    // keeps the teardown under the time limit, and the null handle stops the destructor from
    // repeating it.
    plugin().destroy(in.h);
    in.h = nullptr;
  }
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
  if (!sticky) return;
  // The journal is checked only where the fault starts at the first close and lasts; a fault that
  // starts at call 7 or 30 is not expected to be reached by a close.
  if (std::string(c.entry) == "MFXVideoDECODE_Close" && nth == 1) {
    // The session closes over a decoder whose close failed: the surface it
    // held was freed with its pool and is left alone.
    EXPECT_NE(std::string::npos, mfx().journal().find("still open")) << mfx().journal();
  }
}

// The names ending in _vpp repeat a decoder or sync fault with the deinterlacer on, where decoded
// frames pass through a second stage.
const RuntimeFault kRuntimeFaults[] = {
    {"decode_more_data", "MFXVideoDECODE_DecodeFrameAsync", MFX_ERR_MORE_DATA, false},
    {"decode_more_surface", "MFXVideoDECODE_DecodeFrameAsync", MFX_ERR_MORE_SURFACE, false},
    {"decode_busy", "MFXVideoDECODE_DecodeFrameAsync", MFX_WRN_DEVICE_BUSY, false},
    {"decode_unknown", "MFXVideoDECODE_DecodeFrameAsync", MFX_ERR_UNKNOWN, false},
    {"decode_aborted", "MFXVideoDECODE_DecodeFrameAsync", MFX_ERR_ABORTED, false},
    {"decode_more_data_vpp", "MFXVideoDECODE_DecodeFrameAsync", MFX_ERR_MORE_DATA, true},
    {"decode_more_surface_vpp", "MFXVideoDECODE_DecodeFrameAsync", MFX_ERR_MORE_SURFACE, true},
    {"vpp_more_data", "MFXVideoVPP_RunFrameVPPAsync", MFX_ERR_MORE_DATA, true},
    {"vpp_more_surface", "MFXVideoVPP_RunFrameVPPAsync", MFX_ERR_MORE_SURFACE, true},
    {"vpp_busy", "MFXVideoVPP_RunFrameVPPAsync", MFX_WRN_DEVICE_BUSY, true},
    {"vpp_unknown", "MFXVideoVPP_RunFrameVPPAsync", MFX_ERR_UNKNOWN, true},
    {"sync_unknown", "MFXVideoCORE_SyncOperation", MFX_ERR_UNKNOWN, false},
    {"sync_unknown_vpp", "MFXVideoCORE_SyncOperation", MFX_ERR_UNKNOWN, true},
    {"decoder_close", "MFXVideoDECODE_Close", MFX_ERR_UNKNOWN, false},
    {"decoder_close_vpp", "MFXVideoDECODE_Close", MFX_ERR_UNKNOWN, true},
    {"vpp_close", "MFXVideoVPP_Close", MFX_ERR_UNKNOWN, true},
};

// 16 faults, once or sticky, at three call numbers make 96 runs. Numbers beyond the calls made
// leave the decode undisturbed, which must pass as well.
INSTANTIATE_TEST_SUITE_P(
    Sweep, QuickSyncRuntimeFault,
    testing::Combine(testing::ValuesIn(kRuntimeFaults), testing::Bool(), testing::Values(1u, 7u, 30u)),
    [](const testing::TestParamInfo<std::tuple<RuntimeFault, bool, uint32_t>>& i) {
      // Builds names such as decode_busy_sticky_7. gtest requires them to be unique and made of
      // letters, digits and underscores.
      return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "_sticky_" : "_once_") +
             std::to_string(std::get<2>(i.param));
    });

TEST_F(QuickSyncStatus, RejectedRecordAfterARestartRefusesUntilAGoodOne) {
  // The restart closes the decoder before the record is checked; decoding
  // must then refuse instead of calling the closed decoder, and a good
  // record later restarts it.
  const Clip& clip = smallClip();
  const std::vector<Yv12Frame> want = referenceDecode(clip);
  Instance in;
  ASSERT_EQ(0, in.start(clip));
  for (size_t i = 0; i < 12; ++i) in.feed(clip, i);
  const std::vector<uint8_t> record = clip.avcRecord(4);
  // The record's fixed part and the SPS length take 8 bytes, so a size of 10 cuts it two bytes
  // into the SPS. The call still returns 0; the rejection shows only in the refusal of the next
  // unit.
  EXPECT_EQ(0, plugin().decodeCodecConfig(in.h, record.data(), 0, 10));
  const uint64_t calls = mfx().count("MFXVideoDECODE_DecodeFrameAsync");
  EXPECT_EQ(0x01u, in.feed(clip, 12));
  EXPECT_EQ(calls, mfx().count("MFXVideoDECODE_DecodeFrameAsync"));
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
  ASSERT_EQ(0, in.configure(clip));
  // Unit 12 was fed once already and refused. The equal frame count below shows that the first
  // copy does not come out as a second frame.
  in.decodeAll(clip, 12);  // unit 12 starts a new group of pictures
  ASSERT_EQ(want.size(), in.frames.size() + 0) << "frames before the restart and after it";
  // Compared inside EXPECT_TRUE so that a mismatch prints the frame number and not two frames of
  // bytes.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(want[i].bytes == in.frames[i].bytes) << "frame " << i;
}
