// Scans for two zero bytes in a row, the first two bytes of every start code
// (00 00 01 or 00 00 00 01) of an H.264 or H.265 stream in start-code form.
// Nothing is allocated; every scan reads only the bytes of its range.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bytescan {

// The smallest i with from <= i, i + 1 < n, p[i] == 0 and p[i + 1] == 0;
// n when there is none. Reads p[from] to p[n - 1] at most.
size_t findZeroPair(const uint8_t* p, size_t n, size_t from);

// findZeroPair that copies on the way: returns k = findZeroPair(p, n, from)
// and copies the bytes of the positions before k, p[from] to p[m - 1] with
// m = min(k, n - 1), to dst[0] to dst[m - from - 1] (nothing when from + 1 >=
// n). It may copy some bytes after them as well, each to its own place
// (dst[x - from] = p[x]), but none from p[n - 1] on: it writes nothing at or
// past dst[n - 1 - from]. Reads as findZeroPair; p and dst must not overlap.
size_t copyToZeroPair(uint8_t* dst, const uint8_t* p, size_t n, size_t from);

// The start code rules of the two users, built on findZeroPair.
//
// The packager's: the smallest i with from <= i < end and p[i..i+3] ==
// 00 00 00 01; end when there is none. Reads p[from] to p[end + 2] at most.
size_t findFourByteStartCode(const uint8_t* p, size_t end, size_t from);
// The same in one pass that also copies: returns r =
// findFourByteStartCode(p, end, from) and copies p[from] to p[r - 1] to
// dst[0] to dst[r - from - 1] (nothing when from >= end); as copyToZeroPair
// it may copy more bytes to their own places, but none from p[end] on.
size_t copyToFourByteStartCode(uint8_t* dst, const uint8_t* p, size_t end, size_t from);

// The splitter's: the first start code at a position pos >= from with at
// least one byte after it: 00 00 01 (size 3) when pos + 3 < len, else
// 00 00 00 01 (size 4) when pos + 4 < len. size 0 (and pos len) when there is
// none. Reads p[from] to p[len - 1] at most.
struct StartCode {
  size_t pos;
  uint32_t size;
  friend bool operator==(const StartCode&, const StartCode&) = default;
};
StartCode findStartCode(const uint8_t* p, size_t len, size_t from);

// The forms of findZeroPair and copyToZeroPair, for tests and benchmarks: the
// ones they use are chosen once from the processor.
namespace detail {
// Ranges shorter than this are scanned byte by byte.
constexpr size_t kShortRange = 48;
size_t findZeroPairBytewise(const uint8_t* p, size_t n, size_t from);
// memchr for each zero byte, then a look at the next one: the baseline form.
size_t findZeroPairMemchr(const uint8_t* p, size_t n, size_t from);
// 32 positions per step, 256 per round; only where avx2Usable().
size_t findZeroPairAvx2(const uint8_t* p, size_t n, size_t from);
size_t copyToZeroPairBytewise(uint8_t* dst, const uint8_t* p, size_t n, size_t from);
// The memchr scan over a cache-sized chunk, then memcpy of that chunk.
constexpr size_t kCopyChunk = 8192;
size_t copyToZeroPairChunked(uint8_t* dst, const uint8_t* p, size_t n, size_t from);
// Each 32-byte step of the AVX2 scan stored as it is checked.
size_t copyToZeroPairAvx2(uint8_t* dst, const uint8_t* p, size_t n, size_t from);
// The processor reports AVX2 and the system saves the 256-bit registers.
bool avx2Usable();
}  // namespace detail

}  // namespace bytescan
