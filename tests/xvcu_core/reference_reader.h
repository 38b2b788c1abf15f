// A small reference reader for parameter-set payloads, written independently
// of DecGetBits from the reader's rules: an emulation-prevention 3 is one that
// follows a zero run whose length leaves two zeros (runs of three zeros start
// over) and comes last or before a byte of 0 to 3; bits past the end read as
// zero; an Exp-Golomb read ends with 0 when its prefix reaches the end, and
// more than 31 leading zeros make it invalid.
#ifndef XVCU_REFERENCE_READER_H
#define XVCU_REFERENCE_READER_H

#include <cstdint>
#include <vector>

namespace xvcu_ref {

inline std::vector<uint8_t> to_rbsp(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  size_t zeros = 0;  // zeros since the last non-zero byte or the last dropped 3
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if (b == 3 && zeros % 3 == 2) {
      const bool last = i + 1 == size;
      if (last || data[i + 1] <= 3) {
        zeros = 0;  // dropped
        continue;
      }
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

class reader {
 public:
  reader(const uint8_t* data, size_t size) : bytes_(to_rbsp(data, size)) {}

  uint64_t u(unsigned n) {
    uint64_t r = 0;
    for (unsigned k = 0; k < n; ++k) {
      if (at_end()) {
        // The rest are zeros: shift what was read past them.
        const unsigned missing = n - k;
        return missing >= 64 ? 0 : r << missing;
      }
      r = (r << 1) | bit(pos_++);
    }
    return r;
  }

  uint64_t ue() {
    unsigned zeros = 0;
    for (;;) {
      const uint64_t b = u(1);
      if (at_end()) return 0;
      if (b) break;
      if (++zeros > 31) {
        error_ = true;
        return 0;
      }
    }
    return (uint64_t{1} << zeros) - 1 + u(zeros);
  }

  int64_t se() {
    const uint64_t k = ue();
    return k % 2 ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
  }

  bool error() const { return error_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  bool at_end() const { return pos_ / 8 >= bytes_.size(); }
  uint64_t bit(size_t p) const { return (bytes_[p / 8] >> (7 - p % 8)) & 1; }

  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  bool error_ = false;
};

}  // namespace xvcu_ref

#endif
