// The members behind the slots.
#include "xvcu_scaler.h"

#include "xvcu_lib_frame.h"

namespace {
// Puts parameter checks, a session flag and a frame map in front of the scaler's free functions.
// Init copies the caller's parameters into scaler_ctx, the video call passes frames on with that
// context, and close ends it. Host frames take a separate path: alloc and free work on the map
// under scaler_mutex and do not depend on the session flag.
constexpr const char* member_file = "xvcu_scaler/xvcu_scaler";
}

int32_t xvcu_scaler::xvcu_scaler_init(xvcu_scaler_param* xvcu_param) {
  mpsoc_vcu_scaler_ctx& ctx = scaler_ctx;
  if (m_initalized) {
    XVCU_LOG(ctx.logger, error, member_file, "Scaler already initialized");
    return xvcu_err_scaler_already_initialized;
  }
  if (xvcu_param == nullptr) return -1;
  if (xvcu_param->is_force_xrm != 0 && xvcu_param->xrm_reserve_id < 0) {
    XVCU_LOG(ctx.logger, error, member_file, "Force use of XRM ID and undefined reserve ID");
    return xvcu_err_scaler_xrm_undefined_id;
  }
  if (xvcu_param->num_output > static_cast<uint32_t>(xvcu_scalers_max)) {
    XVCU_LOG(ctx.logger, error, member_file, "Invalid number of scaler output = " << xvcu_param->num_output);
    return xvcu_err_scaler_invalid_num_output;
  }
  if (xvcu_param->video_input == nullptr || (xvcu_param->num_output > 0 && xvcu_param->video_output == nullptr))
    return -1;
  if (ctx.log_env_value == xvcu_param->xrm_reserve_id) ctx.logger = xvcu_frame::debug_logger();
  ctx.num_output = xvcu_param->num_output;
  ctx.latency_logging = xvcu_param->latency_logging;
  ctx.xrm_reserve_id = xvcu_param->xrm_reserve_id;
  ctx.is_force_xrm = xvcu_param->is_force_xrm;
  // All eight pointers are set, even with fewer outputs, and they refer to frames inside the
  // context itself.
  for (int i = 0; i < xvcu_scalers_max; ++i) ctx.xma_frame_list[i] = &ctx.xma_frame_output[i];
  ctx.video_input = *xvcu_param->video_input;
  for (uint32_t i = 0; i < ctx.num_output; ++i) ctx.video_output[i] = xvcu_param->video_output[i];
  // Rejected parameters return before this point, so init can be tried again without a close.
  m_initalized = true;
  return ::xvcu_scaler_init(&ctx);
}

int32_t xvcu_scaler::xvcu_scaler_video(xvcu_video_buffer* video_in, xvcu_array_video* video_out,
                                       bool stableFramerate) {
  if (video_in == nullptr || video_out == nullptr) return -1;
  return ::xvcu_scaler_video(&scaler_ctx, video_in, video_out, stableFramerate);
}

int32_t xvcu_scaler::xvcu_scaler_alloc(xvcu_video_info* video_info, xvcu_video_buffer** video_frame) {
  if (video_frame == nullptr) return -1;
  *video_frame = nullptr;
  std::shared_ptr<cpp_xvcu_video_buffer> frame = cpp_xvcu_video_buffer::create_xvcu_video_buffer(video_info);
  if (!frame) {
    XVCU_LOG(scaler_ctx.logger, error, member_file,
             "PoolId = " << scaler_ctx.xrm_reserve_id << ", Call to create_xvcu_video_buffer failed");
    return -1;
  }
  std::lock_guard<std::mutex> lock(scaler_mutex);
  // The map's shared_ptr keeps the frame alive; the caller gets the raw pointer, which is also the
  // key for freeing.
  xvcu_frame_map[frame.get()] = frame;
  *video_frame = frame.get();
  return 0;
}

int32_t xvcu_scaler::xvcu_scaler_free(xvcu_video_buffer* video_frame) {
  // Declared before the lock, so it is destroyed after the unlock: the map's reference is dropped
  // outside the mutex.
  std::shared_ptr<cpp_xvcu_video_buffer> gone;
  std::lock_guard<std::mutex> lock(scaler_mutex);
  auto found = xvcu_frame_map.find(video_frame);
  if (found == xvcu_frame_map.end()) return -1;
  gone = std::move(found->second);
  xvcu_frame_map.erase(found);
  return 0;
}

int32_t xvcu_scaler::xvcu_scaler_close() {
  if (!m_initalized) return xvcu_err_scaler_close_no_initialization;
  // Cleared ahead of the card call, so a failed close cannot be repeated: the next one returns
  // xvcu_err_scaler_close_no_initialization.
  m_initalized = false;
  return ::xvcu_scaler_close(&scaler_ctx);
}
