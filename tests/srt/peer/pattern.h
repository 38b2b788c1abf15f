// The messages that the cross-platform tests send: message i of 1316 bytes,
// its number in the first four bytes (little-endian) and a mix of i and the
// offset after it, so that a lost, repeated, reordered or changed message is
// told apart from the right one.
#ifndef QARVO_SRT_TEST_PATTERN_H
#define QARVO_SRT_TEST_PATTERN_H

#include <cstdint>
#include <cstring>

namespace qarvo::srt::test {

constexpr int kPatternMessage = 1316;

inline void patternMessage(std::uint32_t i, unsigned char* out) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>(i >> (8 * k));
  std::uint32_t x = i * 2654435761u + 0x9e3779b9u;
  for (int j = 4; j < kPatternMessage; ++j) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[j] = static_cast<unsigned char>(x >> 11);
  }
}

inline bool isPatternMessage(std::uint32_t i, const unsigned char* got, int length) {
  unsigned char want[kPatternMessage];
  patternMessage(i, want);
  return length == kPatternMessage && std::memcmp(want, got, kPatternMessage) == 0;
}

}  // namespace qarvo::srt::test

#endif
