// The packager's and the splitter's start-code rules over the zero-pair scan.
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
