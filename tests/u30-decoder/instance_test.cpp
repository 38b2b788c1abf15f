// The decoder instance: version, parameters, start and destroy, and the
// frame-rate fraction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "U30PluginCommon.h"
#include "u30d_support.h"

namespace {

using namespace u30d_test;

// Checks the plug-in's exported functions against a scripted decoder table, looking both at return
// values and at the instance state behind the handle. Parameters and the reservation are stored
// first, a codec configuration record then creates the table and tries to start it, and destroy
// closes and frees it. The tests cover that order, including a refused start and its retry, and
// the conversion of a frame rate into a fraction. Output variables are usually seeded with odd
// values, so an untouched output can be told from a written one.
TEST(Version, IsEmptyTextAndZeroPointFive) {
  char text[4] = {'x', 'y', 'z', 0};
  uint32_t major = 9, minor = 9;
  EXPECT_EQ(u30d_qarvoVideoDecoder_getVersion(text, 0, &major, &minor), 0);
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 5u);
  major = minor = 9;
  // A null text pointer is accepted, and the numbers are still filled in.
  EXPECT_EQ(u30d_qarvoVideoDecoder_getVersion(nullptr, 0, &major, &minor), 0);
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 5u);
}

TEST_F(DecoderInstance, ParametersStoreTheirLowBitsAndOnlyFourReadBack) {
  struct Row {
    int32_t id;
    int64_t value;
    bool readable;
  };
  // The second row sets a bit pattern above the low 32 bits: (5 << 32) | 3 must read back as 3.
  // The 0xFFFFFFFF row must read back as 4294967295, not -1, so the stored value is widened
  // without sign.
  for (Row r : {Row{30000, 1, true}, Row{30001, (int64_t{5} << 32) | 3, true}, Row{30002, 1, true},
                Row{30003, 0xFFFFFFFF, true}, Row{30004, 7, false}, Row{30005, 0x3231564E, false}, Row{30006, 10, false}}) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(u30d_qarvoVideoDecoder_setParameterValueLong(handle, r.id, r.value), 0);
    int64_t out = -7;
    int32_t type = -7;
    EXPECT_EQ(u30d_qarvoVideoDecoder_getParameterValueLong(handle, r.id, &out), r.readable ? 0 : -1);
    EXPECT_EQ(out, r.readable ? static_cast<int64_t>(static_cast<uint32_t>(r.value)) : -7);
    // The type query answers 1 or 0 through its return value and leaves the output argument alone
    // in both cases.
    EXPECT_EQ(u30d_qarvoVideoDecoder_getParameterValueType(handle, r.id, &type), r.readable ? 1 : 0);
    EXPECT_EQ(type, -7);
  }
  // Parameters that cannot be read back are checked through the instance's own fields.
  EXPECT_EQ(s()->decode_param.entropy_buffers_count, 3u);
  EXPECT_EQ(s()->decode_param.splitbuff_mode, 0xFFFFFFFFu);
  EXPECT_EQ(s()->decode_param.bits_per_raw_sample, 10);
  EXPECT_EQ(s()->codec, 7);
  EXPECT_EQ(s()->decode_param.codec_id, h264_codec);
  EXPECT_EQ(s()->decode_param.vid_fmt, yuv_nv12);
  // 29999 and 30007 sit just outside the accepted range 30000 to 30006; a refused read must leave
  // the output as it was.
  for (int32_t id : {29999, 30007, 0, -1}) {
    int64_t out = -7;
    EXPECT_EQ(u30d_qarvoVideoDecoder_setParameterValueLong(handle, id, 1), -1);
    EXPECT_EQ(u30d_qarvoVideoDecoder_getParameterValueLong(handle, id, &out), -1);
    EXPECT_EQ(out, -7);
  }
}

TEST_F(DecoderInstance, CodecAndFormatCompareTheWholeValue) {
  struct Row {
    int32_t id;
    int64_t value;
    int32_t codec;
    xvcu_codec codecId;
    xvcu_video_format fmt;
  };
  // The rows run on one instance, so after 12 selects H.265 the next row must clear that choice.
  // Its value, (1 << 32) | 7, is stored as codec 7, yet selects no codec because the comparison
  // uses all 64 bits.
  for (Row r : {Row{30004, 12, 12, hevc_codec, yuv_undefined}, Row{30004, (int64_t{1} << 32) | 7, 7, invalid_codec, yuv_undefined},
                Row{30004, 8, 8, invalid_codec, yuv_undefined}}) {
    u30d_qarvoVideoDecoder_setParameterValueLong(handle, r.id, r.value);
    EXPECT_EQ(s()->codec, r.codec);
    EXPECT_EQ(s()->decode_param.codec_id, r.codecId);
  }
  // Again the order matters: the last two values must reset a format that was valid before. The
  // third matches NV12 only in its low 32 bits.
  for (auto [value, fmt] : {std::pair<int64_t, xvcu_video_format>{0x3231564E, yuv_nv12},
                            {0x32314E48, yuv_xvcu_nv12},
                            {(int64_t{1} << 32) | 0x3231564E, yuv_undefined},
                            {0, yuv_undefined}}) {
    u30d_qarvoVideoDecoder_setParameterValueLong(handle, 30005, value);
    EXPECT_EQ(s()->decode_param.vid_fmt, fmt);
  }
}

TEST_F(DecoderInstance, DefaultsAfterCreate) {
  const xvcu_decode_param& p = s()->decode_param;
  EXPECT_EQ(p.codec_id, invalid_codec);
  // Reservation -1 together with the forced flag makes the scripted table refuse to start until
  // the host sets a reservation.
  EXPECT_EQ(p.xrm_reserve_id, -1);
  EXPECT_EQ(p.is_force_xrm, 1);
  EXPECT_EQ(p.profile, 100);
  EXPECT_EQ(p.level, 52);
  EXPECT_EQ(p.framerate.num, 30);
  EXPECT_EQ(p.framerate.den, 1);
  EXPECT_EQ(p.vid_fmt, yuv_undefined);
  EXPECT_EQ(s()->codec, -1);
  // The getter reports 0 before a stream is known, although the decode parameters already hold
  // 30/1.
  EXPECT_EQ(u30d_qarvoVideoDecoder_getFrameRate(handle), 0.0);
  EXPECT_EQ(u30d_qarvoVideoDecoder_getFrameWidth(handle), 0u);
}

TEST_F(DecoderInstance, InitializeBeforeARecordDoesNothing) {
  EXPECT_EQ(u30d_qarvoVideoDecoder_initialize(handle), 0);
  EXPECT_EQ(dec(), nullptr) << "no table before a configuration record";
}

TEST_F(DecoderInstance, StartWithoutReservationFailsAndCanBeRetried) {
  ASSERT_EQ(u30d_qarvoVideoDecoder_setParameterValueLong(handle, 30004, 7), 0);
  ASSERT_EQ(u30d_qarvoVideoDecoder_setParameterValueLong(handle, 30005, PLUGIN_VIDEO_FOURCC_NV12), 0);
  const bytes rec = avcRecord(4, {h264Sps(4, 3, 0)}, {kPps});
  // The record triggers the start, which the table refuses because the reservation is still -1.
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, rec.data(), 0, static_cast<uint32_t>(rec.size())), -1);
  ASSERT_NE(dec(), nullptr);
  EXPECT_FALSE(dec()->initialized);
  // The same table is tried again once the host sets the reservation.
  u30d_qarvoVideoDecoder_setGPUID(handle, 3);
  EXPECT_EQ(u30d_qarvoVideoDecoder_initialize(handle), 0);
  EXPECT_EQ(u30_fake::Decoders::get().made.size(), 1u);
  EXPECT_TRUE(dec()->initialized);
  EXPECT_EQ(dec()->param.xrm_reserve_id, 3);
  // The scripted table counts refused attempts too, so the failed start and the retry make two.
  EXPECT_EQ(dec()->init_calls, 2u);
  EXPECT_EQ(u30d_qarvoVideoDecoder_initialize(handle), 0);
  EXPECT_EQ(dec()->init_calls, 2u) << "a running decoder is not started again";
}

TEST_F(DecoderInstance, DestroyAfterAFailedStartClosesAndFreesTheTable) {
  configure(PluginVideoCodecId_H264, 0x12345678);  // a format the decoder refuses
  const bytes rec = avcRecord(4, {h264Sps(4, 3, 0)}, {kPps});
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, rec.data(), 0, static_cast<uint32_t>(rec.size())), -1);
  // The pointer stays usable after destroy, because the registry keeps its tables until reset.
  u30_fake::FakeDecoder* fake = dec();
  EXPECT_EQ(u30d_qarvoVideoDecoder_destroy(handle), 0);
  handle = nullptr;
  // Close is called even though the start failed. The scripted table answers -1 to that, and
  // destroy must still return 0.
  EXPECT_EQ(fake->close_calls, 1u);
  EXPECT_EQ(u30_fake::Decoders::get().destroyed.count(fake), 1u);
}

TEST_F(DecoderInstance, WithoutACodecUnitsAssembleAsH265) {
  // No configuration record is parsed here, so the prefix size is set directly on the assembler.
  s()->assembler.setNalLengthSize(4);
  const bytes unit = lp(4, {{0x41, 0x9A}});  // an H.264 P slice: no delimiter is added
  ASSERT_EQ(u30d_qarvoVideoDecoder_addFrame(handle, unit.data(), 0, static_cast<uint32_t>(unit.size()), 0, 2), 0);
  // Four bytes ahead of the NAL plus its two payload bytes make 6; an added delimiter would raise
  // the count.
  EXPECT_EQ(s()->assembler.loadedByteCount(), 6u);
  EXPECT_EQ(u30d_qarvoVideoDecoder_addFrame(handle, nullptr, 0, 40, 0, 2), -1);
}

TEST_F(DecoderInstance, AllocatorSlotsAreKept) {
  // These addresses are markers to compare, not functions, so nothing in this test may lead to a
  // call through them.
  auto alloc = reinterpret_cast<PluginVideoAllocFunc>(0x10);
  auto freeFn = reinterpret_cast<PluginVideoFreeFunc>(0x20);
  auto lock = reinterpret_cast<PluginVideoLockFunc>(0x30);
  auto release = reinterpret_cast<PluginVideoReleaseFunc>(0x40);
  EXPECT_EQ(u30d_qarvoVideoDecoder_setAllocator2(handle, this, alloc, freeFn, lock, release), 0);
  EXPECT_EQ(u30d_qarvoVideoDecoder_setAllocator(handle, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(s()->allocator.free, freeFn) << "setAllocator leaves the free slot";
  EXPECT_EQ(s()->allocator.alloc, nullptr);
}

struct RateCase {
  std::string name;
  double fps;
  int32_t num, den;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class FrameRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(FrameRate, BecomesTheDevicesFraction) {
  // Negative seeds show that both outputs are written, including the zero numerator expected for
  // not-a-number.
  int32_t num = -5, den = -5;
  U30_convertFrameRate(&num, &den, GetParam().fps);
  EXPECT_EQ(num, GetParam().num);
  EXPECT_EQ(den, GetParam().den);
}

// Rates near an NTSC value must snap to it: 29.97 is not exactly 30000/1001, which is about
// 29.97003, but gives that fraction. Others are scaled by 10000, so 12.5 becomes 125000/10000. For
// 1e12 the scaled numerator exceeds 32 bits and stops at INT32_MAX, while the denominator stays
// 10000.
INSTANTIATE_TEST_SUITE_P(
    Rates, FrameRate,
    ::testing::Values(RateCase{"zero_is_60", 0, 60, 1}, RateCase{"whole_25", 25, 25, 1}, RateCase{"whole_30", 30.0, 30, 1},
                      RateCase{"ntsc_29_97", 29.97, 30000, 1001}, RateCase{"ntsc_23_976", 23.976, 24000, 1001},
                      RateCase{"ntsc_59_94", 59.94, 60000, 1001}, RateCase{"ntsc_14_985", 14.985, 15000, 1001},
                      RateCase{"exact_ntsc", 30000.0 / 1001.0, 30000, 1001}, RateCase{"pal_half_12_5", 12.5, 125000, 10000},
                      // Out-of-range doubles saturate instead of converting out of range.
                      RateCase{"huge", 1e12, INT32_MAX, 10000}, RateCase{"infinite", HUGE_VAL, INT32_MAX, 10000},
                      RateCase{"not_a_number", std::numeric_limits<double>::quiet_NaN(), 0, 1001}),
    [](const ::testing::TestParamInfo<RateCase>& i) { return i.param.name; });

}  // namespace
