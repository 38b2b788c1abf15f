// vcu-encoder's public face: the parameter record of one encoding, the
// four-slot function table, the status codes and the create/destroy pair.
// The table is the first base of the encoder object: every slot takes the
// table itself first and returns a 32-bit status.
#ifndef XVCU_ENC_API_H
#define XVCU_ENC_API_H

#include <stdbool.h>
#include <stdint.h>

#include "xvcu_core_enc.h"
#include "xvcu_core_vid.h"

#define XVCU_ENC_C extern "C" __attribute__((visibility("default")))

typedef struct xvcu_encode_param {
  int32_t control_rate;    // 0 constant QP, 1 CBR, 2 VBR, 3 low latency
  int64_t max_bitrate;     // bits per second, 1 .. 35000000
  int32_t slice_qp;        // -1 automatic, else 0 .. 51
  int32_t min_qp;          // 0 .. 51; 0 becomes 20 when a lookahead runs
  int32_t max_qp;          // 0 .. 51
  double cpb_size;         // passed through to the card
  double initial_delay;    // passed through to the card
  int32_t gop_mode;        // 0 default, 1 pyramidal, 2 low-delay P, 3 low-delay B
  int32_t gdr_mode;        // 0 off, 1 vertical, 2 horizontal
  int32_t b_frames;        // -1 automatic
  int32_t periodicity_idr; // -1: the GOP size
  xvcu_profile profile;
  xvcu_level level;
  int32_t tier;            // HEVC: 0 main, 1 high
  int32_t num_slices;
  int32_t qp_mode;         // 0 uniform, 1 automatic, 2 loaded and relative
  int32_t filler_data;
  int32_t aspect_ratio;    // 0 automatic, 1 4:3, 2 16:9, 3 none
  int32_t dependent_slice;
  int32_t slice_size;
  int32_t scaling_list;    // 0 flat, 1 default
  int32_t entropy_mode;    // H.264: 0 CAVLC, 1 CABAC
  int32_t loop_filter;
  int32_t constrained_intra_pred;
  int32_t prefetch_buffer;
  int32_t cores;           // 0 .. 4
  char* lambda_file;
  int32_t lookahead_depth; // 0 .. 20
  int32_t spatial_aq;
  int32_t temporal_aq;
  int32_t rate_control_mode;
  int32_t spatial_aq_gain; // 0 .. 100
  int32_t latency_logging;
  int32_t lookahead_rc_off;  // carried, no effect
  int32_t tune_metrics;
  int32_t xrm_reserve_id;
  int32_t is_force_xrm;
  int32_t is_store_nal_length;  // non-zero: 4-byte big-endian NAL lengths instead of start codes
  uint8_t* extradata;
  int32_t extradata_size;  // 0 .. 2048
  int32_t gop_size;        // 0 .. 1000
  uint32_t dynamic_gop;
  int32_t width;
  int32_t height;
  int32_t bitdepth;        // 8, anything else selects the card's 10-bit format
  int64_t bit_rate;        // bits per second
  xvcu_video_rate framerate;
  xvcu_video_format pix_fmt;
  xvcu_color_space colorspace;
} xvcu_encode_param;

typedef struct xvcu_encode_api xvcu_encode_api;
struct xvcu_encode_api {
  int32_t (*xvcu_load_firmware)(xvcu_encode_api* api, char* firmware_path, uint32_t device_count);
  int32_t (*xvcu_encode_init)(xvcu_encode_api* api, xvcu_encode_param* xvcu_param);
  // A null frame is a flush step; each call yields at most one access unit.
  int32_t (*xvcu_encode)(xvcu_encode_api* api, xvcu_video_buffer* xvcu_video_buf, xvcu_nal* xvcu_nal_buf);
  int32_t (*xvcu_encode_close)(xvcu_encode_api* api);
};

typedef enum : int32_t {
  xvcu_encoder_success = 0,
  xvcu_err_enc_xma_encoder_create = -2000,
  xvcu_err_enc_plugin_xrm_file = -2001,
  xvcu_err_enc_xma_sym_json = -2002,
  xvcu_err_enc_xrm_cu = -2003,
  xvcu_err_enc_xma_plugin = -2004,
  xvcu_err_enc_xmr_json_plugin = -2005,
  xvcu_err_enc_xmr_context = -2006,
  xvcu_err_enc_xmr_reservation = -2007,
  xvcu_err_enc_xma_initialization = -2008,
  xvcu_err_enc_invalid_xrm_reserve_id = -2009,
  xvcu_err_enc_invalid_input_video = -2010,
  xvcu_err_enc_lookahead_create = -2011,
  xvcu_err_enc_invalid_gop = -2012,
  xvcu_err_enc_codec_id = -2013,
  xvcu_err_enc_lookahead_resolution = -2014,
  xvcu_err_enc_already_initialized = -2015,
  xvcu_err_enc_xrm_undefined_id = -2016,
  xvcu_err_enc_lookahead_depth = -2017,
  xvcu_err_enc_close_no_initialization = -2018,
  xvcu_err_enc_xrm_convert_json = -2019,
  xvcu_err_enc_xrm_force_reserve = -2020,
  xvcu_err_enc_gop_b_frame = -2021,
  xvcu_err_enc_gop_pyrmd_b_frame = -2022,
  xvcu_err_enc_gop_low_delay = -2023,
  xvcu_err_enc_control_rate = -2024,
  xvcu_err_enc_la_send_recv_frame = -2025,
  xvcu_err_enc_send_frame = -2026,
  xvcu_err_enc_extradata_size = -2027,
  xvcu_err_enc_invalid_codec = -2028,
  xvcu_err_xvcu_invalid_device = -2029,
  xvcu_err_xvcu_xma_initialize = -2030
} xvcu_err_enc_status;

// Makes an encoder and stores its table in *xvcu_api; an allocation failure
// propagates as std::bad_alloc.
XVCU_ENC_C void xvcu_enc_create_api(xvcu_encode_api** xvcu_api);
// Frees the encoder behind the table (null is ignored). It does not close an
// initialised encoder: close it first.
XVCU_ENC_C void xvcu_enc_destroy_api(xvcu_encode_api* xvcu_api);

#endif
