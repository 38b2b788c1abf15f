// The decoder's session context and session functions: set-up on the card,
// one decode step, end of stream and close.
#ifndef XVCU_DECODER_HEVC_H
#define XVCU_DECODER_HEVC_H

#include <u30/xma.h>
#include <u30/xrm.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "xvcu_buffer_tracker.h"
#include "xvcu_dec_api.h"
#include "xvcu_logger.h"

// Positions of the card parameters handed to the card's decoder plug-in.
typedef enum xvcu_xma_decode_param : uint32_t {
  bitdepth = 0,
  codec_type = 1,
  low_latency = 2,
  entropy_buffers_count = 3,
  zero_copy = 4,
  profile = 5,
  level = 6,
  chroma_mode = 7,
  scan_type = 8,
  latency_logging = 9,
  splitbuff_mode = 10,
  xma_num_param = 11
} xvcu_xma_decode_param;

struct mpsoc_vcu_dec_ctx : public xvcu_decode_param {
  mpsoc_vcu_dec_ctx();
  ~mpsoc_vcu_dec_ctx();
  mpsoc_vcu_dec_ctx(const mpsoc_vcu_dec_ctx&) = delete;
  mpsoc_vcu_dec_ctx& operator=(const mpsoc_vcu_dec_ctx&) = delete;

  XmaDecoderSession* dec_session = nullptr;
  XmaParameter dec_params[xma_num_param] = {};
  const char* dec_params_name[xma_num_param];
  xrmContext xrm_ctx = nullptr;
  xrmCuListResourceV2 decode_cu_list_res = {};
  std::string xma_plugin_path;
  std::string xmr_plugin_path;
  int32_t decode_res_inuse = 0;
  int32_t codec_type = 0;
  XmaDataBuffer xma_buffer = {};
  XmaFrame xma_frame = {};
  bool is_show_fps = false;
  bool flush_sent = false;
  bool zero_copy = false;
  bool first_frame_decode = false;
  bool is_log_delay = true;
  int32_t log_env_value = -1;
  int32_t recv_wait_delay = 1;
  int32_t max_recv_delay = -1;
  uint32_t bitdepth = 8;
  uint32_t nal_count = 0;
  uint32_t frame_count = 0;
  uint32_t window_start_count = 0;
  uint32_t max_retry_count = 0;
  uint32_t no_frame_count = 1;
  int64_t start_time = 0;
  int64_t window_start_time = 0;
  int32_t first_idr_found = 0;
  FILE* encode_file = nullptr;
  std::deque<xvcu_nal*> queue_nal;
  xvcu_logger logger;
  uint64_t first_pts = 0;
  std::shared_ptr<xvcu_buffer_tracker> buffer_tracker;

  // Not of the record proper: the values the card parameters point to, the
  // first-send mark of first_pts, and the host planes (luma, chroma) of a
  // receive that got no frame, kept for the next one.
  uint32_t dec_param_values[xma_num_param] = {};
  bool first_pts_saved = false;
  int32_t queue_front_offset = 0;  // bytes of the oldest queued copy the card has taken
  uint8_t* spare_planes[2] = {};
};

// The source path that the session messages name.
inline constexpr const char* xvcu_decoder_file = "xvcu_decode_hevc/xvcu_decoder_hevc";

int32_t xvcu_decode_init(mpsoc_vcu_dec_ctx* dec_ctx);
int32_t xvcu_decode(mpsoc_vcu_dec_ctx* dec_ctx, xvcu_video_buffer* video_out, int32_t* got_frame, xvcu_nal* input_nal);
int32_t xvcu_decode_close(mpsoc_vcu_dec_ctx* dec_ctx);
// Releases what a failed set-up obtained (compute units, XRM context).
void xvcu_decode_release_binding(mpsoc_vcu_dec_ctx* dec_ctx);

// Clears the end-of-stream state of the session.
QARVO_EXPORT void xvcu_flush(mpsoc_vcu_dec_ctx* dec_ctx);

// Frees the host planes kept for the session's next receive.
void xvcu_decode_free_spare_planes(mpsoc_vcu_dec_ctx* dec_ctx);

#endif
