// H.265 VPS parser on arbitrary NAL units.
#include "xvcu_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_parser<h265_vps_header>(data, size, h265_parse_vps, [](const h265_vps_header& v) {
    if (v.vps_max_sub_layers_minus1 > 6 || v.vps_num_layer_sets_minus1 > 1023) std::abort();
  });
}
