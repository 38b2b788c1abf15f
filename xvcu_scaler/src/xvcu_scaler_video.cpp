// The scaler's session: set-up of one session (every output at full rate)
// or two taking the source frames in turn (some outputs at a lower rate),
// one scaling step, the drain of the first session and close.
#include "xvcu_scaler_video.h"

#include <u30/xvbm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "xvcu_binding.h"
#include "xvcu_core_util.h"
#include "xvcu_lib_frame.h"

// Scales source frames on the card through one XMA session, or through two that take turns when
// some outputs run below the full rate. Init binds the plugins, checks the sizes and opens a
// session on its unit for each turn; the video call sends one frame, prepares a record per output,
// receives into these and wraps the results in handles that own the planes. Close drains, then
// destroys sessions, units and context in that order. The turn counter, the record list and the
// kept input handle live in the context, so calls must not overlap. The log macros expect a local
// variable named scl_ctx.
#define SCL_LOG(level, text) \
  XVCU_LOG(scl_ctx->logger, level, xvcu_scaler_file, "PoolId = " << scl_ctx->xrm_reserve_id << text)
#define SCL_LOG_DEBUG(level, text) \
  XVCU_LOG_DEBUG_ONLY(scl_ctx->logger, level, xvcu_scaler_file, "PoolId = " << scl_ctx->xrm_reserve_id << text)

namespace {

constexpr int32_t max_side = 3840;
// Equals 3840 x 2160. Together with the side limit this admits 3840 x 2160 and 2160 x 3840 but
// refuses 3840 x 3840. The minimum sizes below apply to outputs only.
constexpr int64_t max_pixels = 8294400;
constexpr int32_t min_out_width = 256;
constexpr int32_t min_out_height = 144;

const xvcu_frame::binding_kind scaler_kind = {"/xma_plugins/libxmultiscaler.so", "SCALER", "xrmU30ScalPlugin", 0, true,
                                              false};

// Rounds up to a multiple of 256: 1920 becomes 2048, while 1280 is already a multiple and stays.
// Plane allocation and the frame records both use it; if they differed, rows would be read at the
// wrong offsets.
int32_t stack_stride(int32_t width) { return static_cast<int32_t>((static_cast<uint32_t>(width) + 255) & ~255u); }
// Rounds up to a multiple of 64, so 1080 rows take the space of 1088.
int32_t stack_rows(int32_t height) { return static_cast<int32_t>((static_cast<uint32_t>(height) + 63) & ~63u); }

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

XmaFormatType card_format(int32_t bits_component) {
  return bits_component == 8 ? XMA_VCU_NV12_FMT_TYPE : XMA_VCU_NV12_10LE32_FMT_TYPE;
}

// Decides which outputs a session serves. Init numbers the session's ports with this rule and the
// video call numbers its records with it, so both must skip alike. With rates full, half, full,
// session 1 has channel 0 for output 0 and channel 1 for output 2; session 0 skips nothing.
bool skipped_by(int32_t session, const xvcu_scale_info& output) {
  return session == SC_SESSION_FULL_RATE && output.rate_ratio != full;
}

int32_t get_num_full_rate_outputs(const mpsoc_vcu_scaler_ctx* scl_ctx) {
  int32_t n = 0;
  for (uint32_t i = 0; i < scl_ctx->num_output; ++i)
    if (scl_ctx->video_output[i].rate_ratio == full) ++n;
  return n;
}

// One session suffices when all outputs run at full rate; a single slower output brings in the
// second.
int32_t get_num_scaler_sessions(const mpsoc_vcu_scaler_ctx* scl_ctx) {
  return get_num_full_rate_outputs(scl_ctx) == static_cast<int32_t>(scl_ctx->num_output) ? 1 : 2;
}

// At least one full-rate output is needed, as session 1 would otherwise have no outputs. An output
// count of 0 fails here too.
int32_t validate_rate_config(const mpsoc_vcu_scaler_ctx* scl_ctx) {
  return get_num_full_rate_outputs(scl_ctx) == 0 ? -1 : 0;
}

// Obtains the unit for the session numbered xrm_scalres_count, which the caller sets beforehand,
// and writes its place into scl_props. The ports and the output count must already be filled in,
// because the XRM plugin works out the load from these properties. Returns 0 or one of the
// scaler's status codes.
int32_t _allocate_xrm_scaler_cu(mpsoc_vcu_scaler_ctx* scl_ctx, XmaScalerProperties* scl_props) {
  const int32_t index = scl_ctx->xrm_scalres_count;
  // Without a reservation no XRM call is made: the session goes to device 0, unit 0, channel 0,
  // unless the caller insisted on a reservation. Close then finds no unit marked for release.
  if (scl_ctx->xrm_reserve_id < 1) {
    if (scl_ctx->is_force_xrm != 0) {
      SCL_LOG(error, ", XRM force reserve true but no reserve ID");
      return xvcu_err_scaler_xrm_force_reserve;
    }
    // Points into the context's string, so that string must not change while the properties are in
    // use.
    scl_props->plugin_lib = scl_ctx->xma_plugin_path.c_str();
    scl_props->dev_index = 0;
    scl_props->cu_index = 0;
    scl_props->channel_id = 0;
    scl_props->ddr_bank_index = -1;
    return 0;
  }
  int32_t load = 0;
  xvcu_frame::bind_result bound =
      xvcu_frame::request_load(scaler_kind, scl_ctx->xmr_plugin_path, scl_props, scl_ctx->xrm_ctx, &load);
  switch (bound.step) {
    case xvcu_frame::bind_step::ok: break;
    case xvcu_frame::bind_step::converter_open:
      SCL_LOG(error, ", Cannot open xvcu_scaler XRM Plugin with file:  " << bound.detail);
      return xvcu_err_scaler_xrm_file;
    case xvcu_frame::bind_step::converter_symbol:
      SCL_LOG(error, ", Cannot find XMA symbol converter: convertXmaPropsToJson, dlerror() = " << bound.detail);
      return xvcu_err_scaler_xma_sym_json;
    case xvcu_frame::bind_step::load_unreadable:
      SCL_LOG(error, ", Scaler XRM Plugin answer holds no load: " << bound.detail);
      return xvcu_err_scaler_xrm_cu;
    default:
      SCL_LOG(error, ", Scaler XRM Plugin call to convertXmaPropsToJson failed");
      return xvcu_err_scaler_xrm_convert_json;
  }
  if (!xvcu_frame::load_fits_request(load)) {
    SCL_LOG(error, ", Scaler XRM Plugin answer holds a load out of range: " << load);
    return xvcu_err_scaler_xrm_cu;
  }
  xrmCuPropertyV2 request;
  std::memset(&request, 0, sizeof(request));
  std::memset(&scl_ctx->scalerCuRes[index], 0, sizeof(scl_ctx->scalerCuRes[index]));
  xvcu_frame::fill_unit(request, "scaler", "SCALER_MPSOC", load, scl_ctx->xrm_reserve_id);
  if (xrmCuAllocV2(scl_ctx->xrm_ctx, &request, &scl_ctx->scalerCuRes[index]) != 0) {
    SCL_LOG(error, ", Cannot allocate FPGA CU resources");
    return xvcu_err_scaler_xrm_cu;
  }
  // Marked only after the allocation succeeded. If the second unit is refused, the first keeps its
  // mark and close still releases it.
  scl_ctx->xrm_alloc_st[index] = 1;
  const xrmCuResourceV2& unit = scl_ctx->scalerCuRes[index];
  scl_props->plugin_lib = scl_ctx->xma_plugin_path.c_str();
  scl_props->dev_index = unit.deviceId;
  scl_props->cu_index = unit.cuId;
  scl_props->channel_id = unit.channelId;
  scl_props->ddr_bank_index = -1;
  SCL_LOG_DEBUG(info, ", ------------------------------------------------------------");
  SCL_LOG_DEBUG(info, ", scl_props->plugin_lib      = " << scl_props->plugin_lib);
  SCL_LOG_DEBUG(info, ", scl_props->dev_index       = " << scl_props->dev_index);
  SCL_LOG_DEBUG(info, ", scl_props->cu_index        = " << scl_props->cu_index);
  SCL_LOG_DEBUG(info, ", scl_props->channel_id      = " << scl_props->channel_id);
  SCL_LOG_DEBUG(info, ", scl_props->ddr_bank_index  = " << scl_props->ddr_bank_index);
  SCL_LOG_DEBUG(info, ", ------------------------------------------------------------");
  return 0;
}

bool output_size_ok(int32_t width, int32_t height) {
  return width <= max_side && height <= max_side && width >= min_out_width && height >= min_out_height &&
         int64_t{width} * height <= max_pixels;
}

void fill_port(XmaScalerInOutProperties& port, const xvcu_video_info& info, const XmaFraction& rate) {
  port.format = card_format(info.bits_component);
  port.bits_per_pixel = info.bits_component;
  port.width = info.width;
  port.height = info.height;
  port.framerate = rate;
  port.stride = xvcu_get_stride(info.format, info.width);
  port.coeffLoad = 0;
}

// One output record: fresh host planes (owned by the handle made on
// receive) or none for a device-format output. False when memory runs out.
bool xvcu_bind_video_buffer(xvcu_video_buffer* video_frame, const xvcu_scale_info& scale_info) {
  const xvcu_video_info& info = scale_info.video_info;
  const int32_t s = stack_stride(info.width);
  const int32_t r = stack_rows(info.height);
  *video_frame = xvcu_video_buffer();
  if (info.format == yuv_xvcu_nv12) {
    // A device output gets no planes: its data pointers stay null and the buffer arrives with the
    // received frame.
    video_frame->linesize[0] = video_frame->linesize[1] = s;
  } else {
    // The records report the line size the planes have in memory.
    video_frame->linesize[0] = video_frame->linesize[1] = s;
    // Host output is 8-bit only, as init refuses 10-bit host formats, so a sample takes one byte.
    // For 1920 x 1080 the luma plane has 2048 * 1088 = 2228224 bytes and the interleaved chroma
    // plane half of that, 1114112.
    const size_t luma = static_cast<size_t>(s) * static_cast<size_t>(r);
    video_frame->data[0] = static_cast<uint8_t*>(std::malloc(luma));
    video_frame->data[1] = static_cast<uint8_t*>(std::malloc(luma / 2));
    if (video_frame->data[0] == nullptr || video_frame->data[1] == nullptr) return false;
  }
  video_frame->info.width = info.width;
  video_frame->info.height = info.height;
  video_frame->info.format = info.format;
  video_frame->info.bits_component = info.bits_component;
  return true;
}

void xvcu_bind_xma_frame(XmaFrame* xma_frame, const xvcu_video_buffer* video_frame) {
  *xma_frame = XmaFrame();
  xma_frame->frame_props.format = card_format(video_frame->info.bits_component);
  xma_frame->frame_props.width = video_frame->info.width;
  xma_frame->frame_props.height = video_frame->info.height;
  xma_frame->frame_props.linesize[0] = xma_frame->frame_props.linesize[1] = stack_stride(video_frame->info.width);
  xma_frame->frame_props.bits_per_pixel = video_frame->info.bits_component;
  const int32_t planes = xvcu_frame_plane_count(&xma_frame->frame_props);
  for (int32_t i = 0; i < planes; ++i) {
    XmaBufferRef& plane = xma_frame->data[i];
    plane.refcount = 1;
    // Tells XMA that it does not own the plane memory. Ownership stays with this code:
    // release_record frees the planes, or the handle made after the receive takes them over.
    plane.is_clone = 1;
    plane.xma_device_buf = nullptr;
    if (video_frame->info.format == yuv_xvcu_nv12) {
      plane.buffer_type = XMA_DEVICE_BUFFER_TYPE;
      plane.buffer = nullptr;
    } else {
      plane.buffer_type = XMA_HOST_BUFFER_TYPE;
      plane.buffer = i < 2 ? video_frame->data[i] : nullptr;
    }
  }
}

// Gives back what the card wrote into (or was given for) a frame record
// that no handle owns: host planes are freed, device buffers returned once.
void release_record(XmaFrame* record) {
  // Both planes of a device frame can name the same buffer. The first pointer is remembered so
  // that this buffer goes back to the pool once and not twice.
  void* first = record->data[0].buffer;
  for (int i = 0; i < 2; ++i) {
    XmaBufferRef& plane = record->data[i];
    if (plane.buffer == nullptr || (i == 1 && plane.buffer == first)) continue;
    if (plane.buffer_type == XMA_HOST_BUFFER_TYPE)
      std::free(plane.buffer);
    else
      xvbm_buffer_pool_entry_free(plane.buffer);
  }
  // With the pointers cleared, releasing the same record again does nothing, and the next bind
  // overwrites no live buffer.
  for (auto& plane : record->data) plane.buffer = nullptr;
}

// Keeps the running figures for sending and receiving alike. With a threshold of 8000, delays of
// 5000 and 9000 microseconds give min 5000, max 9000, total 14000, one glitch and count 2. min
// must start at the largest value, or the first delay could not replace it.
void record_delay(uint64_t delay, uint64_t& min, uint64_t& max, uint64_t& total, uint64_t& glitches,
                  uint64_t& count, uint64_t threshold) {
  if (delay > max) max = delay;
  if (delay < min) min = delay;
  total += delay;
  if (delay > threshold) ++glitches;
  ++count;
}

// A kept device handle of stable-rate mode goes: its extra reference, then the handle.
void release_kept(mpsoc_vcu_scaler_ctx* scl_ctx) {
  xvcu_opaque_object* kept = scl_ctx->lastVideo_object;
  if (kept == nullptr) return;
  // The buffer pointer is read from the frame behind the handle, so the extra reference has to go
  // back before the handle is destroyed.
  XmaFrame* frame = static_cast<xvcu_xma_buffer_opaque*>(kept)->get_object();
  if (frame != nullptr && frame->data[0].buffer != nullptr) xvbm_buffer_pool_entry_free(frame->data[0].buffer);
  kept->xvcu_destroy_object(&kept);
  scl_ctx->lastVideo_object = nullptr;
}

// Drains session 0 by sending an empty end marker again and again, receiving after the sends that
// allow it. An error or end of file from either call ends the loop. The drained frames are thrown
// away, so the point is to empty the card before the session is destroyed.
void xvcu_scaler_flush(mpsoc_vcu_scaler_ctx* scl_ctx) {
  XmaFrame end_marker = {};
  int32_t send = 0;
  int32_t recv = 0;
  // Session 0 serves all outputs, so the full output count applies here, capped at the length of
  // the record list.
  const uint32_t outputs = std::min(scl_ctx->num_output, static_cast<uint32_t>(xvcu_scalers_max));
  // Bounded: a card that never ends its drain cannot hold the caller.
  for (int pass = 0; pass < 1000; ++pass) {
    send = xma_scaler_session_send_frame(scl_ctx->session[0], &end_marker);
    if (send == 0 || send == XMA_FLUSH_AGAIN) {
      // The drained frames are written into real records: planes of their
      // own for host outputs (freed below, as nobody takes the frames).
      bool bound = true;
      for (uint32_t k = 0; k < outputs; ++k) {
        xvcu_video_buffer planes;
        bound = xvcu_bind_video_buffer(&planes, scl_ctx->video_output[k]) && bound;
        xvcu_bind_xma_frame(scl_ctx->xma_frame_list[k], &planes);
      }
      if (!bound) {
        // Some of the planes may have been allocated before memory ran out, so all records are
        // released before giving up.
        for (uint32_t k = 0; k < outputs; ++k) release_record(scl_ctx->xma_frame_list[k]);
        SCL_LOG(error, ", flushScl, no memory for the planes of the drained frames");
        return;
      }
      recv = xma_scaler_session_recv_frame_list(scl_ctx->session[0], scl_ctx->xma_frame_list);
      for (uint32_t k = 0; k < outputs; ++k) {
        XmaFrame* record = scl_ctx->xma_frame_list[k];
        if (recv == 0 && record->data[0].buffer != nullptr)
          SCL_LOG(info, ", flushScl, call to xma_scaler_session_recv_frame_list success");
        // Runs whether or not the receive succeeded: the host planes bound above are allocated
        // anew on the next pass and would otherwise leak.
        release_record(record);
      }
    }
    if (send == XMA_ERROR || send == XMA_END_OF_FILE || recv == XMA_ERROR || recv == XMA_END_OF_FILE) return;
  }
}

}  // namespace

// Steps run in a fixed order: plugins and context, source checks, parameters, then unit and
// session for each turn. An early return undoes nothing; the units and sessions taken so far stay
// recorded in the context, where xvcu_scaler_close finds them.
int32_t xvcu_scaler_init(mpsoc_vcu_scaler_ctx* scl_ctx) {
  XmaScalerProperties props = {};
  std::memset(scl_ctx->scaler_params, 0, sizeof(scl_ctx->scaler_params));
  // In microseconds, so calls above 8 ms count as glitches. The figures are logged and reset after
  // 120 samples.
  scl_ctx->threshold_delay = 8000;
  scl_ctx->threshold_count = 120;
  scl_ctx->min_send_delay = scl_ctx->min_receive_delay = std::numeric_limits<uint64_t>::max();
  const bool zero_copy = scl_ctx->video_input.video_info.format == yuv_xvcu_nv12;

  xvcu_frame::bind_result bound = xvcu_frame::bind_session(scaler_kind, scl_ctx->xrm_reserve_id, 0,
                                                           scl_ctx->xma_plugin_path, scl_ctx->xmr_plugin_path,
                                                           scl_ctx->xrm_ctx);
  switch (bound.step) {
    case xvcu_frame::bind_step::ok: break;
    case xvcu_frame::bind_step::card_plugin_missing:
      SCL_LOG(error, ", Cannot load XMA scaler plugin: " << scl_ctx->xma_plugin_path);
      return xvcu_err_scaler_xma_plugin;
    case xvcu_frame::bind_step::converter_missing:
      SCL_LOG(error, ", Cannot load XMR properties to JSON plugin: " << scl_ctx->xmr_plugin_path);
      return xvcu_err_scaler_xmr_json_plugin;
    case xvcu_frame::bind_step::negative_reserve_id:
      XVCU_LOG(scl_ctx->logger, error, xvcu_scaler_file, "xrm_reserve_id not defined is unsupported");
      return xvcu_err_scaler_invalid_xrm_reserve_id;
    case xvcu_frame::bind_step::reservation_query:
      SCL_LOG(error, ", Fail to query allocated cu list xrmReservationQuery");
      return xvcu_err_scaler_xmr_reservation;
    case xvcu_frame::bind_step::device_start:
      SCL_LOG(error, ", Call to xvcu_xma_initialize failed: " << bound.status);
      return xvcu_err_scaler_xma_initialization;
    default:
      SCL_LOG(error, ", Create local XRM context with call to xrmCreateContext failed");
      return xvcu_err_scaler_xmr_context;
  }

  scl_ctx->lastVideo_object = nullptr;
  scl_ctx->inc_ref_twice = true;
  scl_ctx->last_pts = -2;
  scl_ctx->fps = 25;
  scl_ctx->p_mixrate_session = 0;
  props.hwscaler_type = XMA_POLYPHASE_SCALER_TYPE;
  std::strncpy(props.hwvendor_string, "Xilinx", sizeof(props.hwvendor_string) - 1);
  props.num_outputs = static_cast<int32_t>(scl_ctx->num_output);

  const xvcu_video_info& in = scl_ctx->video_input.video_info;
  // Sizes of 0 or below, and 10-bit frames in host memory, have no layout on the card.
  if (in.width <= 0 || in.height <= 0 || in.width > max_side || in.height > max_side ||
      int64_t{in.width} * in.height > max_pixels || (in.format != yuv_xvcu_nv12 && in.bits_component == 10)) {
    SCL_LOG(error, ", Unsupported video input resolution width = " << in.width << ", height = " << in.height);
    return xvcu_err_scaler_invalid_input_video;
  }
  // A rate without a positive numerator and denominator has no frame period.
  if (in.rate.num <= 0 || in.rate.den <= 0) {
    SCL_LOG(error, ", Unsupported video rate configuration");
    return xvcu_err_scaler_invalid_video_rate;
  }
  // Whole frames per second, rounded down: 30000/1001 gives 29. A rate below one frame per second
  // gives 0, which is why the timestamp step in xvcu_scaler_video replaces 0 by 1.
  scl_ctx->fps = static_cast<uint32_t>(in.rate.num / in.rate.den);
  fill_port(props.input, in, XmaFraction{static_cast<int32_t>(scl_ctx->fps), 1});
  SCL_LOG_DEBUG(info, ", props.input.format                = " << props.input.format);
  SCL_LOG_DEBUG(info, ", props.input.bits_per_pixel        = " << props.input.bits_per_pixel);
  SCL_LOG_DEBUG(info, ", props.input.width                 = " << props.input.width);
  SCL_LOG_DEBUG(info, ", props.input.height                = " << props.input.height);
  SCL_LOG_DEBUG(info, ", props.input.stride                = " << props.input.stride);
  SCL_LOG_DEBUG(info, ", props.input.framerate.numerator   = " << props.input.framerate.numerator);
  SCL_LOG_DEBUG(info, ", xvcu_zero_copy is : " << (zero_copy ? "true" : "false"));

  XmaParameter* params = scl_ctx->scaler_params;
  params[0].name = const_cast<char*>("MixRate");
  params[0].type = XMA_UINT64;
  params[0].length = 8;
  // The parameter holds the address of this field, not its value. It is 0 while the first session
  // is created and holds the first session's pointer when the second is created, because the loop
  // below updates it in between.
  params[0].value = &scl_ctx->p_mixrate_session;
  params[1].name = const_cast<char*>("latency_logging");
  params[1].type = XMA_UINT32;
  params[1].length = 4;
  params[1].value = &scl_ctx->latency_logging;
  props.params = params;
  props.param_cnt = 2;

  // Must precede the session count, which would answer 2 for a set without any full-rate output.
  if (validate_rate_config(scl_ctx) < 0) {
    SCL_LOG(error, ", Unsupported video rate configuration");
    return xvcu_err_scaler_invalid_video_rate;
  }
  scl_ctx->num_sessions = get_num_scaler_sessions(scl_ctx);
  // Session 0 takes all outputs and session 1 only the full-rate ones: four outputs with two at
  // full rate give counts of 4 and 2.
  scl_ctx->session_nb_outputs[0] = static_cast<int32_t>(scl_ctx->num_output);
  if (scl_ctx->num_sessions == 2) {
    scl_ctx->session_nb_outputs[1] = get_num_full_rate_outputs(scl_ctx);
    // Each of the two sessions sees every second source frame, so a 30 fps source runs at 15 per
    // session. The timestamp step for repeated frames follows this value.
    scl_ctx->fps = scl_ctx->fps / 2;
    props.input.framerate = XmaFraction{static_cast<int32_t>(scl_ctx->fps), 1};
  }

  // The same props are reused for both sessions. Ports are filled from channel 0 again, and
  // num_outputs tells how many of them count, so entries left from session 0 beyond that number
  // have no meaning for session 1.
  for (int32_t s = 0; s < scl_ctx->num_sessions; ++s) {
    props.num_outputs = scl_ctx->session_nb_outputs[s];
    int32_t channel = 0;
    for (uint32_t i = 0; i < scl_ctx->num_output; ++i) {
      const xvcu_scale_info& output = scl_ctx->video_output[i];
      if (skipped_by(s, output)) continue;
      const xvcu_video_info& o = output.video_info;
      if (!output_size_ok(o.width, o.height) || (o.format != yuv_xvcu_nv12 && o.bits_component == 10)) {
        SCL_LOG(error, ", Unsupported video output resolution width = " << o.width << ", height = " << o.height);
        return xvcu_err_scaler_invalid_output_video;
      }
      // All ports get the session's input rate, also for slower outputs; the lower rate comes from
      // session 1 leaving these outputs out.
      fill_port(props.output[channel], o, props.input.framerate);
      SCL_LOG_DEBUG(info, ", props.output[" << channel << "].width = " << o.width << ", height = " << o.height
                                             << ", stride = " << props.output[channel].stride);
      ++channel;
    }
    // Serves as the slot index for the allocation that follows and later as the last slot that
    // close looks at.
    scl_ctx->xrm_scalres_count = s;
    int32_t status = _allocate_xrm_scaler_cu(scl_ctx, &props);
    if (status != 0) return status;
    SCL_LOG_DEBUG(info, ", channel = " << props.channel_id << ", cu = " << props.cu_index << ", ddr bank = "
                                       << props.ddr_bank_index << ", device = " << props.dev_index
                                       << ", outputs = " << props.num_outputs << ", plugin = " << props.plugin_lib
                                       << ", type = " << props.hwscaler_type << ", max_dest_cnt = "
                                       << props.max_dest_cnt << ", ooo_execution = " << props.ooo_execution
                                       << ", param_cnt = " << props.param_cnt);
    scl_ctx->session[s] = xma_scaler_session_create(&props);
    if (scl_ctx->session[s] == nullptr) {
      SCL_LOG(error, ", Call to xma_scaler_session_create failed = " << static_cast<const void*>(scl_ctx->session[s]));
      return xvcu_err_scaler_xma_scaler_create;
    }
    // Lets the next session learn about this one through the MixRate parameter, whose value
    // pointer leads to this field.
    scl_ctx->p_mixrate_session = reinterpret_cast<uint64_t>(scl_ctx->session[s]);
  }
  // Makes the first video call of a two-session scaler go to the full-rate session.
  scl_ctx->session_frame = 0;
  if (zero_copy) scl_ctx->buffer_tracker = xvcu_buffer_tracker::get_buffer_tracker(scl_ctx->xrm_reserve_id);
  return xvcu_scaler_success;
}

// Sends one source frame and collects what the card gives back. Success with num_videos at 0 means
// that the card is still buffering, so callers have to look at the count and not just the status.
// On failure the count stays 0 as well, and planes and handles already prepared for the outputs
// are released.
int32_t xvcu_scaler_video(mpsoc_vcu_scaler_ctx* scl_ctx, xvcu_video_buffer* video_in, xvcu_array_video* video_out,
                          bool stableFramerate) {
  const bool debug_on = scl_ctx->logger.get_severity() == debug;
  video_out->num_videos = 0;
  int32_t session = 0;
  if (scl_ctx->num_sessions == 2) {
    // With outputs at full and half rate, the first call returns output 0 alone and the second
    // returns both, then the pattern repeats. The turn advances before anything can fail, so a
    // failed call still uses up its place.
    session = scl_ctx->session_frame == 0 ? SC_SESSION_FULL_RATE : SC_SESSION_ALL_RATE;
    scl_ctx->session_frame = (scl_ctx->session_frame + 1) % 2;
  }
  // A scaler whose set-up failed has no session to send to.
  if (scl_ctx->session[session] == nullptr) {
    SCL_LOG(error, ", Call to xma_scaler_session_send_frame failed an return with status = " << XMA_ERROR);
    return xvcu_err_scaler_xma_scale_send_frame;
  }
  const int32_t n = scl_ctx->session_nb_outputs[session];

  std::shared_ptr<cpp_xvcu_video_buffer> host_copy;
  XmaFrame* frame = nullptr;
  const bool device = video_in->info.format == yuv_xvcu_nv12;
  void* card_reference = nullptr;  // the device buffer given one reference for the card
  if (device) {
    if (stableFramerate) {
      // In stable-rate mode a new handle replaces the kept one, which is released first. A missing
      // handle, or the same one again, means a repeat of the kept frame; the caller's record then
      // receives the kept handle.
      if (video_in->video_object != nullptr && video_in->video_object != scl_ctx->lastVideo_object) {
        release_kept(scl_ctx);
        scl_ctx->lastVideo_object = video_in->video_object;
        scl_ctx->inc_ref_twice = true;
      } else {
        video_in->video_object = scl_ctx->lastVideo_object;
        scl_ctx->inc_ref_twice = false;
      }
    }
    // Without a handle there is no frame to send.
    if (video_in->video_object == nullptr) {
      SCL_LOG(error, ", Call to xma_scaler_session_send_frame failed an return with status = " << XMA_ERROR
                                                                                              << ", no input frame");
      return xvcu_err_scaler_xma_scale_send_frame;
    }
    frame = static_cast<xvcu_xma_buffer_opaque*>(video_in->video_object)->get_object();
    if (frame == nullptr || frame->data[0].buffer == nullptr) {
      SCL_LOG(error, ", Call to xma_scaler_session_send_frame failed an return with status = " << XMA_ERROR
                                                                                              << ", no device frame");
      return xvcu_err_scaler_xma_scale_send_frame;
    }
    void* buffer = frame->data[0].buffer;
    // A new frame in stable-rate mode gets two references: one held while the frame is kept,
    // returned by release_kept, and one for the card. A repeat, or a frame outside this mode, gets
    // only the card's.
    if (stableFramerate && scl_ctx->inc_ref_twice) xvbm_buffer_refcnt_inc(buffer);
    xvbm_buffer_refcnt_inc(buffer);
    // Remembered so that a failed send gives back exactly the card's reference and leaves the one
    // held for repeats.
    card_reference = buffer;
    // HDR side data travels with the frame, so it gets as many references as the buffer.
    XmaSideDataHandle side_data = xma_frame_get_side_data(frame, XMA_FRAME_HDR);
    if (side_data != nullptr) {
      if (stableFramerate && scl_ctx->inc_ref_twice) xma_side_data_inc_ref(side_data);
      xma_side_data_inc_ref(side_data);
    }
  } else {
    host_copy = cpp_xvcu_video_buffer::create_xvcu_video_buffer(video_in);
    if (!host_copy) {
      SCL_LOG(error, ", Call to create_xvcu_video_buffer failed for the input frame");
      return xvcu_err_scaler_xma_scale_send_frame;
    }
    XmaFrameProperties frame_props = {};
    frame_props.format = card_format(video_in->info.bits_component);
    // The frame is declared at its padded size: a 1920 x 1080 source goes out as 2048 x 1088.
    frame_props.width = stack_stride(video_in->info.width);
    frame_props.height = stack_rows(video_in->info.height);
    frame_props.linesize[0] = host_copy->linesize[0];
    frame_props.linesize[1] = host_copy->linesize[1];
    frame_props.bits_per_pixel = video_in->info.bits_component;
    void* planes[XMA_MAX_PLANES] = {host_copy->data[0], host_copy->data[1], nullptr};
    // This only wraps the planes of host_copy, which therefore has to live until the send has
    // returned. Freeing the wrapper later leaves the plane memory to host_copy.
    frame = xma_frame_from_buffers_clone(&frame_props, planes);
    if (frame == nullptr) {
      SCL_LOG(error, ", Call to xma_frame_from_buffers_clone failed");
      return xvcu_err_scaler_xma_scale_send_frame;
    }
  }

  uint64_t start = debug_on ? now_us() : 0;
  SCL_LOG_DEBUG(info, ", xma_scaler_session_send_frame(), PTS = " << video_in->pts);
  // Outside stable-rate mode the caller's timestamp is used; within it the frame's own one counts.
  // A repeat would carry the timestamp just sent, so it is moved on. As the kept frame itself is
  // changed, repeats continue from each other: at 30 fps 1000 is followed by 1033 and 1066.
  if (!stableFramerate) {
    frame->pts = static_cast<uint64_t>(video_in->pts);
  } else if (static_cast<int64_t>(frame->pts) == scl_ctx->last_pts) {
    // A repeat is sent one frame period later; a rate below one frame per second counts as one.
    const uint32_t fps = scl_ctx->fps == 0 ? 1 : scl_ctx->fps;
    frame->pts = static_cast<uint64_t>(scl_ctx->last_pts + 1000 / fps);
  }
  scl_ctx->send_status = xma_scaler_session_send_frame(scl_ctx->session[session], frame);
  scl_ctx->last_pts = static_cast<int64_t>(frame->pts);
  // Only the wrapper made for a host input is freed; a device frame belongs to its handle.
  if (!device) xma_frame_free(frame);
  if (debug_on) {
    record_delay(now_us() - start, scl_ctx->min_send_delay, scl_ctx->max_send_delay, scl_ctx->total_send_delay,
                 scl_ctx->glitches_send_delay, scl_ctx->send_count, scl_ctx->threshold_delay);
    // The count rises by one per call, so it equals the threshold here and dividing by the
    // threshold gives the true average. The reset starts a new window of 120 calls.
    if (scl_ctx->send_count >= scl_ctx->threshold_count) {
      scl_ctx->average_send_delay = scl_ctx->total_send_delay / scl_ctx->threshold_count;
      SCL_LOG_DEBUG(info, ", xvcu_scaler_video() - xma_scaler_session_send_frame() avg processing = "
                              << scl_ctx->average_send_delay << " usec" << ", min = " << scl_ctx->min_send_delay
                              << " usec" << ", max = " << scl_ctx->max_send_delay << " usec"
                              << ", glitches = " << scl_ctx->glitches_send_delay);
      scl_ctx->glitches_send_delay = scl_ctx->total_send_delay = scl_ctx->send_count = scl_ctx->max_send_delay = 0;
      scl_ctx->min_send_delay = std::numeric_limits<uint64_t>::max();
    }
  }
  if (scl_ctx->send_status < 0) {
    // The card did not take the frame: the reference added for it goes back.
    if (card_reference != nullptr) xvbm_buffer_pool_entry_free(card_reference);
    SCL_LOG(error, ", Call to xma_scaler_session_send_frame failed an return with status = " << scl_ctx->send_status);
    return xvcu_err_scaler_xma_scale_send_frame;
  }
  // Other non-negative answers mean that the frame was accepted but nothing can be received yet.
  // Receiving anyway would bind planes for frames that do not come.
  if (scl_ctx->send_status != 0 && scl_ctx->send_status != XMA_FLUSH_AGAIN) {
    SCL_LOG_DEBUG(info, ", xma_scaler_session_send_frame() is buffering, status = " << scl_ctx->send_status);
    return xvcu_scaler_success;
  }

  int32_t channel = 0;
  bool prepared = true;
  for (uint32_t i = 0; i < scl_ctx->num_output && channel < xvcu_scalers_max; ++i) {
    if (skipped_by(session, scl_ctx->video_output[i])) continue;
    // Tells the caller which output a frame belongs to, since positions shift when the session
    // skips outputs: for outputs full, half, full the full-rate session reports 0 and 2.
    video_out->channel_out[channel] = static_cast<int32_t>(i);
    // The call stands before "&& prepared" so that it also runs after an earlier failure.
    // Otherwise later records would keep old contents when drop_prepared goes through them.
    prepared = xvcu_bind_video_buffer(&video_out->video[channel], scl_ctx->video_output[i]) && prepared;
    xvcu_bind_xma_frame(scl_ctx->xma_frame_list[channel], &video_out->video[channel]);
    ++channel;
  }
  // Releases the records from the given channel on and clears the caller's plane pointers, which
  // would otherwise lead to freed memory.
  auto drop_prepared = [&](int32_t from) {
    for (int32_t k = from; k < channel; ++k) {
      release_record(scl_ctx->xma_frame_list[k]);
      video_out->video[k].data[0] = video_out->video[k].data[1] = nullptr;
    }
  };
  if (!prepared) {
    drop_prepared(0);
    SCL_LOG(error, ", Call to xma_scaler_session_recv_frame_list failed, no memory for the output frames");
    return xvcu_err_scaler_xma_scale_receive_frame;
  }

  start = debug_on ? now_us() : 0;
  // The list is matched by position: record k belongs to port k of the session, as laid out in
  // init.
  int32_t status = xma_scaler_session_recv_frame_list(scl_ctx->session[session], scl_ctx->xma_frame_list);
  if (status != 0) {
    drop_prepared(0);
    SCL_LOG(error, ", Call to xma_scaler_session_recv_frame_list failed an return with status = " << status);
    return xvcu_err_scaler_xma_scale_receive_frame;
  }
  SCL_LOG_DEBUG(info, ", Call to xma_scaler_session_recv_frame_list(), will return " << n << " frame(s)");
  if (debug_on) {
    record_delay(now_us() - start, scl_ctx->min_receive_delay, scl_ctx->max_receive_delay,
                 scl_ctx->total_receive_delay, scl_ctx->glitches_receive_delay, scl_ctx->receive_count,
                 scl_ctx->threshold_delay);
    if (scl_ctx->receive_count >= scl_ctx->threshold_count) {
      scl_ctx->average_receive_delay = scl_ctx->total_receive_delay / scl_ctx->threshold_count;
      SCL_LOG_DEBUG(info, ", xma_scaler_session_recv_frame_list() avg processing = "
                              << scl_ctx->average_receive_delay << " usec" << ", min = " << scl_ctx->min_receive_delay
                              << " usec" << ", max = " << scl_ctx->max_receive_delay << " usec"
                              << ", glitches = " << scl_ctx->glitches_receive_delay);
      scl_ctx->glitches_receive_delay = scl_ctx->total_receive_delay = scl_ctx->receive_count =
          scl_ctx->max_receive_delay = 0;
      scl_ctx->min_receive_delay = std::numeric_limits<uint64_t>::max();
    }
  }

  const int32_t frames = n < channel ? n : channel;
  for (int32_t k = 0; k < frames; ++k) {
    XmaFrame* record = scl_ctx->xma_frame_list[k];
    // The timestamp comes from the received record and not from video_in, because a buffering card
    // may hand out the frame of an earlier input.
    video_out->video[k].pts = static_cast<int64_t>(record->pts);
    if (xvcu_frame_clone_xma_frame(&video_out->video[k], record) != 0) {
      // No handle for this frame: the frames handed out so far go back too.
      for (int32_t j = 0; j < k; ++j) {
        // Finished outputs are undone through their handles, which own the planes by now; freeing
        // the planes directly as well would free them twice.
        xvcu_opaque_object* handle = video_out->video[j].video_object;
        if (handle != nullptr) handle->xvcu_destroy_object(&handle);
        video_out->video[j] = xvcu_video_buffer();
      }
      // Covers the failed output and those after it, which have no handle yet. If output 2 of 4
      // fails, 0 and 1 went back through their handles and 2 and 3 go back here.
      drop_prepared(k);
      SCL_LOG(error, ", xvcu_frame_clone_xma_frame failed for output " << k);
      return xvcu_err_scaler_xma_scale_receive_frame;
    }
    // The handle owns the planes now.
    for (auto& plane : record->data) plane.buffer = nullptr;
    // A tracker exists only for device input, as init asks for one just in that case.
    if (scl_ctx->buffer_tracker)
      scl_ctx->buffer_tracker->track_buffer(scaler, video_out->video[k].video_object, static_cast<uint64_t>(k));
  }
  // Releases records that were prepared beyond the number of frames handed out; when both numbers
  // agree the loop does nothing.
  drop_prepared(frames);
  video_out->num_videos = frames;
  return xvcu_scaler_success;
}

// Goes from the user of a resource to the resource: kept frame, drain, sessions, units, context.
// Finished steps are cleared in the context, so after an early error return another call carries
// on with what is left, starting with the item that failed.
int32_t xvcu_scaler_close(mpsoc_vcu_scaler_ctx* scl_ctx) {
  release_kept(scl_ctx);
  if (scl_ctx->video_input.video_info.format == yuv_xvcu_nv12 && scl_ctx->session[0] != nullptr)
    xvcu_scaler_flush(scl_ctx);
  // Sessions are destroyed before their units are released, so that no open session is left on a
  // unit XRM may give to somebody else.
  for (int32_t s = 0; s < scl_ctx->num_sessions && s < static_cast<int32_t>(SC_MAX_SESSIONS); ++s) {
    if (scl_ctx->session[s] == nullptr) continue;
    if (xma_scaler_session_destroy(scl_ctx->session[s]) != 0) {
      SCL_LOG(error, ", Call to xma_scaler_session_destroy to destroy context failed");
      return xvcu_err_scaler_xma_session_destroy;
    }
    scl_ctx->session[s] = nullptr;
  }
  // Every unit marked allocated goes back exactly once, and the context is
  // destroyed whenever there is one (also for reservation id 0).
  if (scl_ctx->xrm_ctx == nullptr) return xvcu_scaler_success;
  // xrm_scalres_count is the last slot used and not a count, hence the <=: with two sessions it is
  // 1, and slots 0 and 1 are both visited.
  for (int32_t index = 0; index <= scl_ctx->xrm_scalres_count && index < static_cast<int32_t>(SC_MAX_SESSIONS); ++index) {
    if (scl_ctx->xrm_alloc_st[index] != 1) continue;
    if (!xrmCuReleaseV2(scl_ctx->xrm_ctx, &scl_ctx->scalerCuRes[index])) {
      SCL_LOG(error, ", Call to xrmCuRelease to release scaler HW cu failed, index = " << index);
      return xvcu_err_scaler_xrm_cu_release;
    }
    scl_ctx->xrm_alloc_st[index] = 0;
  }
  xrmContext context = scl_ctx->xrm_ctx;
  // Cleared before the destroy call, so a context whose destruction failed is not destroyed a
  // second time by a later close.
  scl_ctx->xrm_ctx = nullptr;
  if (xrmDestroyContext(context) != 0) {
    SCL_LOG(error, ", Call to xrmDestroyContext to destroy context failed");
    return xvcu_err_scaler_xrm_destroy_context;
  }
  return xvcu_scaler_success;
}
