/*
 * Puts NVENC behind a C interface. The setters mostly just store values in the instance;
 * qarvoVideoEncoder_applyParameters later turns them into NVENC's records and creates the encoder
 * object, and the first accepted call of addFrame3 opens the session from those records. Each
 * frame is then copied to device memory and submitted, and finished packets get a decode time from
 * the timestamp queue before the packager hands them out. The CUDA context, codec, size and rates
 * must therefore be set before the parameters are applied, while updateBitrate can change a
 * running session.
 */
#include "VideoEncoderH26XNVENC12Plugin.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "H264Utils.h"
#include "NvEncoder/NvEncoderCuda.h"

namespace {

// Where the exceptions raised by the plug-in layer itself say they come from.
constexpr const char* kSourceFile = "VideoEncoderH26XNVENC12Plugin.cpp";
// The lowest driver API version accepted; getVersion and applyParameters both compare against it.
constexpr uint32_t kTargetMajor = 12, kTargetMinor = 0;
// Packed like the number the driver reports, with the major part above the low four bits: 12.0 is
// 192, so versions compare as plain integers.
constexpr uint32_t kTargetVersion = (kTargetMajor << 4) | kTargetMinor;
constexpr uint32_t kExtraOutputDelay = 3;

void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Flushes after each message, so the log is complete up to the last call even when stdout is a
// pipe or the process dies.
void logLine(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

// The encoder as the plug-in holds it: the submission counter tells whether a
// frame that failed in EncodeFrame had reached NVENC.
class PluginEncoder : public NvEncoderCuda {
 public:
  using NvEncoderCuda::NvEncoderCuda;
  int64_t submitted() const { return m_iSubmitted; }
};

// The downcast holds because encoders stored in an instance come from newEncoder, which makes this
// type.
PluginEncoder* encoderOf(VideoEncoderNVENCInstance* inst) { return static_cast<PluginEncoder*>(inst->encoder); }

VideoEncoderNVENCInstance* instanceOf(PluginVideoHandle h) { return static_cast<VideoEncoderNVENCInstance*>(h); }

// Does no range check: callers with an id from the host must ask knownId first, or the index
// leaves the array.
NvencParameterSlot& slot(VideoEncoderNVENCInstance* inst, int32_t id) {
  return inst->parameters[id - NvencParameterFirst];
}
// A separate mark is kept because 0 is a legal value; a zero-filled instance starts with nothing
// set.
bool isSet(VideoEncoderNVENCInstance* inst, int32_t id) { return slot(inst, id).set != 0; }
int64_t valueOf(VideoEncoderNVENCInstance* inst, int32_t id) { return slot(inst, id).value; }
// Keeps the lower half of the value, so -1 becomes 0xFFFFFFFF.
uint32_t low32(int64_t v) { return static_cast<uint32_t>(v); }
bool knownId(int32_t id) { return id >= NvencParameterFirst && id <= NvencParameterLast; }
// Any codec value other than H265 is handled as H.264, including the zero of a fresh instance.
bool isHevc(const VideoEncoderNVENCInstance* inst) { return inst->codec == PluginVideoCodecId_H265; }

// Ends the session and frees the object. The callers have the CUDA context current by then, which
// the release of device buffers needs. Clearing the pointer makes a second call do nothing and
// lets applyParameters run again.
void deleteEncoder(VideoEncoderNVENCInstance* inst) {
  if (inst->encoder == nullptr) return;
  inst->encoder->DestroyEncoder();
  delete encoderOf(inst);
  inst->encoder = nullptr;
}

// Creates the object without opening a session; that happens in setUpEncoder. Failures come out as
// exceptions, so a caller must not have given up its old state for the result.
PluginEncoder* newEncoder(VideoEncoderNVENCInstance* inst, uint32_t width, uint32_t height) {
  return new PluginEncoder(inst->cudaContext, width, height, NV_ENC_BUFFER_FORMAT_IYUV, kExtraOutputDelay, false, false,
                           true);
}

// The default maximum bitrate, 110% of the average, saturated so it never
// wraps below the average.
uint32_t derivedMaxBitrate(int64_t average) {
  // A negative value is replaced by its low 32 bits, the same number that applyParameters stores
  // as the average, so that both rates start from one figure.
  if (average < 0) average = static_cast<int64_t>(low32(average));
  // Hundreds and remainder are scaled apart, which keeps the product from overflowing and loses
  // less to rounding: 4500050 gives 45000 * 110 + 50 * 110 / 100 = 4950055.
  const uint64_t m = static_cast<uint64_t>(average) / 100 * 110 + static_cast<uint64_t>(average) % 100 * 110 / 100;
  // An average of 4000000000 would give 4400000000, which does not fit; it is held at 4294967295.
  return m > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(m);
}

// The host's CUDA context, current on this thread for the scope's life; only
// a successful push is popped.
class ContextScope {
 public:
  explicit ContextScope(CUcontext ctx) : pushed_(cuCtxPushCurrent(ctx) == CUDA_SUCCESS) {}
  ~ContextScope() {
    // Popping after a failed push would remove a context that somebody else had made current.
    if (pushed_) {
      CUcontext popped = nullptr;
      cuCtxPopCurrent(&popped);
    }
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  bool pushed_;
};

// Throws when the driver can't be asked. The function name and line come from the caller, so the
// exception points to the entry point and not to this helper.
uint32_t queryDriverVersion(const char* function, int line) {
  uint32_t version = 0;
  const NVENCSTATUS status = NvEncodeAPIGetMaxSupportedVersion(&version);
  if (status != NV_ENC_SUCCESS)
    throw NVENCException::makeNVENCException(
        std::string("NvEncodeAPIGetMaxSupportedVersion(&version)") + " returned error " + std::to_string(status),
        status, function, kSourceFile, line);
  return version;
}

// Covers 1 to 7; 3 and any number outside that range share the default, so 0 or 9 also selects P3.
GUID presetGuid(uint32_t preset) {
  switch (preset) {
    case 1: return NV_ENC_PRESET_P1_GUID;
    case 2: return NV_ENC_PRESET_P2_GUID;
    case 4: return NV_ENC_PRESET_P4_GUID;
    case 5: return NV_ENC_PRESET_P5_GUID;
    case 6: return NV_ENC_PRESET_P6_GUID;
    case 7: return NV_ENC_PRESET_P7_GUID;
    default: return NV_ENC_PRESET_P3_GUID;
  }
}

// Maps by range, not by exact value: negative leaves the choice to NVENC, 0 and 1 are baseline, 2
// to 4 main, and anything from 5 up is high.
GUID h264ProfileGuid(int32_t profile) {
  if (profile < 0) return NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
  if (profile <= 1) return NV_ENC_H264_PROFILE_BASELINE_GUID;
  if (profile <= 4) return NV_ENC_H264_PROFILE_MAIN_GUID;
  return NV_ENC_H264_PROFILE_HIGH_GUID;
}

// Frame rates whose fraction the 32-bit arithmetic can hold.
bool usableFrameRate(double fps) {
  // NaN and infinity are turned away first, since they would make the arithmetic below
  // meaningless.
  if (!std::isfinite(fps) || fps <= 0) return false;
  // The rate scaled by 10000 and rounded has to fit 32 bits, which puts the limit near 429496.7
  // frames per second.
  if (fps * 10000.0 + 0.5 >= 4294967296.0) return false;
  uint32_t num = 0, den = 0;
  H264Utils::convertFrameRate(fps, &num, &den);
  // A rate so small that its numerator comes out as 0 is refused too; applyParameters then falls
  // back to 30/1.
  return num != 0;
}

// Mode and data count just as a pair, and the pair wins over a slice count. A negative mode leaves
// the preset's values alone, even if a count is also set. With only a count of 4 the result is
// mode 3 with data 4. Both arguments are references into the codec's own record.
void sliceRule(VideoEncoderNVENCInstance* inst, uint32_t& sliceMode, uint32_t& sliceModeData) {
  if (isSet(inst, NvencParameterSliceMode) && isSet(inst, NvencParameterSliceModeData)) {
    if (static_cast<int32_t>(valueOf(inst, NvencParameterSliceMode)) >= 0) {
      sliceMode = low32(valueOf(inst, NvencParameterSliceMode));
      sliceModeData = low32(valueOf(inst, NvencParameterSliceModeData));
    }
  } else if (isSet(inst, NvencParameterSliceCount)) {
    sliceMode = 3;
    sliceModeData = low32(valueOf(inst, NvencParameterSliceCount));
  }
}

// ------------------------------------------------------------ parameter table

// The records a parameter reaches, with the codec configuration of the
// instance's codec.
struct ConfigView {
  // The members refer to the instance's own records, so a write through the view changes the
  // instance, and the view must not outlive it. h264 and hevc name the same union memory; isHevc
  // tells which of the two may be used.
  VideoEncoderNVENCInstance& inst;
  NV_ENC_INITIALIZE_PARAMS& init;
  NV_ENC_CONFIG& cfg;
  NV_ENC_RC_PARAMS& rc;
  NV_ENC_CONFIG_H264& h264;
  NV_ENC_CONFIG_HEVC& hevc;
  bool isHevc;
};

// Cheap to build, as it binds references and copies no record. The codec is read at this moment,
// so a view taken before a codec change is stale.
ConfigView viewOf(VideoEncoderNVENCInstance* inst) {
  NV_ENC_CONFIG& cfg = inst->encodeConfig;
  return {*inst, inst->initializeParams, cfg, cfg.rcParams, cfg.encodeCodecConfig.h264Config,
          cfg.encodeCodecConfig.hevcConfig, isHevc(inst)};
}

// How the host's 64-bit value is narrowed to its field.
enum class Width { None, Bit, Bits4, U8, U16, U32, I64 };

// Cuts off high bits and does not saturate: 300 as U8 becomes 44, 17 as Bits4 becomes 1, and 2 as
// Bit becomes 0.
uint32_t narrow(Width w, int64_t v) {
  switch (w) {
    case Width::Bit: return static_cast<uint32_t>(v & 1);
    case Width::Bits4: return low32(v) & 15u;
    case Width::U8: return low32(v) & 0xFFu;
    case Width::U16: return low32(v) & 0xFFFFu;
    default: return low32(v);
  }
}

// Which step of qarvoVideoEncoder_applyParameters writes the parameter.
enum class Step {
  None,     // reaches no field
  Earlier,  // its own rule in qarvoVideoEncoder_applyParameters or applyParameters_BFrames
  Table,    // the table pass, applyParameters, after every other step
};

template <class T>
int64_t zeroExtended(T v) {
  // Going through the unsigned type keeps the sign from spreading: a field holding -1 reads back
  // as 4294967295.
  return static_cast<int64_t>(static_cast<uint32_t>(v));
}

// Ties a host id to the code that stores it and the code that reads it back. A row with
// Step::Table must have a write function, because the table pass calls it without a test; rows of
// the other steps may leave it null, and one they do have isn't called.
struct ParameterRule {
  NvencEncoderParameterId id;
  Width width;
  Step step;
  // Writes the narrowed value (the table pass only).
  void (*write)(ConfigView&, uint32_t);
  // What qarvoVideoEncoder_getParameterValueLong writes; nothing when empty.
  std::optional<int64_t> (*read)(const ConfigView&);
};

// Expands to two initialisers, the write and the read function of a row. The lambdas capture
// nothing, so they convert to the plain function pointers the struct holds; the cast to the
// field's declared type also covers enums and bit-fields.
#define FIELD(path)                                                                                   \
  [](ConfigView& c, uint32_t v) { c.path = static_cast<decltype(c.path)>(v); },                       \
      [](const ConfigView& c) -> std::optional<int64_t> { return zeroExtended(c.path); }
// As FIELD, but with a pair of names, since the two codecs keep the setting in different
// structures and may call it differently.
#define CODEC_FIELD(h264Field, hevcField)                                                              \
  [](ConfigView& c, uint32_t v) {                                                                     \
    if (c.isHevc)                                                                                     \
      c.hevc.hevcField = static_cast<decltype(c.hevc.hevcField)>(v);                                  \
    else                                                                                              \
      c.h264.h264Field = static_cast<decltype(c.h264.h264Field)>(v);                                  \
  },                                                                                                  \
      [](const ConfigView& c) -> std::optional<int64_t> {                                             \
        return c.isHevc ? zeroExtended(c.hevc.hevcField) : zeroExtended(c.h264.h264Field);            \
      }
// For rows that can be read back but are written by a rule of their own.
#define READ(expr) nullptr, [](const ConfigView& c) -> std::optional<int64_t> { return expr; }
// Two nulls: such an id is accepted and stored, yet reaches no record and reads nothing back.
#define NO_FIELD nullptr, nullptr

// One row per id, in id order: where the value goes, and what reads back.
constexpr ParameterRule kParameterRules[] = {
    {NvencParameterPreset, Width::U32, Step::Earlier, READ(zeroExtended(c.inst.preset))},
    {NvencParameterProfile, Width::U32, Step::Earlier, READ(int64_t{c.inst.defaultProfile})},
    {NvencParameterLevel, Width::U32, Step::Table, CODEC_FIELD(level, level)},
    {NvencParameterRateControlMode, Width::U32, Step::Earlier, FIELD(rc.rateControlMode)},
    {NvencParameterAverageBitRate, Width::U32, Step::Earlier, FIELD(rc.averageBitRate)},
    {NvencParameterMaxBitRate, Width::U32, Step::Earlier, FIELD(rc.maxBitRate)},
    {NvencParameterVbvBufferSize, Width::U32, Step::Table, FIELD(rc.vbvBufferSize)},
    {NvencParameterVbvInitialDelay, Width::U32, Step::Table, FIELD(rc.vbvInitialDelay)},
    {NvencParameterEnableInitialRCQP, Width::Bit, Step::Table, FIELD(rc.enableInitialRCQP)},
    {NvencParameterInitialQPIntra, Width::U32, Step::Table, FIELD(rc.initialRCQP.qpIntra)},
    {NvencParameterInitialQPInterP, Width::U32, Step::Table, FIELD(rc.initialRCQP.qpInterP)},
    {NvencParameterInitialQPInterB, Width::U32, Step::Table, FIELD(rc.initialRCQP.qpInterB)},
    {NvencParameterGopLength, Width::U32, Step::Earlier, FIELD(cfg.gopLength)},
    {NvencParameterMvPrecision, Width::U32, Step::Table, FIELD(cfg.mvPrecision)},
    // Read back only while the slices are counted (slice mode 3).
    {NvencParameterSliceCount, Width::U32, Step::Earlier,
     READ((c.isHevc ? c.hevc.sliceMode : c.h264.sliceMode) == 3
              ? std::optional<int64_t>(zeroExtended(c.isHevc ? c.hevc.sliceModeData : c.h264.sliceModeData))
              : std::nullopt)},
    {NvencParameterFrameFieldMode, Width::U32, Step::Earlier, FIELD(cfg.frameFieldMode)},
    {NvencParameterReserved70016, Width::None, Step::None, NO_FIELD},
    {NvencParameterBFrames, Width::I64, Step::Earlier, READ(int64_t{c.cfg.frameIntervalP} - 1)},
    {NvencParameterEnablePTD, Width::U32, Step::Table, FIELD(init.enablePTD)},
    {NvencParameterEnableEncodeAsync, Width::U32, Step::Table, FIELD(init.enableEncodeAsync)},
    {NvencParameterReserved70020, Width::None, Step::None, NO_FIELD},
    {NvencParameterByte70021, Width::U8, Step::Earlier, READ(int64_t{c.inst.parameter70021})},
    {NvencParameterEnableMinQP, Width::Bit, Step::Table, FIELD(rc.enableMinQP)},
    {NvencParameterMinQPIntra, Width::U32, Step::Table, FIELD(rc.minQP.qpIntra)},
    {NvencParameterMinQPInterP, Width::U32, Step::Table, FIELD(rc.minQP.qpInterP)},
    {NvencParameterMinQPInterB, Width::U32, Step::Table, FIELD(rc.minQP.qpInterB)},
    {NvencParameterEnableMaxQP, Width::Bit, Step::Table, FIELD(rc.enableMaxQP)},
    {NvencParameterMaxQPIntra, Width::U32, Step::Table, FIELD(rc.maxQP.qpIntra)},
    {NvencParameterMaxQPInterP, Width::U32, Step::Table, FIELD(rc.maxQP.qpInterP)},
    {NvencParameterMaxQPInterB, Width::U32, Step::Table, FIELD(rc.maxQP.qpInterB)},
    {NvencParameterReserved70030, Width::None, Step::None, NO_FIELD},
    {NvencParameterConstQPIntra, Width::U32, Step::Table, FIELD(rc.constQP.qpIntra)},
    {NvencParameterConstQPInterP, Width::U32, Step::Table, FIELD(rc.constQP.qpInterP)},
    {NvencParameterConstQPInterB, Width::U32, Step::Table, FIELD(rc.constQP.qpInterB)},
    {NvencParameterEnableAQ, Width::Bit, Step::Table, FIELD(rc.enableAQ)},
    {NvencParameterEnableLookahead, Width::Bit, Step::Table, FIELD(rc.enableLookahead)},
    {NvencParameterDisableIadapt, Width::Bit, Step::Table, FIELD(rc.disableIadapt)},
    {NvencParameterDisableBadapt, Width::Bit, Step::Table, FIELD(rc.disableBadapt)},
    {NvencParameterEnableTemporalAQ, Width::Bit, Step::Table, FIELD(rc.enableTemporalAQ)},
    {NvencParameterZeroReorderDelay, Width::Bit, Step::Table, FIELD(rc.zeroReorderDelay)},
    {NvencParameterEnableNonRefP, Width::Bit, Step::Table, FIELD(rc.enableNonRefP)},
    {NvencParameterStrictGOPTarget, Width::Bit, Step::Table, FIELD(rc.strictGOPTarget)},
    {NvencParameterAqStrength, Width::Bits4, Step::Table, FIELD(rc.aqStrength)},
    {NvencParameterTargetQuality, Width::U8, Step::Table, FIELD(rc.targetQuality)},
    {NvencParameterTargetQualityLSB, Width::U8, Step::Table, FIELD(rc.targetQualityLSB)},
    {NvencParameterLookaheadDepth, Width::U16, Step::Table, FIELD(rc.lookaheadDepth)},
    {NvencParameterMaxNumRefFrames, Width::U32, Step::Table, CODEC_FIELD(maxNumRefFrames, maxNumRefFramesInDPB)},
    {NvencParameterSliceMode, Width::U32, Step::Earlier, CODEC_FIELD(sliceMode, sliceMode)},
    {NvencParameterSliceModeData, Width::U32, Step::Earlier, CODEC_FIELD(sliceModeData, sliceModeData)},
    {NvencParameterTuningInfo, Width::U32, Step::Table, FIELD(init.tuningInfo)},
    {NvencParameterMultiPass, Width::U32, Step::Table, FIELD(rc.multiPass)},
    // frameIntervalP reads back signed.
    {NvencParameterFrameIntervalP, Width::U32, Step::Table,
     [](ConfigView& c, uint32_t v) { c.cfg.frameIntervalP = static_cast<int32_t>(v); },
     [](const ConfigView& c) -> std::optional<int64_t> { return int64_t{c.cfg.frameIntervalP}; }},
    {NvencParameterIdrPeriod, Width::U32, Step::Table, CODEC_FIELD(idrPeriod, idrPeriod)},
    {NvencParameterOutputBufferingPeriodSEI, Width::Bit, Step::Table,
     CODEC_FIELD(outputBufferingPeriodSEI, outputBufferingPeriodSEI)},
    {NvencParameterOutputPictureTimingSEI, Width::Bit, Step::Table,
     CODEC_FIELD(outputPictureTimingSEI, outputPictureTimingSEI)},
    {NvencParameterOutputAUD, Width::Bit, Step::Table, CODEC_FIELD(outputAUD, outputAUD)},
    {NvencParameterUseBFramesAsRef, Width::U32, Step::Earlier, CODEC_FIELD(useBFramesAsRef, useBFramesAsRef)},
};

#undef FIELD
#undef CODEC_FIELD
#undef READ
#undef NO_FIELD

// ruleOf finds a row by position alone, so a missing or swapped row would send values to the wrong
// field. Evaluated at build time, this turns such a slip into a compile error.
constexpr bool rulesInIdOrder() {
  if (std::size(kParameterRules) != kNvencParameterCount) return false;
  for (int i = 0; i < kNvencParameterCount; ++i)
    if (kParameterRules[i].id != NvencParameterFirst + i) return false;
  return true;
}
static_assert(rulesInIdOrder(), "one rule per parameter id, in id order");

// Takes known ids only; the index is not checked here.
const ParameterRule& ruleOf(int32_t id) { return kParameterRules[id - NvencParameterFirst]; }

// Frames are checked against the size the encoder was applied with (its
// input buffers hold that size); a later setFrameSize only stores its value.
bool supportedFrame(VideoEncoderNVENCInstance* inst, const PluginVideoEncoderInput* in, bool gpu) {
  // These were filled when the parameters were applied. Frames smaller than this size pass, larger
  // ones do not.
  const uint32_t width = inst->initializeParams.encodeWidth, height = inst->initializeParams.encodeHeight;
  if (gpu) {
    // A pitch of 0 is let through; any other must cover at least one row of luma, which has one
    // byte per pixel.
    const uint32_t pitch = static_cast<uint32_t>(in->devicePitch);
    if (in->deviceWidth == 0 || in->deviceHeight == 0 || in->deviceWidth > width ||
        in->deviceHeight > height || (pitch != 0 && pitch < in->deviceWidth)) {
      logLine("ERROR: VideoEncoderH26XNVENC12Plugin.addFrame3: Unsupported device frame: width:%u height:%u pitch:%u "
          "encoder:%ux%u\n",
          in->deviceWidth, in->deviceHeight, pitch, width, height);
      return false;
    }
    return true;
  }
  // 4:2:0 host frames have an even height and stride (each chroma row is half
  // a luma row); anything else would make the chroma planes overlap or run
  // past the host's buffer.
  if (in->width == 0 || in->height == 0 || in->width > width || in->height > height ||
      (in->height & 1) != 0 || (in->stride & 1) != 0 || in->stride < in->width) {
    logLine("ERROR: VideoEncoderH26XNVENC12Plugin.addFrame3: Unsupported host frame: width:%u height:%u stride:%u "
        "encoder:%ux%u\n",
        in->width, in->height, in->stride, width, height);
    return false;
  }
  return true;
}

// Intra pictures count as key whether or not they are IDR, BI goes with B, and a type not listed
// is reported as P.
uint32_t frameTypeOf(NV_ENC_PIC_TYPE t) {
  switch (t) {
    case NV_ENC_PIC_TYPE_P: return PluginVideoFrameType_P;
    case NV_ENC_PIC_TYPE_B: return PluginVideoFrameType_B;
    case NV_ENC_PIC_TYPE_I: return PluginVideoFrameType_Key;
    case NV_ENC_PIC_TYPE_IDR: return PluginVideoFrameType_Key;
    case NV_ENC_PIC_TYPE_BI: return PluginVideoFrameType_B;
    default: return PluginVideoFrameType_P;
  }
}

// The first frame: initialise NVENC from the applied configuration.
void setUpEncoder(VideoEncoderNVENCInstance* inst) {
  // CreateEncoder and the clean-up after a failure both work on device memory, so the context
  // covers the whole function.
  ContextScope scope(inst->cudaContext);
  PluginEncoder* enc = encoderOf(inst);
  enc->SetBufferFormat(NV_ENC_BUFFER_FORMAT_IYUV);
  try {
    enc->CreateEncoder(&inst->initializeParams);
  } catch (...) {
    // A session initialised with part of its ring cannot be initialised
    // again: replace it with a fresh one, so the retry on the next frame
    // starts clean. A failure before the session was initialised leaves
    // nothing to undo.
    if (enc->IsEncoderReady()) {
      // Must precede the new object: it clears inst->encoder, so no dead pointer is left if the
      // replacement fails.
      deleteEncoder(inst);
      try {
        // The applied size: a later setFrameSize only stored its value.
        inst->encoder = newEncoder(inst, inst->initializeParams.encodeWidth, inst->initializeParams.encodeHeight);
      } catch (...) {
        // With no encoder left, later addFrame3 calls return 0 without work, and applyParameters
        // is open again because it looks for a null encoder.
        inst->encoder = nullptr;
      }
    }
    // The inner handler has finished, so this passes on the original CreateEncoder error.
    // setupDone is still false, which makes the next frame try again if an encoder is there.
    throw;
  }
  // Set after the session exists, so that setup runs once and later frames go straight to
  // encoding.
  inst->setupDone = true;
  if (!enc->IsEncoderReady()) logLine("ERROR: VideoEncoderH26XNVENC12Plugin.addFrame3: Problem creating encoder\n");
  if (inst->cudaStream != nullptr) {
    try {
      // One stream serves input and output alike. A failure here is logged and encoding goes on,
      // as the stream is optional.
      enc->SetIOCudaStreams(&inst->cudaStream, &inst->cudaStream);
    } catch (const std::exception& e) {
      logLine("*********** WARN: SetIOCudaStreams: %s\n", e.what());
    }
  }
}

}  // namespace

// ------------------------------------------------------------------ instance

namespace nvenc_plugin_detail {
// Allocation of the zero-filled instance record; replaceable by tests.
void* (*allocateInstance)(size_t) = [](size_t n) { return std::calloc(1, n); };
}  // namespace nvenc_plugin_detail

extern "C" {

// Returns 0 when the driver is recent enough and -1 when it is older than the target. The text
// buffer is ignored, so nothing is written to it; a failed query leaves as an exception.
QARVO_EXPORT int qarvoVideoEncoder_getVersion(char*, uint32_t, uint32_t* major, uint32_t* minor) {
  const uint32_t version = queryDriverVersion("qarvoVideoEncoder_getVersion", 145);
  // Undoes the packing: 193 gives 12 and 1.
  const uint32_t driverMajor = (version >> 4) & 15, driverMinor = version & 15;
  if (major) *major = driverMajor;
  if (minor) *minor = driverMinor;
  logLine("INFO: VideoEncoderH26XNVENC12Plugin.getVersion: targetVersion:%d.%d driverVersion:%d.%d\n", kTargetMajor,
      kTargetMinor, driverMajor, driverMinor);
  // A driver of version 11.1 reports 177, below 192, and gives -1.
  return version < kTargetVersion ? -1 : 0;
}

// Makes an instance with its three helper objects, or none at all: on any failure *out is null and
// -1 comes back. No GPU work is done yet.
QARVO_EXPORT int qarvoVideoEncoder_create(PluginVideoHandle* out) {
  logLine("INFO: VideoEncoderH26XNVENC12Plugin.create\n");
  if (out == nullptr) return -1;
  *out = nullptr;
  // The record is raw zeroed memory and no constructor runs, so pointers start null and flags
  // false. That is also why it is released with std::free and its helpers are deleted one by one.
  auto* inst = static_cast<VideoEncoderNVENCInstance*>(nvenc_plugin_detail::allocateInstance(sizeof(VideoEncoderNVENCInstance)));
  if (inst == nullptr) return -1;
  inst->initializeParams.version = NV_ENC_INITIALIZE_PARAMS_VER;
  // Points back into the same instance, so the record must stay at its address; a byte copy would
  // still refer to the old configuration.
  inst->initializeParams.encodeConfig = &inst->encodeConfig;
  inst->encodeConfig.version = NV_ENC_CONFIG_VER;
  inst->encodeConfig.rcParams.version = NV_ENC_RC_PARAMS_VER;
  // These defaults are not zero, so they have to be set by hand after the zero fill.
  inst->parameter70021 = 1;
  inst->preset = 3;
  inst->reorder = new (std::nothrow) VideoEncoderReorderFrames();
  inst->packager = new (std::nothrow) VideoEncoderProcessFrames();
  inst->timestamps = new (std::nothrow) VideoEncoderTimestampQueue();
  // Any of the three may have failed. Deleting a null pointer does nothing, so one path releases
  // whatever was made.
  if (!inst->reorder || !inst->packager || !inst->timestamps) {
    delete inst->reorder;
    delete inst->packager;
    delete inst->timestamps;
    std::free(inst);
    return -1;
  }
  *out = inst;
  return 0;
}

// Accepts null and returns 0 for it. The encoder goes first, while the helpers and the context it
// was made with are still there.
QARVO_EXPORT int qarvoVideoEncoder_destroy(PluginVideoHandle h) {
  logLine("INFO: VideoEncoderH26XNVENC12Plugin.destroy\n");
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return 0;
  if (inst->encoder) {
    // The frames still inside NVENC are flushed and discarded by the release
    // of the input buffers; the context is current for that work.
    ContextScope scope(inst->cudaContext);
    deleteEncoder(inst);
  }
  delete inst->timestamps;
  delete inst->reorder;
  delete inst->packager;
  std::free(inst);
  return 0;
}

// Both the instance and the packager get the callbacks, since the packager is what receives the
// finished packets. The free callback, if one was given earlier, stays as it was.
QARVO_EXPORT int qarvoVideoEncoder_setAllocator(PluginVideoHandle h, void* opaque, PluginVideoAllocFunc alloc,
                                                PluginVideoLockFunc lock, PluginVideoReleaseFunc release) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  inst->allocator.opaque = opaque;
  inst->allocator.alloc = alloc;
  inst->allocator.lock = lock;
  inst->allocator.release = release;
  inst->packager->setAllocator(opaque, alloc, lock, release);
  return 0;
}

QARVO_EXPORT int qarvoVideoEncoder_setAllocator2(PluginVideoHandle h, void* opaque, PluginVideoAllocFunc alloc,
                                                 PluginVideoFreeFunc free, PluginVideoLockFunc lock,
                                                 PluginVideoReleaseFunc release) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  inst->allocator = {opaque, alloc, free, lock, release};
  inst->packager->setAllocator(opaque, alloc, lock, release);
  // The reorder helper is given the free callback just here; the shorter form above doesn't supply
  // one.
  inst->reorder->setFree(opaque, free);
  return 0;
}

// Must come before applyParameters, which refuses to work without a context and builds the encoder
// on it. The handles are only borrowed: nothing in this plug-in destroys them, so the host has to
// keep them alive until the instance is gone.
QARVO_EXPORT int qarvoVideoEncoder_setCUDAContext(PluginVideoHandle h, const PluginVideoCUDAContext* context) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr || context == nullptr) return -1;
  inst->cudaContext = static_cast<CUcontext>(context->context);
  inst->cudaStream = static_cast<CUstream>(context->stream);
  inst->cudaExtra = context->extra;
  return 0;
}

QARVO_EXPORT int qarvoVideoEncoder_setGPUID(PluginVideoHandle h, int32_t id) {
  logLine("INFO: VideoEncoderH26XNVENC12Plugin.setGPUID: %d\n", id);
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  inst->gpuId = id;
  return 0;
}

// The profile applies to H.264 when the profile parameter was not set. applyParameters later
// overwrites it with the profile actually used.
QARVO_EXPORT int qarvoVideoEncoder_setDefaults(PluginVideoHandle h, int32_t profile, uint32_t second) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  inst->defaultProfile = profile;
  inst->secondDefault = second;
  return 0;
}

// Takes effect when the parameters are applied; after that the encoder keeps its size, and frames
// are checked against that one.
QARVO_EXPORT int qarvoVideoEncoder_setFrameSize(PluginVideoHandle h, uint32_t width, uint32_t height) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  inst->width = width;
  inst->height = height;
  return 0;
}

// Stored without a check; applyParameters decides whether the rate can be used.
QARVO_EXPORT int qarvoVideoEncoder_setFrameRate(PluginVideoHandle h, double fps) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  inst->frameRate = fps;
  return 0;
}

// Used as the average when that parameter is not set. It does not touch a running session.
QARVO_EXPORT int qarvoVideoEncoder_setBitrate(PluginVideoHandle h, uint32_t bitsPerSecond) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  inst->bitrate = bitsPerSecond;
  return 0;
}

// Changes the rate of a live session without restarting it. With no session open, just the stored
// bitrate changes and 0 is returned; a later applyParameters reads it.
QARVO_EXPORT int qarvoVideoEncoder_updateBitrate(PluginVideoHandle h, uint32_t bitsPerSecond) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  const uint32_t oldBitrate = inst->bitrate;
  inst->bitrate = bitsPerSecond;
  PluginEncoder* enc = encoderOf(inst);
  if (enc == nullptr || !enc->IsEncoderReady()) return 0;
  NV_ENC_RC_PARAMS& rc = inst->encodeConfig.rcParams;
  const uint32_t oldAverage = rc.averageBitRate, oldMax = rc.maxBitRate;
  rc.averageBitRate = bitsPerSecond;
  // The maximum follows the new average even if it had been set on its own: 2000000 gives 2200000.
  rc.maxBitRate = derivedMaxBitrate(bitsPerSecond);
  // On the stack: nothing between the change of the rates and the guard
  // below can fail.
  NV_ENC_RECONFIGURE_PARAMS reconfigure;
  std::memset(&reconfigure, 0, sizeof reconfigure);
  reconfigure.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  // A plain copy, but its encodeConfig pointer still leads to the instance's configuration. That
  // is how the two rates written above reach NVENC, and why they are changed before the call.
  reconfigure.reInitEncodeParams = inst->initializeParams;
  // No reset and no forced IDR, so the stream carries on without a break at the change.
  reconfigure.resetEncoder = 0;
  reconfigure.forceIDR = 0;
  try {
    enc->Reconfigure(&reconfigure);
  } catch (const std::exception& e) {
    // The old values are put back, so that the instance keeps describing what the session really
    // runs with.
    rc.averageBitRate = oldAverage;
    rc.maxBitRate = oldMax;
    inst->bitrate = oldBitrate;
    logLine("ERROR: VideoEncoderH26XNVENC12Plugin.updateBitrate: %s\n", e.what());
    return -1;
  }
  logLine("INFO: VideoEncoderH26XNVENC12Plugin.updateBitrate: averageBitRate:%d maxBitRate:%d\n",
      static_cast<int>(rc.averageBitRate), static_cast<int>(rc.maxBitRate));
  return 0;
}

// Has to precede applyParameters, which picks the codec and the matching half of the configuration
// from it.
QARVO_EXPORT int qarvoVideoEncoder_setCodecAndVersion(PluginVideoHandle h, int32_t codec, int32_t codecVersion) {
  logLine("INFO: VideoEncoderH26XNVENC12Plugin.setCodecAndVersion: codec:%d codecVersion:%d\n", codec, codecVersion);
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  inst->codec = codec;
  inst->codecVersion = codecVersion;
  return 0;
}

// The return value answers whether the id is known, 1 or 0. The type is written in both cases, as
// all parameters are kept as 64-bit integers.
QARVO_EXPORT int qarvoVideoEncoder_getParameterValueType(PluginVideoHandle h, int32_t id, int32_t* type) {
  if (instanceOf(h) == nullptr) return -1;
  if (type) *type = PluginVideoParameterValueType_Long;
  return knownId(id) ? 1 : 0;
}

// Only fills the slot; the value reaches the configuration when the parameters are applied. An
// unknown id is ignored and still returns 0, and a second call for one id replaces the first.
QARVO_EXPORT int qarvoVideoEncoder_setParameterValueLong(PluginVideoHandle h, int32_t id, int64_t value) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  if (knownId(id)) slot(inst, id) = {1, value};
  return 0;
}

QARVO_EXPORT int qarvoVideoEncoder_setParameterValueDouble(PluginVideoHandle h, int32_t id, double value) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  int64_t bits;
  static_assert(sizeof bits == sizeof value);
  // Keeps the bit pattern, not the number: 1.0 is stored as 0x3FF0000000000000.
  std::memcpy(&bits, &value, sizeof bits);
  if (knownId(id)) slot(inst, id) = {1, bits};
  return 0;
}

// Reads the configuration records and not the stored slots, so a value that was set but not yet
// applied doesn't show. When there is nothing to read, *out keeps what the host had put there and
// the result is still 0.
QARVO_EXPORT int qarvoVideoEncoder_getParameterValueLong(PluginVideoHandle h, int32_t id, int64_t* out) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  if (out == nullptr || !knownId(id)) return 0;
  const ParameterRule& rule = ruleOf(id);
  if (rule.read == nullptr) return 0;
  // An empty optional means the field has no meaning now, as with a slice count while another
  // slice mode is in force.
  if (std::optional<int64_t> v = rule.read(viewOf(inst))) *out = *v;
  return 0;
}

// Sets the distance between P frames, which is the number of B frames plus one: 2 gives 3, while
// 0, a negative count or no setting gives 1. It runs before the table pass, so an explicit frame
// interval replaces this result.
QARVO_EXPORT void applyParameters_BFrames(VideoEncoderNVENCInstance* inst) {
  NV_ENC_CONFIG& cfg = inst->encodeConfig;
  if (isSet(inst, NvencParameterBFrames)) {
    // max(n, 0) + 1, held inside frameIntervalP's range: a count beyond it
    // reaches NVENC as the largest interval, which NVENC then refuses.
    const int64_t n = valueOf(inst, NvencParameterBFrames);
    // One below the largest 32-bit integer, which leaves room for the 1 added next.
    constexpr int64_t kMostBFrames = std::numeric_limits<int32_t>::max() - 1;
    cfg.frameIntervalP = static_cast<int32_t>(std::clamp<int64_t>(n, 0, kMostBFrames) + 1);
    // Tests the value the host gave, so weighted prediction is switched off just when B frames
    // were really asked for.
    if (n > 0) inst->initializeParams.enableWeightedPrediction = 0;
  } else {
    cfg.frameIntervalP = 1;
  }
  uint32_t asRef = 0;
  // Used as a switch: any value of 1 or more becomes 1, and everything else, like an unset slot,
  // becomes 0.
  if (isSet(inst, NvencParameterUseBFramesAsRef)) asRef = valueOf(inst, NvencParameterUseBFramesAsRef) >= 1 ? 1 : 0;
  if (isHevc(inst))
    cfg.encodeCodecConfig.hevcConfig.useBFramesAsRef = static_cast<NV_ENC_BFRAME_REF_MODE>(asRef);
  else
    cfg.encodeCodecConfig.h264Config.useBFramesAsRef = static_cast<NV_ENC_BFRAME_REF_MODE>(asRef);
}

// Writes the host's remaining values over the preset's. Ids that were not set are skipped, so the
// preset decides them; Earlier rows are skipped because their own rules have already run and may
// hold an adjusted value.
QARVO_EXPORT void applyParameters(VideoEncoderNVENCInstance* inst) {
  ConfigView view = viewOf(inst);
  for (const ParameterRule& rule : kParameterRules) {
    if (rule.step != Step::Table || !isSet(inst, rule.id)) continue;
    rule.write(view, narrow(rule.width, valueOf(inst, rule.id)));
  }
}

// Builds the whole configuration in layers: preset defaults first, then this function's own rules,
// then the table. Only a null handle gives -1. A missing context, a second call or an old driver
// is logged and returns 0 without an encoder being made, and NVENC failures come out as
// exceptions.
QARVO_EXPORT int qarvoVideoEncoder_applyParameters(PluginVideoHandle h) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  if (inst->cudaContext == nullptr) {
    logLine("ERROR: VideoEncoderH26XNVENC12Plugin.applyParameters: No context\n");
    return 0;
  }
  if (inst->encoder != nullptr) {
    // The host applies once; a second encoder would orphan the running one.
    logLine("ERROR: VideoEncoderH26XNVENC12Plugin.applyParameters: Already applied\n");
    return 0;
  }
  const uint32_t version = queryDriverVersion("qarvoVideoEncoder_applyParameters", 424);
  const uint32_t driverMajor = (version >> 4) & 15, driverMinor = version & 15;
  logLine("INFO: VideoEncoderH26XNVENC12Plugin.applyParameters: targetVersion:%d.%d driverVersion:%d.%d\n",
      kTargetMajor, kTargetMinor, driverMajor, driverMinor);
  if (version < kTargetVersion) {
    logLine("ERROR: VideoEncoderH26XNVENC12Plugin.applyParameters: Bad version: targetVersion:%d.%d "
        "driverVersion:%d.%d\n",
        kTargetMajor, kTargetMinor, driverMajor, driverMinor);
    return 0;
  }

  uint32_t rateNum = 30, rateDen = 1;
  uint64_t frameDuration = 34;  // 30 frames per second
  if (usableFrameRate(inst->frameRate)) {
    H264Utils::convertFrameRate(inst->frameRate, &rateNum, &rateDen);
    // Milliseconds per frame plus a half, rounded up: 25 per second gives 40.5 and so 41, and 30
    // gives 33.83 and so 34, the default above.
    frameDuration = static_cast<uint64_t>(std::ceil(1000.0 / inst->frameRate + 0.5));
  }
  inst->reorder->setFrameDuration(frameDuration);

  if (isSet(inst, NvencParameterByte70021)) inst->parameter70021 = static_cast<uint8_t>(valueOf(inst, NvencParameterByte70021));
  const GUID codecGuid = isHevc(inst) ? NV_ENC_CODEC_HEVC_GUID : NV_ENC_CODEC_H264_GUID;
  // Stored in the instance so that reading the parameter back gives the number in use; without a
  // setting the value from create stays.
  if (isSet(inst, NvencParameterPreset)) inst->preset = low32(valueOf(inst, NvencParameterPreset));
  const GUID preset = presetGuid(inst->preset);
  NV_ENC_INITIALIZE_PARAMS& init = inst->initializeParams;
  NV_ENC_CONFIG& cfg = inst->encodeConfig;
  init.frameRateNum = rateNum;
  init.frameRateDen = rateDen;

  inst->encoder = newEncoder(inst, inst->width, inst->height);  // on failure the instance keeps no encoder
  try {
    init.encodeConfig = &cfg;
    // Fills init and cfg with the preset's values, so everything the host chose has to be written
    // after this call or it would be lost.
    inst->encoder->CreateDefaultEncoderParams(&init, codecGuid, preset);
  } catch (...) {
    ContextScope scope(inst->cudaContext);
    // Leaves the instance without an encoder, so the host can correct its settings and apply
    // again.
    deleteEncoder(inst);
    throw;
  }
  // Written a second time because the default setup above fills the same record.
  init.frameRateNum = rateNum;
  init.frameRateDen = rateDen;
  // The largest value is NVENC's mark for a GOP without end; after the first picture, key frames
  // then come when addFrame3 is asked for one.
  cfg.gopLength = isSet(inst, NvencParameterGopLength) ? low32(valueOf(inst, NvencParameterGopLength)) : 0xFFFFFFFFu;

  if (isHevc(inst)) {
    NV_ENC_CONFIG_HEVC& hevc = cfg.encodeCodecConfig.hevcConfig;
    // These are starting values: the table pass at the end still replaces the IDR period and the
    // delimiter flag if the host set them.
    hevc.idrPeriod = 0;
    hevc.outputAUD = 1;
    // For HEVC the profile is left to NVENC, and the profile parameter is not consulted.
    cfg.profileGUID = NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
    sliceRule(inst, hevc.sliceMode, hevc.sliceModeData);
  } else {
    NV_ENC_CONFIG_H264& h264 = cfg.encodeCodecConfig.h264Config;
    h264.idrPeriod = 0;
    h264.outputAUD = 1;
    sliceRule(inst, h264.sliceMode, h264.sliceModeData);
    // The parameter wins over the value from setDefaults.
    const int32_t profile = isSet(inst, NvencParameterProfile) ? static_cast<int32_t>(valueOf(inst, NvencParameterProfile))
                                                               : inst->defaultProfile;
    cfg.profileGUID = h264ProfileGuid(profile);
    // Kept so that reading the profile back returns the one chosen here.
    inst->defaultProfile = profile;
  }
  cfg.frameFieldMode = static_cast<NV_ENC_PARAMS_FRAME_FIELD_MODE>(
      isSet(inst, NvencParameterFrameFieldMode) ? low32(valueOf(inst, NvencParameterFrameFieldMode)) : 1u);
  NV_ENC_RC_PARAMS& rc = cfg.rcParams;
  rc.rateControlMode = static_cast<NV_ENC_PARAMS_RC_MODE>(
      isSet(inst, NvencParameterRateControlMode) ? low32(valueOf(inst, NvencParameterRateControlMode)) : 1u);
  const bool averageSet = isSet(inst, NvencParameterAverageBitRate);
  // Stays 64 bits wide here so that derivedMaxBitrate sees the full value and can saturate; the
  // field itself gets the low 32 bits.
  const int64_t average = averageSet ? valueOf(inst, NvencParameterAverageBitRate) : static_cast<int64_t>(inst->bitrate);
  rc.averageBitRate = low32(average);
  // An explicit maximum is taken as given, even below the average.
  rc.maxBitRate = isSet(inst, NvencParameterMaxBitRate) ? low32(valueOf(inst, NvencParameterMaxBitRate))
                                                        : derivedMaxBitrate(average);
  // These two calls come last, and in this order, so that values set for table rows have the final
  // word over all defaults above.
  applyParameters_BFrames(inst);
  applyParameters(inst);
  return 0;
}

// Encodes one frame and passes on whatever packets are ready, which may be none while NVENC holds
// frames back, or several. A null handle gives -1. Input that can't be used returns 0 and is not
// encoded, while NVENC and copy failures leave as exceptions.
QARVO_EXPORT int qarvoVideoEncoder_addFrame3(PluginVideoHandle h, const PluginVideoEncoderInput* in,
                                             PluginVideoEncoderOutput* out) {
  VideoEncoderNVENCInstance* inst = instanceOf(h);
  if (inst == nullptr) return -1;
  if (!inst->setupDone) {
    // Parameters were never applied with success, so there is nothing to open a session with.
    if (inst->encoder == nullptr) return 0;
    setUpEncoder(inst);
  }
  PluginEncoder* enc = encoderOf(inst);
  // data must be set for device frames as well, although they are copied from devicePtr.
  if (enc == nullptr || !enc->IsEncoderReady() || inst->cudaContext == nullptr || in == nullptr ||
      in->data == nullptr)
    return 0;
  // Flag and pointer are both needed; a frame with the flag but a zero pointer is treated as a
  // host frame.
  const bool gpu = (in->flags & PLUGIN_VIDEO_ENCODER_INPUT_FLAG_GPU) != 0 && in->devicePtr != 0;
  // Checked before an input buffer is taken, because the copy below trusts the given sizes and
  // would write past the buffer with larger ones.
  if (!supportedFrame(inst, in, gpu)) return 0;

  // Covers the copy and the encode call, and is undone on each way out, exceptions included.
  ContextScope scope(inst->cudaContext);
  const NvEncInputFrame* frame = enc->GetNextInputFrame();
  if (frame == nullptr) return 0;
  const CUdeviceptr dst = reinterpret_cast<CUdeviceptr>(frame->devicePtr);
  if (gpu) {
    // The chroma offsets are passed in the buffer's own order, so a device frame has to come with
    // its planes as Y, U, V.
    NvEncoderCuda::CopyToDeviceFrame(inst->cudaContext, reinterpret_cast<void*>(in->devicePtr),
                                     static_cast<uint32_t>(in->devicePitch), dst, frame->pitch,
                                     static_cast<int>(in->deviceWidth), static_cast<int>(in->deviceHeight),
                                     CU_MEMORYTYPE_DEVICE, enc->GetBufferFormat(), frame->chromaOffsets,
                                     frame->chromaPlaneCount, false, inst->cudaStream);
  } else {
    // The host frame is Y, V, U; the device frame is Y, U, V. Sending each
    // source chroma plane to the other destination plane reorders them in the
    // copy itself, so the host's buffer is only read.
    uint32_t swapped[2] = {frame->chromaOffsets[0], frame->chromaOffsets[1]};
    // Swapping makes sense just for two separate chroma planes.
    if (frame->chromaPlaneCount == 2) std::swap(swapped[0], swapped[1]);
    NvEncoderCuda::CopyToDeviceFrame(inst->cudaContext, in->data, in->stride, dst, frame->pitch,
                                     static_cast<int>(in->width), static_cast<int>(in->height), CU_MEMORYTYPE_HOST,
                                     enc->GetBufferFormat(), swapped, frame->chromaPlaneCount, false, inst->cudaStream);
  }

  NV_ENC_PIC_PARAMS pic;
  std::memset(&pic, 0, sizeof pic);
  pic.version = NV_ENC_PIC_PARAMS_VER;
  // Only the exact value 1 asks for a key frame. The parameter sets go out with it, so that a
  // decoder can start there.
  if (in->keyFrame == 1) pic.encodePicFlags = NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS;
  // Counts attempts: the number moves on even if the encode call below fails.
  pic.frameIdx = static_cast<uint32_t>(inst->frameIndex++);
  // NVENC returns this value with the packet as outputTimeStamp, which is how a packet that comes
  // out calls later finds its presentation time.
  pic.inputTimeStamp = static_cast<uint64_t>(in->pts);

  VideoEncoderTimestampQueue& q = *inst->timestamps;
  // Recorded before the encode call, since the packets that call returns may already need it.
  q.record(in->pts);
  // Taken from the final configuration and not from the parameter, as an explicit frame interval
  // may have replaced the count: an interval of 3 means 2 B frames.
  const int64_t bFrames = static_cast<int64_t>(static_cast<int32_t>(inst->encodeConfig.frameIntervalP - 1));
  std::vector<std::vector<uint8_t>> packets;
  std::vector<NV_ENC_LOCK_BITSTREAM> records;
  // Compared in the handler below to tell a refused frame from one that went in before the
  // failure.
  const int64_t submittedBefore = enc->submitted();
  try {
    enc->EncodeFrame(packets, records, &pic);
  } catch (...) {
    if (enc->submitted() == submittedBefore) {
      // NVENC refused the frame: its timestamp must not pair with a later packet.
      q.withdrawNewest();
    } else {
      // The frame went in, but packets retrieved before the failure are lost
      // with the exception: their timestamps go with them.
      for (size_t i = 0; i < records.size(); ++i) {
        int64_t discarded = static_cast<int64_t>(records[i].outputTimeStamp);
        // Called for its effect on the queue; the computed time is thrown away.
        prepare_out_timestamp(&q, bFrames, &discarded);
      }
      // The frame is inside NVENC despite the error, so it counts as submitted like one that
      // succeeded.
      ++inst->framesSubmitted;
    }
    throw;
  }
  ++inst->framesSubmitted;
  // Packets and records belong together by index; stopping at the shorter list keeps each packet
  // with its own record.
  for (size_t i = 0; i < packets.size() && i < records.size(); ++i) {
    const NV_ENC_LOCK_BITSTREAM& r = records[i];
    const int64_t pts = static_cast<int64_t>(r.outputTimeStamp);
    // Starts as the presentation time and is passed by address for the queue to work out the
    // decode time. With B frames, packets leave in decode order, so their presentation times alone
    // do not rise steadily.
    int64_t dts = pts;
    prepare_out_timestamp(&q, bFrames, &dts);
    // The packager gets both times and the picture type and is handed out for its results; the
    // packet vector is local, so its bytes are gone after this call returns.
    inst->packager->processFrame(packets[i].data(), static_cast<uint32_t>(packets[i].size()),
                                 static_cast<uint32_t>(inst->codec), static_cast<uint64_t>(pts),
                                 static_cast<uint64_t>(dts), frameTypeOf(r.pictureType), out);
  }
  return 0;
}

// This and the five entry points after it accept any arguments, change nothing and return 0. In
// particular, initialize opens no session; the first frame does that.
QARVO_EXPORT int qarvoVideoEncoder_setKeyFrameFollow(PluginVideoHandle, ...) { return 0; }
QARVO_EXPORT int qarvoVideoEncoder_checkSettings(PluginVideoHandle, ...) { return 0; }
QARVO_EXPORT int qarvoVideoEncoder_initialize(PluginVideoHandle, ...) { return 0; }
QARVO_EXPORT int qarvoVideoEncoder_setParameterValuesLong(PluginVideoHandle, ...) { return 0; }
QARVO_EXPORT int qarvoVideoEncoder_getParameterValuesLong(PluginVideoHandle, ...) { return 0; }
QARVO_EXPORT int qarvoVideoEncoder_getParameterValueDouble(PluginVideoHandle, ...) { return 0; }

}  // extern "C"
