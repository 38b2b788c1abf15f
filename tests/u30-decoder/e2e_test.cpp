// The U30 decoder plug-in loaded by path and driven as the transcoder host
// drives it, on the card stand-in: MP4 clips made here by x264/x265, demuxed
// by libavformat, every decoded frame compared bit for bit with plain
// libavcodec decoding, with its timecode and frame type.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "u30_clips.h"

namespace {

using namespace u30clips;

// One clip and the way it is decoded. The name up to "_len" also names the clip handed to makeMp4,
// so cases that differ only in lengthSize share a clip name. lengthSize is the byte count of the
// length field in front of each NAL unit, and fourcc selects how frames come back.
struct ClipCase {
  std::string name;
  bool hevc;
  std::string size, params;
  unsigned lengthSize;
  PluginVideoFourCC fourcc;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ClipCase;
// without it a failing case is printed as raw bytes.
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class DecodeClip : public ::testing::TestWithParam<ClipCase> {
 protected:
  void SetUp() override { u30t::reset_card(); }
};

TEST_P(DecodeClip, MatchesLibavcodecFrameForFrame) {
  const ClipCase& c = GetParam();
  // "h264_232x130_len3" is cut to "h264_232x130"; a name without "_len" would be passed whole,
  // since rfind then gives npos.
  Mp4Clip clip = demux(makeMp4(c.name.substr(0, c.name.rfind("_len")), c.hevc, c.size, c.params, 14));
  const std::vector<Frame> want = referenceDecode(clip);
  // One frame per packet is required of the reference itself before anything is measured against
  // it.
  ASSERT_EQ(want.size(), clip.packets.size());
  // Keyed by timecode because packets arrive in decoding order and frames leave in display order,
  // so with B-frames an index would not match the two.
  std::map<int64_t, uint32_t> typeByPts;
  size_t bFrames = 0;
  for (const Frame& f : want) {
    typeByPts[f.timecode] = f.frameType;
    bFrames += f.frameType == 3;
  }
  // "bframes=0:slice-max-size=200" is found at position 0, which makes the right side false and
  // demands no B-frame; "bframes=2:..." gives npos and demands at least one.
  EXPECT_EQ(bFrames > 0, c.params.find("bframes=0") == std::string::npos) << "the clip is what its name says";
  // Done after the reference decode, so the expected frames come from the clip as demuxed and only
  // the plug-in sees the changed length fields.
  if (c.lengthSize != 4) clip = rewrap(clip, c.lengthSize);

  DecoderPlugin plugin;
  std::vector<Frame> got;
  std::vector<void*> handles;
  decodeClip(plugin, clip, c.fourcc, typeByPts, [&](const PluginVideoFrameBuffer& f) {
    EXPECT_EQ(f.fourcc, c.fourcc);
    bytes pixels;
    // HN12 frames arrive as a handle to card memory and have to be fetched for comparison; other
    // frames arrive as planes in host memory.
    if (c.fourcc == PLUGIN_VIDEO_FOURCC_HN12) {
      EXPECT_NE(f.handle, nullptr);
      pixels = deviceFramePixels(f.handle, f.width, f.height);
      handles.push_back(f.handle);
    } else {
      EXPECT_EQ(f.handle, nullptr);
      // Rows are padded to a multiple of 256 bytes, so a 232-pixel row takes at least 256; the
      // packing below uses the strides to leave the padding out.
      EXPECT_EQ(f.strides[0] % 256, 0);
      pixels = u30t::pack_nv12(f.planes[0], static_cast<size_t>(f.strides[0]), f.planes[1],
                               static_cast<size_t>(f.strides[1]), f.width, f.height);
    }
    got.push_back({f.timecode, f.frameType, f.width, f.height, pixels});
  });
  // Frames read out as handles stay on the card until the host releases them.
  EXPECT_EQ(u30sim_xvbm_total_outstanding(), handles.size());
  // The handles must be released before the idle check at the end, which would otherwise still
  // find their buffers in use.
  for (void* obj : handles) EXPECT_EQ(plugin.freeObject(nullptr, obj), 0);

  // Has to stop the test on a mismatch, because the loop indexes got up to the size of want.
  ASSERT_EQ(got.size(), want.size()) << "frames in and out";
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    EXPECT_EQ(got[k].timecode, want[k].timecode);
    EXPECT_EQ(got[k].frameType, want[k].frameType);
    EXPECT_EQ(got[k].width, want[k].width);
    EXPECT_EQ(got[k].height, want[k].height);
    // Compared as a bool so that a failure prints two words and not the buffers: a 232x130 frame
    // is 30160 luma and 15080 chroma bytes.
    EXPECT_TRUE(got[k].nv12 == want[k].nv12) << "pixels differ";
  }
  u30t::expect_card_idle();
  expectTrackerClean(u30t::reservation);
}

// Slices of at most 200 bytes fit the one-byte length field of the "_len1" cases, whose largest
// value is 255.
const char* kSmallSlices = "bframes=0:slice-max-size=200";
const char* kSmallSlicesB = "bframes=2:slice-max-size=200";

// 232x130 and 200x120 are not whole 16x16 macroblocks: H.264 codes them as 240x144 and 208x128, so
// the size and pixel checks also cover cropping. The case name becomes the gtest name, so it must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Clips, DecodeClip,
    ::testing::Values(ClipCase{"h264_232x130_len4", false, "232x130", kSmallSlices, 4, PLUGIN_VIDEO_FOURCC_NV12},
                      ClipCase{"h264_232x130_len3", false, "232x130", kSmallSlices, 3, PLUGIN_VIDEO_FOURCC_HN12},
                      ClipCase{"h264_232x130_len2", false, "232x130", kSmallSlices, 2, PLUGIN_VIDEO_FOURCC_NV12},
                      ClipCase{"h264_232x130_len1", false, "232x130", kSmallSlices, 1, PLUGIN_VIDEO_FOURCC_HN12},
                      ClipCase{"h264_bframes_200x120_len4", false, "200x120", kSmallSlicesB, 4, PLUGIN_VIDEO_FOURCC_HN12},
                      ClipCase{"h264_bframes_200x120_len1", false, "200x120", kSmallSlicesB, 1, PLUGIN_VIDEO_FOURCC_NV12},
                      ClipCase{"h265_232x136_len4", true, "232x136", "bframes=0", 4, PLUGIN_VIDEO_FOURCC_HN12},
                      ClipCase{"h265_bframes_232x136_len4", true, "232x136", "bframes=3", 4, PLUGIN_VIDEO_FOURCC_NV12}),
    [](const ::testing::TestParamInfo<ClipCase>& i) { return i.param.name; });

// The card decodes 4:2:0 only: a stream of another chroma format (4:0:0,
// 4:2:2, 4:4:4) starts, and the card refuses it at its first frame with its
// error status. The host sees the error flag and no frame, its flush ends,
// and nothing is left on the card.
struct ChromaCase {
  std::string name;
  bool hevc;
  std::string pixFmt;
  PluginVideoFourCC fourcc;
};

void PrintTo(const ChromaCase& c, std::ostream* os) { *os << c.name; }

class RefusedChroma : public ::testing::TestWithParam<ChromaCase> {
 protected:
  void SetUp() override { u30t::reset_card(); }
};

TEST_P(RefusedChroma, IsReportedWithoutAFrame) {
  const ChromaCase& c = GetParam();
  // Built from codec and pixel format, not from c.name, so the NV12 and HN12 cases of one format
  // use the same clip name.
  const std::string clipName = (c.hevc ? "h265_" : "h264_") + c.pixFmt + "_232x136";
  const Mp4Clip clip = demux(makeMp4(clipName, c.hevc, "232x136", "bframes=0", 6, c.pixFmt));
  ASSERT_EQ(clip.packets.size(), 6u);
  DecoderPlugin plugin;
  size_t frames = 0;
  bool sawError = false;
  // The type map is empty because no frame is expected.
  decodeClip(plugin, clip, c.fourcc, {}, [&](const PluginVideoFrameBuffer& f) {
    ++frames;
    // Should a frame come out after all, its handle is released so that the card checks below do
    // not fail as well.
    if (f.handle) {
      EXPECT_EQ(plugin.freeObject(nullptr, f.handle), 0);
    }
  }, &sawError);
  EXPECT_EQ(frames, 0u) << "a frame the card cannot decode was handed out";
  EXPECT_TRUE(sawError) << "the refusal reached the host";
  // The error flag alone could have another cause; the journal line ties it to the chroma format.
  EXPECT_NE(u30t::xma_journal().find("stream refused at its first frame: not 4:2:0"), std::string::npos)
      << u30t::xma_journal();
  u30t::expect_card_idle();
  expectTrackerClean(u30t::reservation);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, RefusedChroma,
    ::testing::Values(ChromaCase{"h264_gray_nv12", false, "gray", PLUGIN_VIDEO_FOURCC_NV12},
                      ChromaCase{"h264_gray_hn12", false, "gray", PLUGIN_VIDEO_FOURCC_HN12},
                      ChromaCase{"h264_yuv422p_nv12", false, "yuv422p", PLUGIN_VIDEO_FOURCC_NV12},
                      ChromaCase{"h264_yuv444p_hn12", false, "yuv444p", PLUGIN_VIDEO_FOURCC_HN12},
                      ChromaCase{"h265_gray_nv12", true, "gray", PLUGIN_VIDEO_FOURCC_NV12},
                      ChromaCase{"h265_gray_hn12", true, "gray", PLUGIN_VIDEO_FOURCC_HN12},
                      ChromaCase{"h265_yuv422p_hn12", true, "yuv422p", PLUGIN_VIDEO_FOURCC_HN12},
                      ChromaCase{"h265_yuv444p_nv12", true, "yuv444p", PLUGIN_VIDEO_FOURCC_NV12}),
    [](const ::testing::TestParamInfo<ChromaCase>& i) { return i.param.name; });

// The start values the card is given come from the stream's own record.
TEST(DecodeStart, CardSessionTakesTheStreamsSizeAndRate) {
  u30t::reset_card();
  Mp4Clip clip = demux(makeMp4("h264_232x130", false, "232x130", kSmallSlices, 14));
  DecoderPlugin plugin;
  PluginVideoHandle h = nullptr;
  ASSERT_EQ(plugin.create(&h), 0);
  // The reservation, codec and output format are set before decodeCodecConfig, because that call
  // starts the card session.
  plugin.setGPUID(h, u30t::reservation);
  plugin.setParameter(h, U30DecoderParameterId_Codec, 7);
  plugin.setParameter(h, U30DecoderParameterId_FourCC, PLUGIN_VIDEO_FOURCC_NV12);
  ASSERT_EQ(plugin.decodeCodecConfig(h, clip.extradata.data(), 0, static_cast<uint32_t>(clip.extradata.size())), 0);
  EXPECT_EQ(plugin.getFrameWidth(h), 232u);
  EXPECT_EQ(plugin.getFrameHeight(h), 130u);
  XmaDecoderProperties props{};
  // The session can be read here although no packet was sent, as the configuration record alone
  // opens it. A result of 0 ends the test before the zeroed props are compared.
  ASSERT_GT(u30sim_xma_session_props(U30SIM_DECODER, 0, &props, sizeof props), 0u);
  EXPECT_EQ(props.width, 232);
  EXPECT_EQ(props.height, 130);
  EXPECT_EQ(props.framerate.numerator, 25);
  EXPECT_EQ(props.framerate.denominator, 1);
  // Starts at 9 so that the 0 expected below can only have been written by the query.
  uint64_t zeroCopy = 9;
  EXPECT_EQ(u30sim_xma_session_param(U30SIM_DECODER, 0, "zero_copy", &zeroCopy), 0);
  EXPECT_EQ(zeroCopy, 0u);
  EXPECT_EQ(plugin.destroy(h), 0);
  u30t::expect_card_idle();
}

// Without a reservation the card refuses the start; the instance is freed
// all the same and nothing stays on the card.
TEST(DecodeStart, MissingReservationIsRefused) {
  u30t::reset_card();
  Mp4Clip clip = demux(makeMp4("h264_232x130", false, "232x130", kSmallSlices, 14));
  DecoderPlugin plugin;
  PluginVideoHandle h = nullptr;
  ASSERT_EQ(plugin.create(&h), 0);
  // Same set-up as the test above except that setGPUID is left out.
  plugin.setParameter(h, U30DecoderParameterId_Codec, 7);
  plugin.setParameter(h, U30DecoderParameterId_FourCC, PLUGIN_VIDEO_FOURCC_NV12);
  EXPECT_EQ(plugin.decodeCodecConfig(h, clip.extradata.data(), 0, static_cast<uint32_t>(clip.extradata.size())), -1);
  uint32_t flags = 0;
  // decode2 itself still returns 0 after the refused start; the failure shows in flags, which must
  // equal the error flag with no other bit set.
  EXPECT_EQ(plugin.decode2(h, &flags, false), 0);
  EXPECT_EQ(flags, U30D_FLAG_ERROR);
  EXPECT_EQ(plugin.destroy(h), 0);
  u30t::expect_card_idle();
}

}  // namespace
