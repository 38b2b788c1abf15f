// H.264 SPS parser on arbitrary NAL units.
#include "xvcu_parsers.h"

// Aborts when a successfully parsed SPS reports a cropped picture that is empty, too long on one
// side or too large in area; rejected input skips these checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_parser<h264_sps_header>(data, size, h264_parse_sps, [](const h264_sps_header& s) {
    if (s.crop_width == 0 || s.crop_height == 0) std::abort();
    if (s.crop_width > xvcu_max_luma_dimension || s.crop_height > xvcu_max_luma_dimension) std::abort();
    if (uint64_t{s.crop_width} * s.crop_height > xvcu_max_luma_picture_size) std::abort();
  });
}
