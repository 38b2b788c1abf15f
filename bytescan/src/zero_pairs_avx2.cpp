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

namespace bytescan::detail {

namespace {

void store32(uint8_t* d, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v); }
// For a place on a 32-byte boundary.
void storeAligned32(uint8_t* d, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(d), v); }

}  // namespace

// The scan of findZeroPairAvx2, step for step, storing each 32 bytes once
// they are known to hold no pair position, and the step with the pair whole.
// The steps after the first are
// aligned to the destination rather than to p: the stores are the copy's
// narrow part, and a store across two cache lines costs two. s walks p and d
// the destination, d - dst == s - (p + from).
size_t copyToZeroPairAvx2(uint8_t* dst, const uint8_t* p, size_t n, size_t from) {
  if (from >= n || n - from < 33) return copyToZeroPairBytewise(dst, p, n, from);
  const uint8_t* s = p + from;
  uint8_t* d = dst;
  // The pair at s + k lies in the 32 bytes at s: they are stored whole (the
  // bytes from the pair on copied beyond need, within the range).
  auto found = [&](__m256i block, size_t k) {
    store32(d, block);
    return static_cast<size_t>(s - p) + k;
  };
  const __m256i head = _mm256_loadu_si256(at32(s));
  const uint32_t headMask = pairMask(_mm256_or_si256(head, _mm256_loadu_si256(at32(s + 1))));
  if (headMask != 0) return found(head, __builtin_ctz(headMask));
  store32(d, head);
  const size_t skip = 32 - (reinterpret_cast<uintptr_t>(dst) & 31);
  s += skip;
  d += skip;
  const uint8_t* const last = p + n;  // one past the range
  for (; last - s >= 257; s += 256, d += 256) {
    // Eight named loads: an array of them goes through the stack.
    const __m256i l0 = _mm256_loadu_si256(at32(s)), l1 = _mm256_loadu_si256(at32(s + 32));
    const __m256i l2 = _mm256_loadu_si256(at32(s + 64)), l3 = _mm256_loadu_si256(at32(s + 96));
    const __m256i l4 = _mm256_loadu_si256(at32(s + 128)), l5 = _mm256_loadu_si256(at32(s + 160));
    const __m256i l6 = _mm256_loadu_si256(at32(s + 192)), l7 = _mm256_loadu_si256(at32(s + 224));
    const __m256i least = _mm256_min_epu8(_mm256_min_epu8(_mm256_min_epu8(l0, l1), _mm256_min_epu8(l2, l3)),
                                          _mm256_min_epu8(_mm256_min_epu8(l4, l5), _mm256_min_epu8(l6, l7)));
    const uint32_t zeros = pairMask(least);
    const uint32_t after = (zeros >> 1) | (zeros << 31) | (s[256] == 0 ? 0x80000000u : 0u);
    if ((zeros & after) != 0) {
      // A pair may lie in this round: step by step, as below.
      for (int k = 0; k < 8; ++k, s += 32, d += 32) {
        const __m256i block = _mm256_loadu_si256(at32(s));
        const uint32_t mask = pairMask(_mm256_or_si256(block, _mm256_loadu_si256(at32(s + 1))));
        if (mask != 0) return found(block, __builtin_ctz(mask));
        storeAligned32(d, block);
      }
      s -= 256;
      d -= 256;
      continue;
    }
    storeAligned32(d, l0);
    storeAligned32(d + 32, l1);
    storeAligned32(d + 64, l2);
    storeAligned32(d + 96, l3);
    storeAligned32(d + 128, l4);
    storeAligned32(d + 160, l5);
    storeAligned32(d + 192, l6);
    storeAligned32(d + 224, l7);
  }
  for (; last - s >= 33; s += 32, d += 32) {
    const __m256i block = _mm256_loadu_si256(at32(s));
    const uint32_t mask = pairMask(_mm256_or_si256(block, _mm256_loadu_si256(at32(s + 1))));
    if (mask != 0) return found(block, __builtin_ctz(mask));
    storeAligned32(d, block);
  }
  if (last - s > 1) {
    // The last 32 positions, n - 33 to n - 2; those before s were scanned
    // and stored already, and are stored again with the same bytes.
    const size_t back = static_cast<size_t>(s - (last - 33));
    const __m256i block = _mm256_loadu_si256(at32(last - 33));
    const uint32_t mask = pairMask(_mm256_or_si256(block, _mm256_loadu_si256(at32(last - 32))));
    store32(d - back, block);
    if (mask != 0) return static_cast<size_t>(s - p) + static_cast<size_t>(__builtin_ctz(mask)) - back;
  }
  return n;
}

}  // namespace bytescan::detail
