// The H.264 sequence parameter set fields the runtime stand-in reports from
// DecodeHeader (the standard's syntax-element names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mfxsim {

struct H264Sps {
  uint32_t profile_idc = 0, level_idc = 0, chroma_format_idc = 1;
  uint32_t max_num_ref_frames = 0;
  uint32_t width = 0, height = 0;  // coded size in pixels
  uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;  // in pixels
  bool frame_mbs_only_flag = true;
  uint32_t sar_width = 0, sar_height = 0;
  uint32_t num_units_in_tick = 0, time_scale = 0;
};

// Parses one SPS NAL unit (header byte included, emulation prevention bytes
// still in place). False with the element's name in *error when the unit is
// short or a value is outside its range.
bool parseSps(const uint8_t* nal, size_t size, H264Sps* out, std::string* error);

}  // namespace mfxsim
