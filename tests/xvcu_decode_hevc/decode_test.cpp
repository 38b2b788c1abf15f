// Decoding for real through the decoder table on the card stand-in, judged
// by plain libavcodec decoding of the same access units with the same pts.
#include <gtest/gtest.h>

#include <chrono>

#include "decoder_support.h"

namespace {

using namespace u30t;

struct decode_case {
  const char* name;
  bool hevc;
  const char* codec_params;
  xvcu_video_format format;
  int64_t first_pts;
};

void PrintTo(const decode_case& c, std::ostream* os) { *os << c.name; }

class DecodeForReal : public ::testing::TestWithParam<decode_case> {
 protected:
  void SetUp() override { reset_card(); }
};

clip clip_of(const decode_case& c) {
  const bool bframes = std::string(c.codec_params).find("bframes=0") == std::string::npos;
  return make_clip(std::string(c.hevc ? "hevc" : "h264") + (bframes ? "_b" : "_nob"), c.hevc, 352, 288, 24,
                   c.codec_params);
}

TEST_P(DecodeForReal, FramesMatchLibavcodecBitExactlyAndNothingIsLeft) {
  const decode_case& param = GetParam();
  const clip c = clip_of(param);
  ASSERT_GE(c.units.size(), 24u);
  const std::vector<int64_t> pts = pts_from(param.first_pts, c.units.size());
  {
    decoder d;
    ASSERT_EQ(d.init(params_for(c, param.format)), 0);
    std::vector<nv12_frame> frames = decode_all(d, c, pts);
    expect_same_frames(frames, reference_decode(c, pts));
    EXPECT_EQ(d.close(), 0);
  }
  expect_card_idle();
}

const decode_case decode_cases[] = {
    {"h264_host", false, "bframes=0", yuv_nv12, 0},
    {"h264_bframes_host", false, "bframes=3:b-pyramid=normal", yuv_nv12, 0},
    {"h264_device", false, "bframes=0", yuv_xvcu_nv12, 0},
    {"h264_bframes_device_pts_5e9", false, "bframes=3:b-pyramid=normal", yuv_xvcu_nv12, 5000000000},
    {"hevc_host", true, "bframes=0", yuv_nv12, 0},
    {"hevc_bframes_host_pts_5e9", true, "bframes=4", yuv_nv12, 5000000000},
    {"hevc_device", true, "bframes=0", yuv_xvcu_nv12, 0},
    {"hevc_bframes_device", true, "bframes=4", yuv_xvcu_nv12, 0},
};

INSTANTIATE_TEST_SUITE_P(Clips, DecodeForReal, ::testing::ValuesIn(decode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class Decoding : public ::testing::Test {
 protected:
  void SetUp() override { reset_card(); }
  clip h264 = make_clip("h264_b", false, 352, 288, 24, "bframes=3:b-pyramid=normal");
};

// The card sees relative presentation times; the caller gets absolute ones back.
TEST_F(Decoding, PtsGoToTheCardRelativeToTheFirstAndComeBackAbsolute) {
  decoder d;
  ASSERT_EQ(d.init(params_for(h264, yuv_nv12)), 0);
  std::vector<nv12_frame> frames = decode_all(d, h264, pts_from(5000000000, h264.units.size()));
  std::string journal = xma_journal();
  EXPECT_EQ(d.close(), 0);
  // The end marker is an empty record with pts -1.
  EXPECT_NE(journal.find("xma_dec_session_send_data size=0 eof=1 pts=-1 -> 0"), std::string::npos);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().pts, 5000000000);
  for (const nv12_frame& f : frames) EXPECT_GE(f.pts, 5000000000);
  // The first unit went as pts 0, the second as 33: nothing near 5e9 reached the card.
  EXPECT_NE(journal.find("eof=0 pts=0 "), std::string::npos) << journal.substr(0, 2000);
  EXPECT_NE(journal.find("eof=0 pts=33 "), std::string::npos);
  EXPECT_EQ(journal.find("pts=5000000"), std::string::npos);
}

// A stream that starts with non-IDR units: they are dropped until the first
// IDR, the card sees nothing of them, and decoding then starts cleanly.
TEST_F(Decoding, UnitsBeforeTheFirstIdrAreDroppedUnsent) {
  clip c = make_clip("h264_gop8", false, 352, 288, 24, "bframes=0:keyint=8:min-keyint=8:scenecut=0");
  decoder d;
  ASSERT_EQ(d.init(params_for(c, yuv_nv12)), 0);
  std::vector<nv12_frame> frames;
  // Units 1 .. 7 are P frames; unit 8 is the next IDR.
  for (size_t i = 1; i < c.units.size(); ++i) {
    xvcu_video_buffer out;
    int32_t got = 0;
    ASSERT_EQ(d.decode(&c.units[i], static_cast<int64_t>(i), out, got), static_cast<int32_t>(c.units[i].size()));
    if (i < 8) {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(u30sim_xma_call_count("xma_dec_session_send_data"), 0u) << "unit " << i << " reached the card";
    }
    if (got == 1) keep(frames, out);
  }
  drain(d, frames);
  EXPECT_EQ(d.close(), 0);
  clip tail = c;
  tail.units.assign(c.units.begin() + 8, c.units.end());
  std::vector<int64_t> pts;
  for (size_t i = 8; i < c.units.size(); ++i) pts.push_back(static_cast<int64_t>(i));
  expect_same_frames(frames, reference_decode(tail, pts));
  expect_card_idle();
}

struct idr_case {
  const char* name;
  bool hevc;
  uint8_t header;  // the NAL header byte after the start code
  bool starts;
};

void PrintTo(const idr_case& c, std::ostream* os) { *os << c.name; }

class FirstIdrGate : public ::testing::TestWithParam<idr_case> {
 protected:
  void SetUp() override { reset_card(); }
};

TEST_P(FirstIdrGate, OnlyAnIdrOrHevcIrapStartsTheStream) {
  const idr_case& param = GetParam();
  clip c{param.hevc, 352, 288, {}, {}};
  // A unit with a three-byte start code at an odd offset, then garbage.
  bytes unit = {0x09, 0x00, 0x00, 0x01, param.header, 0x01, 0xAF, 0x09, 0x40, 0x11, 0x22};
  decoder d;
  ASSERT_EQ(d.init(params_for(c, yuv_nv12)), 0);
  xvcu_video_buffer out;
  int32_t got = 0;
  EXPECT_EQ(d.decode(&unit, 0, out, got), static_cast<int32_t>(unit.size()));
  EXPECT_EQ(got, 0);
  EXPECT_EQ(u30sim_xma_call_count("xma_dec_session_send_data"), param.starts ? 1u : 0u);
  EXPECT_EQ(d.close(), 0);
}

const idr_case idr_cases[] = {
    {"h264_slice_dropped", false, 0x41, false}, {"h264_idr_starts", false, 0x65, true},
    {"h264_sps_dropped", false, 0x67, false},   {"hevc_trail_dropped", true, 1 << 1, false},
    {"hevc_bla16_dropped", true, 16 << 1, false}, {"hevc_bla18_dropped", true, 18 << 1, false},
    {"hevc_idr19_starts", true, 19 << 1, true}, {"hevc_idr20_starts", true, 20 << 1, true},
    {"hevc_cra21_starts", true, 21 << 1, true},
};

INSTANTIATE_TEST_SUITE_P(Units, FirstIdrGate, ::testing::ValuesIn(idr_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// With the card answering try-again to every send, each call keeps a copy
// and returns the unit's size; past ten copies each call tries the oldest
// twice, 1 ms apart. Once the card takes data again, read-frame requests
// and end of stream bring every frame out, none lost, none reordered.
TEST_F(Decoding, TryAgainStormQueuesThenDrainsEveryFrame) {
  decoder d;
  ASSERT_EQ(d.init(params_for(h264, yuv_nv12)), 0);
  const std::vector<int64_t> pts = pts_from(0, h264.units.size());
  std::vector<nv12_frame> frames;
  u30sim_xma_fail("xma_dec_session_send_data", 1, XMA_TRY_AGAIN, 1);
  const size_t stormed = 14;
  for (size_t i = 0; i < stormed; ++i) {
    xvcu_video_buffer out;
    int32_t got = 0;
    const uint64_t sends = u30sim_xma_call_count("xma_dec_session_send_data");
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(d.decode(&h264.units[i], pts[i], out, got), static_cast<int32_t>(h264.units[i].size()));
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, 0);
    // One send of the oldest copy per call; two more tries with a 1 ms
    // sleep each once more than ten copies wait.
    const uint64_t expected = i + 1 > 11 ? 3 : 1;
    EXPECT_EQ(u30sim_xma_call_count("xma_dec_session_send_data") - sends, expected) << "call " << i;
    if (expected == 3) {
      EXPECT_GE(spent, std::chrono::milliseconds(2));
    }
  }
  u30sim_xma_clear_failures();
  for (size_t i = stormed; i < h264.units.size(); ++i) {
    xvcu_video_buffer out;
    int32_t got = 0;
    ASSERT_EQ(d.decode(&h264.units[i], pts[i], out, got), static_cast<int32_t>(h264.units[i].size()));
    if (got == 1) keep(frames, out);
  }
  for (int request = 0; request < 64; ++request) {
    xvcu_video_buffer out;
    int32_t got = 0;
    int32_t status = d.read_request(out, got);
    if (status == xvcu_err_video_no_nal) break;
    ASSERT_EQ(status, 0);
    if (got == 1) keep(frames, out);
  }
  drain(d, frames);
  expect_same_frames(frames, reference_decode(h264, pts));
  EXPECT_EQ(d.close(), 0);
  expect_card_idle();
}

// A card that takes nothing counts as try-again (the unit waits in the
// queue); a card that takes part of a unit gets the rest, and only the rest,
// later. Nothing is sent twice and the frames stay exact.
TEST_F(Decoding, PartTakenUnitsAreResumedWhereTheCardStopped) {
  decoder d;
  ASSERT_EQ(d.init(params_for(h264, yuv_nv12)), 0);
  const std::vector<int64_t> pts = pts_from(0, h264.units.size());
  u30sim_xma_fail("dec.take", 1, 0, 0);    // the IDR's first send: nothing taken
  u30sim_xma_fail("dec.take", 2, 100, 0);  // its second: 100 bytes
  u30sim_xma_fail("dec.take", 3, 0, 0);    // its third: nothing again
  u30sim_xma_fail("dec.take", 6, 7, 0);
  std::vector<nv12_frame> frames;
  uint64_t offered = 0;
  for (size_t i = 0; i < h264.units.size(); ++i) {
    xvcu_video_buffer out;
    int32_t got = 0;
    ASSERT_EQ(d.decode(&h264.units[i], pts[i], out, got), static_cast<int32_t>(h264.units[i].size()));
    offered += h264.units[i].size();
    if (got == 1) keep(frames, out);
  }
  for (int request = 0; request < 64; ++request) {
    xvcu_video_buffer out;
    int32_t got = 0;
    if (d.read_request(out, got) != 0) break;
    if (got == 1) keep(frames, out);
  }
  drain(d, frames);
  expect_same_frames(frames, reference_decode(h264, pts));
  EXPECT_EQ(u30sim_xma_misuse_count(), 0u) << xma_misuse();
  EXPECT_EQ(d.close(), 0);
  expect_card_idle();
}

// End of stream on a card that never says it is drained returns the
// end-of-stream error after a few seconds instead of hanging; a slow card
// that needs many polls loses no frame.
TEST_F(Decoding, EndOfStreamWaitsForASlowCardButNotForeverForAStuckOne) {
  decoder d;
  ASSERT_EQ(d.init(params_for(h264, yuv_nv12)), 0);
  const std::vector<int64_t> pts = pts_from(0, h264.units.size());
  std::vector<nv12_frame> frames;
  for (size_t i = 0; i < h264.units.size(); ++i) {
    xvcu_video_buffer out;
    int32_t got = 0;
    ASSERT_EQ(d.decode(&h264.units[i], pts[i], out, got), static_cast<int32_t>(h264.units[i].size()));
    if (got == 1) keep(frames, out);
  }
  // Slow: the first 40 polls of the drain say try again.
  const uint64_t recvs = u30sim_xma_call_count("xma_dec_session_recv_frame");
  for (uint32_t k = 1; k <= 40; ++k) u30sim_xma_fail("xma_dec_session_recv_frame", k, XMA_TRY_AGAIN, 0);
  drain(d, frames);
  EXPECT_GT(u30sim_xma_call_count("xma_dec_session_recv_frame") - recvs, 40u);
  expect_same_frames(frames, reference_decode(h264, pts));
  // Stuck: every poll says try again.
  u30sim_xma_fail("xma_dec_session_recv_frame", 1, XMA_TRY_AGAIN, 1);
  auto start = std::chrono::steady_clock::now();
  xvcu_video_buffer out;
  int32_t got = -1;
  EXPECT_EQ(d.decode(nullptr, 0, out, got), xvcu_err_dec_send_data);
  EXPECT_EQ(got, 0);
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, std::chrono::seconds(2));
  EXPECT_LE(spent, std::chrono::seconds(10));
  u30sim_xma_clear_failures();
  EXPECT_EQ(d.close(), 0);
  expect_card_idle();
}

// After an end of stream the session takes data again: the same stream a
// second time decodes to the same frames; so does a second session on the
// same table after close.
TEST_F(Decoding, DataIsAcceptedAgainAfterEndOfStreamAndAfterReinit) {
  decoder d;
  ASSERT_EQ(d.init(params_for(h264, yuv_xvcu_nv12)), 0);
  const std::vector<int64_t> pts = pts_from(0, h264.units.size());
  const std::vector<nv12_frame> want = reference_decode(h264, pts);
  expect_same_frames(decode_all(d, h264, pts), want);
  expect_same_frames(decode_all(d, h264, pts), want);
  EXPECT_EQ(d.close(), 0);
  ASSERT_EQ(d.init(params_for(h264, yuv_xvcu_nv12)), 0);
  expect_same_frames(decode_all(d, h264, pts), want);
  EXPECT_EQ(d.close(), 0);
  expect_card_idle();
}

// After the first frame a receive is tried up to recv_wait_delay times (24 at
// 30 frames per second) while the card answers try-again. Once an end of
// stream has drained the card, a new stream refills it as at the start of
// the session: one attempt per call until its first frame.
TEST_F(Decoding, ReceiveWaitsOnlyOnACardThatHasStartedHandingOutFrames) {
  decoder d;
  ASSERT_EQ(d.init(params_for(h264, yuv_xvcu_nv12)), 0);
  auto receives_of = [&](const bytes& unit, int64_t pts, int32_t& got) {
    const uint64_t before = u30sim_xma_call_count("xma_dec_session_recv_frame");
    xvcu_video_buffer out;
    EXPECT_EQ(d.decode(&unit, pts, out, got), static_cast<int32_t>(unit.size()));
    if (got == 1) release(out);
    return u30sim_xma_call_count("xma_dec_session_recv_frame") - before;
  };
  int32_t got = 0;
  EXPECT_EQ(receives_of(h264.units[0], 0, got), 1u) << "before the first frame";
  size_t next = 1;
  for (; got == 0 && next < h264.units.size(); ++next) receives_of(h264.units[next], static_cast<int64_t>(next) * 33, got);
  ASSERT_EQ(got, 1);
  u30sim_xma_fail("xma_dec_session_recv_frame", 1, XMA_TRY_AGAIN, 1);
  EXPECT_EQ(receives_of(h264.units[next], static_cast<int64_t>(next) * 33, got), 24u) << "after the first frame";
  u30sim_xma_clear_failures();
  for (++next; next < h264.units.size(); ++next) receives_of(h264.units[next], static_cast<int64_t>(next) * 33, got);
  std::vector<nv12_frame> frames;
  drain(d, frames);
  EXPECT_EQ(receives_of(h264.units[0], 0, got), 1u) << "a new stream after the drain";
  EXPECT_EQ(got, 0);
  drain(d, frames);
  EXPECT_EQ(d.close(), 0);
  expect_card_idle();
}

// 10-bit frames stay in device memory, in the card's 10-bit NV12 layout:
// three samples in the low 30 bits of each 32-bit word, chroma interleaved.
// Unpacked, they are libavcodec's samples.
TEST_F(Decoding, TenBitFramesInDeviceMemoryHoldLibavcodecsSamples) {
  clip c = make_clip("hevc_main10", true, 352, 288, 6, "bframes=0", "yuv420p10le");
  xvcu_decode_param p = params_for(c, yuv_xvcu_nv12);
  p.bits_per_raw_sample = 10;
  decoder d;
  ASSERT_EQ(d.init(p), 0);
  // The reference: plain libavcodec's 10-bit samples of each frame.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* ref = av_frame_alloc();
  std::vector<std::vector<uint16_t>> want;
  auto keep_reference = [&] {
    while (avcodec_receive_frame(ctx, ref) == 0) {
      std::vector<uint16_t> samples;
      for (int y = 0; y < ref->height; ++y)
        for (int x = 0; x < ref->width; ++x) samples.push_back(reinterpret_cast<uint16_t*>(ref->data[0] + y * ref->linesize[0])[x]);
      for (int y = 0; y < ref->height / 2; ++y)
        for (int x = 0; x < ref->width / 2; ++x) {
          samples.push_back(reinterpret_cast<uint16_t*>(ref->data[1] + y * ref->linesize[1])[x]);
          samples.push_back(reinterpret_cast<uint16_t*>(ref->data[2] + y * ref->linesize[2])[x]);
        }
      want.push_back(std::move(samples));
      av_frame_unref(ref);
    }
  };
  std::vector<std::vector<uint16_t>> got_frames;
  auto unpack = [&](xvcu_video_buffer& out) {
    auto* handle = static_cast<xvcu_xma_buffer_opaque*>(out.video_object);
    ASSERT_NE(handle, nullptr);
    XmaFrame* frame = handle->get_object();
    EXPECT_EQ(frame->frame_props.format, XMA_VCU_NV12_10LE32_FMT_TYPE);
    size_t size = 0;
    uint32_t stride = 0, rows = 0;
    const uint8_t* host = u30sim_xvbm_buffer_host(frame->data[0].buffer, &size, &stride, &rows);
    ASSERT_NE(host, nullptr);
    std::vector<uint16_t> samples;
    auto row_samples = [&](const uint8_t* row, int count) {
      for (int i = 0; i < count; ++i) {
        uint32_t word = reinterpret_cast<const uint32_t*>(row)[i / 3];
        samples.push_back(static_cast<uint16_t>((word >> (10 * (i % 3))) & 0x3FF));
      }
    };
    for (int y = 0; y < c.height; ++y) row_samples(host + size_t{stride} * y, c.width);
    for (int y = 0; y < c.height / 2; ++y) row_samples(host + size_t{stride} * (rows + y), c.width);
    got_frames.push_back(std::move(samples));
    release(out);
  };
  for (size_t i = 0; i < c.units.size(); ++i) {
    av_new_packet(packet, static_cast<int>(c.units[i].size()));
    std::copy(c.units[i].begin(), c.units[i].end(), packet->data);
    avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    keep_reference();
    xvcu_video_buffer out;
    int32_t got = 0;
    ASSERT_EQ(d.decode(&c.units[i], static_cast<int64_t>(i), out, got), static_cast<int32_t>(c.units[i].size()));
    if (got == 1) unpack(out);
  }
  avcodec_send_packet(ctx, nullptr);
  keep_reference();
  for (int call = 0; call < 16; ++call) {
    xvcu_video_buffer out;
    int32_t got = 0;
    ASSERT_EQ(d.decode(nullptr, 0, out, got), 0);
    if (got != 1) break;
    unpack(out);
  }
  ASSERT_EQ(got_frames.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got_frames[i] == want[i]) << "frame " << i;
  av_frame_free(&ref);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  EXPECT_EQ(d.close(), 0);
  expect_card_idle();
}

// The diagnostic lines: frame-rate statistics every 300 frames with
// XILINX_DECODER_FPS, and the error line after every 30 end-of-stream calls
// in a row without a frame.
TEST_F(Decoding, FrameRateStatisticsAndTheEndOfStreamErrorLine) {
  clip c = make_clip("h264_tiny_320", false, 176, 144, 320, "bframes=0");
  setenv("XILINX_DECODER_FPS", "", 1);
  testing::internal::CaptureStdout();
  {
    decoder d;
    ASSERT_EQ(d.init(params_for(c, yuv_nv12)), 0);
    std::vector<nv12_frame> frames = decode_all(d, c, pts_from(0, c.units.size()));
    EXPECT_EQ(frames.size(), 320u);
    for (int call = 0; call < 61; ++call) {
      xvcu_video_buffer out;
      int32_t got = 0;
      ASSERT_EQ(d.decode(nullptr, 0, out, got), 0);
      EXPECT_EQ(got, 0);
    }
    EXPECT_EQ(d.close(), 0);
  }
  unsetenv("XILINX_DECODER_FPS");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("PoolId = 3, Average FPS = "), std::string::npos);
  EXPECT_NE(out.find(", Windows FPS = "), std::string::npos);
  size_t lines = 0;
  for (size_t at = out.find("Decoder EOF doesn't return ready frame after receiving NAL count = "); at != std::string::npos;
       at = out.find("Decoder EOF doesn't return ready frame after receiving NAL count = ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << "at 30 and 60 calls without a frame";
  expect_card_idle();
}

// When the units taken run 40 ahead of the frames handed out, the delay
// warning comes once (and, for device frames, the pool's tracker report);
// it stays quiet while the difference does not change.
TEST_F(Decoding, DelayWarningComesOnceWhenFramesFallBehind) {
  clip c = make_clip("h264_tiny_320", false, 176, 144, 320, "bframes=0");
  testing::internal::CaptureStdout();
  {
    decoder d;
    ASSERT_EQ(d.init(params_for(c, yuv_xvcu_nv12)), 0);
    std::vector<nv12_frame> frames;
    size_t i = 0;
    auto feed = [&](size_t count) {
      for (size_t k = 0; k < count; ++k, ++i) {
        xvcu_video_buffer out;
        int32_t got = 0;
        ASSERT_EQ(d.decode(&c.units[i], static_cast<int64_t>(i), out, got), static_cast<int32_t>(c.units[i].size()));
        if (got == 1) keep(frames, out);
      }
    };
    feed(1);
    ASSERT_EQ(frames.size(), 1u);
    u30sim_xma_fail("xma_dec_session_recv_frame", 1, XMA_TRY_AGAIN, 1);
    feed(40);
    u30sim_xma_clear_failures();
    feed(20);
    drain(d, frames);
    EXPECT_EQ(d.close(), 0);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string warning = "Frames (encoded - decoded) delay increase detected, nal_frame_count - frame_count = ";
  EXPECT_NE(out.find(warning + "40"), std::string::npos) << out.substr(0, 1000);
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << "only once";
  EXPECT_NE(out.find("XVCU Decoder check if XBO buffers leak - "), std::string::npos);
  expect_card_idle();
}

}  // namespace
