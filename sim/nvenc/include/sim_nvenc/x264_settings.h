// The x264 settings the stand-in's H.264 backend encodes with. The benchmarks
// that call x264 directly take them from here, so both sides encode alike.
// Include <x264.h> (after <cstdint>) before this header.
#pragma once

namespace simnvenc {

// Everything but rate control: one thread, no lookahead, B-frames without a
// pyramid (reorder depth one frame), IDR pictures only where the stand-in asks
// for them, Annex B output with the parameter sets in front of each IDR.
inline void applyX264Settings(x264_param_t& p, int width, int height, int fpsNum, int fpsDen, int bframes,
                              bool aud) {
  p.i_csp = X264_CSP_I420;
  p.i_width = width;
  p.i_height = height;
  p.i_fps_num = fpsNum;
  p.i_fps_den = fpsDen;
  p.i_timebase_num = fpsDen;
  p.i_timebase_den = fpsNum;
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.i_lookahead_threads = 1;
  p.i_sync_lookahead = 0;
  p.rc.i_lookahead = 0;
  p.rc.b_mb_tree = 0;
  p.i_bframe = bframes;
  p.i_bframe_adaptive = X264_B_ADAPT_NONE;
  p.i_bframe_pyramid = X264_B_PYRAMID_NONE;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_keyint_min = 1;
  p.i_scenecut_threshold = 0;
  p.b_open_gop = 0;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.b_aud = aud ? 1 : 0;
  p.i_log_level = X264_LOG_NONE;
}

}  // namespace simnvenc
