// The decode pipeline over the scripted decoder table: hold-back and flush,
// read-frame requests, error flags, read-out, and who releases each frame.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "u30d_support.h"

namespace {

using namespace u30d_test;
using u30_fake::CallKind;
using u30_fake::DecodeAnswer;
using u30_fake::FrameRegistry;

// A unit accepted with a frame ready reads 0x03 | 0x04 = 0x07. The tests compare the whole word,
// so an unexpected extra bit fails them too.
constexpr uint32_t kTaken = 0x03, kReady = 0x04, kError = 0x40;

// One host cycle is add, decode and, when kReady is set, readOut. The helpers check that each
// plug-in call returns 0, so tests that expect another result call the plug-in function directly.
class Pipeline : public DecoderInstance {
 protected:
  // Loads one P unit (or key unit for frameType 1) with this timecode.
  void add(int64_t timecode, uint32_t frameType = 2) {
    // The low five bits of the first byte are the H.264 unit type: 0x65 gives 5 (IDR slice), 0x41
    // gives 1 (other slice), which B units (frameType 3) use as well. The last byte is the
    // timecode cut to eight bits, so units with different timecodes below 256 differ in content.
    unit_ = lp(4, {{static_cast<uint8_t>(frameType == 1 ? 0x65 : 0x41), 0x9A, static_cast<uint8_t>(timecode)}});
    // ASSERT_EQ leaves only this helper, not the calling test, which goes on after a failed add.
    ASSERT_EQ(u30d_qarvoVideoDecoder_addFrame(handle, unit_.data(), 0, static_cast<uint32_t>(unit_.size()), timecode,
                                              frameType),
              0);
  }
  uint32_t decode(bool flush = false) {
    // Preset to a value no test expects, so a decode2 that returns 0 without writing the flags is
    // noticed.
    uint32_t flags = 0xFFFF;
    EXPECT_EQ(u30d_qarvoVideoDecoder_decode2(handle, &flags, flush), 0);
    return flags;
  }
  PluginVideoFrameBuffer readOut() {
    PluginVideoFrameBuffer f{};
    // A non-zero start value, so that a later check for 0 proves the plug-in wrote the field.
    f.reserved = 77;
    EXPECT_EQ(u30d_qarvoVideoDecoder_getFrameBuffer(handle, &f), 0);
    return f;
  }
  // A member, so the bytes handed to addFrame stay in place after add returns, until the next add
  // replaces them.
  bytes unit_;
};

TEST_F(Pipeline, FirstThreeFramesAreHeldTheFourthReleasesTheFirst) {
  startH264(PLUGIN_VIDEO_FOURCC_NV12);
  for (int k = 0; k < 3; ++k) {
    add(k * 40);
    EXPECT_EQ(decode(), kTaken) << "call " << k;
  }
  add(120);
  // The fourth frame makes four in the queue; the oldest leaves and three stay. The stride of 256
  // checked below is the fake's width of 64 rounded up: (64 + 255) / 256 * 256.
  EXPECT_EQ(decode(), kTaken | kReady);
  const PluginVideoFrameBuffer f = readOut();
  EXPECT_EQ(f.timecode, 0);
  EXPECT_EQ(f.frameType, 2u);
  EXPECT_EQ(f.fourcc, PLUGIN_VIDEO_FOURCC_NV12);
  EXPECT_EQ(f.width, 64);
  EXPECT_EQ(f.height, 48);
  EXPECT_EQ(f.strides[0], 256);
  EXPECT_EQ(f.strides[1], 256);
  EXPECT_EQ(f.reserved, 0);
  EXPECT_EQ(f.handle, nullptr);
  // Three frames left: no read-frame request yet.
  EXPECT_EQ(dec()->countCalls(CallKind::ReadRequest), 0u);
}

TEST_F(Pipeline, OldestFrameComesOutWhenACallReceivesNone) {
  startH264(PLUGIN_VIDEO_FOURCC_NV12);
  for (int k = 0; k < 3; ++k) {
    add(k * 40);
    decode();
  }
  // Five bytes taken, no frame given. This is the only scripted answer, so a read request made in
  // the same decode gets the fallback's refusal and adds no frame.
  dec()->script.push_back(DecodeAnswer{5, false, 0});
  add(120);
  EXPECT_EQ(decode(), kTaken | kReady);
  EXPECT_EQ(readOut().timecode, 0);
}

TEST_F(Pipeline, LowQueueAsksForOneMoreFrame) {
  startH264(PLUGIN_VIDEO_FOURCC_NV12);
  for (int k = 0; k < 4; ++k) {
    add(k * 40);
    decode();
  }
  ASSERT_EQ(s()->frame_queue.size(), 3u);
  // The decoder keeps the next unit: queue goes to 2, a request follows and yields a frame.
  dec()->script.push_back(DecodeAnswer{5, false, 0});
  // Answers are used in call order: the one above goes to the unit, this one to the read request
  // inside the same decode2. Frame 40 leaves, 80 and 120 stay, and 999 joins them, which makes
  // three again.
  dec()->script.push_back(DecodeAnswer{0, true, 999});
  add(160);
  EXPECT_EQ(decode(), kTaken | kReady);
  EXPECT_EQ(readOut().timecode, 40);
  ASSERT_EQ(dec()->countCalls(CallKind::ReadRequest), 1u);
  EXPECT_EQ(dec()->calls.back().pts, -1);
  EXPECT_EQ(dec()->calls.back().dts, -1);
  EXPECT_EQ(s()->frame_queue.size(), 3u);
  // A refused request (nothing queued in the decoder) is ignored.
  dec()->script.push_back(DecodeAnswer{5, false, 0});
  // The negative status must not surface as kError. Frame 80 leaves and nothing replaces it, so
  // 120 and 999 remain.
  dec()->script.push_back(DecodeAnswer{-3021, false, 0});
  add(200);
  EXPECT_EQ(decode(), kTaken | kReady);
  EXPECT_EQ(s()->frame_queue.size(), 2u);
}

// A host flushes until no frame is reported: every frame of a short stream
// must reach it, also those the decoder only gives back while flushing.
TEST_F(Pipeline, ShortStreamFlushesEveryFrame) {
  startH264(PLUGIN_VIDEO_FOURCC_NV12);
  dec()->fallback = [](const u30_fake::DecodeCall& c) {
    DecodeAnswer a;
    a.status = static_cast<int32_t>(c.bytes.size());
    return a;  // the decoder holds both units until the end of the stream
  };
  add(0, 1);
  EXPECT_EQ(decode(), kTaken);
  add(40);
  EXPECT_EQ(decode(), kTaken);
  // Set only after both units were sent, so these frames can come back only during the flush. Once
  // they are used up, the fallback answers with status 0 and no frame, which ends the loop.
  dec()->script = {DecodeAnswer{0, true, 0}, DecodeAnswer{0, true, 40}};
  std::vector<int64_t> out;
  std::vector<uint32_t> types;
  // The bound keeps a plug-in that reports a ready frame forever from hanging the test.
  for (int guard = 0; guard < 10; ++guard) {
    const uint32_t flags = decode(true);
    EXPECT_EQ(flags & kTaken, kTaken);
    if (!(flags & kReady)) break;
    const PluginVideoFrameBuffer f = readOut();
    out.push_back(f.timecode);
    types.push_back(f.frameType);
  }
  EXPECT_EQ(out, (std::vector<int64_t>{0, 40}));
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(dec()->calls.back().kind, CallKind::EndOfStream);
}

TEST_F(Pipeline, FlushDrainsFramesHeldBack) {
  startH264(PLUGIN_VIDEO_FOURCC_HN12);
  // Two frames are fewer than the three held back, so neither decode reports one and only the
  // flush brings them out.
  add(0, 1);
  decode();
  add(40);
  decode();
  std::vector<int64_t> out;
  for (int guard = 0; guard < 10; ++guard) {
    if (!(decode(true) & kReady)) break;
    const PluginVideoFrameBuffer f = readOut();
    out.push_back(f.timecode);
    EXPECT_EQ(u30d_qarvoVideoDecoder_freeObject(handle, static_cast<xvcu_opaque_object*>(f.handle)), 0);
  }
  EXPECT_EQ(out, (std::vector<int64_t>{0, 40}));
  EXPECT_EQ(FrameRegistry::get().liveCount(), 0u);
}

TEST_F(Pipeline, ErrorsAreFlagged) {
  configure(PluginVideoCodecId_H264, PLUGIN_VIDEO_FOURCC_NV12);
  // decode2 itself still returns 0, which the helper checks; the failure shows only in the flags.
  EXPECT_EQ(decode(), kError) << "decoder not started";
  startH264(PLUGIN_VIDEO_FOURCC_NV12);
  // The fake hands out a frame only for a status of 0 or more, so the true here has no effect and
  // no handle is made.
  dec()->script.push_back(DecodeAnswer{-3013, true, 0});
  add(0);
  EXPECT_EQ(decode(), kError);
  dec()->script.push_back(DecodeAnswer{-3014, false, 0});
  // Unlike the failed unit above, a failed flush call still carries the taken bits beside the
  // error.
  EXPECT_EQ(decode(true), kTaken | kError);
  EXPECT_EQ(FrameRegistry::get().liveCount(), 0u) << "a failed call hands out no frame";
  // A null flags pointer is not written.
  EXPECT_EQ(u30d_qarvoVideoDecoder_decode2(handle, nullptr, false), 0);
}

TEST_F(Pipeline, SameUnitIsSentAgainUntilTheNextAddFrame) {
  startH264(PLUGIN_VIDEO_FOURCC_NV12);
  add(0);
  decode();
  decode();
  // Exactly two calls also shows that no read request was sent, although fewer than three frames
  // were queued.
  ASSERT_EQ(dec()->calls.size(), 2u);
  EXPECT_EQ(dec()->calls[0].bytes, dec()->calls[1].bytes);
  EXPECT_EQ(dec()->calls[1].kind, CallKind::Unit);
  EXPECT_EQ(dec()->calls[1].dts, -1);
}

TEST_F(Pipeline, DecodeBeforeAnyUnitSendsEndOfStream) {
  startH264(PLUGIN_VIDEO_FOURCC_NV12);
  uint32_t flags = 0;
  EXPECT_EQ(u30d_qarvoVideoDecoder_decode(handle, &flags), 0);
  EXPECT_EQ(flags, kTaken);
  ASSERT_EQ(dec()->calls.size(), 1u);
  EXPECT_EQ(dec()->calls[0].kind, CallKind::EndOfStream);
  EXPECT_EQ(dec()->calls[0].pts, 0);
}

TEST_F(Pipeline, FrameIsReadOutOnce) {
  startH264(PLUGIN_VIDEO_FOURCC_NV12);
  PluginVideoFrameBuffer f{};
  EXPECT_EQ(u30d_qarvoVideoDecoder_getFrameBuffer(handle, &f), -1);
  for (int k = 0; k < 4; ++k) {
    add(k * 40);
    decode();
  }
  EXPECT_EQ(u30d_qarvoVideoDecoder_getFrameBuffer(handle, &f), 0);
  EXPECT_EQ(u30d_qarvoVideoDecoder_getFrameBuffer(handle, &f), -1);
  EXPECT_EQ(u30d_qarvoVideoDecoder_getFrameBuffer(handle, nullptr), -1);
}

TEST_F(Pipeline, Nv12PlanesLiveUntilTheNextDecode) {
  startH264(PLUGIN_VIDEO_FOURCC_NV12);
  for (int k = 0; k < 4; ++k) {
    add(k * 40);
    decode();
  }
  const PluginVideoFrameBuffer f = readOut();
  ASSERT_NE(f.planes[0], nullptr);
  ASSERT_NE(f.planes[1], nullptr);
  // Used only as a lookup key, so it may outlive the release. The registry keeps released handles
  // allocated until reset, so a later frame cannot take this address and look like the old one.
  const xvcu_opaque_object* owner = s()->current_frame->video_object;
  EXPECT_TRUE(FrameRegistry::get().isLive(owner));
  // The fake fills the whole luma plane with one value, so the first pixel must equal the last
  // visible one, row 47 and column 63 at a stride of 256.
  EXPECT_EQ(f.planes[0][0], f.planes[0][256 * 47 + 63]) << "the planes are readable";
  add(160);
  decode();
  EXPECT_FALSE(FrameRegistry::get().isLive(owner)) << "the next decode frees the frame read out";
  // A frame the host did not read out is freed just the same.
  const xvcu_opaque_object* unread = s()->current_frame->video_object;
  add(200);
  decode();
  EXPECT_FALSE(FrameRegistry::get().isLive(unread));
}

TEST_F(Pipeline, Hn12HandleIsReleasedOnceByTheHost) {
  startH264(PLUGIN_VIDEO_FOURCC_HN12);
  for (int k = 0; k < 4; ++k) {
    add(k * 40);
    decode();
  }
  const PluginVideoFrameBuffer f = readOut();
  EXPECT_EQ(f.fourcc, PLUGIN_VIDEO_FOURCC_HN12);
  ASSERT_NE(f.handle, nullptr);
  add(160);
  decode();
  EXPECT_TRUE(FrameRegistry::get().isLive(f.handle)) << "a frame read out belongs to the host";
  // Released through any instance (or none): the handle argument is not used.
  EXPECT_EQ(u30d_qarvoVideoDecoder_freeObject(nullptr, static_cast<xvcu_opaque_object*>(f.handle)), 0);
  // The release clears only the pointer variable it is given; the copy in f.handle keeps the
  // address and still serves for the lookup.
  EXPECT_FALSE(FrameRegistry::get().isLive(f.handle));
  EXPECT_EQ(u30d_qarvoVideoDecoder_freeObject(handle, nullptr), 0);
}

TEST_F(Pipeline, Hn12FrameNotReadOutIsReleasedByThePlugin) {
  startH264(PLUGIN_VIDEO_FOURCC_HN12);
  for (int k = 0; k < 4; ++k) {
    add(k * 40);
    decode();
  }
  // Ownership passes to the host in getFrameBuffer, not when kReady is reported, so this frame is
  // still the plug-in's to release.
  const xvcu_opaque_object* unread = s()->current_frame->video_object;
  add(160);
  decode();
  EXPECT_FALSE(FrameRegistry::get().isLive(unread));
}

TEST_F(Pipeline, DestroyReleasesHeldFramesButNotTheHosts) {
  startH264(PLUGIN_VIDEO_FOURCC_HN12);
  for (int k = 0; k < 4; ++k) {
    add(k * 40);
    decode();
  }
  const PluginVideoFrameBuffer f = readOut();
  add(160);
  decode();  // one more frame queued, one ready and not read out
  // Frame 0 is with the host, 40 is ready, and 80, 120 and 160 are queued.
  EXPECT_GE(FrameRegistry::get().liveCount(), 4u);
  // Fetched before the destroy and readable after it, because the registry of tables keeps each
  // one until reset.
  auto* fake = dec();
  EXPECT_EQ(u30d_qarvoVideoDecoder_destroy(handle), 0);
  handle = nullptr;
  EXPECT_EQ(fake->close_calls, 1u);
  EXPECT_EQ(FrameRegistry::get().liveCount(), 1u) << "only the host's frame is left";
  EXPECT_TRUE(FrameRegistry::get().isLive(f.handle));
  EXPECT_EQ(u30d_qarvoVideoDecoder_freeObject(nullptr, static_cast<xvcu_opaque_object*>(f.handle)), 0);
  EXPECT_EQ(FrameRegistry::get().liveCount(), 0u);
}

TEST_F(Pipeline, FrameTypeByPresentationTimecode) {
  startH264(PLUGIN_VIDEO_FOURCC_NV12);
  // Decode order 0 (key), 80 (P), 40 (B), 120 (P), 160 (B): the decoder gives
  // frames back in presentation order, the last two (and one it made up) at the end.
  std::map<int64_t, int64_t> frameFor = {{0, 0}, {40, 40}, {120, 80}, {160, 120}};
  // Shared because std::function may copy the lambda, and all copies must drain one list. The
  // captures are by value since the fake can outlive this test's locals.
  auto pending = std::make_shared<std::deque<int64_t>>(std::deque<int64_t>{160, 7777});
  dec()->fallback = [frameFor, pending](const u30_fake::DecodeCall& c) {
    DecodeAnswer a;
    if (c.kind == CallKind::Unit) {
      a.status = static_cast<int32_t>(c.bytes.size());
      auto it = frameFor.find(c.pts);
      // Units 0, 80, 40, 120 and 160 give back frames 0, none, 40, 80 and 120.
      if (it != frameFor.end()) a = DecodeAnswer{a.status, true, it->second};
    } else if (c.kind == CallKind::ReadRequest) {
      a.status = -3021;
    } else if (!pending->empty()) {
      a = DecodeAnswer{0, true, pending->front()};
      pending->pop_front();
    }
    return a;
  };
  std::vector<std::pair<int64_t, uint32_t>> got;
  auto collect = [&](uint32_t flags) {
    if (!(flags & kReady)) return false;
    const PluginVideoFrameBuffer f = readOut();
    got.push_back({f.timecode, f.frameType});
    return true;
  };
  const std::pair<int64_t, uint32_t> units[] = {{0, 1}, {80, 2}, {40, 3}, {120, 2}, {160, 3}};
  for (auto [tc, type] : units) {
    add(tc, type);
    collect(decode());
  }
  for (int guard = 0; guard < 10 && collect(decode(true)); ++guard) {
  }
  // Types must be looked up by the frame's timecode, not taken from the unit just sent: frame 120
  // arrives with the B unit 160 and still has type 2. No unit had timecode 7777, so its type is 0.
  const std::vector<std::pair<int64_t, uint32_t>> want = {{0, 1}, {40, 3}, {80, 2}, {120, 2}, {160, 3}, {7777, 0}};
  EXPECT_EQ(got, want);
}

TEST_F(Pipeline, UnitAssembledToNothingSendsEndOfStream) {
  startH264(PLUGIN_VIDEO_FOURCC_NV12);
  // Loads a real unit first, so the end-of-stream call below shows that the failed addFrame
  // dropped it rather than leaving it to be sent again.
  add(0);
  // A unit that assembles to nothing leaves nothing loaded (addFrame says -1),
  // so the next decode sends the end-of-stream unit, as before any addFrame.
  const bytes none = {0, 0, 0, 0};
  ASSERT_EQ(u30d_qarvoVideoDecoder_setParameterValueLong(handle, U30DecoderParameterId_Codec, 12), 0);
  EXPECT_EQ(u30d_qarvoVideoDecoder_addFrame(handle, none.data(), 0, 4, 0, 2), -1);
  EXPECT_EQ(decode(), kTaken) << "nothing loaded: the end-of-stream unit";
  EXPECT_EQ(dec()->calls.back().kind, CallKind::EndOfStream);
}

}  // namespace
