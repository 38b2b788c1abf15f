// The Quick Sync decoder family: per-frame flags and the signatures of the
// qarvoVideoDecoder_ exports, as the host resolves them by name.
#ifndef QARVO_PLUGIN_VIDEO_DECODER_QUICKSYNC_H
#define QARVO_PLUGIN_VIDEO_DECODER_QUICKSYNC_H

#include <stdbool.h>
#include <stdint.h>

#include "qarvo/plugin_video.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flags of a decoded frame (64-bit on the boundary).
enum PluginVideoFrameFlags {
  // Zero has no bit to mask, so a progressive frame is recognised by the Interlaced bit being
  // clear. An interlaced frame carries 2 for top field first or 2 | 4 = 6 for bottom field first.
  PluginVideoFrameFlags_Progressive = 0,    // progressive, or deinterlacing on
  PluginVideoFrameFlags_Interlaced = 2,     // interlaced, top field first
  PluginVideoFrameFlags_BottomFirst = 4,    // with Interlaced: bottom field first (6)
};

// Parameter ids of the Quick Sync decoder.
enum QuickSyncDecoderParameterId {
  // Zero is a real id here, so a zero-initialised id variable selects deinterlacing and cannot
  // stand for "no parameter".
  QuickSyncDecoderParameterId_Deinterlace = 0,
};

// The host looks these functions up by their unmangled names, which carry no argument types. A
// changed signature therefore still links and loads, and goes wrong only when called, so host and
// plug-in must change together.
typedef int32_t (*qarvoVideoDecoder_getVersion_t)(char* text, uint32_t textLength, uint32_t* major, uint32_t* minor);
typedef int32_t (*qarvoVideoDecoder_create_t)(PluginVideoHandle* out);
typedef int32_t (*qarvoVideoDecoder_destroy_t)(PluginVideoHandle h);
// This form has no free callback; setAllocator2 is the one that passes it.
typedef int32_t (*qarvoVideoDecoder_setAllocator_t)(PluginVideoHandle h, void* opaque, PluginVideoAllocFunc alloc,
                                                    PluginVideoLockFunc lock, PluginVideoReleaseFunc release);
// The callbacks follow the slot order of PluginVideoAllocator, with free between alloc and lock.
// Code moved over from setAllocator has to insert it there, not append it.
typedef int32_t (*qarvoVideoDecoder_setAllocator2_t)(PluginVideoHandle h, void* opaque, PluginVideoAllocFunc alloc,
                                                     PluginVideoFreeFunc free, PluginVideoLockFunc lock,
                                                     PluginVideoReleaseFunc release);
typedef int32_t (*qarvoVideoDecoder_initialize_t)(PluginVideoHandle h);
// The data begins at buf + offset and len counts from there, so offset + len must not exceed the
// size of the caller's buffer. addFrame uses the same convention.
typedef int32_t (*qarvoVideoDecoder_decodeCodecConfig_t)(PluginVideoHandle h, const uint8_t* buf, uint32_t offset,
                                                         uint32_t len);
typedef int32_t (*qarvoVideoDecoder_addFrame_t)(PluginVideoHandle h, const uint8_t* buf, uint32_t offset,
                                                uint32_t len, int64_t timecode, uint32_t frameType);
typedef int32_t (*qarvoVideoDecoder_decode_t)(PluginVideoHandle h, uint32_t* flags);
// Differs from decode only by the flush argument; both report through PluginVideoDecodeFlags bits
// in *flags.
typedef int32_t (*qarvoVideoDecoder_decode2_t)(PluginVideoHandle h, uint32_t* flags, bool flush);
typedef bool (*qarvoVideoDecoder_isFrameDone_t)(PluginVideoHandle h);
typedef uint32_t (*qarvoVideoDecoder_getSize_t)(PluginVideoHandle h);
typedef double (*qarvoVideoDecoder_getFrameRate_t)(PluginVideoHandle h);
// The sizes are signed here, while getDecodedFrame exchanges width and height as unsigned values,
// so variables shared between the two calls need a conversion.
typedef int32_t (*qarvoVideoDecoder_getDecodedFrameSize_t)(PluginVideoHandle h, int32_t* width, int32_t* height,
                                                           int32_t* displayWidth, int32_t* displayHeight);
typedef uint32_t (*qarvoVideoDecoder_getDecodedFrameType_t)(PluginVideoHandle h);
typedef int64_t (*qarvoVideoDecoder_getDecodedFrameTimecode_t)(PluginVideoHandle h);
// Returns the PluginVideoFrameFlags bits widened to 64 bits; getDecodedFrame hands them out in the
// same width through frameFlags.
typedef int64_t (*qarvoVideoDecoder_getDecodedFrameFrameFlags_t)(PluginVideoHandle h);
// dstStride is passed by value, but width and height go by pointer, so the caller must reload both
// variables after the call instead of relying on what it passed in.
typedef int32_t (*qarvoVideoDecoder_getDecodedFrame_t)(PluginVideoHandle h, uint8_t* dst, uint32_t dstStride,
                                                       uint32_t* ioWidth, uint32_t* ioHeight, uint32_t* frameType,
                                                       int64_t* frameFlags, int64_t* timecode);
typedef bool (*qarvoVideoDecoder_getDeinterlace_t)(PluginVideoHandle h);
typedef void (*qarvoVideoDecoder_setDeinterlace_t)(PluginVideoHandle h, bool on);
// *type receives a PluginVideoParameterValueType. It is declared as int32_t because the size of a
// C enum is left to the compiler.
typedef int32_t (*qarvoVideoDecoder_getParameterValueType_t)(PluginVideoHandle h, int32_t id, int32_t* type);
typedef int32_t (*qarvoVideoDecoder_setParameterValueLong_t)(PluginVideoHandle h, int32_t id, int64_t value);
typedef int32_t (*qarvoVideoDecoder_getParameterValueLong_t)(PluginVideoHandle h, int32_t id, int64_t* value);
// The setter takes count by value, whereas the getter below takes a pointer to it and can
// therefore change the caller's variable.
typedef int32_t (*qarvoVideoDecoder_setParameterValuesLong_t)(PluginVideoHandle h, int32_t id, const int64_t* values,
                                                              int32_t count);
typedef int32_t (*qarvoVideoDecoder_getParameterValuesLong_t)(PluginVideoHandle h, int32_t id, int64_t* values,
                                                              int32_t* count);
// PluginVideoParameterValueType has no member for double, so getParameterValueType has no named
// value that would point a caller to this pair.
typedef int32_t (*qarvoVideoDecoder_setParameterValueDouble_t)(PluginVideoHandle h, int32_t id, double value);
typedef int32_t (*qarvoVideoDecoder_getParameterValueDouble_t)(PluginVideoHandle h, int32_t id, double* value);
typedef int32_t (*qarvoVideoDecoder_close_t)(PluginVideoHandle h);
typedef int32_t (*qarvoVideoDecoder_setGPUID_t)(PluginVideoHandle h, int32_t gpu);

#ifdef __cplusplus
}
#endif

#endif
