// The synthetic backend's H.264 decoded by libavcodec: every picture decodes
// without a complaint, in display order, with the type the backend reported;
// intra pictures give back the input exactly, a P picture repeats the
// reference before it, a B picture is the rounded average of the references
// on either side.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend.h"
#include "h264_writer.h"

namespace {

using simnvenc::Coded;
using simnvenc::Picture;
using simnvenc::Settings;

// One picture as tightly packed 4:2:0 planes, used for inputs and decoded output alike. Equality
// covers the size as well as the samples, so two pictures with equal bytes but other dimensions
// differ.
struct Plane3 {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
  bool operator==(const Plane3& o) const { return w == o.w && h == o.h && y == o.y && u == o.u && v == o.v; }
};

// Content that changes per frame and holds runs of zero bytes followed by
// small values, so the payload needs emulation prevention.
Plane3 content(uint32_t w, uint32_t h, uint32_t n) {
  Plane3 p;
  p.w = w;
  p.h = h;
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  auto fill = [&](std::vector<uint8_t>& plane, uint32_t pw, uint32_t ph, uint32_t seed) {
    plane.resize(size_t(pw) * ph);
    // Each plane gets its own seed, so swapped planes do not compare equal. The arithmetic is
    // unsigned and wraps, and the result depends only on size, plane and n, so a failing picture
    // can be made again.
    uint32_t x = seed * 2654435761u + n * 40503u + 1;
    for (uint32_t r = 0; r < ph; ++r)
      for (uint32_t c = 0; c < pw; ++c) {
        x = x * 1664525u + 1013904223u;
        uint8_t v = static_cast<uint8_t>(x >> 24);
        // For n = 0, row 0 is all zero and row 1 runs 0, 1, 2, 3, 0, 1 and so on. Written one
        // after the other they give the bytes 00 00 01, which may not appear unescaped inside a
        // NAL unit. The two rows move with n.
        if ((r + n) % 5 == 0) v = 0;
        if ((r + n) % 5 == 1) v = static_cast<uint8_t>(c & 3);
        plane[size_t(r) * pw + c] = v;
      }
  };
  fill(p.y, w, h, 1);
  fill(p.u, cw, ch, 2);
  fill(p.v, cw, ch, 3);
  return p;
}

const char* typeName(NV_ENC_PIC_TYPE t) {
  return t == NV_ENC_PIC_TYPE_IDR ? "IDR" : t == NV_ENC_PIC_TYPE_I ? "I" : t == NV_ENC_PIC_TYPE_P ? "P" : "B";
}

// Everything libavcodec logs at warning level or above, for the test to see.
std::mutex logMutex;
std::vector<std::string> logged;
void logCallback(void*, int level, const char* fmt, va_list args) {
  // libavcodec's levels grow as messages get less important, so this drops info and debug output
  // and keeps warnings and errors. Longer messages are cut to fit the buffer.
  if (level > AV_LOG_WARNING) return;
  char line[512];
  vsnprintf(line, sizeof(line), fmt, args);
  std::lock_guard<std::mutex> lock(logMutex);
  logged.push_back(line);
}

struct Decoded {
  Plane3 planes;
  // Holds the picture's id, not a time: decode() puts Coded::id into the packet's pts and the
  // decoder hands it back with the picture.
  int64_t pts = 0;
  AVPictureType type = AV_PICTURE_TYPE_NONE;
};

// Decodes access units given in coding order; returns the pictures in the
// order the decoder outputs them.
std::vector<Decoded> decode(const std::vector<Coded>& units) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  // Makes the decoder fail on damaged or non-compliant data where it could otherwise carry on, so
  // that a writer mistake reaches the send check or the log.
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_COMPLIANT;
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<Decoded> out;
  // Takes every picture that is ready and stops at the first non-zero result, be it "needs more
  // input" or end of stream. One packet may release no picture or several, because pictures wait
  // for their turn in display order.
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      Decoded d;
      d.pts = frame->pts;
      d.type = frame->pict_type;
      d.planes.w = uint32_t(frame->width);
      d.planes.h = uint32_t(frame->height);
      const uint32_t cw = (d.planes.w + 1) / 2, ch = (d.planes.h + 1) / 2;
      auto copy = [&](std::vector<uint8_t>& dst, int i, uint32_t pw, uint32_t ph) {
        dst.resize(size_t(pw) * ph);
        // Rows are copied one by one because linesize can be larger than the visible width, while
        // Plane3 has no padding.
        for (uint32_t r = 0; r < ph; ++r)
          std::copy_n(frame->data[i] + size_t(r) * frame->linesize[i], pw, dst.begin() + size_t(r) * pw);
      };
      copy(d.planes.y, 0, d.planes.w, d.planes.h);
      copy(d.planes.u, 1, cw, ch);
      copy(d.planes.v, 2, cw, ch);
      out.push_back(std::move(d));
      av_frame_unref(frame);
    }
  };
  for (const Coded& c : units) {
    std::vector<uint8_t> bytes(c.bytes);
    // libavcodec may read past the end of the packet, so it needs zeroed padding there. pkt->size
    // below counts only the real bytes.
    bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt->data = bytes.data();
    pkt->size = int(c.bytes.size());
    pkt->pts = int64_t(c.id);
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0) << "picture " << c.id;
    drain();
  }
  // A null packet marks the end of the stream; without it the pictures still held back for
  // reordering would never come out.
  EXPECT_EQ(avcodec_send_packet(ctx, nullptr), 0);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

// One encoder configuration and the number of pictures to run through it. A frameIntervalP of N
// gives up to N - 1 B pictures between references, so 1 means none. The two sets hold the indices
// of pictures for which an IDR or intra picture is forced.
struct Case {
  const char* name;
  uint32_t width, height, frames;
  int32_t frameIntervalP;
  uint32_t gopLength, idrPeriod, lookahead;
  bool aud, repeatSpsPps;
  std::set<uint32_t> forceIdr, forceIntra;
};

// Lets GoogleTest show the case's name in its messages in place of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Captures libavcodec's log for one test at a time. The callback is global to the process, so
// TearDown has to put the default back. The TEST_F tests below share this fixture but have no
// parameter, so they must not call GetParam().
class SyntheticStream : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    av_log_set_callback(logCallback);
    std::lock_guard<std::mutex> lock(logMutex);
    logged.clear();
  }
  void TearDown() override { av_log_set_callback(av_log_default_callback); }
};

// Encodes the pictures (with a reconfiguration to a new size before picture
// `resizeAt`, when given) and checks the decoded stream.
void encodeAndCheck(const Case& c, uint32_t resizeAt = 0, uint32_t newW = 0, uint32_t newH = 0) {
  auto backend = simnvenc::makeSynthetic();
  Settings s;
  s.codec = simnvenc::Codec::H264;
  s.width = c.width;
  s.height = c.height;
  s.frameRateNum = 30;
  s.frameRateDen = 1;
  s.gopLength = c.gopLength;
  s.idrPeriod = c.idrPeriod;
  s.frameIntervalP = c.frameIntervalP;
  s.lookaheadDepth = c.lookahead;
  s.outputAud = c.aud;
  s.repeatSpsPps = c.repeatSpsPps;
  std::string error;
  ASSERT_TRUE(backend->open(s, error)) << error;

  std::vector<Plane3> input;
  std::vector<Coded> coded;
  for (uint32_t i = 0; i < c.frames; ++i) {
    // 0 stands for "no resize", so a new size cannot be asked for at picture 0.
    if (resizeAt && i == resizeAt) {
      s.width = newW;
      s.height = newH;
      ASSERT_TRUE(backend->reconfigure(s));
    }
    // Built at the current size, so after a resize the later inputs have the new dimensions and
    // each output is compared with the size of its own input.
    input.push_back(content(s.width, s.height, i));
    Picture p;
    p.id = i;
    p.width = s.width;
    p.height = s.height;
    p.y = input.back().y;
    p.u = input.back().u;
    p.v = input.back().v;
    p.inputTimeStamp = 1000 + 33 * i;
    p.frameIdx = i;
    p.forceIdr = c.forceIdr.count(i) > 0;
    p.forceIntra = c.forceIntra.count(i) > 0;
    // Coded pictures are appended in coding order, which differs from the order of submission once
    // B pictures are used. The count is therefore checked only after the flush.
    backend->submit(std::move(p), coded);
  }
  backend->flush(coded);

  ASSERT_EQ(coded.size(), c.frames);
  std::map<uint64_t, NV_ENC_PIC_TYPE> typeOf;
  // emplace fails for an id already present, so a picture that was coded twice is reported by its
  // number.
  for (const Coded& k : coded) EXPECT_TRUE(typeOf.emplace(k.id, k.type).second) << "picture " << k.id << " twice";
  ASSERT_EQ(typeOf.size(), c.frames);
  EXPECT_EQ(coded.front().type, NV_ENC_PIC_TYPE_IDR);

  const std::vector<Decoded> out = decode(coded);
  {
    std::lock_guard<std::mutex> lock(logMutex);
    std::string all;
    for (const std::string& l : logged) all += l;
    EXPECT_TRUE(logged.empty()) << "libavcodec complained:\n" << all;
  }
  ASSERT_EQ(out.size(), c.frames);

  // Display index of the latest picture that is not a B, or -1 before the first. It can index
  // `out` directly because the loop asserts that out[i] carries pts i.
  int64_t lastRef = -1;
  for (uint32_t i = 0; i < c.frames; ++i) {
    const Decoded& d = out[i];
    ASSERT_EQ(d.pts, int64_t(i)) << "output order";
    const NV_ENC_PIC_TYPE t = typeOf[i];
    SCOPED_TRACE(std::string("picture ") + std::to_string(i) + " " + typeName(t));
    const AVPictureType want = t == NV_ENC_PIC_TYPE_B ? AV_PICTURE_TYPE_B
                               : t == NV_ENC_PIC_TYPE_P ? AV_PICTURE_TYPE_P
                                                        : AV_PICTURE_TYPE_I;
    EXPECT_EQ(d.type, want);
    EXPECT_EQ(d.planes.w, input[i].w);
    EXPECT_EQ(d.planes.h, input[i].h);
    if (t == NV_ENC_PIC_TYPE_IDR || t == NV_ENC_PIC_TYPE_I) {
      EXPECT_TRUE(d.planes == input[i]) << "intra picture differs from its input";
    } else if (t == NV_ENC_PIC_TYPE_P) {
      ASSERT_GE(lastRef, 0);
      // Compared with the decoded reference, not with the picture's own input: a run of P pictures
      // keeps repeating the picture it started from.
      EXPECT_TRUE(d.planes == out[size_t(lastRef)].planes) << "P differs from picture " << lastRef;
    } else {
      // The next reference in display order.
      uint32_t next = i + 1;
      while (next < c.frames && typeOf[next] == NV_ENC_PIC_TYPE_B) ++next;
      ASSERT_GE(lastRef, 0);
      // The stream must not end on a B picture, whatever the frame count: a trailing picture
      // without a later reference has to be coded as another type.
      ASSERT_LT(next, c.frames) << "a B picture without a later reference";
      const Plane3& a = out[size_t(lastRef)].planes;
      const Plane3& b = out[next].planes;
      // The copy only provides planes of the right size; every sample is then overwritten. The sum
      // is formed as int, so 255 + 255 + 1 does not wrap, and halves round up: 10 and 13 give 12.
      Plane3 avg = a;
      for (auto [dst, x, y] : {std::tuple{&avg.y, &a.y, &b.y}, {&avg.u, &a.u, &b.u}, {&avg.v, &a.v, &b.v}})
        for (size_t k = 0; k < dst->size(); ++k) (*dst)[k] = uint8_t(((*x)[k] + (*y)[k] + 1) >> 1);
      EXPECT_TRUE(d.planes == avg) << "B is not the average of pictures " << lastRef << " and " << next;
    }
    // Updated last, so that a P picture is compared with the reference before it and not with
    // itself.
    if (t != NV_ENC_PIC_TYPE_B) lastRef = i;
  }
}

TEST_P(SyntheticStream, DecodesToWhatThePicturesPredict) { encodeAndCheck(GetParam()); }

const uint32_t kInfinite = NVENC_INFINITE_GOPLENGTH;

// The sizes cover whole macroblocks (64x48) and sizes that need cropping: 72x40 is coded as 80x48,
// and 98x54 as 112x64 with chroma planes of 49x27. The forced IDR at picture 7 falls between the
// regular references 6 and 9, where a B picture would otherwise be. The names become part of the
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Patterns, SyntheticStream,
    ::testing::Values(
        Case{"NoBFrames", 64, 48, 20, 1, kInfinite, 0, 0, false, false, {}, {}},
        Case{"OneBFrameGop12", 80, 48, 40, 2, 12, 0, 0, false, false, {}, {}},
        Case{"TwoBFramesCropped", 72, 40, 31, 3, kInfinite, 0, 0, false, false, {}, {}},
        Case{"FourBFramesIdrPeriod10", 64, 32, 33, 5, 10, 10, 0, false, false, {}, {}},
        Case{"TwoBFramesForcedIdrAndIntra", 48, 48, 25, 3, kInfinite, 0, 0, false, false, {7}, {13}},
        Case{"LookaheadAudRepeatedHeaders", 64, 64, 26, 3, 8, 0, 4, true, true, {}, {}},
        Case{"ThreeBFramesUnalignedSizeGop30", 98, 54, 64, 4, 30, 0, 0, true, false, {}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(SyntheticStream, NewSizeStartsAnIdrPictureWithNewParameterSets) {
  // With two B pictures the regular references are 0, 3, up to 12, so picture 13 is still without
  // its later reference when the size changes before 14. It must come out at the old 96x64, and no
  // B picture may take references from both sides of the change.
  encodeAndCheck(Case{"resize", 96, 64, 30, 3, kInfinite, 0, 0, false, false, {}, {}}, 14, 64, 48);
}

// Past 2^16 reference pictures frame_num wraps, and past 2^15 pictures the
// order count's low bits do: the decoder follows both.
TEST_F(SyntheticStream, FrameNumberAndOrderCountWrap) {
  // The infinite GOP matters here, since another IDR picture would restart both counters. A
  // picture of 16x16 is a single macroblock of 384 bytes, which keeps the load small although all
  // inputs and outputs stay in memory until the end.
  encodeAndCheck(Case{"wrap", 16, 16, 70000, 3, kInfinite, 0, 0, false, false, {}, {}});
}

// In the backend's own patterns a B picture's two references hold the same
// picture; here the writer is driven directly with two different intra
// references around a skipped B, which must come out as their rounded average.
TEST_F(SyntheticStream, SkippedBIsTheAverageOfTwoDifferentReferences) {
  namespace h = simnvenc::h264;
  const uint32_t w = 48, hgt = 32;
  h::Sequence seq{w, hgt, 25, 1, 2, 1};
  const Plane3 a = content(w, hgt, 1), b = content(w, hgt, 2);
  // The id is the position in display order and comes back as the decoded picture's pts.
  auto unit = [](uint64_t id) {
    Coded c;
    c.id = id;
    return c;
  };
  std::vector<Coded> units{unit(0), unit(2), unit(1)};  // coding order: IDR, I, B
  // The parameter sets go before the first slice, in the same access unit, because the decoder
  // cannot read a slice without them.
  h::appendSps(units[0].bytes, seq);
  h::appendPps(units[0].bytes);
  h::Slice idr{h::SliceType::I, true, 3, 0, 0, 0};
  h::appendPcmSlice(units[0].bytes, seq, idr, h::Planes{w, hgt, a.y.data(), a.u.data(), a.v.data()});
  h::Slice intra{h::SliceType::I, false, 2, 1, 0, 6};  // nearer the first: implicit weights would differ
  h::appendPcmSlice(units[1].bytes, seq, intra, h::Planes{w, hgt, b.y.data(), b.u.data(), b.v.data()});
  // The order counts are 0, 6 and 2, so this picture lies twice as far from the second reference
  // as from the first. For samples 30 and 90, weighting by distance would give 50; the plain
  // average is 60.
  h::Slice bi{h::SliceType::B, false, 0, 2, 0, 2};
  h::appendSkipSlice(units[2].bytes, seq, bi);

  const std::vector<Decoded> out = decode(units);
  EXPECT_TRUE(logged.empty());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].planes == a);
  // Output is in display order, so the second unit sent comes out last and the B picture sits at
  // index 1.
  EXPECT_TRUE(out[2].planes == b);
  Plane3 avg = a;
  for (auto [dst, x, y] : {std::tuple{&avg.y, &a.y, &b.y}, {&avg.u, &a.u, &b.u}, {&avg.v, &a.v, &b.v}})
    for (size_t k = 0; k < dst->size(); ++k) (*dst)[k] = uint8_t(((*x)[k] + (*y)[k] + 1) >> 1);
  EXPECT_EQ(out[1].type, AV_PICTURE_TYPE_B);
  EXPECT_TRUE(out[1].planes == avg) << "the B picture is not the average of its references";
}

}  // namespace
