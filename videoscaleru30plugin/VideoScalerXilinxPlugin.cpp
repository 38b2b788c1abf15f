/*
 * Drives vcu-scaler from one host session, turning each input frame into a ladder of smaller or
 * larger outputs plus, where wanted, the source itself unscaled. The host creates a session, sets
 * source and format, adds ladder entries, then initializes. That step checks the ladder and fills
 * the parameter block vcu-scaler starts from. The scale call settles who owns the input handle,
 * runs the card and merges its outputs with the pass-through record in one array. With "NV12" the
 * output planes are only lent until the next scale call, while "HN12" handles pass to the host.
 */
#include "VideoScalerXilinxPlugin.h"

#include <cstdlib>
#include <memory>

#include "U30PluginCommon.h"

namespace {

constexpr const char* kFile = "VideoScalerXilinxPlugin";
// Upper bound for the first scaled entry; checkLadder then narrows it entry by entry.
constexpr int32_t kMaxWidth = 3840, kMaxHeight = 2160;
constexpr size_t kMaxOutputs = xvcu_scalers_max;

// A null handle gives a null session, so the exports test the result before using it.
U30ScalerSession* session(PluginVideoHandle handle) { return static_cast<U30ScalerSession*>(handle); }

// Prefixes each line with the current xrm_reserve_id, so lines written before the host sets one
// show the -1 from create.
template <log_severity Level, typename... Parts>
void log(U30ScalerSession* s, const char* function, int line, const Parts&... parts) {
  u30::logPool<Level>(s->logger, s->scaler_param.xrm_reserve_id, kFile, function, line, parts...);
}

// Tests for exactly the debug level. Callers use it to hold back warn and info lines that would
// otherwise print at the default info level.
bool atDebug(const U30ScalerSession* s) { return s->logger.get_severity() == debug; }

using u30::releaseHandle;

// Releases the output handles the plug-in still holds from the last scale call.
void releaseOutputs(U30ScalerSession* s) {
  const int32_t n = s->out_array.num_videos;
  // The count was filled in by vcu-scaler, so it is capped at the array size before it serves as
  // an index.
  for (int32_t k = 0; k < n && k < static_cast<int32_t>(kMaxOutputs); ++k) {
    xvcu_opaque_object* h = s->out_array.video[k].video_object;
    // The slot is cleared before the release, so a second pass finds null and releases nothing.
    // Handles that writeOutput gave to the host are null here for the same reason.
    s->out_array.video[k].video_object = nullptr;
    releaseHandle(h);
  }
}

// Compares the whole 64-bit value. Anything but the two known codes becomes yuv_undefined, and
// setting the parameter still reports 0.
xvcu_video_format formatOf(int64_t value) {
  if (value == static_cast<int64_t>(PLUGIN_VIDEO_FOURCC_NV12)) return yuv_nv12;
  if (value == static_cast<int64_t>(PLUGIN_VIDEO_FOURCC_HN12)) return yuv_xvcu_nv12;
  return yuv_undefined;
}

// The ladder check: entries other than the pass-through, largest first, each
// inside the one before (the first inside 3840x2160), sides multiples of 4, all
// at the first entry's rate (at most 60) until the rate halves, once.
bool checkLadder(U30ScalerSession* s, int32_t srcNum) {
  const char* fn = "u30s_qarvoVideoScaler_initialize";
  uint32_t boundW = kMaxWidth, boundH = kMaxHeight;
  bool rateSet = false, halfUsed = false;
  double rate = 0;
  log<debug>(s, fn, __LINE__, "src width = ", s->src_width, ", src height = ", s->src_height, ", src FPS = ", s->src_fps);
  for (const ScaleDest& e : s->outputs) {
    if (e.width == s->src_width && e.height == s->src_height) {
      // The rate is compared with the numerator of the source fraction, so a whole rate matches: a
      // source at 30 is 30/1 and an entry at 30.0 is its pass-through.
      if (e.fps == static_cast<double>(srcNum)) {
        if (atDebug(s)) {
          log<warn>(s, fn, __LINE__, "Full destination resolution, dst width = ", e.width, ", dst height = ", e.height);
        }
        // Allocated once per session: a repeated initialize after a refused one finds the frame
        // and keeps it. Destroy frees it.
        if (s->format == yuv_nv12 && !s->pass_through_frame) {
          xvcu_video_info info{e.width, e.height, s->bits_component, yuv_nv12, {0, 0}};
          xvcu_video_buffer* frame = nullptr;
          const int32_t status = s->scaler_api->xvcu_scaler_alloc(s->scaler_api, &info, &frame);
          if (status != 0 || !frame) {
            log<error>(s, fn, __LINE__, "Scaler cannot allocate full video frame, return status = ", status);
            return false;
          }
          s->pass_through_frame = frame;
        }
        s->pass_through = true;
        // Skips the bound and rate updates below, so the pass-through neither limits the next
        // entry's size nor sets the ladder's rate.
        continue;
      }
      // Turns pass-through off for the whole session: initializeScaler then gives every entry a
      // scaler output, and scaleFrame adds no source record.
      s->same_size_other_rate = true;
    }
    const bool notFour = e.width % 4 != 0 || e.height % 4 != 0;
    // The casts catch negative sides as well: -4 becomes 4294967292 and exceeds any bound. A side
    // equal to the bound is accepted.
    if (static_cast<uint32_t>(e.width) > boundW || static_cast<uint32_t>(e.height) > boundH || notFour) {
      log<error>(s, fn, __LINE__, "scale width = ", e.width, "and scale height = ", e.height,
                 notFour ? " must be integer multiple of 4" : " Invalid ABR ladder configuration");
      return false;
    }
    if (!rateSet) {
      rateSet = true;
      rate = e.fps;
      if (e.fps > 60.0) {
        log<error>(s, fn, __LINE__, "scale width = ", e.width, "and scale height = ", e.height, ", FPS rate = ", e.fps,
                   ", Invalid FPS rate");
        return false;
      }
    }
    // Rates 60, 60, 30, 30 pass. With 60, 30, 15 the 15 is a second halving and is refused here;
    // with 60, 30, 60 the last entry fails the equality test below.
    if (e.fps == rate / 2) {
      if (halfUsed) {
        log<error>(s, fn, __LINE__, "scale width = ", e.width, "and scale height = ", e.height, ", FPS rate = ", e.fps,
                   ", Half rate not supported");
        return false;
      }
      halfUsed = true;
      rate = e.fps;
    }
    if (e.fps != rate) {
      log<error>(s, fn, __LINE__, "scale width = ", e.width, "and scale height = ", e.height, ", FPS rate = ", e.fps,
                 ", Invalid FPS rate configuration");
      return false;
    }
    // Both sides must fit the previous entry: after 1280x720, an entry of 960x960 is refused
    // because 960 exceeds 720.
    boundW = static_cast<uint32_t>(e.width);
    boundH = static_cast<uint32_t>(e.height);
  }
  return true;
}

// Checks the ladder, translates it into vcu-scaler's records and starts the scaler, unless the
// pass-through is the only output. Source, format, bit depth and ladder must be set by now, since
// they are copied into those records.
int32_t initializeScaler(U30ScalerSession* s) {
  const char* fn = "u30s_qarvoVideoScaler_initialize";
  // Only a start that succeeded is final: after a refused one (a ladder the
  // check refused, a pass-through frame not allocated, vcu-scaler refusing
  // before it started) the host may mend what was wrong and call again.
  if (s->is_initialized) {
    log<error>(s, fn, __LINE__, "Scaler already initialized");
    return -1;
  }
  // Holds vcu-scaler's own answer and stays -1 when the scaler is not started, even if this call
  // returns 0. Use is_initialized to learn whether the session is ready.
  s->status = -1;
  if (s->abr_not_supported) {
    log<error>(s, fn, __LINE__, "ABR configuration is not supported");
    return -1;
  }
  int32_t srcNum = 0, srcDen = 0;
  U30_convertFrameRate(&srcNum, &srcDen, s->src_fps);
  if (!checkLadder(s, srcNum)) {
    log<error>(s, fn, __LINE__, "Initialization failed");
    return -1;
  }
  s->input_info = xvcu_scale_info{{s->src_width, s->src_height, s->bits_component, s->format, {srcNum, srcDen}},
                                  full, nullptr};
  uint32_t k = 0;
  bool first = true;
  for (const ScaleDest& e : s->outputs) {
    // Skipped entries take no slot, so output_info stays gapless and k ends as the number of
    // outputs the card produces.
    if (e.width == s->src_width && e.height == s->src_height && e.fps == s->src_fps && !s->same_size_other_rate) {
      continue;  // the pass-through
    }
    int32_t num = 0, den = 0;
    // Fractions keep the half test free of rounding: source 60/1 and entry 30/1 give 30 * 1 * 2 ==
    // 60 * 1. The products are 64-bit because numerators and denominators can be large.
    U30_convertFrameRate(&num, &den, e.fps);
    // Half rate, exactly: num/den * 2 == srcNum/srcDen.
    bool half = static_cast<int64_t>(num) * srcDen * 2 == static_cast<int64_t>(srcNum) * den;
    // With a source at 60 and two entries at 30, the first is announced as 60/1 at full rate and
    // the second stays 30/1 at half rate.
    if (first && half) {
      // vcu-scaler needs a full-rate output: the largest runs at the source rate.
      num = srcNum;
      den = srcDen;
      half = false;
    }
    first = false;
    // k cannot pass kMaxOutputs, because addScaling refuses further entries once the set holds
    // that many.
    s->output_info[k] = xvcu_scale_info{{e.width, e.height, s->bits_component, s->format, {num, den}},
                                        half ? xvcu_scale_rate::half : full, nullptr};
    ++k;
  }
  if (k == 0 && atDebug(s)) {
    log<warn>(s, fn, __LINE__, "ABR scaler will not be called: No ABR resolution");
  }
  // Replaces whatever the host stored through U30ScalerParameterId_ForceXrm before this point.
  s->scaler_param.is_force_xrm = 1;
  s->scaler_param.num_output = k;
  s->scaler_param.latency_logging = 0;
  // These pointers lead into the session itself, which therefore has to stay at one address;
  // create puts it on the heap and destroy deletes it.
  s->scaler_param.video_input = &s->input_info;
  s->scaler_param.video_output = s->output_info;
  // Pass-through only: vcu-scaler is never started, and num_output at 0 tells scaleFrame and
  // destroy not to call it.
  if (k == 0) {
    s->is_initialized = true;
    return 0;
  }
  s->status = s->scaler_api->xvcu_scaler_init(s->scaler_api, &s->scaler_param);
  if (s->status != 0) {
    log<error>(s, fn, __LINE__, "ABR scaler initialization failed with status = ", s->status);
    return -1;
  }
  s->is_initialized = true;
  return 0;
}

// Fills only the fields of the session's format. A handle moves to the host and leaves the slot
// null; planes are lent, and their buffer is released at the next scale call or at destroy.
void writeOutput(const U30ScalerSession* s, xvcu_video_buffer& v, PluginVideoFrameBuffer& rec) {
  rec.width = v.info.width;
  rec.height = v.info.height;
  if (s->format == yuv_xvcu_nv12) {
    rec.fourcc = PLUGIN_VIDEO_FOURCC_HN12;
    rec.handle = v.video_object;
    v.video_object = nullptr;  // the host's now
  } else {
    rec.fourcc = PLUGIN_VIDEO_FOURCC_NV12;
    rec.planes[0] = v.data[0];
    rec.planes[1] = v.data[1];
    rec.strides[0] = v.linesize[0];
    rec.strides[1] = v.linesize[1];
  }
}

// Steps run in a fixed order: check the input, release the previous outputs, scale, settle the
// input handle, then write the records. The handle is settled after scaling because vcu-scaler
// still reads the frame during its call.
int32_t scaleFrame(U30ScalerSession* s, PluginVideoFrameBuffer* in, PluginVideoFrameBuffer* outArray,
                   int32_t* outCount) {
  const char* fn = "u30s_qarvoVideoScaler_scale";
  xvcu_video_buffer input{};
  if (!s->is_initialized) {
    if (outCount) *outCount = 0;
    log<error>(s, fn, __LINE__, "Scaler is not initialized");
    return -1;
  }
  if (!in || !outArray || !outCount) return -1;
  // In stable-rate mode vcu-scaler takes over every input frame it is given.
  const bool scalerKeepsInput = s->stable_framerate && s->scaler_param.num_output != 0;
  if (s->format == yuv_nv12) {
    input.data[0] = in->planes[0];
    input.data[1] = in->planes[1];
    input.linesize[0] = in->strides[0];
    input.linesize[1] = in->strides[1];
    input.info.format = yuv_nv12;
  } else if (s->format == yuv_xvcu_nv12) {
    xvcu_opaque_object* h = static_cast<xvcu_opaque_object*>(in->handle);
    // Without a handle only a stable-rate scaler that already holds a frame can repeat it.
    if (!h && (!scalerKeepsInput || !s->stable_handle_seen)) {
      log<error>(s, fn, __LINE__, "Scaler format is yuv_xvcu_nv12 but no opaque handle received");
      return -1;
    }
    input.video_object = h;
    input.info.format = yuv_xvcu_nv12;
  }
  input.pts = -1;
  // Size comes from setSource; the width and height in the host's record are not read, so the host
  // must deliver frames of exactly that size.
  input.info.width = s->src_width;
  input.info.height = s->src_height;
  input.info.bits_component = s->bits_component;
  // The outputs of the last call that the plug-in still holds: "NV12" planes
  // the host has read by now, or frames a failed call never handed out.
  releaseOutputs(s);
  int32_t result = 0;
  if (s->scaler_param.num_output != 0) {
    // Reset so that a call failing before it fills the array cannot leave the previous frame's
    // count to be handed out again.
    s->out_array.num_videos = 0;
    result = s->scaler_api->xvcu_scaler_video(s->scaler_api, &input, &s->out_array, s->stable_framerate);
    // A failure does not return early: the input handle must still be released or passed on, and
    // the outputs counted so far are still reported.
    if (result < 0) log<error>(s, fn, __LINE__, "Scaler return status = ", result);
    // From now on a frame without a handle is accepted as a repeat. This has to run before
    // in->handle is cleared below.
    if (s->format == yuv_xvcu_nv12 && scalerKeepsInput && in->handle) s->stable_handle_seen = true;
  } else {
    log<debug>(s, fn, __LINE__, "Scaler ABR not called, src == dst only");
  }
  // Must agree with the entry skipped in initializeScaler, or the source size would be reported
  // twice or not at all.
  const bool passThrough = s->pass_through && !s->same_size_other_rate;
  // The input frame is taken: released here, kept by vcu-scaler (stable
  // rate), or handed back in the source record below. The input record no
  // longer holds it, so the host cannot release it a second time.
  if (s->format == yuv_xvcu_nv12 && !scalerKeepsInput && !passThrough) {
    releaseHandle(static_cast<xvcu_opaque_object*>(in->handle));
    in->handle = nullptr;
  }
  if (s->format == yuv_xvcu_nv12 && scalerKeepsInput) in->handle = nullptr;
  int32_t n = s->out_array.num_videos;
  if (n < 0) n = 0;
  if (n > static_cast<int32_t>(kMaxOutputs)) n = static_cast<int32_t>(kMaxOutputs);
  // Without scaler outputs nothing filled out_array in this call, so its count is not used.
  if (s->scaler_param.num_output == 0) n = 0;
  *outCount = n + (passThrough ? 1 : 0);
  // j walks the scaled outputs across both loops and rec the host's records. No capacity is passed
  // in, so outArray needs room for all scaled outputs plus the pass-through.
  int32_t j = 0, rec = 0;
  // Keeps the records ordered by width around the source: for a 1280 source with outputs 1920 and
  // 640, the host gets 1920, the 1280 pass-through, then 640.
  for (; j < n && s->out_array.video[j].info.width > s->src_width; ++j) writeOutput(s, s->out_array.video[j], outArray[rec++]);
  if (passThrough) {
    PluginVideoFrameBuffer& r = outArray[rec++];
    r.width = s->src_width;
    r.height = s->src_height;
    if (s->format == yuv_xvcu_nv12) {
      r.fourcc = PLUGIN_VIDEO_FOURCC_HN12;
      if (scalerKeepsInput) {
        r.handle = nullptr;  // one owner: vcu-scaler keeps the frame
      } else {
        r.handle = in->handle;
        in->handle = nullptr;
      }
    } else {
      r.fourcc = PLUGIN_VIDEO_FOURCC_NV12;
      // Nothing is copied: the record points at the host's own input planes and is valid only as
      // long as they are.
      r.planes[0] = in->planes[0];
      r.planes[1] = in->planes[1];
      r.strides[0] = in->strides[0];
      r.strides[1] = in->strides[1];
    }
  }
  for (; j < n; ++j) writeOutput(s, s->out_array.video[j], outArray[rec++]);
  // May be negative although outCount and the records above were filled in.
  return result;
}

}  // namespace

int32_t u30s_qarvoVideoEncoder_getVersion(char* text, uint32_t, uint32_t* major, uint32_t* minor) {
  return u30::guarded(-1, [&] { return u30::reportVersion(text, major, minor); });
}

// The session is held by a unique_ptr until the last step, so a failure on the way deletes it and
// leaves the host's handle unwritten.
int32_t u30s_qarvoVideoScaler_create(PluginVideoHandle* out) {
  return u30::guarded(-1, [&] {
    if (!out) return -1;
    auto s = std::make_unique<U30ScalerSession>();
    s->scaler_param.is_force_xrm = 1;
    s->scaler_param.xrm_reserve_id = -1;
    xvcu_scaler_create_api(&s->scaler_api);
    if (!s->scaler_api) return -1;
    // Only the presence of the variable counts, so a value of 0 also turns debug on. It is read
    // once per session.
    const bool debugLog = std::getenv("XILINX_SCALER_DEBUG") != nullptr;
    s->logger = xvcu_logger(true, false, 32, debugLog ? debug : info, true, true);
    if (s->logger.get_severity() == debug) {
      s->logger.log<debug>("U30 scaler create called", kFile, "u30s_qarvoVideoScaler_create", __LINE__);
    }
    *out = s.release();
    return 0;
  });
}

int32_t u30s_qarvoVideoScaler_initialize(PluginVideoHandle handle) {
  return u30::guarded(-1, [&] {
    U30ScalerSession* s = session(handle);
    return s ? initializeScaler(s) : -1;
  });
}

// Call it before addScaling, which compares entry rates with src_fps, and before initialize, which
// copies size and rate into the scaler's input record.
int32_t u30s_qarvoVideoScaler_setSource(PluginVideoHandle handle, int32_t width, int32_t height, double fps) {
  U30ScalerSession* s = session(handle);
  if (!s) return -1;
  s->src_width = width;
  s->src_height = height;
  s->src_fps = fps;
  return 0;
}

// Collects one ladder entry. A clash with earlier entries bars the session from starting, while a
// full set or a side that is not a multiple of 4 only drops this entry.
int32_t u30s_qarvoVideoScaler_addScaling(PluginVideoHandle handle, int32_t width, int32_t height, double fps,
                                         int32_t index, bool stableFramerate) {
  return u30::guarded(-1, [&] {
    U30ScalerSession* s = session(handle);
    if (!s) return -1;
    const char* fn = "u30s_qarvoVideoScaler_addScaling";
    if (s->outputs.size() >= kMaxOutputs) {
      log<error>(s, fn, __LINE__, "ABR set cannot be greater than 8 resolutions");
      return -1;
    }
    // One setting for the whole session: the latest call decides, even if its entry is then
    // refused.
    s->stable_framerate = stableFramerate;
    bool refused = false;
    for (const ScaleDest& e : s->outputs) {
      // The same size at another rate is no duplicate, but an index may be used only once.
      if ((e.width == width && e.height == height && e.fps == fps) || e.index == index) {
        refused = true;
        break;
      }
      // Exact comparison of doubles: a source at 60 admits 60 and 30, so the host must pass the
      // source rate or precisely half of it.
      if (fps != s->src_fps && fps != s->src_fps / 2) {
        refused = true;
        break;
      }
    }
    if (refused) {
      log<error>(s, fn, __LINE__, "Invalid scaling resolution or rate, scale index = ", index, ", width = ", width,
                 ", height = ", height, ", FPS = ", fps);
      // Makes the next initialize refuse, since the ladder would lack an entry the host asked for.
      s->abr_not_supported = true;
      return -1;
    }
    if (atDebug(s)) {
      log<info>(s, fn, __LINE__, "Adding scaling to set, scale index = ", index, ", width = ", width, ", height = ",
                height, ", FPS = ", fps);
    }
    if (width % 4 != 0 || height % 4 != 0) {
      log<error>(s, fn, __LINE__, "Invalid scaling resolution (not divisible by 4), scale index = ", index,
                 ", width = ", width, ", height = ", height, ", FPS = ", fps);
      return -1;
    }
    // The index serves the duplicate test and the log only; output_info is filled in the set's
    // order, not by index.
    s->outputs.insert(ScaleDest{width, height, index, fps});
    return 0;
  });
}

int32_t u30s_qarvoVideoScaler_scale(PluginVideoHandle handle, PluginVideoFrameBuffer* in,
                                    PluginVideoFrameBuffer* outArray, int32_t* outCount) {
  return u30::guarded(-1, [&] {
    U30ScalerSession* s = session(handle);
    return s ? scaleFrame(s, in, outArray, outCount) : -1;
  });
}

// Works before initialize, as it needs only the function table. The frame is NV12 in host-visible
// planes whatever the session's format.
int32_t u30s_qarvoVideoScaler_allocFrame(PluginVideoHandle handle, int32_t width, int32_t height, int32_t,
                                         PluginVideoFrameBuffer* out) {
  return u30::guarded(-1, [&] {
    U30ScalerSession* s = session(handle);
    if (!s || !out) return -1;
    const char* fn = "u30s_qarvoVideoScaler_allocFrame";
    xvcu_video_info info{width, height, s->bits_component, yuv_nv12, {0, 0}};
    xvcu_video_buffer* buffer = nullptr;
    const int32_t status = s->scaler_api->xvcu_scaler_alloc(s->scaler_api, &info, &buffer);
    if (status != 0 || !buffer) {
      log<error>(s, fn, __LINE__, "Scaler cannot allocate video frame return status = ", status);
      return -1;
    }
    log<debug>(s, fn, __LINE__, "Scaler called to allocate video frame, width = ", width, ", height = ", height,
               ", opaque = ", static_cast<const void*>(buffer));
    // This handle is the whole xvcu_video_buffer, whereas an "HN12" record carries an
    // xvcu_opaque_object. The two are released differently, so give this one back through
    // freeFrame.
    out->handle = buffer;
    out->width = width;
    out->height = height;
    out->strides[0] = buffer->linesize[0];
    out->strides[1] = buffer->linesize[1];
    out->planes[0] = buffer->data[0];
    out->planes[1] = buffer->data[1];
    out->fourcc = PLUGIN_VIDEO_FOURCC_NV12;
    return 0;
  });
}

int32_t u30s_qarvoVideoScaler_freeFrame(PluginVideoHandle handle, PluginVideoFrameBuffer* frame) {
  return u30::guarded(-1, [&] {
    U30ScalerSession* s = session(handle);
    if (!s || !frame) return -1;
    // A record already freed has a null handle, so freeing it again does nothing and reports 0.
    if (!frame->handle) return 0;
    log<debug>(s, "u30s_qarvoVideoScaler_freeFrame", __LINE__, "Scaler called to free video frame, opaque = ",
               static_cast<const void*>(frame->handle));
    const int32_t result =
        s->scaler_api->xvcu_scaler_free(s->scaler_api, static_cast<xvcu_video_buffer*>(frame->handle));
    // Cleared even when the free reports an error, so the record cannot be used or freed again.
    frame->handle = nullptr;
    frame->planes[0] = nullptr;
    frame->planes[1] = nullptr;
    return result;
  });
}

int32_t u30s_qarvoVideoScaler_destroy(PluginVideoHandle handle) {
  return u30::guarded(-1, [&] {
    U30ScalerSession* s = session(handle);
    if (!s) return 0;
    int32_t status = 0;
    if (s->scaler_api) {
      // Outputs and the pass-through frame go first, while the scaler and its function table still
      // exist.
      releaseOutputs(s);
      if (s->pass_through_frame) s->scaler_api->xvcu_scaler_free(s->scaler_api, s->pass_through_frame);
      // num_output is 0 for a session that only passes frames through or never got as far as the
      // scaler start, so there is nothing to close.
      if (s->scaler_param.num_output != 0) status = s->scaler_api->xvcu_scaler_close(s->scaler_api);
      xvcu_scaler_destroy_api(s->scaler_api);
      s->pass_through_frame = nullptr;
      s->scaler_api = nullptr;
      s->allocator = PluginVideoAllocator{};
      if (status != 0) {
        log<error>(s, "u30s_qarvoVideoScaler_destroy", __LINE__,
                   "Scaler doesn't return successfully from cleanup with status = ", status);
        status = -1;
      }
    }
    // Comes after the log line above, because the logger is part of the session. The session is
    // deleted even when the close failed.
    delete s;
    return status;
  });
}

// Leaves the stored free callback as it was; setAllocator2 replaces all five fields.
int32_t u30s_qarvoVideoScaler_setAllocator(PluginVideoHandle handle, void* opaque, PluginVideoAllocFunc alloc,
                                           PluginVideoLockFunc lock, PluginVideoReleaseFunc release) {
  U30ScalerSession* s = session(handle);
  if (!s) return -1;
  s->allocator.opaque = opaque;
  s->allocator.alloc = alloc;
  s->allocator.lock = lock;
  s->allocator.release = release;
  return 0;
}

int32_t u30s_qarvoVideoScaler_setAllocator2(PluginVideoHandle handle, void* opaque, PluginVideoAllocFunc alloc,
                                            PluginVideoFreeFunc free, PluginVideoLockFunc lock,
                                            PluginVideoReleaseFunc release) {
  U30ScalerSession* s = session(handle);
  if (!s) return -1;
  s->allocator = PluginVideoAllocator{opaque, alloc, free, lock, release};
  return 0;
}

// Stores the id as the reserve id and reports 0 even for a null handle. Set it before initialize,
// which passes the value to vcu-scaler.
int32_t u30s_qarvoVideoScaler_setGPUID(PluginVideoHandle handle, int32_t id) {
  u30s_qarvoVideoScaler_setParameterValueLong(handle, U30ScalerParameterId_ReserveId, id);
  return 0;
}

int32_t u30s_qarvoVideoScaler_setDefaults(PluginVideoHandle, int32_t, int32_t) { return 0; }

int32_t u30s_qarvoVideoScaler_getParameterValueType(PluginVideoHandle, int32_t, int32_t*) { return 0; }

int32_t u30s_qarvoVideoScaler_setParameterValueLong(PluginVideoHandle handle, uint32_t id, int64_t value) {
  U30ScalerSession* s = session(handle);
  if (!s) return -1;
  // Keeps the low 32 bits: -1 stays -1, and 4294967297 becomes 1. The format alone is taken from
  // the full value.
  const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(value));
  switch (id) {
    case U30ScalerParameterId_ForceXrm: s->scaler_param.is_force_xrm = low; return 0;
    case U30ScalerParameterId_ReserveId: s->scaler_param.xrm_reserve_id = low; return 0;
    case U30ScalerParameterId_FourCC: s->format = formatOf(value); return 0;
    case U30ScalerParameterId_BitsComponent: s->bits_component = low; return 0;
    default: return -1;
  }
}

// Only the two reservation settings can be read back; format and bit depth are write-only, and
// their ids give -1.
int32_t u30s_qarvoVideoScaler_getParameterValueLong(PluginVideoHandle handle, int32_t id, int64_t* out) {
  const U30ScalerSession* s = session(handle);
  if (!s || !out) return -1;
  if (id == U30ScalerParameterId_ForceXrm) {
    *out = s->scaler_param.is_force_xrm;
    return 0;
  }
  if (id == U30ScalerParameterId_ReserveId) {
    *out = s->scaler_param.xrm_reserve_id;
    return 0;
  }
  return -1;
}

// No parameter of this plug-in is a double, so setter and getter refuse each id.
int32_t u30s_qarvoVideoScaler_setParameterValueDouble(PluginVideoHandle, int32_t, double) { return -1; }

int32_t u30s_qarvoVideoScaler_getParameterValueDouble(PluginVideoHandle, int32_t, double*) { return -1; }
