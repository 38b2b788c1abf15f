// Records and callback types of the transcoder host's plug-in interface that
// every plug-in family shares. Plain C layout: the host is built separately.
#ifndef QARVO_PLUGIN_VIDEO_H
#define QARVO_PLUGIN_VIDEO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque per-instance pointer that `create` stores for the host; every other
// call of the instance takes it first.
typedef void* PluginVideoHandle;

// Allocator callbacks lent by the host. Each takes the host's opaque value first.
typedef uint64_t (*PluginVideoAllocFunc)(void* opaque, uint32_t size);
typedef void (*PluginVideoFreeFunc)(void* opaque, void* ptr);
typedef uint8_t* (*PluginVideoLockFunc)(void* opaque, uint64_t handle);
typedef void (*PluginVideoReleaseFunc)(void* opaque, uint64_t handle, void* ptr);

// Five pointer-sized slots, in this order.
typedef struct PluginVideoAllocator {
  void* opaque;
  PluginVideoAllocFunc alloc;
  PluginVideoFreeFunc free;
  PluginVideoLockFunc lock;
  PluginVideoReleaseFunc release;
} PluginVideoAllocator;

// The host's codec numbers.
enum PluginVideoCodecId {
  PluginVideoCodecId_H264 = 7,
  PluginVideoCodecId_H265 = 12,
};

enum PluginVideoFrameType {
  PluginVideoFrameType_None = 0,
  PluginVideoFrameType_Key = 1,
  PluginVideoFrameType_P = 2,
  PluginVideoFrameType_B = 3,
};

// Written by getParameterValueType through its third argument.
enum PluginVideoParameterValueType {
  PluginVideoParameterValueType_Long = 0,
};

// Bits that decode2 reports to the host.
enum PluginVideoDecodeFlags {
  PluginVideoDecodeFlags_01 = 0x01,
  PluginVideoDecodeFlags_02 = 0x02,
  PluginVideoDecodeFlags_FrameReady = 0x04,
  PluginVideoDecodeFlags_40 = 0x40,
};

#ifdef __cplusplus
}
static_assert(sizeof(PluginVideoAllocator) == 5 * sizeof(void*), "five pointer-sized slots");
#endif

#endif
