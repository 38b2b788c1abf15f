/*
 * Drives a hardware H.264/H.265 decoder through plug-in calls that share one u30_decode_session.
 * The host sets codec, output format and reservation first; decodeCodecConfig then parses the
 * parameter sets, fills decode_param and opens the decoder. From there addFrame leaves a unit in
 * the assembler, decode2 sends it and moves decoded frames through frame_queue to current_frame,
 * and getFrameBuffer hands that frame to the host. Frame types travel beside the pictures and are
 * matched again by timecode.
 */
#include "VideoDecoderH26XU30Plugin.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include "U30PluginCommon.h"

namespace {

constexpr const char* kFile = "VideoDecoderH26XU30Plugin";
constexpr uint32_t kQueueBeforeRelease = 4;  // frames queued before the first is handed out
constexpr uint32_t kQueueLow = 2;            // at or below: one read-frame request

// The read-frame request of vcu-decoder: the all-ones pointer value.
uint8_t* const kReadFrameRequest = reinterpret_cast<uint8_t*>(~uintptr_t{0});

u30_decode_session* session(PluginVideoHandle handle) { return static_cast<u30_decode_session*>(handle); }

template <log_severity Level, typename... Parts>
void log(u30_decode_session* s, const char* function, int line, const Parts&... parts) {
  u30::logPool<Level>(s->logger, s->decode_param.xrm_reserve_id, kFile, function, line, parts...);
}

// True at exactly the debug level. It also guards lines logged as info or warn, which would
// otherwise print at the normal level as well.
bool atDebug(const u30_decode_session* s) { return s->logger.get_severity() == debug; }

using u30::releaseHandle;

// A zero-filled frame record whose attached handle is released with the last reference.
u30d_frame newFrame() {
  // The deleter also covers records that never reach the queue, such as when a decode call gives
  // no picture. Once getFrameBuffer has passed the handle to the host it is null here, and
  // releaseHandle ignores null.
  return u30d_frame(new xvcu_video_buffer{}, [](xvcu_video_buffer* frame) {
    releaseHandle(frame->video_object);
    delete frame;
  });
}

// Releases the handle of current_frame (if still attached) and drops it.
void releaseCurrentFrame(u30_decode_session* s) {
  if (s->current_frame) {
    xvcu_opaque_object* handle = s->current_frame->video_object;
    // Detached first: dropping the record below can run the deleter of newFrame, which would
    // release the same handle a second time if it were still attached.
    s->current_frame->video_object = nullptr;
    releaseHandle(handle);
    s->current_frame.reset();
  }
}

// The start code of a stored unit: 4 or 3 bytes, 0 when it has none.
uint32_t startCodeLength(const uint8_t* unit, uint64_t len) {
  if (len >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1) return 4;
  if (len >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1) return 3;
  return 0;
}

// The card's decoder limits: even sides up to 3840, at most 3840 x 2160 pixels.
bool sizeSupported(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && width <= u30d_max_side &&
         height <= u30d_max_side && width * height <= u30d_max_pixels;
}

bool rateUsable(double fps) { return std::isfinite(fps) && fps > 0.0 && fps <= 1000.0; }

int32_t initializeSession(u30_decode_session* s) {
  const char* fn = "u30d_qarvoVideoDecoder_initialize";
  log<debug>(s, fn, __LINE__, "U30 initialize, is_preconfig = ", s->is_preconfig ? 1 : 0,
             ", decode_session->is_initialized ", s->is_initialized ? 1 : 0);
  // Both cases count as success. Before a configuration has been accepted there is nothing to
  // open, and the configuration call opens the decoder itself later; once it is open, another call
  // changes nothing.
  if (!s->is_preconfig || s->is_initialized) return 0;
  // The table is kept when xvcu_decode_init fails, so a later attempt reuses it and destroy still
  // closes and frees it.
  if (!s->decode_api) {
    xvcu_dec_create_api(&s->decode_api);
    if (!s->decode_api) return -1;
  }
  const int32_t status = s->decode_api->xvcu_decode_init(s->decode_api, &s->decode_param);
  if (status != 0) {
    log<error>(s, fn, __LINE__, "U30 initialize: xvcu_decode_init failed with status = ", status);
    return -1;
  }
  s->is_initialized = true;
  return 0;
}

int32_t U30_loadH264CodecConfig(u30_decode_session* s, const uint8_t* buf, uint32_t offset, uint32_t len) {
  const char* fn = "U30_loadH264CodecConfig";
  log<debug>(s, fn, __LINE__, "U30 decodeCodecConfig called");
  const int32_t result = s->assembler.loadH264CodecConfig(buf, offset, len);
  uint8_t* unit = nullptr;
  uint64_t unitLen = 0;
  s->assembler.getSPSBufferPtr(&unit, &unitLen);
  // No usable SPS yet, for example when only another parameter set was delivered: the assembler's
  // own result is returned and nothing is configured. Five bytes are a 4-byte start code and one
  // byte of the unit.
  if (!unit || unitLen < 5) return result;
  std::string dump = atDebug(s) ? "" : "false";
  const uint32_t skip = startCodeLength(unit, unitLen);
  if (skip == 0) {
    log<error>(s, fn, __LINE__, "U30 qarvoVideoDecoder_decodeCodecConfig H264 called with no start code");
    return -1;
  }
  if (!h264_parse_sps(unit + skip, static_cast<uint32_t>(unitLen - skip), &s->h264_sps, dump)) {
    log<error>(s, fn, __LINE__, "U30 qarvoVideoDecoder_decodeCodecConfig H264 SPS cannot be parsed");
    return -1;
  }
  if (atDebug(s)) {
    log<info>(s, fn, __LINE__, "U30 qarvoVideoDecoder_decodeCodecConfig return configuration: ", "\n", dump);
  }
  // Cleared first so that a stream without timing reports 0 and not the rate of an earlier SPS.
  s->frame_rate = 0;
  if (const vui_parameter* vui = s->h264_sps.vui_param.get()) {
    if (vui->timing_info_present_flag && vui->num_units_in_tick && vui->time_scale) {
      // H.264 counts time in field ticks, two per frame, hence the 2: a time_scale of 60000 with
      // 1001 units gives 60000 / 2002 = 29.97.
      s->frame_rate = static_cast<double>(vui->time_scale) / (2.0 * static_cast<double>(vui->num_units_in_tick));
      if (atDebug(s)) {
        log<info>(s, fn, __LINE__, "U30 qarvoVideoDecoder_decodeCodecConfig, h264_sps.vui_param computed frame rate = ",
                  s->frame_rate);
      }
    }
  } else if (atDebug(s)) {
    log<warn>(s, fn, __LINE__, "U30 qarvoVideoDecoder_decodeCodecConfig, h264_sps.vui_param Not Found");
  }
  // An open decoder is not reconfigured. The parsed SPS and frame_rate have been updated by now,
  // but decode_param keeps the values the decoder was opened with.
  if (s->is_initialized) {
    log<error>(s, fn, __LINE__, "U30 decodeCodecConfig called and initializated is true");
    return 0;
  }
  const int64_t width = s->h264_sps.crop_width, height = s->h264_sps.crop_height;
  if (!sizeSupported(width, height)) {
    log<error>(s, fn, __LINE__, "U30 decodeCodecConfig H264 picture size not supported: ", width, "x", height);
    return -1;
  }
  s->decode_param.width = static_cast<int32_t>(width);
  s->decode_param.height = static_cast<int32_t>(height);
  int32_t num = 0, den = 0;
  // Without a usable rate the 30/1 from create stays in place, and num and den are logged as 0. A
  // rate of 29.97 becomes 30000/1001.
  if (rateUsable(s->frame_rate)) {
    U30_convertFrameRate(&num, &den, s->frame_rate);
    s->decode_param.framerate = {num, den};
  }
  log<debug>(s, fn, __LINE__, "U30 h264_parse_sps width      = ", s->decode_param.width);
  log<debug>(s, fn, __LINE__, "U30 h264_parse_sps height     = ", s->decode_param.height);
  log<debug>(s, fn, __LINE__, "U30 h264_parse_sps frame_rate = ", s->frame_rate, ", num = ", num, ", den = ", den);
  // Set only after the size check, because initializeSession opens the decoder as soon as this is
  // true.
  s->is_preconfig = true;
  return initializeSession(s);
}

int32_t U30_loadH265CodecConfig(u30_decode_session* s, const uint8_t* buf, uint32_t offset, uint32_t len) {
  const char* fn = "U30_loadH265CodecConfig";
  log<debug>(s, fn, __LINE__, "U30 decodeCodecConfig called");
  const int32_t result = s->assembler.loadH265CodecConfig(buf, offset, len);
  uint8_t* unit = nullptr;
  uint64_t unitLen = 0;
  std::string dump = "false";
  s->assembler.getVPSBufferPtr(&unit, &unitLen);
  // A missing or very short VPS is passed over, but one that is present has to parse. Its timing
  // serves below as a second source of the frame rate.
  if (unit && unitLen >= 5) {
    const uint32_t skip = startCodeLength(unit, unitLen);
    if (skip == 0) {
      log<error>(s, fn, __LINE__, "U30 qarvoVideoDecoder_decodeCodecConfig called with no start code (VPS)");
      return -1;
    }
    if (!h265_parse_vps(unit + skip, static_cast<uint32_t>(unitLen - skip), &s->h265_vps, dump)) {
      log<error>(s, fn, __LINE__, "U30 qarvoVideoDecoder_decodeCodecConfig H265 VPS cannot be parsed");
      return -1;
    }
  }
  s->assembler.getSPSBufferPtr(&unit, &unitLen);
  if (!unit || unitLen < 5) return result;
  const uint32_t skip = startCodeLength(unit, unitLen);
  if (skip == 0) {
    log<error>(s, fn, __LINE__, "U30 qarvoVideoDecoder_decodeCodecConfig called with no start code (SPS)");
    return -1;
  }
  dump = "false";
  if (!h265_parse_sps(unit + skip, static_cast<uint32_t>(unitLen - skip), &s->h265_sps, dump)) {
    log<error>(s, fn, __LINE__, "U30 qarvoVideoDecoder_decodeCodecConfig H265 SPS cannot be parsed");
    return -1;
  }
  s->frame_rate = 0;
  const vui_parameter_h265* vui = s->h265_sps.vui_param.get();
  if (vui && vui->vui_timing_info_present_flag && vui->vui_num_units_in_tick && vui->vui_time_scale) {
    // H.265 ticks count whole pictures, so there is no factor 2 as in H.264: 60000 / 1001 is
    // 59.94.
    s->frame_rate = static_cast<double>(vui->vui_time_scale) / static_cast<double>(vui->vui_num_units_in_tick);
  }
  // The SPS timing wins; the VPS is asked only when the SPS gave no rate.
  if (s->frame_rate == 0 && s->h265_vps.vps_timing_info_present_flag && s->h265_vps.vps_num_units_in_tick &&
      s->h265_vps.vps_time_scale) {
    s->frame_rate =
        static_cast<double>(s->h265_vps.vps_time_scale) / static_cast<double>(s->h265_vps.vps_num_units_in_tick);
  }
  if (s->is_initialized) {
    log<error>(s, fn, __LINE__, "U30 decodeCodecConfig H265 called and initializated is true");
    return 0;
  }
  const int64_t width = s->h265_sps.pic_width_in_luma_samples, height = s->h265_sps.pic_height_in_luma_samples;
  if (!sizeSupported(width, height)) {
    log<error>(s, fn, __LINE__, "U30 decodeCodecConfig H265 picture size not supported: ", width, "x", height);
    return -1;
  }
  s->decode_param.profile = 1;
  s->decode_param.level = 0;
  s->decode_param.width = static_cast<int32_t>(width);
  s->decode_param.height = static_cast<int32_t>(height);
  // The card takes a whole frame rate here; below 1 fps the default stays.
  if (rateUsable(s->frame_rate) && s->frame_rate >= 1.0) {
    s->decode_param.framerate = {u30::truncToInt32(s->frame_rate), 1};
  }
  log<debug>(s, fn, __LINE__, "U30 h265_parse_sps width      = ", s->decode_param.width);
  log<debug>(s, fn, __LINE__, "U30 h265_parse_sps height     = ", s->decode_param.height);
  log<debug>(s, fn, __LINE__, "U30 h265_parse_sps frame_rate = ", s->frame_rate);
  s->is_preconfig = true;
  return initializeSession(s);
}

// A read-frame request: one more decoded frame into the queue when the card has one.
void fill_pipeline(u30_decode_session* s) {
  u30d_frame frame = newFrame();
  int32_t got = 0;
  xvcu_nal request{};
  request.pts = -1;
  request.dts = -1;
  request.data = kReadFrameRequest;
  const int32_t status = s->decode_api->xvcu_decode(s->decode_api, frame.get(), &got, &request);
  if (status >= 0 && got == 1) {
    s->frame_queue.push_back(std::move(frame));
    if (atDebug(s)) {
      log<info>(s, "u30d_qarvoVideoDecoder_decode2", __LINE__, "U30 xvcu_decode pipeline filling, queue size = ",
                s->frame_queue.size());
    }
  }
}

// One step sends at most one unit of the stream and delivers at most one frame. Problems are set
// as U30D_FLAG_ERROR while the return value stays 0, so the caller has to read the flags.
int32_t decodeStep(u30_decode_session* s, uint32_t* flags, bool flush) {
  const char* fn = "u30d_qarvoVideoDecoder_decode2";
  *flags = 0;
  if (!s->is_initialized) {
    log<error>(s, fn, __LINE__, "U30 decode called but decoder is not initialized");
    *flags |= U30D_FLAG_ERROR;
    return 0;
  }
  // Cleared before the decoder is called, so getFrameBuffer cannot deliver the previous frame
  // again after a step that brings none.
  s->frame_ready = false;
  s->frame_timecode = 0;
  s->frame_type = 0;
  const xvcu_video_format fmt = s->decode_param.vid_fmt;
  // A host-format frame keeps its handle after getFrameBuffer and is given back here, so plane
  // pointers handed to the host must not be used after the next decode step. A frame that the host
  // never fetched is given back here too.
  if ((fmt == yuv_nv12 || fmt == yuv_xvcu_nv12) && s->current_frame && s->current_frame->video_object) {
    releaseCurrentFrame(s);
  }
  xvcu_nal unit{};
  unit.dts = -1;
  // With flush, or with no unit loaded, an empty unit goes out: null data and size 0. A flush does
  // not look at the assembler, so a unit still loaded there is not sent by this call.
  if (flush) {
    log<debug>(s, fn, __LINE__, "U30 decode called with flush");
    *flags |= U30D_FLAG_TAKEN;
  } else if (s->assembler.isFrameLoaded()) {
    uint8_t* data = nullptr;
    uint64_t size = 0, timecode = 0;
    uint32_t type = 0;
    s->assembler.getLoadedFrame(&data, &size, &timecode, &type);
    // unit.size is a signed 32-bit field, which a larger unit would not fit.
    if (!data || size == 0 || size > INT32_MAX) {
      *flags |= U30D_FLAG_ERROR;
      return 0;
    }
    // The timecode travels through the decoder as the pts. Pictures may come back later and in
    // another order, so the type is filed under the timecode and looked up again when the picture
    // with that pts is delivered.
    unit.pts = static_cast<int64_t>(timecode);
    unit.size = static_cast<int32_t>(size);
    unit.data = data;
    s->assembler.putFrameTypeByTimecode(timecode, type);
  }
  u30d_frame frame = newFrame();
  int32_t got = 0;
  const int32_t status = s->decode_api->xvcu_decode(s->decode_api, frame.get(), &got, &unit);
  if (status < 0) {
    log<error>(s, fn, __LINE__, "U30 xvcu_decode status = ", status);
    *flags |= U30D_FLAG_ERROR;
    return 0;
  }
  log<debug>(s, fn, __LINE__, "U30 xvcu_decode called with NAL timecode = ", static_cast<uint64_t>(unit.pts),
             ", got_frame = ", got, ", NAL bytes consumed = ", status);
  *flags |= U30D_FLAG_TAKEN;
  if (got == 1) {
    s->frame_queue.push_back(std::move(frame));
    // The first frames wait until the pipeline is filled, except at the end of
    // the stream, where a short stream must still reach the host.
    if (!s->pipeline_filled && !flush) {
      // A step that decodes a frame delivers nothing while the queue holds fewer than 4. The
      // fourth frame sets pipeline_filled, the oldest goes out and 3 stay queued; from then on
      // this wait does not come back.
      if (s->frame_queue.size() < kQueueBeforeRelease) return 0;
      s->pipeline_filled = true;
    }
  }
  if (!s->frame_queue.empty()) {
    s->current_frame = std::move(s->frame_queue.front());
    s->frame_queue.pop_front();
    s->frame_ready = true;
    s->frame_timecode = s->current_frame->pts;
    const uint64_t pts = static_cast<uint64_t>(s->current_frame->pts);
    s->frame_type = s->assembler.getFrameTypeByTimecode(pts);
    // Dropped once used, so entries do not pile up over a long stream.
    s->assembler.clearFrameTypeByTimecode(pts);
    log<debug>(s, fn, __LINE__, "U30 xvcu_decode return to Qarvo with frame timecode = ",
               static_cast<uint64_t>(unit.pts), ", frame type = ", s->frame_type);
    *flags |= U30D_FLAG_FRAME_READY;
    // The queue is measured after one frame was taken out. With 3 left nothing happens; with 2 or
    // fewer one more picture is requested, so the reserve recovers by at most one per request.
    // During a flush the queue is left to drain.
    if (!flush && s->frame_queue.size() <= kQueueLow) {
      if (atDebug(s)) {
        log<warn>(s, fn, __LINE__, "U30 decode pipeline not filled, queue size = ", s->frame_queue.size());
      }
      fill_pipeline(s);
    }
  } else if (s->pipeline_filled) {
    log<error>(s, fn, __LINE__, "U30 decode pipeline empty and no frame returned");
  }
  return 0;
}

}  // namespace

int32_t u30d_qarvoVideoDecoder_getVersion(char* text, uint32_t, uint32_t* major, uint32_t* minor) {
  return u30::guarded(-1, [&] { return u30::reportVersion(text, major, minor); });
}

int32_t u30d_qarvoVideoDecoder_create(PluginVideoHandle* out) {
  return u30::guarded(-1, [&] {
    if (!out) return -1;
    // Held by a unique_ptr until the end, so an exception on the way frees the session and the
    // caller's pointer is written only on success.
    auto s = std::make_unique<u30_decode_session>();
    xvcu_decode_param& p = s->decode_param;
    p.codec_id = invalid_codec;
    p.low_latency = 0;
    p.entropy_buffers_count = 2;
    p.latency_logging = 0;
    p.splitbuff_mode = 0;
    p.xrm_reserve_id = -1;
    p.is_force_xrm = 1;
    p.width = 0;
    p.height = 0;
    p.field_order = 0;
    p.profile = 100;
    p.level = 52;
    p.framerate = {30, 1};
    p.bits_per_raw_sample = 8;
    p.vid_fmt = yuv_undefined;
    // Only the presence of the variable counts; even an empty value or 0 turns debug logging on.
    const bool debugLog = std::getenv("XILINX_DECODER_DEBUG") != nullptr;
    s->logger = xvcu_logger(true, false, 32, debugLog ? debug : info, true, true);
    if (s->logger.get_severity() == debug) {
      s->logger.log<debug>("U30 create called", kFile, "u30d_qarvoVideoDecoder_create", __LINE__);
    }
    *out = s.release();
    return 0;
  });
}

int32_t u30d_qarvoVideoDecoder_destroy(PluginVideoHandle handle) {
  return u30::guarded(-1, [&] {
    u30_decode_session* s = session(handle);
    if (!s) return 0;
    const char* fn = "u30d_qarvoVideoDecoder_destroy";
    log<debug>(s, fn, __LINE__, "U30 destroy called");
    if (s->decode_api) {
      // Each round releases the current frame and then moves the next queued one into its place,
      // until both are empty. The handles go back before xvcu_decode_close, while the decoder they
      // came from is still open.
      for (;;) {
        releaseCurrentFrame(s);
        if (s->frame_queue.empty()) break;
        s->current_frame = std::move(s->frame_queue.front());
        s->frame_queue.pop_front();
      }
      const int32_t status = s->decode_api->xvcu_decode_close(s->decode_api);
      xvcu_dec_destroy_api(s->decode_api);
      if (status != 0) log<error>(s, fn, __LINE__, "U30 destroy failed with code = ", status);
    }
    s->decode_api = nullptr;
    s->allocator = PluginVideoAllocator{};
    delete s;
    return 0;
  });
}

int32_t u30d_qarvoVideoDecoder_setAllocator(PluginVideoHandle handle, void* opaque, PluginVideoAllocFunc alloc,
                                            PluginVideoLockFunc lock, PluginVideoReleaseFunc release) {
  return u30::guarded(-1, [&] {
    u30_decode_session* s = session(handle);
    if (!s) return -1;
    // Sets four of the five members and leaves free as it was; setAllocator2 replaces the whole
    // record.
    s->allocator.opaque = opaque;
    s->allocator.alloc = alloc;
    s->allocator.lock = lock;
    s->allocator.release = release;
    return 0;
  });
}

int32_t u30d_qarvoVideoDecoder_setAllocator2(PluginVideoHandle handle, void* opaque, PluginVideoAllocFunc alloc,
                                             PluginVideoFreeFunc free, PluginVideoLockFunc lock,
                                             PluginVideoReleaseFunc release) {
  return u30::guarded(-1, [&] {
    u30_decode_session* s = session(handle);
    if (!s) return -1;
    s->allocator = PluginVideoAllocator{opaque, alloc, free, lock, release};
    return 0;
  });
}

// Releases a handle that getFrameBuffer gave to the host in the device format. The session
// argument is not used, and a null object is ignored.
int32_t u30d_qarvoVideoDecoder_freeObject(PluginVideoHandle, xvcu_opaque_object* obj) {
  return u30::guarded(-1, [&] {
    releaseHandle(obj);
    return 0;
  });
}

int32_t u30d_qarvoVideoDecoder_initialize(PluginVideoHandle handle) {
  return u30::guarded(-1, [&] {
    u30_decode_session* s = session(handle);
    return s ? initializeSession(s) : -1;
  });
}

int32_t u30d_qarvoVideoDecoder_decodeCodecConfig(PluginVideoHandle handle, const uint8_t* buf, uint32_t offset,
                                                 uint32_t len) {
  return u30::guarded(-1, [&] {
    u30_decode_session* s = session(handle);
    if (!s) return -1;
    log<debug>(s, "u30d_qarvoVideoDecoder_decodeCodecConfig", __LINE__, "U30 decodeCodecConfig called");
    // The codec parameter has to be set before this call; with any other value the configuration
    // is refused.
    if (s->codec == PluginVideoCodecId_H264) return U30_loadH264CodecConfig(s, buf, offset, len);
    if (s->codec == PluginVideoCodecId_H265) return U30_loadH265CodecConfig(s, buf, offset, len);
    return -1;
  });
}

int32_t u30d_qarvoVideoDecoder_addFrame(PluginVideoHandle handle, const uint8_t* buf, uint32_t offset, uint32_t len,
                                        int64_t timecode, uint32_t frameType) {
  return u30::guarded(-1, [&] {
    u30_decode_session* s = session(handle);
    if (!s) return -1;
    log<debug>(s, "u30d_qarvoVideoDecoder_addFrame", __LINE__, "U30 addFrame, NAL len = ", len,
               ", NAL timecode = ", static_cast<uint64_t>(timecode), ", NAL frameType = ", frameType);
    const uint64_t tc = static_cast<uint64_t>(timecode);
    // Only stores the unit; decode2 sends it. Any codec other than H.264 goes to the H.265 loader,
    // and a result of 0 from either loader becomes -1.
    const uint32_t n = s->codec == PluginVideoCodecId_H264 ? s->assembler.loadH264Frame(buf, offset, len, tc, frameType)
                                                           : s->assembler.loadH265Frame(buf, offset, len, tc, frameType);
    return n > 0 ? 0 : -1;
  });
}

int32_t u30d_qarvoVideoDecoder_decode2(PluginVideoHandle handle, uint32_t* flags, bool flush) {
  uint32_t ignored = 0;
  uint32_t* out = flags ? flags : &ignored;
  return u30::guarded(-1, [&] {
    u30_decode_session* s = session(handle);
    if (!s) {
      *out = U30D_FLAG_ERROR;
      return -1;
    }
    return decodeStep(s, out, flush);
  });
}

int32_t u30d_qarvoVideoDecoder_decode(PluginVideoHandle handle, uint32_t* flags) {
  return u30d_qarvoVideoDecoder_decode2(handle, flags, false);
}

int32_t u30d_qarvoVideoDecoder_getFrameBuffer(PluginVideoHandle handle, PluginVideoFrameBuffer* out) {
  return u30::guarded(-1, [&] {
    u30_decode_session* s = session(handle);
    if (!s) return -1;
    const char* fn = "u30d_qarvoVideoDecoder_getFrameBuffer";
    // frame_ready is cleared at the end, so a delivered frame can be fetched once; a second call
    // without a new decode step ends here.
    if (!s->decode_api || !s->frame_ready || !s->current_frame || !out) {
      log<error>(s, fn, __LINE__, "U30 getFrameBuffer called, no frame available");
      return -1;
    }
    xvcu_video_buffer& frame = *s->current_frame;
    if (s->decode_param.vid_fmt == yuv_nv12) {
      out->fourcc = PLUGIN_VIDEO_FOURCC_NV12;
      // These pointers are borrowed: the session keeps the handle and gives it back at the next
      // decode step or at destroy, so the host must be done with the planes by then.
      out->planes[0] = frame.data[0];
      out->planes[1] = frame.data[1];
      out->strides[0] = frame.linesize[0];
      out->strides[1] = frame.linesize[1];
      out->handle = nullptr;
    } else if (s->decode_param.vid_fmt == yuv_xvcu_nv12) {
      out->fourcc = PLUGIN_VIDEO_FOURCC_HN12;
      // The handle moves to the host and leaves the record, so neither the next step nor the
      // deleter releases it; the host has to, through freeObject.
      out->handle = frame.video_object;
      frame.video_object = nullptr;  // the host's now
    }
    out->width = frame.info.width;
    out->height = frame.info.height;
    out->frameType = s->frame_type;
    out->timecode = s->frame_timecode;
    out->reserved = 0;
    log<debug>(s, fn, __LINE__, "U30 return frame with timecode = ", s->frame_timecode);
    s->frame_ready = false;
    return 0;
  });
}

int32_t u30d_qarvoVideoDecoder_setGPUID(PluginVideoHandle handle, int32_t id) {
  return u30::guarded(-1, [&] {
    u30_decode_session* s = session(handle);
    if (!s) return -1;
    // Has to come before the configuration call that opens the decoder, because decode_param is
    // handed over at that point.
    s->decode_param.xrm_reserve_id = id;
    return 0;
  });
}

uint32_t u30d_qarvoVideoDecoder_getFrameWidth(PluginVideoHandle handle) {
  const u30_decode_session* s = session(handle);
  return s ? static_cast<uint32_t>(s->decode_param.width) : 0;
}

uint32_t u30d_qarvoVideoDecoder_getFrameHeight(PluginVideoHandle handle) {
  const u30_decode_session* s = session(handle);
  return s ? static_cast<uint32_t>(s->decode_param.height) : 0;
}

uint32_t u30d_qarvoVideoDecoder_getDisplayWidth(PluginVideoHandle handle) {
  return u30d_qarvoVideoDecoder_getFrameWidth(handle);
}

uint32_t u30d_qarvoVideoDecoder_getDisplayHeight(PluginVideoHandle handle) {
  return u30d_qarvoVideoDecoder_getFrameHeight(handle);
}

double u30d_qarvoVideoDecoder_getFrameRate(PluginVideoHandle handle) {
  const u30_decode_session* s = session(handle);
  // This is the rate computed from the stream, 0 when it carries no timing, even though
  // decode_param then still holds the 30/1 default.
  return s ? s->frame_rate : 0.0;
}

int32_t u30d_qarvoVideoDecoder_getDecodedFrameSize(PluginVideoHandle handle, int32_t* width, int32_t* height,
                                                   int32_t* displayWidth, int32_t* displayHeight) {
  const u30_decode_session* s = session(handle);
  if (!s) return -1;
  if (width) *width = s->decode_param.width;
  if (height) *height = s->decode_param.height;
  if (displayWidth) *displayWidth = s->decode_param.width;
  if (displayHeight) *displayHeight = s->decode_param.height;
  return 0;
}

int32_t u30d_qarvoVideoDecoder_getParameterValueType(PluginVideoHandle, int32_t id, int32_t*) {
  // Answers 1 for the ids that getParameterValueLong can read. The range test needs those four ids
  // to stay consecutive.
  return id >= U30DecoderParameterId_LowLatency && id <= U30DecoderParameterId_SplitbuffMode ? 1 : 0;
}

int32_t u30d_qarvoVideoDecoder_getParameterValueLong(PluginVideoHandle handle, int32_t id, int64_t* out) {
  const u30_decode_session* s = session(handle);
  if (!s || !out) return -1;
  const xvcu_decode_param& p = s->decode_param;
  switch (id) {
    case U30DecoderParameterId_LowLatency: *out = p.low_latency; return 0;
    case U30DecoderParameterId_EntropyBuffersCount: *out = p.entropy_buffers_count; return 0;
    case U30DecoderParameterId_LatencyLogging: *out = p.latency_logging; return 0;
    case U30DecoderParameterId_SplitbuffMode: *out = p.splitbuff_mode; return 0;
    default: return -1;
  }
}

int32_t u30d_qarvoVideoDecoder_setParameterValueLong(PluginVideoHandle handle, int32_t id, int64_t value) {
  u30_decode_session* s = session(handle);
  if (!s) return -1;
  xvcu_decode_param& p = s->decode_param;
  const uint32_t low = static_cast<uint32_t>(value);
  switch (id) {
    case U30DecoderParameterId_LowLatency: p.low_latency = low; return 0;
    case U30DecoderParameterId_EntropyBuffersCount: p.entropy_buffers_count = low; return 0;
    case U30DecoderParameterId_LatencyLogging: p.latency_logging = low; return 0;
    case U30DecoderParameterId_SplitbuffMode: p.splitbuff_mode = low; return 0;
    case U30DecoderParameterId_Codec:
      // An unknown codec is accepted with 0 here and shows its error only later, when
      // decodeCodecConfig finds no parser for it.
      s->codec = static_cast<int32_t>(low);
      p.codec_id = value == PluginVideoCodecId_H264 ? h264_codec : value == PluginVideoCodecId_H265 ? hevc_codec
                                                                                                      : invalid_codec;
      return 0;
    case U30DecoderParameterId_FourCC:
      // Compared at the full 64 bits, so a number with higher bits set cannot pass for a known
      // format. An unknown format is stored as yuv_undefined and the call still returns 0.
      p.vid_fmt = value == static_cast<int64_t>(PLUGIN_VIDEO_FOURCC_NV12)   ? yuv_nv12
                  : value == static_cast<int64_t>(PLUGIN_VIDEO_FOURCC_HN12) ? yuv_xvcu_nv12
                                                                            : yuv_undefined;
      return 0;
    case U30DecoderParameterId_BitsPerSample: p.bits_per_raw_sample = static_cast<int32_t>(low); return 0;
    default: return -1;
  }
}
