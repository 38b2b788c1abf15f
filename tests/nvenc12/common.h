// Shared set-up of the NVENC wrapper tests: a CUDA context of the stand-in,
// the stand-ins' control, and access to the encoder's ring state.
#pragma once

#include <cuda.h>
#include <gtest/gtest.h>
#include <sim_cuda/control.h>
#include <sim_nvenc/control.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NvEncoder/NvEncoderCuda.h"

class NvEncoderTestAccess {
 public:
  static int64_t submitted(const NvEncoder& e) { return e.m_iSubmitted; }
  static int64_t got(const NvEncoder& e) { return e.m_iGot; }
  static size_t mappedEntries(const NvEncoder& e) { return e.m_vMappedInputBuffers.size(); }
  static size_t mappedLive(const NvEncoder& e) {
    size_t n = 0;
    for (void* p : e.m_vMappedInputBuffers) n += p != nullptr;
    return n;
  }
  static size_t bitstreamBuffers(const NvEncoder& e) { return e.m_vBitstreamOutputs.size(); }
  static size_t inputFrames(const NvEncoder& e) { return e.m_vInputFrames.size(); }
  static size_t registrations(const NvEncoder& e) { return e.m_vInputRegistrations.size(); }
  static size_t slotEvents(const NvEncoder& e) { return e.m_vSlotEvents.size(); }
  static uint32_t maxWidth(const NvEncoder& e) { return e.m_nMaxEncodeWidth; }
  static size_t cudaPitch(const NvEncoderCuda& e) { return e.m_cudaPitch; }
  static const NV_ENC_CONFIG* initializeConfig(const NvEncoder& e) { return e.m_initializeParams.encodeConfig; }
  static const NV_ENC_CONFIG* ownConfig(const NvEncoder& e) { return &e.m_encodeConfig; }
  static void replaceSlotEvent(NvEncoder& e, size_t slot, void* event) { e.m_vSlotEvents[slot] = event; }
  static void setCounters(NvEncoder& e, int64_t submitted, int64_t got) {
    e.m_iSubmitted = submitted;
    e.m_iGot = got;
  }
};

using Packets = std::vector<std::vector<uint8_t>>;
using Records = std::vector<NV_ENC_LOCK_BITSTREAM>;

#ifdef _WIN32
#define NVENC_TEST_FN(cls, fn) cls "::" fn
#define NVENC_TEST_SRC(file) "nvenc12\\NvEncoder\\" file
#else
#define NVENC_TEST_FN(cls, fn) fn
#define NVENC_TEST_SRC(file) "nvenc12/NvEncoder/" file
#endif

// The full text of a wrapper exception, up to the line number.
inline std::string expectedPrefix(const std::string& function, const std::string& message, const std::string& file) {
  return function + " : " + message + " at " + file + ":";
}

// Checks the form "<function> : <message> at <file>:<line>\n".
inline ::testing::AssertionResult isWrapperText(const std::string& what, const std::string& function,
                                                const std::string& message, const std::string& file) {
  const std::string prefix = expectedPrefix(function, message, file);
  if (what.compare(0, prefix.size(), prefix) != 0)
    return ::testing::AssertionFailure() << "text \"" << what << "\" does not start with \"" << prefix << "\"";
  std::string rest = what.substr(prefix.size());
  if (rest.size() < 2 || rest.back() != '\n') return ::testing::AssertionFailure() << "no newline at the end: " << what;
  for (size_t i = 0; i + 1 < rest.size(); ++i)
    if (rest[i] < '0' || rest[i] > '9') return ::testing::AssertionFailure() << "line is not a number: " << what;
  return ::testing::AssertionSuccess();
}

// One CUDA context of the stand-in, not current after construction.
struct CudaContext {
  CUcontext ctx = nullptr;
  CudaContext() {
    EXPECT_EQ(cuInit(0), CUDA_SUCCESS);
    CUdevice dev = 0;
    EXPECT_EQ(cuDeviceGet(&dev, 0), CUDA_SUCCESS);
    EXPECT_EQ(cuCtxCreate(&ctx, 0, dev), CUDA_SUCCESS);
    EXPECT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
  }
  ~CudaContext() { cuCtxDestroy(ctx); }
};

inline SimCudaCounters cudaCounters() {
  SimCudaCounters c = {};
  simcuda_counters(&c);
  return c;
}

inline SimNvencCounters nvencCounters() {
  SimNvencCounters c = {};
  simnvenc_counters(&c);
  return c;
}

// Names of the journal's entries from index `from` on.
inline std::vector<std::string> journalNames(size_t from = 0) {
  std::vector<std::string> names;
  for (size_t i = from; i < simnvenc_journal_size(); ++i) names.push_back(simnvenc_journal_at(i)->entry);
  return names;
}

inline const SimNvencCall* lastCall(const char* entry) {
  for (size_t i = simnvenc_journal_size(); i-- > 0;)
    if (!std::strcmp(simnvenc_journal_at(i)->entry, entry)) return simnvenc_journal_at(i);
  return nullptr;
}

// The stand-ins back to their start for every test; the synthetic backend
// unless a test chooses otherwise.
class Nvenc12StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    simnvenc_reset();
    simcuda_reset();
    simnvenc_set_backend(SIM_NVENC_BACKEND_SYNTHETIC);
  }
  void TearDown() override {
    simnvenc_clear_failures();
    simcuda_clear_failures();
    // Nothing may outlive a test: every session, buffer and device frame is gone.
    SimNvencCounters n = nvencCounters();
    EXPECT_EQ(n.sessions, 0);
    EXPECT_EQ(n.bitstreamBuffers, 0);
    EXPECT_EQ(n.registrations, 0);
    EXPECT_EQ(n.mappings, 0);
    EXPECT_EQ(n.locks, 0);
    EXPECT_EQ(n.leaksAtDestroy, 0);
    SimCudaCounters c = cudaCounters();
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.stackDepth, 0);
  }

  CudaContext cuda;
};

// Encode parameters as the plug-in makes them: defaults of the preset, then
// its own rate and GOP choices.
struct EncodeSetup {
  NV_ENC_INITIALIZE_PARAMS params = {};
  NV_ENC_CONFIG config = {};
  EncodeSetup() = default;
  EncodeSetup(const EncodeSetup&) = delete;
  void defaults(NvEncoder& enc, GUID codec, GUID preset = NV_ENC_PRESET_P3_GUID) {
    params.encodeConfig = &config;
    enc.CreateDefaultEncoderParams(&params, codec, preset);
    config.gopLength = NVENC_INFINITE_GOPLENGTH;
    config.frameIntervalP = 1;
    config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
    config.rcParams.averageBitRate = 2000000;
    config.rcParams.maxBitRate = 2200000;
    if (std::memcmp(&codec, &NV_ENC_CODEC_H264_GUID, sizeof(GUID)) == 0) {
      config.encodeCodecConfig.h264Config.idrPeriod = 0;
      config.encodeCodecConfig.h264Config.outputAUD = 1;
    } else {
      config.encodeCodecConfig.hevcConfig.idrPeriod = 0;
      config.encodeCodecConfig.hevcConfig.outputAUD = 1;
    }
#ifdef _WIN32
    // Asynchronous mode is tested on its own.
    params.enableEncodeAsync = 0;
#endif
  }
};

// A host frame in I420 with distinct U and V planes and a moving square.
inline std::vector<uint8_t> makeFrame(uint32_t w, uint32_t h, int index) {
  std::vector<uint8_t> f(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2));
  uint8_t* y = f.data();
  uint8_t* u = y + size_t(w) * h;
  uint8_t* v = u + size_t((w + 1) / 2) * ((h + 1) / 2);
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const uint32_t sq = h / 4, sx = (uint32_t(index) * 7) % (w - sq), sy = (uint32_t(index) * 3) % (h - sq);
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c) {
      bool in = c >= sx && c < sx + sq && r >= sy && r < sy + sq;
      y[size_t(r) * w + c] = in ? 235 : static_cast<uint8_t>(16 + (c + r) % 128);
    }
  for (uint32_t r = 0; r < ch; ++r)
    for (uint32_t c = 0; c < cw; ++c) {
      bool in = 2 * c >= sx && 2 * c < sx + sq && 2 * r >= sy && 2 * r < sy + sq;
      u[size_t(r) * cw + c] = in ? 60 : static_cast<uint8_t>(64 + c % 96);
      v[size_t(r) * cw + c] = in ? 200 : static_cast<uint8_t>(180 - r % 96);
    }
  return f;
}

// Copies one host frame into the encoder's next input frame.
inline void copyIn(NvEncoderCuda& enc, CUcontext ctx, std::vector<uint8_t>& frame, uint32_t w, uint32_t h) {
  const NvEncInputFrame* in = enc.GetNextInputFrame();
  ASSERT_NE(in, nullptr);
  NvEncoderCuda::CopyToDeviceFrame(ctx, frame.data(), w, reinterpret_cast<CUdeviceptr>(in->devicePtr), in->pitch,
                                   static_cast<int>(w), static_cast<int>(h), CU_MEMORYTYPE_HOST, in->bufferFormat,
                                   in->chromaOffsets, in->chromaPlaneCount);
}

// The text of a synthetic picture's slice payload ("frame=3 type=P ts=...").
inline std::string syntheticText(const std::vector<uint8_t>& packet) {
  std::string s(packet.begin(), packet.end());
  size_t at = s.find("frame=");
  if (at == std::string::npos) return "";
  size_t end = s.find('\x80', at);
  return s.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
