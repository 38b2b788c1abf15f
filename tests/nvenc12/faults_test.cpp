// Faults at every entry point the wrapper calls: each error reaches the
// caller once with its status and text, the CUDA context stack stays
// balanced, no slot is reused before its packet is out, no packet comes out
// twice, and nothing leaks.
#include <map>
#include <set>

#include "common.h"

namespace {

const std::string kEncoderSrc = NVENC_TEST_SRC("NvEncoder.cpp");
const std::string kCudaSrc = NVENC_TEST_SRC("NvEncoderCuda.cpp");

enum class Lib { Nvenc, Cuda };

void inject(Lib lib, const char* entry, uint32_t nth, int status) {
  if (lib == Lib::Nvenc)
    simnvenc_fail_call(entry, nth, status, 0);
  else
    simcuda_fail_call(entry, nth, status, 0);
}

// The input timestamps the session accepted (journal of nvEncEncodePicture).
std::multiset<uint64_t> acceptedStamps() {
  std::multiset<uint64_t> s;
  for (size_t i = 0; i < simnvenc_journal_size(); ++i) {
    const SimNvencCall* c = simnvenc_journal_at(i);
    if (std::strcmp(c->entry, "nvEncEncodePicture") || (c->status != 0 && c->status != 17)) continue;
    NV_ENC_PIC_PARAMS p;
    std::memcpy(&p, c->record, sizeof(p));
    if (!(p.encodePicFlags & NV_ENC_PIC_FLAG_EOS)) s.insert(p.inputTimeStamp);
  }
  return s;
}

class Nvenc12Faults : public Nvenc12StandIns {
 protected:
  void open(int32_t frameIntervalP) {
    enc = std::make_unique<NvEncoderCuda>(cuda.ctx, kW, kH, NV_ENC_BUFFER_FORMAT_IYUV);
    setup.defaults(*enc, NV_ENC_CODEC_H264_GUID);
    setup.config.frameIntervalP = frameIntervalP;
    enc->CreateEncoder(&setup.params);
  }
  void TearDown() override {
    simnvenc_clear_failures();
    simcuda_clear_failures();
    if (enc) enc->DestroyEncoder();
    enc.reset();
    Nvenc12StandIns::TearDown();
  }

  // One frame as the plug-in sends it: copy in (context pushed around it),
  // then encode. Records of every call are kept, also of one that throws.
  void frame(int i) {
    Packets packets;
    Records records;
    try {
      std::vector<uint8_t> f = makeFrame(kW, kH, i);
      const NvEncInputFrame* in = enc->GetNextInputFrame();
      ASSERT_NE(in, nullptr);
      NvEncoderCuda::CopyToDeviceFrame(cuda.ctx, f.data(), kW, reinterpret_cast<CUdeviceptr>(in->devicePtr),
                                       in->pitch, kW, kH, CU_MEMORYTYPE_HOST, in->bufferFormat, in->chromaOffsets,
                                       in->chromaPlaneCount);
      NV_ENC_PIC_PARAMS pic = {};
      pic.version = NV_ENC_PIC_PARAMS_VER;
      pic.frameIdx = static_cast<uint32_t>(i);
      pic.inputTimeStamp = 5000 + uint64_t(i);
      enc->EncodeFrame(packets, records, &pic);
    } catch (const NVENCException& e) {
      errors.push_back(e.what());
      statuses.push_back(e.getErrorCode());
    }
    for (const auto& r : records) delivered.insert(r.outputTimeStamp);
    deliveredCount += records.size();
    EXPECT_EQ(cudaCounters().stackDepth, 0) << "after frame " << i;
  }

  void end() {
    Packets packets;
    Records records;
    try {
      enc->EndEncode(packets, records);
    } catch (const NVENCException& e) {
      errors.push_back(e.what());
      statuses.push_back(e.getErrorCode());
    }
    for (const auto& r : records) delivered.insert(r.outputTimeStamp);
    deliveredCount += records.size();
  }

  static constexpr uint32_t kW = 160, kH = 96;
  std::unique_ptr<NvEncoderCuda> enc;
  EncodeSetup setup;
  std::vector<std::string> errors;
  std::vector<NVENCSTATUS> statuses;
  std::set<uint64_t> delivered;
  size_t deliveredCount = 0;
};

// ------------------------------------------------------------ faults while encoding

struct StreamFault {
  const char* name;
  Lib lib;
  const char* entry;
  uint32_t nth;
  int status;
  const char* function;
  std::string message;
  NVENCSTATUS thrown;
  const char* file;
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const StreamFault& c, std::ostream* os) { *os << c.name; }


class Nvenc12StreamFaults : public Nvenc12Faults, public ::testing::WithParamInterface<std::tuple<StreamFault, int>> {};

TEST_P(Nvenc12StreamFaults, SurfaceOnceAndLoseOrRepeatNothing) {
  const StreamFault& c = std::get<0>(GetParam());
  const int frameIntervalP = std::get<1>(GetParam());
  open(frameIntervalP);
  simnvenc_journal_clear();
  inject(c.lib, c.entry, c.nth, c.status);
  for (int i = 0; i < 16; ++i) frame(i);
  end();

  ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(statuses[0], c.thrown);
  EXPECT_TRUE(isWrapperText(errors[0], c.function, c.message, c.file));

  // Every picture the session took came out exactly once.
  const std::multiset<uint64_t> accepted = acceptedStamps();
  EXPECT_EQ(deliveredCount, accepted.size());
  EXPECT_EQ(std::set<uint64_t>(accepted.begin(), accepted.end()), delivered);
  EXPECT_GE(accepted.size(), 15u);
  // The stand-in refused nothing: no slot was used while it still held a packet.
  EXPECT_EQ(nvencCounters().misuse, 0);
  EXPECT_EQ(NvEncoderTestAccess::got(*enc), NvEncoderTestAccess::submitted(*enc));
}

#define FN(cls, fn) NVENC_TEST_FN(cls, fn)

INSTANTIATE_TEST_SUITE_P(
    EntryPoints, Nvenc12StreamFaults,
    ::testing::Combine(
        ::testing::Values(
            StreamFault{"map", Lib::Nvenc, "nvEncMapInputResource", 6, NV_ENC_ERR_MAP_FAILED, FN("NvEncoder", "MapResources"),
                        "m_nvenc.nvEncMapInputResource(m_hEncoder, &mapInputResource) returned error 16",
                        NV_ENC_ERR_MAP_FAILED, NVENC_TEST_SRC("NvEncoder.cpp")},
            StreamFault{"encode", Lib::Nvenc, "nvEncEncodePicture", 6, NV_ENC_ERR_OUT_OF_MEMORY,
                        FN("NvEncoder", "EncodeFrame"), "nvEncEncodePicture API failed", NV_ENC_ERR_OUT_OF_MEMORY,
                        NVENC_TEST_SRC("NvEncoder.cpp")},
            StreamFault{"lock", Lib::Nvenc, "nvEncLockBitstream", 3, NV_ENC_ERR_GENERIC, FN("NvEncoder", "GetEncodedPacket"),
                        "m_nvenc.nvEncLockBitstream(m_hEncoder, &lockBitstreamData) returned error 20",
                        NV_ENC_ERR_GENERIC, NVENC_TEST_SRC("NvEncoder.cpp")},
            StreamFault{"unlock", Lib::Nvenc, "nvEncUnlockBitstream", 3, NV_ENC_ERR_GENERIC,
                        FN("NvEncoder", "GetEncodedPacket"),
                        "m_nvenc.nvEncUnlockBitstream(m_hEncoder, lockBitstreamData.outputBitstream) returned error 20",
                        NV_ENC_ERR_GENERIC, NVENC_TEST_SRC("NvEncoder.cpp")},
            StreamFault{"unmap", Lib::Nvenc, "nvEncUnmapInputResource", 3, NV_ENC_ERR_RESOURCE_NOT_MAPPED,
                        FN("NvEncoder", "GetEncodedPacket"),
                        "m_nvenc.nvEncUnmapInputResource(m_hEncoder, m_vMappedInputBuffers[m_iGot % m_nEncoderBuffer]) "
                        "returned error 25",
                        NV_ENC_ERR_RESOURCE_NOT_MAPPED, NVENC_TEST_SRC("NvEncoder.cpp")},
            StreamFault{"copy", Lib::Cuda, "cuMemcpy2D_v2", 8, CUDA_ERROR_INVALID_VALUE,
                        FN("NvEncoderCuda", "CopyToDeviceFrame"), "CUDA driver API error CUDA_ERROR_INVALID_VALUE",
                        NV_ENC_ERR_GENERIC, NVENC_TEST_SRC("NvEncoderCuda.cpp")},
            StreamFault{"copyPush", Lib::Cuda, "cuCtxPushCurrent_v2", 4, CUDA_ERROR_INVALID_CONTEXT,
                        FN("NvEncoderCuda", "CopyToDeviceFrame"), "CUDA driver API error CUDA_ERROR_INVALID_CONTEXT",
                        NV_ENC_ERR_GENERIC, NVENC_TEST_SRC("NvEncoderCuda.cpp")}),
        ::testing::Values(1, 3)),
    [](const ::testing::TestParamInfo<std::tuple<StreamFault, int>>& i) {
      return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) == 1 ? "_noB" : "_twoB");
    });

TEST_F(Nvenc12Faults, EncodeFailureUnmapsTheSlotBeforeTheErrorLeaves) {
  open(1);
  for (int i = 0; i < 5; ++i) frame(i);
  const int64_t mappedBefore = nvencCounters().mappings;
  simnvenc_fail_call("nvEncEncodePicture", 1, NV_ENC_ERR_INVALID_PARAM, 0);
  frame(5);
  ASSERT_EQ(errors.size(), 1u);
  // The slot's input went back: only the frames in flight stay mapped.
  EXPECT_EQ(nvencCounters().mappings, mappedBefore);
  EXPECT_EQ(NvEncoderTestAccess::mappedLive(*enc), size_t(mappedBefore));
  frame(6);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(nvencCounters().misuse, 0);
}

TEST_F(Nvenc12Faults, RetrievalThatKeepsFailingReachesTheHostOnEveryCall) {
  open(1);
  for (int i = 0; i < 4; ++i) frame(i);
  ASSERT_TRUE(errors.empty());
  simnvenc_fail_call("nvEncLockBitstream", 1, NV_ENC_ERR_GENERIC, 1);
  for (int i = 4; i < 10; ++i) frame(i);
  // Every call fails, none submits a frame into a slot whose packet is unread.
  EXPECT_EQ(errors.size(), 6u);
  for (NVENCSTATUS s : statuses) EXPECT_EQ(s, NV_ENC_ERR_GENERIC);
  EXPECT_EQ(NvEncoderTestAccess::submitted(*enc), 5);
  EXPECT_EQ(nvencCounters().misuse, 0);
  simnvenc_clear_failures();
  for (int i = 10; i < 14; ++i) frame(i);
  end();
  EXPECT_EQ(errors.size(), 6u);
  const std::multiset<uint64_t> accepted = acceptedStamps();
  EXPECT_EQ(deliveredCount, accepted.size());
  EXPECT_EQ(std::set<uint64_t>(accepted.begin(), accepted.end()), delivered);
}

// ------------------------------------------------------------ faults while creating the encoder

struct CreateFault {
  const char* name;
  Lib lib;
  const char* entry;
  uint32_t nth;
  int status;
  const char* function;
  std::string message;
  NVENCSTATUS thrown;
  const char* file;
  bool initialised;      // the session got initialised before the failure
  int64_t framesAfter;   // device frames alive right after the failure
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const CreateFault& c, std::ostream* os) { *os << c.name; }


class Nvenc12CreateFaults : public Nvenc12Faults, public ::testing::WithParamInterface<CreateFault> {};

TEST_P(Nvenc12CreateFaults, FreeEveryFrameNoListOwnsAndKeepTheStackBalanced) {
  const CreateFault& c = GetParam();
  enc = std::make_unique<NvEncoderCuda>(cuda.ctx, kW, kH, NV_ENC_BUFFER_FORMAT_IYUV);
  setup.defaults(*enc, NV_ENC_CODEC_H264_GUID);
  // The plug-in pushes the context around CreateEncoder.
  ASSERT_EQ(cuCtxPushCurrent(cuda.ctx), CUDA_SUCCESS);
  inject(c.lib, c.entry, c.nth, c.status);
  try {
    enc->CreateEncoder(&setup.params);
    FAIL() << "created";
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), c.thrown);
    EXPECT_TRUE(isWrapperText(e.what(), c.function, c.message, c.file));
  }
  EXPECT_EQ(cudaCounters().stackDepth, 1);
  ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
  EXPECT_EQ(enc->IsEncoderReady(), c.initialised);
  EXPECT_EQ(cudaCounters().allocations, c.framesAfter);
  simnvenc_clear_failures();
  simcuda_clear_failures();
  enc->DestroyEncoder();
  // TearDown: nothing of the session or of the device memory is left.
}

INSTANTIATE_TEST_SUITE_P(
    EntryPoints, Nvenc12CreateFaults,
    ::testing::Values(
        CreateFault{"initialize", Lib::Nvenc, "nvEncInitializeEncoder", 1, NV_ENC_ERR_INVALID_PARAM,
                    FN("NvEncoder", "CreateEncoder"),
                    "m_nvenc.nvEncInitializeEncoder(m_hEncoder, &m_initializeParams) returned error 8",
                    NV_ENC_ERR_INVALID_PARAM, NVENC_TEST_SRC("NvEncoder.cpp"), false, 0},
        CreateFault{"bitstreamBuffer", Lib::Nvenc, "nvEncCreateBitstreamBuffer", 3, NV_ENC_ERR_OUT_OF_MEMORY,
                    FN("NvEncoder", "InitializeBitstreamBuffer"),
                    "m_nvenc.nvEncCreateBitstreamBuffer(m_hEncoder, &createBitstreamBuffer) returned error 10",
                    NV_ENC_ERR_OUT_OF_MEMORY, NVENC_TEST_SRC("NvEncoder.cpp"), true, 0},
        CreateFault{"register", Lib::Nvenc, "nvEncRegisterResource", 2, NV_ENC_ERR_RESOURCE_REGISTER_FAILED,
                    FN("NvEncoder", "RegisterResource"),
                    "m_nvenc.nvEncRegisterResource(m_hEncoder, &registerResource) returned error 23",
                    NV_ENC_ERR_RESOURCE_REGISTER_FAILED, NVENC_TEST_SRC("NvEncoder.cpp"), true, 1},
        CreateFault{"allocate", Lib::Cuda, "cuMemAllocPitch_v2", 3, CUDA_ERROR_OUT_OF_MEMORY,
                    FN("NvEncoderCuda", "AllocateInputBuffers"), "CUDA driver API error CUDA_ERROR_OUT_OF_MEMORY",
                    NV_ENC_ERR_GENERIC, NVENC_TEST_SRC("NvEncoderCuda.cpp"), true, 0},
        CreateFault{"allocatePush", Lib::Cuda, "cuCtxPushCurrent_v2", 1, CUDA_ERROR_INVALID_CONTEXT,
                    FN("NvEncoderCuda", "AllocateInputBuffers"), "CUDA driver API error CUDA_ERROR_INVALID_CONTEXT",
                    NV_ENC_ERR_GENERIC, NVENC_TEST_SRC("NvEncoderCuda.cpp"), true, 0}),
    [](const ::testing::TestParamInfo<CreateFault>& i) { return std::string(i.param.name); });

// A push that fails on the destroy path pops nothing: the context the host
// made current stays current, and the frames are freed all the same.
TEST_F(Nvenc12Faults, FailedPushOnTheDestroyPathPopsNothing) {
  open(1);
  for (int i = 0; i < 2; ++i) frame(i);
  ASSERT_EQ(cuCtxPushCurrent(cuda.ctx), CUDA_SUCCESS);
  simcuda_fail_call("cuCtxPushCurrent_v2", 1, CUDA_ERROR_INVALID_CONTEXT, 0);
  EXPECT_NO_THROW(enc->DestroyEncoder());
  simcuda_clear_failures();
  EXPECT_EQ(cudaCounters().stackDepth, 1);
  CUcontext current = nullptr;
  EXPECT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
  EXPECT_EQ(current, cuda.ctx);
  EXPECT_EQ(cudaCounters().allocations, 0);
  EXPECT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
}

// A ring left part-built by a failed registration: the slot without a frame
// is refused as the driver refuses an unknown registration, on every call,
// and nothing is read past the ring.
TEST_F(Nvenc12Faults, EncodingIntoAPartBuiltRingIsRefusedAtTheMissingSlot) {
  enc = std::make_unique<NvEncoderCuda>(cuda.ctx, kW, kH, NV_ENC_BUFFER_FORMAT_IYUV);
  setup.defaults(*enc, NV_ENC_CODEC_H264_GUID);
  simnvenc_fail_call("nvEncRegisterResource", 2, NV_ENC_ERR_RESOURCE_REGISTER_FAILED, 0);
  EXPECT_THROW(enc->CreateEncoder(&setup.params), NVENCException);
  simnvenc_clear_failures();
  ASSERT_TRUE(enc->IsEncoderReady());
  EXPECT_EQ(enc->GetNextInputFrame(), nullptr);
  Packets packets;
  Records records;
  EXPECT_NO_THROW(enc->EncodeFrame(packets, records, nullptr));  // slot 0 has its frame
  for (int i = 0; i < 3; ++i) {
    try {
      enc->EncodeFrame(packets, records, nullptr);
      FAIL() << "encoded into a slot without a frame";
    } catch (const NVENCException& e) {
      EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_RESOURCE_NOT_REGISTERED);
      EXPECT_TRUE(isWrapperText(e.what(), NVENC_TEST_FN("NvEncoder", "MapResources"),
                                "m_nvenc.nvEncMapInputResource(m_hEncoder, &mapInputResource) returned error 24",
                                kEncoderSrc));
    }
  }
  EXPECT_EQ(NvEncoderTestAccess::submitted(*enc), 1);
}

// ------------------------------------------------------------ empty slots of the function list

struct EmptySlot {
  const char* name;
  const char* slot;
  int stage;  // 0: defaults, 1: CreateEncoder, 2: encoding
  const char* function;
  std::string message;
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const EmptySlot& c, std::ostream* os) { *os << c.name; }


class Nvenc12EmptySlots : public Nvenc12Faults, public ::testing::WithParamInterface<EmptySlot> {};

TEST_P(Nvenc12EmptySlots, RaiseInvalidPtrWhereTheCallWouldFail) {
  const EmptySlot& c = GetParam();
  simnvenc_set_empty_slot(c.slot);
  enc = std::make_unique<NvEncoderCuda>(cuda.ctx, kW, kH, NV_ENC_BUFFER_FORMAT_IYUV);
  try {
    setup.defaults(*enc, NV_ENC_CODEC_H264_GUID);
    if (c.stage >= 1) enc->CreateEncoder(&setup.params);
    if (c.stage >= 2) {
      for (int i = 0; i < 8 && errors.empty(); ++i) frame(i);
      if (!errors.empty()) throw NVENCException(errors[0], statuses[0]);
    }
    FAIL() << "no error";
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_INVALID_PTR);
    EXPECT_TRUE(isWrapperText(e.what(), c.function, c.message, kEncoderSrc));
  }
  enc->DestroyEncoder();
  enc.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Slots, Nvenc12EmptySlots,
    ::testing::Values(
        EmptySlot{"presetEx", "nvEncGetEncodePresetConfigEx", 0, FN("NvEncoder", "CreateDefaultEncoderParams"),
                  "m_nvenc.nvEncGetEncodePresetConfigEx(m_hEncoder, codecGuid, presetGuid, params->tuningInfo, "
                  "&presetConfig) returned error 6"},
        EmptySlot{"initialize", "nvEncInitializeEncoder", 1, FN("NvEncoder", "CreateEncoder"),
                  "m_nvenc.nvEncInitializeEncoder(m_hEncoder, &m_initializeParams) returned error 6"},
        EmptySlot{"bitstream", "nvEncCreateBitstreamBuffer", 1, FN("NvEncoder", "InitializeBitstreamBuffer"),
                  "m_nvenc.nvEncCreateBitstreamBuffer(m_hEncoder, &createBitstreamBuffer) returned error 6"},
        EmptySlot{"register", "nvEncRegisterResource", 1, FN("NvEncoder", "RegisterResource"),
                  "m_nvenc.nvEncRegisterResource(m_hEncoder, &registerResource) returned error 6"},
        EmptySlot{"map", "nvEncMapInputResource", 2, FN("NvEncoder", "MapResources"),
                  "m_nvenc.nvEncMapInputResource(m_hEncoder, &mapInputResource) returned error 6"},
        EmptySlot{"encode", "nvEncEncodePicture", 2, FN("NvEncoder", "EncodeFrame"), "nvEncEncodePicture API failed"},
        EmptySlot{"lock", "nvEncLockBitstream", 2, FN("NvEncoder", "GetEncodedPacket"),
                  "m_nvenc.nvEncLockBitstream(m_hEncoder, &lockBitstreamData) returned error 6"}),
    [](const ::testing::TestParamInfo<EmptySlot>& i) { return std::string(i.param.name); });

// The destroy path skips what is missing and lets nothing out; the session
// reports what it was left holding.
TEST_F(Nvenc12Faults, DestroyPathSkipsMissingEntries) {
  simnvenc_set_empty_slot("nvEncUnregisterResource");
  simnvenc_set_empty_slot("nvEncDestroyBitstreamBuffer");
  open(1);
  for (int i = 0; i < 6; ++i) frame(i);
  EXPECT_TRUE(errors.empty());
  EXPECT_NO_THROW(enc->DestroyEncoder());
  EXPECT_EQ(nvencCounters().leaksAtDestroy, 8);  // four registrations, four buffers
  enc.reset();
  simnvenc_reset();  // the leak was the point of this test
}

// A missing unlock entry: the packet is out, the error reaches the caller.
TEST_F(Nvenc12Faults, MissingUnlockEntryDeliversThePacketAndFails) {
  simnvenc_set_empty_slot("nvEncUnlockBitstream");
  open(1);
  for (int i = 0; i < 4; ++i) frame(i);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(statuses[0], NV_ENC_ERR_INVALID_PTR);
  EXPECT_EQ(deliveredCount, 1u);
  EXPECT_EQ(NvEncoderTestAccess::got(*enc), 1);
  // The buffer stays locked in the session; destroying it is refused and reported.
  enc->DestroyEncoder();
  enc.reset();
  SimNvencCounters n = nvencCounters();
  EXPECT_GT(n.leaksAtDestroy, 0);
  simnvenc_reset();
}

}  // namespace
