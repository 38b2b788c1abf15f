// Test support for the overlay plug-in: a seeded generator that gives the same
// bytes on every platform, frames with guard bytes around them, a checksum,
// and an independent model of the blend written straight from its definition
// (true division by 255 for the scalar path, division by 256 for the AVX2 path).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "qarvo/plugin_overlay.h"

namespace overlay_test {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  uint8_t byte() { return static_cast<uint8_t>(next() >> 56); }

 private:
  uint64_t s_;
};

inline uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// A byte area with kGuard guard bytes on both sides, inside one heap block of
// exactly that size: a write into a guard shows in guardsIntact(), a write
// beyond it is an address-sanitizer error.
class Guarded {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kGuardByte = 0xC5;
  explicit Guarded(size_t n, size_t guard = kGuard) : n_(n), guard_(guard), mem_(new uint8_t[n + 2 * guard]) {
    std::memset(mem_.get(), kGuardByte, n + 2 * guard);
  }
  uint8_t* data() { return mem_.get() + guard_; }
  const uint8_t* data() const { return mem_.get() + guard_; }
  size_t size() const { return n_; }
  bool guardsIntact() const {
    for (size_t i = 0; i < guard_; ++i) {
      if (mem_[i] != kGuardByte || mem_[guard_ + n_ + i] != kGuardByte) return false;
    }
    return true;
  }
  std::vector<uint8_t> bytes() const { return {data(), data() + n_}; }

 private:
  size_t n_, guard_;
  std::unique_ptr<uint8_t[]> mem_;
};

// A planar 4:2:0 frame in one buffer, laid out as the plug-in expects.
struct Frame {
  int32_t width, height, stride;
  Guarded buf;
  // guard 0: the frame ends where its heap block does, so ASan sees a read
  // past it too.
  Frame(int32_t w, int32_t h, int32_t s, size_t guard = Guarded::kGuard)
      : width(w), height(h), stride(s),
        buf(static_cast<size_t>(s) * h + 2 * (static_cast<size_t>(s) * h / 4), guard) {}
  ScalerFrame record() { return {0, buf.data(), stride, width, height}; }
  uint8_t* luma() { return buf.data(); }
  uint8_t* c1() { return buf.data() + static_cast<uint32_t>(stride) * static_cast<uint32_t>(height); }
  uint8_t* c2() { return c1() + static_cast<uint32_t>(stride) * static_cast<uint32_t>(height) / 4; }
  int32_t chromaStride() const { return stride / 2; }
  void fill(Rng& rng) {
    for (size_t i = 0; i < buf.size(); ++i) buf.data()[i] = rng.byte();
  }
};

// The packed overlay image; the buffer holds the sizes rounded up to even,
// in a heap block of exactly that size, so ASan sees any read past it.
enum class Alpha { Random, Transparent, Opaque, Extremes };
struct Overlay {
  int32_t width, height, stride;
  Guarded buf;
  Overlay(int32_t w, int32_t h, int32_t extraStride = 0)
      : width(w), height(h), stride(((w + 1) & ~1) * 4 + extraStride),
        buf(static_cast<size_t>(stride) * ((h + 1) & ~1), 0) {}
  ScalerFrame record() { return {0, buf.data(), stride, width, height}; }
  uint8_t* pixel(int32_t col, int32_t row) { return buf.data() + static_cast<size_t>(row) * stride + col * 4; }
  void fill(Rng& rng, Alpha alpha) {
    for (size_t i = 0; i < buf.size(); ++i) buf.data()[i] = rng.byte();
    for (int32_t r = 0; r < ((height + 1) & ~1); ++r) {
      for (int32_t c = 0; c < ((width + 1) & ~1); ++c) {
        uint8_t& a = pixel(c, r)[3];
        switch (alpha) {
          case Alpha::Random: break;
          case Alpha::Transparent: a = 0; break;
          case Alpha::Opaque: a = 255; break;
          case Alpha::Extremes: a = (rng.next() & 1) ? 255 : 0; break;
        }
      }
    }
  }
};

enum class Path { Scalar, Avx2 };

inline uint32_t modelBlend(Path path, uint32_t o, uint32_t b, uint32_t a) {
  const uint32_t s = o * a + b * (255 - a);
  return path == Path::Scalar ? s / 255 : s / 256;
}

// What overlayFrame does, block by block: the visible part of the overlay
// starts at the frame's edge when x or y is negative; a 2x2 block is blended
// only when all of its luma samples and its chroma samples lie in the frame
// and its four pixels in the overlay buffer (sizes rounded up to even).
inline void modelOverlay(Path path, int32_t x, int32_t y, Overlay& ov, Frame& fr) {
  if (ov.width <= 0 || ov.height <= 0 || fr.width <= 0 || fr.height <= 0 || fr.stride <= 0) return;
  const int64_t sx = x < 0 ? -int64_t{x} : 0, sy = y < 0 ? -int64_t{y} : 0;
  const int64_t fx = x + sx, fy = y + sy;
  const int64_t lumaW = std::min(fr.width, fr.stride);
  const int64_t chromaW = std::min((fr.width + 1) / 2, fr.stride / 2);
  const int64_t chromaH = fr.height / 2;
  const int64_t cs = fr.chromaStride();
  const int64_t bufCols = (ov.width + 1) & ~1, bufRows = (ov.height + 1) & ~1;
  for (int64_t r = 0; sy + r < ov.height; r += 2) {
    if (fy + r + 1 >= fr.height || fy / 2 + r / 2 >= chromaH || sy + r + 1 >= bufRows) break;
    for (int64_t c = 0; sx + c < ov.width; c += 2) {
      if (fx + c + 1 >= lumaW || fx / 2 + c / 2 >= chromaW || sx + c + 1 >= bufCols) break;
      const int64_t ci = (fy / 2 + r / 2) * cs + fx / 2 + c / 2;
      const uint32_t base1 = fr.c1()[ci], base2 = fr.c2()[ci];
      uint32_t sum1 = 0, sum2 = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const uint8_t* p = ov.pixel(static_cast<int32_t>(sx + c + dx), static_cast<int32_t>(sy + r + dy));
          uint8_t& l = fr.luma()[(fy + r + dy) * fr.stride + fx + c + dx];
          l = static_cast<uint8_t>(modelBlend(path, p[2], l, p[3]));
          sum1 += modelBlend(path, p[0], base1, p[3]);
          sum2 += modelBlend(path, p[1], base2, p[3]);
        }
      }
      fr.c1()[ci] = static_cast<uint8_t>(sum1 / 4);
      fr.c2()[ci] = static_cast<uint8_t>(sum2 / 4);
    }
  }
}

}  // namespace overlay_test
