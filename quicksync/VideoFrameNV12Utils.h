// NV12 <-> YV12 copies, clipped to the smaller of the two frames, with a
// scalar path and AVX2 / AVX-512BW paths chosen on every call.
#pragma once

#include <cstdint>

typedef struct mc_frame_t {
  uint32_t width;
  uint32_t height;
  uint32_t four_cc;
  uint32_t state;
  uint8_t* plane[4];  // NV12: [0] Y, [1] UV pairs; YV12: [0] Y, [1] V, [2] U
  int32_t stride[4];
  void (*done)(struct mc_frame_t*);
  void* ext_cc;
  int32_t cc_pix_range;
  uint32_t reserved3;
} mc_frame_t;
typedef mc_frame_t frame_tt;

class VideoFrameNV12Utils {
 public:
  VideoFrameNV12Utils() {}
  ~VideoFrameNV12Utils() {}

  static bool isAVX2Supported();
  static bool isAVX512Supported();

  static void copyNV12toYV12(mc_frame_t* src, mc_frame_t* dst);
  static void copyYV12toNV12(mc_frame_t* src, mc_frame_t* dst);

  static void copyNV12toYV12_scalar(mc_frame_t* src, mc_frame_t* dst);
  static void copyYV12toNV12_scalar(mc_frame_t* src, mc_frame_t* dst);
  static void copyNV12toYV12_avx2(mc_frame_t* src, mc_frame_t* dst);
  static void copyYV12toNV12_avx2(mc_frame_t* src, mc_frame_t* dst);
  static void copyNV12toYV12_avx512(mc_frame_t* src, mc_frame_t* dst);
  static void copyYV12toNV12_avx512(mc_frame_t* src, mc_frame_t* dst);

  static uint32_t copyNV12toYV12(uint8_t* srcY, uint8_t* srcUV, uint32_t srcPitch, uint32_t srcWidth,
                                 uint32_t srcHeight, uint8_t* dst, uint32_t dstStride, uint32_t dstWidth,
                                 uint32_t dstHeight);
};

namespace nv12detail {
// The luma copy every path shares.
void copyLuma(const mc_frame_t* src, const mc_frame_t* dst, uint32_t rows);
// Chroma geometry of a copy: chroma rows and pairs per row.
inline uint32_t rowsOf(const mc_frame_t* a, const mc_frame_t* b) { return a->height < b->height ? a->height : b->height; }
inline uint32_t widthOf(const mc_frame_t* a, const mc_frame_t* b) { return a->width < b->width ? a->width : b->width; }
// Whole vector blocks a chroma row may take: a block is stored whole only
// when all of its bytes lie inside every plane's row stride; the rest of the
// row, and all of the last row, goes pair by pair.
inline uint32_t wholeBlocks(uint32_t pairs, uint32_t blockPairs, bool lastRow, int32_t interleavedStride,
                            int32_t vStride, int32_t uStride) {
  if (lastRow) return pairs / blockPairs;
  uint32_t blocks = (pairs + blockPairs - 1) / blockPairs;
  const int64_t need = int64_t(blocks) * blockPairs;
  if (need * 2 > interleavedStride || need > vStride || need > uStride) blocks = pairs / blockPairs;
  return blocks;
}
}  // namespace nv12detail
