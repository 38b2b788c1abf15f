/*
 * Reads bit fields and Exp-Golomb numbers from a byte range. The constructor first copies the
 * bytes into a buffer of its own, without the emulation-prevention bytes, and the readers then
 * take bits from that copy, highest bit first, moving one shared position. Reading past the end
 * yields zeros instead of failing; get_bits_eof() tells that the data has run out.
 */
#include <new>

#include "xvcu_core_parser.h"

DecGetBits::DecGetBits(const uint8_t* in_start, const uint8_t* in_end) : org_start(in_start), org_end(in_end) {
  if (org_start == nullptr || org_end == nullptr || org_end < org_start) org_end = org_start;
  convert_to_rbsp();
}

DecGetBits::~DecGetBits() = default;

void DecGetBits::convert_to_rbsp() {
  const size_t size = static_cast<size_t>(org_end - org_start);
  // The input size is enough: a byte is only dropped or put back, so the output cannot outgrow the
  // input.
  rsbp_buffer = std::shared_ptr<uint8_t[]>(new uint8_t[size ? size : 1]);
  uint8_t* out = rsbp_buffer.get();
  start = out;
  int state = 0;
  for (const uint8_t* in = org_start; in != org_end; ++in) {
    const uint8_t b = *in;
    switch (state) {
      case 0:
        *out++ = b;
        state = b == 0 ? 1 : 0;
        break;
      case 1:
        *out++ = b;
        state = b == 0 ? 2 : 0;
        break;
      case 2:
        if (b == 3) {
          state = 3;  // dropped unless the next byte shows it was data
        } else {
          *out++ = b;
          state = 0;
        }
        break;
      default:  // 3: an emulation-prevention byte was dropped
        if (b == 0) {
          *out++ = b;
          // This zero may open the next run: 00 00 03 00 00 03 01 becomes 00 00 00 00 01.
          state = 1;
        } else if (b <= 3) {
          *out++ = b;
          state = 0;
        } else {
          *out++ = 3;
          *out++ = b;
          state = 0;
        }
        break;
    }
  }
  end = out;
}

bool DecGetBits::get_bits_eof() const { return start + offset_bytes >= end; }

uint64_t DecGetBits::u(uint8_t bits) {
  uint64_t r = 0;
  uint32_t wanted = bits;
  while (wanted > 0) {
    if (get_bits_eof()) return wanted >= 64 ? 0 : r << wanted;  // the missing bits are zeros
    const uint8_t byte = start[offset_bytes];
    while (offset_bits < 8 && wanted > 0) {
      r = (r << 1) | ((byte >> (7 - offset_bits)) & 1u);
      ++offset_bits;
      --wanted;
    }
    if (offset_bits == 8) {
      ++offset_bytes;
      offset_bits = 0;
    }
  }
  return r;
}

uint8_t DecGetBits::get_bits_byte(uint8_t bits) { return static_cast<uint8_t>(u(bits > 8 ? 8 : bits)); }

// Counts the zeros before the first 1, then reads as many suffix bits: 00101 has two zeros and the
// suffix 01, so it gives 4 - 1 + 1 = 4.
uint64_t DecGetBits::ue() {
  uint32_t leading_zero_bits = 0;
  for (;;) {
    const uint64_t bit = u(1);
    if (get_bits_eof()) return 0;
    if (bit != 0) break;
    if (++leading_zero_bits > 31) {
      error = true;
      return 0;
    }
  }
  if (leading_zero_bits == 0) return 0;
  uint64_t suffix = 0;
  uint32_t left = leading_zero_bits;
  while (left > 8) {
    suffix = (suffix << 8) | get_bits_byte(8);
    left -= 8;
  }
  suffix = (suffix << left) | u(static_cast<uint8_t>(left));
  return (uint64_t{1} << leading_zero_bits) - 1 + suffix;
}

// Odd codes are positive, even ones zero or negative: 1, 2, 3, 4 give 1, -1, 2, -2.
int64_t DecGetBits::se() {
  const uint64_t k = ue();
  if (k & 1) return static_cast<int64_t>((k + 1) / 2);
  return -static_cast<int64_t>(k / 2);
}
