// End to end through the reference host's loader: clips made by x264 at test
// time, decoded by the plug-in over the real libmfx dispatcher and the
// stand-in runtime (libavcodec inside), compared byte for byte with
// libavcodec's own decode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "support.h"

using namespace qsvtest;

namespace {

const int kXvfb = (registerXvfbEnvironment(), 0);

std::map<int64_t, uint32_t> typesByPts(const Clip& clip) {
  std::map<int64_t, uint32_t> m;
  for (const AccessUnit& u : clip.units) m[u.ptsMs] = u.frameType;
  return m;
}

// Every frame of got equals want byte for byte, with its timecode.
void expectSameFrames(const std::vector<Yv12Frame>& want, const std::vector<Yv12Frame>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].timecodeMs, got[i].timecodeMs) << "frame " << i;
    EXPECT_TRUE(want[i].bytes == got[i].bytes) << "frame " << i << " differs from libavcodec's";
  }
}

// Stand-ins back to defaults, then a clip of the default spec with one tweak.
Clip freshClip(const char* name, void (*tweak)(ClipSpec&)) {
  resetStandIns();
  ClipSpec spec;
  spec.name = name;
  tweak(spec);
  return makeClip(spec);
}

}  // namespace

TEST(QuickSyncStandIns, DispatcherLoadsTheRuntimeAndLibvaTheDriver) {
  resetStandIns();
  char text[64] = {};
  uint32_t major = 0, minor = 0;
  ASSERT_EQ(0, plugin().getVersion(text, sizeof(text), &major, &minor));
  EXPECT_STREQ("Intel QuickSync version:1.35", text);
  EXPECT_EQ(1u, major);
  EXPECT_EQ(35u, minor);
  EXPECT_GE(mfx().count("MFXInitEx"), 1u) << "the dispatcher did not reach the stand-in runtime";
  EXPECT_EQ(1u, mfx().count("MFXVideoCORE_SetHandle"));
  EXPECT_EQ(1u, va().count("vaDriverInit")) << "libva did not open the stand-in driver";
  EXPECT_EQ(0u, va().live_contexts());
  EXPECT_EQ(0u, mfx().live_sessions());
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
}

struct Case {
  ClipSpec spec;
  int64_t flags;
  uint32_t displayWidth;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.spec.name; }

class QuickSyncDecode : public testing::TestWithParam<Case> {};

TEST_P(QuickSyncDecode, FramesMatchLibavcodecWithTimecodesTypesAndFlags) {
  resetStandIns();
  const Case& c = GetParam();
  const Clip clip = makeClip(c.spec);
  const std::vector<Yv12Frame> want = referenceDecode(clip);
  const DecodeResult got = decodeClip(clip);
  ASSERT_EQ(0, got.createStatus);
  ASSERT_EQ(0, got.initStatus);
  ASSERT_EQ(0, got.configStatus);
  EXPECT_EQ(clip.units.size(), got.frames.size()) << "frame count in and out";
  expectSameFrames(want, got.frames);
  const auto types = typesByPts(clip);
  for (const Yv12Frame& f : got.frames) {
    EXPECT_EQ(types.at(f.timecodeMs), f.frameType) << "frame at " << f.timecodeMs << " ms";
    EXPECT_EQ(c.flags, f.flags) << "frame at " << f.timecodeMs << " ms";
    EXPECT_EQ(c.displayWidth, f.displayWidth);
    EXPECT_EQ(uint32_t(c.spec.height), f.displayHeight);
    EXPECT_EQ(f.timecodeMs * 90, f.timecode90k);
  }
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
  EXPECT_EQ(0u, mfx().live_sessions());
}

namespace {
Case make(const char* name, void (*tweak)(ClipSpec&), int64_t flags = 0, uint32_t displayWidth = 320) {
  Case c;
  c.spec.name = name;
  tweak(c.spec);
  c.flags = flags;
  c.displayWidth = displayWidth ? displayWidth : uint32_t(c.spec.width);
  return c;
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Clips, QuickSyncDecode,
    testing::Values(make("progressive", [](ClipSpec&) {}),
                    make("bframes", [](ClipSpec& s) { s.bframes = 3; }),
                    make("aud", [](ClipSpec& s) { s.aud = true, s.bframes = 2; }),
                    make("record_only", [](ClipSpec& s) { s.inBandHeaders = false, s.bframes = 1; }),
                    make("sar_4_3", [](ClipSpec& s) { s.sarNum = 4, s.sarDen = 3; }, 0, 426),
                    make("interlaced_tff", [](ClipSpec& s) { s.interlaced = 1; }, 2),
                    make("interlaced_bff", [](ClipSpec& s) { s.interlaced = 2; }, 6),
                    make("hd_1920x1080", [](ClipSpec& s) { s.width = 1920, s.height = 1080, s.frames = 6; }, 0, 0),
                    make("length_1", [](ClipSpec& s) { s.nalLengthSize = 1, s.sliceMaxSize = 200; }),
                    make("length_2", [](ClipSpec& s) { s.nalLengthSize = 2, s.sliceMaxSize = 1500; }),
                    make("length_3", [](ClipSpec& s) { s.nalLengthSize = 3, s.bframes = 2; })),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.spec.name); });

TEST(QuickSyncDeinterlace, InterlacedFramesComeOutLineBlendedAndProgressive) {
  const Clip clip = freshClip("tff", [](ClipSpec& s) { s.interlaced = 1, s.bframes = 2; });
  std::vector<Yv12Frame> want = referenceDecode(clip);
  for (Yv12Frame& f : want) f = lineBlend(f);
  DecodeOptions opt;
  opt.deinterlace = true;
  const DecodeResult got = decodeClip(clip, opt);
  expectSameFrames(want, got.frames);
  for (const Yv12Frame& f : got.frames) EXPECT_EQ(0, f.flags);
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
}

TEST(QuickSyncDeinterlace, BobKeepsTheFrameThatComesWithMoreSurface) {
  // The deinterlacer's first field comes back with "more surface" and a sync
  // point: it is a frame like any other, not dropped.
  const Clip clip = freshClip("bff", [](ClipSpec& s) { s.interlaced = 2; });
  mfx().set_vpp_bob(1);
  DecodeOptions opt;
  opt.deinterlace = true;
  const DecodeResult got = decodeClip(clip, opt);
  EXPECT_EQ(2 * clip.units.size(), got.frames.size());
  for (const Yv12Frame& f : got.frames) EXPECT_EQ(0, f.flags);
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
}

TEST(QuickSyncHost, FramesLeftUnreadForAWhileStayIntact) {
  // The runtime keeps its newest frame locked as a reference; the plug-in's
  // own lock on a queued frame comes on top of it, so an unread frame is
  // never handed back to the decoder as a work surface.
  const Clip clip = freshClip("lag", [](ClipSpec& s) { s.bframes = 2; });
  DecodeOptions opt;
  opt.readLag = 3;
  const DecodeResult got = decodeClip(clip, opt);
  expectSameFrames(referenceDecode(clip), got.frames);
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
}

TEST(QuickSyncHost, TwoUnitsBeforeOneDecodeLoseNothing) {
  // With two units queued per round the runtime may hand out a frame while
  // the bitstream is already used up; the units still queued then move into
  // the plug-in's own buffer instead of being dropped.
  for (int oneFrame : {0, 1}) {
    SCOPED_TRACE(oneFrame ? "one frame per call" : "all bytes per call");
    const Clip clip = freshClip("pairs", [](ClipSpec& s) { s.bframes = 2; });
    mfx().set_consume_one_frame(oneFrame);
    DecodeOptions opt;
    opt.unitsPerRound = 2;
    const DecodeResult got = decodeClip(clip, opt);
    EXPECT_EQ(clip.units.size(), got.frames.size());
    EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
  }
}

namespace {

// Feeds units [from, to) and decodes each until the plug-in asks for more;
// reads frames only when read is set.
void feedUnits(PluginVideoHandle h, const Clip& clip, size_t from, size_t to, bool read,
               std::vector<std::vector<uint8_t>>* keep, std::vector<Yv12Frame>* frames) {
  for (size_t i = from; i < to; ++i) {
    keep->emplace_back();
    clip.lengthPrefixed(i, 4, &keep->back());
    plugin().addFrame(h, keep->back().data(), 0, uint32_t(keep->back().size()), clip.units[i].ptsMs,
                      clip.units[i].frameType);
    for (int guard = 0; guard < 16; ++guard) {
      uint32_t flags = 0;
      plugin().decode(h, &flags);
      if (read) readFrames(h, uint32_t(clip.spec.width), uint32_t(clip.spec.height), frames);
      if (flags & 0x01) break;
    }
  }
}

// Reads every waiting frame at the size the plug-in reports for it.
void readAtReportedSize(PluginVideoHandle h, std::vector<Yv12Frame>* frames) {
  for (;;) {
    int32_t w = -1, hh = -1, dw = -1, dh = -1;
    plugin().getDecodedFrameSize(h, &w, &hh, &dw, &dh);
    if (w < 0) return;
    Yv12Frame f;
    readOne(h, uint32_t(dw), uint32_t(dh), &f);
    frames->push_back(std::move(f));
  }
}

void flushInto(PluginVideoHandle h, std::vector<Yv12Frame>* frames) {
  for (int guard = 0; guard < 64; ++guard) {
    uint32_t flags = 0;
    plugin().decode2(h, &flags, true);
    const size_t before = frames->size();
    readAtReportedSize(h, frames);
    if (frames->size() == before && (flags & 0x01)) return;
  }
}

}  // namespace

TEST(QuickSyncReconfigure, SameSizeLeavesUnreadFramesIntact) {
  // A new record of the same size while frames of the old pool are unread:
  // the new pool must not get the old pool's frame memory.
  const Clip clip = freshClip("gop4", [](ClipSpec& s) { s.gop = 4, s.frames = 16; });
  const std::vector<Yv12Frame> want = referenceDecode(clip);
  PluginVideoHandle h = nullptr;
  ASSERT_EQ(0, plugin().create(&h));
  ASSERT_EQ(0, plugin().initialize(h));
  const std::vector<uint8_t> record = clip.avcRecord(4);
  ASSERT_EQ(0, plugin().decodeCodecConfig(h, record.data(), 0, uint32_t(record.size())));
  std::vector<std::vector<uint8_t>> keep;
  std::vector<Yv12Frame> got;
  feedUnits(h, clip, 0, 4, /*read=*/false, &keep, &got);
  ASSERT_EQ(0, plugin().decodeCodecConfig(h, record.data(), 0, uint32_t(record.size())));
  // The new decoder writes its first frames while the old ones still wait.
  feedUnits(h, clip, 4, 7, /*read=*/false, &keep, &got);
  feedUnits(h, clip, 7, clip.units.size(), /*read=*/true, &keep, &got);
  flushInto(h, &got);
  plugin().destroy(h);
  expectSameFrames(want, got);
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
}

TEST(QuickSyncReconfigure, NewSizeDrainsTheOldFramesFirst) {
  resetStandIns();
  ClipSpec a, b;
  a.name = "a", a.frames = 4, a.bframes = 1;
  b.name = "b", b.width = 352, b.height = 288, b.frames = 8, b.bframes = 2;
  const Clip clipA = makeClip(a), clipB = makeClip(b);
  std::vector<Yv12Frame> want = referenceDecode(clipA);
  for (Yv12Frame& f : referenceDecode(clipB)) want.push_back(std::move(f));
  PluginVideoHandle h = nullptr;
  ASSERT_EQ(0, plugin().create(&h));
  ASSERT_EQ(0, plugin().initialize(h));
  const std::vector<uint8_t> recordA = clipA.avcRecord(4), recordB = clipB.avcRecord(4);
  ASSERT_EQ(0, plugin().decodeCodecConfig(h, recordA.data(), 0, uint32_t(recordA.size())));
  std::vector<std::vector<uint8_t>> keep;
  std::vector<Yv12Frame> got;
  feedUnits(h, clipA, 0, clipA.units.size(), /*read=*/false, &keep, &got);
  ASSERT_EQ(0, plugin().decodeCodecConfig(h, recordB.data(), 0, uint32_t(recordB.size())));
  EXPECT_EQ(352u, plugin().getFrameWidth(h));
  // Only B's units from here; every call reports frames while two pools exist.
  keep.emplace_back();
  clipB.lengthPrefixed(0, 4, &keep.back());
  plugin().addFrame(h, keep.back().data(), 0, uint32_t(keep.back().size()), clipB.units[0].ptsMs, 1);
  uint32_t flags = 0;
  plugin().decode(h, &flags);
  EXPECT_EQ(0x06u, flags & 0x06u);
  readAtReportedSize(h, &got);
  for (size_t i = 1; i < clipB.units.size(); ++i) {
    keep.emplace_back();
    clipB.lengthPrefixed(i, 4, &keep.back());
    plugin().addFrame(h, keep.back().data(), 0, uint32_t(keep.back().size()), clipB.units[i].ptsMs,
                      clipB.units[i].frameType);
    for (int guard = 0; guard < 16; ++guard) {
      flags = 0;
      plugin().decode(h, &flags);
      readAtReportedSize(h, &got);
      if (flags & 0x01) break;
    }
  }
  flushInto(h, &got);
  plugin().destroy(h);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const bool fromA = i < clipA.units.size();
    EXPECT_EQ(fromA ? 320u : 352u, got[i].displayWidth) << "frame " << i;
    EXPECT_TRUE(want[i].bytes == got[i].bytes) << "frame " << i;
  }
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
}

TEST(QuickSyncDeinterlace, BusyDeinterlacerIsRetriedWithinABound) {
  const Clip clip = freshClip("busy_vpp", [](ClipSpec& s) { s.interlaced = 1; });
  PluginVideoHandle h = nullptr;
  ASSERT_EQ(0, plugin().create(&h));
  plugin().setDeinterlace(h, true);
  ASSERT_EQ(0, plugin().initialize(h));
  const std::vector<uint8_t> record = clip.avcRecord(4);
  ASSERT_EQ(0, plugin().decodeCodecConfig(h, record.data(), 0, uint32_t(record.size())));
  std::vector<std::vector<uint8_t>> keep;
  std::vector<Yv12Frame> got;
  feedUnits(h, clip, 0, 2, true, &keep, &got);
  const uint64_t before = mfx().count("MFXVideoVPP_RunFrameVPPAsync");
  mfx().fail("MFXVideoVPP_RunFrameVPPAsync", 1, 2, 1);
  feedUnits(h, clip, 2, 3, true, &keep, &got);  // returns: the retries are bounded
  const uint64_t retries = mfx().count("MFXVideoVPP_RunFrameVPPAsync") - before;
  EXPECT_GE(retries, 101u);
  EXPECT_LE(retries, 2 * 102u);
  mfx().clear_failures();
  feedUnits(h, clip, 3, clip.units.size(), true, &keep, &got);
  flushInto(h, &got);
  plugin().destroy(h);
  EXPECT_GE(got.size(), clip.units.size() - 2) << "decoding goes on after the bound";
}

TEST(QuickSyncHost, FlushAfterTheDecoderAskedForDataDrainsWhatItHolds) {
  // The last decode call ended on "more data"; the flush must still start
  // from "more surface" so the frames the decoder holds for reordering come out.
  const Clip clip = freshClip("flush", [](ClipSpec& s) { s.bframes = 3; });
  DecodeOptions opt;
  opt.decodeBeforeFlush = true;
  const DecodeResult got = decodeClip(clip, opt);
  expectSameFrames(referenceDecode(clip), got.frames);
}
