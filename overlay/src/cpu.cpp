// The processor report of isAvailable.
#include <cpuid.h>

#include "overlay/overlay.h"

namespace overlay {

namespace {
constexpr uint32_t kLeaf1Osxsave = 1u << 27;
constexpr uint32_t kLeaf1Avx = 1u << 28;
constexpr uint32_t kLeaf7Avx2 = 1u << 5;
// XCR0: the system saves and restores the SSE (bit 1) and AVX (bit 2) state.
constexpr uint64_t kXcr0SseAvx = (1u << 1) | (1u << 2);

uint64_t readXcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
}  // namespace

CpuidWords readCpuid() {
  CpuidWords w;
  uint32_t a, b, c, d;
  __cpuid(0, a, b, c, d);
  w.maxLeaf = a;
  if (w.maxLeaf >= 1) {
    __cpuid(1, a, b, c, d);
    w.leaf1Ecx = c;
  }
  if (w.maxLeaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    w.leaf7Ebx = b;
  }
  // XGETBV is only there when the system has switched XSAVE on.
  if (w.leaf1Ecx & kLeaf1Osxsave) w.xcr0 = readXcr0();
  return w;
}

int32_t cpuFlagsFromCpuid(const CpuidWords& w) {
  // Without the system saving the 256-bit registers, neither AVX nor AVX2 may
  // be used, whatever the processor reports.
  const bool osSavesYmm = w.maxLeaf >= 1 && (w.leaf1Ecx & kLeaf1Osxsave) && (w.xcr0 & kXcr0SseAvx) == kXcr0SseAvx;
  if (!osSavesYmm) return 0;
  int32_t flags = 0;
  if (w.leaf1Ecx & kLeaf1Avx) flags |= CPU_FLAG_AVX;
  if (w.maxLeaf >= 7 && (w.leaf7Ebx & kLeaf7Avx2)) flags |= CPU_FLAG_AVX2;
  return flags;
}

int32_t cachedCpuFlags() {
  static const int32_t flags = cpuFlagsFromCpuid(readCpuid());
  return flags;
}

uint32_t usableFlags(uint32_t requested, int32_t cpuFlags) {
  if (!(static_cast<uint32_t>(cpuFlags) & CPU_FLAG_AVX2)) requested &= ~static_cast<uint32_t>(CPU_FLAG_AVX2);
  return requested;
}

}  // namespace overlay
