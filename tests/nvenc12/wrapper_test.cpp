// The wrapper's contract against the synthetic backend: loading, defaults,
// the checks of CreateEncoder, the ring, end of stream, copies and the
// destroy path.
#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>

#include "common.h"

namespace {

// Expected source paths for isWrapperText, which checks the file named in an exception's text.
// Checks on functions of NvEncoder pass this one; the refusal thrown by
// NvEncoderCuda::CopyToDeviceFrame passes kCudaSrc.
const std::string kEncoderSrc = NVENC_TEST_SRC("NvEncoder.cpp");
const std::string kCudaSrc = NVENC_TEST_SRC("NvEncoderCuda.cpp");

// A GUID is 16 bytes with no padding between its members, so comparing raw bytes is the same as
// comparing values.
bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// ------------------------------------------------------------ loading and the version gate

struct LoadCase {
  const char* name;
  // Highest API version the synthetic driver reports, with the major number above the low four
  // bits and the minor number in them: 0xC1 is 12.1 and 0xB1 is 11.1.
  uint32_t version;
  const char* failEntry;  // fail this entry once (or leave its slot empty, below)
  // Raw status that the failing entry returns. It has no effect when failEntry is null.
  int failStatus;
  // Name of an entry left empty in the function table, or null to leave the table complete.
  const char* emptySlot;
  // When this is true, the test returns before it reads function, message and status.
  bool opens;
  const char* function;
  std::string message;
  // Status the exception must carry. In the rows with an injected failure it is the same number as
  // failStatus, so the wrapper has to pass the driver's status on unchanged.
  NVENCSTATUS status;
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }


// Binds the fixture to LoadCase rows, so one test body covers both the successful and the refused
// constructions.
class Nvenc12Loading : public Nvenc12StandIns, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Nvenc12Loading, OpensOrThrowsWithItsText) {
  const LoadCase& c = GetParam();
  // The version, the failure and the empty slot have to be set before the encoder is built,
  // because loading and opening the session both happen inside the constructor.
  simnvenc_set_max_version(c.version);
  if (c.failEntry) simnvenc_fail_call(c.failEntry, 1, c.failStatus, 0);
  if (c.emptySlot) simnvenc_set_empty_slot(c.emptySlot);
  if (c.opens) {
    NvEncoderCuda enc(cuda.ctx, 320, 240, NV_ENC_BUFFER_FORMAT_IYUV);
    EXPECT_NE(enc.GetEncoderHandle(), nullptr);
    // Construction opens the session but does not initialise it. The encoder becomes ready only
    // after CreateEncoder, so a handle without readiness is the right state here.
    EXPECT_FALSE(enc.IsEncoderReady());
    EXPECT_EQ(nvencCounters().sessions, 1);
    return;
  }
  try {
    NvEncoderCuda enc(cuda.ctx, 320, 240, NV_ENC_BUFFER_FORMAT_IYUV);
    // FAIL ends the test function at once, so the session count below is checked only when the
    // constructor did throw.
    FAIL() << "constructed";
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), c.status);
    EXPECT_TRUE(isWrapperText(e.what(), c.function, c.message, kEncoderSrc));
  }
  // An object whose constructor throws does not get its own destructor run, so a session left open
  // at that point would have no owner to close it. The count must therefore already be back at
  // zero.
  EXPECT_EQ(nvencCounters().sessions, 0);
}

// Versions 0xC0 and 0xC1 open and 0xB1 is refused, so a newer minor version is acceptable. The two
// empty slots fail differently: without nvEncOpenEncodeSession the wrapper reports that the API
// was not found, while an empty nvEncOpenEncodeSessionEx slot is reported as that call returning
// 6, which is NV_ENC_ERR_INVALID_PTR. Message texts contain the call expression as written in the
// wrapper, so renaming a variable there changes these rows.
INSTANTIATE_TEST_SUITE_P(
    VersionGate, Nvenc12Loading,
    ::testing::Values(
        LoadCase{"v12_0", 0xC0, nullptr, 0, nullptr, true, "", "", NV_ENC_SUCCESS},
        LoadCase{"v12_1", 0xC1, nullptr, 0, nullptr, true, "", "", NV_ENC_SUCCESS},
        LoadCase{"v11_1", 0xB1, nullptr, 0, nullptr, false, NVENC_TEST_FN("NvEncoder", "LoadNvEncApi"),
                 "Current Driver Version does not support this NvEncodeAPI version, please upgrade driver",
                 NV_ENC_ERR_INVALID_VERSION},
        LoadCase{"queryFails", 0xC0, "NvEncodeAPIGetMaxSupportedVersion", 20, nullptr, false,
                 NVENC_TEST_FN("NvEncoder", "LoadNvEncApi"),
                 "NvEncodeAPIGetMaxSupportedVersion(&version) returned error 20", NV_ENC_ERR_GENERIC},
        LoadCase{"instanceFails", 0xC0, "NvEncodeAPICreateInstance", 15, nullptr, false,
                 NVENC_TEST_FN("NvEncoder", "LoadNvEncApi"), "NvEncodeAPICreateInstance(&m_nvenc) returned error 15",
                 NV_ENC_ERR_INVALID_VERSION},
        LoadCase{"emptyOpenSlot", 0xC0, nullptr, 0, "nvEncOpenEncodeSession", false,
                 NVENC_TEST_FN("NvEncoder", "NvEncoder"), "EncodeAPI not found", NV_ENC_ERR_NO_ENCODE_DEVICE},
        LoadCase{"emptyOpenExSlot", 0xC0, nullptr, 0, "nvEncOpenEncodeSessionEx", false,
                 NVENC_TEST_FN("NvEncoder", "NvEncoder"),
                 "m_nvenc.nvEncOpenEncodeSessionEx(&encodeSessionExParams, &hEncoder) returned error 6",
                 NV_ENC_ERR_INVALID_PTR},
        LoadCase{"openFails", 0xC0, "nvEncOpenEncodeSessionEx", 2, nullptr, false,
                 NVENC_TEST_FN("NvEncoder", "NvEncoder"),
                 "m_nvenc.nvEncOpenEncodeSessionEx(&encodeSessionExParams, &hEncoder) returned error 2",
                 NV_ENC_ERR_UNSUPPORTED_DEVICE}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

TEST_F(Nvenc12StandIns, OpenSessionCarriesTheDeviceAndApiVersion) {
  NvEncoderCuda enc(cuda.ctx, 320, 240, NV_ENC_BUFFER_FORMAT_IYUV);
  const SimNvencCall* open = lastCall("nvEncOpenEncodeSessionEx");
  ASSERT_NE(open, nullptr);
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p;
  // The journal holds the argument record as raw bytes. Copying them into a typed local avoids
  // reading the buffer through a cast pointer.
  std::memcpy(&p, open->record, sizeof(p));
  // The version is a literal, not the header's macro, so a build against headers with other
  // structure versions fails here. Its low digits hold 0xC, the same 12 that apiVersion carries
  // below.
  EXPECT_EQ(p.version, 0x7001000Cu);
  EXPECT_EQ(p.deviceType, NV_ENC_DEVICE_TYPE_CUDA);
  EXPECT_EQ(p.device, static_cast<void*>(cuda.ctx));
  EXPECT_EQ(p.apiVersion, 12u);
  // The whole journal is compared, not just its end. Construction may make these three calls in
  // this order and no others, so an added capability query in the constructor would fail here.
  EXPECT_EQ(journalNames(), (std::vector<std::string>{"NvEncodeAPIGetMaxSupportedVersion", "NvEncodeAPICreateInstance",
                                                      "nvEncOpenEncodeSessionEx"}));
}

TEST_F(Nvenc12StandIns, NullContextIsRefusedAndTheSessionIsNotKept) {
  // The stand-in refuses a device that is no live context.
  try {
    NvEncoderCuda enc(nullptr, 320, 240, NV_ENC_BUFFER_FORMAT_IYUV);
    FAIL();
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_INVALID_DEVICE);
  }
  // The failed open must not leave a session counted as live, even though the caller never
  // received an encoder to destroy.
  EXPECT_EQ(nvencCounters().sessions, 0);
}

// ------------------------------------------------------------ defaults

struct DefaultsCase {
  const char* name;
  GUID codec;
  GUID preset;
  // The number in the preset's name, such as 3 for P3. The expected QP is computed from it.
  int presetIndex;
  NV_ENC_BUFFER_FORMAT format;
  // 1 stands for 4:2:0 and 3 for 4:4:4, as the codec syntax numbers them.
  uint32_t chromaFormatIDC;   // expected
  // Extra bits per sample above eight, so 2 for the ten-bit formats. The H.264 rows leave it at 0
  // and the test does not compare it for them.
  uint32_t pixelBitDepthMinus8;  // expected (HEVC)
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.name; }


// Each row pairs a codec and preset with an input format, because the expected chroma format and
// bit depth follow from the format given to the constructor.
class Nvenc12Defaults : public Nvenc12StandIns, public ::testing::WithParamInterface<DefaultsCase> {};

TEST_P(Nvenc12Defaults, ComeFromTheTunedPresetWithTheStatedChanges) {
  const DefaultsCase& c = GetParam();
  NvEncoderCuda enc(cuda.ctx, 640, 360, c.format);
  NV_ENC_INITIALIZE_PARAMS params = {};
  NV_ENC_CONFIG config = {};
  // The configuration must be attached before the call. CreateDefaultEncoderParams throws when
  // this pointer is null, as DefaultParamsNeedBothRecords shows.
  params.encodeConfig = &config;
  // Marks the journal after construction, so the comparison further down sees just the calls made
  // by CreateDefaultEncoderParams.
  const size_t from = simnvenc_journal_size();
  enc.CreateDefaultEncoderParams(&params, c.codec, c.preset);

  // Filling the parameters must not replace the caller's pointer, or the defaults would end up in
  // a record the caller does not hold.
  EXPECT_EQ(params.encodeConfig, &config);
  EXPECT_EQ(params.version, 0xF005000Cu);
  EXPECT_TRUE(sameGuid(params.encodeGUID, c.codec));
  EXPECT_TRUE(sameGuid(params.presetGUID, c.preset));
  EXPECT_EQ(params.encodeWidth, 640u);
  EXPECT_EQ(params.encodeHeight, 360u);
  EXPECT_EQ(params.darWidth, 640u);
  EXPECT_EQ(params.darHeight, 360u);
  EXPECT_EQ(params.maxEncodeWidth, 640u);
  EXPECT_EQ(params.maxEncodeHeight, 360u);
  EXPECT_EQ(params.frameRateNum, 30u);
  EXPECT_EQ(params.frameRateDen, 1u);
  EXPECT_EQ(params.enablePTD, 1u);
  EXPECT_EQ(params.tuningInfo, NV_ENC_TUNING_INFO_HIGH_QUALITY);

  // The tuned query won: its QPs carry preset and tuning (intra 18 + preset + 10).
  EXPECT_EQ(config.version, 0xF008000Cu);
  // For h264P3 this is 18 + 3 + 10 = 31. The untuned query returns 21 for the same preset, so the
  // value tells which of the two results was kept.
  EXPECT_EQ(config.rcParams.constQP.qpIntra, uint32_t(18 + c.presetIndex + 10));
  EXPECT_EQ(config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_VBR);  // the preset's, not constant QP
  EXPECT_EQ(config.gopLength, 250u);
  // The H.264 and HEVC settings share storage in a union, so only the member that belongs to the
  // chosen codec may be read.
  const bool h264 = sameGuid(c.codec, NV_ENC_CODEC_H264_GUID);
  if (h264) {
    EXPECT_EQ(config.encodeCodecConfig.h264Config.idrPeriod, config.gopLength);
    EXPECT_EQ(config.encodeCodecConfig.h264Config.chromaFormatIDC, c.chromaFormatIDC);
  } else {
    EXPECT_EQ(config.encodeCodecConfig.hevcConfig.idrPeriod, config.gopLength);
    EXPECT_EQ(config.encodeCodecConfig.hevcConfig.chromaFormatIDC, c.chromaFormatIDC);
    EXPECT_EQ(config.encodeCodecConfig.hevcConfig.pixelBitDepthMinus8, c.pixelBitDepthMinus8);
  }

  // On Windows the wrapper first asks whether the session supports asynchronous encoding. That
  // call is checked and then removed, so both platforms compare the same two preset queries.
  std::vector<std::string> calls = journalNames(from);
#ifdef _WIN32
  // The count is asserted before indexing. With an empty list, calls[0] would read out of bounds.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "nvEncGetEncodeCaps");
  EXPECT_EQ(params.enableEncodeAsync, 1u);
  calls.erase(calls.begin());
#else
  EXPECT_EQ(params.enableEncodeAsync, 0u);
#endif
  EXPECT_EQ(calls, (std::vector<std::string>{"nvEncGetEncodePresetConfig", "nvEncGetEncodePresetConfigEx"}));
  NV_ENC_PRESET_CONFIG first;
  std::memcpy(&first, lastCall("nvEncGetEncodePresetConfig")->record, sizeof(first));
  EXPECT_EQ(first.version, 0xF004000Cu);
  // The untuned answer has no extra 10, for example 21 for P3. Together with the tuned value
  // checked above it proves that the second query overwrote the first.
  EXPECT_EQ(first.presetCfg.rcParams.constQP.qpIntra, uint32_t(18 + c.presetIndex));
}

// The rows cover both codecs, 4:2:0 and 4:4:4, and eight and ten bits. The ten-bit 4:4:4 row
// expects chroma format 3 and depth 2 together, so neither setting may cancel the other.
INSTANTIATE_TEST_SUITE_P(
    Presets, Nvenc12Defaults,
    ::testing::Values(
        DefaultsCase{"h264P3", NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P3_GUID, 3, NV_ENC_BUFFER_FORMAT_IYUV, 1, 0},
        DefaultsCase{"h264P7yuv444", NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P7_GUID, 7, NV_ENC_BUFFER_FORMAT_YUV444, 3, 0},
        DefaultsCase{"hevcP1", NV_ENC_CODEC_HEVC_GUID, NV_ENC_PRESET_P1_GUID, 1, NV_ENC_BUFFER_FORMAT_IYUV, 1, 0},
        DefaultsCase{"hevcP5tenBit", NV_ENC_CODEC_HEVC_GUID, NV_ENC_PRESET_P5_GUID, 5, NV_ENC_BUFFER_FORMAT_YUV420_10BIT, 1, 2},
        DefaultsCase{"hevcP4tenBit444", NV_ENC_CODEC_HEVC_GUID, NV_ENC_PRESET_P4_GUID, 4, NV_ENC_BUFFER_FORMAT_YUV444_10BIT, 3, 2}),
    [](const ::testing::TestParamInfo<DefaultsCase>& i) { return std::string(i.param.name); });

TEST_F(Nvenc12StandIns, DefaultParamsNeedBothRecords) {
  NvEncoderCuda enc(cuda.ctx, 320, 240, NV_ENC_BUFFER_FORMAT_IYUV);
  // Zero initialisation leaves encodeConfig null, which is the condition refused first here.
  NV_ENC_INITIALIZE_PARAMS params = {};
  try {
    enc.CreateDefaultEncoderParams(&params, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P3_GUID);
    FAIL();
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_INVALID_PTR);
    EXPECT_TRUE(isWrapperText(e.what(), NVENC_TEST_FN("NvEncoder", "CreateDefaultEncoderParams"),
                              "pInitializeParams and pInitializeParams->encodeConfig can't be NULL", kEncoderSrc));
  }
  // A refused preset query leaves what the zeroed record held, with the later steps applied.
  simnvenc_fail_call("nvEncGetEncodePresetConfigEx", 1, NV_ENC_ERR_INVALID_PARAM, 0);
  NV_ENC_CONFIG config = {};
  params.encodeConfig = &config;
  // The failed tuned query does not make the call throw. The structure version is still written,
  // and idrPeriod is still taken from gopLength, so both stay 0 instead of the 250 a successful
  // query gives.
  enc.CreateDefaultEncoderParams(&params, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P3_GUID);
  EXPECT_EQ(config.version, 0xF008000Cu);
  EXPECT_EQ(config.gopLength, 0u);
  EXPECT_EQ(config.encodeCodecConfig.h264Config.idrPeriod, 0u);
}

// ------------------------------------------------------------ the checks of CreateEncoder

struct CreateCase {
  const char* name;
  // Written into the parameters unchanged, so it may also be a GUID that names no codec, as in the
  // otherCodec row.
  GUID codec;
  // Applied with SetBufferFormat after the defaults were made for IYUV. The configuration does not
  // follow the new format unless edit changes it too.
  NV_ENC_BUFFER_FORMAT format;
  // Last change before CreateEncoder, or null for none. The lambdas in the table capture nothing,
  // which is what lets them convert to a plain function pointer.
  void (*edit)(NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG&);
  const char* message;  // null: the wrapper's checks pass
  // Not compared when message is null.
  NVENCSTATUS status;
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }


// Each row starts from valid defaults and changes a few values, so the refusal can be traced to
// the row's own change.
class Nvenc12CreateChecks : public Nvenc12StandIns, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(Nvenc12CreateChecks, RefuseBeforeTheSessionIsInitialised) {
  const CreateCase& c = GetParam();
  NvEncoderCuda enc(cuda.ctx, 320, 240, NV_ENC_BUFFER_FORMAT_IYUV);
  EncodeSetup s;
  // Defaults are requested for a real codec, with H.264 used for anything that is not HEVC. The
  // row's GUID is written afterwards, so a bad GUID is first seen by CreateEncoder and not by the
  // preset query.
  s.defaults(enc, sameGuid(c.codec, NV_ENC_CODEC_HEVC_GUID) ? NV_ENC_CODEC_HEVC_GUID : NV_ENC_CODEC_H264_GUID);
  s.params.encodeGUID = c.codec;
  enc.SetBufferFormat(c.format);
  if (c.edit) c.edit(s.params, s.config);
  const size_t from = simnvenc_journal_size();
  try {
    enc.CreateEncoder(&s.params);
    // A row without a message does not pass by being accepted: the checks after the catch require
    // an encoder that is not ready, so the session itself still has to refuse it.
    if (c.message) FAIL() << "accepted";
  } catch (const NVENCException& e) {
    if (!c.message) {
      // The wrapper let it through; the session itself refused.
      EXPECT_NE(std::string(e.what()).find("nvEncInitializeEncoder"), std::string::npos) << e.what();
    } else {
      EXPECT_EQ(e.getErrorCode(), c.status);
      EXPECT_TRUE(isWrapperText(e.what(), NVENC_TEST_FN("NvEncoder", "CreateEncoder"), c.message, kEncoderSrc));
      // An unchanged journal length proves that the wrapper's own check came before its first
      // NVENC call.
      EXPECT_EQ(simnvenc_journal_size(), from) << "an NVENC call was made";
    }
  }
  EXPECT_FALSE(enc.IsEncoderReady());
  // A refusal must leave no half-built ring. Neither the slot count nor the list of bitstream
  // buffers may have grown, whether the wrapper or the session refused.
  EXPECT_EQ(enc.GetEncoderBufferCount(), 0);
  EXPECT_EQ(NvEncoderTestAccess::bitstreamBuffers(enc), 0u);
}

// Row zeroWidth also has a ten-bit format with H.264, which is a second reason to refuse, so its
// message fixes that the size is checked first. The ring rows work on frameIntervalP +
// lookaheadDepth + extra delay, where the extra delay is 3: -3 + 0 + 3 gives 0 slots, which is
// below one. In ringOverflow32 the sum is 2147483650, which no longer fits in a signed 32-bit
// integer and must be refused instead of wrapping to a negative size.
INSTANTIATE_TEST_SUITE_P(
    Table, Nvenc12CreateChecks,
    ::testing::Values(
        CreateCase{"zeroWidth", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_YUV420_10BIT,
                   [](NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { p.encodeWidth = 0; },
                   "Invalid encoder width and height", NV_ENC_ERR_INVALID_PARAM},
        CreateCase{"zeroHeight", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_IYUV,
                   [](NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { p.encodeHeight = 0; },
                   "Invalid encoder width and height", NV_ENC_ERR_INVALID_PARAM},
        CreateCase{"h264TenBit", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_YUV420_10BIT, nullptr,
                   "10-bit format isn't supported by H264 encoder", NV_ENC_ERR_INVALID_PARAM},
        CreateCase{"h264Yuv444Chroma1", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_YUV444,
                   [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.encodeCodecConfig.h264Config.chromaFormatIDC = 1; },
                   "Invalid ChromaFormatIDC", NV_ENC_ERR_INVALID_PARAM},
        CreateCase{"hevcTenBitDepth0", NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_YUV420_10BIT,
                   [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.encodeCodecConfig.hevcConfig.pixelBitDepthMinus8 = 0; },
                   "Invalid PixelBitdepth", NV_ENC_ERR_INVALID_PARAM},
        CreateCase{"hevcTenBit444Chroma1", NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_YUV444_10BIT,
                   [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) {
                     c.encodeCodecConfig.hevcConfig.pixelBitDepthMinus8 = 2;
                     c.encodeCodecConfig.hevcConfig.chromaFormatIDC = 1;
                   },
                   "Invalid ChromaFormatIDC", NV_ENC_ERR_INVALID_PARAM},
        CreateCase{"hevcTenBit420Passes", NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_YUV420_10BIT,
                   [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) {
                     c.encodeCodecConfig.hevcConfig.pixelBitDepthMinus8 = 2;
                     c.encodeCodecConfig.hevcConfig.chromaFormatIDC = 1;
                   },
                   nullptr, NV_ENC_SUCCESS},
        CreateCase{"otherCodec", NV_ENC_PRESET_P1_GUID, NV_ENC_BUFFER_FORMAT_IYUV, nullptr, "Invalid codec guid",
                   NV_ENC_ERR_INVALID_PARAM},
        CreateCase{"ringBelowOne", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_IYUV,
                   [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.frameIntervalP = -3; },
                   "Invalid number of encoder buffers", NV_ENC_ERR_INVALID_PARAM},
        CreateCase{"ringBeyondBound", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_IYUV,
                   [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.rcParams.lookaheadDepth = 65535; },
                   "Invalid number of encoder buffers", NV_ENC_ERR_INVALID_PARAM},
        CreateCase{"ringOverflow32", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_IYUV,
                   [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.frameIntervalP = 0x7FFFFFFF; },
                   "Invalid number of encoder buffers", NV_ENC_ERR_INVALID_PARAM}),
    [](const ::testing::TestParamInfo<CreateCase>& i) { return std::string(i.param.name); });

TEST_F(Nvenc12StandIns, CreateEncoderWithoutParamsOrSession) {
  NvEncoderCuda enc(cuda.ctx, 320, 240, NV_ENC_BUFFER_FORMAT_IYUV);
  try {
    enc.CreateEncoder(nullptr);
    FAIL();
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_INVALID_PTR);
    EXPECT_TRUE(isWrapperText(e.what(), NVENC_TEST_FN("NvEncoder", "CreateEncoder"),
                              "Invalid NV_ENC_INITIALIZE_PARAMS ptr", kEncoderSrc));
  }
  // Destroying gives up the session handle but leaves the object usable for calls, so the next
  // CreateEncoder has to notice that there is no session.
  enc.DestroyEncoder();
  // The zeroed record has a width of 0 as well. Getting the session message and not the size
  // message shows that the handle is checked before the parameters.
  NV_ENC_INITIALIZE_PARAMS params = {};
  try {
    enc.CreateEncoder(&params);
    FAIL();
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_NO_ENCODE_DEVICE);
    EXPECT_TRUE(isWrapperText(e.what(), NVENC_TEST_FN("NvEncoder", "CreateEncoder"), "Encoder Initialization failed",
                              kEncoderSrc));
  }
}

// ------------------------------------------------------------ ring sizes and registrations

struct RingCase {
  // A row gives the inputs of the ring size and the number of slots they must produce.
  const char* name;
  int32_t frameIntervalP;
  uint16_t lookahead;
  uint32_t extraDelay;
  // Sum of the three values above: 3 + 16 + 3 = 22 for bFramesAndLookahead, and 1 + 0 + 0 = 1 for
  // noExtraDelay, the smallest ring that is accepted.
  int32_t slots;
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }


// The rows run from a single slot to 22, so containers that fail to follow the computed size show
// up.
class Nvenc12Ring : public Nvenc12StandIns, public ::testing::WithParamInterface<RingCase> {};

TEST_P(Nvenc12Ring, OneBufferFrameAndRegistrationPerSlot) {
  const RingCase& c = GetParam();
  NvEncoderCuda enc(cuda.ctx, 352, 288, NV_ENC_BUFFER_FORMAT_IYUV, c.extraDelay);
  EncodeSetup s;
  s.defaults(enc, NV_ENC_CODEC_H264_GUID);
  // These edits must come before CreateEncoder, which sizes the ring once from the configuration
  // it is given.
  s.config.frameIntervalP = c.frameIntervalP;
  s.config.rcParams.enableLookahead = c.lookahead > 0;
  s.config.rcParams.lookaheadDepth = c.lookahead;
  enc.CreateEncoder(&s.params);
  // Asserted, not just expected, since the checks below index and dereference ring contents that
  // exist only in an initialised encoder.
  ASSERT_TRUE(enc.IsEncoderReady());
  EXPECT_EQ(enc.GetEncoderBufferCount(), c.slots);
  // These containers run in parallel and are indexed by slot, so they must all have the same
  // length. The backend's counts below confirm that real calls and allocations stand behind them.
  EXPECT_EQ(NvEncoderTestAccess::bitstreamBuffers(enc), size_t(c.slots));
  EXPECT_EQ(NvEncoderTestAccess::inputFrames(enc), size_t(c.slots));
  EXPECT_EQ(NvEncoderTestAccess::registrations(enc), size_t(c.slots));
  EXPECT_EQ(NvEncoderTestAccess::mappedEntries(enc), size_t(c.slots));
  EXPECT_EQ(NvEncoderTestAccess::slotEvents(enc), size_t(c.slots));
  EXPECT_EQ(simnvenc_journal_count("nvEncCreateBitstreamBuffer"), size_t(c.slots));
  EXPECT_EQ(simnvenc_journal_count("nvEncRegisterResource"), size_t(c.slots));
  EXPECT_EQ(cudaCounters().allocations, c.slots);

  // Every registration names a device frame at the maximum size with its pitch and format.
  const size_t pitch = NvEncoderTestAccess::cudaPitch(enc);
  EXPECT_GE(pitch, 352u);
  for (size_t i = 0; i < simnvenc_journal_size(); ++i) {
    const SimNvencCall* call = simnvenc_journal_at(i);
    // strcmp returns nonzero for a different name, so other entries are skipped before their
    // record is read as a registration.
    if (std::strcmp(call->entry, "nvEncRegisterResource")) continue;
    NV_ENC_REGISTER_RESOURCE r;
    std::memcpy(&r, call->record, sizeof(r));
    EXPECT_EQ(r.version, 0x7004000Cu);
    EXPECT_EQ(r.resourceType, NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR);
    EXPECT_EQ(r.width, 352u);
    EXPECT_EQ(r.height, 288u);
    EXPECT_EQ(r.pitch, pitch);
    EXPECT_EQ(r.bufferFormat, NV_ENC_BUFFER_FORMAT_IYUV);
    EXPECT_EQ(r.bufferUsage, NV_ENC_INPUT_IMAGE);
  }
  const NvEncInputFrame* f = enc.GetNextInputFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->chromaPlaneCount, 2u);
  // Half the luma pitch, rounded up. With a pitch of 512 the chroma pitch is 256, U starts at 512
  // * 288 = 147456, and V follows 256 * 144 bytes later at 184320.
  EXPECT_EQ(f->chromaPitch, uint32_t((pitch + 1) / 2));
  EXPECT_EQ(f->chromaOffsets[0], uint32_t(pitch * 288));
  EXPECT_EQ(f->chromaOffsets[1], uint32_t(pitch * 288 + ((pitch + 1) / 2) * 144));
  EXPECT_EQ(f->resourceType, NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR);
  enc.DestroyEncoder();
}

INSTANTIATE_TEST_SUITE_P(Sizes, Nvenc12Ring,
                         ::testing::Values(RingCase{"plain", 1, 0, 3, 4}, RingCase{"bFramesAndLookahead", 3, 16, 3, 22},
                                           RingCase{"noExtraDelay", 1, 0, 0, 1}, RingCase{"twoB", 3, 0, 3, 6}),
                         [](const ::testing::TestParamInfo<RingCase>& i) { return std::string(i.param.name); });

TEST_F(Nvenc12StandIns, TheSessionTakesWhatTheCallerPassedAndReportsItsSize) {
  // The encoder is built for 640x480 and then initialised with 320x240. This separates the size
  // given to the constructor from the size given to the session.
  NvEncoderCuda enc(cuda.ctx, 640, 480, NV_ENC_BUFFER_FORMAT_IYUV);
  EncodeSetup s;
  s.defaults(enc, NV_ENC_CODEC_H264_GUID);
  s.params.encodeWidth = 320;
  s.params.encodeHeight = 240;
  s.params.maxEncodeWidth = 320;
  s.params.maxEncodeHeight = 240;
  s.params.version = 0;  // the wrapper writes the version
  s.config.version = 0;
  enc.CreateEncoder(&s.params);
  EXPECT_EQ(enc.GetEncodeWidth(), 320u);
  EXPECT_EQ(enc.GetEncodeHeight(), 240u);
  const SimNvencCall* init = lastCall("nvEncInitializeEncoder");
  NV_ENC_INITIALIZE_PARAMS p;
  NV_ENC_CONFIG c;
  std::memcpy(&p, init->record, sizeof(p));
  // The record stores the configuration only as a pointer, so the journal's own copy of the
  // configuration is read here, not what that pointer leads to.
  std::memcpy(&c, init->config, sizeof(c));
  EXPECT_EQ(p.version, 0xF005000Cu);
  EXPECT_EQ(c.version, 0xF008000Cu);
  EXPECT_EQ(c.rcParams.averageBitRate, 2000000u);
  EXPECT_NE(p.encodeConfig, &s.config);  // the encoder's own copy
  NV_ENC_INITIALIZE_PARAMS out = {};
  NV_ENC_CONFIG outConfig = {};
  // GetInitializeParams writes the configuration through this pointer, so it is set first. The
  // checks below confirm that the pointer is kept and the target filled.
  out.encodeConfig = &outConfig;
  enc.GetInitializeParams(&out);
  EXPECT_EQ(out.encodeConfig, &outConfig);
  EXPECT_EQ(out.encodeWidth, 320u);
  EXPECT_EQ(outConfig.rcParams.maxBitRate, 2200000u);
}

// A second initialisation would register a second set of frames.
TEST_F(Nvenc12StandIns, SecondCreateEncoderThrowsWithoutSideEffects) {
  NvEncoderCuda enc(cuda.ctx, 320, 240, NV_ENC_BUFFER_FORMAT_IYUV);
  EncodeSetup s;
  s.defaults(enc, NV_ENC_CODEC_H264_GUID);
  enc.CreateEncoder(&s.params);
  // Both counts are taken after the successful initialisation, so any call or allocation made by
  // the second attempt would show as a difference.
  const size_t calls = simnvenc_journal_size();
  const int64_t allocations = cudaCounters().allocations;
  try {
    enc.CreateEncoder(&s.params);
    FAIL();
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_INVALID_CALL);
    EXPECT_TRUE(isWrapperText(e.what(), NVENC_TEST_FN("NvEncoder", "CreateEncoder"), "Encoder already initialized",
                              kEncoderSrc));
  }
  EXPECT_EQ(simnvenc_journal_size(), calls);
  EXPECT_EQ(cudaCounters().allocations, allocations);
  // Still the four slots of the first call, from 1 + 0 + 3. The refusal must also leave the
  // working encoder ready for use.
  EXPECT_EQ(NvEncoderTestAccess::registrations(enc), 4u);
  EXPECT_TRUE(enc.IsEncoderReady());
}

// ------------------------------------------------------------ the ring at work

class Nvenc12Encoding : public Nvenc12StandIns {
 protected:
  // Builds and initialises an encoder whose ring has frameIntervalP + 3 slots: 4 for open(1) and 6
  // for open(3). The size is remembered because encode makes its frames from it.
  void open(int32_t frameIntervalP, uint32_t w = 176, uint32_t h = 144) {
    m_w = w;
    m_h = h;
    enc = std::make_unique<NvEncoderCuda>(cuda.ctx, w, h, NV_ENC_BUFFER_FORMAT_IYUV);
    setup.defaults(*enc, NV_ENC_CODEC_H264_GUID);
    setup.config.frameIntervalP = frameIntervalP;
    enc->CreateEncoder(&setup.params);
  }
  // The encoder has to go before the base TearDown, which checks that nothing is left. Fixture
  // members are destroyed only after TearDown returns, so leaving this to the unique_ptr would be
  // too late.
  void TearDown() override {
    if (enc) enc->DestroyEncoder();
    enc.reset();
    Nvenc12StandIns::TearDown();
  }
  // Encodes frame i with timestamp 1000 + 33 i.
  void encode(int i, Packets& packets, Records& records, uint32_t flags = 0) {
    std::vector<uint8_t> frame = makeFrame(m_w, m_h, i);
    // The pixels must be in the input frame before EncodeFrame submits it.
    copyIn(*enc, cuda.ctx, frame, m_w, m_h);
    NV_ENC_PIC_PARAMS pic = {};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.encodePicFlags = flags;
    pic.frameIdx = static_cast<uint32_t>(i);
    pic.inputTimeStamp = 1000 + 33 * uint64_t(i);
    // An empty packets list afterwards is normal, because output trails input while the ring
    // fills.
    enc->EncodeFrame(packets, records, &pic);
  }

  // Null until open runs. Tests may also assign it directly to get an encoder that was never
  // initialised, or reset it early.
  std::unique_ptr<NvEncoderCuda> enc;
  // Kept as a member so that a test can start from the same parameters when it reconfigures the
  // encoder.
  EncodeSetup setup;
  uint32_t m_w = 0, m_h = 0;
};

TEST_F(Nvenc12Encoding, OutputTrailsInputByTheRingAndComesInOrder) {
  open(1);
  ASSERT_EQ(enc->GetEncoderBufferCount(), 4);
  std::vector<uint64_t> stamps;
  for (int i = 0; i < 10; ++i) {
    Packets packets;
    Records records;
    encode(i, packets, records);
    // With four slots, three frames stay in flight. Calls 0 to 2 return nothing, and from call 3
    // on one packet comes back per call.
    ASSERT_EQ(packets.size(), i < 3 ? 0u : 1u) << "call " << i;
    ASSERT_EQ(records.size(), packets.size());
    if (i >= 3) {
      // The packet of the slot used three calls earlier.
      EXPECT_EQ(records[0].outputTimeStamp, 1000 + 33 * uint64_t(i - 3));
      // rfind with start position 0 matches only at the beginning, so this tests a prefix. The
      // trailing space keeps frame 1 from matching a text that starts with frame 10.
      EXPECT_EQ(syntheticText(packets[0]).rfind("frame=" + std::to_string(i - 3) + " ", 0), 0u)
          << syntheticText(packets[0]);
      EXPECT_EQ(records[0].pictureType, i == 3 ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P);
      EXPECT_EQ(records[0].bitstreamSizeInBytes, packets[0].size());
    }
    // Packets retrieved so far: 0 after calls 0 to 2, 1 after call 3 and 7 after call 9.
    EXPECT_EQ(NvEncoderTestAccess::got(*enc), std::max<int64_t>(0, i + 1 - 3));
  }
  Packets packets;
  Records records(2);  // entries passed in stay in front
  // Ten frames went in and seven packets came out, so the flush must return frames 7, 8 and 9.
  // Records are appended after the two passed in, which is why there are five.
  enc->EndEncode(packets, records);
  ASSERT_EQ(packets.size(), 3u);
  ASSERT_EQ(records.size(), 5u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(records[2 + k].outputTimeStamp, 1000 + 33 * uint64_t(7 + k));
  // Equal counters mean that no frame is left in flight after the end of stream.
  EXPECT_EQ(NvEncoderTestAccess::got(*enc), NvEncoderTestAccess::submitted(*enc));
  EXPECT_EQ(nvencCounters().misuse, 0);
}

TEST_F(Nvenc12Encoding, EveryPacketStartsWithAudAndUsesFourByteStartCodes) {
  open(1);
  Packets all;
  for (int i = 0; i < 6; ++i) {
    Packets packets;
    Records records;
    // Frame 4 is forced to be an IDR picture with parameter sets. Its packet arrives later than
    // this call because of the ring delay.
    encode(i, packets, records, i == 4 ? NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS : 0);
    all.insert(all.end(), packets.begin(), packets.end());
  }
  Packets packets;
  Records records;
  enc->EndEncode(packets, records);
  all.insert(all.end(), packets.begin(), packets.end());
  ASSERT_EQ(all.size(), 6u);
  ASSERT_EQ(records.size(), 3u);
  // The flush returns frames 3, 4 and 5, so index 1 is the forced frame.
  EXPECT_EQ(records[1].pictureType, NV_ENC_PIC_TYPE_IDR);  // frame 4, forced
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& p = all[i];
    ASSERT_GE(p.size(), 6u);
    // A four-byte start code followed by 0x09, the H.264 header byte of an access unit delimiter.
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x09}));
    const bool idr = i == 0 || i == 4;
    bool hasSps = false;
    // Looks for a start code followed by 0x67, the header byte of a sequence parameter set. The
    // bound k + 4 keeps the five-byte window inside the packet. Packets 0 and 4 must have one, and
    // the others must not.
    for (size_t k = 0; k + 4 < p.size(); ++k)
      if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 0 && p[k + 3] == 1 && p[k + 4] == 0x67) hasSps = true;
    EXPECT_EQ(hasSps, idr) << "packet " << i;
  }
}

TEST_F(Nvenc12Encoding, BFramesComeInBurstsInCodingOrder) {
  open(3);  // I B B P B B P ...
  ASSERT_EQ(enc->GetEncoderBufferCount(), 6);
  Records all;
  size_t before = simnvenc_journal_size();
  for (int i = 0; i < 12; ++i) {
    Packets packets;
    Records records;
    encode(i, packets, records);
    all.insert(all.end(), records.begin(), records.end());
  }
  // The session holds each B-frame until its reference arrives (status 17).
  std::vector<int> statuses;
  for (size_t i = before; i < simnvenc_journal_size(); ++i)
    if (!std::strcmp(simnvenc_journal_at(i)->entry, "nvEncEncodePicture")) statuses.push_back(simnvenc_journal_at(i)->status);
  // 17 is NV_ENC_ERR_NEED_MORE_INPUT. EncodeFrame must treat it as a normal outcome and not throw,
  // since two out of three submissions end this way when there are two B-frames between
  // references.
  EXPECT_EQ(statuses, (std::vector<int>{0, 17, 17, 0, 17, 17, 0, 17, 17, 0, 17, 17}));
  Packets packets;
  Records records;
  enc->EndEncode(packets, records);
  all.insert(all.end(), records.begin(), records.end());
  // Frames 10 and 11 are still waiting when input stops, so the total reaches twelve only if
  // EndEncode also collects what the end of stream releases.
  ASSERT_EQ(all.size(), 12u);
  std::vector<std::pair<int, uint64_t>> got;
  // Turns a timestamp back into its frame number, for example (1099 - 1000) / 33 = 3. The
  // timestamp has to travel with its frame through the reordering.
  for (const auto& r : all) got.emplace_back(r.pictureType, (r.outputTimeStamp - 1000) / 33);
  // Coding order: I0 P3 B1 B2 P6 B4 B5 P9 B7 B8, then the end of stream turns 11 into a P.
  std::vector<std::pair<int, uint64_t>> want = {
      {NV_ENC_PIC_TYPE_IDR, 0}, {NV_ENC_PIC_TYPE_P, 3}, {NV_ENC_PIC_TYPE_B, 1}, {NV_ENC_PIC_TYPE_B, 2},
      {NV_ENC_PIC_TYPE_P, 6},   {NV_ENC_PIC_TYPE_B, 4}, {NV_ENC_PIC_TYPE_B, 5}, {NV_ENC_PIC_TYPE_P, 9},
      {NV_ENC_PIC_TYPE_B, 7},   {NV_ENC_PIC_TYPE_B, 8}, {NV_ENC_PIC_TYPE_P, 11}, {NV_ENC_PIC_TYPE_B, 10}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(nvencCounters().misuse, 0);
}

TEST_F(Nvenc12Encoding, ThreeFramesAndEndOfStreamGiveThreePackets) {
  open(1);
  for (int i = 0; i < 3; ++i) {
    Packets packets;
    Records records;
    encode(i, packets, records);
    // With three frames in a ring of four slots, the output delay is never exceeded, so all the
    // output is left to EndEncode.
    EXPECT_TRUE(packets.empty());
  }
  Packets packets;
  Records records;
  enc->EndEncode(packets, records);
  ASSERT_EQ(packets.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(records[size_t(i)].outputTimeStamp, 1000 + 33 * uint64_t(i));
  // The end-of-stream record carries only the flag.
  const SimNvencCall* eos = lastCall("nvEncEncodePicture");
  NV_ENC_PIC_PARAMS p;
  std::memcpy(&p, eos->record, sizeof(p));
  EXPECT_EQ(p.encodePicFlags, uint32_t(NV_ENC_PIC_FLAG_EOS));
  // The end-of-stream submission has no picture behind it, so it must not name an input buffer.
  EXPECT_EQ(p.inputBuffer, nullptr);
  EXPECT_EQ(p.version, 0xF006000Cu);
}

TEST_F(Nvenc12Encoding, NullPictureRecordEncodesWithZeroes) {
  open(1);
  Packets packets;
  Records records;
  std::vector<uint8_t> frame = makeFrame(176, 144, 0);
  copyIn(*enc, cuda.ctx, frame, 176, 144);
  // A null record is allowed. The flags, frame index and timestamp are then zero, while the size,
  // format and picture structure still come from the encoder itself.
  enc->EncodeFrame(packets, records, nullptr);
  NV_ENC_PIC_PARAMS p;
  std::memcpy(&p, lastCall("nvEncEncodePicture")->record, sizeof(p));
  EXPECT_EQ(p.encodePicFlags, 0u);
  EXPECT_EQ(p.frameIdx, 0u);
  EXPECT_EQ(p.inputTimeStamp, 0u);
  EXPECT_EQ(p.inputWidth, 176u);
  EXPECT_EQ(p.inputHeight, 144u);
  EXPECT_EQ(p.bufferFmt, NV_ENC_BUFFER_FORMAT_IYUV);
  EXPECT_EQ(p.pictureStruct, NV_ENC_PIC_STRUCT_FRAME);
#ifdef _WIN32
  EXPECT_NE(p.completionEvent, nullptr);  // the slot's event
#else
  EXPECT_EQ(p.completionEvent, nullptr);
#endif
}

TEST_F(Nvenc12Encoding, EndEncodeAndEncodeFrameNeedAnInitialisedEncoder) {
  enc = std::make_unique<NvEncoderCuda>(cuda.ctx, 176, 144, NV_ENC_BUFFER_FORMAT_IYUV);
  // Starts with one leftover entry, so the check after the throw can tell that EndEncode clears
  // the list before it tests its state.
  Packets packets(1);
  Records records;
  try {
    enc->EndEncode(packets, records);
    FAIL();
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
    EXPECT_TRUE(isWrapperText(e.what(), NVENC_TEST_FN("NvEncoder", "EndEncode"), "Encoder device not initialized",
                              kEncoderSrc));
  }
  EXPECT_TRUE(packets.empty());
  try {
    // The same uninitialised encoder gives a different status and text here than in EndEncode.
    // Callers that look at the code have to expect both.
    enc->EncodeFrame(packets, records, nullptr);
    FAIL();
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_NO_ENCODE_DEVICE);
    EXPECT_TRUE(isWrapperText(e.what(), NVENC_TEST_FN("NvEncoder", "EncodeFrame"), "Encoder device not found",
                              kEncoderSrc));
  }
  // Without a ring there is no input frame to hand out, and the result is null, not an exception.
  EXPECT_EQ(enc->GetNextInputFrame(), nullptr);
}

// Counters kept in 64 bits: a session past 2^31 frames keeps slot order.
TEST_F(Nvenc12Encoding, CountersPastThirtyTwoBitsKeepSlotOrder) {
  open(1);
  // The value is 2147484048, which would turn into -2147483248 in a signed 32-bit counter and
  // break any slot index computed from it. Being divisible by 4, it starts at the same slot as a
  // fresh encoder.
  const int64_t start = (int64_t(1) << 31) + 4 * 100;  // a multiple of the ring
  // Both counters get the same value, which means nothing is in flight. A gap between them would
  // make the encoder wait for packets that were never submitted.
  NvEncoderTestAccess::setCounters(*enc, start, start);
  for (int i = 0; i < 6; ++i) {
    Packets packets;
    Records records;
    encode(i, packets, records);
    if (i >= 3) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].outputTimeStamp, 1000 + 33 * uint64_t(i - 3));
    }
  }
  EXPECT_EQ(NvEncoderTestAccess::submitted(*enc), start + 6);
  EXPECT_EQ(nvencCounters().misuse, 0);
}

TEST_F(Nvenc12Encoding, ReconfigureTakesNewRatesAndRefusesSizesBeyondTheFrames) {
  open(1, 320, 240);
  NV_ENC_RECONFIGURE_PARAMS r = {};
  r.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  r.reInitEncodeParams = setup.params;
  setup.config.rcParams.averageBitRate = 1000000;
  // The copied parameters may point elsewhere for their configuration, so the pointer is set to
  // the record whose bit rate was just lowered from 2000000 to 1000000.
  r.reInitEncodeParams.encodeConfig = &setup.config;
  EXPECT_TRUE(enc->Reconfigure(&r));
  NV_ENC_INITIALIZE_PARAMS out = {};
  NV_ENC_CONFIG outConfig = {};
  out.encodeConfig = &outConfig;
  enc->GetInitializeParams(&out);
  EXPECT_EQ(outConfig.rcParams.averageBitRate, 1000000u);
  // The caller's configuration is copied, never kept: the encoder's record
  // points at its own copy, whatever the caller does with its record later.
  EXPECT_EQ(NvEncoderTestAccess::initializeConfig(*enc), NvEncoderTestAccess::ownConfig(*enc));

  // Smaller: taken; the input frames keep their size.
  r.reInitEncodeParams.encodeWidth = 160;
  r.reInitEncodeParams.encodeHeight = 120;
  EXPECT_TRUE(enc->Reconfigure(&r));
  EXPECT_EQ(enc->GetEncodeWidth(), 160u);
  // The ring is not rebuilt for a smaller size, so the frames still have room for 320x240 later in
  // this test.
  EXPECT_EQ(NvEncoderTestAccess::inputFrames(*enc), 4u);

  // Larger than the frames: refused before the session sees it.
  const size_t calls = simnvenc_journal_count("nvEncReconfigureEncoder");
  r.reInitEncodeParams.encodeWidth = 640;
  r.reInitEncodeParams.encodeHeight = 480;
  r.reInitEncodeParams.maxEncodeWidth = 640;
  r.reInitEncodeParams.maxEncodeHeight = 480;
  try {
    enc->Reconfigure(&r);
    FAIL();
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_INVALID_PARAM);
    EXPECT_TRUE(isWrapperText(e.what(), NVENC_TEST_FN("NvEncoder", "Reconfigure"),
                              "Encode size exceeds the allocated input frames", kEncoderSrc));
  }
  EXPECT_EQ(simnvenc_journal_count("nvEncReconfigureEncoder"), calls);
  EXPECT_EQ(enc->GetEncodeWidth(), 160u);

  // A refusal of the session leaves the encoder as it was.
  r.reInitEncodeParams.encodeWidth = 320;
  r.reInitEncodeParams.encodeHeight = 240;
  r.reInitEncodeParams.maxEncodeWidth = 320;
  r.reInitEncodeParams.maxEncodeHeight = 240;
  // The size is back within the 320x240 frames, so the wrapper's own check passes and the refusal
  // has to come from the session. The 8 in the expected text is NV_ENC_ERR_INVALID_PARAM.
  simnvenc_fail_call("nvEncReconfigureEncoder", 1, NV_ENC_ERR_INVALID_PARAM, 0);
  try {
    enc->Reconfigure(&r);
    FAIL();
  } catch (const NVENCException& e) {
    EXPECT_TRUE(isWrapperText(
        e.what(), NVENC_TEST_FN("NvEncoder", "Reconfigure"),
        "m_nvenc.nvEncReconfigureEncoder(m_hEncoder, const_cast<NV_ENC_RECONFIGURE_PARAMS*>(pReconfigureParams)) "
        "returned error 8",
        kEncoderSrc));
  }
  // Still the width from the last accepted change. The wrapper may store the new parameters only
  // after the session has taken them.
  EXPECT_EQ(enc->GetEncodeWidth(), 160u);
}

TEST_F(Nvenc12Encoding, SequenceParamsAreTheSessionsParameterSets) {
  open(1);
  std::vector<uint8_t> sps;
  enc->GetSequenceParams(sps);
  ASSERT_GE(sps.size(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(sps.begin(), sps.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
  EXPECT_EQ(enc->GetCapabilityValue(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_NUM_MAX_BFRAMES), 4);
  // A capability number given by cast must produce 0 here, not an exception.
  EXPECT_EQ(enc->GetCapabilityValue(NV_ENC_CODEC_H264_GUID, static_cast<NV_ENC_CAPS>(60)), 0);
}

// ------------------------------------------------------------ destroy

TEST_F(Nvenc12Encoding, DestroyFlushesUnmapsUnregistersFreesThenDestroys) {
  open(1);
  // Five frames into a ring of four slots give two packets, which leaves three frames in flight
  // for DestroyEncoder to deal with.
  for (int i = 0; i < 5; ++i) {
    Packets packets;
    Records records;
    encode(i, packets, records);
  }
  const size_t from = simnvenc_journal_size();
  const uint64_t freesBefore = simcuda_call_count("cudaFreeAsync");
  enc->DestroyEncoder();
  std::vector<std::string> calls = journalNames(from);
  // The first call is the end-of-stream submission. It must come before the drain, so that the
  // session finishes the pictures it still holds.
  std::vector<std::string> want = {"nvEncEncodePicture"};
  for (int i = 0; i < 3; ++i) {  // the three frames still in flight, drained and discarded
    want.push_back("nvEncLockBitstream");
    want.push_back("nvEncUnlockBitstream");
    want.push_back("nvEncUnmapInputResource");
  }
  // All four slots are unregistered, whether or not they held a frame at the end. This follows the
  // unmapping, since a resource still mapped is in use by the session, and the session goes last
  // because the other releases need its handle.
  for (int i = 0; i < 4; ++i) want.push_back("nvEncUnregisterResource");
#ifdef _WIN32
  for (int i = 0; i < 4; ++i) want.push_back("nvEncUnregisterAsyncEvent");
#endif
  for (int i = 0; i < 4; ++i) want.push_back("nvEncDestroyBitstreamBuffer");
  want.push_back("nvEncDestroyEncoder");
  EXPECT_EQ(calls, want);
  // One release of device memory for each of the four input frames. The difference is used because
  // the counter may already have moved before this point.
  EXPECT_EQ(simcuda_call_count("cudaFreeAsync") - freesBefore, 4u);
  EXPECT_FALSE(enc->IsEncoderReady());
  EXPECT_EQ(enc->GetEncoderHandle(), nullptr);

  // Again, and the destructor after it: no further calls.
  const size_t after = simnvenc_journal_size();
  enc->DestroyEncoder();
  enc.reset();
  EXPECT_EQ(simnvenc_journal_size(), after);
  EXPECT_EQ(simcuda_call_count("cudaFreeAsync") - freesBefore, 4u);
}

TEST_F(Nvenc12StandIns, DestroyWithoutCreateEncoderOnlyDestroysTheSession) {
  auto enc = std::make_unique<NvEncoderCuda>(cuda.ctx, 176, 144, NV_ENC_BUFFER_FORMAT_IYUV);
  const size_t from = simnvenc_journal_size();
  // With no ring there is nothing to flush, unmap or unregister, so no end-of-stream picture may
  // be submitted either.
  enc->DestroyEncoder();
  EXPECT_EQ(journalNames(from), (std::vector<std::string>{"nvEncDestroyEncoder"}));
  // After DestroyEncoder the destructor has no device work left, so it must not make the CUDA
  // context current again.
  const uint64_t pushes = cudaCounters().pushes;
  enc.reset();
  EXPECT_EQ(cudaCounters().pushes, pushes);
}

TEST_F(Nvenc12StandIns, DestructorAloneReleasesEverything) {
  {
    NvEncoderCuda enc(cuda.ctx, 176, 144, NV_ENC_BUFFER_FORMAT_IYUV);
    EncodeSetup s;
    // Uses HEVC, so the release path is also run for the other codec.
    s.defaults(enc, NV_ENC_CODEC_HEVC_GUID);
    enc.CreateEncoder(&s.params);
    EXPECT_EQ(cudaCounters().allocations, 4);
  }
  // TearDown checks that nothing is left.
}

// ------------------------------------------------------------ copies and plane arithmetic

TEST_F(Nvenc12StandIns, HostFrameCopiesPlaneByPlane) {
  const uint32_t w = 1920, h = 1080;
  CUdeviceptr dst = 0;
  size_t pitch = 0;
  ASSERT_EQ(cuCtxPushCurrent(cuda.ctx), CUDA_SUCCESS);
  // An IYUV frame takes 1080 luma rows plus 540 rows' worth of chroma, 1620 in total. The returned
  // pitch may exceed 1920, which is why the destination offsets below are computed from it.
  ASSERT_EQ(cuMemAllocPitch(&dst, &pitch, w, h + h / 2, 16), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
  std::vector<uint32_t> offsets;
  NvEncoder::GetChromaSubPlaneOffsets(NV_ENC_BUFFER_FORMAT_IYUV, static_cast<uint32_t>(pitch), h, offsets);
  std::vector<uint8_t> frame = makeFrame(w, h, 5);
  // Resets the simulator's call counts just before the copy, so the three copies counted below
  // belong to it alone.
  simcuda_reset();
  // A source pitch of 0 means tightly packed rows, so the source offsets follow from the width:
  // 1920 * 1080 = 2073600 for U, and 960 * 540 = 518400 more for V.
  NvEncoderCuda::CopyToDeviceFrame(cuda.ctx, frame.data(), 0, dst, static_cast<uint32_t>(pitch), w, h,
                                   CU_MEMORYTYPE_HOST, NV_ENC_BUFFER_FORMAT_IYUV, offsets.data(), 2);
  EXPECT_EQ(simcuda_call_count("cuMemcpy2D_v2"), 3u);
  // The copy pushes the context and must pop it again, or later CUDA calls on this thread would
  // run in the wrong context.
  EXPECT_EQ(cudaCounters().stackDepth, 0);
  // Source offsets of the chroma planes: 2073600 and 2592000.
  std::vector<uint32_t> src;
  NvEncoder::GetChromaSubPlaneOffsets(NV_ENC_BUFFER_FORMAT_IYUV, w, h, src);
  EXPECT_EQ(src, (std::vector<uint32_t>{2073600, 2592000}));

  std::vector<uint8_t> back(pitch * (h + h / 2));
  ASSERT_EQ(cuCtxPushCurrent(cuda.ctx), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyDtoH(back.data(), dst, back.size()), CUDA_SUCCESS);
  // Samples rows with a stride of 97 instead of comparing all of them. The destination steps by
  // its pitch and the source by its width, and just the visible bytes are compared, since the
  // padding is undefined.
  for (uint32_t r = 0; r < h; r += 97)
    ASSERT_EQ(std::memcmp(&back[r * pitch], &frame[size_t(r) * w], w), 0) << "luma row " << r;
  const size_t cp = (pitch + 1) / 2;
  for (uint32_t r = 0; r < h / 2; r += 53) {
    ASSERT_EQ(std::memcmp(&back[offsets[0] + r * cp], &frame[2073600 + size_t(r) * 960], 960), 0) << "u row " << r;
    ASSERT_EQ(std::memcmp(&back[offsets[1] + r * cp], &frame[2592000 + size_t(r) * 960], 960), 0) << "v row " << r;
  }
  ASSERT_EQ(cuMemFree(dst), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
}

TEST_F(Nvenc12StandIns, DeviceFrameCopiesWithUnalignedOrStreamCopies) {
  // An odd height makes the rounding visible: (721 + 1) / 2 = 361 chroma rows. Rounding down would
  // lose the last one.
  const uint32_t w = 1280, h = 721;
  EXPECT_EQ(NvEncoder::GetChromaHeight(NV_ENC_BUFFER_FORMAT_IYUV, h), 361u);
  EXPECT_EQ(NvEncoder::GetChromaWidthInBytes(NV_ENC_BUFFER_FORMAT_IYUV, w), 640u);
  ASSERT_EQ(cuCtxPushCurrent(cuda.ctx), CUDA_SUCCESS);
  CUstream stream = nullptr;
  ASSERT_EQ(cuStreamCreate(&stream, 0), CUDA_SUCCESS);
  CUdeviceptr src = 0, dst = 0;
  size_t srcPitch = 0, dstPitch = 0;
  // The extra 361 rows have room for both chroma planes, since each of them is 361 rows of half
  // the pitch.
  ASSERT_EQ(cuMemAllocPitch(&src, &srcPitch, w, h + 361, 16), CUDA_SUCCESS);
  ASSERT_EQ(cuMemAllocPitch(&dst, &dstPitch, w, h + 361, 16), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
  std::vector<uint32_t> dstOffsets;
  NvEncoder::GetChromaSubPlaneOffsets(NV_ENC_BUFFER_FORMAT_IYUV, static_cast<uint32_t>(dstPitch), h, dstOffsets);
  simcuda_reset();
  // The last argument asks for unaligned copies. The call below passes false and a stream instead,
  // which selects the asynchronous copy. Either way one copy is made per plane.
  NvEncoderCuda::CopyToDeviceFrame(cuda.ctx, reinterpret_cast<void*>(src), static_cast<uint32_t>(srcPitch), dst,
                                   static_cast<uint32_t>(dstPitch), w, h, CU_MEMORYTYPE_DEVICE,
                                   NV_ENC_BUFFER_FORMAT_IYUV, dstOffsets.data(), 2, true);
  EXPECT_EQ(simcuda_call_count("cuMemcpy2DUnaligned_v2"), 3u);
  NvEncoderCuda::CopyToDeviceFrame(cuda.ctx, reinterpret_cast<void*>(src), static_cast<uint32_t>(srcPitch), dst,
                                   static_cast<uint32_t>(dstPitch), w, h, CU_MEMORYTYPE_DEVICE,
                                   NV_ENC_BUFFER_FORMAT_IYUV, dstOffsets.data(), 2, false, stream);
  EXPECT_EQ(simcuda_call_count("cuMemcpy2DAsync_v2"), 3u);
  EXPECT_EQ(cudaCounters().stackDepth, 0);
  // The frees and the stream's destruction need the context current again, because both copies
  // left the context stack empty.
  ASSERT_EQ(cuCtxPushCurrent(cuda.ctx), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree(src), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree(dst), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamDestroy(stream), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
}

TEST_F(Nvenc12StandIns, CopyRefusesOtherMemoryTypesWithoutTouchingTheContext) {
  for (CUmemorytype t : {CU_MEMORYTYPE_ARRAY, CU_MEMORYTYPE_UNIFIED}) {
    // The count is read again for each memory type and compared after the throw. A refusal that
    // came after the push would leave the context current on the caller's thread.
    const uint64_t pushes = simcuda_call_count("cuCtxPushCurrent_v2");
    uint32_t offsets[2] = {0, 0};
    try {
      // The null source and zero destination do no harm, because the memory type is refused before
      // either is used.
      NvEncoderCuda::CopyToDeviceFrame(cuda.ctx, nullptr, 0, 0, 0, 16, 16, t, NV_ENC_BUFFER_FORMAT_IYUV, offsets, 2);
      FAIL();
    } catch (const NVENCException& e) {
      EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_INVALID_PARAM);
      EXPECT_TRUE(isWrapperText(e.what(), NVENC_TEST_FN("NvEncoderCuda", "CopyToDeviceFrame"),
                                "Invalid source memory type for copy", kCudaSrc));
    }
    EXPECT_EQ(simcuda_call_count("cuCtxPushCurrent_v2"), pushes);
  }
}

TEST(Nvenc12PlaneArithmetic, FormatsAndRefusals) {
  // The leftover 7 shows that the function clears the list instead of appending. ARGB has no
  // separate chroma planes, so the result must be empty.
  std::vector<uint32_t> offsets = {7};
  NvEncoder::GetChromaSubPlaneOffsets(NV_ENC_BUFFER_FORMAT_ARGB, 1024, 100, offsets);
  EXPECT_TRUE(offsets.empty());
  // NV12 keeps U and V interleaved in one plane right after the luma, at 1024 * 100 = 102400.
  // YUV444 has two full-size planes, so its second one starts at 204800.
  NvEncoder::GetChromaSubPlaneOffsets(NV_ENC_BUFFER_FORMAT_NV12, 1024, 100, offsets);
  EXPECT_EQ(offsets, (std::vector<uint32_t>{102400}));
  NvEncoder::GetChromaSubPlaneOffsets(NV_ENC_BUFFER_FORMAT_YUV444, 1024, 100, offsets);
  EXPECT_EQ(offsets, (std::vector<uint32_t>{102400, 204800}));
  // Ten-bit planar samples take two bytes each, and ABGR10 packs a whole pixel into four, giving
  // 200 and 400 bytes for 100 pixels.
  EXPECT_EQ(NvEncoder::GetWidthInBytes(NV_ENC_BUFFER_FORMAT_YUV420_10BIT, 100), 200u);
  EXPECT_EQ(NvEncoder::GetWidthInBytes(NV_ENC_BUFFER_FORMAT_ABGR10, 100), 400u);
  // An odd pitch rounds up: (1025 + 1) / 2 = 513.
  EXPECT_EQ(NvEncoder::GetChromaPitch(NV_ENC_BUFFER_FORMAT_YV12, 1025), 513u);
  EXPECT_EQ(NvEncoder::GetNumChromaPlanes(NV_ENC_BUFFER_FORMAT_AYUV), 0u);
  try {
    // The value 0x2 is cast in and matches no known format, so it has to be refused rather than
    // treated as having no chroma planes.
    NvEncoder::GetChromaSubPlaneOffsets(static_cast<NV_ENC_BUFFER_FORMAT>(0x2), 1024, 100, offsets);
    FAIL();
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_INVALID_PARAM);
    EXPECT_TRUE(isWrapperText(e.what(), NVENC_TEST_FN("NvEncoder", "GetChromaSubPlaneOffsets"), "Invalid Buffer format",
                              kEncoderSrc));
  }
  EXPECT_THROW(NvEncoder::GetWidthInBytes(NV_ENC_BUFFER_FORMAT_UNDEFINED, 16), NVENCException);
}

#ifndef _WIN32
// The line an exception names is that of its throwing statement: the source
// line there names the same operation and the same check or call.
TEST_F(Nvenc12StandIns, ExceptionsNameTheLineOfTheirThrowingStatement) {
  // One caught exception together with what its source line has to contain. Sites are collected
  // first and checked in a single loop at the end.
  struct Site {
    std::string what;
    std::string function;
    std::string key;  // the check's text or the call's entry, as the source line holds it
  };
  std::vector<Site> sites;
  // Runs fn, which must throw, and stores a copy of the text, since the exception object is gone
  // after the handler. A missing throw is recorded without stopping, so the other sites are still
  // tried.
  auto take = [&](const std::function<void()>& fn, const std::string& function, const std::string& key) {
    try {
      fn();
      ADD_FAILURE() << "no throw for " << key;
    } catch (const NVENCException& e) {
      sites.push_back({e.what(), function, key});
    }
  };
  simnvenc_set_max_version(0xB1);
  take([&] { NvEncoderCuda enc(cuda.ctx, 64, 64, NV_ENC_BUFFER_FORMAT_IYUV); }, "LoadNvEncApi",
       "Current Driver Version does not support");
  // Put back to 12.0 at once, or the later constructions would stop at the version gate and not
  // reach their own throw.
  simnvenc_set_max_version(0xC0);
  simnvenc_fail_call("nvEncOpenEncodeSessionEx", 1, NV_ENC_ERR_OUT_OF_MEMORY, 0);
  take([&] { NvEncoderCuda enc(cuda.ctx, 64, 64, NV_ENC_BUFFER_FORMAT_IYUV); }, "NvEncoder", "nvEncOpenEncodeSessionEx");
  simnvenc_clear_failures();
  {
    NvEncoderCuda enc(cuda.ctx, 64, 64, NV_ENC_BUFFER_FORMAT_IYUV);
    NV_ENC_INITIALIZE_PARAMS params = {};
    params.encodeGUID = NV_ENC_CODEC_H264_GUID;
    take([&] { enc.CreateEncoder(&params); }, "CreateEncoder", "Invalid encoder width and height");
    Packets packets;
    Records records;
    // The refused CreateEncoder left the encoder uninitialised, so the same object can also
    // provoke this second exception.
    take([&] { enc.EndEncode(packets, records); }, "EndEncode", "Encoder device not initialized");
  }
  std::vector<uint8_t> host(64 * 64 * 3 / 2);
  const uint32_t offsets[2] = {0, 0};
  take([&] {
    NvEncoderCuda::CopyToDeviceFrame(cuda.ctx, host.data(), 64, 0, 64, 64, 64, CU_MEMORYTYPE_ARRAY,
                                     NV_ENC_BUFFER_FORMAT_IYUV, offsets, 2);
  }, "CopyToDeviceFrame", "Invalid source memory type for copy");
  std::vector<uint32_t> planes;
  take([&] { NvEncoder::GetChromaSubPlaneOffsets(static_cast<NV_ENC_BUFFER_FORMAT>(0x2), 64, 64, planes); },
       "GetChromaSubPlaneOffsets", "Invalid Buffer format");

  // Captures the function name, the source path and the line number. The path must be relative and
  // begin with nvenc12/NvEncoder/, because it is joined to the source root below.
  const std::regex form(R"(^(\w+) : .* at (nvenc12/NvEncoder/\w+\.cpp):(\d+)\n$)");
  for (const Site& site : sites) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(site.what, m, form)) << site.what;
    EXPECT_EQ(m[1].str(), site.function);
    // The wrapper's source is read while the test runs, so it has to be present under
    // NVENC12_SOURCE_ROOT and match the code that was built.
    std::ifstream source(std::string(NVENC12_SOURCE_ROOT) + "/" + m[2].str());
    ASSERT_TRUE(source) << m[2].str();
    std::string line;
    // Reads as many lines as the number says and stops with the named one in line: for 3 it reads
    // three times. Testing n first keeps it from reading one line too many.
    for (int n = std::stoi(m[3].str()); n > 0 && std::getline(source, line);) --n;
    // The quoted function name and the key must both be on the named line. A throwing statement in
    // the wrapper that is split over several lines would therefore fail here, even if its
    // behaviour is unchanged.
    EXPECT_NE(line.find("\"" + site.function + "\""), std::string::npos) << site.what << line;
    EXPECT_NE(line.find(site.key), std::string::npos) << site.what << line;
  }
}
#endif

TEST(Nvenc12Exception, TextAndStatus) {
  NVENCException e = NVENCException::makeNVENCException("boom", NV_ENC_ERR_GENERIC, "F", "a/b.cpp", 42);
  // Fixes the exact layout of the text, including the final newline, which the pattern in the
  // line-number test also relies on.
  EXPECT_STREQ(e.what(), "F : boom at a/b.cpp:42\n");
  EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_GENERIC);
}

}  // namespace
