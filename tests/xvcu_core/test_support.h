// Helpers of the vcu-core tests: a bit writer for hand-built parameter sets,
// a temporary install tree, and the stand-ins' journal.
#ifndef XVCU_TEST_SUPPORT_H
#define XVCU_TEST_SUPPORT_H

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "u30sim/control.h"

namespace xvcu_test {

// Writes syntax elements most significant bit first; payload() adds the
// stop bit and the emulation-prevention bytes of a NAL unit.
class bit_writer {
 public:
  void u(unsigned n, uint64_t value) {
    for (unsigned k = n; k-- > 0;) bits_.push_back((value >> k) & 1);
  }
  void ue(uint64_t value) {
    const uint64_t code = value + 1;
    unsigned len = 0;
    while ((code >> len) > 1) ++len;
    u(len, 0);
    u(len + 1, code);
  }
  void se(int64_t value) { ue(value > 0 ? 2 * static_cast<uint64_t>(value) - 1 : 2 * static_cast<uint64_t>(-value)); }
  size_t size() const { return bits_.size(); }

  // The bytes as they are (no stop bit, no emulation prevention).
  std::vector<uint8_t> raw() const {
    std::vector<uint8_t> out((bits_.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
  }
  // A NAL unit: stop bit, byte alignment and emulation prevention.
  std::vector<uint8_t> nal() const {
    bit_writer copy = *this;
    copy.u(1, 1);
    while (copy.bits_.size() % 8) copy.bits_.push_back(0);
    std::vector<uint8_t> rbsp = copy.raw(), out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// A temporary device software tree below which XILINX_ROOT_DIR points.
class install_tree {
 public:
  install_tree() {
    char pattern[] = "/tmp/xvcu-root-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~install_tree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string add_file(const std::string& relative) {
    std::filesystem::path p = root_ + relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "image";
    return p.string();
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

inline std::string xma_journal() {
  std::string text(u30sim_xma_journal(nullptr, 0) + 1, '\0');
  u30sim_xma_journal(text.data(), text.size());
  text.resize(text.size() - 1);
  return text;
}

}  // namespace xvcu_test

#endif
