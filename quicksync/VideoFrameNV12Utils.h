// NV12 <-> YV12 copies, clipped to the smaller of the two frames, with a
// scalar path and AVX2 / AVX-512BW paths chosen on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The vector paths write the luma with non-temporal stores when the
// destination frame has more bytes than this: source and destination then
// take more than half of the last-level cache, so the frame would not stay
// in the cache anyway, and such stores do not first read every line they
// fill. A quarter of the last-level cache, read once when the library loads.
size_t streamingThreshold();
// Sets it (tests and benchmarks: 0 streams every frame); returns the old value.
size_t setStreamingThreshold(size_t bytes);
// Whether the processor has the enhanced string move (ERMS).
bool fastStringCopy();

// Everything below is compiled again in each path's unit, with that unit's
// instruction set: internal linkage keeps the copies apart, so the scalar
// path never runs code the linker took from the AVX-512 unit.
namespace {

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

// The luma copy of every path: when strides and widths match, one copy of
// stride x rows bytes; otherwise rows copies of the smaller stride. `copy(d,
// s, n, stream)` copies n bytes; stream says whether the destination frame
// is larger than the cache (see streamingThreshold).
template <class CopyBytes>
inline void copyLuma(const mc_frame_t* src, const mc_frame_t* dst, uint32_t rows, bool stream, CopyBytes copy) {
  if (src->stride[0] == dst->stride[0] && src->width == dst->width) {
    copy(dst->plane[0], src->plane[0], size_t(uint32_t(src->stride[0])) * rows, stream);
    return;
  }
  const size_t n = size_t(src->stride[0] < dst->stride[0] ? src->stride[0] : dst->stride[0]);
  const uint8_t* s = src->plane[0];
  uint8_t* d = dst->plane[0];
  for (uint32_t r = 0; r < rows; ++r, s += src->stride[0], d += dst->stride[0]) copy(d, s, n, stream);
}

inline void copyBytesScalar(uint8_t* d, const uint8_t* s, size_t n, bool) { std::memcpy(d, s, n); }

// The vector paths' luma rows with ordinary stores: the processor's string
// move where it has the enhanced one (measured, it beats vector loops and
// the C library's copy on frames that fit the cache and on cold frames below
// the streaming threshold), else the C library's copy.
inline void copyBytesCached(uint8_t* d, const uint8_t* s, size_t n) {
  if (n >= 2048 && fastStringCopy()) {
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return;
  }
  std::memcpy(d, s, n);
}

// A copy clipped to the smaller frame: the luma by `lumaBytes` (see
// copyLuma), then per chroma row `blocks(uv, v, u, n)` for n whole blocks of
// blockPairs pairs (none when blockPairs is 0) and the rest of the row pair
// by pair. ToYv12: src is NV12 and dst YV12; otherwise the other way round.
template <bool ToYv12, class Blocks, class CopyBytes>
inline void copyFrame(const mc_frame_t* src, const mc_frame_t* dst, uint32_t blockPairs, Blocks blocks,
                      CopyBytes lumaBytes) {
  const uint32_t rows = rowsOf(src, dst), pairs = widthOf(src, dst) / 2;
  const mc_frame_t* nv = ToYv12 ? src : dst;
  const mc_frame_t* yv = ToYv12 ? dst : src;
  const uint64_t chromaRowBytes = ToYv12 ? uint64_t(uint32_t(yv->stride[1])) + uint32_t(yv->stride[2])
                                         : uint64_t(uint32_t(nv->stride[1]));
  const uint64_t dstBytes = uint64_t(uint32_t(dst->stride[0])) * rows + chromaRowBytes * (rows / 2);
  copyLuma(src, dst, rows, dstBytes > streamingThreshold(), lumaBytes);
  uint8_t* uv = nv->plane[1];
  uint8_t* v = yv->plane[1];
  uint8_t* u = yv->plane[2];
  const uint32_t chromaRows = rows / 2;
  for (uint32_t r = 0; r < chromaRows; ++r) {
    const uint32_t n = blockPairs ? wholeBlocks(pairs, blockPairs, r + 1 == chromaRows, nv->stride[1], yv->stride[1],
                                                yv->stride[2])
                                  : 0;
    blocks(uv, v, u, n);
    for (uint32_t j = n * blockPairs; j < pairs; ++j) {
      if (ToYv12) {
        u[j] = uv[2 * j];
        v[j] = uv[2 * j + 1];
      } else {
        uv[2 * j] = u[j];
        uv[2 * j + 1] = v[j];
      }
    }
    uv += nv->stride[1];
    v += yv->stride[1];
    u += yv->stride[2];
  }
}

inline void noBlocks(uint8_t*, uint8_t*, uint8_t*, uint32_t) {}

}  // namespace
}  // namespace nv12detail
