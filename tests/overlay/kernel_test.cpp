// The overlay kernel, its two paths, the clipping of overlayFrame, the
// processor report and the plug-in's other operations, linked in directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "overlay/overlay.h"
#include "overlay_support.h"

namespace {

using namespace overlay_test;

// Reads the plug-in's own processor report, so the tests take the AVX2 path exactly where the
// plug-in says it is there.
bool hasAvx2() { return (qarvoVideoScaler_isAvailable() & CPU_FLAG_AVX2) != 0; }

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself:
// inside a helper it would leave only the helper and the test would run on. Tests that also cover
// the scalar path use hasAvx2() with continue, so that the scalar half still runs.
#define REQUIRE_AVX2() \
  if (!hasAvx2()) GTEST_SKIP() << "no AVX2 on this processor"

// The path is picked by the flags argument alone; 0 asks for the scalar path even on a processor
// with AVX2.
uint32_t flagsOf(Path p) { return p == Path::Avx2 ? CPU_FLAG_AVX2 : 0; }

// A blend sums overlay * alpha + frame * (255 - alpha). The two weights add up to 255, so the sum
// is at most 255 * 255 = 65025, and the first loop covers every value a blend can produce. The
// second loop probes the whole 32-bit range, starting one above that limit.
TEST(OverlayDivide, MagicMultiplyIsExactDivisionBy255) {
  for (uint32_t s = 0; s <= 65025; ++s) ASSERT_EQ(overlay::divideBy255(s), s / 255) << s;
  for (uint32_t s : {65026u, 1u << 20, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    EXPECT_EQ(overlay::divideBy255(s), s / 255) << s;
  }
}

// One 2x2 block through the kernel on both paths.
struct BlockCase {
  // Both expected results follow from the same sum per sample: the scalar path divides it by 255,
  // while the AVX2 values fit a division by 256. For alpha 128, luma 200 over 100 the sum is 25600
  // + 12700 = 38300, which gives 150 and 149. Chroma blends all four pixels first, each truncated,
  // and then truncates their average: the opaque case has c1 terms 10, 11, 12, 14, so 47 / 4 = 11,
  // and on AVX2 9, 10, 11, 13, so 43 / 4 = 10.
  const char* name;
  std::array<std::array<uint8_t, 4>, 4> pixels;  // c1, c2, luma, alpha; upper row first
  std::array<uint8_t, 4> luma;                   // frame luma under the block
  uint8_t c1, c2;                                // frame chroma under the block
  std::array<uint8_t, 6> scalar;                 // four luma, c1, c2 after the scalar path
  std::array<uint8_t, 6> avx2;                   // the same after the AVX2 path
};

const BlockCase kBlockCases[] = {
    {"opaque takes the overlay, chroma the truncated average",
     {{{10, 240, 200, 255}, {11, 241, 201, 255}, {12, 242, 202, 255}, {14, 243, 203, 255}}},
     {100, 100, 100, 100}, 50, 60,
     {200, 201, 202, 203, 11, 241},
     {199, 200, 201, 202, 10, 240}},
    {"transparent leaves the frame alone on the scalar path, lowers by one on AVX2",
     {{{255, 255, 255, 0}, {255, 255, 255, 0}, {255, 255, 255, 0}, {255, 255, 255, 0}}},
     {100, 0, 1, 255}, 50, 0,
     {100, 0, 1, 255, 50, 0},
     {99, 0, 0, 254, 49, 0}},
    {"alpha 128, luma 200 over 100",
     {{{0, 0, 200, 128}, {0, 0, 200, 128}, {0, 0, 200, 128}, {0, 0, 200, 128}}},
     {100, 100, 100, 100}, 50, 60,
     {150, 150, 150, 150, 24, 29},
     {149, 149, 149, 149, 24, 29}},
    {"opaque 255",
     {{{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}}},
     {7, 8, 9, 10}, 11, 12,
     {255, 255, 255, 255, 255, 255},
     {254, 254, 254, 254, 254, 254}},
    {"chroma terms all blend against the chroma before the block",
     {{{200, 0, 200, 255}, {200, 0, 200, 0}, {200, 0, 200, 255}, {200, 0, 200, 0}}},
     {10, 10, 10, 10}, 100, 100,
     {200, 10, 200, 10, 150, 50},
     {199, 9, 199, 9, 149, 49}},
};

// A 2x2 frame is the smallest that holds a whole block: four luma samples and one of each chroma.
// The overlay is blended in place, so the frame is built anew for each case and path.
TEST(OverlayKernel, BlockCasesOnBothPaths) {
  for (Path path : {Path::Scalar, Path::Avx2}) {
    if (path == Path::Avx2 && !hasAvx2()) continue;
    for (const BlockCase& c : kBlockCases) {
      SCOPED_TRACE(testing::Message() << c.name << (path == Path::Avx2 ? " (AVX2)" : " (scalar)"));
      Frame fr(2, 2, 2);
      fr.luma()[0] = c.luma[0];
      fr.luma()[1] = c.luma[1];
      fr.luma()[2] = c.luma[2];
      fr.luma()[3] = c.luma[3];
      fr.c1()[0] = c.c1;
      fr.c2()[0] = c.c2;
      Overlay ov(2, 2);
      for (int i = 0; i < 4; ++i) std::memcpy(ov.pixel(i % 2, i / 2), c.pixels[i].data(), 4);
      ScalerFrame o = ov.record(), f = fr.record();
      // Calls the kernel itself, without the clipping of overlayFrame, so the block has to lie
      // inside the frame. The row range 0 to 2 counts overlay luma rows, the end excluded.
      EXPECT_EQ(overlay::overlayPlanar420(0, 2, nullptr, flagsOf(path), 0, 0, &o, &f), 0);
      const std::array<uint8_t, 6> got = {fr.luma()[0], fr.luma()[1], fr.luma()[2], fr.luma()[3], fr.c1()[0],
                                          fr.c2()[0]};
      EXPECT_EQ(got, path == Path::Scalar ? c.scalar : c.avx2);
      EXPECT_TRUE(fr.buf.guardsIntact());
    }
  }
}

// Random frames, overlays and positions inside the kernel's limits: each
// path gives exactly the model's bytes, and AVX2 is never above the scalar
// result and at most 1 below it, sample by sample.
TEST(OverlayKernel, PathsMatchTheModelAndEachOther) {
  REQUIRE_AVX2();
  Rng rng(20261226);
  for (int iter = 0; iter < 200; ++iter) {
    // Frame sides are even, 2 to 80 by 2 to 60, so an odd overlay side rounded up to whole blocks
    // still fits. The stride adds 0 to 6 bytes of padding.
    const int32_t fw = 2 + 2 * static_cast<int32_t>(rng.below(40));
    const int32_t fh = 2 + 2 * static_cast<int32_t>(rng.below(30));
    const int32_t stride = fw + 2 * static_cast<int32_t>(rng.below(4));
    const int32_t ow = 1 + static_cast<int32_t>(rng.below(fw));
    const int32_t oh = 1 + static_cast<int32_t>(rng.below(fh));
    // The kernel writes whole 2x2 blocks and does not clip here, so the position is limited by the
    // overlay size rounded up to even. With a frame 10 wide and an overlay 5 wide, the overlay
    // counts as 6 and x runs from 0 to 4. Odd positions are wanted and do occur.
    const int32_t x = static_cast<int32_t>(rng.below(fw - ((ow + 1) & ~1) + 1));
    const int32_t y = static_cast<int32_t>(rng.below(fh - ((oh + 1) & ~1) + 1));
    const Alpha alpha = static_cast<Alpha>(rng.below(4));
    SCOPED_TRACE(testing::Message() << "iteration " << iter << ": frame " << fw << "x" << fh << "/" << stride
                                    << ", overlay " << ow << "x" << oh << " at " << x << "," << y);
    Frame base(fw, fh, stride);
    base.fill(rng);
    Overlay ov(ow, oh, 4 * static_cast<int32_t>(rng.below(3)));
    ov.fill(rng, alpha);
    ScalerFrame o = ov.record();

    std::vector<uint8_t> results[2];
    for (Path path : {Path::Scalar, Path::Avx2}) {
      // Both paths and the model start from the same base bytes, since blending overwrites the
      // frame it reads.
      Frame fr(fw, fh, stride), model(fw, fh, stride);
      std::memcpy(fr.buf.data(), base.buf.data(), base.buf.size());
      std::memcpy(model.buf.data(), base.buf.data(), base.buf.size());
      ScalerFrame f = fr.record();
      const uint32_t rowEnd = static_cast<uint32_t>(oh);
      overlay::overlayPlanar420(0, rowEnd, nullptr, flagsOf(path), x, y, &o, &f);
      modelOverlay(path, x, y, ov, model);
      ASSERT_EQ(fr.buf.bytes(), model.buf.bytes()) << (path == Path::Avx2 ? "AVX2" : "scalar");
      ASSERT_TRUE(fr.buf.guardsIntact());
      // The comparison yields 0 for scalar and 1 for AVX2; the loop below relies on that order.
      results[path == Path::Avx2] = fr.buf.bytes();
    }
    for (size_t i = 0; i < results[0].size(); ++i) {
      const int scalar = results[0][i], avx2 = results[1][i];
      // A sum s of at most 65025 gives s / 255 - s / 256 below 1, so the truncated results differ
      // by 0 or 1 and AVX2 is the lower one. Four chroma terms lose at most 4 together, which is
      // again at most 1 after the division by 4.
      ASSERT_TRUE(avx2 <= scalar && scalar - avx2 <= 1) << "byte " << i << ": scalar " << scalar << " AVX2 " << avx2;
    }
  }
}

// The wide AVX2 path against the one-block AVX2 path, byte for byte over the
// whole frame buffer and its guards. Every overlay width from 1 to 70 at every
// x from 0 to 33 (row starts at every offset of a 32-pixel step, wide steps
// followed by 0 to 15 single blocks), every height from 1 to 70, odd sizes
// read from the buffer's extra column and row, padded strides, and values and
// alphas drawn from 0, 255 or anything. The frame ends right after the
// overlay's last block, half of the time with no guard bytes, so a vector
// that reads or writes past it is an ASan error; with guards, a write into
// them fails the comparison.
enum class Values { Random, Extremes, Mixed };

// Extremes takes one random bit to choose between 0 and 255. Mixed leaves the switch and gives 0
// and 255 a quarter of the draws each, with the rest spread over all byte values.
uint8_t sample(Rng& rng, Values v) {
  switch (v) {
    case Values::Random: return rng.byte();
    case Values::Extremes: return (rng.next() & 1) ? 255 : 0;
    case Values::Mixed: break;
  }
  const uint32_t pick = rng.below(4);
  return pick == 0 ? 0 : pick == 1 ? 255 : rng.byte();
}

// The two paddings have different units: stridePad is in bytes of a luma row, overlayPad in
// overlay pixels of 4 bytes. Without guarded the frame buffer has no guard bytes, which leaves an
// overrun to ASan.
struct WideCase {
  int32_t ow, oh, x, y, stridePad, overlayPad;
  Values values;
  Alpha alpha;
  bool guarded;
};

// Runs both AVX2 row functions on identical frames and compares the buffers. They are called
// directly, past the flag check and the clipping, so the caller must have made sure of AVX2. The
// ASSERTs leave only this function; a caller that loops has to look at HasFatalFailure() to stop.
void expectWideMatchesOneBlock(const WideCase& c, Rng& rng) {
  // The frame ends with the last whole block: an overlay 5 wide at x = 3 counts as 6 and makes a
  // frame 9 wide.
  const int32_t fw = c.x + ((c.ow + 1) & ~1), fh = c.y + ((c.oh + 1) & ~1);
  const int32_t stride = fw + c.stridePad;
  const size_t guard = c.guarded ? Guarded::kGuard : 0;
  Frame wide(fw, fh, stride, guard), oneBlock(fw, fh, stride, guard);
  // Fills the entire buffer, stride padding included, so that a stray write into the padding shows
  // up as a difference too.
  for (size_t i = 0; i < wide.buf.size(); ++i) wide.buf.data()[i] = sample(rng, c.values);
  std::memcpy(oneBlock.buf.data(), wide.buf.data(), wide.buf.size());
  Overlay ov(c.ow, c.oh, 4 * c.overlayPad);
  ov.fill(rng, c.alpha);
  // The overlay's fill has already set the alphas to the requested kind, so only the three colour
  // bytes are drawn again. Alpha::Random asks for no particular kind, so there the alpha byte is
  // redrawn as well and gets its share of 0 and 255. The loops run to the rounded-up size, as the
  // extra column and row of an odd overlay are read too.
  if (c.values != Values::Random) {
    for (int32_t r = 0; r < ((c.oh + 1) & ~1); ++r) {
      for (int32_t col = 0; col < ((c.ow + 1) & ~1); ++col) {
        for (int i = 0; i < (c.alpha == Alpha::Random ? 4 : 3); ++i) ov.pixel(col, r)[i] = sample(rng, c.values);
      }
    }
  }
  const ScalerFrame o = ov.record(), fWide = wide.record(), fOne = oneBlock.record();
  overlay::overlayRowsAvx2(0, static_cast<uint32_t>(c.oh), c.x, c.y, &o, &fWide);
  overlay::overlayRowsAvx2OneBlock(0, static_cast<uint32_t>(c.oh), c.x, c.y, &o, &fOne);
  const std::vector<uint8_t> got = wide.buf.bytes(), want = oneBlock.buf.bytes();
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
  // The braces turn the bytes into int, because a uint8_t would be printed as a character.
  ASSERT_TRUE(diff.first == got.end()) << "first difference at byte " << (diff.first - got.begin()) << " of "
                                       << got.size() << ": wide " << int{*diff.first} << ", one-block "
                                       << int{*diff.second};
  ASSERT_TRUE(wide.buf.guardsIntact());
}

// The text goes into SCOPED_TRACE, so a failure names the generated case. Both name tables are
// indexed by the enum's value and must keep the order of Values and Alpha.
std::string describe(const WideCase& c) {
  static const char* const values[] = {"random", "0/255", "mixed"};
  static const char* const alphas[] = {"random", "transparent", "opaque", "0/255"};
  return std::to_string(c.ow) + "x" + std::to_string(c.oh) + " at " + std::to_string(c.x) + "," +
         std::to_string(c.y) + ", stride +" + std::to_string(c.stridePad) + ", overlay stride +" +
         std::to_string(4 * c.overlayPad) + ", values " + values[static_cast<int>(c.values)] + ", alpha " +
         alphas[static_cast<int>(c.alpha)] + (c.guarded ? "" : ", unguarded");
}

TEST(OverlayWideAvx2, EveryWidthAtEveryColumnMatchesOneBlock) {
  REQUIRE_AVX2();
  Rng rng(0x5EED14);
  for (int32_t ow = 1; ow <= 70; ++ow) {
    for (int32_t x = 0; x <= 33; ++x) {
      // Heights are 1 to 5 and y is 0 to 2. The stride padding is 0 to 2 bytes, or those counts
      // times 8, so rows start both on odd and on more regular offsets. Even columns get guard
      // bytes and odd ones none.
      const WideCase c{ow, 1 + static_cast<int32_t>(rng.below(5)), x, static_cast<int32_t>(rng.below(3)),
                       static_cast<int32_t>(rng.below(3)) * static_cast<int32_t>(rng.below(2) * 7 + 1),
                       static_cast<int32_t>(rng.below(3)), static_cast<Values>(rng.below(3)),
                       static_cast<Alpha>(rng.below(4)), (x & 1) == 0};
      SCOPED_TRACE(describe(c));
      expectWideMatchesOneBlock(c, rng);
      // Stops at the first failing case; otherwise the loop would go on through up to 2380
      // combinations and repeat the failure.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(OverlayWideAvx2, EveryHeightMatchesOneBlock) {
  REQUIRE_AVX2();
  Rng rng(0x5EED15);
  for (int32_t oh = 1; oh <= 70; ++oh) {
    // The widths lie below, at and just above one 32-pixel step, at two steps, and at two steps
    // plus 6 pixels.
    for (int32_t ow : {1, 31, 32, 33, 64, 70}) {
      const WideCase c{ow, oh, static_cast<int32_t>(rng.below(34)), static_cast<int32_t>(rng.below(4)),
                       static_cast<int32_t>(rng.below(9)), static_cast<int32_t>(rng.below(3)),
                       static_cast<Values>(rng.below(3)), static_cast<Alpha>(rng.below(4)), (oh & 1) == 0};
      SCOPED_TRACE(describe(c));
      expectWideMatchesOneBlock(c, rng);
      if (HasFatalFailure()) return;
    }
  }
}

// The extremes of the arithmetic, all in wide steps: every sample and alpha
// 0 or 255 in every combination, and a whole frame-sized overlay.
TEST(OverlayWideAvx2, ExtremesAndLargeFramesMatchOneBlock) {
  REQUIRE_AVX2();
  Rng rng(0x5EED16);
  // The last case rounds 639x359 up to 640x360 at 17,9, which makes a 657x369 frame with a stride
  // of 721 and 8 padding bytes per overlay row.
  const WideCase cases[] = {
      {64, 4, 0, 0, 0, 0, Values::Extremes, Alpha::Extremes, false},
      {64, 4, 1, 1, 0, 0, Values::Extremes, Alpha::Opaque, false},
      {64, 4, 2, 0, 3, 1, Values::Extremes, Alpha::Transparent, true},
      {96, 6, 5, 3, 0, 0, Values::Mixed, Alpha::Extremes, false},
      {640, 360, 0, 0, 0, 0, Values::Random, Alpha::Random, false},
      {639, 359, 17, 9, 64, 2, Values::Mixed, Alpha::Random, true},
  };
  for (const WideCase& c : cases) {
    SCOPED_TRACE(describe(c));
    expectWideMatchesOneBlock(c, rng);
  }
}

// Every overlay value over every frame value under every alpha, in wide
// steps: per alpha a 256x256 overlay whose luma is its column over a frame
// whose luma is its row, and whose chroma terms take each (overlay value,
// chroma sample) pair once (block i of the 128x128 chroma planes has the
// sample i mod 256 in C1 and 255 minus that in C2; its four pixels carry
// 4 (i / 256) + 0..3 in c1 and 255 minus that in c2).
TEST(OverlayWideAvx2, EveryValueOverEveryValueUnderEveryAlphaMatchesOneBlock) {
  REQUIRE_AVX2();
  constexpr int32_t kSide = 256, kHalf = kSide / 2;
  Overlay ov(kSide, kSide);
  Frame wide(kSide, kSide, kSide), oneBlock(kSide, kSide, kSide);
  // Row r of the frame holds luma r and the overlay's luma is its column, so the 65536 pixels
  // cover every luma pair once per alpha.
  for (int32_t r = 0; r < kSide; ++r) std::memset(wide.luma() + r * kSide, r, kSide);
  for (int32_t i = 0; i < kHalf * kHalf; ++i) {
    wide.c1()[i] = static_cast<uint8_t>(i);
    wide.c2()[i] = static_cast<uint8_t>(255 - (i & 255));
  }
  for (int32_t alpha = 0; alpha < 256; ++alpha) {
    for (int32_t r = 0; r < kSide; ++r) {
      for (int32_t col = 0; col < kSide; ++col) {
        // Worked through for row 5, column 9: the block is 2 * 128 + 4 = 260, so its C1 sample is
        // 260 mod 256 = 4 and its terms start at 4 * 1. The pixel adds 2 for the odd row and 1 for
        // the odd column, which makes term 7 over sample 4. The largest block, 16383, reaches
        // terms 252 to 255, so the term always fits a byte.
        const int32_t block = (r / 2) * kHalf + col / 2, term = 4 * (block >> 8) + 2 * (r & 1) + (col & 1);
        uint8_t* px = ov.pixel(col, r);
        px[0] = static_cast<uint8_t>(term);
        px[1] = static_cast<uint8_t>(255 - term);
        px[2] = static_cast<uint8_t>(col);
        px[3] = static_cast<uint8_t>(alpha);
      }
    }
    std::memcpy(oneBlock.buf.data(), wide.buf.data(), wide.buf.size());
    // The kernel writes into the frame, and oneBlock is copied from wide at the start of each
    // round. The snapshot lets the next alpha start from the full set of frame values; without it
    // the blends would pile up and pairs would be lost.
    Frame before(kSide, kSide, kSide);
    std::memcpy(before.buf.data(), wide.buf.data(), wide.buf.size());
    const ScalerFrame o = ov.record(), fWide = wide.record(), fOne = oneBlock.record();
    overlay::overlayRowsAvx2(0, kSide, 0, 0, &o, &fWide);
    overlay::overlayRowsAvx2OneBlock(0, kSide, 0, 0, &o, &fOne);
    const std::vector<uint8_t> got = wide.buf.bytes(), want = oneBlock.buf.bytes();
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    ASSERT_TRUE(diff.first == got.end()) << "alpha " << alpha << ": first difference at byte "
                                         << (diff.first - got.begin()) << ": wide " << int{*diff.first}
                                         << ", one-block " << int{*diff.second};
    // Back to the same frame for the next alpha.
    std::memcpy(wide.buf.data(), before.buf.data(), wide.buf.size());
  }
}

// Odd sizes take the buffer's extra column and row; x = 3 pairs luma
// columns 3 and 4 on chroma column 1; a 1x1 overlay writes a whole block.
TEST(OverlayKernel, OddSizesAndPositions) {
  struct Case {
    int32_t fw, fh, stride, ow, oh, x, y;
  };
  // The last case spans columns 7 to 16 once its width of 9 is rounded up, one past a frame 16
  // wide, so the comparison also takes in the clipped right edge.
  const Case cases[] = {
      {8, 4, 8, 1, 1, 0, 0}, {2, 2, 2, 1, 1, 0, 0}, {12, 8, 16, 5, 3, 3, 1},
      {12, 8, 12, 3, 2, 3, 0}, {15, 9, 16, 7, 5, 5, 3}, {16, 6, 16, 9, 1, 7, 4},
  };
  for (Path path : {Path::Scalar, Path::Avx2}) {
    if (path == Path::Avx2 && !hasAvx2()) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.fw << "x" << c.fh << "/" << c.stride << " overlay " << c.ow << "x"
                                      << c.oh << " at " << c.x << "," << c.y << (path == Path::Avx2 ? " AVX2" : ""));
      // The seed comes from the case alone, so both paths work on the same frame and overlay.
      Rng rng(static_cast<uint64_t>(c.fw * 131 + c.ow * 7 + c.x));
      Frame fr(c.fw, c.fh, c.stride), model(c.fw, c.fh, c.stride);
      fr.fill(rng);
      std::memcpy(model.buf.data(), fr.buf.data(), fr.buf.size());
      Overlay ov(c.ow, c.oh);
      ov.fill(rng, Alpha::Opaque);
      ScalerFrame o = ov.record(), f = fr.record();
      // The handle value 1 is the one create hands out. Other tests pass null and expect the same
      // behaviour, so the blend must not depend on the handle or read through it.
      EXPECT_EQ(qarvoVideoScaler_overlayFrame(reinterpret_cast<PluginVideoHandle>(1), flagsOf(path), c.x, c.y,
                                              &o, &f), 0);
      modelOverlay(path, c.x, c.y, ov, model);
      EXPECT_EQ(fr.buf.bytes(), model.buf.bytes());
      EXPECT_TRUE(fr.buf.guardsIntact());
    }
  }
}

TEST(OverlayKernel, OneByOneWritesTheWholeBlockFromTheBufferPixels) {
  Frame fr(2, 2, 2);
  std::memset(fr.buf.data(), 0, fr.buf.size());
  Overlay ov(1, 1);  // the buffer holds 2x2 pixels
  // Four different pixels make it visible that the three outside the 1x1 size are used as well.
  // Over a black frame with full alpha the luma comes through as 10, 20, 30, 40, and the chroma is
  // 184 / 4 = 46 and 344 / 4 = 86.
  const uint8_t px[4][4] = {{40, 80, 10, 255}, {44, 84, 20, 255}, {48, 88, 30, 255}, {52, 92, 40, 255}};
  for (int i = 0; i < 4; ++i) std::memcpy(ov.pixel(i % 2, i / 2), px[i], 4);
  ScalerFrame o = ov.record(), f = fr.record();
  qarvoVideoScaler_overlayFrame(nullptr, 0, 0, 0, &o, &f);
  EXPECT_EQ(fr.buf.bytes(), (std::vector<uint8_t>{10, 20, 30, 40, 46, 86}));
}

// x = 3: luma columns 3 and 4 form the first block and share chroma column 1.
TEST(OverlayKernel, OddXSharesTheLowerChromaColumn) {
  Frame fr(8, 2, 8);
  std::memset(fr.buf.data(), 0, fr.buf.size());
  Overlay ov(2, 2);
  for (int i = 0; i < 4; ++i) {
    const uint8_t px[4] = {100, 200, 50, 255};
    std::memcpy(ov.pixel(i % 2, i / 2), px, 4);
  }
  ScalerFrame o = ov.record(), f = fr.record();
  qarvoVideoScaler_overlayFrame(nullptr, 0, 3, 0, &o, &f);
  const std::vector<uint8_t> luma(fr.luma(), fr.luma() + 16);
  EXPECT_EQ(luma, (std::vector<uint8_t>{0, 0, 0, 50, 50, 0, 0, 0, 0, 0, 0, 50, 50, 0, 0, 0}));
  // The chroma column is 3 / 2 = 1. Column 2, which luma column 4 would normally belong to, keeps
  // its 0.
  EXPECT_EQ(std::vector<uint8_t>(fr.c1(), fr.c1() + 4), (std::vector<uint8_t>{0, 100, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(fr.c2(), fr.c2() + 4), (std::vector<uint8_t>{0, 200, 0, 0}));
}

// Overlays that reach past the frame on any side, or have negative or zero
// sizes, write only inside it: the model's bytes, untouched guards around the
// buffer (and ASan beyond them), untouched stride padding.
TEST(OverlayClip, WritesNothingOutsideTheFrame) {
  struct Case {
    int32_t fw, fh, stride, ow, oh, x, y;
  };
  // Beyond overlaps at each edge the list holds overlays that only touch the frame (x = 16, x =
  // -8), positions where adding the size would overflow 32 bits (INT32_MAX), a stride smaller than
  // the width, negative and zero sizes, and frames too small for a 2x2 block.
  const Case cases[] = {
      {16, 8, 20, 8, 4, -3, 2},     {16, 8, 20, 8, 4, 2, -3},    {16, 8, 20, 8, 4, -5, -5},
      {16, 8, 20, 8, 4, 12, 2},     {16, 8, 20, 8, 4, 13, 6},    {16, 8, 20, 8, 4, 2, 7},
      {16, 8, 16, 40, 30, -10, -7}, {15, 9, 16, 15, 9, 0, 0},    {15, 9, 16, 6, 6, 11, 5},
      {16, 8, 20, 8, 4, 16, 0},     {16, 8, 20, 8, 4, 0, 8},     {16, 8, 20, 8, 4, -8, 0},
      {16, 8, 20, 8, 4, 0, -4},     {16, 8, 20, 8, 4, 1 << 30, 0}, {16, 8, 20, 8, 4, INT32_MIN, INT32_MIN},
      {16, 8, 20, 8, 4, INT32_MAX, INT32_MAX}, {16, 8, 20, 3, 3, 15, 7}, {16, 8, 8, 8, 4, 4, 0},
      {16, 8, 20, -4, 4, 0, 0},     {16, 8, 20, 4, -4, 0, 0},    {16, 8, 20, 0, 0, 0, 0},
      {1, 1, 2, 2, 2, 0, 0},        {16, 1, 16, 4, 4, 0, 0},
  };
  for (Path path : {Path::Scalar, Path::Avx2}) {
    if (path == Path::Avx2 && !hasAvx2()) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.fw << "x" << c.fh << "/" << c.stride << " overlay " << c.ow << "x"
                                      << c.oh << " at " << c.x << "," << c.y << (path == Path::Avx2 ? " AVX2" : ""));
      // The casts come before the arithmetic because INT32_MIN * 31 would overflow as a signed
      // value, whereas unsigned arithmetic wraps.
      Rng rng(static_cast<uint64_t>(c.x) * 31 + static_cast<uint64_t>(c.y));
      Frame fr(c.fw, c.fh, c.stride), model(c.fw, c.fh, c.stride);
      fr.fill(rng);
      std::memcpy(model.buf.data(), fr.buf.data(), fr.buf.size());
      // The buffer needs a real size, so it is allocated and filled with at least 1x1. Only
      // afterwards are width and height set to the case's values, which may be zero or negative
      // and go into the record as they are.
      Overlay ov(std::max(c.ow, 1), std::max(c.oh, 1));
      ov.fill(rng, Alpha::Random);
      ov.width = c.ow;
      ov.height = c.oh;
      ScalerFrame o = ov.record(), f = fr.record();
      EXPECT_EQ(qarvoVideoScaler_overlayFrame(nullptr, flagsOf(path), c.x, c.y, &o, &f), 0);
      modelOverlay(path, c.x, c.y, ov, model);
      EXPECT_EQ(fr.buf.bytes(), model.buf.bytes());
      EXPECT_TRUE(fr.buf.guardsIntact());
      // The padding to the right of each luma row is compared once more on its own; with a stride
      // below the frame width the loop has nothing to do.
      for (int32_t r = 0; r < c.fh; ++r) {
        for (int32_t col = c.fw; col < c.stride; ++col) {
          EXPECT_EQ(fr.luma()[r * c.stride + col], model.luma()[r * c.stride + col]);
        }
      }
    }
  }
}

TEST(OverlayClip, NullRecordsAndEmptyBuffersWriteNothing) {
  Frame fr(4, 4, 4);
  // The frame is uniformly 7 and the overlay opaque, so a blend that went ahead would show in the
  // final comparison. Each call still returns 0: having nothing to draw is not an error.
  std::memset(fr.buf.data(), 7, fr.buf.size());
  Overlay ov(2, 2);
  Rng rng(1);
  ov.fill(rng, Alpha::Opaque);
  ScalerFrame o = ov.record(), f = fr.record();
  EXPECT_EQ(qarvoVideoScaler_overlayFrame(nullptr, 0, 0, 0, nullptr, &f), 0);
  EXPECT_EQ(qarvoVideoScaler_overlayFrame(nullptr, 0, 0, 0, &o, nullptr), 0);
  // A copy of a valid record with one field spoiled, so that this field alone is the reason for
  // drawing nothing.
  ScalerFrame noData = o;
  noData.data = nullptr;
  EXPECT_EQ(qarvoVideoScaler_overlayFrame(nullptr, 0, 0, 0, &noData, &f), 0);
  ScalerFrame badStride = f;
  badStride.stride = -4;
  EXPECT_EQ(qarvoVideoScaler_overlayFrame(nullptr, 0, 0, 0, &o, &badStride), 0);
  EXPECT_EQ(fr.buf.bytes(), std::vector<uint8_t>(fr.buf.size(), 7));
}

// The handle is the bare number 1 and not an address, so it must not be dereferenced and there is
// nothing for destroy to free. A null output pointer is accepted with 0.
TEST(OverlayEntries, CreateStoresOneAndDestroyDoesNothing) {
  PluginVideoHandle h = nullptr;
  EXPECT_EQ(qarvoVideoScaler_create(&h), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h), 1u);
  EXPECT_EQ(qarvoVideoScaler_destroy(h), 0);
  EXPECT_EQ(qarvoVideoScaler_create(nullptr), 0);
}

TEST(OverlayCpu, FlagsFromCpuidWords) {
  // CPUID leaf 1 reports OSXSAVE and AVX in bits 27 and 28 of ECX, leaf 7 reports AVX2 in bit 5 of
  // EBX. In XCR0, bits 1 and 2 say that the system saves the SSE and the AVX registers; the AVX
  // paths need both, hence the mask 0x6.
  constexpr uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28, kAvx2 = 1u << 5;
  constexpr uint64_t kYmm = 0x6, kAll = 0xE7;
  struct Case {
    const char* name;
    overlay::CpuidWords words;
    int32_t flags;
  };
  // The words are the highest leaf, leaf 1, leaf 7 and XCR0. In the result 1 stands for AVX and 2
  // for AVX2, each judged by itself: AVX2 without AVX gives 2, and a highest leaf of 6 drops AVX2
  // but keeps AVX. XCR0 values 0x3 and 0x4 each lack one of the two required bits and give 0.
  const Case cases[] = {
      {"both reported, system saves the registers", {13, kOsxsave | kAvx, kAvx2, kYmm}, 3},
      {"more XCR0 bits do no harm", {0x16, kOsxsave | kAvx | 1, kAvx2 | 1, kAll}, 3},
      {"no AVX in leaf 1, AVX2 in leaf 7", {7, kOsxsave, kAvx2, kYmm}, 2},
      {"highest leaf 6: leaf 7 is not there", {6, kOsxsave | kAvx, kAvx2, kYmm}, 1},
      {"highest leaf 0", {0, kOsxsave | kAvx, kAvx2, kYmm}, 0},
      {"system has not switched XSAVE on", {13, kAvx, kAvx2, kYmm}, 0},
      {"system saves SSE state only", {13, kOsxsave | kAvx, kAvx2, 0x3}, 0},
      {"system saves AVX state without SSE", {13, kOsxsave | kAvx, kAvx2, 0x4}, 0},
      {"nothing reported", {13, kOsxsave, 0, kYmm}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(overlay::cpuFlagsFromCpuid(c.words), c.flags) << c.name;
}

// The first argument is what the caller asks for, the second what the processor has. Only the AVX2
// bit is ever taken away; an unknown bit such as 0x10 passes through, and so does AVX even when
// the processor reports nothing.
TEST(OverlayCpu, AvxTwoPathOnlyWhenTheProcessorHasIt) {
  EXPECT_EQ(overlay::usableFlags(CPU_FLAG_AVX2, CPU_FLAG_AVX | CPU_FLAG_AVX2), uint32_t{CPU_FLAG_AVX2});
  EXPECT_EQ(overlay::usableFlags(CPU_FLAG_AVX2 | 0x10, CPU_FLAG_AVX2), uint32_t{CPU_FLAG_AVX2 | 0x10});
  EXPECT_EQ(overlay::usableFlags(CPU_FLAG_AVX2, CPU_FLAG_AVX), 0u);
  EXPECT_EQ(overlay::usableFlags(CPU_FLAG_AVX2 | CPU_FLAG_AVX, 0), uint32_t{CPU_FLAG_AVX});
  EXPECT_EQ(overlay::usableFlags(0, 0), 0u);
}

// The bits outside AVX and AVX2 must be clear, and the fresh reading, the cached one and a
// repeated call have to agree.
TEST(OverlayCpu, ReportMatchesThisProcessor) {
  const int32_t flags = qarvoVideoScaler_isAvailable();
  EXPECT_EQ(flags & ~3, 0);
  EXPECT_EQ(flags, overlay::cpuFlagsFromCpuid(overlay::readCpuid()));
  EXPECT_EQ(flags, overlay::cachedCpuFlags());
  EXPECT_EQ(flags, qarvoVideoScaler_isAvailable());
}

TEST(OverlayBlendStep, TablesAndBothForms) {
  REQUIRE_AVX2();
  const overlay::Avx2BlendTables& t = overlay::avx2BlendTables();
  // Byte shuffle masks: an entry names the source byte within its 16-byte lane, and 0x80 yields
  // zero. With pixels widened to words, alpha is word 3 of each, so bytes 6 and 14 are spread over
  // the four words of their pixel.
  const uint8_t alphaLane[16] = {6, 0x80, 6, 0x80, 6, 0x80, 6, 0x80, 14, 0x80, 14, 0x80, 14, 0x80, 14, 0x80};
  // A base lane holds luma 0, luma 1, C1, C2 in bytes 0 to 3. The mask lays them out like the
  // overlay pixels: C1, C2, the pixel's own luma, and zero under the alpha.
  const uint8_t baseLane[16] = {2, 0x80, 3, 0x80, 0, 0x80, 0x80, 0x80, 2, 0x80, 3, 0x80, 1, 0x80, 0x80, 0x80};
  for (int lane = 0; lane < 2; ++lane) {
    EXPECT_EQ(std::memcmp(t.alphaPick + 16 * lane, alphaLane, 16), 0);
    EXPECT_EQ(std::memcmp(t.basePick + 16 * lane, baseLane, 16), 0);
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(t.c255[i], 255);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(t.zero[i] & 0x80, 0);

  Rng rng(99);
  for (int iter = 0; iter < 100; ++iter) {
    alignas(32) uint8_t ov[32] = {}, base[32] = {};
    // Each 16-byte lane carries two overlay pixels in its first 8 bytes and the four base samples
    // in its first 4; the rest stays zero.
    for (int i = 0; i < 8; ++i) ov[i] = rng.byte(), ov[16 + i] = rng.byte();
    for (int i = 0; i < 4; ++i) base[i] = rng.byte(), base[16 + i] = rng.byte();
    alignas(32) uint16_t out[16];
    overlay::blendStepAvx2(&t, ov, base, out);
    for (int lane = 0; lane < 2; ++lane) {
      const uint8_t* o = ov + 16 * lane;
      const uint8_t* b = base + 16 * lane;
      for (int px = 0; px < 2; ++px) {
        const uint8_t* p = o + 4 * px;
        const uint32_t a = p[3];
        // Both pixels of a lane share the chroma samples b[2] and b[3] but have their own luma
        // b[px]. The fourth word is the alpha blended over zero by itself.
        const uint32_t want[4] = {modelBlend(Path::Avx2, p[0], b[2], a), modelBlend(Path::Avx2, p[1], b[3], a),
                                  modelBlend(Path::Avx2, p[2], b[px], a), modelBlend(Path::Avx2, p[3], 0, a)};
        for (int w = 0; w < 4; ++w) EXPECT_EQ(out[8 * lane + 4 * px + w], want[w]);
      }
    }
    alignas(32) uint16_t c255[16], alpha[16], o16[16], b16[16], out16[16];
    for (int i = 0; i < 16; ++i) {
      c255[i] = 255;
      alpha[i] = rng.byte();
      o16[i] = rng.byte();
      b16[i] = rng.byte();
    }
    // The second form takes samples already widened to 16 bits, with an alpha of its own for each
    // word, and needs no shuffle tables.
    overlay::blendStepAvx2(c255, alpha, o16, b16, out16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out16[i], modelBlend(Path::Avx2, o16[i], b16[i], alpha[i]));
  }
}

TEST(OverlayDownscale, HalvesLumaAndChromaWithBoxAverages) {
  // The widths lie around the 16 samples that downscaleRow16Avx2 produces at once: exactly one
  // group, one sample more, two groups and 8 over, and less than a group.
  for (int32_t dw : {17, 16, 40, 3, 1}) {
    const int32_t dh = 5;
    SCOPED_TRACE(dw);
    Rng rng(static_cast<uint64_t>(dw));
    Frame src(2 * dw, 2 * dh, 2 * dw + 6), dst(dw, dh, dw + 2);
    src.fill(rng);
    // The expected bytes start as a copy of this fill, so whatever the downscale must not touch
    // has to remain 0xEE: the padding, and the chroma beyond dw / 2 columns and dh / 2 rows. With
    // dh = 5 only two chroma rows are written, and with dw = 1 no chroma at all.
    std::memset(dst.buf.data(), 0xEE, dst.buf.size());
    std::vector<uint8_t> want = dst.buf.bytes();
    ScalerFrame s = src.record(), d = dst.record();
    // The four bytes are added as int before the one truncating shift, so a block of 1, 2, 2, 2
    // gives 7 >> 2 = 1.
    auto avg = [](const uint8_t* p, int32_t stride, int32_t i, int32_t j) {
      return static_cast<uint8_t>(
          (p[2 * j * stride + 2 * i] + p[2 * j * stride + 2 * i + 1] + p[(2 * j + 1) * stride + 2 * i] +
           p[(2 * j + 1) * stride + 2 * i + 1]) >> 2);
    };
    const size_t dc1 = static_cast<size_t>(dst.c1() - dst.buf.data()), dc2 = static_cast<size_t>(dst.c2() - dst.buf.data());
    for (int32_t j = 0; j < dh; ++j) {
      for (int32_t i = 0; i < dw; ++i) want[j * dst.stride + i] = avg(src.luma(), src.stride, i, j);
      if (j < dh / 2) {
        for (int32_t i = 0; i < dw / 2; ++i) {
          want[dc1 + j * dst.chromaStride() + i] = avg(src.c1(), src.chromaStride(), i, j);
          want[dc2 + j * dst.chromaStride() + i] = avg(src.c2(), src.chromaStride(), i, j);
        }
      }
    }
    EXPECT_EQ(overlay::downscaleHalfPlanar420(nullptr, nullptr, nullptr, &s, &d), 0);
    EXPECT_EQ(dst.buf.bytes(), want);
    EXPECT_TRUE(dst.buf.guardsIntact());
    EXPECT_TRUE(src.buf.guardsIntact());
  }
}

// Only one truncation at the end is allowed. Averaging in pairs with rounding up would turn 0, 1,
// 0, 0 into 1, where the sum gives 1 >> 2 = 0.
TEST(OverlayDownscale, WideRowEqualsOneAtATime) {
  REQUIRE_AVX2();
  Rng rng(5);
  uint8_t r0[32], r1[32], out[16];
  for (int iter = 0; iter < 50; ++iter) {
    for (int i = 0; i < 32; ++i) r0[i] = rng.byte(), r1[i] = rng.byte();
    overlay::downscaleRow16Avx2(r0, r1, out);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(out[i], (r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1]) >> 2);
  }
}

TEST(OverlayDump, PrintsGroupsOfEight) {
  uint8_t v[32];
  for (int i = 0; i < 32; ++i) v[i] = static_cast<uint8_t>(i);
  testing::internal::CaptureStdout();
  overlay::dumpVector256(v);
  std::fflush(stdout);
  // The dash separates groups and does not follow the last one; the text ends in a space without a
  // newline.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "00 01 02 03 04 05 06 07 - 08 09 0a 0b 0c 0d 0e 0f - "
            "10 11 12 13 14 15 16 17 - 18 19 1a 1b 1c 1d 1e 1f ");
}

// benchmarkMain's output and the path its first argument picks, with a kernel
// that only records its calls (no timing is checked).
struct KernelCalls {
  // The benchmark takes a plain function pointer, which cannot carry captured state, so the
  // recorder keeps its results in static members. The test resets count and framesAsExpected
  // before each case, while flags is overwritten by every call.
  static inline int count = 0;
  static inline uint32_t flags = 0;
  static inline bool framesAsExpected = true;
  static int32_t record(uint32_t rowStart, uint32_t rowEnd, PluginVideoHandle handle, uint32_t f, int32_t x,
                        int32_t y, const ScalerFrame* ov, const ScalerFrame* fr) {
    ++count;
    flags = f;
    // Once false, the flag stays false, so one wrong call among the 200 is enough to fail. The
    // overlay stride of 7680 is 1920 pixels of 4 bytes.
    framesAsExpected = framesAsExpected && rowStart == 0 && rowEnd == 1080 && !handle && x == 0 && y == 0 &&
                       ov->stride == 7680 && ov->width == 1920 && ov->height == 1080 && fr->stride == 1920 &&
                       fr->width == 1920 && fr->height == 1080 && ov->data && fr->data;
    return 0;
  }
};

TEST(OverlayBenchmarkEntry, ArgumentPicksThePathAndLinesAreExact) {
  struct Case {
    std::vector<std::string> args;
    uint32_t flags;
    const char* method;
  };
  // The cases show that an argument starting with a or A picks AVX2: "a" is enough, while "xa" is
  // not. Without an argument the native path runs, with flags 1.
  const Case cases[] = {
      {{"bench"}, 1, "native"},
      {{"bench", "native"}, 1, "native"},
      {{"bench", "Avx"}, CPU_FLAG_AVX2, "avx"},
      {{"bench", "a"}, CPU_FLAG_AVX2, "avx"},
      {{"bench", "xa"}, 1, "native"},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    // argv needs writable characters, so the strings are copied. The pointers lead into this copy,
    // which has to stay unchanged until the call returns.
    std::vector<std::string> args = c.args;
    for (std::string& a : args) argv.push_back(a.data());
    KernelCalls::count = 0;
    KernelCalls::framesAsExpected = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(overlay::benchmarkMainWith(static_cast<int>(argv.size()), argv.data(), &KernelCalls::record), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The measured time varies, so only the text before it is compared, along with the closing
    // newline.
    const std::string head = "result: " + std::to_string(qarvoVideoScaler_isAvailable()) + "\nmethod: " + c.method +
                             "\nduration: ";
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(KernelCalls::count, 200);
    EXPECT_EQ(KernelCalls::flags, c.flags);
    EXPECT_TRUE(KernelCalls::framesAsExpected);
  }
}

}  // namespace
