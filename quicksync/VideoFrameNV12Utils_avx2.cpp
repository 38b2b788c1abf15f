// Built with -mavx2.
#include <immintrin.h>

#include <cstring>

#include "VideoFrameNV12Utils.h"

namespace {
// Converts frames between NV12 and YV12 with 256-bit vectors. Both conversions hand
// nv12detail::copyFrame a lambda for the chroma and copyBytes for the luma. copyFrame works out
// how many whole blocks a row may take and moves the remaining pairs itself, so a lambda sees
// whole blocks of 32 pairs: 64 interleaved bytes against 32 bytes in each of the U and V planes.
constexpr uint32_t kBlock = 32;  // pairs per step

inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// n bytes of a luma plane. Without stream, copyBytesCached. stream: non-temporal stores on 32-byte
// aligned addresses, with the unaligned head and the tail written exactly (no
// byte is written twice, so no ordinary store overlaps a streamed one), and a
// fence before returning.
void copyBytes(uint8_t* d, const uint8_t* s, size_t n, bool stream) {
  if (!stream || n < 256) {
    nv12detail::copyBytesCached(d, s, n);
    return;
  }
  // Distance from d to the next 32-byte boundary: an offset of 13 gives 19, and an offset of 0
  // gives 32, which the outer mask turns into 0. The streaming stores fault on an unaligned
  // address, while the loads from s may be unaligned.
  const size_t head = (32 - (reinterpret_cast<uintptr_t>(d) & 31)) & 31;
  std::memcpy(d, s, head);
  size_t i = head;
  for (; i + 128 <= n; i += 128) {
    const __m256i a = load(s + i), b = load(s + i + 32), c = load(s + i + 64), e = load(s + i + 96);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i + 32), b);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i + 64), c);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i + 96), e);
  }
  for (; i + 32 <= n; i += 32) _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i), load(s + i));
  std::memcpy(d + i, s + i, n - i);
  // Streamed stores are weakly ordered, so without the fence another thread could see a later
  // "frame ready" store before the pixels.
  _mm_sfence();
}
}  // namespace

void VideoFrameNV12Utils::copyNV12toYV12_avx2(mc_frame_t* src, mc_frame_t* dst) {
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                                         0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  nv12detail::copyFrame<true>(src, dst, kBlock, [&](const uint8_t* uv, uint8_t* v, uint8_t* u, uint32_t blocks) {
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint8_t* s = uv + 2 * kBlock * b;
      __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
      __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
      // The shuffle stays inside 16-byte lanes and leaves the quadwords as U, V, U, V. 0xD8 swaps
      // the middle two, so the low half holds 16 U bytes and the high half 16 V bytes.
      lo = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(lo, split), 0xD8);  // 0, 2, 1, 3
      hi = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(hi, split), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + kBlock * b), _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + kBlock * b), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
  }, copyBytes);
}

void VideoFrameNV12Utils::copyYV12toNV12_avx2(mc_frame_t* src, mc_frame_t* dst) {
  nv12detail::copyFrame<false>(src, dst, kBlock, [](uint8_t* uv, const uint8_t* v, const uint8_t* u, uint32_t blocks) {
    for (uint32_t b = 0; b < blocks; ++b) {
      const __m256i uu = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + kBlock * b));
      const __m256i vv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + kBlock * b));
      // Unpacking works per lane too, so the four 16-byte stores below alternate lo and hi to put
      // the pairs back in order.
      const __m256i lo = _mm256_unpacklo_epi8(uu, vv);  // pairs 0-7 | 16-23
      const __m256i hi = _mm256_unpackhi_epi8(uu, vv);  // pairs 8-15 | 24-31
      uint8_t* d = uv + 2 * kBlock * b;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(lo));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm256_castsi256_si128(hi));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm256_extracti128_si256(lo, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), _mm256_extracti128_si256(hi, 1));
    }
  }, copyBytes);
}
