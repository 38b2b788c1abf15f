// vcu-decoder's public face: the entry pair, the function table, the
// parameter record and the status codes. H.264 and H.265 access units in
// start-code form go in; NV12 frames come out, as planes in host memory or as
// frames kept in the card's memory behind their handle.
//
// Calling order of one caller: xvcu_dec_create_api, the init slot, the decode
// slot any number of times, the close slot, xvcu_dec_destroy_api. A closed
// table may be initialised again. One caller per table at a time.
#ifndef XVCU_DEC_API_H
#define XVCU_DEC_API_H

#include <stdint.h>

#include "xvcu_core_vid.h"

// Parameters of one decoder session, filled by the caller and copied whole at init.
typedef struct xvcu_decode_param {
  xvcu_codec codec_id;             // h264_codec selects H.264; every other value HEVC
  uint32_t low_latency;            // card parameter "low_latency"
  uint32_t entropy_buffers_count;  // card parameter "entropy_buffers_count"
  uint32_t latency_logging;        // card parameter "latency_logging"
  uint32_t splitbuff_mode;         // card parameter "splitbuff_mode"
  int32_t xrm_reserve_id;          // reservation id of the device pool, 0 or more
  int32_t is_force_xrm;            // non-zero: a reservation id is required
  int32_t width;
  int32_t height;
  int32_t field_order;             // card parameter "scan_type"
  int32_t profile;                 // card parameter "profile"
  int32_t level;                   // card parameter "level"
  xvcu_video_rate framerate;
  int32_t bits_per_raw_sample;     // 0 refused; 10 the card's 10-bit format; else 8-bit
  xvcu_video_format vid_fmt;       // yuv_nv12 (host planes) or yuv_xvcu_nv12 (device frames)
} xvcu_decode_param;

typedef enum : int32_t {
  xvcu_decoder_success = 0,
  xvcu_err_dec_xma_decoder_create = -3000,
  xvcu_err_dec_xrm_file = -3001,
  xvcu_err_dec_xma_sym_json = -3002,
  xvcu_err_dec_xrm_cu = -3003,
  xvcu_err_dec_xma_plugin = -3004,
  xvcu_err_dec_xmr_json_plugin = -3005,
  xvcu_err_dec_xmr_context = -3006,
  xvcu_err_dec_xmr_reservation = -3007,
  xvcu_err_dec_xma_initialization = -3008,
  xvcu_err_dec_invalid_xrm_reserve_id = -3009,
  xvcu_err_dec_bit_depth = -3010,
  xvcu_err_dec_video_fmt = -3011,
  xvcu_err_video_out = -3012,
  xvcu_err_dec_send_nal = -3013,
  xvcu_err_dec_send_data = -3014,
  xvcu_err_dec_xrm_convert_json = -3015,
  xvcu_err_dec_xrm_force_reserve = -3016,
  xvcu_err_send_nal = -3017,
  xvcu_err_dec_already_initialized = -3018,
  xvcu_err_dec_xrm_undefined_id = -3019,
  xvcu_err_dec_not_initialized = -3020,
  xvcu_err_video_no_nal = -3021,
  xvcu_err_dec_data_used = -3022  // the card said it took a byte count outside 0..the bytes offered
} xvcu_err_dec_status;

// The table. Every slot takes the table itself first.
//   xvcu_decode_init: 0 or a status above (-1 for a null parameter record).
//   xvcu_decode: the input bytes taken (>= 0) or a negative status. The unit's
//     data null means end of stream; data == (uint8_t*)-1 a read-frame request
//     (size 0), for which the caller's data pointer is set to null. got_frame
//     is 1 when video_data holds a frame: its video_object is the caller's to
//     release exactly once (host mode: it owns data[0] and data[1]).
//   xvcu_decode_close: 0, or -1 when not initialised.
typedef struct xvcu_decode_api {
  int32_t (*xvcu_decode_init)(struct xvcu_decode_api* xvcu_api, xvcu_decode_param* xvcu_param);
  int32_t (*xvcu_decode)(struct xvcu_decode_api* xvcu_api_dec, xvcu_video_buffer* video_data, int32_t* got_frame,
                         xvcu_nal* avpkt);
  int32_t (*xvcu_decode_close)(struct xvcu_decode_api* xvcu_dec_api);
} xvcu_decode_api;

// Makes a decoder object and stores its table in *xvcu_api_dec. Memory
// exhaustion propagates as std::bad_alloc.
QARVO_EXPORT void xvcu_dec_create_api(xvcu_decode_api** xvcu_api_dec);
// Ends the object (null is ignored). It does not close the session: close first.
QARVO_EXPORT void xvcu_dec_destroy_api(xvcu_decode_api* xvcu_api_dec);

#endif
