// Windows build: completion events. In asynchronous mode the stand-in fills
// each buffer and signals its slot's event from its own thread; the wrapper
// waits on the event before each lock.
#include <windows.h>

#include "common.h"

namespace {

const std::string kEncoderSrc = NVENC_TEST_SRC("NvEncoder.cpp");

class Nvenc12Async : public Nvenc12StandIns {
 protected:
  void open(bool async) {
    enc = std::make_unique<NvEncoderCuda>(cuda.ctx, kW, kH, NV_ENC_BUFFER_FORMAT_IYUV);
    setup.defaults(*enc, NV_ENC_CODEC_H264_GUID);
    setup.params.enableEncodeAsync = async ? 1 : 0;
    enc->CreateEncoder(&setup.params);
  }
  void TearDown() override {
    if (enc) enc->DestroyEncoder();
    enc.reset();
    Nvenc12StandIns::TearDown();
    EXPECT_EQ(nvencCounters().events, 0);
  }
  void frame(int i, Packets& packets, Records& records) {
    std::vector<uint8_t> f = makeFrame(kW, kH, i);
    copyIn(*enc, cuda.ctx, f, kW, kH);
    NV_ENC_PIC_PARAMS pic = {};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.frameIdx = static_cast<uint32_t>(i);
    pic.inputTimeStamp = 700 + uint64_t(i);
    enc->EncodeFrame(packets, records, &pic);
  }
  // The detail of every lock in the journal: 1 waited, 0 not, -1 synchronous.
  static std::vector<int64_t> lockDetails() {
    std::vector<int64_t> d;
    for (size_t i = 0; i < simnvenc_journal_size(); ++i)
      if (!std::strcmp(simnvenc_journal_at(i)->entry, "nvEncLockBitstream")) d.push_back(simnvenc_journal_at(i)->detail);
    return d;
  }

  static constexpr uint32_t kW = 160, kH = 96;
  std::unique_ptr<NvEncoderCuda> enc;
  EncodeSetup setup;
};

TEST_F(Nvenc12Async, DefaultsAskTheDriverForAsynchronousSupport) {
  NvEncoderCuda e(cuda.ctx, kW, kH, NV_ENC_BUFFER_FORMAT_IYUV);
  NV_ENC_INITIALIZE_PARAMS params = {};
  NV_ENC_CONFIG config = {};
  params.encodeConfig = &config;
  e.CreateDefaultEncoderParams(&params, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P3_GUID);
  EXPECT_EQ(params.enableEncodeAsync, 1u);
  NV_ENC_CAPS_PARAM caps;
  std::memcpy(&caps, lastCall("nvEncGetEncodeCaps")->record, sizeof(caps));
  EXPECT_EQ(caps.capsToQuery, NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT);
  EXPECT_EQ(caps.version, 0x7001000Cu);
  simnvenc_set_async_support(0);
  e.CreateDefaultEncoderParams(&params, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P3_GUID);
  EXPECT_EQ(params.enableEncodeAsync, 0u);
}

TEST_F(Nvenc12Async, WaitsOnTheSlotEventBeforeEachLock) {
  open(true);
  EXPECT_EQ(NvEncoderTestAccess::slotEvents(*enc), 4u);
  EXPECT_EQ(simnvenc_journal_count("nvEncRegisterAsyncEvent"), 4u);
  Records all;
  for (int i = 0; i < 10; ++i) {
    Packets packets;
    frame(i, packets, all);
  }
  Packets packets;
  enc->EndEncode(packets, all);
  ASSERT_EQ(all.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(all[size_t(i)].outputTimeStamp, 700 + uint64_t(i));
  EXPECT_EQ(lockDetails(), std::vector<int64_t>(10, 1));
  NV_ENC_PIC_PARAMS p;
  std::memcpy(&p, lastCall("nvEncEncodePicture")->record, sizeof(p));
  EXPECT_NE(p.completionEvent, nullptr);
  const size_t from = simnvenc_journal_size();
  enc->DestroyEncoder();
  size_t unregistered = 0;
  for (const std::string& n : journalNames(from)) unregistered += n == "nvEncUnregisterAsyncEvent";
  EXPECT_EQ(unregistered, 4u);
  EXPECT_EQ(NvEncoderTestAccess::slotEvents(*enc), 0u);
}

TEST_F(Nvenc12Async, SynchronousSessionDoesNotWait) {
  open(false);
  Records all;
  for (int i = 0; i < 6; ++i) {
    Packets packets;
    frame(i, packets, all);
  }
  Packets packets;
  enc->EndEncode(packets, all);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(lockDetails(), std::vector<int64_t>(6, -1));
}

TEST_F(Nvenc12Async, ClosedEventFailsTheRetrieval) {
  open(true);
  Records all;
  for (int i = 0; i < 3; ++i) {
    Packets packets;
    frame(i, packets, all);
  }
  ASSERT_EQ(simnvenc_close_registered_event(0), 0);
  Packets packets;
  try {
    frame(3, packets, all);
    FAIL();
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_GENERIC);
    EXPECT_TRUE(isWrapperText(e.what(), "NvEncoder::WaitForCompletionEvent", "Failed to encode frame", kEncoderSrc));
  }
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(NvEncoderTestAccess::got(*enc), 0);
  // Give the slot a live event again so that the destroy path closes no
  // stale handle; the stand-in then reports the closed one as left behind.
  NvEncoderTestAccess::replaceSlotEvent(*enc, 0, CreateEventA(nullptr, FALSE, FALSE, nullptr));
  enc->DestroyEncoder();
  enc.reset();
  simnvenc_reset();
}

// An event that is never signalled: the wait times out after 20 s, which
// counts as done, and the blocking lock then returns the packet.
TEST_F(Nvenc12Async, TimedOutWaitStillRetrievesThePacket) {
  simnvenc_suppress_event(0);
  open(true);
  Records all;
  for (int i = 0; i < 4; ++i) {
    Packets packets;
    frame(i, packets, all);
  }
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].outputTimeStamp, 700u);
  EXPECT_EQ(all[0].pictureType, NV_ENC_PIC_TYPE_IDR);
}

}  // namespace
