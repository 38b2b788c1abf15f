// The stand-alone benchmark of the overlay kernel: 1920x1080 packed overlay
// onto a 1920x1080 4:2:0 frame, 100 warm-up calls, 100 timed calls.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "overlay/overlay.h"

namespace overlay {

uint64_t monotonicNanoseconds() {
#ifdef _WIN32
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  const uint64_t c = static_cast<uint64_t>(counter.QuadPart), f = static_cast<uint64_t>(frequency.QuadPart);
  return c / f * 1000000000ull + (c % f) * 1000000000ull / f;
#else
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
#endif
}

int benchmarkMainWith(int argc, char** argv, OverlayKernel kernel) {
  std::printf("result: %d\n", qarvoVideoScaler_isAvailable());
  constexpr int kWidth = 1920, kHeight = 1080;
  // Zeroed rather than left as they come: the blend's speed does not depend
  // on the values, and no indeterminate bytes are read.
  uint8_t* overlayBuf = static_cast<uint8_t*>(std::calloc(kWidth * kHeight * 4, 1));
  uint8_t* frameBuf = static_cast<uint8_t*>(std::calloc(kWidth * kHeight * 3 / 2, 1));
  uint32_t method = 1;
  if (argc >= 2 && argv[1] && (argv[1][0] == 'a' || argv[1][0] == 'A')) method = CPU_FLAG_AVX2;
  std::printf("method: %s\n", method == CPU_FLAG_AVX2 ? "avx" : "native");
  if (overlayBuf && frameBuf) {
    const ScalerFrame ov{0, overlayBuf, kWidth * 4, kWidth, kHeight};
    const ScalerFrame fr{0, frameBuf, kWidth, kWidth, kHeight};
    for (int i = 0; i < 100; ++i) kernel(0, kHeight, nullptr, method, 0, 0, &ov, &fr);
    const uint64_t start = monotonicNanoseconds();
    for (int i = 0; i < 100; ++i) kernel(0, kHeight, nullptr, method, 0, 0, &ov, &fr);
    const uint64_t end = monotonicNanoseconds();
    std::fflush(stdout);
    std::cout << "duration: " << static_cast<double>(end - start) / 1e9 * 1000 / 100 << "\n";
    std::cout.flush();
  }
  std::free(overlayBuf);
  std::free(frameBuf);
  return 0;
}

int benchmarkMain(int argc, char** argv) { return benchmarkMainWith(argc, argv, overlayPlanar420); }

}  // namespace overlay
