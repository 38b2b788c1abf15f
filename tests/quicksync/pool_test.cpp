// The plug-in linked in directly, on the stand-ins: a pool whose mapping
// stopped part way, and a second initialize.
#include <gtest/gtest.h>

#include <cstdlib>

#include "QuickSyncDecodeSession.h"
#include "QuickSyncUtils.h"
#include "SysMemAllocator.h"
#include "support.h"

extern "C" {
// With C linkage the parameter list is no part of the symbol, so the linker accepts a declaration
// here that differs from the definition; the two have to be changed together.
int32_t qarvoVideoDecoder_create(PluginVideoHandle* out);
int32_t qarvoVideoDecoder_destroy(PluginVideoHandle h);
int32_t qarvoVideoDecoder_initialize(PluginVideoHandle h);
int32_t qarvoVideoDecoder_decodeCodecConfig(PluginVideoHandle h, const uint8_t* buf, uint32_t offset, uint32_t len);
int32_t qarvoVideoDecoder_addFrame(PluginVideoHandle h, const uint8_t* buf, uint32_t offset, uint32_t len,
                                   int64_t timecode, uint32_t frameType);
int32_t qarvoVideoDecoder_decode2(PluginVideoHandle h, uint32_t* flags, bool flush);
int32_t qarvoVideoDecoder_getDecodedFrame(PluginVideoHandle h, uint8_t* dst, uint32_t dstStride, uint32_t* ioWidth,
                                          uint32_t* ioHeight, uint32_t* frameType, int64_t* frameFlags,
                                          int64_t* timecode);
}

using namespace qsvtest;

namespace {

const int kXvfb = (registerXvfbEnvironment(), 0);

// Maps the first `mapped` frames of a pool, then fails.
class PartlyMapping : public SysMemFrameAllocator {
 public:
  explicit PartlyMapping(int mapped) : left_(mapped) {}
  // Counts calls, not distinct frames: with mapped = 2 the first two go through to the base class
  // and later ones fail, across whatever pools the same allocator serves. Nothing gives a count
  // back.
  mfxStatus LockFrame(mfxMemId mid, mfxFrameData* data) override {
    if (left_-- <= 0) return MFX_ERR_LOCK_MEMORY;
    return SysMemFrameAllocator::LockFrame(mid, data);
  }

 private:
  int left_;
};

// Refuses every pool.
class NoFrames : public SysMemFrameAllocator {
 public:
  mfxStatus AllocImpl(mfxFrameAllocRequest*, mfxFrameAllocResponse*) override { return MFX_ERR_MEMORY_ALLOC; }
};

// Takes frames until a call leaves tc negative, which is why tc is set to -1 again on each pass;
// the return value is not looked at. The buffer is one tightly packed YV12 frame, 320 * 240 * 3 /
// 2 = 115200 bytes for the clips here.
void readAll(PluginVideoHandle h, uint32_t w, uint32_t hh, std::vector<std::vector<uint8_t>>* out) {
  for (;;) {
    std::vector<uint8_t> buf(size_t(w) * hh * 3 / 2);
    uint32_t ioW = w, ioH = hh, type = 0;
    int64_t flags = 0, tc = -1;
    qarvoVideoDecoder_getDecodedFrame(h, buf.data(), w, &ioW, &ioH, &type, &flags, &tc);
    if (tc < 0) return;
    out->push_back(std::move(buf));
  }
}

// Every unit of the clip, each followed by decode calls until one reports
// 0x01; frames are read out after every unit whose index + 1 is a multiple
// of readEvery. keep holds the host's buffers.
void feedAll(PluginVideoHandle h, const Clip& clip, size_t readEvery, std::vector<std::vector<uint8_t>>* keep,
             std::vector<std::vector<uint8_t>>* got) {
  for (size_t i = 0; i < clip.units.size(); ++i) {
    // keep is indexed, not grown, so the caller sizes it to the number of units beforehand;
    // earlier buffers then stay put while later units are added.
    clip.lengthPrefixed(i, 4, &(*keep)[i]);
    qarvoVideoDecoder_addFrame(h, (*keep)[i].data(), 0, uint32_t((*keep)[i].size()), clip.units[i].ptsMs,
                               clip.units[i].frameType);
    for (int guard = 0; guard < 16; ++guard) {
      uint32_t flags = 0;
      qarvoVideoDecoder_decode2(h, &flags, false);
      // Reading comes before the flag check, so the frames of the last decode call are fetched as
      // well. With readEvery = 3, units 0 and 1 leave their frames waiting and unit 2 reads after
      // each of its calls.
      if ((i + 1) % readEvery == 0) readAll(h, 320, 240, got);
      if (flags & 0x01) break;
    }
  }
}

}  // namespace

TEST(PartlyMappedPool, OnlyTheMappedSurfacesAreHandedToTheDecoder) {
  resetStandIns();
  ClipSpec spec;
  spec.name = "partial";
  const Clip clip = makeClip(spec);
  const std::vector<Yv12Frame> want = referenceDecode(clip);
  PluginVideoHandle h = nullptr;
  ASSERT_EQ(0, qarvoVideoDecoder_create(&h));
  ASSERT_EQ(0, qarvoVideoDecoder_initialize(h));
  auto* s = static_cast<QuickSyncDecodeSession*>(h);
  // The swap has to come before decodeCodecConfig, where the pool is allocated and mapped. The new
  // allocator was not there for initialize, so it gets its own Init here.
  delete s->frameAllocator;
  s->frameAllocator = new PartlyMapping(2);
  ASSERT_EQ(MFX_ERR_NONE, s->frameAllocator->Init(nullptr));
  const std::vector<uint8_t> record = clip.avcRecord(4);
  const int32_t st = qarvoVideoDecoder_decodeCodecConfig(h, record.data(), 0, uint32_t(record.size()));
  EXPECT_EQ(quickSyncComposite(MFX_ERR_LOCK_MEMORY, QuickSyncFailureStep_Memory), st);
  // More frames than the two mapped ones prove that mapping stopped part way, not at the end of a
  // small pool.
  ASSERT_GT(s->surfaceSets.back()->response.NumFrameActual, 2);
  std::vector<std::vector<uint8_t>> keep(clip.units.size()), got;
  // Frames wait for three units, so the decoder runs out of mapped surfaces.
  feedAll(h, clip, 3, &keep, &got);
  for (int guard = 0; guard < 32; ++guard) {
    uint32_t flags = 0;
    qarvoVideoDecoder_decode2(h, &flags, true);
    readAll(h, 320, 240, &got);
  }
  qarvoVideoDecoder_destroy(h);
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
  // Fewer surfaces than the decoder asked for may stop decoding early, but
  // every frame that comes out is right.
  ASSERT_GT(got.size(), 0u);
  // Compared by position: output may end early, but a frame missing in the middle would shift the
  // rest and fail.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(want[i].bytes == got[i]) << "frame " << i;
}

// A host that flushes without reading its frames out until every surface
// holds one: the flush returns with the frames that are ready and does not
// stop the instance; read out, the next flushes give the rest.
struct FullFlushCase {
  const char* name;
  int mapped;
  bool deinterlace;
};
void PrintTo(const FullFlushCase& c, std::ostream* os) { *os << c.name; }
class FlushIntoAFullPool : public testing::TestWithParam<FullFlushCase> {};

TEST_P(FlushIntoAFullPool, ReturnsTheReadyFramesAndGoesOnAfterTheyAreRead) {
  const FullFlushCase& c = GetParam();
  resetStandIns();
  ClipSpec spec;
  spec.name = c.deinterlace ? "fullflush_tff" : "fullflush";
  spec.bframes = 3;
  spec.interlaced = c.deinterlace ? 1 : 0;
  const Clip clip = makeClip(spec);
  std::vector<Yv12Frame> want = referenceDecode(clip);
  if (c.deinterlace)
    for (Yv12Frame& f : want) f = lineBlend(f);
  PluginVideoHandle h = nullptr;
  ASSERT_EQ(0, qarvoVideoDecoder_create(&h));
  auto* s = static_cast<QuickSyncDecodeSession*>(h);
  s->deinterlace = c.deinterlace;
  ASSERT_EQ(0, qarvoVideoDecoder_initialize(h));
  delete s->frameAllocator;
  s->frameAllocator = new PartlyMapping(c.mapped);
  ASSERT_EQ(MFX_ERR_NONE, s->frameAllocator->Init(nullptr));
  const std::vector<uint8_t> record = clip.avcRecord(4);
  // The status is left unchecked: a partly mapped pool can make this call report an error, as
  // PartlyMappedPool expects, and decoding is meant to go on regardless.
  qarvoVideoDecoder_decodeCodecConfig(h, record.data(), 0, uint32_t(record.size()));
  std::vector<std::vector<uint8_t>> keep(clip.units.size()), got;
  feedAll(h, clip, 1, &keep, &got);
  ASSERT_FALSE(s->stopped) << "the pool is large enough for a host that reads at once";
  uint32_t flags = 0;
  // One flush more than there are mapped frames, with nothing read in between: 3 for the decoder
  // case, 4 for the deinterlacer. flags is cleared each time, so the check below sees the last
  // flush alone.
  for (int k = 0; k < c.mapped + 1; ++k) {
    flags = 0;
    qarvoVideoDecoder_decode2(h, &flags, true);
  }
  EXPECT_FALSE(s->stopped) << "a flush into a full pool stopped the instance";
  EXPECT_EQ(0x07u, flags) << "frames are ready";
  for (int guard = 0; guard < 64; ++guard) {
    readAll(h, 320, 240, &got);
    // Taken after the first read, so the count grows only by what this flush brings out. The loop
    // ends early when a flush adds no frame and also reports 0x01; one of the two alone is not
    // enough.
    const size_t before = got.size();
    flags = 0;
    qarvoVideoDecoder_decode2(h, &flags, true);
    readAll(h, 320, 240, &got);
    if (got.size() == before && (flags & 0x01)) break;
  }
  qarvoVideoDecoder_destroy(h);
  EXPECT_EQ(0u, mfx().misuse_count()) << mfx().lastMisuse();
  // Unlike the partly mapped pool above, the full count is required: flushing while the pool is
  // full may delay frames but not lose them.
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(want[i].bytes == got[i]) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Stages, FlushIntoAFullPool,
                         testing::Values(FullFlushCase{"decoder", 2, false}, FullFlushCase{"deinterlacer", 3, true}),
                         [](const testing::TestParamInfo<FullFlushCase>& i) { return std::string(i.param.name); });

TEST(Initialize, SecondCallKeepsTheFirstCallsObjects) {
  resetStandIns();
  PluginVideoHandle h = nullptr;
  ASSERT_EQ(0, qarvoVideoDecoder_create(&h));
  auto* s = static_cast<QuickSyncDecodeSession*>(h);
  s->deinterlace = true;
  ASSERT_EQ(0, qarvoVideoDecoder_initialize(h));
  // Plain copies of the pointers: a second call that built new objects over the old ones would
  // show as a changed address.
  MFXVideoDECODE* decoder = s->decoder;
  MFXVideoVPP* vpp = s->vpp;
  mfxU8* data = s->bitstream.Data;
  SysMemFrameAllocator* allocator = s->frameAllocator;
  ASSERT_EQ(0, qarvoVideoDecoder_initialize(h));
  EXPECT_EQ(decoder, s->decoder);
  EXPECT_EQ(vpp, s->vpp);
  EXPECT_EQ(data, s->bitstream.Data);
  EXPECT_EQ(allocator, s->frameAllocator);
  qarvoVideoDecoder_destroy(h);  // under the sanitizer, nothing leaks
}

TEST(PoolAllocation, FailureIsReportedAndDecodingRefused) {
  resetStandIns();
  ClipSpec spec;
  spec.name = "nopool";
  const Clip clip = makeClip(spec);
  PluginVideoHandle h = nullptr;
  ASSERT_EQ(0, qarvoVideoDecoder_create(&h));
  ASSERT_EQ(0, qarvoVideoDecoder_initialize(h));
  auto* s = static_cast<QuickSyncDecodeSession*>(h);
  delete s->frameAllocator;
  s->frameAllocator = new NoFrames;
  ASSERT_EQ(MFX_ERR_NONE, s->frameAllocator->Init(nullptr));
  const std::vector<uint8_t> record = clip.avcRecord(4);
  EXPECT_EQ(quickSyncComposite(MFX_ERR_MEMORY_ALLOC, QuickSyncFailureStep_Memory),
            qarvoVideoDecoder_decodeCodecConfig(h, record.data(), 0, uint32_t(record.size())));
  EXPECT_TRUE(s->surfaceSets.empty());  // the refused pool is not kept (nor leaked)
  std::vector<uint8_t> unit;
  clip.lengthPrefixed(0, 4, &unit);
  qarvoVideoDecoder_addFrame(h, unit.data(), 0, uint32_t(unit.size()), 0, 1);
  // 0x40 is set in advance to tell whether decode2 adds to flags or overwrites it: 0x40 | 0x01 =
  // 0x41.
  uint32_t flags = 0x40;
  qarvoVideoDecoder_decode2(h, &flags, false);
  EXPECT_EQ(0x41u, flags) << "refused: 0x01 added, the caller's bits kept";
  // The refused unit must not stay queued, and the count below shows that it did not reach the
  // runtime's decoder either.
  EXPECT_TRUE(s->pendingPieces.empty());
  EXPECT_EQ(0u, mfx().count("MFXVideoDECODE_DecodeFrameAsync"));
  qarvoVideoDecoder_destroy(h);
}

TEST(QuickSyncUtils, AvailableForAHardwareImplementationOnly) {
  resetStandIns();
  uint32_t major = 0, minor = 0;
  EXPECT_TRUE(QuickSyncUtils::isQuickSyncAvailable(&major, &minor));
  EXPECT_EQ(1u, major);
  EXPECT_EQ(35u, minor);
  mfx().set_implementation(MFX_IMPL_SOFTWARE);
  // Null for both outputs is part of the check: a caller may want only the yes or no.
  EXPECT_FALSE(QuickSyncUtils::isQuickSyncAvailable(nullptr, nullptr));
  mfx().fail("MFXInitEx", 1, MFX_ERR_UNSUPPORTED, 1);
  EXPECT_FALSE(QuickSyncUtils::isQuickSyncAvailable(&major, &minor));
  // Covers the three queries together: the accepted, the rejected and the failed one must leave no
  // session open.
  EXPECT_EQ(0u, mfx().live_sessions());
  // Keeps the software implementation and the injected failure from reaching the tests that
  // follow.
  resetStandIns();
}
