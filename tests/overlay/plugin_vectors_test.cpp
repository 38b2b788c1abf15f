// The built plug-in, loaded by name as the host loads it, replays a fixed set
// of seeded overlay calls on both paths. Each result must equal the model's
// bytes and the checksum in overlay_vectors.inc, which the Linux build wrote
// (QARVO_OVERLAY_PRINT_VECTORS=1 prints the table): the Linux shared library
// and the Windows DLL thus give the same bytes for every vector.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "overlay_support.h"
#include "qarvo/host/plugin_library.h"
#include "qarvo/plugin_overlay.h"

namespace {

using namespace overlay_test;

struct Vector {
  int32_t fw, fh, stride, ow, oh, extraStride, x, y;
  Alpha alpha;
};

// Inside the frame, odd sizes and positions, and overlays reaching past every
// edge (clipped), including a full HD frame.
const Vector kVectors[] = {
    {64, 48, 64, 32, 16, 0, 0, 0, Alpha::Random},
    {64, 48, 64, 32, 16, 0, 8, 10, Alpha::Transparent},
    {64, 48, 64, 32, 16, 0, 2, 4, Alpha::Opaque},
    {64, 48, 72, 33, 17, 8, 3, 5, Alpha::Extremes},
    {66, 50, 80, 7, 9, 4, 13, 21, Alpha::Random},
    {2, 2, 2, 1, 1, 0, 0, 0, Alpha::Random},
    {35, 19, 40, 20, 10, 0, -7, -3, Alpha::Random},
    {35, 19, 40, 20, 10, 0, 25, 12, Alpha::Random},
    {35, 19, 40, 60, 40, 0, -11, -9, Alpha::Extremes},
    {128, 64, 128, 64, 32, 12, 100, 50, Alpha::Random},
    {128, 64, 128, 64, 32, 0, -1000, 10, Alpha::Random},
    {1920, 1080, 1920, 480, 270, 0, 1400, 780, Alpha::Random},
    {1920, 1080, 2048, 1921, 1081, 0, -1, -1, Alpha::Random},
};
constexpr size_t kCount = sizeof kVectors / sizeof kVectors[0];

struct Expected {
  uint64_t scalar, avx2;
};
const Expected kExpected[] = {
#include "overlay_vectors.inc"
    {0, 0},  // end of the table
};

#ifndef OVERLAY_PLUGIN
#define OVERLAY_PLUGIN "simd-frame-scaler.dll"
#endif

class OverlayPlugin : public testing::Test {
 protected:
  qarvo::host::PluginLibrary lib{OVERLAY_PLUGIN};
  qarvoVideoScaler_isAvailable_t isAvailable =
      lib.require<qarvoVideoScaler_isAvailable_t>("qarvoVideoScaler_isAvailable");
  qarvoVideoScaler_create_t create = lib.require<qarvoVideoScaler_create_t>("qarvoVideoScaler_create");
  qarvoVideoScaler_destroy_t destroy = lib.require<qarvoVideoScaler_destroy_t>("qarvoVideoScaler_destroy");
  qarvoVideoScaler_overlayFrame_t overlayFrame =
      lib.require<qarvoVideoScaler_overlayFrame_t>("qarvoVideoScaler_overlayFrame");

  uint64_t run(const Vector& v, size_t index, Path path) {
    Rng rng(0x5EED0000u + index);
    Frame fr(v.fw, v.fh, v.stride), model(v.fw, v.fh, v.stride);
    fr.fill(rng);
    std::memcpy(model.buf.data(), fr.buf.data(), fr.buf.size());
    Overlay ov(v.ow, v.oh, v.extraStride);
    ov.fill(rng, v.alpha);
    ScalerFrame o = ov.record(), f = fr.record();
    PluginVideoHandle h = nullptr;
    EXPECT_EQ(create(&h), 0);
    EXPECT_EQ(overlayFrame(h, path == Path::Avx2 ? CPU_FLAG_AVX2 : 0, v.x, v.y, &o, &f), 0);
    EXPECT_EQ(destroy(h), 0);
    modelOverlay(path, v.x, v.y, ov, model);
    EXPECT_TRUE(fr.buf.bytes() == model.buf.bytes()) << "vector " << index << " differs from the model";
    EXPECT_TRUE(fr.buf.guardsIntact()) << "vector " << index;
    return fnv1a(fr.buf.data(), fr.buf.size());
  }
};

TEST_F(OverlayPlugin, ReplaysTheVectorsOnBothPaths) {
  const bool avx2 = (isAvailable() & CPU_FLAG_AVX2) != 0;
  if (std::getenv("QARVO_OVERLAY_PRINT_VECTORS")) {
    ASSERT_TRUE(avx2) << "the table needs both paths";
    for (size_t i = 0; i < kCount; ++i) {
      const uint64_t s = run(kVectors[i], i, Path::Scalar), a = run(kVectors[i], i, Path::Avx2);
      std::printf("{0x%016" PRIx64 "ull, 0x%016" PRIx64 "ull},\n", s, a);
    }
    return;
  }
  ASSERT_EQ(sizeof kExpected / sizeof kExpected[0], kCount + 1) << "overlay_vectors.inc is out of date";
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(testing::Message() << "vector " << i);
    EXPECT_EQ(run(kVectors[i], i, Path::Scalar), kExpected[i].scalar);
    if (avx2) {
      EXPECT_EQ(run(kVectors[i], i, Path::Avx2), kExpected[i].avx2);
    }
  }
  if (!avx2) GTEST_SKIP() << "no AVX2 here: the scalar path alone was replayed";
}

TEST_F(OverlayPlugin, CreateGivesTheConstantHandle) {
  PluginVideoHandle h = nullptr;
  EXPECT_EQ(create(&h), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h), 1u);
  EXPECT_EQ(destroy(h), 0);
  const int32_t flags = isAvailable();
  EXPECT_EQ(flags & ~(CPU_FLAG_AVX | CPU_FLAG_AVX2), 0);
}

}  // namespace
