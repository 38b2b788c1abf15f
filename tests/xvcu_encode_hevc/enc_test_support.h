// A valid parameter record for the encoder tests and access to a session
// context's logger history.
#ifndef XVCU_ENC_TEST_SUPPORT_H
#define XVCU_ENC_TEST_SUPPORT_H

#include <string>

#include "xvcu_encoder.h"

namespace enc_test {

// H.264 high 4.1, 320x240 at 25 fps, CBR 1 Mbit/s, no B-frames, no lookahead,
// host NV12 input, reservation 1.
inline xvcu_encode_param valid_param(bool hevc = false, int width = 320, int height = 240) {
  xvcu_encode_param p{};
  p.control_rate = 1;
  p.max_bitrate = 2000000;
  p.slice_qp = -1;
  p.min_qp = 0;
  p.max_qp = 51;
  p.cpb_size = 2.0;
  p.initial_delay = 1.0;
  p.gop_mode = 0;
  p.gdr_mode = 0;
  p.b_frames = 0;
  p.periodicity_idr = -1;
  p.profile = hevc ? hevc_main : h264_high;
  p.level = hevc ? hevc_level_4_1 : h264_level_4_1;
  p.tier = 0;
  p.num_slices = 1;
  p.qp_mode = 0;
  p.aspect_ratio = 0;
  p.scaling_list = 0;
  p.entropy_mode = 1;
  p.loop_filter = 1;
  p.prefetch_buffer = 1;
  p.cores = 0;
  p.lookahead_depth = 0;
  p.gop_size = 30;
  p.width = width;
  p.height = height;
  p.bitdepth = 8;
  p.bit_rate = 1000000;
  p.framerate = {25, 1};
  p.pix_fmt = yuv_nv12;
  p.colorspace = unspecified;
  p.xrm_reserve_id = 1;
  p.is_force_xrm = 1;
  return p;
}

// The newest message of the session logger's history, or "".
inline std::string last_message(mpsoc_vcu_enc_ctx_1& ctx) {
  auto& list = ctx.logger.get_message();
  return list.empty() ? std::string() : list.back()->log_message;
}

// Every message of the history, one per line.
inline std::string all_messages(mpsoc_vcu_enc_ctx_1& ctx) {
  std::string text;
  for (auto& m : ctx.logger.get_message()) text += m->log_message + "\n";
  return text;
}

}  // namespace enc_test

#endif
