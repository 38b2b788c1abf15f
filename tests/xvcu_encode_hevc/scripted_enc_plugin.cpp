// A scripted encoder device plug-in for the protocol tests and the overhead
// benchmark: it codes nothing, but hands out one synthetic access unit per
// frame in the decode order of a GOP the test chooses, at no cost. Installed
// as xma_plugins/libvcu-xma-enc-plg.so of a test install tree of its own;
// the test reaches the script through the same loaded module.
#include <u30/xma.h>
#include <u30/xvbm.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "scripted_enc_plugin.h"
#include "u30sim/control.h"
#include "u30sim/device_plugin.h"

namespace {

scripted_enc_script g_script{};
scripted_enc_record g_record{};

struct unit {
  std::vector<uint8_t> bytes;
  uint64_t pts;
};

struct session {
  bool hevc = false;
  bool ended = false;
  uint64_t frames = 0;
  std::vector<uint64_t> pending;  // inputs of the GOP not coded yet, in presentation order
  std::deque<unit> units;
};

unit make_unit(const session& s, uint64_t pts, bool first, bool reference) {
  std::vector<uint8_t> b;
  auto nal = [&](std::initializer_list<uint8_t> header, size_t body, bool long_code) {
    if (long_code) b.push_back(0);
    b.insert(b.end(), {0, 0, 1});
    b.insert(b.end(), header);
    for (size_t i = 0; i < body; ++i) b.push_back(static_cast<uint8_t>(0xA0 | (pts & 0x0F)));
  };
  if (first) {
    if (s.hevc) {
      nal({0x40, 0x01}, 4, true);
      nal({0x42, 0x01}, 4, true);
      nal({0x44, 0x01}, 4, true);
      nal({0x26, 0x01}, 8, !g_script.three_byte_start_code);
    } else {
      nal({0x67}, 4, true);
      nal({0x68}, 4, true);
      nal({0x65}, 8, !g_script.three_byte_start_code);
    }
  } else if (s.hevc) {
    nal({static_cast<uint8_t>(reference ? 0x02 : 0x00), 0x01}, 8, !g_script.three_byte_start_code);
  } else {
    nal({static_cast<uint8_t>(reference ? 0x41 : 0x01)}, 8, !g_script.three_byte_start_code);
  }
  if (g_script.unit_size > b.size()) b.resize(g_script.unit_size, 0x5A);
  return {std::move(b), pts};
}

// Codes the held inputs (presentation order) in the GOP's decode order: the
// very first picture as the IDR picture, then the last as the anchor and the
// B-frames before it in order or hierarchically.
void code_group(session& s) {
  if (s.pending.empty()) return;
  size_t from = 0;
  if (g_record.units_made == 0) {
    s.units.push_back(make_unit(s, s.pending[0], true, true));
    ++g_record.units_made;
    from = 1;
  }
  if (from < s.pending.size()) {
    std::vector<uint64_t> order{s.pending.back()};
    std::function<void(size_t, size_t)> split = [&](size_t lo, size_t hi) {  // indexes [lo, hi)
      if (lo >= hi) return;
      if (!g_script.pyramid) {
        for (size_t i = lo; i < hi; ++i) order.push_back(s.pending[i]);
        return;
      }
      const size_t mid = lo + (hi - lo) / 2;
      order.push_back(s.pending[mid]);
      split(lo, mid);
      split(mid + 1, hi);
    };
    split(from, s.pending.size() - 1);
    for (size_t i = 0; i < order.size(); ++i) {
      s.units.push_back(make_unit(s, order[i], false, i == 0));
      ++g_record.units_made;
    }
  }
  s.pending.clear();
}

int32_t create(const void* props_in, void** state) {
  const auto* props = static_cast<const XmaEncoderProperties*>(props_in);
  auto* s = new (std::nothrow) session();
  if (s == nullptr) return XMA_ERROR_NO_MEM;
  for (uint32_t i = 0; i < props->param_cnt; ++i)
    if (props->params[i].name && std::strcmp(props->params[i].name, "enc_options") == 0)
      s->hevc = std::strstr(*static_cast<char* const*>(props->params[i].value), "Profile = HEVC_") != nullptr;
  g_record = scripted_enc_record{};
  *state = s;
  return XMA_SUCCESS;
}

int32_t destroy(void* state) {
  delete static_cast<session*>(state);
  return XMA_SUCCESS;
}

int32_t send_frame_inner(void* state, XmaFrame* frame) {
  auto* s = static_cast<session*>(state);
  if (frame->is_last_frame || frame->data[0].buffer == nullptr) {
    ++g_record.end_frames;
    // "Need more data": the end frame was not taken and is to be sent again.
    if (g_record.end_frames <= static_cast<uint64_t>(g_script.end_refusals)) return XMA_SEND_MORE_DATA;
    if (!s->ended) {
      s->ended = true;
      code_group(*s);
    }
    return XMA_SUCCESS;
  }
  ++g_record.frames;
  if (frame->data[0].buffer_type == XMA_DEVICE_BUFFER_TYPE) {
    ++g_record.device_frames;
    xvbm_buffer_pool_entry_free(frame->data[0].buffer);
  }
  ++s->frames;
  s->pending.push_back(frame->pts);
  // Like a card with B-frames, the first picture comes out with the first
  // group behind it (its reorder delay), then one group of b + 1 at a time.
  const size_t group = static_cast<size_t>(g_script.b_frames) + 1;
  const size_t first = g_script.b_frames > 0 ? group + 1 : 1;
  if (s->pending.size() == (g_record.units_made == 0 ? first : group)) code_group(*s);
  if (g_script.hold > 0 && s->frames <= static_cast<uint64_t>(g_script.hold)) return XMA_SEND_MORE_DATA;
  return s->units.empty() ? XMA_SEND_MORE_DATA : XMA_SUCCESS;
}

// No exception leaves a plug-in entry.
int32_t send_frame(void* state, XmaFrame* frame) {
  try {
    return send_frame_inner(state, frame);
  } catch (...) {
    return XMA_ERROR_NO_MEM;
  }
}

int32_t recv_data_inner(void* state, XmaDataBuffer* data, int32_t* data_size) {
  auto* s = static_cast<session*>(state);
  *data_size = 0;
  ++g_record.receives;
  if (s->units.empty() || (g_script.hold > 0 && s->frames <= static_cast<uint64_t>(g_script.hold) && !s->ended))
    return s->ended ? g_script.drained_status : XMA_TRY_AGAIN;
  unit u = std::move(s->units.front());
  s->units.pop_front();
  const size_t n = std::min(u.bytes.size(), static_cast<size_t>(data->alloc_size > 0 ? data->alloc_size : 0));
  std::memcpy(data->data.buffer, u.bytes.data(), n);
  data->pts = static_cast<int32_t>(static_cast<uint32_t>(u.pts));
  // The size the card reports may be scripted beyond what the buffer holds.
  *data_size = g_script.report_size > 0 ? g_script.report_size : static_cast<int32_t>(u.bytes.size());
  return XMA_SUCCESS;
}

int32_t recv_data(void* state, XmaDataBuffer* data, int32_t* data_size) {
  try {
    return recv_data_inner(state, data, data_size);
  } catch (...) {
    *data_size = 0;
    return XMA_ERROR_NO_MEM;
  }
}

const u30sim_device_plugin k_plugin = {U30SIM_DEVICE_PLUGIN_ABI, U30SIM_ENCODER, "scripted-enc", create, destroy,
                                       send_frame, nullptr, nullptr, recv_data, nullptr};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const u30sim_device_plugin* u30sim_device_plugin_table(void) {
  return &k_plugin;
}
__attribute__((visibility("default"))) void scripted_enc_set(const scripted_enc_script* script) {
  g_script = *script;
}
__attribute__((visibility("default"))) void scripted_enc_get(scripted_enc_record* record) { *record = g_record; }
}
