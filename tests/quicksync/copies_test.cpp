// NV12 <-> YV12 copies: every path against an independent scalar reference
// over awkward widths, 1 and 3 rows (and a few more), unequal strides and
// narrow chroma strides, planes starting at unaligned addresses, with guard
// bytes before and after every destination plane; each path with ordinary
// and with non-temporal stores of the luma.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "VideoFrameNV12Utils.h"

namespace {

using Copy = void (*)(mc_frame_t*, mc_frame_t*);

// Both directions of one implementation, plus the check whether this processor can run it; when
// supported returns false the tests skip the path before calling a copy.
struct Path {
  const char* name;
  Copy toYv12, toNv12;
  bool (*supported)();
};

bool always() { return true; }

const Path kPaths[] = {
    {"scalar", VideoFrameNV12Utils::copyNV12toYV12_scalar, VideoFrameNV12Utils::copyYV12toNV12_scalar, always},
    {"avx2", VideoFrameNV12Utils::copyNV12toYV12_avx2, VideoFrameNV12Utils::copyYV12toNV12_avx2,
     VideoFrameNV12Utils::isAVX2Supported},
    {"avx512", VideoFrameNV12Utils::copyNV12toYV12_avx512, VideoFrameNV12Utils::copyYV12toNV12_avx512,
     VideoFrameNV12Utils::isAVX512Supported},
    {"dispatch", VideoFrameNV12Utils::copyNV12toYV12, VideoFrameNV12Utils::copyYV12toNV12, always},
};

constexpr size_t kGuard = 160;  // more than one AVX-512 block of pairs
constexpr uint8_t kGuardByte = 0xA5, kFill = 0x5A;

// rows * stride bytes at an address 0 to 63 bytes past a 64-byte boundary,
// between two guards.
struct Plane {
  std::vector<uint8_t> store;
  size_t lead, size;
  // Points into store, so a copied Plane would still point into the buffer of the one it was
  // copied from.
  uint8_t* bytes;
  // The slack suffices for the largest lead, 63 + 63 = 126: of the n + 448 bytes allocated, 160 +
  // lead + n lie before the rear guard, which leaves it at least 162.
  Plane(size_t n, std::mt19937& rng, bool random)
      : store(n + 64 + 2 * kGuard + 64, kGuardByte), lead(0), size(n), bytes(nullptr) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(store.data()) + kGuard;
    // The first term steps up to the next 64-byte boundary, the second goes 0 to 63 bytes past it.
    // With base % 64 = 16 and a draw that leaves 5, lead is 48 + 5 = 53. The outer % 64 turns the
    // 64 of an already aligned base into 0.
    lead = size_t((64 - base % 64) % 64 + rng() % 64);
    bytes = store.data() + kGuard + lead;
    for (size_t i = 0; i < n; ++i) bytes[i] = random ? uint8_t(rng()) : kFill;
  }
  uint8_t* data() { return bytes; }
  uint8_t operator[](size_t i) const { return bytes[i]; }
  // The front check takes in the lead bytes, so a write just before the plane is caught whatever
  // its alignment. A chroma plane of size 0, as a height of 1 gives, has guard bytes right at its
  // start.
  bool guardIntact() const {
    for (size_t i = 0; i < kGuard + lead; ++i)
      if (store[i] != kGuardByte) return false;
    for (size_t i = kGuard + lead + size; i < store.size(); ++i)
      if (store[i] != kGuardByte) return false;
    return true;
  }
};

struct Geometry {
  uint32_t srcW, srcH, dstW, dstH;
  int32_t srcY, srcC, dstY, dstC;  // strides: luma, chroma (NV12 pairs plane / YV12 V and U)
};

std::string describe(const Geometry& g) {
  return std::to_string(g.srcW) + "x" + std::to_string(g.srcH) + " strides " + std::to_string(g.srcY) + "/" +
         std::to_string(g.srcC) + " -> " + std::to_string(g.dstW) + "x" + std::to_string(g.dstH) + " strides " +
         std::to_string(g.dstY) + "/" + std::to_string(g.dstC);
}

std::vector<Geometry> geometries() {
  std::vector<Geometry> out;
  const uint32_t widths[] = {1, 20, 40, 80, 126, 127, 128, 129, 130, 254, 255, 256, 257, 258, 641, 1030};
  const uint32_t rows[] = {1, 3, 4, 6};
  for (uint32_t w : widths) {
    // Chroma covers an odd width with a full pair: 127 gives 128 bytes of pairs in NV12 and 64
    // bytes in each YV12 chroma plane.
    const int32_t even = int32_t(w + (w & 1));
    for (uint32_t h : rows) {
      // Tight strides, as narrow as the frame allows.
      out.push_back({w, h, w, h, int32_t(w), even, int32_t(w), even / 2});
      // Unequal strides on the two sides.
      out.push_back({w, h, w, h, int32_t(w) + 64, even + 32, int32_t(w) + 7, even / 2 + 5});
      // Different sizes: clipped to the smaller.
      out.push_back({w + 6, h + 2, w, h, int32_t(w) + 6, even + 6, int32_t(w), even / 2 + 1});
    }
  }
  return out;
}

void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

// The path, and whether the luma goes by non-temporal stores (threshold 0).
class Copies : public testing::TestWithParam<std::tuple<Path, bool>> {
 protected:
  void SetUp() override {
    if (std::get<1>(GetParam())) nv12detail::setStreamingThreshold(0);
  }
  // The threshold is shared state that outlives a test. gtest runs TearDown after a skip or a
  // failed assertion too, so it is put back in those cases as well.
  void TearDown() override { nv12detail::setStreamingThreshold(saved_); }
  // Read while the fixture is constructed, which comes before SetUp, so it holds the value from
  // before the change.
  size_t saved_ = nv12detail::streamingThreshold();
};

TEST_P(Copies, Nv12ToYv12MatchesTheReferenceAndStaysInsideThePlanes) {
  const Path& p = std::get<0>(GetParam());
  if (!p.supported()) GTEST_SKIP() << "processor lacks " << p.name;
  // A fixed seed gives each path and store mode the same bytes and the same offsets from a 64-byte
  // boundary, so a failure repeats.
  std::mt19937 rng(1);
  for (const Geometry& g : geometries()) {
    SCOPED_TRACE(describe(g));
    Plane sy(size_t(g.srcY) * g.srcH, rng, true), suv(size_t(g.srcC) * (g.srcH / 2), rng, true);
    Plane dy(size_t(g.dstY) * g.dstH, rng, false), dv(size_t(g.dstC) * (g.dstH / 2), rng, false),
        du(size_t(g.dstC) * (g.dstH / 2), rng, false);
    mc_frame_t src{}, dst{};
    src.width = g.srcW, src.height = g.srcH;
    src.plane[0] = sy.data(), src.plane[1] = suv.data();
    src.stride[0] = g.srcY, src.stride[1] = g.srcC;
    dst.width = g.dstW, dst.height = g.dstH;
    dst.plane[0] = dy.data(), dst.plane[1] = dv.data(), dst.plane[2] = du.data();
    dst.stride[0] = g.dstY, dst.stride[1] = dst.stride[2] = g.dstC;
    p.toYv12(&src, &dst);
    ASSERT_TRUE(dy.guardIntact() && dv.guardIntact() && du.guardIntact()) << "wrote past a plane";
    const uint32_t rows = std::min(g.srcH, g.dstH), w = std::min(g.srcW, g.dstW);
    const bool oneBlock = g.srcY == g.dstY && g.srcW == g.dstW;
    // The row compared is as long as the smaller stride, not the picture width. For width 40 with
    // unequal strides that is min(104, 47) = 47 bytes, so seven bytes of padding have to arrive as
    // well.
    const size_t lumaRow = oneBlock ? size_t(g.srcY) : size_t(std::min(g.srcY, g.dstY));
    for (uint32_t r = 0; r < rows; ++r)
      ASSERT_EQ(0, std::memcmp(&dy.bytes[r * g.dstY], &sy.bytes[r * g.srcY], lumaRow)) << "luma row " << r;
    // Halves round down: 3 rows give one chroma row, 127 pixels give 63 pairs, and a height or
    // width of 1 leaves no chroma to compare.
    for (uint32_t r = 0; r < rows / 2; ++r)
      for (uint32_t j = 0; j < w / 2; ++j) {
        ASSERT_EQ(suv.bytes[r * g.srcC + 2 * j], du.bytes[r * g.dstC + j]) << "U row " << r << " pair " << j;
        ASSERT_EQ(suv.bytes[r * g.srcC + 2 * j + 1], dv.bytes[r * g.dstC + j]) << "V row " << r << " pair " << j;
      }
  }
}

TEST_P(Copies, Yv12ToNv12MatchesTheReferenceAndStaysInsideThePlanes) {
  const Path& p = std::get<0>(GetParam());
  if (!p.supported()) GTEST_SKIP() << "processor lacks " << p.name;
  std::mt19937 rng(2);
  // Only the strides change sides; the sizes stay. In the clipped shape at width 40 the source is
  // then 46 wide with a luma stride of 40, and that smaller stride bounds the row compared.
  for (const Geometry& g0 : geometries()) {
    // Same shapes the other way round: the YV12 side is the source.
    const Geometry g{g0.srcW, g0.srcH, g0.dstW, g0.dstH, g0.dstY, g0.dstC, g0.srcY, g0.srcC};
    SCOPED_TRACE(describe(g));
    Plane sy(size_t(g.srcY) * g.srcH, rng, true), sv(size_t(g.srcC) * (g.srcH / 2), rng, true),
        su(size_t(g.srcC) * (g.srcH / 2), rng, true);
    Plane dy(size_t(g.dstY) * g.dstH, rng, false), duv(size_t(g.dstC) * (g.dstH / 2), rng, false);
    mc_frame_t src{}, dst{};
    src.width = g.srcW, src.height = g.srcH;
    src.plane[0] = sy.data(), src.plane[1] = sv.data(), src.plane[2] = su.data();
    src.stride[0] = g.srcY, src.stride[1] = src.stride[2] = g.srcC;
    dst.width = g.dstW, dst.height = g.dstH;
    dst.plane[0] = dy.data(), dst.plane[1] = duv.data();
    dst.stride[0] = g.dstY, dst.stride[1] = g.dstC;
    p.toNv12(&src, &dst);
    ASSERT_TRUE(dy.guardIntact() && duv.guardIntact()) << "wrote past a plane";
    const uint32_t rows = std::min(g.srcH, g.dstH), w = std::min(g.srcW, g.dstW);
    const bool oneBlock = g.srcY == g.dstY && g.srcW == g.dstW;
    const size_t lumaRow = oneBlock ? size_t(g.srcY) : size_t(std::min(g.srcY, g.dstY));
    for (uint32_t r = 0; r < rows; ++r)
      ASSERT_EQ(0, std::memcmp(&dy.bytes[r * g.dstY], &sy.bytes[r * g.srcY], lumaRow)) << "luma row " << r;
    for (uint32_t r = 0; r < rows / 2; ++r)
      for (uint32_t j = 0; j < w / 2; ++j) {
        ASSERT_EQ(su.bytes[r * g.srcC + j], duv.bytes[r * g.dstC + 2 * j]) << "U row " << r << " pair " << j;
        ASSERT_EQ(sv.bytes[r * g.srcC + j], duv.bytes[r * g.dstC + 2 * j + 1]) << "V row " << r << " pair " << j;
      }
  }
}

// Four paths times two store modes make eight instances of each test. gtest wants unique names of
// letters, digits and underscores, which binds the names in kPaths too.
INSTANTIATE_TEST_SUITE_P(Paths, Copies, testing::Combine(testing::ValuesIn(kPaths), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<Path, bool>>& i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) ? "_streaming" : "_cached");
                         });

TEST(CopyIntoOneBuffer, PlanesFollowTheLumaAtTheHostsStride) {
  // 1920x1088 surface (pitch 1920) into a 1920x1080 host buffer.
  const uint32_t pitch = 1920, surfaceH = 1088, w = 1920, h = 1080;
  std::vector<uint8_t> y(pitch * surfaceH), uv(pitch * surfaceH / 2);
  // Steps of 7 here and 13 below make adjacent rows differ by 128 (1920 * 7 mod 256), so a copy
  // that slips by one row cannot pass.
  for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t(i * 7);
  for (size_t i = 0; i < uv.size(); ++i) uv[i] = uint8_t(i * 13 + 1);
  std::vector<uint8_t> dst(w * h * 3 / 2 + kGuard, kGuardByte);
  EXPECT_EQ(0u, VideoFrameNV12Utils::copyNV12toYV12(y.data(), uv.data(), pitch, w, surfaceH, dst.data(), w, w, h));
  EXPECT_EQ(0, std::memcmp(dst.data(), y.data(), size_t(w) * h));
  // The host height, not the surface's 1088, places the chroma: V starts at 1920 * 1080 = 2073600,
  // U 518400 bytes later at 2592000, and the picture ends at 3110400.
  const uint8_t* v = dst.data() + w * h;
  const uint8_t* u = v + w * h / 4;
  for (uint32_t r : {0u, 1u, 539u})
    for (uint32_t j : {0u, 1u, 959u}) {
      EXPECT_EQ(uv[r * pitch + 2 * j], u[r * (w / 2) + j]);
      EXPECT_EQ(uv[r * pitch + 2 * j + 1], v[r * (w / 2) + j]);
    }
  for (size_t i = w * h * 3 / 2; i < dst.size(); ++i) ASSERT_EQ(kGuardByte, dst[i]);
}

}  // namespace
