// The scaler's session context and session functions: set-up of one or two
// card sessions, scaling one source frame, drain and close.
#ifndef XVCU_SCALER_VIDEO_H
#define XVCU_SCALER_VIDEO_H

#include <u30/xma.h>
#include <u30/xrm.h>

#include <cstdint>
#include <memory>
#include <string>

#include "xvcu_buffer_tracker.h"
#include "xvcu_logger.h"
#include "xvcu_scaler_api.h"

// Owns raw handles as well as self-managing members: the strings and the shared tracker free
// themselves, but no destructor is declared here to release the sessions or the XRM context.
struct mpsoc_vcu_scaler_ctx {
  mpsoc_vcu_scaler_ctx();
  // A copy would hold the same session pointers and XRM context as its source, so two contexts
  // could release one handle. Deleting it also rules out moves, so the struct is passed by
  // pointer.
  mpsoc_vcu_scaler_ctx(const mpsoc_vcu_scaler_ctx&) = delete;
  mpsoc_vcu_scaler_ctx& operator=(const mpsoc_vcu_scaler_ctx&) = delete;

  // Being unsigned and starting at 0, a minimum cannot be lowered by comparison alone: a first
  // delay of 40 is not below 0.
  uint64_t min_send_delay = 0;
  uint64_t max_send_delay = 0;
  uint64_t total_send_delay = 0;
  uint64_t average_send_delay = 0;
  uint64_t send_count = 0;
  uint64_t glitches_send_delay = 0;
  uint64_t threshold_delay = 0;
  uint64_t threshold_count = 0;
  uint64_t min_receive_delay = 0;
  uint64_t max_receive_delay = 0;
  uint64_t total_receive_delay = 0;
  uint64_t average_receive_delay = 0;
  uint64_t receive_count = 0;
  uint64_t glitches_receive_delay = 0;
  uint32_t num_output = 0;
  int32_t latency_logging = 0;
  int32_t log_env_value = -1;
  uint32_t fps = 0;
  int32_t send_status = 0;
  int32_t num_sessions = 0;
  int32_t session_frame = 0;
  uint64_t p_mixrate_session = 0;
  int32_t xrm_scalres_count = 0;
  int32_t xrm_reserve_id = 0;
  int32_t is_force_xrm = 0;
  // Shares its index with session, scalerCuRes and xrm_alloc_st, all sized SC_MAX_SESSIONS.
  int32_t session_nb_outputs[SC_MAX_SESSIONS] = {};
  XmaScalerSession* session[SC_MAX_SESSIONS] = {};
  xrmContext xrm_ctx = nullptr;
  xrmCuResourceV2 scalerCuRes[SC_MAX_SESSIONS] = {};
  int xrm_alloc_st[SC_MAX_SESSIONS] = {};
  std::string xma_plugin_path;
  std::string xmr_plugin_path;
  xvcu_scale_info video_input = {};
  XmaFrame xma_frame_output[xvcu_scalers_max] = {};
  XmaFrame* xma_frame_list[xvcu_scalers_max] = {};
  xvcu_logger logger;
  // Shared ownership lets the tracker outlive this context while another holder remains.
  std::shared_ptr<xvcu_buffer_tracker> buffer_tracker;
  xvcu_scale_info video_output[xvcu_scalers_max] = {};
  xvcu_opaque_object* lastVideo_object = nullptr;
  bool inc_ref_twice = true;
  // Starts at -2 so that neither 0 nor -1 equals it.
  int64_t last_pts = -2;

  // Not of the record proper: the values the card parameters point to.
  XmaParameter scaler_params[2] = {};
};

inline constexpr const char* xvcu_scaler_file = "xvcu_scaler/xvcu_scaler_video";

int32_t xvcu_scaler_init(mpsoc_vcu_scaler_ctx* scl_ctx);
int32_t xvcu_scaler_video(mpsoc_vcu_scaler_ctx* scl_ctx, xvcu_video_buffer* video_in, xvcu_array_video* video_out,
                          bool stableFramerate);
// Must run before the context is deleted, since destroying the struct leaves the raw session
// pointers unreleased.
int32_t xvcu_scaler_close(mpsoc_vcu_scaler_ctx* scl_ctx);

#endif
