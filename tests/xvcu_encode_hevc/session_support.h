// Driving vcu-encoder's table over the card stand-in: the stand-in's install
// tree and reservation, host and device input frames, encoding a whole
// clip with its flush, and what is still outstanding on the card.
#ifndef XVCU_ENC_SESSION_SUPPORT_H
#define XVCU_ENC_SESSION_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "enc_test_support.h"
#include "picture_support.h"
#include "u30sim/control.h"
#include "xvcu_core_util.h"

namespace enc_test {

inline void use_root(const std::string& root) { setenv("XILINX_ROOT_DIR", root.c_str(), 1); }

// The default card with reservation 1 on device 0, and fresh journals.
inline void reset_card(const std::string& root = U30SIM_ROOT) {
  use_root(root);
  u30sim_xrm_reset();
  u30sim_xrm_define_reservation(1, U30SIM_XCLBIN, 0);
  u30sim_xma_reset();
}

struct outstanding {
  uint32_t contexts, units, encoders, filters, buffers;
};

inline outstanding card_outstanding() {
  return {u30sim_xrm_contexts_open(), u30sim_xrm_units_allocated(), u30sim_xma_sessions_open(0),
          u30sim_xma_sessions_open(3), u30sim_xvbm_total_outstanding()};
}

inline void expect_nothing_outstanding(const char* when) {
  outstanding o = card_outstanding();
  EXPECT_EQ(o.contexts, 0u) << when << ": resource manager contexts";
  EXPECT_EQ(o.units, 0u) << when << ": compute units";
  EXPECT_EQ(o.encoders, 0u) << when << ": encoder sessions";
  EXPECT_EQ(o.filters, 0u) << when << ": lookahead sessions";
  EXPECT_EQ(o.buffers, 0u) << when << ": device buffers";
}

inline std::string xma_journal() {
  std::string text(u30sim_xma_journal(nullptr, 0) + 1, '\0');
  text.resize(u30sim_xma_journal(text.data(), text.size()));
  return text;
}

inline std::string xrm_journal() {
  std::string text(u30sim_xrm_journal(nullptr, 0) + 1, '\0');
  text.resize(u30sim_xrm_journal(text.data(), text.size()));
  return text;
}

// A table made and destroyed with the test.
struct table {
  table() { xvcu_enc_create_api(&api); }
  // An open session is closed first, so that a failed assertion leaves nothing
  // behind for the next test (destroy itself does not close).
  ~table() {
    if (static_cast<xvcu_encoder*>(api)->m_initalized) close();
    xvcu_enc_destroy_api(api);
  }
  int32_t init(xvcu_encode_param& p) { return api->xvcu_encode_init(api, &p); }
  int32_t encode(xvcu_video_buffer* in, xvcu_nal* out) { return api->xvcu_encode(api, in, out); }
  int32_t close() { return api->xvcu_encode_close(api); }
  mpsoc_vcu_enc_ctx_1& ctx() { return static_cast<xvcu_encoder*>(api)->enc_ctx; }
  xvcu_encode_api* api = nullptr;
};

struct out_unit {
  std::vector<uint8_t> bytes;
  int64_t pts, dts;
  bool key;
};

// Source frames in host memory, or in device buffers of a pool of its own
// (each behind a frame handle that the test releases after the call).
class frame_source {
 public:
  frame_source(int width, int height, bool device) : m_width(width), m_height(height), m_device(device) {
    if (device) m_pool = u30sim_xvbm_pool_create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 8, 24);
  }
  ~frame_source() {
    if (m_pool) u30sim_xvbm_pool_destroy(m_pool);
  }
  void* pool() const { return m_pool; }

  // Fills `buf` with picture `index`; a device frame gets a handle of its own.
  bool make(int index, int64_t pts, xvcu_video_buffer& buf) {
    pictures.push_back(pattern(m_width, m_height, index, (m_width + 255) / 256 * 256));
    nv12& p = pictures.back();
    std::memset(&buf, 0, sizeof buf);
    buf.info.width = m_width;
    buf.info.height = m_height;
    buf.info.bits_component = 8;
    buf.info.rate = {25, 1};
    buf.pts = pts;
    if (!m_device) {
      buf.info.format = yuv_nv12;
      buf.data[0] = p.luma.data();
      buf.data[1] = p.chroma.data();
      buf.linesize[0] = p.luma_stride;
      buf.linesize[1] = p.chroma_stride;
      return true;
    }
    buf.info.format = yuv_xvcu_nv12;
    void* device = u30sim_xvbm_buffer_alloc(m_pool);
    if (device == nullptr) return false;
    uint32_t stride = 0, rows = 0;
    uint8_t* host = u30sim_xvbm_buffer_host(device, nullptr, &stride, &rows);
    for (int r = 0; r < m_height; ++r)
      std::memcpy(host + static_cast<size_t>(r) * stride, p.luma.data() + static_cast<size_t>(r) * p.luma_stride, m_width);
    for (int r = 0; r < (m_height + 1) / 2; ++r)
      std::memcpy(host + static_cast<size_t>(stride) * rows + static_cast<size_t>(r) * stride,
                  p.chroma.data() + static_cast<size_t>(r) * p.chroma_stride, m_width);
    XmaFrame frame{};
    frame.frame_props.format = XMA_VCU_NV12_FMT_TYPE;
    frame.frame_props.width = m_width;
    frame.frame_props.height = m_height;
    frame.frame_props.linesize[0] = frame.frame_props.linesize[1] = static_cast<int32_t>(stride);
    frame.frame_props.bits_per_pixel = 8;
    frame.data[0].refcount = 1;
    frame.data[0].buffer_type = XMA_DEVICE_BUFFER_TYPE;
    frame.data[0].buffer = device;
    return xvcu_frame_clone_xma_frame(&buf, &frame) == 0;
  }

  // Gives the caller's handle of a device frame back.
  static void release(xvcu_video_buffer& buf) {
    if (buf.video_object != nullptr) buf.video_object->xvcu_destroy_object(&buf.video_object);
  }

  std::vector<nv12> pictures;

 private:
  int m_width, m_height;
  bool m_device;
  void* m_pool = nullptr;
};

// Encodes `frames` pictures (pts = first_pts + 40 i) and flushes until a
// flush step yields nothing; every status must be 0.
inline std::vector<out_unit> encode_clip(table& t, frame_source& src, int frames, int64_t first_pts = 0,
                                         int max_flush = 200) {
  std::vector<out_unit> units;
  auto keep = [&](const xvcu_nal& nal) {
    if (nal.size > 0) units.push_back({std::vector<uint8_t>(nal.data, nal.data + nal.size), nal.pts, nal.dts, nal.is_key_frame});
  };
  for (int i = 0; i < frames; ++i) {
    xvcu_video_buffer buf;
    EXPECT_TRUE(src.make(i, first_pts + 40 * i, buf));
    xvcu_nal nal{};
    EXPECT_EQ(t.encode(&buf, &nal), 0) << "frame " << i;
    frame_source::release(buf);
    keep(nal);
  }
  for (int i = 0; i < max_flush; ++i) {
    xvcu_nal nal{};
    EXPECT_EQ(t.encode(nullptr, &nal), 0);
    if (nal.size == 0) break;
    keep(nal);
  }
  return units;
}

// Length-prefixed NAL units back to start-code form.
inline std::vector<uint8_t> lengths_to_start_codes(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i + 4 <= in.size()) {
    size_t n = (size_t(in[i]) << 24) | (size_t(in[i + 1]) << 16) | (size_t(in[i + 2]) << 8) | in[i + 3];
    i += 4;
    if (n > in.size() - i) return {};
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(i), in.begin() + static_cast<ptrdiff_t>(i + n));
    i += n;
  }
  return i == in.size() ? out : std::vector<uint8_t>{};
}

}  // namespace enc_test

#endif
