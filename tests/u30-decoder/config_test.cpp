// Decoder configuration records through decodeCodecConfig over the scripted
// decoder table: what is stored, the NAL length size, the result, and the
// values the decoder is started with.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "parameter_sets.h"
#include "u30d_support.h"

namespace {

using namespace u30d_test;

// The size arguments count 16-pixel macroblocks: 120 x 16 = 1920 and 68 x 16 = 1088. The crop of 4
// counts pairs of lines, so 8 come off and 1080 remain.
const bytes kSps1080 = h264Sps(120, 68, 4);  // 1920x1088 coded, cropped to 1080, VUI without timing
// An Exp-Golomb value with that many leading zeros does not fit in 32 bits, so the parser has to
// give up on it.
const bytes kSpsBad = {0x67, 0x42, 0xC0, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};  // seq_parameter_set_id: 40 zero bits

// Reads a set straight from the session's assembler: 0 is the SPS, 1 the PPS, 2 the VPS. The bytes
// include the start code the assembler keeps in front, and a set that is not there gives an empty
// result.
bytes stored(u30_decode_session* s, int which) {
  uint8_t* p = nullptr;
  uint64_t n = 0;
  if (which == 0) s->assembler.getSPSBufferPtr(&p, &n);
  if (which == 1) s->assembler.getPPSBufferPtr(&p, &n);
  if (which == 2) s->assembler.getVPSBufferPtr(&p, &n);
  return p ? bytes(p, p + n) : bytes{};
}

// The result and what is stored are checked apart from each other, because a refused record can
// still leave a length size and sets behind.
struct RecordCase {
  std::string name;
  bytes record;
  int32_t result;
  uint32_t lengthSize;  // afterwards
  bytes sps, pps, vps;  // stored afterwards, without start code (empty: none)
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// Joins the decoder fixture to a table of cases. The AVC and HEVC classes derive from it so that
// each gets its own table.
class RecordTest : public DecoderInstance, public ::testing::WithParamInterface<RecordCase> {};

// The cases list sets without a start code, so sc() adds it for the comparison. An empty one must
// compare with no bytes at all, not with a lone start code.
void checkRecord(u30_decode_session* s, PluginVideoHandle handle, const RecordCase& c) {
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, c.record.data(), 0, static_cast<uint32_t>(c.record.size())),
            c.result);
  EXPECT_EQ(s->assembler.getNalLengthSize(), c.lengthSize);
  EXPECT_EQ(stored(s, 0), c.sps.empty() ? bytes{} : sc(c.sps));
  EXPECT_EQ(stored(s, 1), c.pps.empty() ? bytes{} : sc(c.pps));
  EXPECT_EQ(stored(s, 2), c.vps.empty() ? bytes{} : sc(c.vps));
}

// ---- AVC records

class AvcRecord : public RecordTest {};

TEST_P(AvcRecord, IsReadAsExpected) {
  // Comes before the record, which is refused while no codec is chosen.
  configure(PluginVideoCodecId_H264, PLUGIN_VIDEO_FOURCC_NV12);
  checkRecord(s(), handle, GetParam());
  // The decoder must be running exactly when the record was accepted. After a refusal there may be
  // no decoder object, hence the null test first.
  EXPECT_EQ(dec() != nullptr && dec()->initialized, GetParam().result == 0);
}

std::vector<RecordCase> avcCases() {
  const bytes good = avcRecord(4, {kSps1080}, {kPps});
  std::vector<RecordCase> v;
  // Every prefix of the first 11 bytes is refused and changes nothing.
  for (size_t n = 0; n <= 10; ++n) v.push_back({"prefix_" + std::to_string(n), bytes(good.begin(), good.begin() + n), -1, 0, {}, {}, {}});
  for (unsigned l = 1; l <= 4; ++l)
    v.push_back({"length_size_" + std::to_string(l), avcRecord(l, {kSps1080}, {kPps}), 0, l, kSps1080, kPps, {}});
  // At least one SPS and one PPS are required. Lacking either, the whole record is dropped, so the
  // set that was present is not stored.
  v.push_back({"zero_sps", avcRecord(4, {}, {kPps}), -1, 0, {}, {}, {}});
  v.push_back({"zero_pps", avcRecord(4, {kSps1080}, {}), -1, 0, {}, {}, {}});
  // The count is honoured: the PPS after two SPS units is found, the first SPS kept.
  v.push_back({"two_sps_first_kept", avcRecord(4, {kSps1080, h264Sps(40, 30, 0)}, {kPps}), 0, 4, kSps1080, kPps, {}});
  // The second PPS has other bytes than kPps, so keeping the wrong one would show.
  v.push_back({"two_pps_first_kept", avcRecord(4, {kSps1080}, {kPps, {0x68, 0x01}}), 0, 4, kSps1080, kPps, {}});
  bytes spsOverrun = good;
  // Bytes 6 and 7 hold the SPS length, high byte first, so a 1 here adds 256 to it.
  spsOverrun[6] = 0x01;  // SPS length 256 + ...: past the end
  v.push_back({"sps_length_past_end", spsOverrun, -1, 0, {}, {}, {}});
  bytes ppsOverrun = good;
  // The SPS starts at byte 8, so the PPS count is at 8 plus its size and the high byte of the PPS
  // length is one further. 0x7F there claims at least 32512 bytes.
  ppsOverrun[9 + kSps1080.size()] = 0x7F;
  v.push_back({"pps_length_past_end", ppsOverrun, -1, 0, {}, {}, {}});
  // One missing byte at the very end also discards the complete SPS and the length size: an AVC
  // record is taken whole or not at all.
  v.push_back({"pps_cut_short", bytes(good.begin(), good.end() - 1), -1, 0, {}, {}, {}});
  v.push_back({"zero_length_sps", avcRecord(4, {{}}, {kPps}), -1, 0, {}, {}, {}});
  v.push_back({"trailing_bytes_ignored", cat({good, {0xFD, 0xF8, 0xF8, 0x00}}), 0, 4, kSps1080, kPps, {}});
  // An SPS the parser refuses is stored but the configuration is refused.
  v.push_back({"sps_that_does_not_parse", avcRecord(2, {kSpsBad}, {kPps}), -1, 2, kSpsBad, kPps, {}});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Records, AvcRecord, ::testing::ValuesIn(avcCases()),
                         [](const ::testing::TestParamInfo<RecordCase>& i) { return i.param.name; });

// ---- HEVC records

const bytes kVps = xvcu_test::make_h265_vps({});
const bytes kSps = xvcu_test::make_h265_sps({});
// A 1280x720 SPS that differs from kSps, whose stream is 1920 wide, so the tests can tell which of
// the two was stored or used.
const bytes kSpsB = [] {
  xvcu_test::h265_sps_config c;
  c.width = 1280;
  c.height = 720;
  return xvcu_test::make_h265_sps(c);
}();
const bytes kPps5 = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
const bytes kSei = {0x4E, 0x01, 0x05, 0x10, 0x80};

class HevcRecord : public RecordTest {};

TEST_P(HevcRecord, IsReadAsExpected) {
  configure(PluginVideoCodecId_H265, PLUGIN_VIDEO_FOURCC_HN12);
  checkRecord(s(), handle, GetParam());
}

std::vector<RecordCase> hevcCases() {
  const bytes good = hevcRecord({{32, {kVps}}, {33, {kSps}}, {34, {kPps5}}});
  std::vector<RecordCase> v;
  v.push_back({"vps_sps_pps", good, 0, 4, kSps, kPps5, kVps});
  v.push_back({"sei_array_skipped", hevcRecord({{32, {kVps}}, {33, {kSps}}, {34, {kPps5}}, {39, {kSei}}}), 0, 4, kSps,
               kPps5, kVps});
  // The opposite of the AVC rule: among several SPS units the last one read is kept, so kSps
  // replaces kSpsB.
  v.push_back({"second_sps_of_an_array_wins", hevcRecord({{32, {kVps}}, {33, {kSpsB, kSps}}, {34, {kPps5}}}), 0, 4,
               kSps, kPps5, kVps});
  // The header is 22 bytes and the array count is the 23rd, so the longest prefix announces three
  // arrays and holds none. Up to there nothing is taken, not even the length size.
  for (size_t n : {0, 10, 22, 23}) v.push_back({"prefix_" + std::to_string(n), bytes(good.begin(), good.begin() + n), -1, 0, {}, {}, {}});
  // Cut inside the SPS unit: the read stops there; no SPS, refused.
  const size_t spsAt = 22 + 1 + 3 + 2 + kVps.size() + 3 + 2;
  // spsAt adds up the 22 header bytes, the count, and twice an array head of 3 and a unit length
  // of 2, with the VPS between them. Unlike a cut AVC record, this one keeps what was read before
  // the cut: the length size 4 and the VPS.
  v.push_back({"cut_inside_sps", bytes(good.begin(), good.begin() + spsAt + 5), -1, 4, {}, {}, kVps});
  // Cut inside the PPS: VPS and SPS are there, the decoder starts.
  v.push_back({"cut_inside_pps", bytes(good.begin(), good.end() - 2),
               0, 4, kSps, {}, kVps});
  // A unit cut short ends the whole read: the SEI array after it is not
  // re-read, nor are trailing bytes taken as new arrays.
  const bytes trailing = cat({good, {0x01, 0xA2, 0x00, 0x01, 0x00, 0x02, 0x44, 0x99}});
  // Past its first byte the tail looks like a PPS array: 0xA2 & 0x3F is 34, then one unit of two
  // bytes. Taking it for one would replace kPps5.
  v.push_back({"trailing_bytes_are_not_arrays", trailing, 0, 4, kSps, kPps5, kVps});
  bytes overcount = good;
  // Byte 22 is the array count. The read ends with the record's bytes and keeps the three arrays
  // it found, so the result is still 0.
  overcount[22] = 5;  // five arrays announced, three there
  v.push_back({"array_count_past_the_end", overcount, 0, 4, kSps, kPps5, kVps});
  // All three sets are stored, yet the result is -1, because the decoder cannot be started without
  // values from the SPS.
  v.push_back({"sps_that_does_not_parse", hevcRecord({{32, {kVps}}, {33, {{0x42, 0x01, 0xFF, 0xFF, 0xFF}}}, {34, {kPps5}}}),
               -1, 4, {0x42, 0x01, 0xFF, 0xFF, 0xFF}, kPps5, kVps});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Records, HevcRecord, ::testing::ValuesIn(hevcCases()),
                         [](const ::testing::TestParamInfo<RecordCase>& i) { return i.param.name; });

// ---- across records

TEST_F(DecoderInstance, RefusedAvcRecordKeepsTheLengthSize) {
  configure(PluginVideoCodecId_H264, PLUGIN_VIDEO_FOURCC_NV12);
  const bytes good = avcRecord(2, {kSps1080}, {kPps});
  ASSERT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, good.data(), 0, static_cast<uint32_t>(good.size())), 0);
  ASSERT_EQ(s()->assembler.getNalLengthSize(), 2u);
  // Its fifth byte, 0xFF, would mean a length size of 4, and the record ends inside the SPS
  // length. Had the size been taken before the record was checked, 2 would have become 4 and later
  // units would be split at the wrong places.
  const bytes shortRecord = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00};
  // The earlier SPS is still stored, so the call goes on (and finds the decoder running).
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, shortRecord.data(), 0, 7), 0);
  EXPECT_EQ(s()->assembler.getNalLengthSize(), 2u) << "a refused record must not change the unit lengths";
  EXPECT_EQ(stored(s(), 0), sc(kSps1080));
}

// A record whose SPS does not parse is refused, also when an earlier parse
// left usable values behind.
TEST_F(DecoderInstance, UnparseableSpsIsRefusedAfterAnEarlierParse) {
  // The parameters are set one by one here, so that the first record arrives before setGPUID. It
  // is parsed but cannot start the decoder, which leaves its width, height and rate behind for the
  // second record to misuse.
  ASSERT_EQ(u30d_qarvoVideoDecoder_setParameterValueLong(handle, U30DecoderParameterId_Codec, 7), 0);
  ASSERT_EQ(u30d_qarvoVideoDecoder_setParameterValueLong(handle, U30DecoderParameterId_FourCC, PLUGIN_VIDEO_FOURCC_NV12), 0);
  const bytes good = avcRecord(4, {kSps1080}, {kPps});
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, good.data(), 0, static_cast<uint32_t>(good.size())), -1)
      << "no reservation id yet";
  u30d_qarvoVideoDecoder_setGPUID(handle, 0);
  const bytes bad = avcRecord(4, {kSpsBad}, {kPps});
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, bad.data(), 0, static_cast<uint32_t>(bad.size())), -1);
  // The object exists by now, but the bad record must not have started it with the earlier values.
  EXPECT_FALSE(dec()->initialized);
}

TEST_F(DecoderInstance, HevcRecordWithoutPpsKeepsTheEarlierOne) {
  configure(PluginVideoCodecId_H265, PLUGIN_VIDEO_FOURCC_NV12);
  const bytes first = hevcRecord({{32, {kVps}}, {33, {kSps}}, {34, {kPps5}}});
  ASSERT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, first.data(), 0, static_cast<uint32_t>(first.size())), 0);
  // Has no PPS array, so the SPS is replaced and the stored PPS stays.
  const bytes second = hevcRecord({{32, {kVps}}, {33, {kSpsB}}});
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, second.data(), 0, static_cast<uint32_t>(second.size())), 0);
  EXPECT_EQ(stored(s(), 0), sc(kSpsB));
  EXPECT_EQ(stored(s(), 1), sc(kPps5));
  EXPECT_EQ(dec()->init_calls, 1u) << "a record after the start does not restart the decoder";
  // Still the width from the first record, although the stored SPS now says 1280: start values are
  // not touched by later records.
  EXPECT_EQ(dec()->param.width, 1920);
}

TEST_F(DecoderInstance, RecordAfterTheStartFeedsTheNextKeyFrame) {
  startH264(PLUGIN_VIDEO_FOURCC_NV12, 4);
  const bytes newSps = h264Sps(4, 3, 0, 1, 50);
  // Both sets differ from those of the start, so the bytes sent to the device show which record
  // they came from.
  const bytes second = avcRecord(4, {newSps}, {{0x68, 0x01, 0x02}});
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, second.data(), 0, static_cast<uint32_t>(second.size())), 0);
  const bytes idr = {0x65, 0x88};
  const bytes unit = lp(4, {idr});
  // The last argument, 1, marks a key frame; without it no stored sets would be put in front of
  // the unit.
  ASSERT_EQ(u30d_qarvoVideoDecoder_addFrame(handle, unit.data(), 0, static_cast<uint32_t>(unit.size()), 0, 1), 0);
  uint32_t flags = 0;
  u30d_qarvoVideoDecoder_decode2(handle, &flags, false);
  ASSERT_EQ(dec()->calls.size(), 1u);
  // The inserted delimiter, the two sets of the second record, then the unit: stored sets are
  // picked when a unit is assembled, not when the decoder starts.
  EXPECT_EQ(dec()->calls[0].bytes, cat({{0, 0, 0, 1, 0x09, 0x10}, sc(newSps), sc({0x68, 0x01, 0x02}), sc(idr)}));
}

// The loaded unit points at the stored sets it was assembled with; a new
// record must not free them under it (found by fuzzing the exports).
TEST_F(DecoderInstance, NewRecordLeavesTheLoadedUnitIntact) {
  startH264(PLUGIN_VIDEO_FOURCC_NV12, 4);
  const bytes unit = lp(4, {{0x65, 0x88}});
  ASSERT_EQ(u30d_qarvoVideoDecoder_addFrame(handle, unit.data(), 0, static_cast<uint32_t>(unit.size()), 0, 1), 0);
  uint32_t flags = 0;
  u30d_qarvoVideoDecoder_decode2(handle, &flags, false);
  // Arrives between two decode2 calls on the same loaded unit, with both sets changed, so a unit
  // that followed the stored sets would differ the second time.
  const bytes second = avcRecord(4, {h264Sps(4, 3, 0, 1, 60)}, {{0x68, 0xEF, 0x01, 0x02}});
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, second.data(), 0, static_cast<uint32_t>(second.size())), 0);
  u30d_qarvoVideoDecoder_decode2(handle, &flags, false);  // the same unit again
  ASSERT_EQ(dec()->calls.size(), 2u);
  EXPECT_EQ(dec()->calls[1].bytes, dec()->calls[0].bytes);
}

TEST_F(DecoderInstance, CodecOtherThanH264OrH265IsRefused) {
  const bytes good = avcRecord(4, {kSps1080}, {kPps});
  // The fixture has no codec set at this point, so even a good record is refused.
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, good.data(), 0, static_cast<uint32_t>(good.size())), -1);
  ASSERT_EQ(u30d_qarvoVideoDecoder_setParameterValueLong(handle, U30DecoderParameterId_Codec, 27), 0);
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, good.data(), 0, static_cast<uint32_t>(good.size())), -1);
  // Neither refusal may have created a decoder. The null record that follows is refused as well,
  // despite its claimed length of 40.
  EXPECT_EQ(dec(), nullptr);
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, nullptr, 0, 40), -1);
}

TEST_F(DecoderInstance, RecordAtAnOffset) {
  configure(PluginVideoCodecId_H264, PLUGIN_VIDEO_FOURCC_NV12);
  const bytes rec = cat({{0xAA, 0xBB, 0xCC}, avcRecord(3, {kSps1080}, {kPps})});
  // The length counts from the offset, so the three leading bytes are taken off. The length size 3
  // below shows that the header was read from the right place.
  EXPECT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, rec.data(), 3, static_cast<uint32_t>(rec.size() - 3)), 0);
  EXPECT_EQ(s()->assembler.getNalLengthSize(), 3u);
}

// ---- start values

struct StartCase {
  std::string name;
  bool hevc;
  bytes record;
  int32_t result;
  int32_t width, height;
  // What the device is started with. It can differ from frameRate, which is what the stream itself
  // says: without timing the device gets 30/1 while getFrameRate gives 0.
  xvcu_video_rate rate;
  double frameRate;  // getFrameRate
  int32_t profile, level;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartValues : public DecoderInstance, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartValues, ReachTheDecoder) {
  const StartCase& c = GetParam();
  configure(c.hevc ? PluginVideoCodecId_H265 : PluginVideoCodecId_H264, PLUGIN_VIDEO_FOURCC_HN12);
  ASSERT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, c.record.data(), 0, static_cast<uint32_t>(c.record.size())),
            c.result);
  // A refused stream may stop before or after the decoder object is made; either way it must not
  // be running.
  if (c.result != 0) {
    EXPECT_TRUE(dec() == nullptr || !dec()->initialized);
    return;
  }
  ASSERT_NE(dec(), nullptr);
  const xvcu_decode_param& p = dec()->param;
  EXPECT_EQ(p.width, c.width);
  EXPECT_EQ(p.height, c.height);
  EXPECT_EQ(p.framerate.num, c.rate.num);
  EXPECT_EQ(p.framerate.den, c.rate.den);
  EXPECT_EQ(p.profile, c.profile);
  EXPECT_EQ(p.level, c.level);
  EXPECT_EQ(p.codec_id, c.hevc ? hevc_codec : h264_codec);
  // NV12 although the host was configured for HN12: the host's format does not reach the device
  // parameters.
  EXPECT_EQ(p.vid_fmt, yuv_xvcu_nv12);
  EXPECT_EQ(p.xrm_reserve_id, 0);
  EXPECT_EQ(p.is_force_xrm, 1);
  EXPECT_EQ(p.entropy_buffers_count, 2u);
  EXPECT_EQ(p.bits_per_raw_sample, 8);
  EXPECT_NEAR(u30d_qarvoVideoDecoder_getFrameRate(handle), c.frameRate, 1e-9);
  EXPECT_EQ(u30d_qarvoVideoDecoder_getFrameWidth(handle), static_cast<uint32_t>(c.width));
  EXPECT_EQ(u30d_qarvoVideoDecoder_getDisplayHeight(handle), static_cast<uint32_t>(c.height));
  int32_t w = 0, h = 0, dw = 0, dh = 0;
  EXPECT_EQ(u30d_qarvoVideoDecoder_getDecodedFrameSize(handle, &w, &h, &dw, &dh), 0);
  // Decoded and display size are expected to be the same, both after cropping, so a 1088-line
  // stream reports 1080 in both places.
  EXPECT_EQ(std::vector<int32_t>({w, h, dw, dh}), std::vector<int32_t>({c.width, c.height, c.width, c.height}));
}

// Timing can come from the SPS (vui) or from the VPS (vpsTiming). The two switches let the table
// try each alone, giving 50, and neither, giving the default 30.
bytes hevcWith(uint64_t width, uint64_t height, bool vui, bool vpsTiming) {
  xvcu_test::h265_sps_config sc;
  sc.width = width;
  sc.height = height;
  sc.vui = vui;
  xvcu_test::h265_vps_config vc;
  vc.timing = vpsTiming;
  return hevcRecord({{32, {xvcu_test::make_h265_vps(vc)}}, {33, {xvcu_test::make_h265_sps(sc)}}, {34, {kPps5}}});
}

bytes avcWith(const bytes& sps) { return avcRecord(4, {sps}, {kPps}); }

// An H.264 rate is the time scale over twice the tick: 60000 / (2 x 1001) is 29.97 and goes out as
// 30000/1001, while 50 / (2 x 2) is 12.5 and goes out as 125000/10000. On size, neither side may
// pass 3840 and the area may not pass 3840 x 2160 = 8294400. So 241 macroblocks, 3856 pixels, fail
// on the side alone, and 3840 x 2176 = 8355840 fails on the area with both sides allowed.
INSTANTIATE_TEST_SUITE_P(
    Streams, StartValues,
    ::testing::Values(
        StartCase{"h264_cropped_1088_starts_at_1080", false, avcWith(kSps1080), 0, 1920, 1080, {30, 1}, 0, 100, 52},
        StartCase{"h264_vui_29_97", false, avcWith(h264Sps(80, 45, 0, 1001, 60000)), 0, 1280, 720, {30000, 1001},
                  60000.0 / 2002.0, 100, 52},
        StartCase{"h264_vui_25", false, avcWith(h264Sps(80, 45, 0, 1, 50)), 0, 1280, 720, {25, 1}, 25, 100, 52},
        StartCase{"h264_vui_12_5", false, avcWith(h264Sps(80, 45, 0, 2, 50)), 0, 1280, 720, {125000, 10000}, 12.5,
                  100, 52},
        StartCase{"h264_without_vui_keeps_30", false, avcWith(h264Sps(80, 45, 0, 0, 0, false)), 0, 1280, 720, {30, 1},
                  0, 100, 52},
        // Rates the device cannot take keep the default (and report what the stream says).
        StartCase{"h264_rate_above_1000_keeps_30", false, avcWith(h264Sps(80, 45, 0, 1, 1000000)), 0, 1280, 720,
                  {30, 1}, 500000, 100, 52},
        StartCase{"h264_rate_2_pow_31_keeps_30", false, avcWith(h264Sps(80, 45, 0, 1, 0xFFFFFFFF)), 0, 1280, 720,
                  {30, 1}, 4294967295.0 / 2, 100, 52},
        StartCase{"h264_3840x2160", false, avcWith(h264Sps(240, 135, 0)), 0, 3840, 2160, {30, 1}, 0, 100, 52},
        StartCase{"h264_wider_than_3840_refused", false, avcWith(h264Sps(241, 68, 0)), -1, 0, 0, {0, 0}, 0, 0, 0},
        StartCase{"h264_taller_than_3840_refused", false, avcWith(h264Sps(68, 241, 0)), -1, 0, 0, {0, 0}, 0, 0, 0},
        StartCase{"h264_more_than_3840x2160_pixels_refused", false, avcWith(h264Sps(240, 136, 0)), -1, 0, 0, {0, 0}, 0,
                  0, 0},
        StartCase{"h265_vui_50_coded_size", true, hevcWith(1920, 1080, true, false), 0, 1920, 1080, {50, 1}, 50, 1, 0},
        StartCase{"h265_vps_timing_only", true, hevcWith(1280, 720, false, true), 0, 1280, 720, {50, 1}, 50, 1, 0},
        StartCase{"h265_no_timing_keeps_30", true, hevcWith(1280, 720, false, false), 0, 1280, 720, {30, 1}, 0, 1, 0},
        StartCase{"h265_4096_wide_refused", true, hevcWith(4096, 2160, false, false), -1, 0, 0, {0, 0}, 0, 0, 0},
        StartCase{"h265_3840x2176_too_many_pixels", true, hevcWith(3840, 2176, false, false), -1, 0, 0, {0, 0}, 0, 0,
                  0}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return i.param.name; });

}  // namespace
