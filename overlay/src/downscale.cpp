// 2:1 box downscale of a planar 4:2:0 frame.
#include "overlay/overlay.h"

namespace overlay {

namespace {

bool avx2Usable() { return (cachedCpuFlags() & CPU_FLAG_AVX2) != 0; }

// Outputs [0, n) of one row: 16 at a time while at least 16 remain, then one
// at a time; both give the same averages.
void downscaleRow(const uint8_t* row0, const uint8_t* row1, uint8_t* out, uint32_t n, bool wide) {
  uint32_t i = 0;
  if (wide) {
    // Each step reads 32 bytes of both rows. i never passes n, so n - i cannot wrap: n = 40 takes
    // two steps and leaves 8 outputs to the loop below.
    for (; n - i >= 16; i += 16) downscaleRow16Avx2(row0 + 2 * i, row1 + 2 * i, out + i);
  }
  for (; i < n; ++i) {
    // The average is truncated: 1 + 2 + 2 + 2 = 7 gives 1.
    out[i] = static_cast<uint8_t>((row0[2 * i] + row0[2 * i + 1] + row1[2 * i] + row1[2 * i + 1]) >> 2);
  }
}

}  // namespace

// Sizes are not checked: the source must hold at least twice the destination's width and height.
int32_t downscaleHalfPlanar420(void*, void*, void*, const ScalerFrame* source, const ScalerFrame* destination) {
  const uint32_t ss = static_cast<uint32_t>(source->stride), sh = static_cast<uint32_t>(source->height);
  const uint32_t ds = static_cast<uint32_t>(destination->stride), dh = static_cast<uint32_t>(destination->height);
  const uint32_t dw = static_cast<uint32_t>(destination->width);
  const uint8_t* sLuma = source->data;
  // The planes lie back to back: stride * height luma bytes, then a quarter of that for each
  // chroma plane.
  const uint8_t* sC1 = sLuma + ss * sh;
  const uint8_t* sC2 = sC1 + ss * sh / 4;
  uint8_t* dLuma = destination->data;
  uint8_t* dC1 = dLuma + ds * dh;
  uint8_t* dC2 = dC1 + ds * dh / 4;
  const uint32_t scs = ss / 2, dcs = ds / 2;
  const bool wide = avx2Usable();

  for (uint32_t j = 0; j < dh; ++j) {
    downscaleRow(sLuma + 2 * j * ss, sLuma + (2 * j + 1) * ss, dLuma + j * ds, dw, wide);
    // Chroma has half the rows, so both planes are finished in the first half of the luma loop.
    if (j < dh / 2) {
      downscaleRow(sC1 + 2 * j * scs, sC1 + (2 * j + 1) * scs, dC1 + j * dcs, dw / 2, wide);
      downscaleRow(sC2 + 2 * j * scs, sC2 + (2 * j + 1) * scs, dC2 + j * dcs, dw / 2, wide);
    }
  }
  return 0;
}

}  // namespace overlay
