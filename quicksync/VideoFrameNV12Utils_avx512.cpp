// Built with -mavx512f -mavx512bw.
#include <immintrin.h>

#include <cstring>

#include "VideoFrameNV12Utils.h"

namespace {
// Converts frames between NV12 and YV12 with 512-bit vectors. nv12detail::copyFrame drives both
// directions: it copies the luma through copyBytes, then calls the lambda once per chroma row with
// a count of whole 64-pair blocks and finishes the row pair by pair. The lambdas use byte
// operations that stay inside 16-byte lanes, followed by a quadword permute across two registers
// that restores the plane order.
constexpr uint32_t kBlock = 64;  // pairs per step
// In each 16-byte lane: the 8 first bytes of the pairs, then the 8 second bytes.
alignas(64) const uint8_t kSplit[64] = {
    0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
    0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15};

// The first k bytes of 64 (k <= 64).
inline __mmask64 firstBytes(size_t k) { return k >= 64 ? ~__mmask64(0) : (__mmask64(1) << k) - 1; }

// n bytes of a luma plane. Without stream, copyBytesCached. stream: non-temporal stores on 64-byte
// aligned addresses, the unaligned head and the tail by masked ordinary
// stores of exactly their bytes (none written twice), and a fence before
// returning.
void copyBytes(uint8_t* d, const uint8_t* s, size_t n, bool stream) {
  // With at least 512 bytes left to stream, the head of at most 63 bytes always fits inside n.
  if (!stream || n < 512) {
    nv12detail::copyBytesCached(d, s, n);
    return;
  }
  const size_t head = (64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63;
  if (head) {
    // Bytes outside the mask are neither read nor written, so the load cannot fault beyond the
    // row's end and neighbouring bytes stay as they were.
    const __mmask64 m = firstBytes(head);
    _mm512_mask_storeu_epi8(d, m, _mm512_maskz_loadu_epi8(m, s));
  }
  size_t i = head;
  for (; i + 256 <= n; i += 256) {
    const __m512i a = _mm512_loadu_si512(s + i), b = _mm512_loadu_si512(s + i + 64);
    const __m512i c = _mm512_loadu_si512(s + i + 128), e = _mm512_loadu_si512(s + i + 192);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + i), a);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + i + 64), b);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + i + 128), c);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + i + 192), e);
  }
  for (; i + 64 <= n; i += 64) _mm512_stream_si512(reinterpret_cast<__m512i*>(d + i), _mm512_loadu_si512(s + i));
  if (i < n) {
    const __mmask64 m = firstBytes(n - i);
    _mm512_mask_storeu_epi8(d + i, m, _mm512_maskz_loadu_epi8(m, s + i));
  }
  _mm_sfence();
}
}

void VideoFrameNV12Utils::copyNV12toYV12_avx512(mc_frame_t* src, mc_frame_t* dst) {
  // This load needs a 64-byte aligned address, which the alignas on kSplit provides.
  const __m512i split = _mm512_load_si512(kSplit);
  const __m512i evens = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odds = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  nv12detail::copyFrame<true>(src, dst, kBlock, [&](const uint8_t* uv, uint8_t* v, uint8_t* u, uint32_t blocks) {
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint8_t* s = uv + 2 * kBlock * b;
      // After the shuffle the even quadwords hold U bytes and the odd ones V bytes. In the
      // permutes below, indexes 0-7 pick from a and 8-15 from c.
      const __m512i a = _mm512_shuffle_epi8(_mm512_loadu_si512(s), split);
      const __m512i c = _mm512_shuffle_epi8(_mm512_loadu_si512(s + 64), split);
      _mm512_storeu_si512(u + kBlock * b, _mm512_permutex2var_epi64(a, evens, c));
      _mm512_storeu_si512(v + kBlock * b, _mm512_permutex2var_epi64(a, odds, c));
    }
  }, copyBytes);
}

void VideoFrameNV12Utils::copyYV12toNV12_avx512(mc_frame_t* src, mc_frame_t* dst) {
  // lo holds pairs 0-7, 16-23, 32-39 and 48-55, hi the groups between them. Taking two quadwords
  // from each in turn gives pairs 0-31 here and 32-63 with second.
  const __m512i first = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
  const __m512i second = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  nv12detail::copyFrame<false>(src, dst, kBlock, [&](uint8_t* uv, const uint8_t* v, const uint8_t* u, uint32_t blocks) {
    for (uint32_t b = 0; b < blocks; ++b) {
      const __m512i uu = _mm512_loadu_si512(u + kBlock * b);
      const __m512i vv = _mm512_loadu_si512(v + kBlock * b);
      const __m512i lo = _mm512_unpacklo_epi8(uu, vv);
      const __m512i hi = _mm512_unpackhi_epi8(uu, vv);
      uint8_t* d = uv + 2 * kBlock * b;
      _mm512_storeu_si512(d, _mm512_permutex2var_epi64(lo, first, hi));
      _mm512_storeu_si512(d + 64, _mm512_permutex2var_epi64(lo, second, hi));
    }
  }, copyBytes);
}
