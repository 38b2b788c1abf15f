// The zero-pair scan and its copying form: the byte-by-byte forms for short
// ranges, the memchr forms for processors without AVX2, and the choice
// between them and the AVX2 forms, made once.
#include <cpuid.h>

#include <cstring>

#include "bytescan/zero_pairs.h"

namespace bytescan {

namespace detail {

size_t findZeroPairBytewise(const uint8_t* p, size_t n, size_t from) {
  for (size_t i = from; i + 1 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0) return i;
  }
  return n;
}

size_t findZeroPairMemchr(const uint8_t* p, size_t n, size_t from) {
  size_t i = from;
  while (i + 1 < n) {
    const void* zero = std::memchr(p + i, 0, n - 1 - i);
    if (zero == nullptr) return n;
    i = static_cast<size_t>(static_cast<const uint8_t*>(zero) - p);
    if (p[i + 1] == 0) return i;
    // p[i + 1] is not zero, so neither i nor i + 1 begins a pair.
    i += 2;
  }
  return n;
}

size_t copyToZeroPairBytewise(uint8_t* dst, const uint8_t* p, size_t n, size_t from) {
  const size_t k = findZeroPairBytewise(p, n, from);
  // Found, k is below n - 1; else every position, up to n - 2, is copied.
  if (from + 1 < n) {
    const size_t m = k < n ? k : n - 1;
    if (m > from) std::memcpy(dst, p + from, m - from);
  }
  return k;
}

size_t copyToZeroPairChunked(uint8_t* dst, const uint8_t* p, size_t n, size_t from) {
  size_t i = from;
  while (i + 1 < n) {
    // Positions i to stop - 2 in this chunk; the pair at its last position
    // reads the chunk's one byte more.
    const size_t stop = n - i > kCopyChunk + 1 ? i + kCopyChunk + 1 : n;
    const size_t k = findZeroPairMemchr(p, stop, i);
    const size_t m = k < stop ? k : stop - 1;
    std::memcpy(dst + (i - from), p + i, m - i);
    if (k < stop) return k;
    i = m;
  }
  return n;
}

namespace {
constexpr uint32_t kLeaf1Osxsave = 1u << 27;
constexpr uint32_t kLeaf1Avx = 1u << 28;
constexpr uint32_t kLeaf7Avx2 = 1u << 5;
constexpr uint32_t kXcr0SseAvx = (1u << 1) | (1u << 2);

uint32_t readXcr0Low() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return lo;
}
}  // namespace

bool avx2Usable() {
  uint32_t a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d) || a < 7) return false;
  __cpuid(1, a, b, c, d);
  // The system must save the 256-bit registers (XSAVE on, SSE and AVX state
  // in XCR0), whatever the processor reports.
  if (!(c & kLeaf1Osxsave) || !(c & kLeaf1Avx)) return false;
  if ((readXcr0Low() & kXcr0SseAvx) != kXcr0SseAvx) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & kLeaf7Avx2) != 0;
}

}  // namespace detail

namespace {
using Scan = size_t (*)(const uint8_t*, size_t, size_t);
Scan chooseScan() { return detail::avx2Usable() ? detail::findZeroPairAvx2 : detail::findZeroPairMemchr; }
using CopyScan = size_t (*)(uint8_t*, const uint8_t*, size_t, size_t);
CopyScan chooseCopyScan() {
  return detail::avx2Usable() ? detail::copyToZeroPairAvx2 : detail::copyToZeroPairChunked;
}
}  // namespace

size_t findZeroPair(const uint8_t* p, size_t n, size_t from) {
  if (from >= n || n - from < detail::kShortRange) return detail::findZeroPairBytewise(p, n, from);
  static const Scan scan = chooseScan();
  return scan(p, n, from);
}

size_t copyToZeroPair(uint8_t* dst, const uint8_t* p, size_t n, size_t from) {
  if (from >= n || n - from < detail::kShortRange) return detail::copyToZeroPairBytewise(dst, p, n, from);
  static const CopyScan scan = chooseCopyScan();
  return scan(dst, p, n, from);
}

}  // namespace bytescan
