// The start-code scans as the packager and the splitter did them before the
// shared zero-pair scan, kept as the references the new scans must equal:
// the packager looked for each 01 byte with memchr and checked the three
// bytes before it; the splitter jumped to each zero byte with memchr and
// looked at the bytes after it. Also used by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bytescan/zero_pairs.h"

namespace scan_reference {

// The definition: two zero bytes at i and i + 1, i + 1 < n.
inline size_t zeroPair(const uint8_t* p, size_t n, size_t from) {
  for (size_t i = from; i + 1 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0) return i;
  }
  return n;
}

// The packager's scan: 00 00 00 01 at a position below end.
inline size_t fourByteStartCode(const uint8_t* data, size_t end, size_t from) {
  size_t i = from;
  while (i < end) {
    const void* hit = std::memchr(data + i + 3, 1, end - i);
    if (hit == nullptr) return end;
    i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data) - 3;
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) return i;
    ++i;
  }
  return end;
}

// The splitter's scan: 00 00 01 or 00 00 00 01 with a byte after it.
inline bytescan::StartCode startCode(const uint8_t* buffer, size_t len, size_t from) {
  size_t pos = from;
  while (pos + 3 < len) {
    if (buffer[pos] != 0) {
      const void* zero = std::memchr(buffer + pos + 1, 0, len - 3 - (pos + 1));
      if (zero == nullptr) break;
      pos = static_cast<size_t>(static_cast<const uint8_t*>(zero) - buffer);
      continue;
    }
    if (buffer[pos + 1] == 0) {
      if (buffer[pos + 2] == 1) return {pos, 3};
      if (pos + 4 < len && buffer[pos + 2] == 0 && buffer[pos + 3] == 1) return {pos, 4};
    }
    ++pos;
  }
  return {len, 0};
}

// The codes a whole packet's scan meets, as the packager walks it (on 5
// bytes past each code) and as the splitter walks it (on 1 byte past each
// code's header byte); the early ends of both are left out.
template <typename Find>
std::vector<size_t> walkPackager(const uint8_t* p, size_t length, Find find) {
  std::vector<size_t> codes;
  if (length <= 5) return codes;
  const size_t end = length - 5;
  for (size_t i = 0; i < end;) {
    i = find(p, end, i);
    if (i >= end) break;
    codes.push_back(i);
    i += 5;
  }
  return codes;
}

template <typename Find>
std::vector<bytescan::StartCode> walkSplitter(const uint8_t* p, size_t len, Find find) {
  std::vector<bytescan::StartCode> codes;
  if (len <= 5) return codes;
  for (size_t pos = 0; pos + 3 < len;) {
    const bytescan::StartCode code = find(p, len, pos);
    if (code.size == 0) break;
    codes.push_back(code);
    pos = code.pos + code.size + 1;
  }
  return codes;
}

// What the packager writes for a packet, from the reference scan: each unit
// between two codes (or the last code and the packet's end) behind its
// 4-byte length. For a packager that has not yet seen 100 packets (no early
// end); a packet of 5 bytes or fewer gives nothing.
inline std::vector<uint8_t> packaged(const uint8_t* packet, size_t length) {
  const std::vector<size_t> codes = walkPackager(packet, length, fourByteStartCode);
  std::vector<uint8_t> out;
  for (size_t k = 0; k < codes.size(); ++k) {
    const size_t begin = codes[k] + 4, end = k + 1 < codes.size() ? codes[k + 1] : length;
    const size_t n = end - begin;
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), packet + begin, packet + end);
  }
  return out;
}

}  // namespace scan_reference
