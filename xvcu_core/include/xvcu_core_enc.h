// Encoder profile and level enumerations of the U30 stack.
#ifndef XVCU_CORE_ENC_H
#define XVCU_CORE_ENC_H

#include <stdint.h>

typedef enum xvcu_profile : uint32_t {
  h264_baseline = 0,
  h264_constrained_baseline = 1,
  h264_main = 2,
  h264_extended = 3,
  h264_high = 4,
  h264_high_10 = 5,
  h264_high_10_intra = 6,
  h264_multiviewer_high = 7,
  h264_422 = 8,
  h264_422_intra = 9,
  hevc_main = 10,
  hevc_main_intra = 11,
  hevc_main_10 = 12,
  hevc_main_10_intra = 13,
  hevc_main_422 = 14,
  hevc_main_422_10 = 15,
  hevc_main_422_intra = 16
} xvcu_profile;

// The enumeration counts levels 2.3 and 3.3, which H.264 does not define; the
// later values depend on them.
typedef enum xvcu_level : uint32_t {
  h264_level_1 = 0,
  h264_level_1_1 = 1,
  h264_level_1_2 = 2,
  h264_level_1_3 = 3,
  h264_level_2 = 4,
  h264_level_2_1 = 5,
  h264_level_2_2 = 6,
  h264_level_2_3 = 7,
  h264_level_3 = 8,
  h264_level_3_1 = 9,
  h264_level_3_2 = 10,
  h264_level_3_3 = 11,
  h264_level_4 = 12,
  h264_level_4_1 = 13,
  h264_level_4_2 = 14,
  h264_level_5 = 15,
  h264_level_5_1 = 16,
  h264_level_5_2 = 17,
  hevc_level_1 = 18,
  hevc_level_2 = 19,
  hevc_level_2_1 = 20,
  hevc_level_3 = 21,
  hevc_level_3_1 = 22,
  hevc_level_4 = 23,
  hevc_level_4_1 = 24,
  hevc_level_5 = 25,
  hevc_level_5_1 = 26
} xvcu_level;

#endif
