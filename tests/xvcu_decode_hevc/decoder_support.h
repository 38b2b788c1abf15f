// A decoder table driven the way its client drives it, on the card stand-in.
#ifndef XVCU_DECODER_SUPPORT_H
#define XVCU_DECODER_SUPPORT_H

#include <string>
#include <vector>

#include "u30_test_env.h"
#include "xvcu_dec_api.h"

namespace u30t {

struct decoder {
  xvcu_decode_api* api = nullptr;
  decoder() { xvcu_dec_create_api(&api); }
  ~decoder() { xvcu_dec_destroy_api(api); }
  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;

  int32_t init(xvcu_decode_param p) { return api->xvcu_decode_init(api, &p); }
  int32_t close() { return api->xvcu_decode_close(api); }
  // One call with a unit (data null: end of stream; read_request: a read-frame request).
  int32_t decode(const bytes* unit, int64_t pts, xvcu_video_buffer& out, int32_t& got) {
    xvcu_nal nal = {};
    nal.pts = pts;
    nal.dts = pts;
    if (unit != nullptr) {
      nal.data = const_cast<uint8_t*>(unit->data());
      nal.size = static_cast<int32_t>(unit->size());
    }
    out = xvcu_video_buffer();
    got = -1;
    return api->xvcu_decode(api, &out, &got, &nal);
  }
  int32_t read_request(xvcu_video_buffer& out, int32_t& got) {
    xvcu_nal nal = {};
    nal.pts = -1;
    nal.data = reinterpret_cast<uint8_t*>(-1);
    out = xvcu_video_buffer();
    got = -1;
    return api->xvcu_decode(api, &out, &got, &nal);
  }
};

inline xvcu_decode_param params_for(const clip& c, xvcu_video_format format) {
  xvcu_decode_param p = {};
  p.codec_id = c.hevc ? hevc_codec : h264_codec;
  p.xrm_reserve_id = reservation;
  p.width = c.width;
  p.height = c.height;
  p.framerate = {30, 1};
  p.bits_per_raw_sample = 8;
  p.vid_fmt = format;
  return p;
}

// Takes a frame handed out: its pixels and pts are kept, its handle released.
inline void keep(std::vector<nv12_frame>& frames, xvcu_video_buffer& out) {
  frames.push_back({out.pts, frame_pixels(out)});
  release(out);
}

// End-of-stream calls until one returns no frame; every call must succeed.
inline void drain(decoder& d, std::vector<nv12_frame>& frames) {
  for (int call = 0; call < 1000; ++call) {
    xvcu_video_buffer out;
    int32_t got = 0;
    ASSERT_EQ(d.decode(nullptr, 0, out, got), 0);
    if (got == 0) return;
    keep(frames, out);
  }
  FAIL() << "end of stream never stopped handing out frames";
}

// Every unit once, then the drain.
inline std::vector<nv12_frame> decode_all(decoder& d, const clip& c, const std::vector<int64_t>& pts) {
  std::vector<nv12_frame> frames;
  for (size_t i = 0; i < c.units.size(); ++i) {
    xvcu_video_buffer out;
    int32_t got = 0;
    EXPECT_EQ(d.decode(&c.units[i], pts[i], out, got), static_cast<int32_t>(c.units[i].size())) << "unit " << i;
    if (got == 1) keep(frames, out);
  }
  drain(d, frames);
  return frames;
}

inline std::vector<int64_t> pts_from(int64_t first, size_t count, int64_t step = 33) {
  std::vector<int64_t> pts;
  for (size_t i = 0; i < count; ++i) pts.push_back(first + static_cast<int64_t>(i) * step);
  return pts;
}

// Same frames in the same order with the same pts; says where they differ.
inline void expect_same_frames(const std::vector<nv12_frame>& got, const std::vector<nv12_frame>& want) {
  ASSERT_EQ(got.size(), want.size()) << "frame count";
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].pts, want[i].pts) << "frame " << i;
    ASSERT_EQ(got[i].pixels.size(), want[i].pixels.size()) << "frame " << i;
    EXPECT_TRUE(got[i].pixels == want[i].pixels) << "frame " << i << " differs";
  }
}

}  // namespace u30t

#endif
