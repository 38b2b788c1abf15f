// Access-unit split records, the parameter-set bit reader, the H.264 SPS and
// H.265 VPS/SPS records and their parsers.
//
// The records hold every count the standards allow: a parse refuses a value
// that would drive a loop, a read width, a shift, an index or a size outside
// the standard's range, so no element is ever written beyond a vector's end.
// Owned sub-records hang on the headers through unique_ptr, so a header can be
// moved, and re-parsing into a used header replaces it as a whole.
#ifndef XVCU_CORE_PARSER_H
#define XVCU_CORE_PARSER_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "xvcu_core_api.h"

// ---------------------------------------------------------------- splitting

struct H26xUtilsFrameNALUnit {
  uint8_t* buffer;  // the unit's first byte (its NAL header) in the caller's buffer
  uint32_t len;     // bytes from the header to the next start code or the end
  uint32_t nalType;
};

struct H26xUtilsFrameNALUnits {
  uint32_t codecType;  // 1 H.264, 2 H.265
  uint32_t frameType;  // 1 key, 2 P, 3 B
  uint32_t totalSize;  // sum of the units' lengths
  int32_t audIndex;
  int32_t vpsIndex;
  int32_t spsIndex;
  int32_t ppsIndex;
  int32_t sliceIndex;
  std::vector<H26xUtilsFrameNALUnit> nalUnits;
};

// ---------------------------------------------------------------- bit reader

// Reads the syntax elements of one parameter-set NAL unit from a copy with the
// emulation-prevention bytes removed. Bits past the end read as zero. An
// Exp-Golomb code with more than 31 leading zero bits is invalid: it reads as
// 0 and sets the error that has_error() reports.
class XVCU_CORE_API DecGetBits {
 public:
  DecGetBits(const uint8_t* in_start, const uint8_t* in_end);
  ~DecGetBits();
  DecGetBits(const DecGetBits&) = delete;
  DecGetBits& operator=(const DecGetBits&) = delete;

  uint64_t u(uint8_t bits);
  uint64_t ue();
  int64_t se();

  bool has_error() const { return error; }
  // True once every further bit reads as zero.
  bool at_end() const { return get_bits_eof(); }
  // The converted bytes (for tests and dumps).
  const uint8_t* rbsp_begin() const { return start; }
  const uint8_t* rbsp_end() const { return end; }

 private:
  void convert_to_rbsp();
  bool get_bits_eof() const;
  uint8_t get_bits_byte(uint8_t bits);

  const uint8_t* org_start;
  const uint8_t* org_end;
  std::shared_ptr<uint8_t[]> rsbp_buffer;
  const uint8_t* start = nullptr;
  const uint8_t* end = nullptr;
  uint32_t offset_bytes = 0;
  uint8_t offset_bits = 0;
  bool error = false;
};

// ---------------------------------------------------------------- H.264 records

struct XVCU_CORE_API hrd_parameter {
  hrd_parameter();
  uint8_t cpb_cnt_minus1 = 0;
  uint8_t bit_rate_scale = 0;
  uint8_t cpb_size_scale = 0;
  uint8_t initial_cpb_removal_delay_length_minus1 = 0;
  uint8_t fixed_frame_rate_flag = 0;
  uint8_t cpb_removal_delay_length_minus1 = 0;
  uint8_t dpb_output_delay_length_minus1 = 0;
  uint8_t time_offset_length = 0;
  // One element per SchedSelIdx (cpb_cnt_minus1 is at most 31).
  std::vector<int16_t> bit_rate_value_minus1;
  std::vector<int16_t> cpb_size_value_minus1;
  std::vector<int8_t> cbr_flag;
};

struct XVCU_CORE_API vui_parameter {
  vui_parameter();
  uint8_t aspect_ratio_info_present_flag = 0;
  uint8_t aspect_ratio_idc = 0;
  uint16_t sar_width = 0;
  uint16_t sar_height = 0;
  uint8_t overscan_info_present_flag = 0;
  uint8_t overscan_appropriate_flag = 0;
  uint8_t video_signal_type_present_flag = 0;
  uint8_t video_format = 0;
  uint8_t video_full_range_flag = 0;
  uint8_t colour_description_present_flag = 0;
  uint8_t colour_primaries = 0;
  uint8_t transfer_characteristics = 0;
  uint8_t matrix_coefficients = 0;
  uint8_t chroma_loc_info_present_flag = 0;
  uint8_t chroma_sample_loc_type_top_field = 0;
  uint8_t chroma_sample_loc_type_bottom_field = 0;
  uint8_t timing_info_present_flag = 0;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  uint8_t fixed_frame_rate_flag = 0;
  uint8_t nal_hrd_parameters_present_flag = 0;
  std::unique_ptr<hrd_parameter> nal_hrd_param;
  uint8_t vcl_hrd_parameters_present_flag = 0;
  std::unique_ptr<hrd_parameter> vlc_hrd_param;
  uint8_t low_delay_hrd_flag = 0;
  uint8_t pic_struct_present_flag = 0;
  uint8_t bitstream_restriction_flag = 0;
  uint8_t motion_vectors_over_pic_boundaries_flag = 0;
  uint32_t max_bytes_per_pic_denom = 0;
  uint32_t max_bits_per_mb_denom = 0;
  uint32_t log2_max_mv_length_horizontal = 0;
  uint32_t log2_max_mv_length_vertical = 0;
  uint32_t max_num_reorder_frames = 0;
  uint32_t max_dec_frame_buffering = 0;
};

struct XVCU_CORE_API profile_idc_param {
  profile_idc_param();
  uint8_t chroma_format_idc = 0;
  uint8_t separate_colour_transform_flag = 0;  // the standard's separate_colour_plane_flag
  uint8_t bit_depth_luma_minus8 = 0;
  uint8_t bit_depth_chroma_minus8 = 0;
  uint8_t qpprime_y_zero_transform_bypass_flag = 0;
  uint8_t seq_scaling_matrix_present_flag = 0;
  uint8_t seq_scaling_list_num = 0;
  std::vector<int8_t> seq_scaling_list_present_flag;  // 12
  // The delta_scale values read for list i, in reading order (16 for lists
  // 0 to 5, 64 for 6 to 11).
  std::vector<std::vector<int8_t>> use_delta_scale;
};

struct h264_sps_header {
  h264_sps_header() : offset_for_ref_frame(255, 0) {}
  uint8_t profile_idc = 0;
  uint8_t constraint_set0_flag = 0;
  uint8_t constraint_set1_flag = 0;
  uint8_t constraint_set2_flag = 0;
  uint8_t constraint_set3_flag = 0;
  uint8_t constraint_set4_flag = 0;
  uint8_t constraint_set5_flag = 0;
  uint8_t level_idc = 0;
  uint8_t reserved_zero_2bits = 0;
  uint32_t seq_parameter_set_id = 0;
  std::unique_ptr<profile_idc_param> idc_param;
  uint8_t log2_max_frame_num_minus4 = 0;
  uint8_t pic_order_cnt_type = 0;
  uint8_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint8_t delta_pic_order_always_zero_flag = 0;
  uint8_t offset_for_non_ref_pic = 0;
  uint8_t offset_for_top_to_bottom_field = 0;
  uint8_t num_ref_frames_in_pic_order_cnt_cycle = 0;
  uint8_t max_num_ref_frames = 0;
  std::vector<uint16_t> offset_for_ref_frame;  // 255 elements, the standard's maximum
  uint8_t gaps_in_frame_num_value_allowed_flag = 0;
  uint16_t pic_width_in_mbs_minus1 = 0;
  uint16_t pic_height_in_map_units_minus1 = 0;
  uint8_t frame_mbs_only_flag = 0;
  uint8_t mb_adaptive_frame_field_flag = 0;
  uint8_t direct_8x8_inference_flag = 0;
  uint8_t frame_cropping_flag = 0;
  uint16_t frame_crop_left_offset = 0;
  uint16_t frame_crop_right_offset = 0;
  uint16_t frame_crop_top_offset = 0;
  uint16_t frame_crop_bottom_offset = 0;
  uint32_t crop_width = 0;   // cropped width in luma samples (4:2:0 crop units)
  uint32_t crop_height = 0;  // cropped height in luma samples (4:2:0 crop units)
  uint8_t vui_parameters_present_flag = 0;
  std::unique_ptr<vui_parameter> vui_param;
};

// ---------------------------------------------------------------- H.265 records

struct profile_tier_param {
  profile_tier_param()
      : sub_layer_profile_present_flag(32, 0), sub_layer_level_present_flag(32, 0), sub_layer_profile_space(32, 0),
        sub_layer_tier_flag(32, 0), sub_layer_profile_idc(32, 0), sub_layer_profile_compatibility_flag(32, 0),
        sub_layer_progressive_source_flag(32, 0), sub_layer_interlaced_source_flag(32, 0),
        sub_layer_non_packed_constraint_flag(32, 0), sub_layer_frame_only_constraint_flag(32, 0),
        sub_layer_max_12bit_constraint_flag(32, 0), sub_layer_max_10bit_constraint_flag(32, 0),
        sub_layer_max_8bit_constraint_flag(32, 0), sub_layer_max_422chroma_constraint_flag(32, 0),
        sub_layer_max_420chroma_constraint_flag(32, 0), sub_layer_max_monochrome_constraint_flag(32, 0),
        sub_layer_intra_constraint_flag(32, 0), sub_layer_one_picture_only_constraint_flag(32, 0),
        sub_layer_lower_bit_rate_constraint_flag(32, 0), sub_layer_max_14bit_constraint_flag(32, 0),
        sub_layer_reserved_zero_33bits(32, 0), sub_layer_reserved_zero_34bits(32, 0),
        sub_layer_reserved_zero_7bits(32, 0), sub_layer_reserved_zero_35bits(32, 0),
        sub_layer_reserved_zero_43bits(32, 0), sub_layer_inbld_flag(32, 0), sub_layer_reserved_zero_bit(32, 0),
        sub_layer_level_idc(32, 0) {}
  uint8_t general_profile_space = 0;
  uint8_t general_tier_flag = 0;
  uint8_t general_profile_idc = 0;
  uint32_t general_profile_compatibility_flag = 0;  // flag j is bit j
  uint8_t general_progressive_source_flag = 0;
  uint8_t general_interlaced_source_flag = 0;
  uint8_t general_non_packed_constraint_flag = 0;
  uint8_t general_frame_only_constraint_flag = 0;
  uint8_t general_max_12bit_constraint_flag = 0;
  uint8_t general_max_10bit_constraint_flag = 0;
  uint8_t general_max_8bit_constraint_flag = 0;
  uint8_t general_max_422chroma_constraint_flag = 0;
  uint8_t general_max_420chroma_constraint_flag = 0;
  uint8_t general_max_monochrome_constraint_flag = 0;
  uint8_t general_intra_constraint_flag = 0;
  uint8_t general_one_picture_only_constraint_flag = 0;
  uint8_t general_lower_bit_rate_constraint_flag = 0;
  uint8_t general_max_14bit_constraint_flag = 0;
  uint64_t general_reserved_zero_33bits = 0;
  uint64_t general_reserved_zero_34bits = 0;
  uint8_t general_reserved_zero_7bits = 0;
  uint64_t general_reserved_zero_35bits = 0;
  uint64_t general_reserved_zero_43bits = 0;
  uint8_t general_inbld_flag = 0;
  uint8_t general_reserved_zero_bit = 0;
  uint8_t general_level_idc = 0;
  std::vector<uint8_t> sub_layer_profile_present_flag;
  std::vector<uint8_t> sub_layer_level_present_flag;
  std::array<uint8_t, 8> reserved_zero_2bits{};
  std::vector<uint8_t> sub_layer_profile_space;
  std::vector<uint8_t> sub_layer_tier_flag;
  std::vector<uint8_t> sub_layer_profile_idc;
  std::vector<uint32_t> sub_layer_profile_compatibility_flag;
  std::vector<uint8_t> sub_layer_progressive_source_flag;
  std::vector<uint8_t> sub_layer_interlaced_source_flag;
  std::vector<uint8_t> sub_layer_non_packed_constraint_flag;
  std::vector<uint8_t> sub_layer_frame_only_constraint_flag;
  std::vector<uint8_t> sub_layer_max_12bit_constraint_flag;
  std::vector<uint8_t> sub_layer_max_10bit_constraint_flag;
  std::vector<uint8_t> sub_layer_max_8bit_constraint_flag;
  std::vector<uint8_t> sub_layer_max_422chroma_constraint_flag;
  std::vector<uint8_t> sub_layer_max_420chroma_constraint_flag;
  std::vector<uint8_t> sub_layer_max_monochrome_constraint_flag;
  std::vector<uint8_t> sub_layer_intra_constraint_flag;
  std::vector<uint8_t> sub_layer_one_picture_only_constraint_flag;
  std::vector<uint8_t> sub_layer_lower_bit_rate_constraint_flag;
  std::vector<uint8_t> sub_layer_max_14bit_constraint_flag;
  std::vector<uint64_t> sub_layer_reserved_zero_33bits;
  std::vector<uint64_t> sub_layer_reserved_zero_34bits;
  std::vector<uint8_t> sub_layer_reserved_zero_7bits;
  std::vector<uint64_t> sub_layer_reserved_zero_35bits;
  std::vector<uint64_t> sub_layer_reserved_zero_43bits;
  std::vector<uint8_t> sub_layer_inbld_flag;
  std::vector<uint8_t> sub_layer_reserved_zero_bit;
  std::vector<uint8_t> sub_layer_level_idc;
};

struct scaling_list_data {
  uint8_t scaling_list_pred_mode_flag[4][6]{};
  uint8_t scaling_list_pred_matrix_id_delta[4][6]{};
  uint8_t scaling_list_dc_coef_minus8[2][6]{};
  int16_t scaling_list_delta_coef[64]{};
  uint16_t ScalingList[4][6][64]{};
};

struct XVCU_CORE_API st_ref_pic_set {
  st_ref_pic_set();
  uint8_t inter_ref_pic_set_prediction_flag = 0;
  uint16_t delta_idx_minus1 = 0;
  uint8_t delta_rps_sign = 0;
  uint16_t abs_delta_rps_minus1 = 0;
  std::vector<uint8_t> used_by_curr_pic_flag;
  std::vector<uint8_t> use_delta_flag;
  uint16_t num_negative_pics = 0;
  uint16_t num_positive_pics = 0;
  int32_t num_delta_pocs = 0;
  int32_t delta_poc[32]{};
  uint8_t used[32]{};
  std::vector<uint16_t> delta_poc_s0_minus1;
  std::vector<uint8_t> used_by_curr_pic_s0_flag;
  std::vector<uint16_t> delta_poc_s1_minus1;
  std::vector<uint8_t> used_by_curr_pic_s1_flag;
  std::vector<int16_t> delta_poc_s0;
  std::vector<int16_t> delta_poc_s1;
  std::vector<int16_t> used_by_curr_pic_s0;
  std::vector<int16_t> used_by_curr_pic_s1;
};

// Every scalar starts at 0 and every vector empty.
struct XVCU_CORE_API hrd_parameter_h265 {
  hrd_parameter_h265();
  uint8_t nal_hrd_parameters_present_flag = 0;
  uint8_t vcl_hrd_parameters_present_flag = 0;
  uint8_t sub_pic_hrd_params_present_flag = 0;
  uint8_t tick_divisor_minus2 = 0;
  uint8_t du_cpb_removal_delay_increment_length_minus1 = 0;
  uint8_t sub_pic_cpb_params_in_pic_timing_sei_flag = 0;
  uint8_t dpb_output_delay_du_length_minus1 = 0;
  uint8_t bit_rate_scale = 0;
  uint8_t cpb_size_scale = 0;
  uint8_t cpb_size_du_scale = 0;
  uint8_t initial_cpb_removal_delay_length_minus1 = 0;
  uint8_t au_cpb_removal_delay_length_minus1 = 0;
  uint8_t dpb_output_delay_length_minus1 = 0;
  std::vector<uint8_t> fixed_pic_rate_general_flag{};
  std::vector<uint8_t> fixed_pic_rate_within_cvs_flag{};
  std::vector<uint16_t> elemental_duration_in_tc_minus1{};
  std::vector<uint8_t> low_delay_hrd_flag{};
  std::vector<uint16_t> cpb_cnt_minus1{};
};

struct XVCU_CORE_API vui_parameter_h265 {
  vui_parameter_h265();
  uint8_t aspect_ratio_info_present_flag = 0;
  uint8_t aspect_ratio_idc = 0;
  uint16_t sar_width = 0;
  uint16_t sar_height = 0;
  uint8_t overscan_info_present_flag = 0;
  uint8_t overscan_appropriate_flag = 0;
  uint8_t video_signal_type_present_flag = 0;
  uint8_t video_format = 0;
  uint8_t video_full_range_flag = 0;
  uint8_t colour_description_present_flag = 0;
  uint8_t colour_primaries = 0;
  uint8_t transfer_characteristics = 0;
  uint8_t matrix_coefficients = 0;
  uint8_t chroma_loc_info_present_flag = 0;
  uint8_t chroma_sample_loc_type_top_field = 0;
  uint8_t chroma_sample_loc_type_bottom_field = 0;
  uint8_t neutral_chroma_indication_flag = 0;
  uint8_t field_seq_flag = 0;
  uint8_t frame_field_info_present_flag = 0;
  uint8_t default_display_window_flag = 0;
  uint16_t def_disp_win_left_offset = 0;
  uint16_t def_disp_win_right_offset = 0;
  uint16_t def_disp_win_top_offset = 0;
  uint16_t def_disp_win_bottom_offset = 0;
  uint8_t vui_timing_info_present_flag = 0;
  uint32_t vui_num_units_in_tick = 0;
  uint32_t vui_time_scale = 0;
  uint8_t vui_poc_proportional_to_timing_flag = 0;
  uint32_t vui_num_ticks_poc_diff_one_minus1 = 0;
  std::unique_ptr<hrd_parameter_h265> hrd_param;
  uint8_t vui_hrd_parameters_present_flag = 0;
  uint8_t bitstream_restriction_flag = 0;
  uint8_t tiles_fixed_structure_flag = 0;
  uint8_t motion_vectors_over_pic_boundaries_flag = 0;
  uint8_t restricted_ref_pic_lists_flag = 0;
  uint32_t min_spatial_segmentation_idc = 0;
  uint32_t max_bytes_per_pic_denom = 0;
  uint32_t max_bits_per_mb_denom = 0;  // the standard's max_bits_per_min_cu_denom
  uint32_t log2_max_mv_length_horizontal = 0;
  uint32_t log2_max_mv_length_vertical = 0;
};

struct h265_vps_header {
  h265_vps_header()
      : vps_max_dec_pic_buffering_minus1(32, 0), vps_max_num_reorder_pics(32, 0),
        vps_max_latency_increase_plus1(32, 0), layer_id_included_flag(1024, 0) {}
  uint8_t vps_video_parameter_set_id = 0;
  uint8_t vps_base_layer_internal_flag = 0;
  uint8_t vps_base_layer_available_flag = 0;
  uint8_t vps_max_layers_minus1 = 0;
  uint8_t vps_max_sub_layers_minus1 = 0;
  uint8_t vps_temporal_id_nesting_flag = 0;
  uint16_t vps_reserved_0xffff_16bits = 0;
  profile_tier_param profile_tier;
  uint8_t vps_sub_layer_ordering_info_present_flag = 0;
  std::vector<uint16_t> vps_max_dec_pic_buffering_minus1;
  std::vector<uint16_t> vps_max_num_reorder_pics;
  std::vector<uint16_t> vps_max_latency_increase_plus1;
  uint8_t vps_max_layer_id = 0;
  uint16_t vps_num_layer_sets_minus1 = 0;
  // 1024 layer sets; flag j of set i is bit j of element i (layer ids up to 63).
  std::vector<uint64_t> layer_id_included_flag;
  uint8_t vps_timing_info_present_flag = 0;
  uint32_t vps_num_units_in_tick = 0;
  uint32_t vps_time_scale = 0;
  uint8_t vps_poc_proportional_to_timing_flag = 0;
  uint32_t vps_num_ticks_poc_diff_one_minus1 = 0;
  uint16_t vps_num_hrd_parameters = 0;
};

struct h265_sps_header {
  h265_sps_header()
      : sps_max_dec_pic_buffering_minus1(32, 0), sps_max_num_reorder_pics(32, 0),
        sps_max_latency_increase_plus1(32, 0), ref_picture_set(64), lt_ref_pic_poc_lsb_sps(32, 0),
        used_by_curr_pic_lt_sps_flag(32, 0) {}
  uint8_t sps_video_parameter_set_id = 0;
  uint8_t sps_max_sub_layers_minus1 = 0;
  uint8_t sps_temporal_id_nesting_flag = 0;
  profile_tier_param profile_tier;
  uint32_t sps_seq_parameter_set_id = 0;
  uint32_t chroma_format_idc = 0;
  uint8_t separate_colour_plane_flag = 0;
  uint32_t pic_width_in_luma_samples = 0;   // uncropped
  uint32_t pic_height_in_luma_samples = 0;  // uncropped
  uint8_t conformance_window_flag = 0;
  uint32_t conf_win_left_offset = 0;
  uint32_t conf_win_right_offset = 0;
  uint32_t conf_win_top_offset = 0;
  uint32_t conf_win_bottom_offset = 0;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t bit_depth_chroma_minus8 = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint8_t sps_sub_layer_ordering_info_present_flag = 0;
  std::vector<uint16_t> sps_max_dec_pic_buffering_minus1;
  std::vector<uint16_t> sps_max_num_reorder_pics;
  std::vector<uint16_t> sps_max_latency_increase_plus1;
  uint16_t log2_min_luma_coding_block_size_minus3 = 0;
  uint16_t log2_diff_max_min_luma_coding_block_size = 0;
  uint16_t log2_min_luma_transform_block_size_minus2 = 0;
  uint16_t log2_diff_max_min_luma_transform_block_size = 0;
  uint16_t max_transform_hierarchy_depth_inter = 0;
  uint16_t max_transform_hierarchy_depth_intra = 0;
  uint8_t scaling_list_enabled_flag = 0;
  uint8_t sps_scaling_list_data_present_flag = 0;
  std::unique_ptr<scaling_list_data> scaling_list;
  uint8_t amp_enabled_flag = 0;
  uint8_t sample_adaptive_offset_enabled_flag = 0;
  uint8_t pcm_enabled_flag = 0;
  uint16_t pcm_sample_bit_depth_luma_minus1 = 0;
  uint16_t pcm_sample_bit_depth_chroma_minus1 = 0;
  uint16_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
  uint16_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
  uint8_t pcm_loop_filter_disabled_flag = 0;
  uint16_t num_short_term_ref_pic_sets = 0;
  std::vector<std::shared_ptr<st_ref_pic_set>> ref_picture_set;  // 64 sets, the standard's maximum
  uint8_t long_term_ref_pics_present_flag = 0;
  uint16_t num_long_term_ref_pics_sps = 0;
  std::vector<uint16_t> lt_ref_pic_poc_lsb_sps;
  std::vector<uint16_t> used_by_curr_pic_lt_sps_flag;
  uint8_t sps_temporal_mvp_enabled_flag = 0;
  uint8_t strong_intra_smoothing_enabled_flag = 0;
  uint8_t vui_parameters_present_flag = 0;
  std::unique_ptr<vui_parameter_h265> vui_param;
};

// ---------------------------------------------------------------- parsers

// Each parser reads one NAL unit (pucBuf at its header, size bytes) into the
// record, which it replaces as a whole: the record holds the new parse only
// when the parser returns true, and is left as it was otherwise. An empty
// dump string asks for a text dump, which then replaces it (H.264: a
// non-empty string is left alone; H.265: the string is always replaced, by
// an empty text when no dump was asked for). false for a value outside the
// standard's range, an invalid Exp-Golomb code, a size of 0 or beyond the
// standards' levels, a crop that leaves no picture, or memory running out.
XVCU_CORE_API bool h264_parse_sps(uint8_t* pucBuf, uint32_t size, h264_sps_header* h264_sps, std::string& sps_string);
XVCU_CORE_API bool h265_parse_vps(uint8_t* pucBuf, uint32_t size, h265_vps_header* h265_vps, std::string& vps_string);
XVCU_CORE_API bool h265_parse_sps(uint8_t* pucBuf, uint32_t size, h265_sps_header* h265_sps, std::string& sps_string);

// Picture size limits that every parse enforces (the largest the levels allow).
constexpr uint32_t xvcu_max_luma_dimension = 16888;
constexpr uint64_t xvcu_max_luma_picture_size = 35651584;

#endif
