// Generated test pictures: a moving gradient with a moving box, as planar
// 4:2:0 in the host's Y, V, U order with a chosen stride, and the same picture
// as plain Y, U, V planes for comparison with decoded output.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nvenc_test {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;  // tightly packed planes
};

inline Picture makePicture(int width, int height, int index) {
  Picture p;
  p.width = width;
  p.height = height;
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  p.y.resize(size_t(width) * height);
  p.u.resize(size_t(cw) * ch);
  p.v.resize(size_t(cw) * ch);
  const int bx = (index * 4) % (width > 16 ? width - 16 : 1), by = (index * 2) % (height > 16 ? height - 16 : 1);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      int val = 40 + (c * 160) / (width ? width : 1) + (r * 40) / (height ? height : 1);
      if (c >= bx && c < bx + 16 && r >= by && r < by + 16) val = 235;
      p.y[size_t(r) * width + c] = uint8_t(val);
    }
  // Distinct chroma on the two planes (U rises left to right, V top to
  // bottom), so a swap of the planes shows in the comparison.
  for (int r = 0; r < ch; ++r)
    for (int c = 0; c < cw; ++c) {
      p.u[size_t(r) * cw + c] = uint8_t(64 + (c * 128) / (cw ? cw : 1));
      p.v[size_t(r) * cw + c] = uint8_t(200 - (r * 128) / (ch ? ch : 1));
    }
  return p;
}

// The host's layout: Y rows of `stride` bytes, then V, then U, each chroma row
// stride / 2 bytes. Padding bytes are 0x11.
inline std::vector<uint8_t> hostFrame(const Picture& p, int stride) {
  const int cw = (p.width + 1) / 2, ch = p.height / 2, cs = stride / 2;
  std::vector<uint8_t> f(size_t(stride) * p.height + 2 * size_t(cs) * ch, 0x11);
  for (int r = 0; r < p.height; ++r) std::memcpy(&f[size_t(r) * stride], &p.y[size_t(r) * p.width], p.width);
  uint8_t* v = f.data() + size_t(stride) * p.height;
  uint8_t* u = v + size_t(cs) * ch;
  for (int r = 0; r < ch; ++r) {
    std::memcpy(v + size_t(r) * cs, &p.v[size_t(r) * cw], cw);
    std::memcpy(u + size_t(r) * cs, &p.u[size_t(r) * cw], cw);
  }
  return f;
}

// Y, U, V with a pitch (what a GPU frame holds).
inline std::vector<uint8_t> deviceLayout(const Picture& p, int pitch) {
  const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2, cp = (pitch + 1) / 2;
  std::vector<uint8_t> f(size_t(pitch) * p.height + 2 * size_t(cp) * ch, 0x22);
  for (int r = 0; r < p.height; ++r) std::memcpy(&f[size_t(r) * pitch], &p.y[size_t(r) * p.width], p.width);
  uint8_t* u = f.data() + size_t(pitch) * p.height;
  uint8_t* v = u + size_t(cp) * ch;
  for (int r = 0; r < ch; ++r) {
    std::memcpy(u + size_t(r) * cp, &p.u[size_t(r) * cw], cw);
    std::memcpy(v + size_t(r) * cp, &p.v[size_t(r) * cw], cw);
  }
  return f;
}

inline double psnr(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h) {
  double se = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const double d = double(a[size_t(r) * aStride + c]) - double(b[size_t(r) * bStride + c]);
      se += d * d;
    }
  const double mse = se / (double(w) * h);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace nvenc_test
