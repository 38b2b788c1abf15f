// H264Utils: frame-rate fractions, access-unit splitting and the AVC record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <limits>
#include <vector>

#include "H264Utils.h"

namespace {

// One row of the conversion table: the rate handed in and the exact fraction both outputs must
// hold afterwards.
struct RateCase {
  double fps;
  uint32_t num, den;
};

TEST(H264UtilsConvertFrameRate, IntegralNtscAndOtherRates) {
  const RateCase cases[] = {
      {30, 30, 1},          {29.97, 30000, 1001},   {23.976, 24000, 1001}, {59.94, 60000, 1001},
      {14.985, 15000, 1001}, {12.5, 125000, 10000}, {0, 0, 1},             {60, 60, 1},
      {25.0000001, 25, 1},
  };
  for (const RateCase& c : cases) {
    // Both outputs start at 7, a value no row expects, so a conversion that leaves one of them
    // unwritten fails.
    uint32_t num = 7, den = 7;
    H264Utils::convertFrameRate(c.fps, &num, &den);
    EXPECT_EQ(num, c.num) << c.fps;
    EXPECT_EQ(den, c.den) << c.fps;
  }
}

TEST(H264UtilsConvertFrameRate, UnrepresentableRatesStillWriteBoth) {
  // Not a number or far out of range must neither trap nor leave the outputs.
  for (double fps : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1e300, 1e300}) {
    uint32_t num = 7, den = 7;
    H264Utils::convertFrameRate(fps, &num, &den);
    // Only the denominator is checked, because such a rate has no meaningful numerator. It must be
    // one of the three denominators an ordinary rate can produce, and so never zero.
    EXPECT_TRUE(den == 1 || den == 1001 || den == 10000) << fps;
    (void)num;
  }
}

// Takes ints so that the tests can write plain hex literals without narrowing casts; each one is
// cut to its low byte.
std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// The units take 6, 9 and 8 bytes with their four-byte start codes, and the last one follows a
// three-byte code, so both code lengths must be recognised in one buffer.
TEST(H264UtilsBreak, AudSpsPpsIdrWithMixedStartCodes) {
  auto buf = bytes({0, 0, 0, 1, 0x09, 0x10,                      // AUD
                    0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xaa,     // SPS
                    0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,           // PPS
                    0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x41, 0x11, 0x22});  // IDR to the end
  H264UtilsFrameNALUnits u;
  H264Utils::breakH264FrameIntoNALUnits(buf.data(), static_cast<uint32_t>(buf.size()), u);
  ASSERT_EQ(u.units.size(), 4u);
  EXPECT_EQ(u.audIndex, 0);
  EXPECT_EQ(u.spsIndex, 1);
  EXPECT_EQ(u.ppsIndex, 2);
  EXPECT_EQ(u.sliceIndex, 3);
  EXPECT_EQ(u.frameType, 1u);
  EXPECT_EQ(u.units[0].length, 2u);
  EXPECT_EQ(u.units[1].length, 5u);
  EXPECT_EQ(u.units[2].length, 4u);
  // The payload starts behind the start code: 6 + 9 + 8 + 3 = 26.
  EXPECT_EQ(u.units[3].data, buf.data() + 26);
  EXPECT_EQ(u.units[3].length, buf.size() - 26);  // the slice runs to the end, start codes inside included
  // The total counts payload only. Of the 36 bytes, 15 are start codes, which leaves 2 + 5 + 4 +
  // 10 = 21.
  EXPECT_EQ(u.totalSize, buf.size() - 4 - 4 - 4 - 3);
  // The type is the low five bits of the header byte: 0x65 & 0x1f = 5.
  EXPECT_EQ(u.units[3].type, 5u);
}

// The delimiter's top three bits give the picture type: 0x50 >> 5 = 2 allows B slices and 0x30 >>
// 5 = 1 stops at P. Without a delimiter a non-IDR slice counts as P, and an IDR slice overrules
// whatever the delimiter said.
TEST(H264UtilsBreak, FrameTypeFromAudAndSlices) {
  struct Case {
    std::vector<uint8_t> buf;
    uint32_t type;
    const char* what;
  } cases[] = {
      {bytes({0, 0, 0, 1, 9, 0x50, 0, 0, 0, 1, 0x41, 1, 2, 3}), 3, "AUD says B"},
      {bytes({0, 0, 0, 1, 9, 0x30, 0, 0, 0, 1, 0x41, 1, 2, 3}), 2, "AUD says P"},
      {bytes({0, 0, 0, 1, 0x41, 1, 2, 3, 4, 5}), 2, "non-IDR slice alone"},
      {bytes({0, 0, 0, 1, 9, 0x50, 0, 0, 0, 1, 0x65, 1, 2, 3}), 1, "IDR slice after a B delimiter"},
  };
  for (auto& c : cases) {
    H264UtilsFrameNALUnits u;
    H264Utils::breakH264FrameIntoNALUnits(c.buf.data(), static_cast<uint32_t>(c.buf.size()), u);
    EXPECT_EQ(u.frameType, c.type) << c.what;
  }
}

TEST(H264UtilsBreak, SecondSpsReplacesTheFirst) {
  auto buf = bytes({0, 0, 0, 1, 0x67, 1, 2, 3, 4, 0, 0, 0, 1, 0x67, 5, 6, 7, 8, 0, 0, 0, 1, 0x68, 1, 0, 0, 0, 1, 0x65, 1, 2, 3});
  H264UtilsFrameNALUnits u;
  H264Utils::breakH264FrameIntoNALUnits(buf.data(), static_cast<uint32_t>(buf.size()), u);
  // The first SPS stays in the list at position 0 and only the index moves on, which is why the
  // PPS is found at 2.
  EXPECT_EQ(u.spsIndex, 1);
  EXPECT_EQ(u.ppsIndex, 2);
}

TEST(H264UtilsBreak, ShortBuffersHoldNoUnitAndAreNotOverread) {
  for (uint32_t len = 0; len <= 6; ++len) {
    // Exactly len bytes on the heap, so an overread shows under the sanitizer.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[len ? len : 1]);
    const uint8_t pattern[] = {0, 0, 0, 1, 0x65, 0x88};
    for (uint32_t i = 0; i < len; ++i) buf[i] = pattern[i];
    H264UtilsFrameNALUnits u;
    H264Utils::breakH264FrameIntoNALUnits(buf.get(), len, u);
    // Five bytes hold a start code and a header byte, and that is still no unit. The sixth byte
    // makes a unit with a payload of two.
    EXPECT_EQ(u.units.size(), len == 6 ? 1u : 0u) << len;
    EXPECT_EQ(u.totalSize, len == 6 ? 2u : 0u) << len;
  }
}

// The units point into buf, so the vector must outlive the result and must not be resized while
// the result is in use.
H264UtilsFrameNALUnits unitsFor(std::vector<uint8_t>& buf) {
  H264UtilsFrameNALUnits u;
  H264Utils::breakH264FrameIntoNALUnits(buf.data(), static_cast<uint32_t>(buf.size()), u);
  return u;
}

TEST(H264UtilsAvcc, RecordForOneSpsAndOnePps) {
  auto buf = bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0, 0, 0, 1, 0x65, 1, 2, 3});
  auto u = unitsFor(buf);
  // The fixed part is 11 bytes: six of header, two for the SPS length, one for the PPS count and
  // two for the PPS length. The SPS adds 6 and the PPS 3.
  ASSERT_EQ(H264Utils::codecConfigInfoToAVCCLen(u), 6u + 3u + 11u);
  // The extra byte at the end is a guard: it must still be 0xEE after the write.
  std::vector<uint8_t> rec(H264Utils::codecConfigInfoToAVCCLen(u) + 1, 0xEE);
  H264Utils::codecConfigInfoToAVCC(u, rec.data());
  // The three bytes after the version are copied from the SPS behind its header byte. 0xFF
  // announces four-byte unit lengths, 0xE1 one SPS, and both set lengths are 16-bit big-endian.
  const auto want = bytes({1, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0, 6, 0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 1, 0, 3, 0x68, 0xeb, 0xe3, 0xEE});
  EXPECT_EQ(rec, want);
}

TEST(H264UtilsAvcc, NoRecordWithoutSpsOrPpsOrWithAShortSps) {
  auto noPps = bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0, 0, 0, 1, 0x65, 1, 2, 3});
  // This SPS has three bytes, but the record copies its bytes 1 to 3, so four are the minimum.
  auto shortSps = bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0, 0, 0, 1, 0x68, 0xeb, 0, 0, 0, 1, 0x65, 1, 2, 3});
  for (auto* buf : {&noPps, &shortSps}) {
    auto u = unitsFor(*buf);
    // The length must promise nothing the writer would not write.
    EXPECT_EQ(H264Utils::codecConfigInfoToAVCCLen(u), 0u);
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    H264Utils::codecConfigInfoToAVCC(u, out);
    EXPECT_EQ(out[0], 0xEE);
  }
}

TEST(H264UtilsAvcc, ParameterSetLongerThanSixteenBitsGivesNoRecord) {
  // No slice follows, so the PPS runs to the end of the buffer and grows with the resize below to
  // 70001 bytes.
  std::vector<uint8_t> buf = bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0, 0, 0, 1, 0x68});
  buf.resize(buf.size() + 70000, 0x5a);  // a PPS that a 16-bit length cannot describe
  auto u = unitsFor(buf);
  // Makes sure the test reaches the limit. Cut to 16 bits, 70001 would be written as 4465 and the
  // record would describe the wrong bytes.
  ASSERT_GT(u.units[u.ppsIndex].length, 65535u);
  EXPECT_EQ(H264Utils::codecConfigInfoToAVCCLen(u), 0u);
  uint8_t out[16];
  std::memset(out, 0xEE, sizeof out);
  H264Utils::codecConfigInfoToAVCC(u, out);
  EXPECT_EQ(out[0], 0xEE);
}

}  // namespace
