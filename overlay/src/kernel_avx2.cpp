// The AVX2 path of the overlay kernel, the stand-alone blend steps and the
// 16-wide row of the half-size downscale. This file alone is built with AVX2
// enabled; it uses no inline functions or templates shared with the rest of
// the library, so no AVX2 code can stand in for a baseline copy at link time.
#include <immintrin.h>

#include <cstring>

#include "overlay/overlay.h"

namespace overlay {

namespace {

constexpr uint8_t Z = 0x80;  // a shuffle index that zeroes its byte

const Avx2BlendTables kTables = {
    {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
    {0},
    {6, Z, 6, Z, 6, Z, 6, Z, 14, Z, 14, Z, 14, Z, 14, Z,
     6, Z, 6, Z, 6, Z, 6, Z, 14, Z, 14, Z, 14, Z, 14, Z},
    {2, Z, 3, Z, 0, Z, Z, Z, 2, Z, 3, Z, 1, Z, Z, Z,
     2, Z, 3, Z, 0, Z, Z, Z, 2, Z, 3, Z, 1, Z, Z, Z},
};

struct Regs {
  __m256i c255, zero, alphaPick, basePick;
};

static inline Regs loadTables(const Avx2BlendTables* t) {
  return {_mm256_load_si256(reinterpret_cast<const __m256i*>(t->c255)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(t->zero)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(t->alphaPick)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(t->basePick))};
}

// (overlay * alpha + base * (255 - alpha)) >> 8 in 16-bit lanes; the sum is
// at most 255 * 255 and fits a lane.
static inline __m256i blendWords(__m256i c255, __m256i alpha, __m256i ov, __m256i base) {
  const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(ov, alpha),
                                       _mm256_mullo_epi16(base, _mm256_sub_epi16(c255, alpha)));
  return _mm256_srli_epi16(sum, 8);
}

static inline __m256i blendBlock(const Regs& t, __m256i ovBytes, __m256i baseBytes) {
  const __m256i ov = _mm256_unpacklo_epi8(ovBytes, t.zero);
  const __m256i alpha = _mm256_shuffle_epi8(ov, t.alphaPick);
  const __m256i base = _mm256_shuffle_epi8(baseBytes, t.basePick);
  return blendWords(t.c255, alpha, ov, base);
}

static inline __m256i twoLanes(__m128i lo, __m128i hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

static inline __m128i load8(const uint8_t* p) {
  long long v;
  std::memcpy(&v, p, 8);
  return _mm_cvtsi64_si128(v);
}

static inline __m128i baseLane(const uint8_t* luma, uint8_t c1, uint8_t c2) {
  const uint32_t v = static_cast<uint32_t>(luma[0]) | static_cast<uint32_t>(luma[1]) << 8 |
                     static_cast<uint32_t>(c1) << 16 | static_cast<uint32_t>(c2) << 24;
  return _mm_cvtsi32_si128(static_cast<int>(v));
}

}  // namespace

const Avx2BlendTables& avx2BlendTables() { return kTables; }

void overlayRowsAvx2(uint32_t rowStart, uint32_t rowEnd, int32_t x, int32_t y, const ScalerFrame* overlay,
                     const ScalerFrame* frame) {
  const uint32_t s = static_cast<uint32_t>(frame->stride);
  const uint32_t h = static_cast<uint32_t>(frame->height);
  uint8_t* const lumaPlane = frame->data;
  uint8_t* const c1Plane = lumaPlane + s * h;
  uint8_t* const c2Plane = c1Plane + s * h / 4;
  const uint32_t cs = s / 2;
  const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
  const uint32_t blocks = overlay->width > 0 ? (static_cast<uint32_t>(overlay->width) + 1) / 2 : 0;
  const Regs t = loadTables(&kTables);

  for (uint32_t r = rowStart; r < rowEnd; r += 2) {
    if (blocks == 0) continue;
    uint8_t* l0 = lumaPlane + (uy + r) * s + ux;
    uint8_t* l1 = l0 + s;
    uint8_t* c1 = c1Plane + (r / 2 + uy / 2) * cs + ux / 2;
    uint8_t* c2 = c2Plane + (r / 2 + uy / 2) * cs + ux / 2;
    const uint8_t* o0 = overlay->data + static_cast<intptr_t>(r) * overlay->stride;
    const uint8_t* o1 = o0 + overlay->stride;
    for (uint32_t k = 0; k < blocks; ++k) {
      const __m256i ov = twoLanes(load8(o0 + 8 * k), load8(o1 + 8 * k));
      const __m256i base = twoLanes(baseLane(l0 + 2 * k, c1[k], c2[k]), baseLane(l1 + 2 * k, c1[k], c2[k]));
      const __m256i res = blendBlock(t, ov, base);
      l0[2 * k] = static_cast<uint8_t>(_mm256_extract_epi16(res, 2));
      l0[2 * k + 1] = static_cast<uint8_t>(_mm256_extract_epi16(res, 6));
      l1[2 * k] = static_cast<uint8_t>(_mm256_extract_epi16(res, 10));
      l1[2 * k + 1] = static_cast<uint8_t>(_mm256_extract_epi16(res, 14));
      const uint32_t sum1 = _mm256_extract_epi16(res, 0) + _mm256_extract_epi16(res, 4) +
                            _mm256_extract_epi16(res, 8) + _mm256_extract_epi16(res, 12);
      const uint32_t sum2 = _mm256_extract_epi16(res, 1) + _mm256_extract_epi16(res, 5) +
                            _mm256_extract_epi16(res, 9) + _mm256_extract_epi16(res, 13);
      c1[k] = static_cast<uint8_t>(sum1 >> 2);
      c2[k] = static_cast<uint8_t>(sum2 >> 2);
      _mm256_zeroupper();
    }
  }
}

void blendStepAvx2(const Avx2BlendTables* tables, const uint8_t overlay[32], const uint8_t base[32],
                   uint16_t out[16]) {
  const Regs t = loadTables(tables);
  const __m256i res = blendBlock(t, _mm256_load_si256(reinterpret_cast<const __m256i*>(overlay)),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(base)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), res);
  _mm256_zeroupper();
}

void blendStepAvx2(const uint16_t c255[16], const uint16_t alpha[16], const uint16_t overlay[16],
                   const uint16_t base[16], uint16_t out[16]) {
  const __m256i res = blendWords(_mm256_load_si256(reinterpret_cast<const __m256i*>(c255)),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(alpha)),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(overlay)),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(base)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), res);
  _mm256_zeroupper();
}

void downscaleRow16Avx2(const uint8_t* row0, const uint8_t* row1, uint8_t* out) {
  const __m256i mask = _mm256_set1_epi16(0x00FF);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1));
  // Even and odd bytes of each row added in 16-bit lanes, then the two rows.
  const __m256i sa = _mm256_add_epi16(_mm256_and_si256(a, mask), _mm256_srli_epi16(a, 8));
  const __m256i sb = _mm256_add_epi16(_mm256_and_si256(b, mask), _mm256_srli_epi16(b, 8));
  const __m256i avg = _mm256_srli_epi16(_mm256_add_epi16(sa, sb), 2);
  // Pack per lane, then bring the two lanes' 8 bytes together.
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(avg, avg), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  _mm256_zeroupper();
}

}  // namespace overlay
