// The lookahead: the card's lookahead kernel as an XMA filter in front of the
// encoder, on a compute unit of its own, or a pass-through.
#include <u30/xma.h>
#include <u30/xrm.h>
#include <u30/xvbm.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include "xvcu_binding.h"
#include "xvcu_core_util.h"
#include "xvcu_lookahead.h"

// Feeds frames to an XMA filter session on a lookahead unit allocated through XRM, or hands them
// straight back when neither lookahead nor spatial AQ is wanted. Creation takes the XRM context,
// the unit, the session and one output record in that order, and free_res gives them back on
// failure and on destroy. That single record travels: xvcu_la_send_recv_frame passes it to the
// caller and nulls out_frame, and xlnx_la_release_frame has to bring it back before the next send.
// A bypass context holds none of these resources, so its calls return early.
const char* const XLNX_LA_EXT_PARAMS[XLNX_LA_NUM_EXT_PARAMS] = {
    "ip",          "lookahead_depth", "enable_hw_in_buf", "spatial_aq_mode", "temporal_aq_mode", "rate_control_mode",
    "spatial_aq_gain", "num_b_frames", "codec_type",     "latency_logging", "dynamic_gop"};
const char* const XLNX_LOOKAHEAD_NAME = "xlnx_lookahead";

namespace {

// Sends of the same input after the filter answered "try again" and handed a
// frame out; the filter has room again then, so more are a fault of its own.
constexpr int k_resend_retries = 1000;

const xvcu_frame::binding_kind k_lookahead_binding = {"/xma_plugins/libvcu-xma-dec-plg.so", "LOOKAHEAD",
                                                       "xrmU30EncPlugin", 2, false, false};

int32_t get_num_video_planes(XmaFormatType format) {
  switch (format) {
    case XMA_YUV420_FMT_TYPE: return 2;
    case XMA_RGB888_FMT_TYPE:
    case XMA_VCU_NV12_FMT_TYPE:
    case XMA_VCU_NV12_10LE32_FMT_TYPE: return 1;
    default:
      xma_logmsg(XMA_ERROR_LOG, XLNX_LOOKAHEAD_NAME, "Unsupported format...");
      return -1;
  }
}

// Guards the returns to the buffer pool in the send path. A null frame is a valid argument and
// gives false, so callers can pass their input on without a test of their own.
bool holds_device_buffer(const XmaFrame* frame) {
  return frame != nullptr && frame->data[0].buffer_type == XMA_DEVICE_BUFFER_TYPE && frame->data[0].buffer != nullptr;
}

void free_frame(XmaFrame* frame) {
  if (frame == nullptr) return;
  if (frame->data[0].buffer_type == XMA_DEVICE_BUFFER_TYPE) {
    if (frame->data[0].buffer != nullptr) xvbm_buffer_pool_entry_free(frame->data[0].buffer);
    frame->data[0].buffer = nullptr;
  } else {
    int32_t planes = xma_frame_planes_get(&frame->frame_props);
    if (planes > XMA_MAX_PLANES) planes = XMA_MAX_PLANES;
    for (int32_t i = 0; i < planes; ++i) frame->data[i].refcount--;
    // Other holders remain, so the record and its side data stay too. With a count of 2 the first
    // call leaves 1 and stops here; the second reaches 0 and frees.
    if (planes > 0 && frame->data[0].refcount > 0) return;
    for (int32_t i = 0; i < planes; ++i) {
      // A clone's memory belongs to somebody else. The loop ends at the first clone, so the planes
      // after it are left alone as well.
      if (frame->data[i].is_clone) break;
      std::free(frame->data[i].buffer);
      frame->data[i].buffer = nullptr;
    }
  }
  xma_frame_clear_all_side_data(frame);
  std::free(frame);
}

// Fills in the unit fields of filter_props that session creation needs. Returns 0, -1 or XRM's own
// status, so test for non-zero rather than for a negative value. Nothing is undone here on
// failure: the context stays in la->xrm_ctx for free_res.
int32_t allocate_xrm_la_cu(xlnx_la_ctx* la, XmaFilterProperties* filter_props) {
  if (la->xrm_reserve_id == -1) return -1;
  la->xrm_ctx = xrmCreateContext(1);
  if (la->xrm_ctx == nullptr) {
    std::printf("create local XRM context failed\n");
    return -1;
  }
  int32_t load = 0;
  xvcu_frame::bind_result bound =
      xvcu_frame::request_load(k_lookahead_binding, la->xmr_plugin_path, filter_props, la->xrm_ctx, &load);
  // A failed plugin call does not end the allocation by itself: the load becomes 0 and the range
  // check below decides. The other failures return at once.
  if (bound.step == xvcu_frame::bind_step::plugin_call) {
    std::printf("lookahead plugin function %d, fail to run the function\n", 0);
    load = 0;
  } else if (!bound.ok()) {
    // The converter missing, or an answer without a third number: no unit.
    return -1;
  }
  if (!xvcu_frame::load_fits_request(load)) return -1;
  auto props = std::make_unique<xrmCuListPropertyV2>();
  std::memset(props.get(), 0, sizeof *props);
  std::memset(&la->lookahead_cu_list_res, 0, sizeof la->lookahead_cu_list_res);
  props->cuNum = 1;
  xvcu_frame::fill_unit(props->cuProps[0], "lookahead", "LOOKAHEAD_MPSOC", load, la->xrm_reserve_id);
  int32_t status = xrmCuListAllocV2(la->xrm_ctx, props.get(), &la->lookahead_cu_list_res);
  if (status != XRM_SUCCESS) return status;
  // Set only once XRM has granted the unit, since free_res takes this flag as its order to
  // release.
  la->lookahead_res_inuse = 1;
  xrmCuResourceV2& unit = la->lookahead_cu_list_res.cuResources[0];
  // plugin_lib is about to point at this buffer inside the context, so the name must end within
  // it, and the context must outlive the use of filter_props.
  unit.kernelPluginFileName[XRM_MAX_NAME_LEN - 1] = '\0';
  filter_props->plugin_lib = unit.kernelPluginFileName;
  filter_props->dev_index = unit.deviceId;
  filter_props->cu_index = unit.cuId;
  filter_props->channel_id = unit.channelId;
  filter_props->ddr_bank_index = -1;
  return 0;
}

// Works on a half-built context: a resource not taken is skipped, and what was given back is
// nulled or unflagged, so a second call does nothing more. Failures to release are only printed;
// the result is still 0. A record the caller still holds is not in out_frame and is not freed
// here.
int32_t free_res(xlnx_la_ctx* la) {
  if (la == nullptr) {
    xma_logmsg(XMA_ERROR_LOG, XLNX_LOOKAHEAD_NAME, "free_res : free_res la_ctx = nullptr\n");
    return -1;
  }
  free_frame(la->out_frame);
  la->out_frame = nullptr;
  if (la->filter_session != nullptr) {
    xma_filter_session_destroy(la->filter_session);
    la->filter_session = nullptr;
  }
  // The release needs the XRM context, so it comes before the context is destroyed.
  if (la->lookahead_res_inuse > 0) {
    if (!xrmCuListReleaseV2(la->xrm_ctx, &la->lookahead_cu_list_res)) std::printf("fail to release lookahead HW cu\n");
    la->lookahead_res_inuse = 0;
  }
  // The context goes whenever it was made, also when no unit was allocated.
  if (la->xrm_ctx != nullptr) {
    if (xrmDestroyContext(la->xrm_ctx) != 0) std::printf("XRM : la destroy context failed\n");
    la->xrm_ctx = nullptr;
  }
  return 0;
}

int32_t xlnx_la_send_frame(xlnx_la_ctx* la, XmaFrame* in_frame) {
  if (la == nullptr) {
    xma_logmsg(XMA_ERROR_LOG, XLNX_LOOKAHEAD_NAME, "xlnx_la_send_frame : XMA_ERROR\n");
    return XMA_ERROR;
  }
  // A frame marked do_not_encode stays out of the filter and its device buffer goes back to the
  // pool here. XMA_SUCCESS makes the caller go on to receive, so a skipped input can still bring
  // out a finished frame.
  if (in_frame != nullptr && in_frame->do_not_encode) {
    if (holds_device_buffer(in_frame)) xvbm_buffer_pool_entry_free(in_frame->data[0].buffer);
    return XMA_SUCCESS;
  }
  int32_t status = xma_filter_session_send_frame(la->filter_session, in_frame);
  if (status < 0) {
    xma_logmsg(XMA_ERROR_LOG, XLNX_LOOKAHEAD_NAME, "xlnx_la_send_frame : Send frame to LA xma plg Failed!!\n");
    return XMA_ERROR;
  }
  return status;
}

}  // namespace

xlnx_la_ctx::xlnx_la_ctx() {
  std::memset(extn_params, 0, sizeof extn_params);
  std::memset(&lookahead_cu_list_res, 0, sizeof lookahead_cu_list_res);
}

xlnx_la_ctx::~xlnx_la_ctx() = default;

namespace {

xlnx_la_ctx* create(xlnx_la_cfg_t* cfg) {
  if (cfg == nullptr) return nullptr;
  if (cfg->lookahead_depth == 0 && cfg->temporal_aq_mode == 1) return nullptr;
  // The unique_ptr gives back only the object's memory, as the destructor is defaulted. Failures
  // from the unit allocation onwards must therefore run free_res before returning.
  std::unique_ptr<xlnx_la_ctx> la(new (std::nothrow) xlnx_la_ctx());
  if (!la) return nullptr;
  try {
    if (xvcu_merge_path(la->xma_plugin_path, "/xma_plugins/libvcu-xma-dec-plg.so") == static_cast<size_t>(-1) ||
        xvcu_merge_path(la->xmr_plugin_path, "/xrm/plugin/libxmaPropsTOjson.so") == static_cast<size_t>(-1))
      return nullptr;
  } catch (...) {
    return nullptr;
  }
  la->lookahead_depth = cfg->lookahead_depth;
  // Spatial AQ alone still needs the card, so bypass requires both settings to be 0. Such a
  // context gets no session and no record.
  if (cfg->lookahead_depth == 0 && cfg->spatial_aq_mode == 0) {
    la->bypass = 1;
    return la.release();
  }
  la->is_force_xrm = 1;
  la->xrm_reserve_id = cfg->xrm_reserve_id;
  la->spatial_aq_mode = cfg->spatial_aq_mode;
  la->temporal_aq_mode = cfg->temporal_aq_mode;
  la->spatial_aq_gain = cfg->spatial_aq_gain;
  la->enableHwInBuf = cfg->enableHwInBuf;
  la->dynamic_gop = cfg->dynamic_gop;
  la->fmt_type = cfg->fmt_type;
  la->rate_control_mode = cfg->rate_control_mode;
  la->codec_type = cfg->codec_type;
  la->num_planes = get_num_video_planes(la->fmt_type);
  la->bypass = 0;

  XmaFilterProperties props;
  std::memset(&props, 0, sizeof props);
  props.hwfilter_type = XMA_2D_FILTER_TYPE;
  std::snprintf(props.hwvendor_string, MAX_XMA_NAME, "%s", "Xilinx");
  props.input.format = cfg->fmt_type;
  props.input.bits_per_pixel = cfg->bits_per_pixel;
  props.input.width = cfg->width;
  props.input.height = cfg->height;
  props.input.stride = cfg->stride;
  props.input.framerate = cfg->framerate;
  props.output.format = cfg->fmt_type;
  props.output.bits_per_pixel = cfg->bits_per_pixel;
  props.output.framerate = cfg->framerate;
  // A quarter of the source size, counted in whole 64-pixel blocks of 16 each. Width 1920 gives
  // 1983 >> 2 = 495, masked to 480; height 1080 gives 1143 >> 2 = 285, masked to 272, where a
  // plain quarter would be 270.
  props.output.width = ((cfg->width + 63) >> 2) & ~15;
  props.output.height = ((cfg->height + 63) >> 2) & ~15;
  props.output.stride = 0;
  void* values[XLNX_LA_NUM_EXT_PARAMS] = {&cfg->gop_size,         &la->lookahead_depth, &la->enableHwInBuf,
                                          &la->spatial_aq_mode,   &la->temporal_aq_mode, &la->rate_control_mode,
                                          &la->spatial_aq_gain,   &cfg->b_frames,       &la->codec_type,
                                          &cfg->latency_logging, &cfg->dynamic_gop};
  // Names and values are paired by position alone: entry 0, "ip", carries gop_size and entry 7,
  // "num_b_frames", carries b_frames. A parameter added or moved in one list must move in the
  // other. The values are passed as addresses, some of them inside cfg, so cfg has to stay alive
  // while the session is created.
  for (int i = 0; i < XLNX_LA_NUM_EXT_PARAMS; ++i) {
    la->extn_params[i].name = const_cast<char*>(XLNX_LA_EXT_PARAMS[i]);
    la->extn_params[i].user_type = i;
    la->extn_params[i].type = XMA_UINT32;
    la->extn_params[i].length = 4;
    la->extn_params[i].value = values[i];
  }
  props.params = la->extn_params;
  props.param_cnt = XLNX_LA_NUM_EXT_PARAMS;

  la->lookahead_res_inuse = 0;
  // Covers exceptions only. It is declared after la and so destroyed before it, which means
  // free_res still finds a live context. After a normal return it is disarmed, and the status
  // decides what happens.
  struct release_on_throw {
    xlnx_la_ctx* la;
    ~release_on_throw() {
      if (la != nullptr) free_res(la);
    }
  } guard{la.get()};
  int32_t allocated = allocate_xrm_la_cu(la.get(), &props);
  guard.la = nullptr;
  if (allocated != 0) {
    free_res(la.get());
    return nullptr;
  }
  la->filter_session = xma_filter_session_create(&props);
  if (la->filter_session == nullptr) {
    xma_logmsg(XMA_ERROR_LOG, XLNX_LOOKAHEAD_NAME, "Failed to create lookahead session\n");
    free_res(la.get());
    return nullptr;
  }
  la->out_frame = static_cast<XmaFrame*>(std::calloc(1, sizeof(XmaFrame)));
  if (la->out_frame == nullptr) {
    xma_logmsg(XMA_ERROR_LOG, XLNX_LOOKAHEAD_NAME, "OOM la_ctx\n");
    free_res(la.get());
    return nullptr;
  }
  return la.release();
}

}  // namespace

xlnx_la_ctx* create_xlnx_la(xlnx_la_cfg_t* cfg) {
  // No exception leaves: what a failed creation took is given back inside.
  try {
    return create(cfg);
  } catch (...) {
    return nullptr;
  }
}

int32_t destroy_xlnx_la(xlnx_la_ctx* la) {
  if (la == nullptr) return -1;
  if (!la->bypass) free_res(la);
  delete la;
  return 0;
}

// Returns 0 with *out_frame set, XMA_SEND_MORE_DATA when the input was taken but no frame is
// ready, or XMA_TRY_AGAIN when the input was not taken and must be sent again. On a negative
// result from the filter the input's device buffer has already gone back to the pool, so the
// caller must not return it again.
int32_t xvcu_la_send_recv_frame(xlnx_la_ctx* la, XmaFrame* in_frame, XmaFrame** out_frame) {
  if (out_frame == nullptr) return -1;
  *out_frame = nullptr;
  if (la == nullptr) return -1;
  if (la->bypass) {
    *out_frame = in_frame;
    return 0;
  }
  if (la->out_frame == nullptr) return -1;  // the caller still holds the last frame
  int32_t result = xlnx_la_send_frame(la, in_frame);
  switch (result) {
    case XMA_SUCCESS:
      result = xma_filter_session_recv_frame(la->filter_session, la->out_frame);
      // Here "try again" concerns the output only, as the input is already in the filter. Passed
      // on unchanged, it would make the caller send the same frame twice.
      if (result == XMA_TRY_AGAIN) result = XMA_SEND_MORE_DATA;
      break;
    case XMA_SEND_MORE_DATA:
      break;
    case XMA_TRY_AGAIN:
      // The filter is full: take its next frame, then the input goes again.
      // A frame received here is handed out even when the resend still needs
      // time, so none is lost.
      if (xma_filter_session_recv_frame(la->filter_session, la->out_frame) == XMA_SUCCESS) {
        int32_t resent = xlnx_la_send_frame(la, in_frame);
        // Sleeps 1 ms before each resend, so a filter that stays full holds the caller for about a
        // second at least before the input is refused.
        for (int i = 0; resent == XMA_TRY_AGAIN && i < k_resend_retries; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          resent = xlnx_la_send_frame(la, in_frame);
        }
        if (resent == XMA_SUCCESS || resent == XMA_SEND_MORE_DATA) {
          result = XMA_SUCCESS;
        } else {
          // The received frame goes back to its pool; the input is refused.
          if (holds_device_buffer(la->out_frame)) xvbm_buffer_pool_entry_free(la->out_frame->data[0].buffer);
          XmaSideDataHandle* side = la->out_frame->side_data;
          // The record stays with the context for the next receive, so it is wiped, but the side
          // data pointer is kept because the memory behind it would otherwise be lost.
          std::memset(la->out_frame, 0, sizeof(XmaFrame));
          la->out_frame->side_data = side;
          // A resend still answering XMA_TRY_AGAIN is not negative, so it is turned into
          // XMA_ERROR; that makes the last check below return the input's buffer.
          result = resent < 0 ? resent : XMA_ERROR;
        }
      }
      break;
    default:
      break;
  }
  if (result == XMA_SUCCESS) {
    *out_frame = la->out_frame;
    la->out_frame = nullptr;
  }
  if (result < 0 && holds_device_buffer(in_frame)) xvbm_buffer_pool_entry_free(in_frame->data[0].buffer);
  return result;
}

// Takes the record back, not its buffer: the buffer pointer is wiped without a return to the pool,
// so the caller must have dealt with the buffer first. A second release is refused with -1, as it
// would overwrite the record already held. In bypass the frame was the caller's own input, so
// there is nothing to take.
int32_t xlnx_la_release_frame(xlnx_la_ctx* la, XmaFrame* received_frame) {
  if (la == nullptr) return -1;
  if (la->bypass) return 0;
  if (received_frame == nullptr || la->out_frame != nullptr) return -1;
  XmaSideDataHandle* side = received_frame->side_data;
  std::memset(received_frame, 0, sizeof(XmaFrame));
  received_frame->side_data = side;
  la->out_frame = received_frame;
  return 0;
}

// The -1 for a null context also counts as true in a plain condition; compare with 1 or check the
// pointer first.
int32_t xlnx_la_in_bypass_mode(xlnx_la_ctx* la) {
  if (la == nullptr) return -1;
  return la->bypass;
}
