// The U30 scaler plug-in: one source stream scaled on the U30 card into a
// ladder of up to eight outputs (plus the source itself as a pass-through)
// through vcu-scaler's function table; the scaler family under the prefix
// u30s_qarvoVideoScaler_, and the version under u30s_qarvoVideoEncoder_getVersion.
#ifndef VIDEO_SCALER_XILINX_PLUGIN_H
#define VIDEO_SCALER_XILINX_PLUGIN_H

#include <qarvo/export.h>
#include <qarvo/plugin_video.h>
#include <qarvo/plugin_video_u30.h>

#include <cstdint>
#include <set>

#include "xvcu_core_vid.h"
#include "xvcu_logger.h"
#include "xvcu_scaler_api.h"

// One requested output.
struct ScaleDest {
  int32_t width;
  int32_t height;
  int32_t index;  // the host's number for the output
  double fps;
};

// Larger pictures first (64-bit area), then the smaller index; entries that
// tie on both are told apart by their size and rate, so two distinct outputs
// are never taken for one.
struct ScaleCmp {
  bool operator()(const ScaleDest& a, const ScaleDest& b) const {
    const int64_t areaA = static_cast<int64_t>(a.width) * a.height, areaB = static_cast<int64_t>(b.width) * b.height;
    if (areaA != areaB) return areaA > areaB;
    if (a.index != b.index) return a.index < b.index;
    if (a.width != b.width) return a.width > b.width;
    if (a.height != b.height) return a.height > b.height;
    return a.fps > b.fps;
  }
};

struct U30ScalerSession {
  PluginVideoAllocator allocator{};  // kept for the host, never called
  bool pass_through = false;         // an output is the source at its own size and rate
  bool same_size_other_rate = false; // an output has the source size at another rate
  bool is_initialized = false;
  bool abr_not_supported = false;    // a refused output: initialize refuses the set
  bool stable_handle_seen = false;   // stable rate: vcu-scaler holds an input frame to repeat
  int32_t status = -1;
  int32_t src_width = 0, src_height = 0;
  int32_t bits_component = 8;        // until parameter 1004
  double src_fps = 0;
  bool stable_framerate = false;
  std::set<ScaleDest, ScaleCmp> outputs;
  xvcu_logger logger{true, false, 32, info, false, false};
  xvcu_video_format format = yuv_nv12;  // until parameter 1003
  xvcu_scale_info input_info{};
  xvcu_scale_info output_info[xvcu_scalers_max]{};
  xvcu_array_video out_array{};
  xvcu_video_buffer* pass_through_frame = nullptr;
  xvcu_scaler_api* scaler_api = nullptr;
  xvcu_scaler_param scaler_param{};
};

QARVO_EXPORT int32_t u30s_qarvoVideoEncoder_getVersion(char* text, uint32_t textLen, uint32_t* major, uint32_t* minor);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_create(PluginVideoHandle* out);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_initialize(PluginVideoHandle handle);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_setSource(PluginVideoHandle handle, int32_t width, int32_t height, double fps);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_addScaling(PluginVideoHandle handle, int32_t width, int32_t height,
                                                      double fps, int32_t index, bool stableFramerate);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_scale(PluginVideoHandle handle, PluginVideoFrameBuffer* in,
                                                 PluginVideoFrameBuffer* outArray, int32_t* outCount);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_allocFrame(PluginVideoHandle handle, int32_t width, int32_t height,
                                                      int32_t unused, PluginVideoFrameBuffer* out);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_freeFrame(PluginVideoHandle handle, PluginVideoFrameBuffer* frame);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_destroy(PluginVideoHandle handle);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_setAllocator(PluginVideoHandle handle, void* opaque,
                                                        PluginVideoAllocFunc alloc, PluginVideoLockFunc lock,
                                                        PluginVideoReleaseFunc release);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_setAllocator2(PluginVideoHandle handle, void* opaque,
                                                         PluginVideoAllocFunc alloc, PluginVideoFreeFunc free,
                                                         PluginVideoLockFunc lock, PluginVideoReleaseFunc release);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_setGPUID(PluginVideoHandle handle, int32_t id);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_setDefaults(PluginVideoHandle handle, int32_t a, int32_t b);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_getParameterValueType(PluginVideoHandle handle, int32_t id, int32_t* type);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_setParameterValueLong(PluginVideoHandle handle, uint32_t id, int64_t value);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_getParameterValueLong(PluginVideoHandle handle, int32_t id, int64_t* out);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_setParameterValueDouble(PluginVideoHandle handle, int32_t id, double value);
QARVO_EXPORT int32_t u30s_qarvoVideoScaler_getParameterValueDouble(PluginVideoHandle handle, int32_t id, double* out);

#endif
