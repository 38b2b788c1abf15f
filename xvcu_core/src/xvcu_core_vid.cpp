#include "xvcu_core_vid.h"

int32_t xvcu_fmt_planes(xvcu_video_format xvcu_format) {
  switch (xvcu_format) {
    case yuv_nv12:
    case yuv_xvcu_nv12:
      return 2;
    default:
      return 0;
  }
}

int32_t xvcu_get_stride(xvcu_video_format xvcu_format, int width) {
  if (xvcu_format == yuv_nv12 || xvcu_format == yuv_xvcu_nv12) {
    // In 64 bits: a width near the top of int must not wrap to a negative stride.
    int64_t stride = (static_cast<int64_t>(width) + 255) & ~static_cast<int64_t>(255);
    if (stride > INT32_MAX) return INT32_MAX & ~255;
    return static_cast<int32_t>(stride);
  }
  return width;
}
