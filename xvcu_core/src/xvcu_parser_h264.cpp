/*
 * Parses an H.264 sequence parameter set into an h264_sps_header and, on request, a text dump of
 * its values. h264_parse_sps is the entry point: it runs parse_sps on a fresh header, which in
 * turn calls vui_parameters and, through it, hrd_parameters. These share one bit reader, so the
 * reads must stay in bitstream order, since a skipped or extra read shifts all later values. Range
 * failures travel as an exception to the entry point, while reader errors are collected by the
 * reader and asked for once at the end. The caller's header is replaced after all checks have
 * passed.
 */
#include <algorithm>
#include <array>
#include <memory>

#include "xvcu_core_parser.h"
#include "xvcu_parser_common.h"

using xvcu_parse::require;

namespace {

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
constexpr std::array<uint8_t, 13> profile_set = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};

using dump = xvcu_parse::dump;

// Fills one HRD block, which the VUI can carry twice, once for NAL and once for VCL. The caller
// supplies the allocated target.
void hrd_parameters(DecGetBits& bits, hrd_parameter* hrd, dump& d) {
  uint64_t cpb_cnt_minus1 = bits.ue();
  // The arrays in hrd_parameter hold 32 entries, so this bound must hold before the loop indexes
  // them.
  require(cpb_cnt_minus1 <= 31);
  hrd->cpb_cnt_minus1 = static_cast<uint8_t>(cpb_cnt_minus1);
  d.line("cpb_cnt_minus1 : ", hrd->cpb_cnt_minus1);
  hrd->bit_rate_scale = static_cast<uint8_t>(bits.u(4));
  d.line("bit_rate_scale : ", hrd->bit_rate_scale);
  hrd->cpb_size_scale = static_cast<uint8_t>(bits.u(4));
  d.line("cpb_size_scale : ", hrd->cpb_size_scale);
  // The count is coded minus one, hence the inclusive end: a coded 0 still reads one entry and a
  // coded 31 reads 32.
  for (uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
    hrd->bit_rate_value_minus1[i] = static_cast<int16_t>(bits.ue());
    d.indexed("bit_rate_value_minus1", i, hrd->bit_rate_value_minus1[i]);
    hrd->cpb_size_value_minus1[i] = static_cast<int16_t>(bits.ue());
    d.indexed("cpb_size_value_minus1", i, hrd->cpb_size_value_minus1[i]);
    hrd->cbr_flag[i] = static_cast<int8_t>(bits.u(1));
    d.indexed("cbr_flag", i, hrd->cbr_flag[i]);
  }
  hrd->initial_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(bits.u(5));
  d.line("initial_cpb_removal_delay_length_minus1 : ", hrd->initial_cpb_removal_delay_length_minus1);
  hrd->cpb_removal_delay_length_minus1 = static_cast<uint8_t>(bits.u(5));
  d.line("cpb_removal_delay_length_minus1 : ", hrd->cpb_removal_delay_length_minus1);
  hrd->dpb_output_delay_length_minus1 = static_cast<uint8_t>(bits.u(5));
  d.line("dpb_output_delay_length_minus1 : ", hrd->dpb_output_delay_length_minus1);
  hrd->time_offset_length = static_cast<uint8_t>(bits.u(5));
  d.line("time_offset_length : ", hrd->time_offset_length);
}

// Reads the optional display and timing data. Each present flag decides whether the bits after it
// exist at all, so a field behind a clear flag must not be read and keeps the value the
// constructor left in it.
void vui_parameters(DecGetBits& bits, vui_parameter* vui, dump& d) {
  vui->aspect_ratio_info_present_flag = static_cast<uint8_t>(bits.u(1));
  d.line("aspect_ratio_info_present_flag : ", vui->aspect_ratio_info_present_flag);
  if (vui->aspect_ratio_info_present_flag) {
    vui->aspect_ratio_idc = static_cast<uint8_t>(bits.u(8));
    d.line("aspect_ratio_idc : ", vui->aspect_ratio_idc);
    // With this value the sample aspect ratio is not taken from a table but follows as two
    // explicit 16-bit numbers.
    if (vui->aspect_ratio_idc == 255) {  // Extended_SAR
      vui->sar_width = static_cast<uint16_t>(bits.u(16));
      d.line("sar_width : ", vui->sar_width);
      vui->sar_height = static_cast<uint16_t>(bits.u(16));
      d.line("sar_height : ", vui->sar_height);
    }
  }
  vui->overscan_info_present_flag = static_cast<uint8_t>(bits.u(1));
  d.line("overscan_info_present_flag : ", vui->overscan_info_present_flag);
  if (vui->overscan_info_present_flag) {
    vui->overscan_appropriate_flag = static_cast<uint8_t>(bits.u(1));
    d.line("overscan_appropriate_flag : ", vui->overscan_appropriate_flag);
  }
  vui->video_signal_type_present_flag = static_cast<uint8_t>(bits.u(1));
  d.line("video_signal_type_present_flag : ", vui->video_signal_type_present_flag);
  if (vui->video_signal_type_present_flag) {
    vui->video_format = static_cast<uint8_t>(bits.u(3));
    d.line("video_format : ", vui->video_format);
    vui->video_full_range_flag = static_cast<uint8_t>(bits.u(1));
    d.line("video_full_range_flag : ", vui->video_full_range_flag);
    vui->colour_description_present_flag = static_cast<uint8_t>(bits.u(1));
    d.line("colour_description_present_flag : ", vui->colour_description_present_flag);
    if (vui->colour_description_present_flag) {
      vui->colour_primaries = static_cast<uint8_t>(bits.u(8));
      d.line("colour_primaries : ", vui->colour_primaries);
      vui->transfer_characteristics = static_cast<uint8_t>(bits.u(8));
      d.line("transfer_characteristics : ", vui->transfer_characteristics);
      vui->matrix_coefficients = static_cast<uint8_t>(bits.u(8));
      d.line("matrix_coefficients : ", vui->matrix_coefficients);
    }
  }
  vui->chroma_loc_info_present_flag = static_cast<uint8_t>(bits.u(1));
  d.line("chroma_loc_info_present_flag : ", vui->chroma_loc_info_present_flag);
  if (vui->chroma_loc_info_present_flag) {
    vui->chroma_sample_loc_type_top_field = static_cast<uint8_t>(bits.ue());
    d.line("chroma_sample_loc_type_top_field : ", vui->chroma_sample_loc_type_top_field);
    vui->chroma_sample_loc_type_bottom_field = static_cast<uint8_t>(bits.ue());
    d.line("chroma_sample_loc_type_bottom_field : ", vui->chroma_sample_loc_type_bottom_field);
  }
  vui->timing_info_present_flag = static_cast<uint8_t>(bits.u(1));
  d.line("vui_param->timing_info_present_flag : ", vui->timing_info_present_flag);
  if (vui->timing_info_present_flag) {
    vui->num_units_in_tick = static_cast<uint32_t>(bits.u(32));
    d.line("num_units_in_tick : ", vui->num_units_in_tick);
    vui->time_scale = static_cast<uint32_t>(bits.u(32));
    d.line("time_scale : ", vui->time_scale);
    vui->fixed_frame_rate_flag = static_cast<uint8_t>(bits.u(1));
    d.line("fixed_frame_rate_flag : ", vui->fixed_frame_rate_flag);
  }
  vui->nal_hrd_parameters_present_flag = static_cast<uint8_t>(bits.u(1));
  d.line("nal_hrd_parameters_present_flag : ", vui->nal_hrd_parameters_present_flag);
  if (vui->nal_hrd_parameters_present_flag) {
    // The block is allocated on demand, so users must test the flag or the pointer before they
    // reach into it.
    vui->nal_hrd_param = std::make_unique<hrd_parameter>();
    hrd_parameters(bits, vui->nal_hrd_param.get(), d);
  }
  vui->vcl_hrd_parameters_present_flag = static_cast<uint8_t>(bits.u(1));
  d.line("vcl_hrd_parameters_present_flag : ", vui->vcl_hrd_parameters_present_flag);
  if (vui->vcl_hrd_parameters_present_flag) {
    vui->vlc_hrd_param = std::make_unique<hrd_parameter>();
    hrd_parameters(bits, vui->vlc_hrd_param.get(), d);
  }
  // One bit serves both HRD blocks, so it is present when at least one of them is, and it is read
  // once even when both are.
  if (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag) {
    vui->low_delay_hrd_flag = static_cast<uint8_t>(bits.u(1));
    d.line("low_delay_hrd_flag : ", vui->low_delay_hrd_flag);
  }
  vui->pic_struct_present_flag = static_cast<uint8_t>(bits.u(1));
  d.line("pic_struct_present_flag : ", vui->pic_struct_present_flag);
  vui->bitstream_restriction_flag = static_cast<uint8_t>(bits.u(1));
  d.line("bitstream_restriction_flag : ", vui->bitstream_restriction_flag);
  if (vui->bitstream_restriction_flag) {
    vui->motion_vectors_over_pic_boundaries_flag = static_cast<uint8_t>(bits.u(1));
    d.line("motion_vectors_over_pic_boundaries_flag : ", vui->motion_vectors_over_pic_boundaries_flag);
    vui->max_bytes_per_pic_denom = static_cast<uint32_t>(bits.ue());
    d.line("max_bytes_per_pic_denom : ", vui->max_bytes_per_pic_denom);
    vui->max_bits_per_mb_denom = static_cast<uint32_t>(bits.ue());
    d.line("max_bits_per_mb_denom : ", vui->max_bits_per_mb_denom);
    vui->log2_max_mv_length_horizontal = static_cast<uint32_t>(bits.ue());
    d.line("log2_max_mv_length_horizontal : ", vui->log2_max_mv_length_horizontal);
    vui->log2_max_mv_length_vertical = static_cast<uint32_t>(bits.ue());
    d.line("log2_max_mv_length_vertical : ", vui->log2_max_mv_length_vertical);
    vui->max_num_reorder_frames = static_cast<uint32_t>(bits.ue());
    d.line("max_num_reorder_frames : ", vui->max_num_reorder_frames);
    vui->max_dec_frame_buffering = static_cast<uint32_t>(bits.ue());
    d.line("max_dec_frame_buffering : ", vui->max_dec_frame_buffering);
  }
}

// Walks the parameter set from the NAL header to the end of the VUI. Values that size a loop,
// index an array or feed the picture size are checked while still 64 bits wide, and a failed check
// leaves by exception with s partly filled. For that reason s must be a scratch object and not the
// caller's header.
void parse_sps(DecGetBits& bits, h264_sps_header& s, dump& d) {
  // These three reads consume the one-byte NAL header (1 + 2 + 5 bits), so the buffer has to begin
  // at that byte and not at a start code. The values are dropped; the unit type is not compared
  // with that of an SPS.
  bits.u(1);  // forbidden_zero_bit
  bits.u(2);  // nal_ref_idc
  bits.u(5);  // nal_unit_type
  s.profile_idc = static_cast<uint8_t>(bits.u(8));
  d.line("profile_idc : ", s.profile_idc);
  // The flags are separate fields but consecutive bits, so a pointer table lets one loop store
  // them in stream order.
  uint8_t* flags[6] = {&s.constraint_set0_flag, &s.constraint_set1_flag, &s.constraint_set2_flag,
                       &s.constraint_set3_flag, &s.constraint_set4_flag, &s.constraint_set5_flag};
  for (int i = 0; i < 6; ++i) {
    *flags[i] = static_cast<uint8_t>(bits.u(1));
    d.line("constraint_set" + std::to_string(i) + "_flag : ", *flags[i]);
  }
  // Six flags and these two bits fill one byte, so level_idc begins on a byte boundary.
  s.reserved_zero_2bits = static_cast<uint8_t>(bits.u(2));
  d.line("reserved_zero_2bits : ", s.reserved_zero_2bits);
  s.level_idc = static_cast<uint8_t>(bits.u(8));
  d.line("level_idc : ", s.level_idc);
  uint64_t sps_id = bits.ue();
  require(sps_id <= 31);
  s.seq_parameter_set_id = static_cast<uint32_t>(sps_id);
  d.line("seq_parameter_set_id : ", s.seq_parameter_set_id);

  // Other profiles do not code this block, and reading it for them would misplace everything after
  // it. For those idc_param stays unallocated, so code that uses the header must handle its
  // absence.
  if (std::find(profile_set.begin(), profile_set.end(), s.profile_idc) != profile_set.end()) {
    s.idc_param = std::make_unique<profile_idc_param>();
    profile_idc_param& p = *s.idc_param;
    uint64_t chroma_format_idc = bits.ue();
    // Checked before the cast: 256 narrowed to eight bits would become 0 and pass as a valid
    // format.
    require(chroma_format_idc <= 3);
    p.chroma_format_idc = static_cast<uint8_t>(chroma_format_idc);
    d.line("chroma_format_idc : ", p.chroma_format_idc);
    if (p.chroma_format_idc == 3) {
      p.separate_colour_transform_flag = static_cast<uint8_t>(bits.u(1));
      d.line("separate_colour_transform_flag : ", p.separate_colour_transform_flag);
    } else {
      p.separate_colour_transform_flag = 0;
    }
    uint64_t depth_luma = bits.ue();
    // The depth is coded minus eight, so the limit of 6 stands for 14 bits per sample.
    require(depth_luma <= 6);
    p.bit_depth_luma_minus8 = static_cast<uint8_t>(depth_luma);
    d.line("bit_depth_luma_minus8 : ", p.bit_depth_luma_minus8);
    uint64_t depth_chroma = bits.ue();
    require(depth_chroma <= 6);
    p.bit_depth_chroma_minus8 = static_cast<uint8_t>(depth_chroma);
    d.line("bit_depth_chroma_minus8 : ", p.bit_depth_chroma_minus8);
    p.qpprime_y_zero_transform_bypass_flag = static_cast<uint8_t>(bits.u(1));
    d.line("qpprime_y_zero_transform_bypass_flag : ", p.qpprime_y_zero_transform_bypass_flag);
    p.seq_scaling_matrix_present_flag = static_cast<uint8_t>(bits.u(1));
    d.line("seq_scaling_matrix_present_flag : ", p.seq_scaling_matrix_present_flag);
    if (p.seq_scaling_matrix_present_flag) {
      // Six 4x4 lists are followed by two 8x8 lists, or by six of them in 4:4:4, where both chroma
      // planes have 8x8 lists of their own. The larger count equals the twelve lists
      // profile_idc_param allocates.
      const uint32_t lists = p.chroma_format_idc == 3 ? 12 : 8;
      for (uint32_t i = 0; i < lists; ++i) {
        p.seq_scaling_list_present_flag[i] = static_cast<int8_t>(bits.u(1));
        d.indexed("seq_scaling_list_present_flag", i, p.seq_scaling_list_present_flag[i]);
        // An absent list has no deltas in the stream; its entries keep the zeros from the
        // constructor, and the present flag tells this apart from coded zeros.
        if (!p.seq_scaling_list_present_flag[i]) continue;
        // Must match the split in the profile_idc_param constructor, which sizes the inner arrays
        // the same way.
        const uint32_t list_size = i < 6 ? 16 : 64;
        // Both scales start at 8, the standard's starting point for each list, so they are set
        // anew per list and not carried over from the one before.
        int64_t last_scale = 8;
        int64_t next_scale = 8;
        // Bounded by the list size: a list ends early only when nextScale is 0.
        for (uint32_t j = 0; j < list_size && next_scale != 0; ++j) {
          int64_t delta_scale = bits.se();
          require(delta_scale >= -128 && delta_scale <= 127);
          p.use_delta_scale[i][j] = static_cast<int8_t>(delta_scale);
          d.indexed2("use_delta_scale", i, j, p.use_delta_scale[i][j]);
          // Adding 256 keeps the sum positive before the remainder. From 8, a delta of 10 gives
          // 18, while a delta of -8 gives 256 % 256 = 0, which ends the list; the entries not
          // reached stay zero. The running scale is needed just to find that end, as the deltas
          // are what is stored.
          next_scale = (last_scale + delta_scale + 256) % 256;
          if (next_scale != 0) last_scale = next_scale;
        }
      }
    }
  }

  uint64_t log2_max_frame_num_minus4 = bits.ue();
  // The real value is four higher, so 12 means frame numbers of 16 bits.
  require(log2_max_frame_num_minus4 <= 12);
  s.log2_max_frame_num_minus4 = static_cast<uint8_t>(log2_max_frame_num_minus4);
  d.line("log2_max_frame_num_minus4 : ", s.log2_max_frame_num_minus4);
  uint64_t poc_type = bits.ue();
  require(poc_type <= 2);
  s.pic_order_cnt_type = static_cast<uint8_t>(poc_type);
  d.line("pic_order_cnt_type : ", s.pic_order_cnt_type);
  // The picture order count type selects which fields follow: type 0 has the LSB length, type 1
  // the offsets read below, and type 2 neither.
  if (poc_type == 0) {
    uint64_t lsb = bits.ue();
    require(lsb <= 12);
    s.log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint8_t>(lsb);
    d.line("log2_max_pic_order_cnt_lsb_minus4 : ", s.log2_max_pic_order_cnt_lsb_minus4);
  } else {
    s.log2_max_pic_order_cnt_lsb_minus4 = 0;
  }
  if (poc_type == 1) {
    s.delta_pic_order_always_zero_flag = static_cast<uint8_t>(bits.u(1));
    d.line("delta_pic_order_always_zero_flag : ", s.delta_pic_order_always_zero_flag);
    s.offset_for_non_ref_pic = static_cast<uint8_t>(bits.se());
    d.line("offset_for_non_ref_pic : ", s.offset_for_non_ref_pic);
    s.offset_for_top_to_bottom_field = static_cast<uint8_t>(bits.se());
    d.line("offset_for_top_to_bottom_field : ", s.offset_for_top_to_bottom_field);
    uint64_t cycle = bits.ue();
    // Bounds the loop below and lets the count fit its eight-bit field.
    require(cycle <= 255);
    s.num_ref_frames_in_pic_order_cnt_cycle = static_cast<uint8_t>(cycle);
    d.line("num_ref_frames_in_pic_order_cnt_cycle : ", s.num_ref_frames_in_pic_order_cnt_cycle);
    for (uint32_t i = 0; i < cycle; ++i) {
      s.offset_for_ref_frame[i] = static_cast<uint16_t>(bits.se());
      // The text is assembled by hand for its own spacing, so the test of d.on() avoids building
      // strings that raw would throw away.
      if (d.on()) d.raw(" offset_for_ref_frame[" + std::to_string(i) + " ]: " +
                        std::to_string(static_cast<uint32_t>(s.offset_for_ref_frame[i])) + "\n");
    }
  }
  s.max_num_ref_frames = static_cast<uint8_t>(bits.ue());
  d.line("max_num_ref_frames : ", s.max_num_ref_frames);
  s.gaps_in_frame_num_value_allowed_flag = static_cast<uint8_t>(bits.u(1));
  d.line("gaps_in_frame_num_value_allowed_flag : ", s.gaps_in_frame_num_value_allowed_flag);
  const uint64_t width_mbs_minus1 = bits.ue();
  // Macroblocks are 16 samples wide and coded minus one: 119 gives (119 + 1) * 16 = 1920. The
  // limit is applied to the 64-bit width before the count is narrowed to 16 bits.
  const uint64_t width = (width_mbs_minus1 + 1) * 16;
  require(width <= xvcu_max_luma_dimension);
  s.pic_width_in_mbs_minus1 = static_cast<uint16_t>(width_mbs_minus1);
  d.line("pic_width_in_mbs_minus1 : ", s.pic_width_in_mbs_minus1);
  const uint64_t height_map_units_minus1 = bits.ue();
  // The frame flag has not been read yet, so this checks the height as if for frame coding, which
  // is enough to guard the cast below. The final height is tested again once the factor is known.
  require((height_map_units_minus1 + 1) * 16 <= xvcu_max_luma_dimension);
  s.pic_height_in_map_units_minus1 = static_cast<uint16_t>(height_map_units_minus1);
  d.line("pic_height_in_map_units_minus1 : ", s.pic_height_in_map_units_minus1);
  s.frame_mbs_only_flag = static_cast<uint8_t>(bits.u(1));
  d.line("frame_mbs_only_flag : ", s.frame_mbs_only_flag);
  // When field coding is allowed, a map unit covers two macroblock rows. A coded 33 then gives 34
  // * 2 * 16 = 1088 rows, the same height as a coded 67 with the flag set.
  const uint64_t field_factor = 2 - s.frame_mbs_only_flag;
  const uint64_t height = (height_map_units_minus1 + 1) * field_factor * 16;
  require(height <= xvcu_max_luma_dimension);
  // Two sides that each pass their own limit can still make too large a picture, so the area has a
  // limit too.
  require(width * height <= xvcu_max_luma_picture_size);
  if (!s.frame_mbs_only_flag) {
    s.mb_adaptive_frame_field_flag = static_cast<uint8_t>(bits.u(1));
    d.line("mb_adaptive_frame_field_flag : ", s.mb_adaptive_frame_field_flag);
  } else {
    s.mb_adaptive_frame_field_flag = 0;
  }
  s.direct_8x8_inference_flag = static_cast<uint8_t>(bits.u(1));
  d.line("direct_8x8_inference_flag : ", s.direct_8x8_inference_flag);
  s.frame_cropping_flag = static_cast<uint8_t>(bits.u(1));
  d.line("frame_cropping_flag : ", s.frame_cropping_flag);
  // Zero offsets make the crop arithmetic below valid without cropping, where the result is the
  // full coded size.
  uint64_t crop[4] = {0, 0, 0, 0};
  if (s.frame_cropping_flag) {
    static const char* const labels[4] = {"frame_crop_left_offset : ", "frame_crop_right_offset : ",
                                          "frame_crop_top_offset : ", "frame_crop_bottom_offset : "};
    for (int i = 0; i < 4; ++i) {
      // Kept in 64 bits until the combined crop has been checked. Bounding each offset on its own
      // first means the sums and products below cannot wrap and slip past that check.
      crop[i] = bits.ue();
      // Each offset is below the picture size, or the crop leaves nothing.
      require(crop[i] <= xvcu_max_luma_dimension);
      d.line(labels[i], static_cast<uint32_t>(crop[i]));
    }
  }
  // The crop is computed with 4:2:0 crop units (2, and 2 or 4 rows).
  const uint64_t crop_x = 2 * (crop[0] + crop[1]);
  // A 1088-row frame-coded picture with a bottom offset of 4 loses 2 * 1 * 4 = 8 rows and becomes
  // 1080. With field coding the factor is 2, so an offset of 2 removes the same 8 rows.
  const uint64_t crop_y = 2 * field_factor * (crop[2] + crop[3]);
  // The strict comparison leaves at least one column and one row, and it keeps the unsigned
  // subtractions below from wrapping.
  require(crop_x < width && crop_y < height);
  s.frame_crop_left_offset = static_cast<uint16_t>(crop[0]);
  s.frame_crop_right_offset = static_cast<uint16_t>(crop[1]);
  s.frame_crop_top_offset = static_cast<uint16_t>(crop[2]);
  s.frame_crop_bottom_offset = static_cast<uint16_t>(crop[3]);
  s.crop_width = static_cast<uint32_t>(width - crop_x);
  s.crop_height = static_cast<uint32_t>(height - crop_y);

  s.vui_parameters_present_flag = static_cast<uint8_t>(bits.u(1));
  d.line("vui_parameters_present_flag : ", s.vui_parameters_present_flag);
  if (s.vui_parameters_present_flag) {
    s.vui_param = std::make_unique<vui_parameter>();
    vui_parameters(bits, s.vui_param.get(), d);
  }
  // Printed last and from the cropped size, so a dump that ends without this line belongs to a
  // parse that stopped early.
  if (d.on()) d.raw(" WxH = " + std::to_string(s.crop_width) + " x " + std::to_string(s.crop_height) + "\n");
}

}  // namespace

// Sized for the largest cpb_cnt_minus1 that hrd_parameters accepts, 31, so its loop can index
// without growing the arrays. Raising that limit means raising these sizes too.
hrd_parameter::hrd_parameter() : bit_rate_value_minus1(32, 0), cpb_size_value_minus1(32, 0), cbr_flag(32, 0) {}
vui_parameter::vui_parameter() = default;
// Allocates all twelve lists at full length, the first six with 16 entries and the rest with 64.
// parse_sps writes by index and never resizes, so these sizes must cover its loops.
profile_idc_param::profile_idc_param() : seq_scaling_list_present_flag(12, 0), use_delta_scale(12) {
  for (size_t i = 0; i < use_delta_scale.size(); ++i) use_delta_scale[i].assign(i < 6 ? 16 : 64, 0);
}

// Returns true when the whole set was read and in range. A null pointer or zero size returns false
// with nothing touched. sps_string is both input and output: empty on entry it asks for the dump,
// while a string with text in it turns the dump off and is left as it was.
bool h264_parse_sps(uint8_t* pucBuf, uint32_t size, h264_sps_header* h264_sps, std::string& sps_string) {
  if (pucBuf == nullptr || size == 0 || h264_sps == nullptr) return false;
  try {
    // Must be taken before the parse, since the same string later receives the dump.
    const bool want_dump = sps_string.empty();
    xvcu_parse::dump d(want_dump, xvcu_parse::value_style::unsigned32);
    // Parsing into a local header keeps the caller's earlier contents intact when the new set is
    // rejected, and leaves no fields of an older set behind when it is accepted.
    h264_sps_header fresh;
    DecGetBits bits(pucBuf, pucBuf + size);
    bool ok = true;
    try {
      parse_sps(bits, fresh, d);
    } catch (const xvcu_parse::out_of_range&) {
      // Caught here and not by the outer handler, so that the dump gathered so far still reaches
      // the caller. It ends before the rejected value, because a value is checked before it is
      // dumped.
      ok = false;
    }
    if (want_dump) sps_string = d.text();
    // Reads past the data do not throw an out_of_range, so the reader is asked here whether it met
    // an error. An incomplete dump also fails the call, which can happen just when one was
    // requested.
    if (!ok || bits.has_error() || !d.good()) return false;
    *h264_sps = std::move(fresh);
    return true;
  } catch (...) {
    // Other exceptions, such as a failed allocation, end as the same false and do not reach the
    // caller.
    return false;
  }
}
