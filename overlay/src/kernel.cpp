// The overlay kernel's scalar path, the path choice and the clipping of an
// overlay call to the frame.
#include <algorithm>

#include "overlay/overlay.h"

namespace overlay {

namespace {

inline uint32_t blend255(uint32_t o, uint32_t b, uint32_t a) { return divideBy255(o * a + b * (255 - a)); }

}  // namespace

void overlayRowsScalar(uint32_t rowStart, uint32_t rowEnd, int32_t x, int32_t y, const ScalerFrame* overlay,
                       const ScalerFrame* frame) {
  const uint32_t s = static_cast<uint32_t>(frame->stride);
  const uint32_t h = static_cast<uint32_t>(frame->height);
  uint8_t* const lumaPlane = frame->data;
  uint8_t* const c1Plane = lumaPlane + s * h;
  uint8_t* const c2Plane = c1Plane + s * h / 4;
  const uint32_t cs = s / 2;
  const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
  const uint32_t blocks = overlay->width > 0 ? (static_cast<uint32_t>(overlay->width) + 1) / 2 : 0;

  for (uint32_t r = rowStart; r < rowEnd; r += 2) {
    if (blocks == 0) continue;
    uint8_t* l0 = lumaPlane + (uy + r) * s + ux;
    uint8_t* l1 = l0 + s;
    uint8_t* c1 = c1Plane + (r / 2 + uy / 2) * cs + ux / 2;
    uint8_t* c2 = c2Plane + (r / 2 + uy / 2) * cs + ux / 2;
    const uint8_t* o0 = overlay->data + static_cast<intptr_t>(r) * overlay->stride;
    const uint8_t* o1 = o0 + overlay->stride;
    for (uint32_t k = 0; k < blocks; ++k) {
      const uint8_t* p[4] = {o0 + 8 * k, o0 + 8 * k + 4, o1 + 8 * k, o1 + 8 * k + 4};
      uint8_t* l[4] = {l0 + 2 * k, l0 + 2 * k + 1, l1 + 2 * k, l1 + 2 * k + 1};
      const uint32_t b1 = c1[k], b2 = c2[k];
      uint32_t sum1 = 0, sum2 = 0;
      for (int i = 0; i < 4; ++i) {
        const uint32_t a = p[i][3];
        *l[i] = static_cast<uint8_t>(blend255(p[i][2], *l[i], a));
        sum1 += blend255(p[i][0], b1, a);
        sum2 += blend255(p[i][1], b2, a);
      }
      c1[k] = static_cast<uint8_t>(sum1 >> 2);
      c2[k] = static_cast<uint8_t>(sum2 >> 2);
    }
  }
}

int32_t overlayPlanar420(uint32_t rowStart, uint32_t rowEnd, PluginVideoHandle, uint32_t flags, int32_t x,
                         int32_t y, const ScalerFrame* overlay, const ScalerFrame* frame) {
  if (flags & CPU_FLAG_AVX2) {
    overlayRowsAvx2(rowStart, rowEnd, x, y, overlay, frame);
  } else {
    overlayRowsScalar(rowStart, rowEnd, x, y, overlay, frame);
  }
  return 0;
}

ClippedOverlay clipOverlay(int32_t x, int32_t y, const ScalerFrame& overlay, const ScalerFrame& frame) {
  ClippedOverlay out;
  if (!overlay.data || !frame.data) return out;
  if (overlay.width <= 0 || overlay.height <= 0) return out;
  if (frame.width <= 0 || frame.height <= 0 || frame.stride <= 0) return out;

  // Columns and rows of the overlay left of or above the frame are dropped;
  // the rest starts at the frame's edge. 64-bit arithmetic: no wrap.
  const int64_t skipX = x < 0 ? -static_cast<int64_t>(x) : 0;
  const int64_t skipY = y < 0 ? -static_cast<int64_t>(y) : 0;
  if (skipX >= overlay.width || skipY >= overlay.height) return out;
  const int64_t ow = overlay.width - skipX, oh = overlay.height - skipY;
  const int64_t fx = x + skipX, fy = y + skipY;

  // Whole 2x2 blocks only: every luma sample of a block and its chroma
  // samples must lie inside the frame's planes, and its four pixels inside
  // the overlay buffer.
  const int64_t lumaWidth = std::min<int64_t>(frame.width, frame.stride);
  const int64_t chromaWidth = std::min<int64_t>((static_cast<int64_t>(frame.width) + 1) / 2, frame.stride / 2);
  const int64_t chromaRows = frame.height / 2;
  // The overlay buffer holds the columns and rows up to the next even size;
  // after an odd number of dropped columns (rows) a last single one has no
  // partner there, so it is dropped too.
  const int64_t bufferCols = ((static_cast<int64_t>(overlay.width) + 1) & ~int64_t{1}) - skipX;
  const int64_t bufferRows = ((static_cast<int64_t>(overlay.height) + 1) & ~int64_t{1}) - skipY;
  const int64_t blocks =
      std::min({(ow + 1) / 2, bufferCols / 2, (lumaWidth - fx) / 2, chromaWidth - fx / 2});
  const int64_t pairs =
      std::min({(oh + 1) / 2, bufferRows / 2, (frame.height - fy) / 2, chromaRows - fy / 2});
  if (blocks <= 0 || pairs <= 0) return out;

  out.empty = false;
  out.overlay = overlay;
  out.overlay.data = overlay.data + skipY * overlay.stride + skipX * 4;
  out.overlay.width = static_cast<int32_t>(std::min(ow, 2 * blocks));
  out.overlay.height = static_cast<int32_t>(std::min(oh, 2 * pairs));
  out.x = static_cast<int32_t>(fx);
  out.y = static_cast<int32_t>(fy);
  return out;
}

}  // namespace overlay
