// The zero-pair scan 32 positions at a time: the OR of the bytes at i and at
// i + 1 (two overlapping loads) is zero exactly at a pair, and the lowest bit
// of the mask of zero ORs tells the first one. This file alone is built with AVX2; it shares no inline code with the
// rest of the library.
#include <immintrin.h>

#include "bytescan/zero_pairs.h"

namespace bytescan::detail {

namespace {

const __m256i* at32(const uint8_t* p) { return reinterpret_cast<const __m256i*>(p); }

// Byte k is zero when positions at + k and at + k + 1 both hold zero bytes
// (their OR is zero), for k = 0 to 31; reads p[at] to p[at + 32]. The first
// load is aligned when `aligned`.
template <bool aligned>
inline __m256i pairBytes(const uint8_t* p, size_t at) {
  const __m256i first = aligned ? _mm256_load_si256(at32(p + at)) : _mm256_loadu_si256(at32(p + at));
  return _mm256_or_si256(first, _mm256_loadu_si256(at32(p + at + 1)));
}

// Bit k set where byte k is zero (for pairBytes: a pair at position at + k).
inline uint32_t pairMask(__m256i pairs) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(pairs, _mm256_setzero_si256())));
}

size_t lowest(size_t base, uint32_t bits) { return base + static_cast<size_t>(__builtin_ctz(bits)); }

}  // namespace

size_t findZeroPairAvx2(const uint8_t* p, size_t n, size_t from) {
  // Fewer than 32 positions: no whole step fits.
  if (from >= n || n - from < 33) return findZeroPairBytewise(p, n, from);
  // The first 32 positions as they come; then on from the next 32-byte
  // boundary (at most 32 positions on), so that half of the loads are aligned.
  const uint32_t head = pairMask(pairBytes<false>(p, from));
  if (head != 0) return lowest(from, head);
  size_t i = static_cast<size_t>(((reinterpret_cast<uintptr_t>(p + from) + 32) & ~uintptr_t{31}) -
                                 reinterpret_cast<uintptr_t>(p));
  // 256 positions per round while their 257 bytes lie in the range. The
  // bytewise minimum of the round's eight aligned loads has a zero at offset
  // j when some load has one there; a pair in the round then shows as zeros
  // at two neighbouring offsets (31 and 0 for a pair across two loads, 31 and
  // byte 256, the first of the next round, for one across rounds). Zero bytes
  // are rare in coded slice data, and neighbouring ones rarer still: the pairs
  // themselves are formed only in the few rounds that pass this test.
  for (; n - i >= 257; i += 256) {
    const __m256i l0 =
        _mm256_min_epu8(_mm256_min_epu8(_mm256_load_si256(at32(p + i)), _mm256_load_si256(at32(p + i + 32))),
                        _mm256_min_epu8(_mm256_load_si256(at32(p + i + 64)), _mm256_load_si256(at32(p + i + 96))));
    const __m256i l1 =
        _mm256_min_epu8(_mm256_min_epu8(_mm256_load_si256(at32(p + i + 128)), _mm256_load_si256(at32(p + i + 160))),
                        _mm256_min_epu8(_mm256_load_si256(at32(p + i + 192)), _mm256_load_si256(at32(p + i + 224))));
    const uint32_t zeros = pairMask(_mm256_min_epu8(l0, l1));  // byte j of some load is zero
    const uint32_t after = (zeros >> 1) | (zeros << 31) | (p[i + 256] == 0 ? 0x80000000u : 0u);
    if ((zeros & after) == 0) continue;
    for (size_t k = 0; k < 8; ++k) {
      const uint32_t mask = pairMask(pairBytes<true>(p, i + 32 * k));
      if (mask != 0) return lowest(i + 32 * k, mask);
    }
  }
  // Fewer than 256 positions left: 32 at a time, then one step ending at the
  // range's end, whose positions below i were scanned already.
  for (; n - i >= 33; i += 32) {
    const uint32_t mask = pairMask(pairBytes<true>(p, i));
    if (mask != 0) return lowest(i, mask);
  }
  if (i + 1 < n) {
    const size_t at = n - 33;
    const uint32_t mask = pairMask(pairBytes<false>(p, at));
    if (mask != 0) return lowest(at, mask);
  }
  return n;
}

}  // namespace bytescan::detail
