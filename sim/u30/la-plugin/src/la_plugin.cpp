// The card stand-in's lookahead device plug-in (xma_plugins/libvcu-xma-la-plg.so):
// a filter session that holds back `lookahead_depth` frames and hands each
// out later as a device frame. Host frames are copied into device buffers of
// a pool of its own; device frames pass through with the reference they
// came with. The end of stream (a frame without a buffer) releases the
// frames still held, one per receive.
//
// Entries tests arm with u30sim_xma_fail besides the session calls:
//   "la.full"  counted per send of a frame; armed: the filter answers "try
//              again" as if it were full, and takes nothing
//   "la.empty" counted per receive of a ready frame; armed: the receive
//              succeeds with a frame record that holds no buffer (the frame
//              stays held)
#include <u30/xma.h>
#include <u30/xvbm.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "u30sim/control.h"
#include "u30sim/device_plugin.h"

namespace {

struct held {
  void* buffer;
  uint64_t pts;
};

struct session {
  int width = 0, height = 0;
  uint64_t depth = 0;
  void* pool = nullptr;  // for host input
  bool ended = false;
  std::deque<held> frames;
};

void journal(const std::string& line) { u30sim_xma_plugin_journal(line.c_str()); }

int32_t refuse(const std::string& why) {
  u30sim_xma_plugin_misuse(("lookahead plug-in: " + why).c_str());
  journal("la.create refused: " + why);
  return XMA_ERROR;
}

const char* const k_params[] = {"ip",           "lookahead_depth",  "enable_hw_in_buf", "spatial_aq_mode",
                                "temporal_aq_mode", "rate_control_mode", "spatial_aq_gain", "num_b_frames",
                                "codec_type",   "latency_logging",  "dynamic_gop"};

int32_t create(const void* props_in, void** state) {
  try {
    const auto* props = static_cast<const XmaFilterProperties*>(props_in);
    if (props->hwfilter_type != XMA_2D_FILTER_TYPE || std::strcmp(props->hwvendor_string, "Xilinx") != 0)
      return refuse("not a Xilinx 2D filter session");
    if (props->input.width < 1 || props->input.height < 1 || props->input.width > 3840 || props->input.height > 2160)
      return refuse("input size");
    if (props->input.format != XMA_VCU_NV12_FMT_TYPE || props->input.bits_per_pixel != 8)
      return refuse("the stand-in looks ahead on 8-bit NV12 only");
    std::string line = "la.create " + std::to_string(props->input.width) + "x" + std::to_string(props->input.height) +
                       " stride=" + std::to_string(props->input.stride) + " out=" + std::to_string(props->output.width) +
                       "x" + std::to_string(props->output.height) + " params=" + std::to_string(props->param_cnt) +
                       " device=" + std::to_string(props->dev_index) + " cu=" + std::to_string(props->cu_index) +
                       " channel=" + std::to_string(props->channel_id);
    uint64_t values[11] = {};
    for (int i = 0; i < 11; ++i) {
      if (u30sim_xma_param_u64(props->params, props->param_cnt, k_params[i], &values[i]) != 0)
        return refuse(std::string("no parameter ") + k_params[i]);
      line += std::string(" ") + k_params[i] + "=" + std::to_string(values[i]);
    }
    auto s = std::make_unique<session>();
    s->width = props->input.width;
    s->height = props->input.height;
    s->depth = values[1];
    if (values[2] == 0) {
      s->pool = u30sim_xvbm_pool_create(static_cast<uint32_t>(s->width), static_cast<uint32_t>(s->height), 8,
                                        u30sim_xma_device_pool_size());
      if (s->pool == nullptr) return refuse("no device pool");
    }
    journal(line);
    *state = s.release();
    return XMA_SUCCESS;
  } catch (...) {
    return XMA_ERROR_NO_MEM;
  }
}

int32_t destroy(void* state) {
  auto* s = static_cast<session*>(state);
  for (held& h : s->frames) xvbm_buffer_pool_entry_free(h.buffer);
  s->frames.clear();
  if (s->pool != nullptr) u30sim_xvbm_pool_destroy(s->pool);
  delete s;
  return XMA_SUCCESS;
}

bool ready(const session* s) { return !s->frames.empty() && (s->ended || s->frames.size() > s->depth); }

int32_t send_frame(void* state, XmaFrame* frame) {
  auto* s = static_cast<session*>(state);
  try {
    if (frame == nullptr || frame->is_last_frame || frame->data[0].buffer == nullptr) {
      s->ended = true;
      return XMA_SUCCESS;
    }
    if (s->ended) {
      // A new stream after the end of the last one.
      s->ended = false;
    }
    int64_t armed = 0;
    if (ready(s) || u30sim_xma_plugin_enter("la.full", &armed)) return XMA_TRY_AGAIN;
    held h{nullptr, frame->pts};
    if (frame->data[0].buffer_type == XMA_DEVICE_BUFFER_TYPE) {
      if (u30sim_xvbm_buffer_refcount(frame->data[0].buffer) < 1) {
        u30sim_xma_plugin_misuse("lookahead plug-in: a device frame without a live buffer");
        return XMA_ERROR;
      }
      h.buffer = frame->data[0].buffer;  // its reference is the card's now
    } else {
      const uint8_t* luma = static_cast<const uint8_t*>(frame->data[0].buffer);
      const uint8_t* chroma = static_cast<const uint8_t*>(frame->data[1].buffer);
      const int ls = frame->frame_props.linesize[0], cs = frame->frame_props.linesize[1];
      if (s->pool == nullptr || chroma == nullptr || ls < s->width || cs < s->width) {
        u30sim_xma_plugin_misuse("lookahead plug-in: a host frame without both planes");
        return XMA_ERROR;
      }
      h.buffer = u30sim_xvbm_buffer_alloc(s->pool);
      if (h.buffer == nullptr) return XMA_TRY_AGAIN;  // every buffer is out: wait for the encoder
      uint32_t stride = 0, rows = 0;
      uint8_t* host = u30sim_xvbm_buffer_host(h.buffer, nullptr, &stride, &rows);
      for (int r = 0; r < s->height; ++r)
        std::memcpy(host + static_cast<size_t>(r) * stride, luma + static_cast<ptrdiff_t>(r) * ls, s->width);
      uint8_t* uv = host + static_cast<size_t>(stride) * rows;
      for (int r = 0; r < (s->height + 1) / 2; ++r)
        std::memcpy(uv + static_cast<size_t>(r) * stride, chroma + static_cast<ptrdiff_t>(r) * cs, s->width);
    }
    s->frames.push_back(h);
    return ready(s) ? XMA_SUCCESS : XMA_SEND_MORE_DATA;
  } catch (...) {
    return XMA_ERROR_NO_MEM;
  }
}

int32_t recv_frame(void* state, XmaFrame* frame) {
  auto* s = static_cast<session*>(state);
  if (frame == nullptr) return XMA_ERROR;
  if (!ready(s)) return XMA_TRY_AGAIN;
  int64_t armed = 0;
  if (u30sim_xma_plugin_enter("la.empty", &armed)) {
    XmaSideDataHandle* side = frame->side_data;
    std::memset(frame, 0, sizeof *frame);
    frame->side_data = side;
    return XMA_SUCCESS;
  }
  held h = s->frames.front();
  s->frames.pop_front();
  uint32_t stride = 0, rows = 0;
  u30sim_xvbm_buffer_host(h.buffer, nullptr, &stride, &rows);
  XmaSideDataHandle* side = frame->side_data;
  std::memset(frame, 0, sizeof *frame);
  frame->side_data = side;
  frame->data[0].refcount = 1;
  frame->data[0].buffer_type = XMA_DEVICE_BUFFER_TYPE;
  frame->data[0].buffer = h.buffer;
  frame->frame_props.format = XMA_VCU_NV12_FMT_TYPE;
  frame->frame_props.width = s->width;
  frame->frame_props.height = s->height;
  frame->frame_props.linesize[0] = frame->frame_props.linesize[1] = static_cast<int32_t>(stride);
  frame->frame_props.bits_per_pixel = 8;
  frame->pts = h.pts;
  return XMA_SUCCESS;
}

const u30sim_device_plugin k_plugin = {
    U30SIM_DEVICE_PLUGIN_ABI, U30SIM_FILTER, "vcu-xma-la-plg", create, destroy, send_frame, nullptr, recv_frame, nullptr,
    nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) const u30sim_device_plugin* u30sim_device_plugin_table(void) {
  return &k_plugin;
}
