// The packager's and the splitter's start-code rules over the zero-pair scan.
#include <cstring>

#include "bytescan/zero_pairs.h"

namespace bytescan {

size_t findFourByteStartCode(const uint8_t* p, size_t end, size_t from) {
  size_t i = from;
  while (i < end) {
    // A start code at i < end begins with a zero pair at i, with i + 1 <= end.
    i = findZeroPair(p, end + 1, i);
    if (i >= end) return end;
    if (p[i + 2] == 0) {
      if (p[i + 3] == 1) return i;
      ++i;
    } else {
      // Codes at i + 1 and i + 2 would need p[i + 2] to be zero.
      i += 3;
    }
  }
  return end;
}

size_t copyToFourByteStartCode(uint8_t* dst, const uint8_t* p, size_t end, size_t from) {
  // findFourByteStartCode's walk; each call below copies the positions it
  // passes, up to the pair or to end, and the bytes stepped over after a
  // pair that is not a code are copied here (again, when the call copied
  // them already).
  size_t i = from;
  while (i < end) {
    const size_t k = copyToZeroPair(dst + (i - from), p, end + 1, i);
    if (k >= end) return end;
    const size_t step = p[k + 2] == 0 ? (p[k + 3] == 1 ? 0 : 1) : 3;
    if (step == 0) return k;
    const size_t next = k + step < end ? k + step : end;
    std::memcpy(dst + (k - from), p + k, next - k);
    i = next;
  }
  return end;
}

StartCode findStartCode(const uint8_t* p, size_t len, size_t from) {
  if (len < 4) return {len, 0};
  size_t pos = from;
  while (pos + 3 < len) {
    // A code at pos with a byte after it begins with a zero pair at pos,
    // pos + 3 < len.
    pos = findZeroPair(p, len - 2, pos);
    if (pos + 3 >= len) break;
    if (p[pos + 2] == 1) return {pos, 3};
    if (p[pos + 2] == 0) {
      if (pos + 4 < len && p[pos + 3] == 1) return {pos, 4};
      ++pos;
    } else {
      pos += 3;
    }
  }
  return {len, 0};
}

}  // namespace bytescan
