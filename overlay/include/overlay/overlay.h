// The overlay plug-in's own operations: the 4:2:0 overlay kernel with its
// scalar and AVX2 paths, the processor report, the half-size downscale, the
// vector dump and the stand-alone benchmark entry. None of these is exported;
// the host sees only the four qarvoVideoScaler_ entries.
#pragma once

#include <cstdint>

#include "qarvo/export.h"
#include "qarvo/plugin_overlay.h"

// The plug-in's four exports (scaler family, overlay only).
QARVO_EXPORT int32_t qarvoVideoScaler_isAvailable(void);
QARVO_EXPORT int32_t qarvoVideoScaler_create(PluginVideoHandle* out);
QARVO_EXPORT int32_t qarvoVideoScaler_destroy(PluginVideoHandle handle);
QARVO_EXPORT int32_t qarvoVideoScaler_overlayFrame(PluginVideoHandle handle, uint32_t flags, int32_t x, int32_t y,
                                                   ScalerFrame* overlay, ScalerFrame* frame);

namespace overlay {

// s / 255 truncated for every 32-bit s: the high 32 bits of s * 0x80808081,
// shifted right by 7.
inline uint32_t divideBy255(uint32_t s) {
  return static_cast<uint32_t>((static_cast<uint64_t>(s) * 0x80808081u) >> 32) >> 7;
}

// Blends the overlay onto the frame, in place, in 2x2 blocks, for row pairs
// r = rowStart, rowStart + 2, ... while r < rowEnd. CPU_FLAG_AVX2 in flags
// selects the AVX2 path (dividing by 256); otherwise the scalar path divides
// by 255 exactly. The handle and the other flag bits are not read.
// Nothing is checked: x, y >= 0, and the overlay with its sizes raised to the
// next even number lies inside the frame (see clipOverlay).
int32_t overlayPlanar420(uint32_t rowStart, uint32_t rowEnd, PluginVideoHandle handle, uint32_t flags, int32_t x,
                         int32_t y, const ScalerFrame* overlay, const ScalerFrame* frame);

// The scalar path alone (also the fallback of overlayPlanar420).
void overlayRowsScalar(uint32_t rowStart, uint32_t rowEnd, int32_t x, int32_t y, const ScalerFrame* overlay,
                       const ScalerFrame* frame);
// The AVX2 path alone; only on a processor (and system) that supports AVX2.
// It blends 16 blocks (32 pixels of two rows) per step and the blocks left
// over at the end of a row one at a time, writing exactly the bytes of the
// one-block form below.
void overlayRowsAvx2(uint32_t rowStart, uint32_t rowEnd, int32_t x, int32_t y, const ScalerFrame* overlay,
                     const ScalerFrame* frame);
// The AVX2 path one block per step, the upper register halves cleared after
// each block: the reference the wide path is checked against.
void overlayRowsAvx2OneBlock(uint32_t rowStart, uint32_t rowEnd, int32_t x, int32_t y, const ScalerFrame* overlay,
                             const ScalerFrame* frame);

// The part of an overlay call that lies inside the frame: the overlay record
// to blend (data moved past the columns and rows left or above the frame,
// sizes cut to the whole 2x2 blocks that fit) and its position. `empty` when
// nothing of the overlay lands on the frame.
struct ClippedOverlay {
  bool empty = true;
  ScalerFrame overlay{};
  int32_t x = 0;
  int32_t y = 0;
};
ClippedOverlay clipOverlay(int32_t x, int32_t y, const ScalerFrame& overlay, const ScalerFrame& frame);

// The four constant tables of the AVX2 blend step, each the same 16-byte
// pattern in both 128-bit lanes.
struct alignas(32) Avx2BlendTables {
  alignas(32) uint16_t c255[16];      // 16-bit lanes of 255
  alignas(32) uint8_t zero[32];       // zero bytes, for widening
  alignas(32) uint8_t alphaPick[32];  // each pixel's alpha into its four lanes
  alignas(32) uint8_t basePick[32];   // (C1, C2, luma, 0) under (c1, c2, luma, alpha)
};
const Avx2BlendTables& avx2BlendTables();

// One AVX2 blend step of a block. overlay: the 8 bytes of the block's upper
// row at bytes 0..7, the lower row's at 16..23; base: per 128-bit lane the
// row's two luma samples, then the C1 and the C2 sample (bytes 0..3, 16..19).
// out: the 16 words (overlay * alpha + base * (255 - alpha)) >> 8. All four
// areas 32-byte aligned. Only on an AVX2 processor.
void blendStepAvx2(const Avx2BlendTables* tables, const uint8_t overlay[32], const uint8_t base[32], uint16_t out[16]);
// The word form: out = (overlay * alpha + base * (c255 - alpha)) >> 8 per lane.
void blendStepAvx2(const uint16_t c255[16], const uint16_t alpha[16], const uint16_t overlay[16],
                   const uint16_t base[16], uint16_t out[16]);

// The processor report. CpuidWords are the words isAvailable reads; the
// result is a pure function of them.
struct CpuidWords {
  uint32_t maxLeaf = 0;   // leaf 0 EAX
  uint32_t leaf1Ecx = 0;  // leaf 1 ECX (bit 27 OSXSAVE, bit 28 AVX)
  uint32_t leaf7Ebx = 0;  // leaf 7 sub-leaf 0 EBX (bit 5 AVX2)
  uint64_t xcr0 = 0;      // XGETBV(0), read only when OSXSAVE is set
};
CpuidWords readCpuid();
int32_t cpuFlagsFromCpuid(const CpuidWords& words);
// This processor's flags, read once.
int32_t cachedCpuFlags();
// The flags overlayFrame acts on: CPU_FLAG_AVX2 only when the processor (and
// system) has it, so a host that passes it anyway gets the scalar path rather
// than an illegal instruction.
uint32_t usableFlags(uint32_t requested, int32_t cpuFlags);

// 2:1 box downscale of a planar 4:2:0 frame: the destination's width, height
// and stride drive the loops; the source's stride and height place its planes.
int32_t downscaleHalfPlanar420(void* unused1, void* unused2, void* unused3, const ScalerFrame* source,
                               const ScalerFrame* destination);
// 16 luma outputs of one row (32 source bytes of each of two rows), AVX2.
void downscaleRow16Avx2(const uint8_t* row0, const uint8_t* row1, uint8_t* out);

// Prints the 32 bytes at v as "%02x ", with "- " before bytes 8, 16 and 24.
void dumpVector256(const uint8_t* v);

// The stand-alone benchmark of the overlay kernel on 1920x1080.
int benchmarkMain(int argc, char** argv);

// benchmarkMain with the kernel it times given, for tests.
using OverlayKernel = int32_t (*)(uint32_t, uint32_t, PluginVideoHandle, uint32_t, int32_t, int32_t,
                                  const ScalerFrame*, const ScalerFrame*);
int benchmarkMainWith(int argc, char** argv, OverlayKernel kernel);

// Nanoseconds of a monotonic clock (the performance counter on Windows).
uint64_t monotonicNanoseconds();

}  // namespace overlay
