// The AVX2 path of the overlay kernel, the stand-alone blend steps and the
// 16-wide row of the half-size downscale. This file alone is built with AVX2
// enabled; it uses no inline functions or templates shared with the rest of
// the library, so no AVX2 code can stand in for a baseline copy at link time.
#include <immintrin.h>

#include <cstring>

#include "overlay/overlay.h"

namespace overlay {

namespace {

constexpr uint8_t Z = 0x80;  // a shuffle index that zeroes its byte

const Avx2BlendTables kTables = {
    {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
    {0},
    {6, Z, 6, Z, 6, Z, 6, Z, 14, Z, 14, Z, 14, Z, 14, Z,
     6, Z, 6, Z, 6, Z, 6, Z, 14, Z, 14, Z, 14, Z, 14, Z},
    {2, Z, 3, Z, 0, Z, Z, Z, 2, Z, 3, Z, 1, Z, Z, Z,
     2, Z, 3, Z, 0, Z, Z, Z, 2, Z, 3, Z, 1, Z, Z, Z},
};

struct Regs {
  __m256i c255, zero, alphaPick, basePick;
};

static inline Regs loadTables(const Avx2BlendTables* t) {
  return {_mm256_load_si256(reinterpret_cast<const __m256i*>(t->c255)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(t->zero)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(t->alphaPick)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(t->basePick))};
}

// (overlay * alpha + base * (255 - alpha)) >> 8 in 16-bit lanes; the sum is
// at most 255 * 255 and fits a lane.
static inline __m256i blendWords(__m256i c255, __m256i alpha, __m256i ov, __m256i base) {
  const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(ov, alpha),
                                       _mm256_mullo_epi16(base, _mm256_sub_epi16(c255, alpha)));
  return _mm256_srli_epi16(sum, 8);
}

static inline __m256i blendBlock(const Regs& t, __m256i ovBytes, __m256i baseBytes) {
  const __m256i ov = _mm256_unpacklo_epi8(ovBytes, t.zero);
  const __m256i alpha = _mm256_shuffle_epi8(ov, t.alphaPick);
  const __m256i base = _mm256_shuffle_epi8(baseBytes, t.basePick);
  return blendWords(t.c255, alpha, ov, base);
}

static inline __m256i twoLanes(__m128i lo, __m128i hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

static inline __m128i load8(const uint8_t* p) {
  long long v;
  std::memcpy(&v, p, 8);
  return _mm_cvtsi64_si128(v);
}

static inline __m128i baseLane(const uint8_t* luma, uint8_t c1, uint8_t c2) {
  const uint32_t v = static_cast<uint32_t>(luma[0]) | static_cast<uint32_t>(luma[1]) << 8 |
                     static_cast<uint32_t>(c1) << 16 | static_cast<uint32_t>(c2) << 24;
  return _mm_cvtsi32_si128(static_cast<int>(v));
}

}  // namespace

const Avx2BlendTables& avx2BlendTables() { return kTables; }

namespace {

// One 2x2 block k of a row pair through the one-block step: the block's luma
// samples and its chroma samples are read, blended and written back.
static inline void blendOneBlock(const Regs& t, const uint8_t* o0, const uint8_t* o1, uint8_t* l0, uint8_t* l1,
                                 uint8_t* c1, uint8_t* c2, uint32_t k) {
  const __m256i ov = twoLanes(load8(o0 + 8 * k), load8(o1 + 8 * k));
  const __m256i base = twoLanes(baseLane(l0 + 2 * k, c1[k], c2[k]), baseLane(l1 + 2 * k, c1[k], c2[k]));
  const __m256i res = blendBlock(t, ov, base);
  l0[2 * k] = static_cast<uint8_t>(_mm256_extract_epi16(res, 2));
  l0[2 * k + 1] = static_cast<uint8_t>(_mm256_extract_epi16(res, 6));
  l1[2 * k] = static_cast<uint8_t>(_mm256_extract_epi16(res, 10));
  l1[2 * k + 1] = static_cast<uint8_t>(_mm256_extract_epi16(res, 14));
  const uint32_t sum1 = _mm256_extract_epi16(res, 0) + _mm256_extract_epi16(res, 4) + _mm256_extract_epi16(res, 8) +
                        _mm256_extract_epi16(res, 12);
  const uint32_t sum2 = _mm256_extract_epi16(res, 1) + _mm256_extract_epi16(res, 5) + _mm256_extract_epi16(res, 9) +
                        _mm256_extract_epi16(res, 13);
  c1[k] = static_cast<uint8_t>(sum1 >> 2);
  c2[k] = static_cast<uint8_t>(sum2 >> 2);
}

// ---- the wide step: 16 blocks (32 pixels of two rows) at a time.
//
// Byte order "B" of a 32-pixel row inside one register: the low 128-bit lane
// holds pixels 0-3, 8-11, 16-19, 24-27, the high lane 4-7, 12-15, 20-23,
// 28-31. The frame's luma row is brought into it with one dword permute and
// back with its inverse. Widening B's low (high) 8 bytes of each lane gives
// the words of pixels 0-3, 8-11 | 4-7, 12-15 ("lo") and 16-19, 24-27 |
// 20-23, 28-31 ("hi"), so the two pixels of a block stay neighbours; every
// blended sample is a word of "lo" or "hi".
//
// Each sample is blended with one multiply-add of byte pairs: with alpha a,
// overlay value o and base b, (a, 255 - a) unsigned against (o - 128, b - 128)
// signed gives o*a + b*(255 - a) - 128*255 exactly (the sum lies within
// [-32640, 32385], so nothing saturates). The one-block step's
// (o*a + b*(255 - a)) >> 8 is then (sum + 128*255) >> 8 = ((sum + 128) >> 8)
// + 127, and (sum + 128) >> 8 (arithmetic) is one rounding multiply of the
// sum by 128: ((sum*128 >> 14) + 1) >> 1. So each term leaves the multiplier
// as its result minus 127, with no add and no shift (a shift competes with
// the shuffles, which bound the wide step); the 127 is added once per packed
// luma row and once per chroma block sum (4 terms: 508).

struct WideRegs {
  __m256i split;         // in-lane: each pixel quad to c1 x4, c2 x4, luma x4, alpha x4
  __m256i splitSwapped;  // the same with luma and alpha swapped: c1, c2, alpha, luma
  __m256i toB;           // dword permute, natural order to B
  __m256i fromB;         // its inverse
  __m256i chromaPick;    // a block's chroma bytes (C1 and C2) under each of its pixels
  __m256i bias;          // 0x80 bytes: unsigned to signed
  __m256i inverse;       // 0xFF bytes: alpha to 255 - alpha
  __m256i round;         // 128 in 16-bit lanes: sum to (sum + 128) >> 8
  __m256i lumaOffset;    // 127 bytes: a packed luma result minus 127 to the result
  __m256i blockOffset;   // 4 * 127 in 16-bit lanes, for the block sums
  __m256i ones;          // 1 in 16-bit lanes, for the pair sums
  __m256i blockOrder;    // in-lane: block averages 0,1,4,5,.. | 2,3,6,7,.. to 0-15
};

static inline WideRegs wideRegs() {
  return {_mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                           0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15),
          _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 3, 7, 11, 15, 2, 6, 10, 14,  //
                           0, 4, 8, 12, 1, 5, 9, 13, 3, 7, 11, 15, 2, 6, 10, 14),
          _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7),
          _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7),
          _mm256_setr_epi8(0, 0, 1, 1, 4, 4, 5, 5, 8, 8, 9, 9, 12, 12, 13, 13,  //
                           2, 2, 3, 3, 6, 6, 7, 7, 10, 10, 11, 11, 14, 14, 15, 15),
          _mm256_set1_epi8(static_cast<char>(0x80)),
          _mm256_set1_epi8(static_cast<char>(0xFF)),
          _mm256_set1_epi16(128),
          _mm256_set1_epi8(127),
          _mm256_set1_epi16(4 * 127),
          _mm256_set1_epi16(1),
          _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                           0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15)};
}

// 32 packed pixels after one round of shuffles: four in-lane byte shuffles
// put each pixel quad's components into dwords (c1, c2, luma, alpha for
// pixels 0-7 and 8-15, c1, c2, alpha, luma for 16-23 and 24-31), one round of
// dword unpacks pairs the quads. Per 128-bit lane:
//   chroma01: c1 of 8 pixels of "lo" (low 8 bytes), c2 of them (high 8)
//   chroma23: the same for "hi"
//   rest01:   luma of "lo" (low 8 bytes), alpha of "lo" (high 8)
//   rest23:   alpha of "hi" (low 8 bytes), luma of "hi" (high 8)
// so a byte unpack with the matching bases makes the maddubs pairs directly,
// without the second unpack round that full B-order planes would take. The
// chroma quads are already biased to signed.
struct Components {
  __m256i chroma01, chroma23, rest01, rest23;
};

static inline Components splitPixels(const WideRegs& w, const uint8_t* o) {
  const __m256i v0 = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(o)), w.split);
  const __m256i v1 = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + 32)), w.split);
  const __m256i v2 = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + 64)), w.splitSwapped);
  const __m256i v3 = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + 96)), w.splitSwapped);
  return {_mm256_xor_si256(_mm256_unpacklo_epi32(v0, v1), w.bias),
          _mm256_xor_si256(_mm256_unpacklo_epi32(v2, v3), w.bias), _mm256_unpackhi_epi32(v0, v1),
          _mm256_unpackhi_epi32(v2, v3)};
}

// The blended words of 16 samples, each minus 127 (in [-127, 127]): weights
// are (a, 255 - a) byte pairs, values (o - 128, b - 128) byte pairs.
static inline __m256i blendPairs(const WideRegs& w, __m256i weights, __m256i values) {
  return _mm256_mulhrs_epi16(_mm256_maddubs_epi16(weights, values), w.round);
}

struct Halves {
  __m256i lo, hi;
};

// One row of the wide step: its 32 luma samples blended and stored, its
// chroma terms returned (words, lo and hi) for the block sums.
struct ChromaTerms {
  Halves c1, c2;
};

// base01, base23: per lane the C1 bases under the "lo" ("hi") pixels (low 8
// bytes) and the C2 bases under them (high 8), biased.
static inline ChromaTerms blendRow(const WideRegs& w, const uint8_t* o, uint8_t* luma, __m256i base01,
                                   __m256i base23) {
  const Components px = splitPixels(w, o);
  const Halves weights = {_mm256_unpackhi_epi8(px.rest01, _mm256_xor_si256(px.rest01, w.inverse)),
                          _mm256_unpacklo_epi8(px.rest23, _mm256_xor_si256(px.rest23, w.inverse))};

  // Overlay and frame luma paired first and then biased: two xors, not three.
  const __m256i frameLuma =
      _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma)), w.toB);
  const Halves y = {
      blendPairs(w, weights.lo, _mm256_xor_si256(_mm256_unpacklo_epi8(px.rest01, frameLuma), w.bias)),
      blendPairs(w, weights.hi, _mm256_xor_si256(_mm256_unpackhi_epi8(px.rest23, frameLuma), w.bias))};
  // Packed with signed saturation (nothing saturates), then 127 added back.
  const __m256i lumaOut = _mm256_add_epi8(_mm256_packs_epi16(y.lo, y.hi), w.lumaOffset);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma), _mm256_permutevar8x32_epi32(lumaOut, w.fromB));

  return {{blendPairs(w, weights.lo, _mm256_unpacklo_epi8(px.chroma01, base01)),
           blendPairs(w, weights.hi, _mm256_unpacklo_epi8(px.chroma23, base23))},
          {blendPairs(w, weights.lo, _mm256_unpackhi_epi8(px.chroma01, base01)),
           blendPairs(w, weights.hi, _mm256_unpackhi_epi8(px.chroma23, base23))}};
}

// The 16 block averages of one chroma plane: the four terms of each block
// (two neighbouring words of each row) summed and shifted right by 2, as
// words of blocks 0,1,4,5,8,9,12,13 | 2,3,6,7,10,11,14,15.
static inline __m256i blockAverages(const WideRegs& w, const Halves& row0, const Halves& row1) {
  // The terms are results minus 127: the sums are 508 low, within [-508, 508].
  const __m256i lo = _mm256_madd_epi16(_mm256_add_epi16(row0.lo, row1.lo), w.ones);
  const __m256i hi = _mm256_madd_epi16(_mm256_add_epi16(row0.hi, row1.hi), w.ones);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(lo, hi), w.blockOffset), 2);
}

// The chroma bases of blendRow for the 16 blocks at c1 and c2: the samples
// are loaded into both lanes at once (a broadcast load costs no shuffle),
// blocks 0-7 (8-15) of both planes brought into one register, biased and
// spread under the pixels.
struct ChromaBases {
  __m256i base01, base23;
};

static inline ChromaBases chromaBases(const WideRegs& w, const uint8_t* c1, const uint8_t* c2) {
  const __m256i p1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c1)));
  const __m256i p2 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c2)));
  return {_mm256_shuffle_epi8(_mm256_xor_si256(_mm256_unpacklo_epi64(p1, p2), w.bias), w.chromaPick),
          _mm256_shuffle_epi8(_mm256_xor_si256(_mm256_unpackhi_epi64(p1, p2), w.bias), w.chromaPick)};
}

static inline void blendSixteenBlocks(const WideRegs& w, const uint8_t* o0, const uint8_t* o1, uint8_t* l0,
                                      uint8_t* l1, uint8_t* c1, uint8_t* c2) {
  // Every chroma term is blended against the chroma samples as they were
  // before the blocks: both rows read them before either is written.
  const ChromaBases bases = chromaBases(w, c1, c2);
  const ChromaTerms row0 = blendRow(w, o0, l0, bases.base01, bases.base23);
  const ChromaTerms row1 = blendRow(w, o1, l1, bases.base01, bases.base23);
  const __m256i averages = _mm256_packus_epi16(blockAverages(w, row0.c1, row1.c1), blockAverages(w, row0.c2, row1.c2));
  // Lane 0 holds blocks 0,1,4,5,8,9,12,13 of C1 then of C2, lane 1 the
  // blocks between: one qword permute gathers each plane into a lane, one
  // byte shuffle puts its blocks in order.
  const __m256i planes = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(averages, 0xD8), w.blockOrder);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c1), _mm256_castsi256_si128(planes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c2), _mm256_extracti128_si256(planes, 1));
}

}  // namespace

namespace {

// Where row pair r of the overlay and of the frame's three planes begin.
struct RowPair {
  const uint8_t *o0, *o1;
  uint8_t *l0, *l1, *c1, *c2;
};

class Placement {
 public:
  Placement(int32_t x, int32_t y, const ScalerFrame* overlay, const ScalerFrame* frame)
      : s_(static_cast<uint32_t>(frame->stride)),
        cs_(s_ / 2),
        ux_(static_cast<uint32_t>(x)),
        uy_(static_cast<uint32_t>(y)),
        luma_(frame->data),
        c1_(luma_ + s_ * static_cast<uint32_t>(frame->height)),
        c2_(c1_ + s_ * static_cast<uint32_t>(frame->height) / 4),
        overlay_(overlay->data),
        overlayStride_(overlay->stride),
        blocks(overlay->width > 0 ? (static_cast<uint32_t>(overlay->width) + 1) / 2 : 0) {}

  RowPair at(uint32_t r) const {
    uint8_t* l0 = luma_ + (uy_ + r) * s_ + ux_;
    const uint8_t* o0 = overlay_ + static_cast<intptr_t>(r) * overlayStride_;
    const uint32_t chroma = (r / 2 + uy_ / 2) * cs_ + ux_ / 2;
    return {o0, o0 + overlayStride_, l0, l0 + s_, c1_ + chroma, c2_ + chroma};
  }

 private:
  uint32_t s_, cs_, ux_, uy_;
  uint8_t *luma_, *c1_, *c2_;
  const uint8_t* overlay_;
  int32_t overlayStride_;

 public:
  const uint32_t blocks;  // ceil(width / 2) per row pair
};

}  // namespace

void overlayRowsAvx2OneBlock(uint32_t rowStart, uint32_t rowEnd, int32_t x, int32_t y, const ScalerFrame* overlay,
                             const ScalerFrame* frame) {
  const Placement place(x, y, overlay, frame);
  const Regs t = loadTables(&kTables);
  for (uint32_t r = rowStart; r < rowEnd; r += 2) {
    if (place.blocks == 0) continue;
    const RowPair p = place.at(r);
    for (uint32_t k = 0; k < place.blocks; ++k) {
      blendOneBlock(t, p.o0, p.o1, p.l0, p.l1, p.c1, p.c2, k);
      _mm256_zeroupper();
    }
  }
}

void overlayRowsAvx2(uint32_t rowStart, uint32_t rowEnd, int32_t x, int32_t y, const ScalerFrame* overlay,
                     const ScalerFrame* frame) {
  const Placement place(x, y, overlay, frame);
  const Regs t = loadTables(&kTables);
  const WideRegs w = wideRegs();
  for (uint32_t r = rowStart; r < rowEnd; r += 2) {
    if (place.blocks == 0) continue;
    const RowPair p = place.at(r);
    // The last pair fetches its own bytes again: nothing beyond the rows.
    const RowPair n = r + 2 < rowEnd ? place.at(r + 2) : p;
    uint32_t k = 0;
    for (; place.blocks - k >= 16; k += 16) {
      // The bytes of the next row pair under these 16 blocks: its two overlay
      // rows (128 bytes each), its luma rows (32 bytes each) and its chroma
      // samples. Fetched a row pair ahead, they arrive while this pair is
      // blended, so a frame larger than the cache does not wait for memory at
      // every step. (Written here, not in a helper: GCC drops calls of a
      // function that does nothing but prefetch.)
      _mm_prefetch(reinterpret_cast<const char*>(n.o0 + 8 * k), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(n.o0 + 8 * k + 64), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(n.o1 + 8 * k), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(n.o1 + 8 * k + 64), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(n.l0 + 2 * k), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(n.l1 + 2 * k), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(n.c1 + k), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(n.c2 + k), _MM_HINT_T0);
      blendSixteenBlocks(w, p.o0 + 8 * k, p.o1 + 8 * k, p.l0 + 2 * k, p.l1 + 2 * k, p.c1 + k, p.c2 + k);
    }
    for (; k < place.blocks; ++k) blendOneBlock(t, p.o0, p.o1, p.l0, p.l1, p.c1, p.c2, k);
  }
  // Once per call: the wide step keeps the upper halves for its whole run.
  _mm256_zeroupper();
}

void blendStepAvx2(const Avx2BlendTables* tables, const uint8_t overlay[32], const uint8_t base[32],
                   uint16_t out[16]) {
  const Regs t = loadTables(tables);
  const __m256i res = blendBlock(t, _mm256_load_si256(reinterpret_cast<const __m256i*>(overlay)),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(base)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), res);
  _mm256_zeroupper();
}

void blendStepAvx2(const uint16_t c255[16], const uint16_t alpha[16], const uint16_t overlay[16],
                   const uint16_t base[16], uint16_t out[16]) {
  const __m256i res = blendWords(_mm256_load_si256(reinterpret_cast<const __m256i*>(c255)),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(alpha)),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(overlay)),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(base)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), res);
  _mm256_zeroupper();
}

void downscaleRow16Avx2(const uint8_t* row0, const uint8_t* row1, uint8_t* out) {
  const __m256i mask = _mm256_set1_epi16(0x00FF);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1));
  // Even and odd bytes of each row added in 16-bit lanes, then the two rows.
  const __m256i sa = _mm256_add_epi16(_mm256_and_si256(a, mask), _mm256_srli_epi16(a, 8));
  const __m256i sb = _mm256_add_epi16(_mm256_and_si256(b, mask), _mm256_srli_epi16(b, 8));
  const __m256i avg = _mm256_srli_epi16(_mm256_add_epi16(sa, sb), 2);
  // Pack per lane, then bring the two lanes' 8 bytes together.
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(avg, avg), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  _mm256_zeroupper();
}

}  // namespace overlay
