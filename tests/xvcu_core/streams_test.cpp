// The parsers and the splitter on streams that x264 and x265 make at test
// time, checked by FFmpeg's reading of the same bytes: its trace of every
// parameter-set element, ffprobe's cropped size, and libavcodec decoding the
// length-prefixed units muxed into MP4 by libavformat.
#include <gtest/gtest.h>

#include "marker_records.h"
#include "streams_support.h"
#include "xvcu_core_parser.h"
#include "xvcu_core_util.h"

namespace {

using namespace xvcu_streams;

// The name is also the cache key: make_stream returns an existing file without looking at the
// options, so a recipe that changes needs a new name or an emptied fixture directory. The
// RealUnits tests pick entry 5 by position for its three slices per picture, so new entries belong
// at the end.
const stream_recipe h264_streams[] = {
    {"x264_baseline_320x240", false, "320x240", "yuv420p", "25", "-profile:v baseline", "", true},
    {"x264_high_odd_sar_hrd", false, "321x241", "yuv420p", "30000/1001", "-profile:v high -vf setsar=17/11",
     "nal-hrd=vbr:vbv-maxrate=800:vbv-bufsize=800", true},
    {"x264_high10_352x288", false, "352x288", "yuv420p10le", "50", "", "bframes=3:b-pyramid=normal", true},
    {"x264_interlaced_320x240", false, "320x240", "yuv420p", "25", "", "interlaced=1:tff=1", true},
    {"x264_high422_interlaced", false, "176x144", "yuv422p", "25", "", "interlaced=1", false},
    {"x264_high444_slices", false, "178x146", "yuv444p", "24", "-vf setsar=4/3", "slices=3:bframes=2", false},
    {"x264_fullrange_colour", false, "200x120", "yuv420p", "25",
     "-color_range pc -color_primaries bt709 -color_trc bt709 -colorspace bt709", "fullrange=on:chromaloc=1", true},
};

// Entry 0 is used by position in the RealUnits tests, for its two slices and its picture-hash SEI.
// SCALING_FILE is a marker, not a path, so a recipe that holds it has to go through
// with_scaling_file before make_stream.
const stream_recipe h265_streams[] = {
    {"x265_main_odd_slices_hash", true, "322x242", "yuv420p", "25", "", "slices=2:hash=1", true},
    {"x265_main10_hrd_sar", true, "320x240", "yuv420p10le", "60000/1001", "-vf setsar=4/3",
     "hrd=1:vbv-maxrate=800:vbv-bufsize=800", true},
    {"x265_main422_10_temporal", true, "256x144", "yuv422p10le", "25", "", "temporal-layers=1:bframes=3", false},
    {"x265_main444_12", true, "176x144", "yuv444p12le", "25", "", "", false},
    {"x265_main_scaling_lists", true, "320x240", "yuv420p", "25", "", "scaling-list=SCALING_FILE", true},
    {"x265_main_colour_chromaloc", true, "192x108", "yuv420p", "30", "-color_primaries bt2020 -colorspace bt2020nc -color_trc smpte2084",
     "chromaloc=2:range=full", true},
};

// Writes an HM-format scaling-list file for x265 and substitutes its path.
stream_recipe with_scaling_file(stream_recipe s) {
  const std::string marker = "SCALING_FILE";
  size_t at = s.codec_params.find(marker);
  // Recipes without the marker come back unchanged, which lets the tests pass every H.265 recipe
  // through here.
  if (at == std::string::npos) return s;
  std::string path = fixture_dir() + "/scaling_lists.txt";
  if (!std::filesystem::exists(path)) {
    std::ostringstream text;
    const char* kinds[] = {"INTRA", "INTER"};
    const char* comps[] = {"LUMA", "CHROMAU", "CHROMAV"};
    int seed = 0;
    for (const char* size : {"4X4", "8X8", "16X16", "32X32"}) {
      // The 16x16 and 32x32 lists also have 64 coefficients, because the standard codes them as
      // 8x8 and scales them up.
      const int count = std::string(size) == "4X4" ? 16 : 64;
      for (const char* kind : kinds)
        for (const char* comp : comps) {
          text << kind << size << "_" << comp << " =\n";
          // The seed runs from 1 to 24 over the lists, so that they differ and a parser that mixed
          // up two of them would be noticed.
          ++seed;
          // The values stay between 8 and 47, so none is zero. With seed 3, coefficient 14 is 8 +
          // 42 % 40 = 10.
          for (int i = 0; i < count; ++i) text << (i ? "," : "") << 8 + (i * seed) % 40;
          text << "\n";
          // Only the two larger sizes carry a separate DC value, here from 10 + 13 = 23 for the
          // first 16x16 list to 10 + 24 = 34 for the last 32x32 list.
          if (std::string(size) == "16X16" || std::string(size) == "32X32")
            text << kind << size << "_" << comp << "_DC =\n" << 10 + seed << "\n";
        }
    }
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    // The temporary stream object is destroyed at the end of this statement, which flushes and
    // closes the file before the rename makes it visible to tests running in parallel.
    std::ofstream(tmp) << text.str();
    std::filesystem::rename(tmp, path);
  }
  s.codec_params.replace(at, marker.size(), path);
  return s;
}

// The first unit of a type in a stream.
bytes first_nal(const bytes& data, bool hevc, uint32_t type) {
  // The bytes returned start at the NAL header, without the start code, which is the form the
  // parsers are given. If the stream has no such unit the result is empty, and the callers assert
  // against that.
  for (const nal_span& n : scan_nals(data))
    if (nal_type(data, n, hevc) == type) return nal_bytes(data, n);
  return {};
}

// Compares parsed fields with FFmpeg's trace by element name and counts the comparisons, so that a
// test can demand a minimum at its end and does not pass because most of its conditional branches
// were skipped.
class fields {
 public:
  explicit fields(const trace_block& block) : block_(block) {}
  // The k-th value FFmpeg read for name equals ours.
  void expect(const std::string& name, int64_t ours, size_t k = 0) {
    auto found = block_.find(name);
    // A name missing from the trace is a failure but not a fatal one, so the remaining fields are
    // still compared. Elements that may rightly be absent have to be checked with has() first.
    if (found == block_.end() || found->second.size() <= k) {
      ADD_FAILURE() << "FFmpeg read no " << name << " (#" << k << ")";
      return;
    }
    EXPECT_EQ(ours, found->second[k]) << name << " #" << k;
    ++checked_;
  }
  bool has(const std::string& name) const { return block_.count(name) != 0; }
  // A missing name makes at() throw, which GoogleTest reports as a failure of the running test.
  const std::vector<int64_t>& values(const std::string& name) const { return block_.at(name); }
  size_t checked() const { return checked_; }

 private:
  // This is a reference, so the trace block has to be a named object that outlives the comparison;
  // passing the result of trace_headers directly would leave it dangling.
  const trace_block& block_;
  size_t checked_ = 0;
};

// The trace writes array elements with their subscripts in the name, so idx2("x", 2, 3) has to
// give exactly "x[2][3]".
std::string idx(const std::string& name, size_t i) { return name + "[" + std::to_string(i) + "]"; }
std::string idx2(const std::string& name, size_t i, size_t j) { return idx(name, i) + "[" + std::to_string(j) + "]"; }

// The opening of the VUI, from aspect_ratio_info_present_flag to the chroma
// sample locations, has the same syntax in both standards.
template <typename Vui>
void compare_vui_head(fields& f, const Vui& v) {
  f.expect("aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag);
  if (v.aspect_ratio_info_present_flag) f.expect("aspect_ratio_idc", v.aspect_ratio_idc);
  // 255 is Extended_SAR, the one value that is followed by an explicit width and height. This
  // check is not nested under the present flag, so it relies on the record not holding 255 when no
  // aspect_ratio_idc was read.
  if (v.aspect_ratio_idc == 255) {
    f.expect("sar_width", v.sar_width);
    f.expect("sar_height", v.sar_height);
  }
  f.expect("overscan_info_present_flag", v.overscan_info_present_flag);
  f.expect("video_signal_type_present_flag", v.video_signal_type_present_flag);
  if (v.video_signal_type_present_flag) {
    f.expect("video_format", v.video_format);
    f.expect("video_full_range_flag", v.video_full_range_flag);
    f.expect("colour_description_present_flag", v.colour_description_present_flag);
    // The three colour codes are in the stream only when this flag is set, and the flag itself
    // only inside the video signal type; asking for them otherwise would fail as a missing name.
    if (v.colour_description_present_flag) {
      f.expect("colour_primaries", v.colour_primaries);
      f.expect("transfer_characteristics", v.transfer_characteristics);
      f.expect("matrix_coefficients", v.matrix_coefficients);
    }
  }
  f.expect("chroma_loc_info_present_flag", v.chroma_loc_info_present_flag);
  if (v.chroma_loc_info_present_flag) {
    f.expect("chroma_sample_loc_type_top_field", v.chroma_sample_loc_type_top_field);
    f.expect("chroma_sample_loc_type_bottom_field", v.chroma_sample_loc_type_bottom_field);
  }
}

// An SPS can carry this structure twice, for NAL and for VCL, with the same element names. The
// trace collects both values under one name, and k says which occurrence this record is.
void compare_h264_hrd(fields& f, const hrd_parameter& h, size_t k) {
  f.expect("cpb_cnt_minus1", h.cpb_cnt_minus1, k);
  f.expect("bit_rate_scale", h.bit_rate_scale, k);
  f.expect("cpb_size_scale", h.cpb_size_scale, k);
  // The count is stored minus one, so the loop includes its upper bound: a value of 0 still means
  // one CPB entry.
  for (size_t i = 0; i <= h.cpb_cnt_minus1; ++i) {
    // The record keeps the low 16 bits.
    EXPECT_EQ(static_cast<uint16_t>(h.bit_rate_value_minus1[i]), static_cast<uint16_t>(f.values(idx("bit_rate_value_minus1", i)).at(k)));
    // With both sides cut to 16 bits, a traced 70000 matches a stored 4464 (70000 - 65536). These
    // direct comparisons do not add to checked().
    EXPECT_EQ(static_cast<uint16_t>(h.cpb_size_value_minus1[i]), static_cast<uint16_t>(f.values(idx("cpb_size_value_minus1", i)).at(k)));
    f.expect(idx("cbr_flag", i), h.cbr_flag[i], k);
  }
  f.expect("initial_cpb_removal_delay_length_minus1", h.initial_cpb_removal_delay_length_minus1, k);
  f.expect("cpb_removal_delay_length_minus1", h.cpb_removal_delay_length_minus1, k);
  f.expect("dpb_output_delay_length_minus1", h.dpb_output_delay_length_minus1, k);
  f.expect("time_offset_length", h.time_offset_length, k);
}

class H264Streams : public ::testing::TestWithParam<stream_recipe> {};

TEST_P(H264Streams, SpsFieldsAgreeWithFfmpeg) {
  const stream_recipe& recipe = GetParam();
  const std::string path = make_stream(recipe);
  bytes sps = first_nal(read_file(path), false, 7);
  ASSERT_FALSE(sps.empty());
  h264_sps_header s;
  std::string dump = "false";
  // The parser gets the unit with its header byte but without a start code.
  ASSERT_TRUE(h264_parse_sps(sps.data(), static_cast<uint32_t>(sps.size()), &s, dump));
  // The trace is limited to the first SPS block, the same one that first_nal picked, so both sides
  // read the same bytes.
  trace_block block = trace_headers(path, "Sequence Parameter Set");
  fields f(block);
  f.expect("profile_idc", s.profile_idc);
  // The order has to follow the flag numbers, because the loop below builds each element name from
  // the index.
  const uint8_t flags[6] = {s.constraint_set0_flag, s.constraint_set1_flag, s.constraint_set2_flag,
                            s.constraint_set3_flag, s.constraint_set4_flag, s.constraint_set5_flag};
  for (int i = 0; i < 6; ++i) f.expect("constraint_set" + std::to_string(i) + "_flag", flags[i]);
  f.expect("reserved_zero_2bits", s.reserved_zero_2bits);
  f.expect("level_idc", s.level_idc);
  f.expect("seq_parameter_set_id", s.seq_parameter_set_id);
  // The chroma and bit-depth fields exist only for the High family of profiles. The record shows
  // this with a pointer that is null for the others, such as the Baseline recipe, and FFmpeg's
  // trace must agree on it.
  EXPECT_EQ(f.has("chroma_format_idc"), s.idc_param != nullptr);
  if (s.idc_param) {
    const profile_idc_param& p = *s.idc_param;
    f.expect("chroma_format_idc", p.chroma_format_idc);
    // The record's field has another name than the traced element, and the element is coded only
    // for 4:4:4.
    if (p.chroma_format_idc == 3) f.expect("separate_colour_plane_flag", p.separate_colour_transform_flag);
    f.expect("bit_depth_luma_minus8", p.bit_depth_luma_minus8);
    f.expect("bit_depth_chroma_minus8", p.bit_depth_chroma_minus8);
    f.expect("qpprime_y_zero_transform_bypass_flag", p.qpprime_y_zero_transform_bypass_flag);
    f.expect("seq_scaling_matrix_present_flag", p.seq_scaling_matrix_present_flag);
  }
  f.expect("log2_max_frame_num_minus4", s.log2_max_frame_num_minus4);
  f.expect("pic_order_cnt_type", s.pic_order_cnt_type);
  // This element is coded only for picture order count type 0, so it would be missing from the
  // trace for the other types.
  if (s.pic_order_cnt_type == 0) f.expect("log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4);
  f.expect("max_num_ref_frames", s.max_num_ref_frames);
  f.expect("gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag);
  f.expect("pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1);
  f.expect("pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1);
  f.expect("frame_mbs_only_flag", s.frame_mbs_only_flag);
  // The flag is coded only when field coding is possible, which the interlaced recipes provide.
  if (!s.frame_mbs_only_flag) f.expect("mb_adaptive_frame_field_flag", s.mb_adaptive_frame_field_flag);
  f.expect("direct_8x8_inference_flag", s.direct_8x8_inference_flag);
  f.expect("frame_cropping_flag", s.frame_cropping_flag);
  if (s.frame_cropping_flag) {
    f.expect("frame_crop_left_offset", s.frame_crop_left_offset);
    f.expect("frame_crop_right_offset", s.frame_crop_right_offset);
    f.expect("frame_crop_top_offset", s.frame_crop_top_offset);
    f.expect("frame_crop_bottom_offset", s.frame_crop_bottom_offset);
  }
  f.expect("vui_parameters_present_flag", s.vui_parameters_present_flag);
  // The pointer has to be set exactly when the flag is 1. The assertion ends the test otherwise,
  // since the VUI comparison below would be skipped or would have nothing to match.
  ASSERT_EQ(s.vui_param != nullptr, s.vui_parameters_present_flag == 1);
  if (s.vui_param) {
    const vui_parameter& v = *s.vui_param;
    compare_vui_head(f, v);
    f.expect("timing_info_present_flag", v.timing_info_present_flag);
    if (v.timing_info_present_flag) {
      f.expect("num_units_in_tick", v.num_units_in_tick);
      f.expect("time_scale", v.time_scale);
      f.expect("fixed_frame_rate_flag", v.fixed_frame_rate_flag);
    }
    f.expect("nal_hrd_parameters_present_flag", v.nal_hrd_parameters_present_flag);
    f.expect("vcl_hrd_parameters_present_flag", v.vcl_hrd_parameters_present_flag);
    // Counts the HRD structures met so far. The NAL one comes first in the stream, so the VCL one
    // is occurrence 1 when both are present and occurrence 0 when it stands alone.
    size_t k = 0;
    if (v.nal_hrd_param) compare_h264_hrd(f, *v.nal_hrd_param, k++);
    if (v.vlc_hrd_param) compare_h264_hrd(f, *v.vlc_hrd_param, k++);
    // The low-delay flag follows the HRD structures and is coded only if at least one of them was
    // there.
    if (k) f.expect("low_delay_hrd_flag", v.low_delay_hrd_flag);
    f.expect("pic_struct_present_flag", v.pic_struct_present_flag);
    f.expect("bitstream_restriction_flag", v.bitstream_restriction_flag);
    if (v.bitstream_restriction_flag) {
      f.expect("motion_vectors_over_pic_boundaries_flag", v.motion_vectors_over_pic_boundaries_flag);
      f.expect("max_bytes_per_pic_denom", v.max_bytes_per_pic_denom);
      f.expect("max_bits_per_mb_denom", v.max_bits_per_mb_denom);
      f.expect("log2_max_mv_length_horizontal", v.log2_max_mv_length_horizontal);
      f.expect("log2_max_mv_length_vertical", v.log2_max_mv_length_vertical);
      f.expect("max_num_reorder_frames", v.max_num_reorder_frames);
      f.expect("max_dec_frame_buffering", v.max_dec_frame_buffering);
    }
  }
  // More than 25 comparisons must have been made, whichever of the optional branches this recipe
  // took.
  EXPECT_GT(f.checked(), 25u);
  // The crop sizes in the record are compared only for 4:2:0 recipes, where a crop unit is two
  // luma samples in a progressive stream. For example, 200x120 is coded as 208x128
  // macroblock-aligned samples, and 4 units on each axis bring it back.
  if (recipe.crop_check) {
    auto size = probe_size(path);
    EXPECT_EQ(static_cast<int>(s.crop_width), size.first);
    EXPECT_EQ(static_cast<int>(s.crop_height), size.second);
  }
}

// Every prefix of the real parameter set, in a heap block of exactly its
// size: no read past it (ASan), and a prefix that fails leaves the caller's
// record (filled with marker values) as it was.
template <typename Header, typename Parse>
void every_prefix(const bytes& nal, Parse parse) {
  ASSERT_FALSE(nal.empty());
  for (size_t n = 1; n <= nal.size(); ++n) {
    std::unique_ptr<uint8_t[]> prefix(new uint8_t[n]);
    std::copy(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(n), prefix.get());
    // The dump argument alternates with the length, so both of its values are exercised in one
    // pass over the prefixes.
    std::string dump = n % 2 ? "" : "false";
    xvcu_test::parse_over_marker<Header>(parse, prefix.get(), n, dump);
  }
  // The full unit must parse. Without this check, a parser that refused every input would pass the
  // loop above.
  Header whole;
  std::string dump = "false";
  bytes copy = nal;
  EXPECT_TRUE(parse(copy.data(), static_cast<uint32_t>(copy.size()), &whole, dump));
}

TEST_P(H264Streams, EveryPrefixOfTheSpsParsesWithoutFault) {
  every_prefix<h264_sps_header>(first_nal(read_file(make_stream(GetParam())), false, 7), h264_parse_sps);
}

// The recipe name becomes part of the test name, so it has to be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(X264, H264Streams, ::testing::ValuesIn(h264_streams),
                         [](const auto& info) { return info.param.name; });

void compare_profile_part(fields& f, const std::string& prefix, uint8_t space, uint8_t tier, uint8_t idc, uint32_t compat,
                          const uint8_t* source_flags, const uint8_t* constraints, uint8_t inbld, uint8_t reserved_bit,
                          size_t k) {
  f.expect(prefix + "profile_space", space, k);
  f.expect(prefix + "tier_flag", tier, k);
  f.expect(prefix + "profile_idc", idc, k);
  // Flag j is bit j counted from the lowest: a value of 0x6 means that flags 1 and 2 are set.
  // These 32 comparisons count towards checked().
  for (size_t j = 0; j < 32; ++j) f.expect(idx(prefix + "profile_compatibility_flag", j), (compat >> j) & 1, k);
  // The names are matched to source_flags by position, so this order and that of the array built
  // in compare_ptl have to change together.
  const char* sources[4] = {"progressive_source_flag", "interlaced_source_flag", "non_packed_constraint_flag",
                            "frame_only_constraint_flag"};
  for (int i = 0; i < 4; ++i) f.expect(prefix + sources[i], source_flags[i], k);
  const char* names[9] = {"max_12bit_constraint_flag", "max_10bit_constraint_flag", "max_8bit_constraint_flag",
                          "max_422chroma_constraint_flag", "max_420chroma_constraint_flag",
                          "max_monochrome_constraint_flag", "intra_constraint_flag",
                          "one_picture_only_constraint_flag", "lower_bit_rate_constraint_flag"};
  // Which constraint flags are read depends on the profile, and the trace holds only those FFmpeg
  // read. The others are skipped, because their bits belong to the reserved runs that compare_ptl
  // checks.
  for (int i = 0; i < 9; ++i)
    if (f.has(prefix + names[i])) f.expect(prefix + names[i], constraints[i], k);
  // The last bit before the level has two meanings, depending on the profile. The name found in
  // the trace decides which of the two record fields has to match.
  if (f.has(prefix + "inbld_flag"))
    f.expect(prefix + "inbld_flag", inbld, k);
  else
    f.expect(prefix + "reserved_zero_bit", reserved_bit, k);
}

// Compares the profile, tier and level structure that the VPS and the SPS share. max_sub is the
// sub-layer count minus one, because the highest sub-layer is described by the general values and
// has no present flags of its own.
void compare_ptl(fields& f, const profile_tier_param& p, uint32_t max_sub) {
  const uint8_t src[4] = {p.general_progressive_source_flag, p.general_interlaced_source_flag,
                          p.general_non_packed_constraint_flag, p.general_frame_only_constraint_flag};
  // The order has to match the names array in compare_profile_part, which pairs the two by index.
  const uint8_t con[9] = {p.general_max_12bit_constraint_flag,      p.general_max_10bit_constraint_flag,
                          p.general_max_8bit_constraint_flag,       p.general_max_422chroma_constraint_flag,
                          p.general_max_420chroma_constraint_flag,  p.general_max_monochrome_constraint_flag,
                          p.general_intra_constraint_flag,          p.general_one_picture_only_constraint_flag,
                          p.general_lower_bit_rate_constraint_flag};
  compare_profile_part(f, "general_", p.general_profile_space, p.general_tier_flag, p.general_profile_idc,
                       p.general_profile_compatibility_flag, src, con, p.general_inbld_flag, p.general_reserved_zero_bit, 0);
  f.expect("general_level_idc", p.general_level_idc);
  for (uint32_t i = 0; i < max_sub; ++i) {
    f.expect(idx("sub_layer_profile_present_flag", i), p.sub_layer_profile_present_flag[i]);
    f.expect(idx("sub_layer_level_present_flag", i), p.sub_layer_level_present_flag[i]);
  }
  // The reserved runs FFmpeg reads in pieces: all zero exactly when ours are.
  uint64_t ours = p.general_reserved_zero_33bits | p.general_reserved_zero_34bits | p.general_reserved_zero_7bits |
                  p.general_reserved_zero_35bits | p.general_reserved_zero_43bits;
  int64_t theirs = 0;
  // The values are merged with OR, so one nonzero piece makes the whole nonzero. Which of the runs
  // exist depends on the profile, hence the has() check.
  for (const char* n : {"general_reserved_zero_33bits", "general_reserved_zero_34bits", "general_reserved_zero_7bits",
                        "general_reserved_zero_35bits", "general_reserved_zero_43bits"})
    if (f.has(n))
      for (int64_t v : f.values(n)) theirs |= v;
  EXPECT_EQ(ours == 0, theirs == 0);
}

class H265Streams : public ::testing::TestWithParam<stream_recipe> {};

TEST_P(H265Streams, VpsFieldsAgreeWithFfmpeg) {
  // The marker has to be replaced before encoding, since the recipe's parameters go to x265 as
  // they are.
  const std::string path = make_stream(with_scaling_file(GetParam()));
  bytes vps = first_nal(read_file(path), true, 32);
  ASSERT_FALSE(vps.empty());
  h265_vps_header v;
  std::string dump = "false";
  ASSERT_TRUE(h265_parse_vps(vps.data(), static_cast<uint32_t>(vps.size()), &v, dump));
  trace_block block = trace_headers(path, "Video Parameter Set");
  fields f(block);
  f.expect("vps_video_parameter_set_id", v.vps_video_parameter_set_id);
  f.expect("vps_base_layer_internal_flag", v.vps_base_layer_internal_flag);
  f.expect("vps_base_layer_available_flag", v.vps_base_layer_available_flag);
  f.expect("vps_max_layers_minus1", v.vps_max_layers_minus1);
  f.expect("vps_max_sub_layers_minus1", v.vps_max_sub_layers_minus1);
  f.expect("vps_temporal_id_nesting_flag", v.vps_temporal_id_nesting_flag);
  f.expect("vps_reserved_0xffff_16bits", v.vps_reserved_0xffff_16bits);
  compare_ptl(f, v.profile_tier, v.vps_max_sub_layers_minus1);
  f.expect("vps_sub_layer_ordering_info_present_flag", v.vps_sub_layer_ordering_info_present_flag);
  // When the flag is 0, only the entry of the highest sub-layer is coded. With a minus1 value of
  // 2, the loop compares entries 0, 1 and 2 if the flag is set and entry 2 alone if it is not.
  for (uint32_t i = v.vps_sub_layer_ordering_info_present_flag ? 0 : v.vps_max_sub_layers_minus1;
       i <= v.vps_max_sub_layers_minus1; ++i) {
    f.expect(idx("vps_max_dec_pic_buffering_minus1", i), v.vps_max_dec_pic_buffering_minus1[i]);
    f.expect(idx("vps_max_num_reorder_pics", i), v.vps_max_num_reorder_pics[i]);
    f.expect(idx("vps_max_latency_increase_plus1", i), v.vps_max_latency_increase_plus1[i]);
  }
  f.expect("vps_max_layer_id", v.vps_max_layer_id);
  f.expect("vps_num_layer_sets_minus1", v.vps_num_layer_sets_minus1);
  f.expect("vps_timing_info_present_flag", v.vps_timing_info_present_flag);
  if (v.vps_timing_info_present_flag) {
    f.expect("vps_num_units_in_tick", v.vps_num_units_in_tick);
    f.expect("vps_time_scale", v.vps_time_scale);
    f.expect("vps_poc_proportional_to_timing_flag", v.vps_poc_proportional_to_timing_flag);
    f.expect("vps_num_hrd_parameters", v.vps_num_hrd_parameters);
  }
  // The 32 compatibility flags alone make up most of this minimum, so more than eight other fields
  // have to be compared as well.
  EXPECT_GT(f.checked(), 40u);
}

TEST_P(H265Streams, SpsFieldsAgreeWithFfmpeg) {
  const stream_recipe recipe = with_scaling_file(GetParam());
  const std::string path = make_stream(recipe);
  bytes sps = first_nal(read_file(path), true, 33);
  ASSERT_FALSE(sps.empty());
  h265_sps_header s;
  std::string dump = "false";
  ASSERT_TRUE(h265_parse_sps(sps.data(), static_cast<uint32_t>(sps.size()), &s, dump));
  trace_block block = trace_headers(path, "Sequence Parameter Set");
  fields f(block);
  f.expect("sps_video_parameter_set_id", s.sps_video_parameter_set_id);
  f.expect("sps_max_sub_layers_minus1", s.sps_max_sub_layers_minus1);
  f.expect("sps_temporal_id_nesting_flag", s.sps_temporal_id_nesting_flag);
  compare_ptl(f, s.profile_tier, s.sps_max_sub_layers_minus1);
  f.expect("sps_seq_parameter_set_id", s.sps_seq_parameter_set_id);
  f.expect("chroma_format_idc", s.chroma_format_idc);
  if (s.chroma_format_idc == 3) f.expect("separate_colour_plane_flag", s.separate_colour_plane_flag);
  f.expect("pic_width_in_luma_samples", s.pic_width_in_luma_samples);
  f.expect("pic_height_in_luma_samples", s.pic_height_in_luma_samples);
  f.expect("conformance_window_flag", s.conformance_window_flag);
  if (s.conformance_window_flag) {
    f.expect("conf_win_left_offset", s.conf_win_left_offset);
    f.expect("conf_win_right_offset", s.conf_win_right_offset);
    f.expect("conf_win_top_offset", s.conf_win_top_offset);
    f.expect("conf_win_bottom_offset", s.conf_win_bottom_offset);
  }
  f.expect("bit_depth_luma_minus8", s.bit_depth_luma_minus8);
  f.expect("bit_depth_chroma_minus8", s.bit_depth_chroma_minus8);
  f.expect("log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4);
  f.expect("sps_sub_layer_ordering_info_present_flag", s.sps_sub_layer_ordering_info_present_flag);
  // As in the VPS, a cleared flag leaves only the entry of the highest sub-layer in the stream.
  for (uint32_t i = s.sps_sub_layer_ordering_info_present_flag ? 0 : s.sps_max_sub_layers_minus1;
       i <= s.sps_max_sub_layers_minus1; ++i) {
    f.expect(idx("sps_max_dec_pic_buffering_minus1", i), s.sps_max_dec_pic_buffering_minus1[i]);
    f.expect(idx("sps_max_num_reorder_pics", i), s.sps_max_num_reorder_pics[i]);
    f.expect(idx("sps_max_latency_increase_plus1", i), s.sps_max_latency_increase_plus1[i]);
  }
  f.expect("log2_min_luma_coding_block_size_minus3", s.log2_min_luma_coding_block_size_minus3);
  f.expect("log2_diff_max_min_luma_coding_block_size", s.log2_diff_max_min_luma_coding_block_size);
  f.expect("log2_min_luma_transform_block_size_minus2", s.log2_min_luma_transform_block_size_minus2);
  f.expect("log2_diff_max_min_luma_transform_block_size", s.log2_diff_max_min_luma_transform_block_size);
  f.expect("max_transform_hierarchy_depth_inter", s.max_transform_hierarchy_depth_inter);
  f.expect("max_transform_hierarchy_depth_intra", s.max_transform_hierarchy_depth_intra);
  f.expect("scaling_list_enabled_flag", s.scaling_list_enabled_flag);
  if (s.scaling_list_enabled_flag) f.expect("sps_scaling_list_data_present_flag", s.sps_scaling_list_data_present_flag);
  if (s.scaling_list) {
    // The coefficients, derived here from FFmpeg's deltas, equal the record's.
    const scaling_list_data& l = *s.scaling_list;
    // Counts the lists whose coefficients were compared one by one; lists copied from another list
    // or from the defaults are not included.
    size_t lists = 0;
    for (size_t size_id = 0; size_id < 4; ++size_id) {
      // For 32x32 only matrices 0 and 3 are coded, one for intra and one for inter luma, so the
      // step is 3 there. That makes 6 + 6 + 6 + 2 = 20 lists.
      for (size_t matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
        f.expect(idx2("scaling_list_pred_mode_flag", size_id, matrix_id), l.scaling_list_pred_mode_flag[size_id][matrix_id]);
        // A cleared flag means that the list is predicted from another one. The stream then has
        // only the distance to that list and no coefficient deltas, so there is nothing more to
        // derive.
        if (!l.scaling_list_pred_mode_flag[size_id][matrix_id]) {
          f.expect(idx2("scaling_list_pred_matrix_id_delta", size_id, matrix_id),
                   l.scaling_list_pred_matrix_id_delta[size_id][matrix_id]);
          continue;
        }
        // The standard starts the prediction of the first coefficient at 8, unless a DC value is
        // coded.
        int64_t next = 8;
        if (size_id > 1) {
          // The DC arrays start at the 16x16 size, hence size_id - 2. A DC of 23 is coded as 15,
          // and the prediction of the first coefficient then starts at 15 + 8 = 23.
          const auto& dc = f.values(idx2("scaling_list_dc_coef_minus8", size_id - 2, matrix_id));
          // The cast reads the stored value as signed, because a DC below 8 is coded as a negative
          // number: 5 becomes -3.
          EXPECT_EQ(static_cast<int8_t>(l.scaling_list_dc_coef_minus8[size_id - 2][matrix_id]), dc.at(0));
          next = dc.at(0) + 8;
        }
        // The shift gives 16, 64, 256 and 1024 for the four sizes, and the limit brings the last
        // two down to the 64 coefficients that are coded.
        const size_t coefs = std::min<size_t>(64, size_t{1} << (4 + 2 * size_id));
        for (size_t i = 0; i < coefs; ++i) {
          // Each delta is added to the previous coefficient modulo 256. The extra 256 keeps the
          // left side of % from going negative: 8 with a delta of -10 gives 254.
          next = (next + f.values(idx2("scaling_list_delta_coeff", size_id, matrix_id) + "[" + std::to_string(i) + "]").at(0) + 256) % 256;
          // This stops at the first difference, because each coefficient builds on the one before
          // and a single wrong delta would make all the following ones fail too.
          ASSERT_EQ(l.ScalingList[size_id][matrix_id][i], next) << size_id << " " << matrix_id << " " << i;
        }
        ++lists;
      }
    }
    // More than half of the 20 lists must be coded explicitly, so that the test cannot pass on
    // predicted lists, whose coefficients it does not look at.
    EXPECT_GT(lists, 10u);
  }
  f.expect("amp_enabled_flag", s.amp_enabled_flag);
  f.expect("sample_adaptive_offset_enabled_flag", s.sample_adaptive_offset_enabled_flag);
  f.expect("pcm_enabled_flag", s.pcm_enabled_flag);
  f.expect("num_short_term_ref_pic_sets", s.num_short_term_ref_pic_sets);
  f.expect("long_term_ref_pics_present_flag", s.long_term_ref_pics_present_flag);
  f.expect("sps_temporal_mvp_enabled_flag", s.sps_temporal_mvp_enabled_flag);
  f.expect("strong_intra_smoothing_enabled_flag", s.strong_intra_smoothing_enabled_flag);
  f.expect("vui_parameters_present_flag", s.vui_parameters_present_flag);
  ASSERT_EQ(s.vui_param != nullptr, s.vui_parameters_present_flag == 1);
  if (s.vui_param) {
    const vui_parameter_h265& v = *s.vui_param;
    compare_vui_head(f, v);
    f.expect("neutral_chroma_indication_flag", v.neutral_chroma_indication_flag);
    f.expect("field_seq_flag", v.field_seq_flag);
    f.expect("frame_field_info_present_flag", v.frame_field_info_present_flag);
    f.expect("default_display_window_flag", v.default_display_window_flag);
    f.expect("vui_timing_info_present_flag", v.vui_timing_info_present_flag);
    if (v.vui_timing_info_present_flag) {
      f.expect("vui_num_units_in_tick", v.vui_num_units_in_tick);
      f.expect("vui_time_scale", v.vui_time_scale);
      f.expect("vui_poc_proportional_to_timing_flag", v.vui_poc_proportional_to_timing_flag);
      f.expect("vui_hrd_parameters_present_flag", v.vui_hrd_parameters_present_flag);
    }
    // The HRD structure is nested inside the timing information and has a present flag of its own,
    // so the record may have a VUI without it.
    if (v.hrd_param) {
      const hrd_parameter_h265& h = *v.hrd_param;
      f.expect("nal_hrd_parameters_present_flag", h.nal_hrd_parameters_present_flag);
      f.expect("vcl_hrd_parameters_present_flag", h.vcl_hrd_parameters_present_flag);
      // The scales and delay lengths are coded only if NAL or VCL parameters are present;
      // otherwise the trace would not have their names.
      if (h.nal_hrd_parameters_present_flag || h.vcl_hrd_parameters_present_flag) {
        f.expect("sub_pic_hrd_params_present_flag", h.sub_pic_hrd_params_present_flag);
        f.expect("bit_rate_scale", h.bit_rate_scale);
        f.expect("cpb_size_scale", h.cpb_size_scale);
        f.expect("initial_cpb_removal_delay_length_minus1", h.initial_cpb_removal_delay_length_minus1);
        f.expect("au_cpb_removal_delay_length_minus1", h.au_cpb_removal_delay_length_minus1);
        f.expect("dpb_output_delay_length_minus1", h.dpb_output_delay_length_minus1);
      }
    }
  }
  EXPECT_GT(f.checked(), 50u);
  if (recipe.crop_check) {
    // The record keeps the uncropped size; FFmpeg's crop is the window's.
    auto size = probe_size(path);
    // In 4:2:0 a window offset counts two luma samples, hence the factor 2: a coded width of 328
    // with a right offset of 3 shows 322.
    EXPECT_EQ(static_cast<int>(s.pic_width_in_luma_samples - 2 * (s.conf_win_left_offset + s.conf_win_right_offset)), size.first);
    EXPECT_EQ(static_cast<int>(s.pic_height_in_luma_samples - 2 * (s.conf_win_top_offset + s.conf_win_bottom_offset)), size.second);
  }
}

TEST_P(H265Streams, EveryPrefixOfTheVpsAndSpsParsesWithoutFault) {
  // Read once and kept in a named variable, since both parameter sets are taken from the same
  // stream.
  const bytes stream = read_file(make_stream(with_scaling_file(GetParam())));
  every_prefix<h265_vps_header>(first_nal(stream, true, 32), h265_parse_vps);
  every_prefix<h265_sps_header>(first_nal(stream, true, 33), h265_parse_sps);
}

INSTANTIATE_TEST_SUITE_P(X265, H265Streams, ::testing::ValuesIn(h265_streams),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- splitting

bool is_slice(uint32_t type, bool hevc) { return hevc ? type <= 21 && (type <= 9 || type >= 16) : type == 1 || type == 5; }

// Checks the splitter against scan_nals, a separate scanner, on each access unit of an encoded
// stream: position, length, type, total and classification have to agree for every unit.
// min_slices_per_unit makes sure that the recipe really gives several slices per picture.
void check_split_of_real_units(const stream_recipe& recipe, size_t min_slices_per_unit) {
  const bytes stream = read_file(make_stream(recipe));
  const std::vector<bytes> units = access_units(stream, recipe.hevc);
  // make_stream encodes eight frames with a delimiter before each, so at least eight access units
  // have to come out.
  ASSERT_GE(units.size(), 8u);
  size_t sei = 0;
  for (const bytes& au : units) {
    const std::vector<nal_span> want = scan_nals(au);
    // The splitter takes a writable buffer, and the pointers it returns refer to this copy, so
    // offsets are computed from copy.data().
    bytes copy = au;
    H26xUtilsFrameNALUnits got;
    ASSERT_TRUE(recipe.hevc ? h265_frame_to_nals(copy.data(), static_cast<uint32_t>(copy.size()), got, false)
                          : h264_frame_to_nals(copy.data(), static_cast<uint32_t>(copy.size()), got, false));
    ASSERT_EQ(got.nalUnits.size(), want.size());
    int32_t first_slice = -1;
    size_t slices = 0, total = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.nalUnits[i].buffer - copy.data(), static_cast<std::ptrdiff_t>(want[i].start));
      EXPECT_EQ(got.nalUnits[i].len, want[i].end - want[i].start);
      const uint32_t type = nal_type(au, want[i], recipe.hevc);
      EXPECT_EQ(got.nalUnits[i].nalType, type);
      total += want[i].end - want[i].start;
      // The slice count takes types 1 and 5 for H.264, and 0 to 9 and 16 to 21 for H.265, leaving
      // out the reserved types 10 to 15.
      if (is_slice(type, recipe.hevc)) {
        ++slices;
        // For H.265 the splitter classifies fewer types than are counted as slices: only 0 to 9
        // and the two IDR types, 19 and 20. A CRA (21) is counted but does not set the index, as
        // in the hand-built test.
        if (first_slice < 0 && (!recipe.hevc || type <= 9 || type == 19 || type == 20)) first_slice = static_cast<int32_t>(i);
      }
      // SEI is type 6 in H.264, and 39 (prefix) or 40 (suffix) in H.265. The test for 40 needs no
      // codec check, since an H.264 type has five bits and ends at 31.
      if (type == (recipe.hevc ? 39u : 6u) || type == 40u) ++sei;
    }
    EXPECT_EQ(got.totalSize, total);
    EXPECT_EQ(got.sliceIndex, first_slice);
    // access_units starts each unit at its delimiter, so the delimiter is always at position 0.
    EXPECT_EQ(got.audIndex, 0);
    EXPECT_GE(slices, min_slices_per_unit);
  }
  // At least one SEI must have turned up over the whole stream, or the recipe would no longer
  // cover units other than slices and parameter sets.
  EXPECT_GT(sei, 0u);
}

TEST(RealUnits, X264SlicesAndSeiEachGetTheirOwnLength) { check_split_of_real_units(h264_streams[5], 3); }
TEST(RealUnits, X265SlicesSeiAndHashUnitsEachGetTheirOwnLength) { check_split_of_real_units(h265_streams[0], 2); }

TEST(RealUnits, RewriteRefusesThreeByteStartCodesAndWritesNothing) {
  // x264 gives the later slices of a picture 3-byte start codes.
  const bytes stream = read_file(make_stream(h264_streams[5]));
  size_t refused = 0;
  for (const bytes& au : access_units(stream, false)) {
    bytes copy = au;
    H26xUtilsFrameNALUnits got;
    bool three = false;
    // One short start code anywhere in the access unit is enough to make the rewrite impossible.
    for (const nal_span& n : scan_nals(au)) three |= n.code == 3;
    EXPECT_EQ(h264_frame_to_nals(copy.data(), static_cast<uint32_t>(copy.size()), got, true), !three);
    if (three) {
      ++refused;
      EXPECT_EQ(copy, au);
    }
  }
  // Without a refused unit the check for an unchanged buffer would never have run.
  EXPECT_GT(refused, 0u);
}

// Rewrites the units to length prefixes, muxes them into an MP4 and decodes both this file and the
// Annex-B stream. Equal frame hashes show that the rewritten lengths lead the decoder to the same
// pictures.
void round_trip_through_mp4(const stream_recipe& recipe) {
  const std::string dir = fixture_dir();
  // The start codes are widened first, because the splitter refuses to rewrite a unit that
  // contains a 3-byte one.
  const bytes annexb = four_byte_start_codes(read_file(make_stream(recipe)));
  const std::string original = dir + "/" + recipe.name + "_sc4" + (recipe.hevc ? ".hevc" : ".h264");
  // These files are not shared through the cache, so the process id keeps tests running in
  // parallel from overwriting each other's.
  const std::string tag = std::to_string(getpid());
  write_file(original + tag, annexb);
  // FFmpeg's own MP4 of the original gives the decoder configuration and timestamps.
  const std::string reference = dir + "/" + recipe.name + "_ref" + tag + ".mp4";
  ASSERT_EQ(run("ffmpeg -hide_banner -loglevel error -nostdin -i " + original + tag +
                " -c copy -y " + reference + " 2>&1"),
            0);
  demuxed ref = demux(reference);
  // demux returns a null par when the file cannot be opened.
  ASSERT_NE(ref.par, nullptr);
  std::vector<bytes> units = access_units(annexb, recipe.hevc);
  // mux_mp4 takes the packet flags of the reference by unit index, so there has to be exactly one
  // packet for each access unit.
  ASSERT_EQ(units.size(), ref.pts.size());
  // The rewrite works in place: after this loop the units hold 4-byte lengths instead of start
  // codes, the form in which MP4 stores samples.
  for (bytes& au : units) {
    H26xUtilsFrameNALUnits got;
    ASSERT_TRUE(recipe.hevc ? h265_frame_to_nals(au.data(), static_cast<uint32_t>(au.size()), got, true)
                          : h264_frame_to_nals(au.data(), static_cast<uint32_t>(au.size()), got, true));
  }
  const std::string ours = dir + "/" + recipe.name + "_ours" + tag + ".mp4";
  ASSERT_TRUE(mux_mp4(ours, ref, units));
  const std::vector<uint64_t> want = decode_hashes(original + tag);
  const std::vector<uint64_t> got = decode_hashes(ours);
  // All eight encoded frames have to be decoded. decode_hashes returns an empty list for a file it
  // cannot open, so comparing the two lists alone could pass with nothing decoded.
  EXPECT_EQ(want.size(), 8u);
  EXPECT_EQ(got, want);
  // demux allocated these parameters and left them to the caller, so they are freed before the
  // early return below.
  avcodec_parameters_free(&ref.par);
  // Setting this variable to any value keeps the three files for a closer look.
  if (getenv("XVCU_KEEP_FIXTURES")) return;
  std::filesystem::remove(original + tag);
  std::filesystem::remove(reference);
  std::filesystem::remove(ours);
}

TEST(RealUnits, X264LengthPrefixedUnitsDecodeLikeTheOriginalFromMp4) { round_trip_through_mp4(h264_streams[5]); }
TEST(RealUnits, X265LengthPrefixedUnitsDecodeLikeTheOriginalFromMp4) { round_trip_through_mp4(h265_streams[0]); }

}  // namespace
