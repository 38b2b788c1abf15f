// Buffers that make start-code scans go wrong: runs of zeros, zero pairs and
// 3- and 4-byte codes at every position and straddling every 32-byte step,
// lone zeros, trailing zeros, codes at the very end, dense random zeros and
// long buffers with sparse codes. Each has a short name for failure messages.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace scan_test {

using bytes = std::vector<uint8_t>;

struct Named {
  std::string name;
  bytes data;
};

class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  uint64_t next() { return engine_(); }
  uint8_t nonZero() { return static_cast<uint8_t>(1 + next() % 255); }

 private:
  std::mt19937_64 engine_;
};

inline bytes nonZeroBytes(Rng& rng, size_t n) {
  bytes b(n);
  for (auto& v : b) v = rng.nonZero();
  return b;
}

inline void put(bytes& b, size_t at, std::initializer_list<uint8_t> v) {
  for (uint8_t x : v) {
    if (at < b.size()) b[at] = x;
    ++at;
  }
}

inline std::vector<Named> hostileBuffers() {
  std::vector<Named> out;
  Rng rng(0xC0DE5);
  for (size_t n = 0; n <= 130; ++n) out.push_back({"all zeros, " + std::to_string(n), bytes(n, 0)});
  for (size_t n = 0; n <= 70; ++n) out.push_back({"no zeros, " + std::to_string(n), nonZeroBytes(rng, n)});
  // Long enough for whole 256-position rounds at any alignment of the scan.
  for (size_t at = 0; at + 1 < 600; ++at) {
    bytes b = nonZeroBytes(rng, 600);
    put(b, at, {0, 0});
    out.push_back({"one zero pair at " + std::to_string(at), b});
  }
  for (size_t gap : {2u, 3u, 5u, 31u, 32u, 33u, 64u, 127u}) {
    // Zeros never neighbours, but at neighbouring offsets of different
    // 32-byte steps (gaps 31 and 33) or at the same offset of each (32).
    bytes b = nonZeroBytes(rng, 1200);
    for (size_t i = gap % 2; i < b.size(); i += gap) b[i] = 0;
    out.push_back({"lone zeros every " + std::to_string(gap) + " bytes", b});
  }
  for (size_t boundary : {32u, 64u, 96u, 128u, 160u}) {
    for (int d = -4; d <= 1; ++d) {
      const size_t at = static_cast<size_t>(static_cast<int>(boundary) + d);
      bytes three = nonZeroBytes(rng, 230), four = three;
      put(three, at, {0, 0, 1});
      put(four, at, {0, 0, 0, 1});
      out.push_back({"3-byte code at " + std::to_string(at), three});
      out.push_back({"4-byte code at " + std::to_string(at), four});
      bytes both = nonZeroBytes(rng, 230);
      put(both, at, {0, 0, 1, 0x65, 0, 0, 0, 1, 0x41});
      out.push_back({"3- then 4-byte code at " + std::to_string(at), both});
    }
  }
  for (size_t k = 0; k <= 40; ++k) {
    bytes b = nonZeroBytes(rng, 100);
    for (size_t i = b.size() - k; i < b.size(); ++i) b[i] = 0;
    out.push_back({"trailing zeros, " + std::to_string(k), b});
    bytes run = nonZeroBytes(rng, 90);
    for (size_t i = 0; i < k; ++i) run[10 + i] = 0;
    run[10 + k] = 1;
    out.push_back({"a run of " + std::to_string(k) + " zeros then 01", run});
  }
  for (size_t n : {6u, 7u, 8u, 9u, 33u, 48u, 64u, 65u, 66u, 97u}) {
    for (size_t back = 3; back <= 8; ++back) {
      if (back > n) continue;
      bytes three = nonZeroBytes(rng, n), four = three;
      put(three, n - back, {0, 0, 1});
      put(four, n - back, {0, 0, 0, 1});
      out.push_back({"3-byte code " + std::to_string(back) + " from the end of " + std::to_string(n), three});
      out.push_back({"4-byte code " + std::to_string(back) + " from the end of " + std::to_string(n), four});
    }
  }
  for (int i = 0; i < 150; ++i) {
    bytes b(1 + rng.next() % 300);
    // Zero half of the time, 1 often: pairs, codes and near-codes everywhere.
    for (auto& v : b) {
      const uint64_t r = rng.next() % 8;
      v = r < 4 ? 0 : r < 6 ? 1 : static_cast<uint8_t>(rng.next());
    }
    out.push_back({"dense random " + std::to_string(i), b});
  }
  for (size_t n : {16384u, 65536u + 37u}) {
    bytes b = nonZeroBytes(rng, n);
    for (size_t at = 100; at + 4 < n; at += 997 + rng.next() % 3000) put(b, at, {0, 0, 0, 1, 0x41});
    for (size_t at = 50; at + 3 < n; at += 1500 + rng.next() % 4000) put(b, at, {0, 0, 3});
    out.push_back({"long with sparse codes, " + std::to_string(n), b});
  }
  return out;
}

// A copy in a heap block of exactly its size: ASan sees a read past its end.
class Exact {
 public:
  explicit Exact(const bytes& b) : n_(b.size()), mem_(new uint8_t[b.empty() ? 1 : b.size()]) {
    if (!b.empty()) std::copy(b.begin(), b.end(), mem_.get());
  }
  uint8_t* data() { return mem_.get(); }
  size_t size() const { return n_; }

 private:
  size_t n_;
  std::unique_ptr<uint8_t[]> mem_;
};

}  // namespace scan_test
