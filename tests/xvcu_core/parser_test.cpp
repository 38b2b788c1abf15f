// The H.264 SPS and H.265 VPS/SPS parsers on hand-built parameter sets: the
// standards' maxima, values outside the standards' ranges, reserved fields,
// every prefix truncation, re-parsing into a used record and the dump.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>

#include "marker_records.h"
#include "parameter_sets.h"
#include "xvcu_core_parser.h"

namespace {

using namespace xvcu_test;
using bytes = std::vector<uint8_t>;

// Both arguments are copies, so what the parser writes to dump is lost here. "false" turns the
// text dump off, and the Dump tests call the parser directly when they want the text.
bool parse264(bytes nal, h264_sps_header& out, std::string dump = "false") {
  return h264_parse_sps(nal.data(), static_cast<uint32_t>(nal.size()), &out, dump);
}
// The dump string is a named local because the parser takes it by non-const reference and may
// change it: the Dumps test shows an H.265 parse turning "false" into an empty string.
bool parse265vps(bytes nal, h265_vps_header& out) {
  std::string dump = "false";
  return h265_parse_vps(nal.data(), static_cast<uint32_t>(nal.size()), &out, dump);
}
bool parse265sps(bytes nal, h265_sps_header& out) {
  std::string dump = "false";
  return h265_parse_sps(nal.data(), static_cast<uint32_t>(nal.size()), &out, dump);
}

TEST(H264Sps, ProgressiveAndInterlaced1080pCropTo1920x1080) {
  h264_sps_config c;
  h264_sps_header s;
  ASSERT_TRUE(parse264(make_h264_sps(c), s));
  EXPECT_EQ(s.crop_width, 1920u);
  EXPECT_EQ(s.crop_height, 1080u);
  EXPECT_EQ(s.pic_width_in_mbs_minus1, 119);
  ASSERT_TRUE(s.idc_param);
  EXPECT_EQ(s.idc_param->chroma_format_idc, 1);
  // Interlaced, each map unit covers two macroblock rows: (33 + 1) * 2 * 16 = 1088 coded rows. In
  // 4:2:0 interlaced video one crop step is 4 rows, so crop_b = 2 removes 8 and leaves 1080.
  c.height_map_units_minus1 = 33;
  c.frame_mbs_only = false;
  c.crop_b = 2;
  h264_sps_header i;
  ASSERT_TRUE(parse264(make_h264_sps(c), i));
  EXPECT_EQ(i.crop_height, 1080u);
  EXPECT_EQ(i.mb_adaptive_frame_field_flag, 1);
  // Resetting the config drops the interlaced changes. Profile 66 has no chroma format, bit depth
  // or scaling fields in its syntax, so the optional part must stay unallocated.
  c = {};
  c.profile = 66;
  h264_sps_header b;
  ASSERT_TRUE(parse264(make_h264_sps(c), b));
  EXPECT_FALSE(b.idc_param);
}

// Pushes array lengths and counters to their last legal value at once, so a record array one
// element short, or a limit set one too low, shows up here. The next test takes many of the same
// fields one step further.
TEST(H264Sps, TheStandardsMaximaFitTheRecord) {
  h264_sps_config c;
  c.profile = 244;
  // 4:4:4 chroma raises the number of scaling lists from 8 to 12, which is what makes index 11
  // reachable below.
  c.chroma = 3;
  c.depth_luma = c.depth_chroma = 6;
  c.scaling = true;
  c.log2_frame = 12;
  c.poc_type = 1;
  c.cycle = 255;
  c.sps_id = 31;
  c.width_mbs_minus1 = 1054;  // 16880 samples
  c.height_map_units_minus1 = 131;  // 2112 rows: 35,650,560 samples
  c.crop_r = 4;
  c.crop_b = 0;
  c.vui = c.hrd = true;
  c.cpb_cnt_minus1 = 31;
  h264_sps_header s;
  ASSERT_TRUE(parse264(make_h264_sps(c), s));
  EXPECT_EQ(s.seq_parameter_set_id, 31u);
  EXPECT_EQ(s.num_ref_frames_in_pic_order_cnt_cycle, 255);
  // The built cycle holds i - 100 at index i, so the last of the 255 entries is 254 - 100 = 154.
  // The record keeps them as unsigned 16-bit values, and the first entry, -100, therefore reads as
  // 65436.
  EXPECT_EQ(s.offset_for_ref_frame[254], static_cast<uint16_t>(154));
  EXPECT_EQ(s.offset_for_ref_frame[0], static_cast<uint16_t>(-100));
  EXPECT_EQ(s.offset_for_non_ref_pic, 255);  // -1, low 8 bits
  ASSERT_TRUE(s.idc_param);
  // The record keeps the coded delta, not the scale computed from it. Index [11][63] is the last
  // coefficient of the last 8x8 list.
  EXPECT_EQ(s.idc_param->use_delta_scale[11][63], -1);
  EXPECT_EQ(s.idc_param->seq_scaling_list_present_flag[11], 1);
  // The optional parts are checked before the lines below dereference them. ASSERT stops the test
  // here, where EXPECT would go on into a null pointer.
  ASSERT_TRUE(s.vui_param && s.vui_param->nal_hrd_param && s.vui_param->vlc_hrd_param);
  EXPECT_EQ(s.vui_param->nal_hrd_param->cpb_cnt_minus1, 31);
  // The built bit rates are 1000 + i, so entry 31 is 1031. Reading the last of the 32 entries
  // proves that the whole array was filled in order.
  EXPECT_EQ(s.vui_param->vlc_hrd_param->bit_rate_value_minus1[31], 1031);
  EXPECT_EQ(s.vui_param->vlc_hrd_param->cbr_flag[31], 1);
  EXPECT_EQ(s.vui_param->nal_hrd_param->time_offset_length, 24);
  EXPECT_EQ(s.vui_param->sar_width, 17);
  EXPECT_EQ(s.vui_param->time_scale, 60000u);
  EXPECT_EQ(s.vui_param->num_units_in_tick, 1001u);
  EXPECT_EQ(s.vui_param->max_dec_frame_buffering, 4u);
  EXPECT_EQ(s.crop_width, 16872u);
  EXPECT_EQ(s.crop_height, 2112u);
}

// Each case spoils an otherwise accepted config, so the named fault is what must cause the
// refusal. Size cases also switch cropping off to keep the crop check out of it. For example, 528
// map units of an interlaced stream give 528 * 2 * 16 = 16896 rows, and 1055 * 133 macroblocks
// exceed the 139264 of the highest level.
TEST(H264Sps, ValuesOutsideTheStandardsRangesFailTheParse) {
  struct {
    const char* fault;
    // A case may set several fields when the fault needs them: a cycle length is coded only with
    // poc_type 1, and a CPB count only with the VUI and HRD parts present. The wrap case uses
    // 0x80000000 because doubling it in 32 bits gives 0, which would look like no crop at all.
    std::function<void(h264_sps_config&)> change;
  } cases[] = {
      {"seq_parameter_set_id 32", [](auto& c) { c.sps_id = 32; }},
      {"chroma_format_idc 4", [](auto& c) { c.chroma = 4; }},
      {"bit_depth_luma_minus8 7", [](auto& c) { c.depth_luma = 7; }},
      {"bit_depth_chroma_minus8 7", [](auto& c) { c.depth_chroma = 7; }},
      {"log2_max_frame_num_minus4 13", [](auto& c) { c.log2_frame = 13; }},
      {"pic_order_cnt_type 3", [](auto& c) { c.poc_type = 3; }},
      {"log2_max_pic_order_cnt_lsb_minus4 13", [](auto& c) { c.poc_lsb = 13; }},
      {"256 offsets in the cycle", [](auto& c) { c.poc_type = 1; c.cycle = 256; }},
      {"cpb_cnt_minus1 32", [](auto& c) { c.vui = c.hrd = true; c.cpb_cnt_minus1 = 32; }},
      {"width 16896", [](auto& c) { c.width_mbs_minus1 = 1055; c.crop = false; }},
      {"height 16896", [](auto& c) { c.width_mbs_minus1 = 9; c.height_map_units_minus1 = 1055; c.crop = false; }},
      {"interlaced height 16896", [](auto& c) { c.width_mbs_minus1 = 9; c.height_map_units_minus1 = 527; c.frame_mbs_only = false; c.crop = false; }},
      {"picture above the levels", [](auto& c) { c.width_mbs_minus1 = 1054; c.height_map_units_minus1 = 132; c.crop = false; }},
      {"crop leaving no columns", [](auto& c) { c.crop_l = 480; c.crop_r = 480; }},
      {"crop leaving no rows", [](auto& c) { c.crop_t = 540; c.crop_b = 4; }},
      {"crop past a wrap", [](auto& c) { c.crop_l = 0x80000000u; }},
      {"delta_scale 128", [](auto& c) { c.scaling = true; c.first_delta = 128; }},
      {"delta_scale -129", [](auto& c) { c.scaling = true; c.first_delta = -129; }},
      {"32 leading zeros", [](auto& c) { c.invalid_code_for_sps_id = true; }},
  };
  for (auto& test : cases) {
    h264_sps_config c;
    test.change(c);
    // A new record for every case keeps one result from hiding behind values left by the case
    // before.
    h264_sps_header s;
    EXPECT_FALSE(parse264(make_h264_sps(c), s)) << test.fault;
  }
  h264_sps_header s;
  // The data pointer of an empty vector may be null, so this also requires a size of 0 to be
  // refused without reading a byte.
  bytes empty;
  std::string dump = "false";
  EXPECT_FALSE(h264_parse_sps(empty.data(), 0, &s, dump));
}

// Only the low five bits of the header byte give the NAL type, and 0xE7 still has 7 there, an SPS.
// Reserved bits are stored as read, so a caller can see them, but they do not decide the result.
TEST(H264Sps, ReservedFieldsAreKeptNotRefused) {
  h264_sps_config c;
  c.header = 0xE7;  // forbidden bit set: read and ignored
  c.reserved2 = 3;
  h264_sps_header s;
  ASSERT_TRUE(parse264(make_h264_sps(c), s));
  EXPECT_EQ(s.reserved_zero_2bits, 3);
}

TEST(H264Sps, AScalingListEndedByANextScaleOfZeroStoresOneValue) {
  h264_sps_config c;
  c.scaling = true;
  // The running scale starts at 8, so a first delta of -8 makes the next scale 8 - 8 = 0. That
  // ends the list after one coded delta, and the remaining entries must keep their zero default. A
  // parser that read on would take the following fields for deltas.
  c.first_delta = -8;
  h264_sps_header s;
  ASSERT_TRUE(parse264(make_h264_sps(c), s));
  // With this chroma format there are 8 lists: six 4x4 and two 8x8.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(s.idc_param->use_delta_scale[i][0], -8);
    EXPECT_EQ(s.idc_param->use_delta_scale[i][1], 0);
  }
}

// The same record goes through three parses: a rich one, a plain one that must clear every trace
// of the first, and a refused one that must change nothing.
TEST(H264Sps, ReparsingIntoAUsedRecordStartsFresh) {
  h264_sps_config rich;
  rich.vui = rich.hrd = true;
  rich.poc_type = 1;
  rich.cycle = 20;
  h264_sps_header s;
  ASSERT_TRUE(parse264(make_h264_sps(rich), s));
  ASSERT_TRUE(s.vui_param);
  h264_sps_config plain;
  plain.profile = 66;
  ASSERT_TRUE(parse264(make_h264_sps(plain), s));
  EXPECT_FALSE(s.vui_param);  // no stale optional part (and no leak: LeakSanitizer)
  EXPECT_FALSE(s.idc_param);
  // Index 3 was filled by the 20-entry cycle of the first parse, so a zero here shows that the
  // arrays are cleared and not just the count.
  EXPECT_EQ(s.offset_for_ref_frame[3], 0);
  EXPECT_EQ(s.num_ref_frames_in_pic_order_cnt_cycle, 0);
  // A refused parse leaves the record as it was.
  h264_sps_config bad;
  // 40 is above the highest legal id, 31. The values checked next must come from the plain parse
  // before it.
  bad.sps_id = 40;
  EXPECT_FALSE(parse264(make_h264_sps(bad), s));
  EXPECT_EQ(s.profile_idc, 66);
  EXPECT_EQ(s.crop_width, 1920u);
}

TEST(H264Sps, Dump) {
  h264_sps_config c;
  c.vui = c.hrd = true;
  c.poc_type = 1;
  c.cycle = 2;
  c.scaling = true;
  h264_sps_header s;
  std::string text;
  bytes nal = make_h264_sps(c);
  ASSERT_TRUE(h264_parse_sps(nal.data(), static_cast<uint32_t>(nal.size()), &s, text));
  // rfind with position 0 can match only at the very start, so this proves the dump opens with
  // this line.
  EXPECT_EQ(text.rfind("profile_idc : 100\n", 0), 0u);
  // The leading newline in each pattern anchors it to the start of a line. Signed values appear as
  // their unsigned storage: the delta -1 prints as 4294967295, and the offset 1 - 100 = -99 prints
  // as 65536 - 99 = 65437.
  for (const char* line : {"\nlevel_idc : 40\n", "\nseq_scaling_list_present_flag[7] : 1\n", "\nuse_delta_scale[6][63] : 4294967295\n",
                           "\n offset_for_ref_frame[1 ]: 65437\n", "\noffset_for_non_ref_pic : 255\n",
                           "\nvui_param->timing_info_present_flag : 1\n", "\ncbr_flag[0] : 0\n", "\nbit_rate_value_minus1[0] : 1000\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The expected text is 19 characters long including its newline, so this checks that the size
  // line comes last.
  EXPECT_EQ(text.substr(text.size() - 19), " WxH = 1920 x 1080\n");
  // A string holding "false" asks for no dump, and the H.264 parser must hand it back untouched.
  std::string no = "false";
  ASSERT_TRUE(h264_parse_sps(nal.data(), static_cast<uint32_t>(nal.size()), &s, no));
  EXPECT_EQ(no, "false");
}

TEST(H265Vps, TheStandardsMaximaFitTheRecord) {
  h265_vps_config c;
  c.max_sub = 6;
  c.max_layer_id = 63;
  c.layer_sets_minus1 = 1023;
  c.reserved16 = 0x1234;  // kept, not refused
  h265_vps_header v;
  ASSERT_TRUE(parse265vps(make_h265_vps(c), v));
  EXPECT_EQ(v.vps_max_sub_layers_minus1, 6);
  EXPECT_EQ(v.vps_reserved_0xffff_16bits, 0x1234);
  EXPECT_EQ(v.vps_num_layer_sets_minus1, 1023);
  // Rebuilds the mask by the rule that layer j belongs to set i when i + j divides by 3. Since
  // 1023 divides by 3, the bits are 0, 3, 6 and so on up to 63.
  uint64_t want = 0;
  for (uint64_t j = 0; j <= 63; ++j)
    if ((1023 + j) % 3 == 0) want |= uint64_t{1} << j;
  EXPECT_EQ(v.layer_id_included_flag[1023], want);
  // Bit 63 is part of the pattern, as 1023 + 63 = 1086 = 3 * 362. The top bit must therefore be
  // set, which fails if the mask is built with a 32-bit shift.
  EXPECT_TRUE(v.layer_id_included_flag[1023] >> 63 || want >> 63 == 0);
  // The built values grow with the sub-layer, from 4 at index 0 to 10 at index 6, so a parser that
  // stores one value for all sub-layers is caught.
  EXPECT_EQ(v.vps_max_dec_pic_buffering_minus1[6], 10);
  EXPECT_EQ(v.profile_tier.sub_layer_level_idc[5], 65);
  EXPECT_EQ(v.vps_time_scale, 50u);
  EXPECT_EQ(v.vps_num_ticks_poc_diff_one_minus1, 7u);
  for (auto [field, change] : std::initializer_list<std::pair<const char*, std::function<void(h265_vps_config&)>>>{
           {"vps_max_sub_layers_minus1 7", [](auto& c) { c.max_sub = 7; }},
           {"1025 layer sets", [](auto& c) { c.layer_sets_minus1 = 1024; }}}) {
    h265_vps_config bad;
    change(bad);
    h265_vps_header out;
    EXPECT_FALSE(parse265vps(make_h265_vps(bad), out)) << field;
  }
}

// The same 43 bits after the general source flags carry different fields depending on the profile.
// Each case writes one bit pattern and checks it under the names that apply to its profile.
TEST(H265Ptl, The43BitsSplitByProfile) {
  struct {
    uint64_t idc;
    uint32_t compat;
    const char* split;
  } cases[] = {{1, 0x6, "7+1+35"}, {4, 0x10, "9+34"}, {5, 0x20, "9+1+33"}, {0, 0, "43"}, {3, 0x8, "43 inbld"}};
  for (auto& c : cases) {
    h265_vps_config v;
    v.profile.idc = c.idc;
    // Bit j of this mask stands for compatibility with profile j: 0x6 is profiles 1 and 2, 0x10 is
    // profile 4.
    v.profile.compat = c.compat;
    // Alternating bits make a split that is off by one visible. For the 7+1+35 split, bits 38 and
    // 36 give a 7-bit field of 5, bit 35 gives 0, and the low 35 bits are the rest.
    v.profile.rest43 = 0x5555555555ull & ((uint64_t{1} << 43) - 1);
    v.profile.inbld = 1;
    h265_vps_header out;
    ASSERT_TRUE(parse265vps(make_h265_vps(v), out)) << c.split;
    const profile_tier_param& p = out.profile_tier;
    const uint64_t bits = v.profile.rest43;
    EXPECT_EQ(p.general_profile_compatibility_flag, c.compat);
    // Copied into a std::string so that == compares the text and not the pointers.
    std::string split = c.split;
    if (split == "7+1+35") {
      EXPECT_EQ(p.general_reserved_zero_7bits, bits >> 36);
      EXPECT_EQ(p.general_one_picture_only_constraint_flag, (bits >> 35) & 1);
      EXPECT_EQ(p.general_reserved_zero_35bits, bits & ((uint64_t{1} << 35) - 1));
      EXPECT_EQ(p.general_inbld_flag, 1);
    } else if (split == "9+34") {
      EXPECT_EQ(p.general_max_12bit_constraint_flag, (bits >> 42) & 1);
      EXPECT_EQ(p.general_max_8bit_constraint_flag, (bits >> 40) & 1);
      EXPECT_EQ(p.general_lower_bit_rate_constraint_flag, (bits >> 34) & 1);
      EXPECT_EQ(p.general_reserved_zero_34bits, bits & ((uint64_t{1} << 34) - 1));
      EXPECT_EQ(p.general_inbld_flag, 1);
    } else if (split == "9+1+33") {
      EXPECT_EQ(p.general_max_14bit_constraint_flag, (bits >> 33) & 1);
      EXPECT_EQ(p.general_reserved_zero_33bits, bits & ((uint64_t{1} << 33) - 1));
    } else {
      EXPECT_EQ(p.general_reserved_zero_43bits, bits);
      // The bit after the 43 is one and the same, but it is inbld for profile 3 and a reserved bit
      // for profile 0. The config sets it to 1, so whichever field applies must read 1.
      EXPECT_EQ(c.idc == 3 ? p.general_inbld_flag : p.general_reserved_zero_bit, 1);
    }
  }
}

h265_sps_config rich_sps() {
  h265_sps_config c;
  c.scaling = true;
  c.pcm = true;
  c.vui = c.vui_hrd = true;
  c.long_term = 3;
  // The first set codes distances minus 1: {0, 1} gives -1 and then -1 - 2 = -3 on the negative
  // side, and {1} gives +2 on the positive side. The second is predicted from it with a negative
  // sign and a magnitude of 0 + 1, a shift of -1.
  c.sets = {{false, 0, 0, {0, 1}, {1}}, {true, 1, 0, {}, {}}};
  return c;
}

TEST(H265Sps, FieldsOfARichSet) {
  h265_sps_header s;
  ASSERT_TRUE(parse265sps(make_h265_sps(rich_sps()), s));
  EXPECT_EQ(s.pic_width_in_luma_samples, 1920u);
  EXPECT_EQ(s.pic_height_in_luma_samples, 1080u);  // uncropped
  EXPECT_EQ(s.conf_win_bottom_offset, 4u);
  ASSERT_TRUE(s.scaling_list);
  // A 4x4 list starts from 8 and its first delta is +1, giving 9. The record holds the accumulated
  // coefficients here, unlike the H.264 record, which keeps deltas.
  EXPECT_EQ(s.scaling_list->ScalingList[0][0][0], 9);
  EXPECT_EQ(s.scaling_list->ScalingList[3][3][1], 16);  // dc 16: -1 then +1
  // The first index is the size id minus 2, because only 16x16 and 32x32 lists code a DC value.
  // [1][3] thus belongs to ScalingList[3][3], and 8 + 8 is the 16 it starts from.
  EXPECT_EQ(s.scaling_list->scaling_list_dc_coef_minus8[1][3], 8);
  EXPECT_EQ(s.scaling_list->ScalingList[1][1][0], 0);  // predicted: not copied
  EXPECT_EQ(s.log2_diff_max_min_pcm_luma_coding_block_size, 1);
  ASSERT_TRUE(s.vui_param && s.vui_param->hrd_param);
  EXPECT_EQ(s.vui_param->vui_num_units_in_tick, 1u);
  EXPECT_EQ(s.vui_param->vui_time_scale, 50u);
  EXPECT_EQ(s.vui_param->vui_num_ticks_poc_diff_one_minus1, 9u);
  EXPECT_EQ(s.vui_param->def_disp_win_bottom_offset, 4);
  EXPECT_EQ(s.vui_param->sar_width, 4);
  const hrd_parameter_h265& h = *s.vui_param->hrd_param;
  EXPECT_EQ(h.tick_divisor_minus2, 99);
  EXPECT_EQ(h.cpb_size_du_scale, 2);
  EXPECT_EQ(h.dpb_output_delay_length_minus1, 4);
  EXPECT_TRUE(h.cpb_cnt_minus1.empty());
  EXPECT_EQ(s.num_long_term_ref_pics_sps, 3);
  EXPECT_EQ(s.lt_ref_pic_poc_lsb_sps[2], 102);
  EXPECT_EQ(s.used_by_curr_pic_lt_sps_flag[1], 1);

  // The second set is predicted from the first with deltaRps -1.
  const st_ref_pic_set& first = *s.ref_picture_set[0];
  EXPECT_EQ(first.num_negative_pics, 2);
  EXPECT_EQ(first.delta_poc_s0[1], -3);
  EXPECT_EQ(first.delta_poc_s1[0], 2);
  // Shifting -1, -3 and +2 by -1 gives -2, -4 and +1, and the shift itself adds -1 as a new
  // picture. Sorted by distance, the negative side is -1, -2, -4 and the positive side is +1, four
  // in all.
  const st_ref_pic_set& second = *s.ref_picture_set[1];
  EXPECT_EQ(second.inter_ref_pic_set_prediction_flag, 1);
  EXPECT_EQ(second.num_negative_pics, 3);
  EXPECT_EQ(second.num_positive_pics, 1);
  EXPECT_EQ(second.num_delta_pocs, 4);
  // Only the first three entries count, as given by num_negative_pics, so the comparison cuts the
  // array there.
  EXPECT_EQ(std::vector<int16_t>(second.delta_poc_s0.begin(), second.delta_poc_s0.begin() + 3),
            (std::vector<int16_t>{-1, -2, -4}));
  EXPECT_EQ(second.delta_poc_s1[0], 1);
  EXPECT_EQ(second.used_by_curr_pic_s0[2], 1);
}

TEST(H265Sps, TheStandardsMaximaFitTheRecord) {
  h265_sps_config c;
  c.max_sub = 6;
  // 16888 * 2111 = 35,650,568 samples, just inside the 35,651,584 of the highest level. One more
  // row gives 35,667,456, which the next test expects to be refused.
  c.width = 16888;
  c.height = 2111;
  c.poc_lsb = 12;
  c.long_term = 32;
  // Reference sets may not hold more pictures than this value. The sets below need all 15, so a
  // smaller value would fail the parse.
  c.max_dec = 15;
  c.sps_id = 15;
  // Each set has 8 negative and 7 positive pictures, 15 in total. Every coded distance minus 1 is
  // 0, so the steps are 1 and the seventh positive delta is 7.
  for (int i = 0; i < 64; ++i) c.sets.push_back({false, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}});
  h265_sps_header s;
  ASSERT_TRUE(parse265sps(make_h265_sps(c), s));
  EXPECT_EQ(s.num_short_term_ref_pic_sets, 64);
  ASSERT_TRUE(s.ref_picture_set[63]);
  EXPECT_EQ(s.ref_picture_set[63]->num_delta_pocs, 15);
  EXPECT_EQ(s.ref_picture_set[63]->delta_poc_s1[6], 7);
  EXPECT_EQ(s.lt_ref_pic_poc_lsb_sps[31], 131);
  EXPECT_EQ(s.sps_max_dec_pic_buffering_minus1[6], 15);
  EXPECT_EQ(s.profile_tier.sub_layer_level_idc[5], 65);
  EXPECT_EQ(s.profile_tier.sub_layer_profile_compatibility_flag[5], 0x6u);
}

TEST(H265Sps, ValuesOutsideTheStandardsRangesFailTheParse) {
  struct {
    const char* fault;
    // The picture-count cases rely on the default buffering value of 4, against which both 5 + 0
    // and 4 + 1 are too many. The block cases rely on a smallest coding block of 8: a difference
    // of 4 gives 8 * 16 = 128, and min_tb = 1 gives a transform block of 8, not below it.
    std::function<void(h265_sps_config&)> change;
  } cases[] = {
      {"sps_max_sub_layers_minus1 7", [](auto& c) { c.max_sub = 7; }},
      {"sps_seq_parameter_set_id 16", [](auto& c) { c.sps_id = 16; }},
      {"chroma_format_idc 4", [](auto& c) { c.chroma = 4; }},
      {"width 0", [](auto& c) { c.width = 0; }},
      {"height 0", [](auto& c) { c.height = 0; }},
      {"width 16889", [](auto& c) { c.width = 16889; }},
      {"picture above the levels", [](auto& c) { c.width = 16888; c.height = 2112; }},
      {"bit_depth_luma_minus8 9", [](auto& c) { c.depth_luma = 9; }},
      {"log2_max_pic_order_cnt_lsb_minus4 13", [](auto& c) { c.poc_lsb = 13; }},
      {"sps_max_dec_pic_buffering_minus1 16", [](auto& c) { c.max_dec = 16; }},
      {"coding tree block of 128", [](auto& c) { c.diff_cb = 4; }},
      {"transform block not below the coding block", [](auto& c) { c.min_tb = 1; }},
      {"65 reference picture sets", [](auto& c) { c.sets.assign(65, {false, 0, 0, {0}, {}}); }},
      {"5 negative pictures with 4 buffered", [](auto& c) { c.sets = {{false, 0, 0, {0, 0, 0, 0, 0}, {}}}; }},
      {"4 + 1 pictures with 4 buffered", [](auto& c) { c.sets = {{false, 0, 0, {0, 0, 0, 0}, {0}}}; }},
      {"a delta of 32768", [](auto& c) { c.sets = {{false, 0, 0, {32768}, {}}}; }},
      {"33 long-term pictures", [](auto& c) { c.long_term = 33; }},
      {"scaling list predicted from a later list", [](auto& c) { c.scaling = true; c.pred_delta = 2; }},
      {"scaling delta 128", [](auto& c) { c.scaling = true; c.big_delta = 128; }},
  };
  for (auto& test : cases) {
    h265_sps_config c;
    test.change(c);
    h265_sps_header s;
    EXPECT_FALSE(parse265sps(make_h265_sps(c), s)) << test.fault;
  }
}

// The plain config carries no scaling list, VUI, reference sets or long-term pictures, so whatever
// remains of them would be left over from the rich parse.
TEST(H265Sps, ReparsingIntoAUsedRecordStartsFresh) {
  h265_sps_header s;
  ASSERT_TRUE(parse265sps(make_h265_sps(rich_sps()), s));
  h265_sps_config plain;
  ASSERT_TRUE(parse265sps(make_h265_sps(plain), s));
  EXPECT_FALSE(s.scaling_list);
  EXPECT_FALSE(s.vui_param);
  EXPECT_FALSE(s.ref_picture_set[0]);
  EXPECT_EQ(s.lt_ref_pic_poc_lsb_sps[0], 0);
}

TEST(H265Records, DefaultsAndAZeroedHrdRecordWithEmptyVectors) {
  hrd_parameter_h265 h;
  // The fields are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(h.nal_hrd_parameters_present_flag + h.bit_rate_scale + h.dpb_output_delay_length_minus1, 0);
  EXPECT_TRUE(h.fixed_pic_rate_general_flag.empty() && h.cpb_cnt_minus1.empty() && h.low_delay_hrd_flag.empty());
  h.cpb_cnt_minus1.push_back(3);  // the containers are live objects, not zeroed bytes
  // Built over storage full of other bytes, every scalar still reads 0.
  alignas(hrd_parameter_h265) unsigned char storage[sizeof(hrd_parameter_h265)];
  // Fresh memory is often zero by chance, which would hide an uninitialised field. The 0xAB fill
  // makes such a field read 171.
  std::memset(storage, 0xAB, sizeof storage);
  auto* fresh = new (storage) hrd_parameter_h265();
  const uint8_t scalars[] = {fresh->nal_hrd_parameters_present_flag, fresh->vcl_hrd_parameters_present_flag,
                             fresh->sub_pic_hrd_params_present_flag, fresh->tick_divisor_minus2,
                             fresh->du_cpb_removal_delay_increment_length_minus1,
                             fresh->sub_pic_cpb_params_in_pic_timing_sei_flag, fresh->dpb_output_delay_du_length_minus1,
                             fresh->bit_rate_scale, fresh->cpb_size_scale, fresh->cpb_size_du_scale,
                             fresh->initial_cpb_removal_delay_length_minus1, fresh->au_cpb_removal_delay_length_minus1,
                             fresh->dpb_output_delay_length_minus1};
  for (size_t k = 0; k < sizeof scalars; ++k) EXPECT_EQ(scalars[k], 0) << "scalar " << k;
  EXPECT_TRUE(fresh->fixed_pic_rate_within_cvs_flag.empty() && fresh->elemental_duration_in_tc_minus1.empty());
  // An object made by placement new is not destroyed on its own, so its vectors need this explicit
  // call. The storage itself is a local array and must not be deleted.
  fresh->~hrd_parameter_h265();
  st_ref_pic_set rps;
  // The flag defaults to 1 because the standard infers 1 when it is not coded, while
  // used_by_curr_pic_flag starts at 0. All 32 entries need this before a parse fills in any of
  // them.
  EXPECT_EQ(std::count(rps.use_delta_flag.begin(), rps.use_delta_flag.end(), 1), 32);
  EXPECT_EQ(std::count(rps.used_by_curr_pic_flag.begin(), rps.used_by_curr_pic_flag.end(), 0), 32);
  h264_sps_header sps;
  EXPECT_EQ(sps.frame_crop_left_offset + sps.frame_crop_bottom_offset, 0);
  EXPECT_EQ(std::count(sps.offset_for_ref_frame.begin(), sps.offset_for_ref_frame.end(), 0), 255);
}

// The label spelling and spacing are compared exactly, so changing a format string in the parser
// breaks this test.
TEST(H265, Dumps) {
  bytes vps = make_h265_vps({});
  h265_vps_header v;
  std::string text;
  ASSERT_TRUE(h265_parse_vps(vps.data(), static_cast<uint32_t>(vps.size()), &v, text));
  for (const char* line : {"forbidden_zero_bit :    0\n", "nal_unit_type :         32\n", "vps_video_parameter_set_id1 : 0\n",
                           "vps_reserved_0xffff_16bits1 : 65535\n", "general_tier_flag :     0\n",
                           "general_profile_idc :   1\n",
                           "general_profile_compatibility_flag :   00000000000000000000000000000110\n",
                           "vps_max_dec_pic_buffering_minus1[0] : 4\n", "vps_num_hrd_parameters : 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  h265_vps_config layered;
  // Sub-layer lines exist only when there is more than one sub-layer. A value of 2 gives entries 0
  // and 1, and the reserved 2-bit padding starts at index 2.
  layered.max_sub = 2;
  bytes vps2 = make_h265_vps(layered);
  // The assignment empties text and returns it by reference, so the parser writes into the same
  // string and lines of the earlier dump cannot satisfy the checks below.
  ASSERT_TRUE(h265_parse_vps(vps2.data(), static_cast<uint32_t>(vps2.size()), &v, text = ""));
  for (const char* line : {"sub_layer_profile_present_flag[1] : 1\n", "reserved_zero_2bits[2] : 0\n",
                           "sub_layer_profile_idc[1] : 1\n", "sub_layer_level_idc[1] : 61\n",
                           "sub_layer_profile_compatibility_flag : 00000000000000000000000000000110\n",
                           "sub_layer_inbld_flag[0] : 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  bytes sps = make_h265_sps(rich_sps());
  h265_sps_header s;
  ASSERT_TRUE(h265_parse_sps(sps.data(), static_cast<uint32_t>(sps.size()), &s, text = ""));
  for (const char* line : {"ps_max_dec_pic_buffering_minus1[0] : 4\n", "short_term_ref_pic_sets[1]1\n",
                           "scaling_list_delta_coef[0][0][1] : 1\n", "scaling_list_delta_coef[0][1][0] : -1\n",
                           "scaling_list_dc_coef_minus8[1][3] : 8\n", "vui_param->timing_info_present_flag : 1\n",
                           "delta_poc_s0_minus1[1] : 1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The rich set does carry a default display window, and FieldsOfARichSet reads its bottom offset
  // as 4, but the dump does not print it.
  EXPECT_EQ(text.find("def_disp_win"), std::string::npos);
  std::string no = "false";
  ASSERT_TRUE(h265_parse_sps(sps.data(), static_cast<uint32_t>(sps.size()), &s, no));
  // The H.265 parser clears the "false" string, whereas the H.264 parser leaves it in place. A
  // string used once must be set to "false" again before the next quiet H.265 parse.
  EXPECT_EQ(no, "");
}

TEST(Parsers, EveryPrefixOfARichSetLeavesTheRecordUnlessItParses) {
  h264_sps_config c264;
  c264.vui = c264.hrd = c264.scaling = true;
  c264.poc_type = 1;
  c264.cycle = 9;
  // The order must match the kind numbers in the loop below, which pick the parser for each set.
  const bytes sets[3] = {make_h264_sps(c264), make_h265_vps({}), make_h265_sps(rich_sps())};
  // Missing bits read as zeros, so most prefixes parse; those whose zeros
  // break a range check fail, and must leave the record alone.
  size_t refused = 0;
  for (int kind = 0; kind < 3; ++kind) {
    // Runs up to and including the full size, so the complete set is parsed as well. Length 0 is
    // left out.
    for (size_t n = 1; n <= sets[kind].size(); ++n) {
      // A heap copy of exactly n bytes: a read past it shows under ASan.
      std::vector<uint8_t> prefix(sets[kind].begin(), sets[kind].begin() + n);
      std::string dump;
      bool ok = false;
      if (kind == 0)
        ok = parse_over_marker<h264_sps_header>(h264_parse_sps, prefix.data(), n, dump);
      else if (kind == 1)
        ok = parse_over_marker<h265_vps_header>(h265_parse_vps, prefix.data(), n, dump);
      else
        ok = parse_over_marker<h265_sps_header>(h265_parse_sps, prefix.data(), n, dump);
      // Adds 1 for each parse that failed, over all three kinds together.
      refused += !ok;
    }
  }
  // The check on an untouched record means something only when a parse fails. If all prefixes
  // parsed, the loop would pass without having tested it.
  EXPECT_GT(refused, 0u) << "no prefix failed: the promise was never put to the test";
}

}  // namespace
