// The encoder object behind the table and its session context.
#ifndef XVCU_ENCODER_H
#define XVCU_ENCODER_H

#include <u30/xma.h>
#include <u30/xrm.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <string>

#include "xvcu_buffer_tracker.h"
#include "xvcu_enc_api.h"
#include "xvcu_logger.h"
#include "xvcu_lookahead.h"

typedef enum xvcu_xma_encode_param : int32_t {
  enc_options = 0,
  latency_logging = 1,
  lambda_file = 2,
  extradata = 3,
  extradata_size = 4,
  enable_hw_in_buf = 5,
  xma_num_param = 6
} xvcu_xma_encode_param;

constexpr size_t XVCU_ENC_OPTIONS_SIZE = 2048;

class mpsoc_vcu_enc_ctx_1 : public xvcu_encode_param {
 public:
  mpsoc_vcu_enc_ctx_1();
  ~mpsoc_vcu_enc_ctx_1();
  mpsoc_vcu_enc_ctx_1(const mpsoc_vcu_enc_ctx_1&) = delete;
  mpsoc_vcu_enc_ctx_1& operator=(const mpsoc_vcu_enc_ctx_1&) = delete;

  XmaEncoderSession* enc_session = nullptr;
  XmaParameter enc_params[xma_num_param];
  const char* enc_params_name[xma_num_param];
  std::string xma_plugin_path;
  std::string xmr_plugin_path;
  xrmContext xrm_ctx = nullptr;
  xrmCuListResourceV2 encode_cu_list_res;
  int32_t encode_res_inuse = 0;
  int32_t ideal_latency = 0;
  XmaFrame xma_flush_frame;
  XmaDataBuffer xma_nal_data;
  bool sent_flush = false;
  char enc_options[XVCU_ENC_OPTIONS_SIZE];
  std::deque<uint64_t> pts_queue;
  int64_t pts_0 = 0;
  int64_t pts_1 = 0;
  int32_t log_env_value = -1;
  int32_t is_first_outframe = 1;
  xvcu_codec codec_id = invalid_codec;
  xlnx_la_ctx* look_ahead = nullptr;
  std::ofstream* encode_file = nullptr;
  std::ofstream* video_file = nullptr;
  xvcu_logger logger;
  std::shared_ptr<xvcu_buffer_tracker> buffer_tracker;

  // A timestamp of 0 is a timestamp: these say whether pts_0 and pts_1 hold one.
  bool pts_0_set = false;
  bool pts_1_set = false;
  // Output units still to be given a decode timestamp extrapolated before
  // the first input (the GOP's reorder depth), counted down per unit.
  int32_t dts_lead = 0;
  // Frames sent whose units have not come out, in sending order: the pts and
  // the frame's number in the session (frames_recorded when it was sent).
  struct inflight_pts {
    int64_t pts;
    uint64_t frame;
  };
  std::deque<inflight_pts> pts_inflight;
  uint64_t frames_recorded = 0;
};

class xvcu_encoder : public xvcu_encode_api {
 public:
  static void xvcu_create_api(xvcu_encode_api** xvcu_api);
  static void xvcu_destroy_api(xvcu_encode_api* xvcu_api);

  int32_t xvcu_load_firmware(char* firmware_path, uint32_t device_count);
  int32_t xvcu_encode_init(xvcu_encode_param* xvcu_param);
  int32_t xvcu_encode(xvcu_video_buffer* xvcu_video_buf, xvcu_nal* xvcu_nal_buf);
  int32_t xvcu_encode_close();

  bool m_initalized = false;
  mpsoc_vcu_enc_ctx_1 enc_ctx;

 protected:
  xvcu_encoder();
  ~xvcu_encoder();
};

// Session functions (xvcu_encode_hevc).
int32_t xvcu_load_firmware(char* firmware_path, uint32_t device_count);
int32_t xvcu_encode_init(mpsoc_vcu_enc_ctx_1* ctx);
int32_t xlnx_enc_validate_arguments(mpsoc_vcu_enc_ctx_1* ctx);
int32_t xlnx_enc_update_props(mpsoc_vcu_enc_ctx_1* ctx);
void fill_options_file_h264(mpsoc_vcu_enc_ctx_1* ctx);
void fill_options_file_hevc(mpsoc_vcu_enc_ctx_1* ctx);
int32_t init_la(mpsoc_vcu_enc_ctx_1* ctx);
void deinit_la(mpsoc_vcu_enc_ctx_1* ctx);
int32_t xvcu_encode_frame(mpsoc_vcu_enc_ctx_1* ctx, xvcu_video_buffer* video_in, xvcu_nal* xvcu_nal_buf);
bool xvcu_encode_is_h264_idr(const uint8_t* data, int32_t size);
bool xvcu_encode_is_hevc_idr(const uint8_t* data, int32_t size);
void xvcu_encode_prepare_out_timestamp(mpsoc_vcu_enc_ctx_1* ctx, int64_t* dts);
int32_t xvcu_encode_close(mpsoc_vcu_enc_ctx_1* ctx);
// Decode-order lead of the GOP: how many output units come out before the
// first input's unit can be decoded in order.
int32_t xvcu_encode_reorder_depth(int32_t gop_mode, int32_t b_frames);
// The timestamps one input recorded, so that a frame the lookahead refused
// can be taken back.
struct xvcu_recorded_pts {
  bool set_0 = false;
  bool set_1 = false;
};
xvcu_recorded_pts xvcu_encode_record_pts(mpsoc_vcu_enc_ctx_1* ctx, int64_t pts);
void xvcu_encode_take_back_pts(mpsoc_vcu_enc_ctx_1* ctx, const xvcu_recorded_pts& recorded);
// The full presentation timestamp of a unit the card reports with 32 bits.
int64_t xvcu_encode_take_inflight_pts(mpsoc_vcu_enc_ctx_1* ctx, int32_t card_pts);

#endif
