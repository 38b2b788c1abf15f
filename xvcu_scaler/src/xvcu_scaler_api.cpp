// The table slots, the entry pair, the object's and the context's life.
#include "xvcu_scaler_api.h"

#include "xvcu_lib_frame.h"
#include "xvcu_scaler.h"

// The slots (file-static; overloads of the session functions of the same name).
static int32_t xvcu_scaler_init(xvcu_scaler_api* xvcu_api, xvcu_scaler_param* xvcu_param) {
  // The table pointer is the only link to the object, and the member pointer names which session
  // function runs.
  return xvcu_frame::call_member(xvcu_api, &xvcu_scaler::xvcu_scaler_init, xvcu_param);
}

static int32_t xvcu_scaler_video(xvcu_scaler_api* xvcu_api_scaler, xvcu_video_buffer* video_in,
                                 xvcu_array_video* video_out, bool stableFramerate) {
  return xvcu_frame::call_member(xvcu_api_scaler, &xvcu_scaler::xvcu_scaler_video, video_in, video_out,
                                 stableFramerate);
}

// The parameter hides the type of the same name, so in the body xvcu_scaler_api means the pointer.
static int32_t xvcu_scaler_alloc(xvcu_scaler_api* xvcu_scaler_api, xvcu_video_info* video_info,
                                 xvcu_video_buffer** video_frame) {
  return xvcu_frame::call_member(xvcu_scaler_api, &xvcu_scaler::xvcu_scaler_alloc, video_info, video_frame);
}

static int32_t xvcu_scaler_free(xvcu_scaler_api* xvcu_scaler_api, xvcu_video_buffer* video_frame) {
  return xvcu_frame::call_member(xvcu_scaler_api, &xvcu_scaler::xvcu_scaler_free, video_frame);
}

static int32_t xvcu_scaler_close(xvcu_scaler_api* xvcu_scaler_api) {
  return xvcu_frame::call_member(xvcu_scaler_api, &xvcu_scaler::xvcu_scaler_close);
}

mpsoc_vcu_scaler_ctx::mpsoc_vcu_scaler_ctx() : logger(xvcu_frame::session_logger(false)) {
  log_env_value = xvcu_frame::read_debug_env("XILINX_SCALER_DEBUG", false);
  // A value of 0 swaps the session logger for the debug one; other values keep the first.
  if (log_env_value == 0) logger = xvcu_frame::debug_logger();
}

xvcu_scaler::xvcu_scaler() : xvcu_scaler_api() {
  // Both qualifiers are needed: the plain name would find this class's own member function, so the
  // left side names the base's slot and the leading :: the file-static function.
  xvcu_scaler_api::xvcu_scaler_init = ::xvcu_scaler_init;
  xvcu_scaler_api::xvcu_scaler_video = ::xvcu_scaler_video;
  xvcu_scaler_api::xvcu_scaler_alloc = ::xvcu_scaler_alloc;
  xvcu_scaler_api::xvcu_scaler_free = ::xvcu_scaler_free;
  xvcu_scaler_api::xvcu_scaler_close = ::xvcu_scaler_close;
}

xvcu_scaler::~xvcu_scaler() {
  // The tracker is set only after a complete set-up with device-format input. The report runs in
  // the destructor body, while the context and its logger still exist.
  if (scaler_ctx.buffer_tracker) scaler_ctx.buffer_tracker->track_report(scaler_ctx.logger, "XVCU Scaler closing - ");
}

void xvcu_scaler::xvcu_create_api(xvcu_scaler_api** xvcu_api_scaler) {
  if (xvcu_api_scaler == nullptr) return;
  *xvcu_api_scaler = new xvcu_scaler();
}

void xvcu_scaler::xvcu_destroy_api(xvcu_scaler_api* xvcu_api_scaler) {
  if (xvcu_api_scaler == nullptr) return;
  // The cast back to the full type makes ~xvcu_scaler run and the context go with it, so the
  // pointer must come from xvcu_create_api.
  delete static_cast<xvcu_scaler*>(xvcu_api_scaler);
}

void xvcu_scaler_create_api(xvcu_scaler_api** xvcu_api_scaler) { xvcu_scaler::xvcu_create_api(xvcu_api_scaler); }

void xvcu_scaler_destroy_api(xvcu_scaler_api* xvcu_api_scaler) { xvcu_scaler::xvcu_destroy_api(xvcu_api_scaler); }
