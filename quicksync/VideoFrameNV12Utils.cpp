/*
 * Copies video frames between NV12 and YV12, choosing the AVX-512, AVX2 or scalar routine from CPU
 * features that are probed once and cached. The frame-struct entry points do the dispatch, and the
 * raw-pointer overload wraps its arguments in two frame structs and goes through the same path.
 * Alongside sits a process-wide streaming threshold, derived from the cache size at static
 * initialization and replaceable at run time.
 */
#include "VideoFrameNV12Utils.h"

#include <cpuid.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
struct CpuFeatures {
  bool avx2, avx512, erms;
  CpuFeatures() {
    __builtin_cpu_init();
    avx2 = __builtin_cpu_supports("avx2");
    avx512 = __builtin_cpu_supports("avx512bw");
    // Enhanced REP MOVSB: CPUID leaf 7, sub-leaf 0, EBX bit 9.
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid_count returns 0 when leaf 7 is not available, so the flag stays false there
    // instead of testing meaningless bits.
    erms = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 9));
  }
};
const CpuFeatures& cpu() {
  // A function-local static is built on first use, so callers running during another file's static
  // initialization still get a filled-in object.
  static const CpuFeatures f;
  return f;
}
[[maybe_unused]] const CpuFeatures& kInitAtLoad = cpu();
}  // namespace

bool VideoFrameNV12Utils::isAVX2Supported() { return cpu().avx2; }
bool VideoFrameNV12Utils::isAVX512Supported() { return cpu().avx512; }

namespace {
// Bytes of the last-level cache: the largest cache the kernel lists for cpu0,
// else what the C library reports, else 32 MiB.
size_t lastLevelCacheBytes() {
  size_t best = 0;
  for (int index = 0; index < 8; ++index) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", index);
    FILE* f = std::fopen(path, "r");
    // Cache indexes are taken as contiguous, so the first one that cannot be opened ends the scan.
    if (!f) break;
    unsigned long value = 0;
    char unit = 0;
    const int got = std::fscanf(f, "%lu%c", &value, &unit);
    std::fclose(f);
    if (got < 1) continue;
    size_t bytes = value;
    // "32768K" gives 32768 << 10 = 33554432 bytes. Without a suffix the %c may pick up the
    // newline, which matches neither unit and leaves the number as plain bytes.
    if (got == 2 && (unit == 'K' || unit == 'k')) bytes = value << 10;
    if (got == 2 && (unit == 'M' || unit == 'm')) bytes = value << 20;
    if (bytes > best) best = bytes;
  }
  if (best == 0) {
    // sysconf can give 0 or -1 for an unknown size, hence the signed test before the cast.
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    best = l3 > 0 ? size_t(l3) : size_t(32) << 20;
  }
  return best;
}
// With the 32 MiB fallback this starts at 8 MiB.
std::atomic<size_t> gStreamingThreshold{lastLevelCacheBytes() / 4};
}  // namespace

bool nv12detail::fastStringCopy() { return cpu().erms; }

size_t nv12detail::streamingThreshold() { return gStreamingThreshold.load(std::memory_order_relaxed); }
// Returns the previous threshold, so a caller can restore it afterwards.
size_t nv12detail::setStreamingThreshold(size_t bytes) { return gStreamingThreshold.exchange(bytes); }

void VideoFrameNV12Utils::copyNV12toYV12_scalar(mc_frame_t* src, mc_frame_t* dst) {
  nv12detail::copyFrame<true>(src, dst, 0, nv12detail::noBlocks, nv12detail::copyBytesScalar);
}

void VideoFrameNV12Utils::copyYV12toNV12_scalar(mc_frame_t* src, mc_frame_t* dst) {
  nv12detail::copyFrame<false>(src, dst, 0, nv12detail::noBlocks, nv12detail::copyBytesScalar);
}

void VideoFrameNV12Utils::copyNV12toYV12(mc_frame_t* src, mc_frame_t* dst) {
  // Widest instruction set first, since a CPU with AVX-512 also reports AVX2 and would otherwise
  // stop at the narrower routine.
  if (isAVX512Supported()) return copyNV12toYV12_avx512(src, dst);
  if (isAVX2Supported()) return copyNV12toYV12_avx2(src, dst);
  copyNV12toYV12_scalar(src, dst);
}

void VideoFrameNV12Utils::copyYV12toNV12(mc_frame_t* src, mc_frame_t* dst) {
  if (isAVX512Supported()) return copyYV12toNV12_avx512(src, dst);
  if (isAVX2Supported()) return copyYV12toNV12_avx2(src, dst);
  copyYV12toNV12_scalar(src, dst);
}

uint32_t VideoFrameNV12Utils::copyNV12toYV12(uint8_t* srcY, uint8_t* srcUV, uint32_t srcPitch, uint32_t srcWidth,
                                             uint32_t srcHeight, uint8_t* dst, uint32_t dstStride,
                                             uint32_t dstWidth, uint32_t dstHeight) {
  mc_frame_t s{};
  s.width = srcWidth;
  s.height = srcHeight;
  s.plane[0] = srcY;
  s.plane[1] = srcUV;
  s.stride[0] = s.stride[1] = int32_t(srcPitch);
  mc_frame_t d{};
  d.width = dstWidth;
  d.height = dstHeight;
  d.plane[0] = dst;
  // The destination is one contiguous buffer: for stride 1920 and height 1080, plane 1 starts at
  // byte 2073600 and plane 2 another 518400 bytes later, each with stride 960.
  d.plane[1] = dst + uint32_t(dstStride * dstHeight);
  d.plane[2] = d.plane[1] + uint32_t(dstStride * dstHeight / 4);
  d.stride[0] = int32_t(dstStride);
  d.stride[1] = d.stride[2] = int32_t(dstStride / 2);
  copyNV12toYV12(&s, &d);
  return 0;
}
