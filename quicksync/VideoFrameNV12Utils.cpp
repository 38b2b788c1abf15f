/*
 * Routes NV12/YV12 copies to the widest path the CPU supports and supplies what those paths share
 * or fall back on. The CPU is probed once and cached; both frame-based dispatchers read that
 * cache, trying AVX-512 first, then AVX2, then scalar. The scalar path runs the common frame
 * template with a block size of 0, so its chroma goes pair by pair. The overload taking raw
 * pointers builds two frame records on the stack and enters the same dispatcher.
 */
#include "VideoFrameNV12Utils.h"

#include <cstring>

namespace {
struct CpuFeatures {
  bool avx2, avx512;
  CpuFeatures() {
    __builtin_cpu_init();
    avx2 = __builtin_cpu_supports("avx2");
    avx512 = __builtin_cpu_supports("avx512bw");
  }
};
const CpuFeatures& cpu() {
  static const CpuFeatures f;
  return f;
}
// Runs the probe during static initialisation; the static inside cpu() still covers a call from an
// initialiser that happens to run earlier.
[[maybe_unused]] const CpuFeatures& kInitAtLoad = cpu();
}  // namespace

bool VideoFrameNV12Utils::isAVX2Supported() { return cpu().avx2; }
bool VideoFrameNV12Utils::isAVX512Supported() { return cpu().avx512; }

void nv12detail::copyLuma(const mc_frame_t* src, const mc_frame_t* dst, uint32_t rows) {
  // With matching layouts the rows are contiguous, so one memcpy moves them, padding included.
  if (src->stride[0] == dst->stride[0] && src->width == dst->width) {
    std::memcpy(dst->plane[0], src->plane[0], size_t(uint32_t(src->stride[0])) * rows);
    return;
  }
  // Strides of 2048 and 1920 give 1920 bytes per row, which stays inside both rows.
  const size_t n = size_t(src->stride[0] < dst->stride[0] ? src->stride[0] : dst->stride[0]);
  const uint8_t* s = src->plane[0];
  uint8_t* d = dst->plane[0];
  for (uint32_t r = 0; r < rows; ++r, s += src->stride[0], d += dst->stride[0]) std::memcpy(d, s, n);
}

void VideoFrameNV12Utils::copyNV12toYV12_scalar(mc_frame_t* src, mc_frame_t* dst) {
  nv12detail::copyFrame<true>(src, dst, 0, nv12detail::noBlocks);
}

void VideoFrameNV12Utils::copyYV12toNV12_scalar(mc_frame_t* src, mc_frame_t* dst) {
  nv12detail::copyFrame<false>(src, dst, 0, nv12detail::noBlocks);
}

void VideoFrameNV12Utils::copyNV12toYV12(mc_frame_t* src, mc_frame_t* dst) {
  if (isAVX512Supported()) return copyNV12toYV12_avx512(src, dst);
  if (isAVX2Supported()) return copyNV12toYV12_avx2(src, dst);
  copyNV12toYV12_scalar(src, dst);
}

void VideoFrameNV12Utils::copyYV12toNV12(mc_frame_t* src, mc_frame_t* dst) {
  if (isAVX512Supported()) return copyYV12toNV12_avx512(src, dst);
  if (isAVX2Supported()) return copyYV12toNV12_avx2(src, dst);
  copyYV12toNV12_scalar(src, dst);
}

uint32_t VideoFrameNV12Utils::copyNV12toYV12(uint8_t* srcY, uint8_t* srcUV, uint32_t srcPitch, uint32_t srcWidth,
                                             uint32_t srcHeight, uint8_t* dst, uint32_t dstStride,
                                             uint32_t dstWidth, uint32_t dstHeight) {
  mc_frame_t s{};
  s.width = srcWidth;
  s.height = srcHeight;
  s.plane[0] = srcY;
  s.plane[1] = srcUV;
  s.stride[0] = s.stride[1] = int32_t(srcPitch);
  mc_frame_t d{};
  d.width = dstWidth;
  d.height = dstHeight;
  d.plane[0] = dst;
  // The V plane follows luma and U follows V: stride 640 and height 480 put V at 307200 and U at
  // 384000.
  d.plane[1] = dst + uint32_t(dstStride * dstHeight);
  d.plane[2] = d.plane[1] + uint32_t(dstStride * dstHeight / 4);
  d.stride[0] = int32_t(dstStride);
  d.stride[1] = d.stride[2] = int32_t(dstStride / 2);
  copyNV12toYV12(&s, &d);
  return 0;
}
