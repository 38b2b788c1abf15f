// The card stand-in's encoder device plug-in (xma_plugins/libvcu-xma-enc-plg.so):
// an encoder session that reads the settings text of its "enc_options"
// parameter and codes NV12 frames, from host planes or device buffers, with
// x264 (H.264) or x265 (HEVC). Units come out one per receive, in decode
// order, never larger than the buffer they are received into; the end frame
// drains the encoder and the end of stream is then reported.
//
// Entries tests arm with u30sim_xma_fail besides the session calls:
//   "enc.recv_size"  counted per unit handed out; an armed result r reports
//                    the unit's size as r (the bytes written stay the unit's,
//                    within the buffer)
//   "enc.drop"       counted per unit about to be handed out; armed: the card
//                    drops that unit (it never comes out) and answers try-again
#include <u30/xma.h>
#include <u30/xvbm.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "enc_core.h"
#include "u30sim/control.h"
#include "u30sim/device_plugin.h"

namespace {

using namespace u30sim_enc;

// One encoder session, made by create and handed to the caller as an opaque state pointer that
// destroy later deletes. The size is kept so that send_frame can check each picture against it.
struct session {
  std::unique_ptr<encoder_core> core;
  int width = 0;
  int height = 0;
  // Set by the first end frame. From then on send_frame refuses pictures, and recv_data answers
  // end of file instead of try again once the queue is empty.
  bool end_sent = false;
  uint64_t frames = 0;
};

void journal(const std::string& line) { u30sim_xma_plugin_journal(line.c_str()); }

// Keeps a multi-line text on one journal line: "a", a newline and "b" come out as the four
// characters a\nb.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// The first parameter of that name wins, and entries with a null name are skipped. The result
// points into the caller's array, so it is good only as long as that array is.
const XmaParameter* find_param(const XmaEncoderProperties* p, const char* name) {
  for (uint32_t i = 0; p->params != nullptr && i < p->param_cnt; ++i)
    if (p->params[i].name != nullptr && std::strcmp(p->params[i].name, name) == 0) return &p->params[i];
  return nullptr;
}

int32_t refuse(const std::string& why) {
  u30sim_xma_plugin_misuse(("encoder plug-in: " + why).c_str());
  journal("enc.create refused: " + why);
  return XMA_ERROR;
}

// Every check comes before the encoder is opened, and *state is written only on success, so a
// refused call leaves it untouched.
int32_t create(const void* props_in, void** state) {
  try {
    const auto* props = static_cast<const XmaEncoderProperties*>(props_in);
    if (props->hwencoder_type != XMA_MULTI_ENCODER_TYPE || std::strcmp(props->hwvendor_string, "MPSoC") != 0)
      return refuse("not an MPSoC multi-encoder session");
    if (props->format != XMA_VCU_NV12_FMT_TYPE || props->bits_per_pixel != 8)
      return refuse("the stand-in codes 8-bit NV12 only");
    // The limits are per side and not swapped for portrait pictures: 3840x2160 passes, 2160x3840
    // is refused for its height.
    if (props->width < 1 || props->height < 1 || props->width > 3840 || props->height > 2160)
      return refuse("size " + std::to_string(props->width) + "x" + std::to_string(props->height));
    const XmaParameter* options = find_param(props, "enc_options");
    if (options == nullptr || options->type != XMA_STRING || options->value == nullptr)
      return refuse("no enc_options parameter");
    // The parameter's value points to a pointer to the text.
    const char* text = *static_cast<char* const*>(options->value);
    // The length excludes the terminating zero: the text "a=1" must come with 3, and 4 is refused.
    if (text == nullptr || std::strlen(text) != options->length) return refuse("enc_options length differs from its text");
    // These two go only into the journal line below; the encoder configuration does not depend on
    // them.
    uint64_t hw_in = 0, latency = 0;
    u30sim_xma_param_u64(props->params, props->param_cnt, "enable_hw_in_buf", &hw_in);
    u30sim_xma_param_u64(props->params, props->param_cnt, "latency_logging", &latency);
    settings_text parsed;
    std::string error;
    encoder_config config;
    if (!parse_settings(text, parsed, error)) return refuse("settings text: " + error);
    // The profile word tells the codec, as it does on the card.
    const bool hevc = parsed["SETTINGS"]["Profile"].rfind("HEVC_", 0) == 0;
    // Looking up the profile word with operator[] inserts an empty entry when the text has none,
    // so here a missing profile appears as an empty one, with hevc false.
    if (!config_from_settings(parsed, hevc, props->width, props->height, config, error))
      return refuse("settings text: " + error);
    // The unique_ptr owns the session until the release at the end, so a refusal or an exception
    // while the journal lines are built still frees it.
    auto s = std::make_unique<session>();
    s->width = props->width;
    s->height = props->height;
    s->core = encoder_core::open(config, error);
    if (!s->core) return refuse("encoder: " + error);
    journal("enc.create " + std::string(hevc ? "hevc " : "h264 ") + std::to_string(props->width) + "x" +
            std::to_string(props->height) + " params=" + std::to_string(props->param_cnt) +
            " enable_hw_in_buf=" + std::to_string(hw_in) + " latency_logging=" + std::to_string(latency) +
            " device=" + std::to_string(props->dev_index) + " cu=" + std::to_string(props->cu_index) +
            " channel=" + std::to_string(props->channel_id) + " ddr=" + std::to_string(props->ddr_bank_index));
    journal("enc.options " + escaped(text));
    *state = s.release();
    return XMA_SUCCESS;
  } catch (...) {
    return XMA_ERROR_NO_MEM;
  }
}

int32_t destroy(void* state) {
  // Units not yet received go with the session.
  delete static_cast<session*>(state);
  return XMA_SUCCESS;
}

int32_t send_frame(void* state, XmaFrame* frame) {
  auto* s = static_cast<session*>(state);
  try {
    if (frame == nullptr) return XMA_ERROR;
    // A null first plane ends the stream just as the last-frame flag does, so this test must come
    // before the buffer type is looked at.
    if (frame->is_last_frame || frame->data[0].buffer == nullptr) {
      if (!s->end_sent) {
        // Set before draining, so the drain runs at most once; a repeated end frame just returns
        // success.
        s->end_sent = true;
        if (!s->core->drain()) return XMA_ERROR;
        journal("enc.end frames=" + std::to_string(s->frames) + " pending=" + std::to_string(s->core->pending()));
      }
      return XMA_SUCCESS;
    }
    if (s->end_sent) {
      u30sim_xma_plugin_misuse("encoder plug-in: a frame after the end of stream");
      return XMA_ERROR;
    }
    const uint8_t* luma = nullptr;
    const uint8_t* chroma = nullptr;
    int luma_stride = 0, chroma_stride = 0;
    void* device = nullptr;
    if (frame->data[0].buffer_type == XMA_DEVICE_BUFFER_TYPE) {
      device = frame->data[0].buffer;
      size_t size = 0;
      uint32_t stride = 0, rows = 0;
      uint8_t* host = u30sim_xvbm_buffer_host(device, &size, &stride, &rows);
      uint32_t w = 0, h = 0, bits = 0;
      // A pool larger than the session is accepted, a smaller one is not. The reference count must
      // be at least 1, since 0 means the buffer is back in its pool and -1 that it is unknown.
      if (host == nullptr || !u30sim_xvbm_buffer_geometry(device, &w, &h, &bits) || static_cast<int>(w) < s->width ||
          static_cast<int>(h) < s->height || u30sim_xvbm_buffer_refcount(device) < 1) {
        u30sim_xma_plugin_misuse("encoder plug-in: a device frame without a live buffer of the session's size");
        return XMA_ERROR;
      }
      luma = host;
      // Chroma starts after the allocated rows, not after the picture height. For 1920x1080 the
      // stride is 2048 and the rows 1088, so the offset is 2048 * 1088 = 2228224 bytes.
      chroma = host + static_cast<size_t>(stride) * rows;
      luma_stride = chroma_stride = static_cast<int>(stride);
    } else if (frame->data[0].buffer_type == XMA_HOST_BUFFER_TYPE) {
      luma = static_cast<const uint8_t*>(frame->data[0].buffer);
      chroma = static_cast<const uint8_t*>(frame->data[1].buffer);
      luma_stride = frame->frame_props.linesize[0];
      chroma_stride = frame->frame_props.linesize[1];
      // Host frames must match the session's size exactly. The chroma stride has the same lower
      // bound as luma because NV12 interleaves its two half-width components: 1920 pixels need 960
      // pairs, again 1920 bytes.
      if (chroma == nullptr || luma_stride < s->width || chroma_stride < s->width || frame->frame_props.width != s->width ||
          frame->frame_props.height != s->height) {
        u30sim_xma_plugin_misuse("encoder plug-in: a host frame without both planes at the session's size");
        return XMA_ERROR;
      }
    } else {
      u30sim_xma_plugin_misuse("encoder plug-in: a frame of no buffer type");
      return XMA_ERROR;
    }
    // On failure the device reference is not dropped here and the frame is not counted.
    if (!s->core->encode(luma, luma_stride, chroma, chroma_stride, frame->pts)) return XMA_ERROR;
    ++s->frames;
    // The card's reference on a device frame is dropped once the frame is taken.
    if (device != nullptr) xvbm_buffer_pool_entry_free(device);
    // Both results mean the frame was taken; the second says that no unit is ready to receive yet.
    return s->core->pending() > 0 ? XMA_SUCCESS : XMA_SEND_MORE_DATA;
  } catch (...) {
    return XMA_ERROR_NO_MEM;
  }
}

int32_t recv_data(void* state, XmaDataBuffer* data, int32_t* data_size) {
  auto* s = static_cast<session*>(state);
  if (data == nullptr || data_size == nullptr) return XMA_ERROR;
  *data_size = 0;
  try {
    if (s->core->pending() == 0) return s->end_sent ? XMA_END_OF_FILE : XMA_TRY_AGAIN;
    if (data->data.buffer == nullptr || data->alloc_size <= 0) {
      u30sim_xma_plugin_misuse("encoder plug-in: a receive without a buffer");
      return XMA_ERROR;
    }
    coded_unit unit;
    s->core->pop(unit);
    int64_t ignored = 0;
    if (u30sim_xma_plugin_enter("enc.drop", &ignored)) {
      journal("enc.recv dropped the unit of pts " + std::to_string(unit.pts) + " as armed");
      return XMA_TRY_AGAIN;
    }
    if (unit.bytes.size() > static_cast<size_t>(data->alloc_size)) {
      journal("enc.recv dropped a unit of " + std::to_string(unit.bytes.size()) + " bytes: the buffer holds " +
              std::to_string(data->alloc_size));
      return XMA_ERROR;
    }
    std::memcpy(data->data.buffer, unit.bytes.data(), unit.bytes.size());
    data->pts = static_cast<int32_t>(static_cast<uint32_t>(unit.pts));
    *data_size = static_cast<int32_t>(unit.bytes.size());
    int64_t armed = 0;
    if (u30sim_xma_plugin_enter("enc.recv_size", &armed)) *data_size = static_cast<int32_t>(armed);
    return XMA_SUCCESS;
  } catch (...) {
    return XMA_ERROR_NO_MEM;
  }
}

// Filled by position, so the order must follow the declaration of u30sim_device_plugin.
const u30sim_device_plugin k_plugin = {
    U30SIM_DEVICE_PLUGIN_ABI, U30SIM_ENCODER, "vcu-xma-enc-plg", create, destroy, send_frame, nullptr, nullptr, recv_data,
    nullptr};

}  // namespace

// C linkage keeps the symbol name unmangled for lookup by name, and the table has static storage,
// so the pointer stays valid while the library is loaded.
extern "C" __attribute__((visibility("default"))) const u30sim_device_plugin* u30sim_device_plugin_table(void) {
  return &k_plugin;
}
