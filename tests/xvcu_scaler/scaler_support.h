// A scaler table driven the way its client drives it, NV12 sources made at
// test time, and libswscale called directly as the judge.
#ifndef XVCU_SCALER_SUPPORT_H
#define XVCU_SCALER_SUPPORT_H

#include <u30/xvbm.h>

#include <array>
#include <string>
#include <vector>

#include "u30_test_env.h"
#include "u30sim/scaler_settings.h"
#include "xvcu_scaler_api.h"

namespace u30t {

// Wraps a scaler table for tests and supplies what a scaling step needs. A `scaler_setup` holds
// the records that init reads, a generated NV12 picture becomes a host or device input frame, and
// `video` runs one step on it. Its outputs go back through `release_all`, while libswscale scales
// the same picture directly to give the expected bytes. The wrapper owns its table, so it cannot
// be copied: two owners would destroy it twice.
struct scaler {
  xvcu_scaler_api* api = nullptr;
  scaler() { xvcu_scaler_create_api(&api); }
  ~scaler() { xvcu_scaler_destroy_api(api); }
  scaler(const scaler&) = delete;
  scaler& operator=(const scaler&) = delete;
  int32_t init(xvcu_scaler_param p) { return api->xvcu_scaler_init(api, &p); }
  int32_t video(xvcu_video_buffer& in, xvcu_array_video& out, bool stable = false) {
    // The output is cleared and its count set to -1, so a call that never writes the count can be
    // told from one that reports no outputs.
    out = xvcu_array_video();
    out.num_videos = -1;
    return api->xvcu_scaler_video(api, &in, &out, stable);
  }
  int32_t close() { return api->xvcu_scaler_close(api); }
};

// One requested output: its size and the share of the frame rate it receives.
struct output_shape {
  int32_t width, height;
  xvcu_scale_rate rate;
};

// The records a scaler set-up reads; they live as long as this object.
struct scaler_setup {
  // `param` points into `input` and `outputs`, so this object must outlive the init call that uses
  // them.
  xvcu_scale_info input = {};
  std::array<xvcu_scale_info, 8> outputs = {};
  xvcu_scaler_param param = {};

  scaler_setup(int32_t width, int32_t height, xvcu_video_format in_format, const std::vector<output_shape>& shapes,
               xvcu_video_format out_format = yuv_nv12, xvcu_video_rate rate = {30, 1}) {
    input.video_info = {width, height, 8, in_format, rate};
    // Fills eight records at the most, the size of the array, while `num_output` below carries the
    // full number of shapes.
    for (size_t i = 0; i < shapes.size() && i < outputs.size(); ++i) {
      outputs[i].video_info = {shapes[i].width, shapes[i].height, 8, out_format, rate};
      outputs[i].rate_ratio = shapes[i].rate;
    }
    param.num_output = static_cast<uint32_t>(shapes.size());
    param.xrm_reserve_id = reservation;
    param.video_input = &input;
    param.video_output = outputs.data();
  }
  xvcu_scaler_param get() {
    // Set again on each call: in a copy of this object the copied pointers would still lead to the
    // original's records.
    param.video_input = &input;
    param.video_output = outputs.data();
    return param;
  }
};

// An NV12 source picture, tightly packed (line size = width), different per seed.
struct nv12_source {
  int32_t width, height;
  bytes luma, chroma;
};

// Makes the same picture for the same seed, so results can be repeated. Chroma rows are rounded
// up, so an odd height keeps its last line.
inline nv12_source make_source(int32_t width, int32_t height, uint32_t seed) {
  nv12_source s{width, height, bytes(static_cast<size_t>(width) * height),
                bytes(static_cast<size_t>(width) * ((height + 1) / 2))};
  uint32_t noise = seed * 2654435761u + 1;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      // Unsigned arithmetic wraps by definition, which the generator relies on.
      noise = noise * 1664525u + 1013904223u;
      // A gradient with a little noise: the shift leaves 4 bits, so only the low four bits change.
      // For x = 10, y = 5 and seed 1 the gradient is 30 + 10 + 17 = 57, and the noise moves it
      // within 48 to 63.
      s.luma[static_cast<size_t>(y) * width + x] =
          static_cast<uint8_t>((x * 3 + y * 2 + static_cast<int32_t>(seed) * 17) ^ (noise >> 28));
    }
  for (int32_t y = 0; y < (height + 1) / 2; ++y)
    for (int32_t x = 0; x < width; ++x)
      s.chroma[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(x + y * 5 + static_cast<int32_t>(seed) * 29);
  return s;
}

// libswscale directly: the source scaled to one output size, tightly packed.
inline bytes swscale_reference(const nv12_source& s, int32_t width, int32_t height) {
  SwsContext* ctx = sws_getContext(s.width, s.height, AV_PIX_FMT_NV12, width, height, AV_PIX_FMT_NV12,
                                   U30SIM_SCALER_SWS_FLAGS, nullptr, nullptr, nullptr);
  // Luma followed directly by chroma: 320x180 takes 57600 + 28800 = 86400 bytes.
  bytes out(static_cast<size_t>(width) * height + static_cast<size_t>(width) * ((height + 1) / 2));
  const uint8_t* src[4] = {s.luma.data(), s.chroma.data(), nullptr, nullptr};
  int src_stride[4] = {s.width, s.width, 0, 0};
  uint8_t* dst[4] = {out.data(), out.data() + static_cast<size_t>(width) * height, nullptr, nullptr};
  int dst_stride[4] = {width, width, 0, 0};
  sws_scale(ctx, src, src_stride, 0, s.height, dst, dst_stride);
  sws_freeContext(ctx);
  return out;
}

// A host input record over the source's planes (the caller's line size).
inline xvcu_video_buffer host_input(nv12_source& s, int64_t pts) {
  // The record borrows the planes of `s`, which must stay alive and unresized while it is in use.
  xvcu_video_buffer v = {};
  v.info = {s.width, s.height, 8, yuv_nv12, {30, 1}};
  v.pts = pts;
  v.linesize[0] = v.linesize[1] = s.width;
  v.data[0] = s.luma.data();
  v.data[1] = s.chroma.data();
  return v;
}

// A device input frame: a buffer of the pool with the source in it, behind a
// new handle (one reference, the handle's).
inline xvcu_video_buffer device_input(void* pool, const nv12_source& s, int64_t pts) {
  xvcu_video_buffer v = {};
  v.info = {s.width, s.height, 8, yuv_xvcu_nv12, {30, 1}};
  v.pts = pts;
  void* buffer = u30sim_xvbm_buffer_alloc(pool);
  // With no buffer left in the pool, the record comes back without a handle, and
  // `device_buffer_of` gives null for it.
  if (buffer == nullptr) return v;
  size_t size = 0;
  uint32_t stride = 0, rows = 0;
  uint8_t* host = u30sim_xvbm_buffer_host(buffer, &size, &stride, &rows);
  // Copied row by row, because the device stride may be wider than the tightly packed source.
  for (int32_t y = 0; y < s.height; ++y)
    std::copy_n(s.luma.data() + static_cast<size_t>(y) * s.width, s.width, host + size_t{stride} * y);
  // Chroma starts after all the rows the buffer has, not after the picture's height; the two
  // differ when the buffer's height is padded.
  for (int32_t y = 0; y < (s.height + 1) / 2; ++y)
    std::copy_n(s.chroma.data() + static_cast<size_t>(y) * s.width, s.width,
                host + size_t{stride} * rows + size_t{stride} * y);
  XmaFrame frame = {};
  frame.frame_props.format = XMA_VCU_NV12_FMT_TYPE;
  frame.frame_props.width = s.width;
  frame.frame_props.height = s.height;
  frame.frame_props.bits_per_pixel = 8;
  frame.data[0].buffer_type = XMA_DEVICE_BUFFER_TYPE;
  frame.data[0].buffer = buffer;
  frame.data[0].refcount = 1;
  frame.data[1].buffer_type = XMA_DEVICE_BUFFER_TYPE;
  frame.pts = static_cast<uint64_t>(pts);
  xvcu_frame_clone_xma_frame(&v, &frame);
  return v;
}

// Looks through the handle to the card buffer, so a test can tell whether two records share one.
// Gives null for a record without a handle or a handle without a frame.
inline void* device_buffer_of(const xvcu_video_buffer& v) {
  auto* handle = static_cast<xvcu_xma_buffer_opaque*>(v.video_object);
  XmaFrame* frame = handle ? handle->get_object() : nullptr;
  return frame ? frame->data[0].buffer : nullptr;
}

// A count of 0, or the -1 preset by `video`, releases nothing, so this may follow a failed step.
inline void release_all(xvcu_array_video& out) {
  for (int32_t k = 0; k < out.num_videos; ++k) release(out.video[k]);
}

}  // namespace u30t

#endif
