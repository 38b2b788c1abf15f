// The card's multi-output scaler plug-in (xma_plugins/libxmultiscaler.so) of
// the stand-in: one NV12 source (host planes, or a device buffer in plane 0)
// scaled for real by libswscale to up to eight NV12 outputs, written into the
// host planes of the frame records it is given (at their line size rounded
// up to 256) or into device buffers of pools of its own. After scaling a
// device source it gives back the one reference the caller added for it.
#include <u30/xvbm.h>

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "u30sim/control.h"
#include "u30sim/device_plugin.h"
#include "u30sim/scaler_settings.h"

namespace {

constexpr int32_t max_side = 3840;
// Equals 3840 x 2160. The area limit applies on top of the side limit, so 2160x3840 passes, while
// 3840x3840 (14745600 pixels) fails although each side is in range.
constexpr int64_t max_pixels = 8294400;

// Adding 255 and clearing the low eight bits rounds up to a multiple of 256: 1920 gives 2175, then
// 2048, while 1280 stays 1280.
size_t round256(int64_t v) { return static_cast<size_t>((v + 255) & ~int64_t{255}); }

struct output {
  int32_t width = 0;
  int32_t height = 0;
  SwsContext* sws = nullptr;
  std::vector<uint8_t> luma, chroma;  // the scaled frame, line size = width rounded to 256
  void* pool = nullptr;
};

// One scaler instance, made by create and handed back as the opaque state. send_frame fills the
// buffers in out and recv_frame_list copies them on, so it holds one scaled frame at a time.
struct session {
  int32_t width = 0;
  int32_t height = 0;
  int32_t outputs = 0;
  std::array<output, MAX_SCALER_OUTPUTS> out;
  // Set once send_frame has scaled a frame, cleared when recv_frame_list has delivered it to every
  // output.
  bool pending = false;
  uint64_t pending_pts = 0;
  uint64_t mixrate = 0;

  ~session() {
    // Covers the whole array, also after a create that stopped half way: unused entries hold null,
    // which sws_freeContext ignores.
    for (auto& o : out) sws_freeContext(o.sws);
  }
};

void note(const std::string& line) { u30sim_xma_plugin_journal(("scl-plg " + line).c_str()); }

bool size_ok(int32_t w, int32_t h) {
  // The product is taken in 64 bits, and the side checks come first, so neither a negative nor a
  // huge size reaches it.
  return w > 0 && h > 0 && w <= max_side && h <= max_side && int64_t{w} * h <= max_pixels;
}

int32_t create(const void* props_in, void** state) {
  auto* props = static_cast<const XmaScalerProperties*>(props_in);
  // The count bounds the later indexing of props->output and of the fixed out array, so it is
  // checked before either is touched.
  if (props->num_outputs < 1 || props->num_outputs > MAX_SCALER_OUTPUTS) {
    u30sim_xma_plugin_misuse("scaler session with an output count outside 1..8");
    return XMA_ERROR_INVALID;
  }
  if (props->input.format != XMA_VCU_NV12_FMT_TYPE || !size_ok(props->input.width, props->input.height)) {
    note("refused input " + std::to_string(props->input.width) + "x" + std::to_string(props->input.height) +
         " format " + std::to_string(props->input.format));
    return XMA_ERROR_INVALID;
  }
  auto* s = new (std::nothrow) session();
  if (s == nullptr) return XMA_ERROR_NO_MEM;
  u30sim_xma_param_u64(props->params, props->param_cnt, "MixRate", &s->mixrate);
  s->width = props->input.width;
  s->height = props->input.height;
  s->outputs = props->num_outputs;
  for (int32_t i = 0; i < s->outputs; ++i) {
    const XmaScalerInOutProperties& o = props->output[i];
    if (o.format != XMA_VCU_NV12_FMT_TYPE || !size_ok(o.width, o.height)) {
      note("refused output " + std::to_string(i) + " " + std::to_string(o.width) + "x" + std::to_string(o.height));
      // Deleting the session also frees the scaling contexts already made for earlier outputs.
      // *state is written only on full success.
      delete s;
      return XMA_ERROR_INVALID;
    }
    output& out = s->out[static_cast<size_t>(i)];
    out.width = o.width;
    out.height = o.height;
    out.sws = sws_getContext(s->width, s->height, AV_PIX_FMT_NV12, o.width, o.height, AV_PIX_FMT_NV12,
                             U30SIM_SCALER_SWS_FLAGS, nullptr, nullptr, nullptr);
    // The vectors may throw when memory runs out; the exception becomes an error code here instead
    // of leaving through the plug-in table.
    try {
      out.luma.assign(round256(o.width) * static_cast<size_t>(o.height), 0);
      // NV12 chroma has half the rows, rounded up for odd heights, with lines as long as luma. A
      // 1920x1080 output takes 2048 * 1080 bytes of luma and 2048 * 540 of chroma.
      out.chroma.assign(round256(o.width) * static_cast<size_t>((o.height + 1) / 2), 0);
    } catch (...) {
      delete s;
      return XMA_ERROR_NO_MEM;
    }
    if (out.sws == nullptr) {
      delete s;
      return XMA_ERROR;
    }
  }
  *state = s;
  return XMA_SUCCESS;
}

int32_t destroy(void* state) {
  delete static_cast<session*>(state);
  return XMA_SUCCESS;
}

int32_t send_frame(void* state, XmaFrame* frame) {
  auto* s = static_cast<session*>(state);
  if (frame == nullptr) {
    u30sim_xma_plugin_misuse("scaler send of a null frame");
    return XMA_ERROR;
  }
  if (frame->data[0].buffer == nullptr) {
    // The end marker: nothing is buffered beyond the frame not yet received.
    return s->pending ? XMA_FLUSH_AGAIN : XMA_END_OF_FILE;
  }
  // sws_scale takes arrays of plane pointers and strides; NV12 uses the first two, and the rest
  // stay null and zero.
  const uint8_t* src[4] = {};
  int src_stride[4] = {};
  void* device = nullptr;
  if (frame->data[0].buffer_type == XMA_DEVICE_BUFFER_TYPE) {
    device = frame->data[0].buffer;
    size_t size = 0;
    uint32_t stride = 0, rows = 0, w = 0, h = 0, bits = 0;
    uint8_t* host = u30sim_xvbm_buffer_host(device, &size, &stride, &rows);
    if (host == nullptr || u30sim_xvbm_buffer_geometry(device, &w, &h, &bits) == 0 ||
        u30sim_xvbm_buffer_refcount(device) <= 0) {
      u30sim_xma_plugin_misuse("scaler send of a device buffer that is not held");
      return XMA_ERROR;
    }
    // The scaling contexts were made for the session's input size and 8-bit samples, and sws_scale
    // below reads s->height rows, so the buffer must match exactly.
    if (static_cast<int32_t>(w) != s->width || static_cast<int32_t>(h) != s->height || bits != 8) {
      u30sim_xma_plugin_misuse("scaler send of a device frame of another size than the session's input");
      return XMA_ERROR;
    }
    src[0] = host;
    // Chroma follows the buffer's full row count, which need not be the picture height: with a
    // stride of 2048 and 1088 rows it starts at byte 2228224.
    src[1] = host + size_t{stride} * rows;
    src_stride[0] = src_stride[1] = static_cast<int>(stride);
  } else {
    if (frame->data[1].buffer == nullptr || frame->frame_props.linesize[0] < s->width ||
        frame->frame_props.linesize[1] < s->width) {
      u30sim_xma_plugin_misuse("scaler send of a host frame without planes or with short lines");
      return XMA_ERROR;
    }
    src[0] = static_cast<const uint8_t*>(frame->data[0].buffer);
    src[1] = static_cast<const uint8_t*>(frame->data[1].buffer);
    src_stride[0] = frame->frame_props.linesize[0];
    src_stride[1] = frame->frame_props.linesize[1];
  }
  // This is journaled, not refused: the new picture and its pts replace the ones still waiting.
  if (s->pending) note("frame scaled before the previous one was received");
  for (int32_t i = 0; i < s->outputs; ++i) {
    output& o = s->out[static_cast<size_t>(i)];
    uint8_t* dst[4] = {o.luma.data(), o.chroma.data(), nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(round256(o.width)), static_cast<int>(round256(o.width)), 0, 0};
    // Each output is scaled from the source itself, as one slice covering the full height. The
    // results live in the session, so the source is no longer needed after this loop.
    sws_scale(o.sws, src, src_stride, 0, s->height, dst, dst_stride);
  }
  s->pending = true;
  s->pending_pts = frame->pts;
  // The reference the caller added for the card goes back once the source is read.
  if (device != nullptr) xvbm_buffer_pool_entry_free(device);
  // Armed: the card keeps the scaled frame and answers that it is buffering
  // (status 1); the frame comes out at the next receive or in the drain.
  int64_t ignored = 0;
  if (u30sim_xma_plugin_enter("scl.hold", &ignored) == 1) return 1;
  return XMA_SUCCESS;
}

// Copies line by line because the two strides may differ. Only width bytes per line are written,
// so padding in the destination keeps its old content.
void copy_plane(uint8_t* dst, size_t dst_stride, const uint8_t* src, size_t src_stride, size_t width, int32_t rows) {
  for (int32_t y = 0; y < rows; ++y) std::memcpy(dst + y * dst_stride, src + y * src_stride, width);
}

int32_t recv_frame_list(void* state, XmaFrame** list) {
  auto* s = static_cast<session*>(state);
  if (!s->pending) {
    u30sim_xma_plugin_misuse("scaler receive without a frame sent");
    return XMA_ERROR;
  }
  // Device buffers allocated during this call, by output index, so that a failure at a later
  // output can undo the earlier ones.
  std::array<void*, MAX_SCALER_OUTPUTS> taken{};
  auto give_back = [&] {
    for (int32_t k = 0; k < s->outputs; ++k)
      if (taken[static_cast<size_t>(k)] != nullptr) {
        xvbm_buffer_pool_entry_free(taken[static_cast<size_t>(k)]);
        list[k]->data[0].buffer = nullptr;
      }
  };
  for (int32_t k = 0; k < s->outputs; ++k) {
    XmaFrame* rec = list[k];
    output& o = s->out[static_cast<size_t>(k)];
    if (rec == nullptr || rec->frame_props.width != o.width || rec->frame_props.height != o.height) {
      u30sim_xma_plugin_misuse("scaler receive into a frame record of another size than the output's");
      give_back();
      return XMA_ERROR;
    }
    const size_t width = static_cast<size_t>(o.width);
    // Must equal the dst_stride that send_frame scaled with, or the lines would be read askew.
    const size_t from = round256(o.width);
    const int32_t chroma_rows = (o.height + 1) / 2;
    if (rec->data[0].buffer_type == XMA_DEVICE_BUFFER_TYPE) {
      // The pool is made at the first receive into a device record and then reused; an output
      // received only into host planes never gets one.
      if (o.pool == nullptr)
        o.pool = u30sim_xvbm_pool_create(static_cast<uint32_t>(o.width), static_cast<uint32_t>(o.height), 8,
                                         u30sim_xma_device_pool_size());
      int64_t ignored = 0;
      void* buffer = (o.pool == nullptr || u30sim_xma_plugin_enter("scl.buffer", &ignored) == 1)
                         ? nullptr
                         : u30sim_xvbm_buffer_alloc(o.pool);
      if (buffer == nullptr) {
        note("no free device buffer for output " + std::to_string(k));
        give_back();
        return XMA_ERROR;
      }
      taken[static_cast<size_t>(k)] = buffer;
      size_t size = 0;
      uint32_t stride = 0, rows = 0;
      uint8_t* host = u30sim_xvbm_buffer_host(buffer, &size, &stride, &rows);
      copy_plane(host, stride, o.luma.data(), from, width, o.height);
      copy_plane(host + size_t{stride} * rows, stride, o.chroma.data(), from, width, chroma_rows);
      // The record now carries the buffer to the caller. Plane 1 is null because the chroma lies
      // in the same buffer.
      rec->data[0].buffer = buffer;
      rec->data[1].buffer = nullptr;
    } else {
      if (rec->data[0].buffer == nullptr || rec->data[1].buffer == nullptr) {
        u30sim_xma_plugin_misuse("scaler receive into a host frame without planes");
        give_back();
        return XMA_ERROR;
      }
      // One stride serves both planes. A line size of 1920 is written at 2048 bytes per line, so
      // the planes need room for that; zero or less falls back to the output width.
      const size_t stride = round256(rec->frame_props.linesize[0] > 0 ? rec->frame_props.linesize[0] : o.width);
      copy_plane(static_cast<uint8_t*>(rec->data[0].buffer), stride, o.luma.data(), from, width, o.height);
      copy_plane(static_cast<uint8_t*>(rec->data[1].buffer), stride, o.chroma.data(), from, width, chroma_rows);
    }
    rec->pts = s->pending_pts;
  }
  // Reached only when all outputs were written. After an error return the frame stays pending, and
  // a further receive can fetch it.
  s->pending = false;
  return XMA_SUCCESS;
}

// Filled by position, so the order must follow the struct's fields; the null entries are calls
// this plug-in does not provide.
const u30sim_device_plugin table = {U30SIM_DEVICE_PLUGIN_ABI, U30SIM_SCALER, "xmultiscaler", create, destroy,
                                    send_frame, nullptr, nullptr, nullptr, recv_frame_list};

}  // namespace

// C linkage and default visibility keep the symbol name plain and exported for lookup at run time.
// The table is static, so the pointer holds while the library is loaded.
extern "C" __attribute__((visibility("default"))) const u30sim_device_plugin* u30sim_device_plugin_table(void) {
  return &table;
}
