// H.265 SPS parser on arbitrary NAL units.
#include "xvcu_parsers.h"

// Aborts when a successfully parsed SPS breaks a picture-size or reference-set limit; rejected
// input skips these checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_parser<h265_sps_header>(data, size, h265_parse_sps, [](const h265_sps_header& s) {
    if (s.pic_width_in_luma_samples == 0 || s.pic_height_in_luma_samples == 0) std::abort();
    if (uint64_t{s.pic_width_in_luma_samples} * s.pic_height_in_luma_samples > xvcu_max_luma_picture_size)
      std::abort();
    if (s.num_short_term_ref_pic_sets > 64) std::abort();
    // The null test must stay first, since the same condition then reads num_delta_pocs through
    // that entry.
    for (uint32_t i = 0; i < s.num_short_term_ref_pic_sets; ++i)
      if (!s.ref_picture_set[i] || s.ref_picture_set[i]->num_delta_pocs > 16) std::abort();
  });
}
