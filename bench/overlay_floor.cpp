// The memory floor of the overlay: one pass over the bytes the blend touches,
// in the blend's order (two overlay rows, two luma rows, one row of each
// chroma plane per step), with as little work on them as the machine allows.
// Built with AVX2; the benchmark calls it only on a processor that has it.
#include <immintrin.h>

#include <cstdint>

#include "overlay_floor.h"

void overlayMemoryFloor(const uint8_t* overlay, uint32_t overlayStride, uint8_t* frame, uint32_t stride,
                        uint32_t width, uint32_t height) {
  uint8_t* const c1Plane = frame + stride * height;
  uint8_t* const c2Plane = c1Plane + stride * height / 4;
  for (uint32_t r = 0; r + 1 < height; r += 2) {
    const uint8_t* o0 = overlay + static_cast<size_t>(r) * overlayStride;
    const uint8_t* o1 = o0 + overlayStride;
    uint8_t* l0 = frame + static_cast<size_t>(r) * stride;
    uint8_t* l1 = l0 + stride;
    uint8_t* c1 = c1Plane + static_cast<size_t>(r / 2) * (stride / 2);
    uint8_t* c2 = c2Plane + static_cast<size_t>(r / 2) * (stride / 2);
    // The next row pair is fetched while this one passes, as the kernel does:
    // the floor is the kernel's pass over memory without its arithmetic.
    const size_t ahead = r + 3 < height ? 2 : 0;
    for (uint32_t px = 0; px + 32 <= width; px += 32) {
      _mm_prefetch(reinterpret_cast<const char*>(o0 + ahead * overlayStride + 4 * px), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(o0 + ahead * overlayStride + 4 * px + 64), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(o1 + ahead * overlayStride + 4 * px), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(o1 + ahead * overlayStride + 4 * px + 64), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(l0 + ahead * stride + px), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(l1 + ahead * stride + px), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(c1 + ahead / 2 * (stride / 2) + px / 2), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(c2 + ahead / 2 * (stride / 2) + px / 2), _MM_HINT_T0);
      // Every overlay byte is read; the frame's bytes are read and written.
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o0 + 4 * px));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o1 + 4 * px));
      for (int i = 1; i < 4; ++i) {
        a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o0 + 4 * px + 32 * i)));
        b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o1 + 4 * px + 32 * i)));
      }
      __m256i* y0 = reinterpret_cast<__m256i*>(l0 + px);
      __m256i* y1 = reinterpret_cast<__m256i*>(l1 + px);
      _mm256_storeu_si256(y0, _mm256_xor_si256(_mm256_loadu_si256(y0), a));
      _mm256_storeu_si256(y1, _mm256_xor_si256(_mm256_loadu_si256(y1), b));
      const __m128i ab = _mm_xor_si128(_mm256_castsi256_si128(a), _mm256_castsi256_si128(b));
      __m128i* u = reinterpret_cast<__m128i*>(c1 + px / 2);
      __m128i* v = reinterpret_cast<__m128i*>(c2 + px / 2);
      _mm_storeu_si128(u, _mm_xor_si128(_mm_loadu_si128(u), ab));
      _mm_storeu_si128(v, _mm_xor_si128(_mm_loadu_si128(v), ab));
    }
  }
  _mm256_zeroupper();
}
