// Records and entry-point types of the U30 plug-ins' host boundary: the frame
// record PluginVideoFrameBuffer with its format code, and the signatures of
// the decoder exports (prefix u30d_qarvoVideoDecoder_) and the scaler exports
// (prefix u30s_qarvoVideoScaler_). Plain C layout with fixed byte positions:
// the host is built separately and steps through arrays of frame records by
// their 96-byte size.
#ifndef QARVO_PLUGIN_VIDEO_U30_H
#define QARVO_PLUGIN_VIDEO_U30_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qarvo/plugin_video.h"

#ifdef __cplusplus
extern "C" {
#endif

// A four-character code, the characters in memory order (little-endian value).
typedef uint32_t PluginVideoFourCC;
// NV12 with both planes (luma, interleaved CbCr) in host memory.
#define PLUGIN_VIDEO_FOURCC_NV12 ((PluginVideoFourCC)0x3231564Eu)
// NV12 kept in the card's memory, reached through its frame handle.
#define PLUGIN_VIDEO_FOURCC_HN12 ((PluginVideoFourCC)0x32314E48u)

// One frame on the host boundary. The host owns the record; who owns what it
// points to is stated by the call that fills it.
typedef struct PluginVideoFrameBuffer {
  uint8_t* planes[4];       // 0: luma, interleaved chroma; 2 and 3 unused
  int32_t strides[4];       // 32: bytes per row of planes 0 and 1
  int32_t width;            // 48
  int32_t height;           // 52
  uint32_t frameType;       // 56: PluginVideoFrameType (decoded frames)
  uint32_t pad0;            // 60
  int64_t timecode;         // 64: milliseconds (decoded frames)
  int64_t reserved;         // 72: the decoder writes 0
  PluginVideoFourCC fourcc; // 80
  uint32_t pad1;            // 84
  void* handle;             // 88: "HN12": the frame handle; allocFrame buffers: the scaler's record
} PluginVideoFrameBuffer;

// ---- decoder family of the U30 decoder plug-in (prefix u30d_qarvoVideoDecoder_)
typedef int32_t (*u30d_getVersion_t)(char* text, uint32_t textLen, uint32_t* major, uint32_t* minor);
typedef int32_t (*u30d_create_t)(PluginVideoHandle* out);
typedef int32_t (*u30d_destroy_t)(PluginVideoHandle handle);
typedef int32_t (*u30d_setAllocator_t)(PluginVideoHandle handle, void* opaque, PluginVideoAllocFunc alloc,
                                       PluginVideoLockFunc lock, PluginVideoReleaseFunc release);
typedef int32_t (*u30d_setAllocator2_t)(PluginVideoHandle handle, void* opaque, PluginVideoAllocFunc alloc,
                                        PluginVideoFreeFunc free, PluginVideoLockFunc lock,
                                        PluginVideoReleaseFunc release);
// obj is the xvcu_opaque_object of an "HN12" frame.
typedef int32_t (*u30d_freeObject_t)(PluginVideoHandle handle, void* obj);
typedef int32_t (*u30d_initialize_t)(PluginVideoHandle handle);
typedef int32_t (*u30d_decodeCodecConfig_t)(PluginVideoHandle handle, const uint8_t* buf, uint32_t offset,
                                            uint32_t len);
typedef int32_t (*u30d_addFrame_t)(PluginVideoHandle handle, const uint8_t* buf, uint32_t offset, uint32_t len,
                                   int64_t timecode, uint32_t frameType);
typedef int32_t (*u30d_decode_t)(PluginVideoHandle handle, uint32_t* flags);
typedef int32_t (*u30d_decode2_t)(PluginVideoHandle handle, uint32_t* flags, bool flush);
typedef int32_t (*u30d_getFrameBuffer_t)(PluginVideoHandle handle, PluginVideoFrameBuffer* out);
typedef int32_t (*u30d_setGPUID_t)(PluginVideoHandle handle, int32_t id);
typedef uint32_t (*u30d_getFrameSize_t)(PluginVideoHandle handle);  // getFrameWidth/Height, getDisplayWidth/Height
typedef double (*u30d_getFrameRate_t)(PluginVideoHandle handle);
typedef int32_t (*u30d_getDecodedFrameSize_t)(PluginVideoHandle handle, int32_t* width, int32_t* height,
                                              int32_t* displayWidth, int32_t* displayHeight);
typedef int32_t (*u30d_getParameterValueType_t)(PluginVideoHandle handle, int32_t id, int32_t* type);
typedef int32_t (*u30d_getParameterValueLong_t)(PluginVideoHandle handle, int32_t id, int64_t* out);
typedef int32_t (*u30d_setParameterValueLong_t)(PluginVideoHandle handle, int32_t id, int64_t value);

// Parameter ids of the U30 decoder plug-in.
enum U30DecoderParameterId {
  U30DecoderParameterId_LowLatency = 30000,
  U30DecoderParameterId_EntropyBuffersCount = 30001,
  U30DecoderParameterId_LatencyLogging = 30002,
  U30DecoderParameterId_SplitbuffMode = 30003,
  U30DecoderParameterId_Codec = 30004,         // PluginVideoCodecId: 7 or 12
  U30DecoderParameterId_FourCC = 30005,        // "NV12" or "HN12"
  U30DecoderParameterId_BitsPerSample = 30006,
};

// Bits of decode2's flags as the U30 decoder sets them.
#define U30D_FLAG_TAKEN (PluginVideoDecodeFlags_01 | PluginVideoDecodeFlags_02)
#define U30D_FLAG_FRAME_READY PluginVideoDecodeFlags_FrameReady
#define U30D_FLAG_ERROR PluginVideoDecodeFlags_40

// ---- scaler family of the U30 scaler plug-in (prefix u30s_qarvoVideoScaler_)
typedef int32_t (*u30s_getVersion_t)(char* text, uint32_t textLen, uint32_t* major, uint32_t* minor);
typedef int32_t (*u30s_create_t)(PluginVideoHandle* out);
typedef int32_t (*u30s_initialize_t)(PluginVideoHandle handle);
typedef int32_t (*u30s_setSource_t)(PluginVideoHandle handle, int32_t width, int32_t height, double fps);
typedef int32_t (*u30s_addScaling_t)(PluginVideoHandle handle, int32_t width, int32_t height, double fps,
                                     int32_t index, bool stableFramerate);
// outArray holds room for the outputs plus the pass-through (at most 9 records).
typedef int32_t (*u30s_scale_t)(PluginVideoHandle handle, PluginVideoFrameBuffer* in,
                                PluginVideoFrameBuffer* outArray, int32_t* outCount);
typedef int32_t (*u30s_allocFrame_t)(PluginVideoHandle handle, int32_t width, int32_t height, int32_t unused,
                                     PluginVideoFrameBuffer* out);
typedef int32_t (*u30s_freeFrame_t)(PluginVideoHandle handle, PluginVideoFrameBuffer* frame);
typedef int32_t (*u30s_destroy_t)(PluginVideoHandle handle);
typedef int32_t (*u30s_setAllocator_t)(PluginVideoHandle handle, void* opaque, PluginVideoAllocFunc alloc,
                                       PluginVideoLockFunc lock, PluginVideoReleaseFunc release);
typedef int32_t (*u30s_setAllocator2_t)(PluginVideoHandle handle, void* opaque, PluginVideoAllocFunc alloc,
                                        PluginVideoFreeFunc free, PluginVideoLockFunc lock,
                                        PluginVideoReleaseFunc release);
typedef int32_t (*u30s_setGPUID_t)(PluginVideoHandle handle, int32_t id);
typedef int32_t (*u30s_setDefaults_t)(PluginVideoHandle handle, int32_t a, int32_t b);
typedef int32_t (*u30s_getParameterValueType_t)(PluginVideoHandle handle, int32_t id, int32_t* type);
typedef int32_t (*u30s_setParameterValueLong_t)(PluginVideoHandle handle, uint32_t id, int64_t value);
typedef int32_t (*u30s_getParameterValueLong_t)(PluginVideoHandle handle, int32_t id, int64_t* out);
typedef int32_t (*u30s_setParameterValueDouble_t)(PluginVideoHandle handle, int32_t id, double value);
typedef int32_t (*u30s_getParameterValueDouble_t)(PluginVideoHandle handle, int32_t id, double* out);

// Parameter ids of the U30 scaler plug-in.
enum U30ScalerParameterId {
  U30ScalerParameterId_ForceXrm = 1001,
  U30ScalerParameterId_ReserveId = 1002,
  U30ScalerParameterId_FourCC = 1003,
  U30ScalerParameterId_BitsComponent = 1004,
};

#ifdef __cplusplus
}
static_assert(sizeof(void*) == 8, "the U30 plug-ins are 64-bit only");
static_assert(offsetof(PluginVideoFrameBuffer, strides) == 32, "layout");
static_assert(offsetof(PluginVideoFrameBuffer, width) == 48, "layout");
static_assert(offsetof(PluginVideoFrameBuffer, frameType) == 56, "layout");
static_assert(offsetof(PluginVideoFrameBuffer, timecode) == 64, "layout");
static_assert(offsetof(PluginVideoFrameBuffer, reserved) == 72, "layout");
static_assert(offsetof(PluginVideoFrameBuffer, fourcc) == 80, "layout");
static_assert(offsetof(PluginVideoFrameBuffer, handle) == 88, "layout");
static_assert(sizeof(PluginVideoFrameBuffer) == 96, "the host steps arrays by 96 bytes");
#endif

#endif
