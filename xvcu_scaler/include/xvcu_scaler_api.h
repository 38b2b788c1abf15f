// vcu-scaler's public face: the entry pair, the function table, the parameter
// record, the output array and the status codes. One NV12 source (host planes
// or a frame in the card's memory) is scaled to up to eight outputs, each at
// the source's full rate or at every second source frame.
//
// Calling order of one caller: xvcu_scaler_create_api, the init slot, the
// video slot any number of times, the close slot, xvcu_scaler_destroy_api.
// xvcu_scaler_alloc and xvcu_scaler_free may be called at any time and from
// another thread; everything else expects one caller at a time.
#ifndef XVCU_SCALER_API_H
#define XVCU_SCALER_API_H

#include <stdbool.h>
#include <stdint.h>

#include "xvcu_core_vid.h"

// The largest number of outputs.
constexpr int xvcu_scalers_max = 8;

// Parameters of one scaler, read at init (the caller keeps both arrays).
typedef struct xvcu_scaler_param {
  uint32_t num_output;            // at most 8
  int32_t latency_logging;        // card parameter "latency_logging"
  int32_t xrm_reserve_id;         // reservation id of the device pool
  int32_t is_force_xrm;           // non-zero: a reservation id is required
  xvcu_scale_info* video_input;   // one source description
  xvcu_scale_info* video_output;  // 8 output descriptions, the first num_output used
} xvcu_scaler_param;

// The frames of one scaling call. channel_out[k] is the position in the
// caller's output list of the output that video[k] belongs to.
typedef struct xvcu_array_video {
  int32_t num_videos;
  int32_t channel_out[xvcu_scalers_max];
  xvcu_video_buffer video[xvcu_scalers_max];
} xvcu_array_video;

typedef enum MultiScalerSessionType : uint32_t {
  SC_SESSION_ALL_RATE = 0,   // serves every output
  SC_SESSION_FULL_RATE = 1,  // serves the full-rate outputs only
  SC_MAX_SESSIONS = 2
} MultiScalerSessionType;

typedef enum : int32_t {
  xvcu_scaler_success = 0,
  xvcu_err_scaler_xma_scaler_create = -1000,
  xvcu_err_scaler_xrm_file = -1001,
  xvcu_err_scaler_xma_sym_json = -1002,
  xvcu_err_scaler_xrm_cu = -1003,
  xvcu_err_scaler_xma_plugin = -1004,
  xvcu_err_scaler_xmr_json_plugin = -1005,
  xvcu_err_scaler_xmr_context = -1006,
  xvcu_err_scaler_xmr_reservation = -1007,
  xvcu_err_scaler_xma_initialization = -1008,
  xvcu_err_scaler_invalid_xrm_reserve_id = -1009,
  xvcu_err_scaler_invalid_input_video = -1010,
  xvcu_err_scaler_invalid_video_rate = -1011,
  xvcu_err_scaler_invalid_output_video = -1012,
  xvcu_err_scaler_xma_scale_send_frame = -1013,
  xvcu_err_scaler_xma_scale_receive_frame = -1014,
  xvcu_err_scaler_already_initialized = -1015,
  xvcu_err_scaler_xrm_undefined_id = -1016,
  xvcu_err_scaler_invalid_num_output = -1017,
  xvcu_err_scaler_close_no_initialization = -1018,
  xvcu_err_scaler_xrm_convert_json = -1019,
  xvcu_err_scaler_xrm_force_reserve = -1020,
  xvcu_err_scaler_xma_session_destroy = -1021,
  xvcu_err_scaler_xrm_destroy_context = -1022,
  xvcu_err_scaler_xrm_cu_release = -1023
} xvcu_err_scaler_status;

// The table. Every slot takes the table itself first.
//   xvcu_scaler_init: 0 or a status above (-1 for a null parameter record).
//     The object counts as initialised once its own checks pass, also when
//     the set-up fails: end it with the close slot.
//   xvcu_scaler_video: 0, -1013 or -1014 (-1 for a null record). Each frame
//     of video_out carries a new handle that the caller releases exactly once.
//     Outside stable-rate mode the caller keeps (and releases) a device input
//     handle; in stable-rate mode the scaler takes over every handle given and
//     a device input without handle repeats the last one.
//   xvcu_scaler_alloc: a host NV12 frame owned by the scaler until
//     xvcu_scaler_free or destroy; 0, or -1 with *video_frame null.
//   xvcu_scaler_free: 0, or -1 for a frame the scaler did not hand out.
//   xvcu_scaler_close: 0, -1018 when not initialised, -1021, -1022 or -1023.
typedef struct xvcu_scaler_api {
  int32_t (*xvcu_scaler_init)(struct xvcu_scaler_api* xvcu_api, xvcu_scaler_param* xvcu_param);
  int32_t (*xvcu_scaler_video)(struct xvcu_scaler_api* xvcu_api_scaler, xvcu_video_buffer* video_in,
                               xvcu_array_video* video_out, bool stableFramerate);
  int32_t (*xvcu_scaler_alloc)(struct xvcu_scaler_api* xvcu_scaler_api, xvcu_video_info* video_info,
                               xvcu_video_buffer** video_frame);
  int32_t (*xvcu_scaler_free)(struct xvcu_scaler_api* xvcu_scaler_api, xvcu_video_buffer* video_frame);
  int32_t (*xvcu_scaler_close)(struct xvcu_scaler_api* xvcu_scaler_api);
} xvcu_scaler_api;

// Makes a scaler object and stores its table in *xvcu_api_scaler. Memory
// exhaustion propagates as std::bad_alloc.
QARVO_EXPORT void xvcu_scaler_create_api(xvcu_scaler_api** xvcu_api_scaler);
// Ends the object (null is ignored), freeing every frame of xvcu_scaler_alloc
// still held. It does not close the session: close first.
QARVO_EXPORT void xvcu_scaler_destroy_api(xvcu_scaler_api* xvcu_api_scaler);

#endif
