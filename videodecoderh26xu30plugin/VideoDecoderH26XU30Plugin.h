// The U30 decoder plug-in: the per-instance record behind the host's handle
// and the exported functions of the decoder family (prefix
// u30d_qarvoVideoDecoder_). H.264 and H.265 access units are decoded on the
// U30 card through vcu-decoder's function table into NV12 frames, handed to
// the host as planes in host memory ("NV12") or as device frames by their
// handle ("HN12").
#ifndef VIDEO_DECODER_H26X_U30_PLUGIN_H
#define VIDEO_DECODER_H26X_U30_PLUGIN_H

#include <qarvo/export.h>
#include <qarvo/plugin_video.h>
#include <qarvo/plugin_video_u30.h>

#include <cstdint>
#include <deque>
#include <memory>

#include "VideoDecoderHelper.h"
#include "xvcu_core_parser.h"
#include "xvcu_core_vid.h"
#include "xvcu_dec_api.h"
#include "xvcu_logger.h"

// The largest picture the card's decoder takes.
constexpr int32_t u30d_max_side = 3840;
constexpr int64_t u30d_max_pixels = 8294400;

// A decoded frame. The holder owns the frame's handle: dropping the last
// reference releases a handle that is still attached (one that was handed to
// the host has been detached first).
using u30d_frame = std::shared_ptr<xvcu_video_buffer>;

struct u30_decode_session {
  PluginVideoAllocator allocator{};  // kept for the host, never called
  double frame_rate = 0;             // as read from the configuration record
  int32_t codec = -1;                // PluginVideoCodecId set with 30004
  int64_t frame_timecode = 0;        // of the frame ready for read-out
  uint32_t frame_type = 0;
  bool pipeline_filled = false;
  bool frame_ready = false;
  bool is_initialized = false;  // vcu-decoder accepted the session start
  bool is_preconfig = false;    // a configuration record was read
  std::deque<u30d_frame> frame_queue;
  h264_sps_header h264_sps;
  h265_sps_header h265_sps;
  h265_vps_header h265_vps;
  u30d::VideoDecoderHelper assembler;
  u30d_frame current_frame;
  xvcu_decode_param decode_param{};
  xvcu_decode_api* decode_api = nullptr;
  xvcu_logger logger{true, false, 32, info, false, false};
};

QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_getVersion(char* text, uint32_t textLen, uint32_t* major,
                                                       uint32_t* minor);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_create(PluginVideoHandle* out);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_destroy(PluginVideoHandle handle);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_setAllocator(PluginVideoHandle handle, void* opaque,
                                                         PluginVideoAllocFunc alloc, PluginVideoLockFunc lock,
                                                         PluginVideoReleaseFunc release);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_setAllocator2(PluginVideoHandle handle, void* opaque,
                                                          PluginVideoAllocFunc alloc, PluginVideoFreeFunc free,
                                                          PluginVideoLockFunc lock, PluginVideoReleaseFunc release);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_freeObject(PluginVideoHandle handle, xvcu_opaque_object* obj);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_initialize(PluginVideoHandle handle);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_decodeCodecConfig(PluginVideoHandle handle, const uint8_t* buf,
                                                              uint32_t offset, uint32_t len);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_addFrame(PluginVideoHandle handle, const uint8_t* buf, uint32_t offset,
                                                     uint32_t len, int64_t timecode, uint32_t frameType);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_decode(PluginVideoHandle handle, uint32_t* flags);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_decode2(PluginVideoHandle handle, uint32_t* flags, bool flush);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_getFrameBuffer(PluginVideoHandle handle, PluginVideoFrameBuffer* out);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_setGPUID(PluginVideoHandle handle, int32_t id);
QARVO_EXPORT uint32_t u30d_qarvoVideoDecoder_getFrameWidth(PluginVideoHandle handle);
QARVO_EXPORT uint32_t u30d_qarvoVideoDecoder_getFrameHeight(PluginVideoHandle handle);
QARVO_EXPORT uint32_t u30d_qarvoVideoDecoder_getDisplayWidth(PluginVideoHandle handle);
QARVO_EXPORT uint32_t u30d_qarvoVideoDecoder_getDisplayHeight(PluginVideoHandle handle);
QARVO_EXPORT double u30d_qarvoVideoDecoder_getFrameRate(PluginVideoHandle handle);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_getDecodedFrameSize(PluginVideoHandle handle, int32_t* width,
                                                                int32_t* height, int32_t* displayWidth,
                                                                int32_t* displayHeight);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_getParameterValueType(PluginVideoHandle handle, int32_t id,
                                                                  int32_t* type);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_getParameterValueLong(PluginVideoHandle handle, int32_t id,
                                                                  int64_t* out);
QARVO_EXPORT int32_t u30d_qarvoVideoDecoder_setParameterValueLong(PluginVideoHandle handle, int32_t id,
                                                                  int64_t value);

#endif
