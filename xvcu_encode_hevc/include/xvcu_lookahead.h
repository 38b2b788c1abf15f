// The lookahead stage in front of the U30 encoder: the card's lookahead
// kernel run as an XMA filter, or a pass-through when neither a depth nor
// spatial adaptive quantisation is asked for. One context per encoder
// session, driven from that session's thread.
#ifndef XVCU_LOOKAHEAD_H
#define XVCU_LOOKAHEAD_H

#include <u30/xma.h>
#include <u30/xrm.h>

#include <cstdint>
#include <string>

#define XLNX_LA_C extern "C" __attribute__((visibility("default")))

typedef enum xlnx_codec_type_t : int32_t { EXlnxAvc = 0, EXlnxHevc = 1 } xlnx_codec_type_t;

typedef struct xlnx_la_cfg_t {
  int32_t width;
  int32_t height;
  int32_t stride;
  int32_t bits_per_pixel;
  int32_t gop_size;
  int32_t is_force_xrm;
  int32_t xrm_reserve_id;
  uint32_t lookahead_depth;
  uint32_t spatial_aq_mode;
  uint32_t temporal_aq_mode;
  uint32_t rate_control_mode;
  uint32_t spatial_aq_gain;
  uint32_t b_frames;
  uint32_t dynamic_gop;
  XmaFormatType fmt_type;
  XmaFraction framerate;
  xlnx_codec_type_t codec_type;
  uint8_t enableHwInBuf;
  int32_t latency_logging;
} xlnx_la_cfg_t;

constexpr int32_t XLNX_LA_NUM_EXT_PARAMS = 11;
extern const char* const XLNX_LA_EXT_PARAMS[XLNX_LA_NUM_EXT_PARAMS];
extern const char* const XLNX_LOOKAHEAD_NAME;

class xlnx_la_ctx {
 public:
  xlnx_la_ctx();
  ~xlnx_la_ctx();
  xlnx_la_ctx(const xlnx_la_ctx&) = delete;
  xlnx_la_ctx& operator=(const xlnx_la_ctx&) = delete;

  XmaFilterSession* filter_session = nullptr;
  std::string xma_plugin_path;
  std::string xmr_plugin_path;
  int32_t is_force_xrm = 0;
  int32_t xrm_reserve_id = -1;
  uint8_t bypass = 0;
  uint32_t enableHwInBuf = 0;
  uint32_t lookahead_depth = 0;
  uint32_t spatial_aq_mode = 0;
  uint32_t temporal_aq_mode = 0;
  uint32_t rate_control_mode = 0;
  uint32_t spatial_aq_gain = 0;
  uint32_t dynamic_gop = 0;
  XmaFormatType fmt_type = XMA_NONE_FMT_TYPE;
  int32_t num_planes = 0;
  xlnx_codec_type_t codec_type = EXlnxAvc;
  XmaParameter extn_params[XLNX_LA_NUM_EXT_PARAMS];
  XmaFrame* out_frame = nullptr;
  xrmContext xrm_ctx = nullptr;
  xrmCuListResourceV2 lookahead_cu_list_res;
  int32_t lookahead_res_inuse = 0;
};

// Null for a null configuration, for temporal AQ without a depth, when a
// device software file is missing and when the filter cannot be set up.
XLNX_LA_C xlnx_la_ctx* create_xlnx_la(xlnx_la_cfg_t* cfg);
// -1 for null, else 0.
XLNX_LA_C int32_t destroy_xlnx_la(xlnx_la_ctx* la);
// 0 with a frame in *out_frame, 1 when the filter needs more frames, negative
// on failure, other media API statuses passed through. A received frame
// belongs to the caller until xlnx_la_release_frame.
XLNX_LA_C int32_t xvcu_la_send_recv_frame(xlnx_la_ctx* la, XmaFrame* in_frame, XmaFrame** out_frame);
XLNX_LA_C int32_t xlnx_la_release_frame(xlnx_la_ctx* la, XmaFrame* received_frame);
// 1 in pass-through, 0 with a filter, -1 for null.
XLNX_LA_C int32_t xlnx_la_in_bypass_mode(xlnx_la_ctx* la);

#endif
