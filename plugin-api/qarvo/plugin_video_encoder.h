// Records of the encoder family of the plug-in interface: the CUDA context the
// host lends, one raw input frame, and the output record the encoder appends
// encoded access units to. Plain C layout with fixed byte positions: the host
// is built separately.
#ifndef QARVO_PLUGIN_VIDEO_ENCODER_H
#define QARVO_PLUGIN_VIDEO_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#include "qarvo/plugin_video.h"

#ifdef __cplusplus
extern "C" {
#endif

// Read once by setCUDAContext. `context` is a CUcontext, `stream` a CUstream
// (may be null); `extra` is kept and never read.
typedef struct PluginVideoCUDAContext {
  void* context;
  void* stream;
  uint32_t extra;
} PluginVideoCUDAContext;

// Flag bit of PluginVideoEncoderInput.flags: the frame is in GPU memory.
#define PLUGIN_VIDEO_ENCODER_INPUT_FLAG_GPU 0x02

// One raw frame for addFrame3. The host frame is planar 4:2:0 in Y, V, U order
// (each chroma row half the luma stride) and must be non-null for every call,
// GPU frames included. The plug-in never writes into it.
typedef struct PluginVideoEncoderInput {
  uint8_t* data;            // 0
  uint32_t stride;          // 8: bytes per luma row
  uint32_t width;           // 12
  uint32_t height;          // 16
  uint32_t keyFrame;        // 20: 1 asks for an IDR picture with parameter sets
  int64_t pts;              // 24: milliseconds
  uint32_t reserved0;       // 32
  uint8_t flags;            // 36: PLUGIN_VIDEO_ENCODER_INPUT_FLAG_GPU
  uint8_t reserved1[3];     // 37
  uint64_t devicePtr;       // 40: CUdeviceptr, Y, U, V order
  uint32_t reserved2;       // 48
  uint32_t deviceWidth;     // 52
  uint32_t deviceHeight;    // 56
  uint32_t reserved3;       // 60
  uint64_t devicePitch;     // 64: low 32 bits used; 0 means the width in bytes
} PluginVideoEncoderInput;

// One encoded access unit: NAL units behind 4-byte big-endian lengths.
typedef struct PluginVideoEncoderOutputFrame {
  uint8_t* data;            // 0
  uint32_t size;            // 8
  uint32_t frameType;       // 12: PluginVideoFrameType
  int64_t dts;              // 16: milliseconds
  int64_t ptsOffset;        // 24: PTS - DTS, milliseconds
} PluginVideoEncoderOutputFrame;

#define PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES 20

// The host sets count to 0 and capacity to at most 20 before each addFrame3.
typedef struct PluginVideoEncoderOutput {
  PluginVideoEncoderOutputFrame frames[PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES];  // 0
  uint32_t count;           // 640
  uint32_t capacity;        // 644
} PluginVideoEncoderOutput;

#ifdef __cplusplus
}
static_assert(sizeof(void*) == 8, "the encoder family is 64-bit only");
static_assert(offsetof(PluginVideoCUDAContext, extra) == 16, "layout");
static_assert(offsetof(PluginVideoEncoderInput, pts) == 24, "layout");
static_assert(offsetof(PluginVideoEncoderInput, flags) == 36, "layout");
static_assert(offsetof(PluginVideoEncoderInput, devicePtr) == 40, "layout");
static_assert(offsetof(PluginVideoEncoderInput, deviceWidth) == 52, "layout");
static_assert(offsetof(PluginVideoEncoderInput, deviceHeight) == 56, "layout");
static_assert(offsetof(PluginVideoEncoderInput, devicePitch) == 64, "layout");
static_assert(sizeof(PluginVideoEncoderOutputFrame) == 32, "layout");
static_assert(offsetof(PluginVideoEncoderOutput, count) == 640, "layout");
static_assert(offsetof(PluginVideoEncoderOutput, capacity) == 644, "layout");
#endif

#endif
