// The NVENC encoder plug-in: the per-instance record behind the host's
// PluginVideoHandle and the encoder family's exports.
#pragma once

#include <cuda.h>
#include <nvEncodeAPI.h>

#include <cstdint>

#include "VideoEncoderProcessFrames.h"
#include "VideoEncoderReorderFrames.h"
#include "VideoEncoderTimestampQueue.h"
#include "qarvo/export.h"
#include "qarvo/plugin_video.h"
#include "qarvo/plugin_video_encoder.h"

// Gives the host a C interface to an NVENC encoder running on CUDA, and lays out the state that
// one encoder instance keeps between calls. The host numbers its tuning options; each value waits
// in a slot, with a flag that tells whether it was given, until the apply step carries the set
// ones into the NVENC configuration. Frames then go in and encoded output comes back through one
// call that takes both an input and an output record. The CUDA encoder class is only declared
// here, so code that creates or deletes one needs its full definition.
class NvEncoderCuda;

// NvencEncoderParameterId: the host's numbered parameters, one per slot of
// the instance. Ids 70016, 70020 and 70030 reach no field.
enum NvencEncoderParameterId : int32_t {
  // Shares its value with the preset id, so that subtracting it from an id gives a zero-based
  // slot: 70034 - 70000 = 34.
  NvencParameterFirst = 70000,
  NvencParameterPreset = 70000,
  NvencParameterProfile = 70001,
  NvencParameterLevel = 70002,
  NvencParameterRateControlMode = 70003,
  NvencParameterAverageBitRate = 70004,
  NvencParameterMaxBitRate = 70005,
  NvencParameterVbvBufferSize = 70006,
  NvencParameterVbvInitialDelay = 70007,
  NvencParameterEnableInitialRCQP = 70008,
  NvencParameterInitialQPIntra = 70009,
  NvencParameterInitialQPInterP = 70010,
  NvencParameterInitialQPInterB = 70011,
  NvencParameterGopLength = 70012,
  NvencParameterMvPrecision = 70013,
  NvencParameterSliceCount = 70014,
  NvencParameterFrameFieldMode = 70015,
  NvencParameterReserved70016 = 70016,
  // Bears on the same choice as FrameIntervalP (70051). NVENC counts the distance between P
  // frames, which is the number of B frames plus one: two B frames mean an interval of 3, the
  // pattern IBBP.
  NvencParameterBFrames = 70017,
  NvencParameterEnablePTD = 70018,
  NvencParameterEnableEncodeAsync = 70019,
  NvencParameterReserved70020 = 70020,
  NvencParameterByte70021 = 70021,
  NvencParameterEnableMinQP = 70022,
  // The QP ids run intra, P, B, whereas NV_ENC_QP declares P, B, intra. Match them by name;
  // copying three consecutive slots over the struct would mix up the frame types.
  NvencParameterMinQPIntra = 70023,
  NvencParameterMinQPInterP = 70024,
  NvencParameterMinQPInterB = 70025,
  NvencParameterEnableMaxQP = 70026,
  NvencParameterMaxQPIntra = 70027,
  NvencParameterMaxQPInterP = 70028,
  NvencParameterMaxQPInterB = 70029,
  NvencParameterReserved70030 = 70030,
  NvencParameterConstQPIntra = 70031,
  NvencParameterConstQPInterP = 70032,
  NvencParameterConstQPInterB = 70033,
  NvencParameterEnableAQ = 70034,
  NvencParameterEnableLookahead = 70035,
  NvencParameterDisableIadapt = 70036,
  NvencParameterDisableBadapt = 70037,
  NvencParameterEnableTemporalAQ = 70038,
  NvencParameterZeroReorderDelay = 70039,
  NvencParameterEnableNonRefP = 70040,
  NvencParameterStrictGOPTarget = 70041,
  NvencParameterAqStrength = 70042,
  NvencParameterTargetQuality = 70043,
  // NVENC takes the target quality as 8.8 fixed point split over two fields, so 28.5 is 28 in the
  // whole part and 128 here (0.5 * 256).
  NvencParameterTargetQualityLSB = 70044,
  NvencParameterLookaheadDepth = 70045,
  NvencParameterMaxNumRefFrames = 70046,
  NvencParameterSliceMode = 70047,
  NvencParameterSliceModeData = 70048,
  NvencParameterTuningInfo = 70049,
  NvencParameterMultiPass = 70050,
  NvencParameterFrameIntervalP = 70051,
  NvencParameterIdrPeriod = 70052,
  NvencParameterOutputBufferingPeriodSEI = 70053,
  NvencParameterOutputPictureTimingSEI = 70054,
  NvencParameterOutputAUD = 70055,
  NvencParameterUseBFramesAsRef = 70056,
  // Must equal the highest id, since the slot array is sized from it. An id added above 70056
  // without moving this would index past the array.
  NvencParameterLast = 70056,
};
// The range includes both ends, hence the + 1: 70056 - 70000 + 1 = 57 slots, indexed 0 to 56. The
// reserved ids keep their slots so that the subtraction holds for the later ones.
constexpr int kNvencParameterCount = NvencParameterLast - NvencParameterFirst + 1;

// The flag tells an explicit zero from a value never given. The slot doesn't record which form the
// value has, so a reader must know it from the id: 1.0 kept as a double reads as
// 4607182418800017408 when taken for an integer.
struct NvencParameterSlot {
  uint8_t set;
  int64_t value;  // a signed integer, or the bit pattern of a double
};

// The scalar members have no default initialisers, so a plain new would leave flags and pointers
// indeterminate; value-initialisation zeroes them. No destructor is declared either, so deleting
// the record frees nothing behind its raw pointers.
struct VideoEncoderNVENCInstance {
  PluginVideoAllocator allocator;
  NvencParameterSlot parameters[kNvencParameterCount];
  int32_t gpuId;
  int32_t defaultProfile;
  uint32_t secondDefault;
  uint32_t width, height;
  // NVENC wants the rate as an integer numerator and denominator, so a fractional rate such as
  // 29.97 has to become a ratio like 30000/1001.
  double frameRate;
  uint32_t bitrate;
  uint64_t frameIndex;
  int32_t codec;
  int32_t codecVersion;
  uint64_t framesSubmitted;
  CUcontext cudaContext;
  CUstream cudaStream;
  uint32_t cudaExtra;
  // NVENC reaches the configuration through a pointer inside these parameters. Once that points at
  // encodeConfig below, a copied or moved instance would still refer to the old one's
  // configuration.
  NV_ENC_INITIALIZE_PARAMS initializeParams;
  NV_ENC_CONFIG encodeConfig;
  NvEncoderCuda* encoder;
  bool setupDone;
  uint8_t parameter70021;
  uint32_t preset;
  VideoEncoderReorderFrames* reorder;
  VideoEncoderProcessFrames* packager;
  VideoEncoderTimestampQueue* timestamps;
};

extern "C" {
QARVO_EXPORT int qarvoVideoEncoder_getVersion(char* text, uint32_t textLen, uint32_t* major, uint32_t* minor);
QARVO_EXPORT int qarvoVideoEncoder_create(PluginVideoHandle* out);
QARVO_EXPORT int qarvoVideoEncoder_destroy(PluginVideoHandle h);
QARVO_EXPORT int qarvoVideoEncoder_setAllocator(PluginVideoHandle h, void* opaque, PluginVideoAllocFunc alloc,
                                                PluginVideoLockFunc lock, PluginVideoReleaseFunc release);
// The free callback comes before lock, so the arguments after alloc don't line up with those of
// setAllocator. A host that resolves exports by name must use the matching signature.
QARVO_EXPORT int qarvoVideoEncoder_setAllocator2(PluginVideoHandle h, void* opaque, PluginVideoAllocFunc alloc,
                                                 PluginVideoFreeFunc free, PluginVideoLockFunc lock,
                                                 PluginVideoReleaseFunc release);
QARVO_EXPORT int qarvoVideoEncoder_setCUDAContext(PluginVideoHandle h, const PluginVideoCUDAContext* context);
QARVO_EXPORT int qarvoVideoEncoder_setGPUID(PluginVideoHandle h, int32_t id);
QARVO_EXPORT int qarvoVideoEncoder_setDefaults(PluginVideoHandle h, int32_t profile, uint32_t second);
QARVO_EXPORT int qarvoVideoEncoder_setFrameSize(PluginVideoHandle h, uint32_t width, uint32_t height);
QARVO_EXPORT int qarvoVideoEncoder_setFrameRate(PluginVideoHandle h, double fps);
QARVO_EXPORT int qarvoVideoEncoder_setBitrate(PluginVideoHandle h, uint32_t bitsPerSecond);
QARVO_EXPORT int qarvoVideoEncoder_updateBitrate(PluginVideoHandle h, uint32_t bitsPerSecond);
QARVO_EXPORT int qarvoVideoEncoder_setCodecAndVersion(PluginVideoHandle h, int32_t codec, int32_t codecVersion);
QARVO_EXPORT int qarvoVideoEncoder_getParameterValueType(PluginVideoHandle h, int32_t id, int32_t* type);
QARVO_EXPORT int qarvoVideoEncoder_setParameterValueLong(PluginVideoHandle h, int32_t id, int64_t value);
QARVO_EXPORT int qarvoVideoEncoder_setParameterValueDouble(PluginVideoHandle h, int32_t id, double value);
QARVO_EXPORT int qarvoVideoEncoder_getParameterValueLong(PluginVideoHandle h, int32_t id, int64_t* out);
QARVO_EXPORT int qarvoVideoEncoder_applyParameters(PluginVideoHandle h);
QARVO_EXPORT int qarvoVideoEncoder_addFrame3(PluginVideoHandle h, const PluginVideoEncoderInput* in,
                                             PluginVideoEncoderOutput* out);
// Accepted for the host's sake; they do nothing.
QARVO_EXPORT int qarvoVideoEncoder_setKeyFrameFollow(PluginVideoHandle h, ...);
QARVO_EXPORT int qarvoVideoEncoder_checkSettings(PluginVideoHandle h, ...);
QARVO_EXPORT int qarvoVideoEncoder_initialize(PluginVideoHandle h, ...);
QARVO_EXPORT int qarvoVideoEncoder_setParameterValuesLong(PluginVideoHandle h, ...);
QARVO_EXPORT int qarvoVideoEncoder_getParameterValuesLong(PluginVideoHandle h, ...);
QARVO_EXPORT int qarvoVideoEncoder_getParameterValueDouble(PluginVideoHandle h, ...);

// Steps of qarvoVideoEncoder_applyParameters: the B-frame rules, and the pass
// that writes every set parameter into the configuration.
QARVO_EXPORT void applyParameters_BFrames(VideoEncoderNVENCInstance* instance);
QARVO_EXPORT void applyParameters(VideoEncoderNVENCInstance* instance);
}
