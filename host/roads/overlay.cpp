// Road "overlay": blends a generated logo with alpha onto a generated
// 1920x1080 4:2:0 frame through an overlay plug-in (scaler family), loaded by
// path, and writes the frame as a .y4m file.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qarvo/host/plugin_library.h"
#include "qarvo/host/road.h"
#include "qarvo/host/y4m.h"
#include "qarvo/plugin_overlay.h"

namespace {

using qarvo::host::PluginLibrary;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kLogoW = 480, kLogoH = 270;
// The logo covers columns 1380 to 1859 and rows 60 to 329, so it lies wholly inside the frame.
// Both offsets are even, which lines it up with the 2x2 chroma blocks.
constexpr int kLogoX = 1380, kLogoY = 60;

uint8_t clamp8(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

// Diagonal luma gradient with bars, chroma sweeping across the frame.
void makeFrame(std::vector<uint8_t>& f) {
  uint8_t* y = f.data();
  uint8_t* cb = y + kWidth * kHeight;
  uint8_t* cr = cb + kWidth * kHeight / 4;
  for (int r = 0; r < kHeight; ++r) {
    for (int c = 0; c < kWidth; ++c) {
      const int bar = (c / 240) % 2 ? 24 : 0;
      // The sum stays within a byte: the last pixel gives 32 + 2998 * 160 / 3000 + 24 = 215.
      y[r * kWidth + c] = static_cast<uint8_t>(32 + (c + r) * 160 / (kWidth + kHeight) + bar);
    }
  }
  for (int r = 0; r < kHeight / 2; ++r) {
    for (int c = 0; c < kWidth / 2; ++c) {
      cb[r * kWidth / 2 + c] = static_cast<uint8_t>(64 + c * 128 / (kWidth / 2));
      // Cr falls from 192 to 65 down the frame while Cb rises from 64 to 191 across it, so swapped
      // chroma planes would show.
      cr[r * kWidth / 2 + c] = static_cast<uint8_t>(192 - r * 128 / (kHeight / 2));
    }
  }
}

// A rounded badge: an orange disc with a soft edge and a white ring, on a
// translucent dark plate; pixels are (Cb, Cr, Y, alpha).
void makeLogo(std::vector<uint8_t>& logo) {
  const double cx = kLogoW / 2.0, cy = kLogoH / 2.0;
  for (int r = 0; r < kLogoH; ++r) {
    for (int c = 0; c < kLogoW; ++c) {
      uint8_t* p = &logo[(static_cast<size_t>(r) * kLogoW + c) * 4];
      // The half-pixel offsets measure from pixel centres, which keeps the disc symmetric about
      // the logo's middle.
      const double d = std::hypot(c + 0.5 - cx, r + 0.5 - cy);
      uint8_t yv = 16, cb = 128, cr = 128;
      double a = 110;  // plate
      if (d < 100) {
        yv = 150, cb = 60, cr = 200;  // orange disc
        // Over the outer 6 pixels alpha fades from opaque to the plate's 110: at d = 97 both
        // weights are 0.5, giving 127.5 + 55 = 182.5.
        a = 255 * std::fmin(1.0, (100 - d) / 6.0) + 110 * std::fmax(0.0, 1 - (100 - d) / 6.0);
      } else if (d < 118) {
        yv = 235, cb = 128, cr = 128;  // white ring, fading out
        // Alpha drops by 8 per pixel, from 255 at d = 100 to about 111 at d = 118, so the ring
        // meets the plate's 110 without a visible step.
        a = 255 - (d - 100) * 8;
      }
      if (c < 4 || r < 4 || c >= kLogoW - 4 || r >= kLogoH - 4) a = 0;  // transparent border
      p[0] = cb;
      p[1] = cr;
      p[2] = yv;
      p[3] = clamp8(a);
    }
  }
}

uint64_t fnv1a(const std::vector<uint8_t>& b) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t v : b) h = (h ^ v) * 0x100000001B3ull;
  return h;
}

// Returns 2 for bad arguments, 1 when the plug-in cannot do the work and 0 on success. A library
// that fails to load or lacks an export throws PluginError instead.
int run(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) {
    std::fprintf(stderr, "usage: qarvo-host overlay <plug-in> <out.y4m> [auto|scalar|avx2]\n");
    return 2;
  }
  const std::string mode = args.size() == 3 ? args[2] : "auto";
  if (mode != "auto" && mode != "scalar" && mode != "avx2") {
    std::fprintf(stderr, "overlay: unknown path %s (auto, scalar or avx2)\n", mode.c_str());
    return 2;
  }
  PluginLibrary lib(args[0]);
  auto isAvailable = lib.require<qarvoVideoScaler_isAvailable_t>("qarvoVideoScaler_isAvailable");
  auto create = lib.require<qarvoVideoScaler_create_t>("qarvoVideoScaler_create");
  auto destroy = lib.require<qarvoVideoScaler_destroy_t>("qarvoVideoScaler_destroy");
  auto overlayFrame = lib.require<qarvoVideoScaler_overlayFrame_t>("qarvoVideoScaler_overlayFrame");

  const int32_t cpu = isAvailable();
  // The host passes the AVX2 flag only when the plug-in reported it.
  uint32_t flags = 0;
  // An explicit avx2 request fails here rather than falling back, so the result can't be mistaken
  // for an AVX2 run; auto quietly takes the scalar path.
  if (mode == "avx2" && !(cpu & CPU_FLAG_AVX2)) {
    std::fprintf(stderr, "overlay: the plug-in reports no AVX2 on this processor\n");
    return 1;
  }
  if (mode != "scalar" && (cpu & CPU_FLAG_AVX2)) flags = CPU_FLAG_AVX2;

  std::vector<uint8_t> frame(kWidth * kHeight * 3 / 2), logo(static_cast<size_t>(kLogoW) * kLogoH * 4);
  makeFrame(frame);
  makeLogo(logo);
  // The logo's stride is in bytes, four per pixel: 480 * 4 = 1920.
  ScalerFrame logoRec{0, logo.data(), kLogoW * 4, kLogoW, kLogoH};
  ScalerFrame frameRec{0, frame.data(), kWidth, kWidth, kHeight};

  PluginVideoHandle h = nullptr;
  if (create(&h) != 0) {
    std::fprintf(stderr, "overlay: create failed\n");
    return 1;
  }
  const int32_t rc = overlayFrame(h, flags, kLogoX, kLogoY, &logoRec, &frameRec);
  // Destroying the handle before looking at rc releases it on the failure path too.
  destroy(h);
  if (rc != 0) {
    std::fprintf(stderr, "overlay: overlayFrame returned %d\n", rc);
    return 1;
  }

  {
    qarvo::host::Y4mWriter out(args[1], kWidth, kHeight, 25, 1);
    // Cr starts after the luma plane and a quarter of its size for Cb, hence 5/4: 2073600 * 5 / 4
    // = 2592000.
    out.writeFrame(frame.data(), kWidth, frame.data() + kWidth * kHeight,
                   frame.data() + kWidth * kHeight * 5 / 4, kWidth / 2);
  }
  std::printf("overlay: plug-in %s reports cpu flags %d (avx %s, avx2 %s)\n", args[0].c_str(), cpu,
              cpu & CPU_FLAG_AVX ? "yes" : "no", cpu & CPU_FLAG_AVX2 ? "yes" : "no");
  std::printf("overlay: blended a %dx%d logo with alpha at (%d,%d) onto a %dx%d 4:2:0 frame, %s path\n", kLogoW,
              kLogoH, kLogoX, kLogoY, kWidth, kHeight, flags & CPU_FLAG_AVX2 ? "AVX2" : "scalar");
  std::printf("overlay: frame checksum %016" PRIx64 ", written to %s\n", fnv1a(frame), args[1].c_str());
  return 0;
}

// Constructed during static initialisation, which adds the road to roads() without a call from
// elsewhere.
qarvo::host::RoadRegistration reg{{"overlay", "<plug-in> <out.y4m> [auto|scalar|avx2]", run}};

}  // namespace
