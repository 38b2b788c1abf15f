// The card's decoder plug-in (xma_plugins/libvcu-xma-dec-plg.so) of the
// stand-in: H.264 and H.265 in Annex-B form decoded for real by libavcodec
// into the card's NV12 layouts, written into the host planes of the frame
// record it is given, or into device buffers of a pool of its own (one
// buffer in plane 0). A unit is complete when the card has taken all of it;
// end of stream drains every frame, and data is accepted again afterwards.
// The card decodes 4:2:0 only: a stream of another chroma format is refused
// at its first frame, and the session answers XMA_ERROR from then on.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}
#include <u30/xvbm.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "u30sim/control.h"
#include "u30sim/device_plugin.h"

namespace {

constexpr int32_t max_side = 3840;
constexpr int64_t max_pixels = 8294400;
constexpr size_t max_ready = 8;  // decoded frames held before the card says try again

struct decoded {
  AVFrame* frame;
  int64_t pts;
};

struct session {
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  std::vector<uint8_t> pending;  // the unit being taken
  int64_t pending_pts = 0;
  bool pending_open = false;
  std::deque<decoded> ready;
  bool draining = false;  // end marker seen, not yet all received
  bool drained = false;   // every frame of the stream received
  bool zero_copy = false;
  uint32_t bitdepth = 8;
  int32_t width = 0;
  int32_t height = 0;
  void* pool = nullptr;
  bool size_reported = false;
  bool h264 = false;
  int32_t sps_chroma_format = -1;  // H.264: chroma_format_idc of the last SPS sent; -1 none read
  bool refused = false;            // a frame not in 4:2:0 was decoded

  ~session() {
    for (auto& d : ready) av_frame_free(&d.frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }
};

void note(const std::string& line) { u30sim_xma_plugin_journal(("dec-plg " + line).c_str()); }

bool armed(const char* entry, int64_t* result) { return u30sim_xma_plugin_enter(entry, result) == 1; }

// chroma_format_idc of an H.264 SPS NAL unit (header byte first), or -1 when
// the unit is too short to tell. libavcodec hands 4:0:0 H.264 out as 4:2:0
// with neutral chroma, so the card reads the SPS itself.
int32_t h264_sps_chroma_format(const uint8_t* nal, size_t size) {
  uint8_t rbsp[32];
  size_t n = 0;
  for (size_t i = 1, zeros = 0; i < size && n < sizeof rbsp; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp[n++] = nal[i];
  }
  size_t bit = 24;  // past profile_idc, the constraint flags and level_idc
  auto ue = [&]() -> int64_t {
    int zeros = 0;
    for (;; ++zeros) {
      if (bit >= n * 8 || zeros > 31) return -1;
      const bool one = (rbsp[bit / 8] >> (7 - bit % 8)) & 1;
      ++bit;
      if (one) break;
    }
    int64_t value = 0;
    for (int k = 0; k < zeros; ++k, ++bit) {
      if (bit >= n * 8) return -1;
      value = (value << 1) | ((rbsp[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return (int64_t{1} << zeros) - 1 + value;
  };
  if (n < 3 || ue() < 0) return -1;  // seq_parameter_set_id
  static const uint8_t with_chroma[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(with_chroma), std::end(with_chroma), rbsp[0]) == std::end(with_chroma)) return 1;
  const int64_t chroma = ue();
  return chroma < 0 || chroma > 3 ? -1 : static_cast<int32_t>(chroma);
}

// Notes the chroma format of every H.264 SPS in a unit in start-code form.
void read_h264_sps(session* s, const std::vector<uint8_t>& unit) {
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    const size_t start = i + 3;
    if ((unit[start] & 0x1F) != 7) continue;
    size_t end = start;
    while (end + 2 < unit.size() && !(unit[end] == 0 && unit[end + 1] == 0 && unit[end + 2] <= 1)) ++end;
    if (end + 2 >= unit.size()) end = unit.size();
    const int32_t chroma = h264_sps_chroma_format(unit.data() + start, end - start);
    if (chroma >= 0) s->sps_chroma_format = chroma;
  }
}

// Planar 4:2:0 YUV, the one layout the card decodes.
bool card_decodes(const session* s, const AVFrame* f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if (d == nullptr || d->nb_components != 3 || (d->flags & AV_PIX_FMT_FLAG_RGB) || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) ||
      d->log2_chroma_w != 1 || d->log2_chroma_h != 1) {
    return false;
  }
  return !s->h264 || s->sps_chroma_format < 0 || s->sps_chroma_format == 1;
}

// Every frame libavcodec has ready goes to the ready queue; the first frame
// that is not 4:2:0 makes the card refuse the stream.
int32_t collect(session* s) {
  for (;;) {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return XMA_ERROR_NO_MEM;
    int rc = avcodec_receive_frame(s->codec, frame);
    if (rc != 0) {
      av_frame_free(&frame);
      if (rc == AVERROR_EOF) {
        s->drained = true;
        return XMA_SUCCESS;
      }
      return rc == AVERROR(EAGAIN) ? XMA_SUCCESS : XMA_ERROR;
    }
    if (!card_decodes(s, frame)) {
      const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
      note(std::string("stream refused at its first frame: not 4:2:0 (") + (name ? name : "unknown") +
           (s->h264 ? ", SPS chroma_format_idc " + std::to_string(s->sps_chroma_format) : std::string()) + ")");
      av_frame_free(&frame);
      s->refused = true;
      return XMA_ERROR;
    }
    try {
      s->ready.push_back({frame, frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp});
    } catch (...) {
      av_frame_free(&frame);
      return XMA_ERROR_NO_MEM;
    }
  }
}

int32_t submit_pending(session* s) {
  if (!s->pending_open) return XMA_SUCCESS;
  s->pending_open = false;
  if (s->pending.empty()) return XMA_SUCCESS;
  if (s->h264) read_h264_sps(s, s->pending);
  if (av_new_packet(s->packet, static_cast<int>(s->pending.size())) != 0) return XMA_ERROR_NO_MEM;
  std::memcpy(s->packet->data, s->pending.data(), s->pending.size());
  s->packet->pts = s->pending_pts;
  s->packet->dts = AV_NOPTS_VALUE;
  s->pending.clear();
  int rc = avcodec_send_packet(s->codec, s->packet);
  av_packet_unref(s->packet);
  // A unit libavcodec cannot use is the stream's fault, not the session's:
  // the card drops it and goes on, as a hardware decoder does.
  if (rc != 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) return XMA_ERROR;
  if (rc == AVERROR_INVALIDDATA) note("unit refused by the decoder, dropped");
  return collect(s);
}

int32_t create(const void* props_in, void** state) {
  auto* props = static_cast<const XmaDecoderProperties*>(props_in);
  uint64_t codec_type = 0, zero_copy = 0, bitdepth = 8, chroma = 420;
  if (u30sim_xma_param_u64(props->params, props->param_cnt, "codec_type", &codec_type) != 0 ||
      u30sim_xma_param_u64(props->params, props->param_cnt, "zero_copy", &zero_copy) != 0 ||
      u30sim_xma_param_u64(props->params, props->param_cnt, "bitdepth", &bitdepth) != 0) {
    u30sim_xma_plugin_misuse("decoder session without codec_type, zero_copy or bitdepth");
    return XMA_ERROR_INVALID;
  }
  u30sim_xma_param_u64(props->params, props->param_cnt, "chroma_mode", &chroma);
  if (codec_type > 1 || zero_copy > 1 || chroma != 420 || bitdepth == 0) {
    u30sim_xma_plugin_misuse("decoder session with unknown codec_type, zero_copy, chroma_mode or bitdepth");
    return XMA_ERROR_INVALID;
  }
  if (props->width <= 0 || props->height <= 0 || props->width > max_side || props->height > max_side ||
      int64_t{props->width} * props->height > max_pixels) {
    note("refused size " + std::to_string(props->width) + "x" + std::to_string(props->height));
    return XMA_ERROR_INVALID;
  }
  auto* s = new (std::nothrow) session();
  if (s == nullptr) return XMA_ERROR_NO_MEM;
  s->zero_copy = zero_copy == 1;
  s->h264 = codec_type == 0;
  s->bitdepth = bitdepth == 10 ? 10 : 8;
  s->width = props->width;
  s->height = props->height;
  const AVCodec* codec = avcodec_find_decoder(codec_type == 0 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  s->codec = codec ? avcodec_alloc_context3(codec) : nullptr;
  s->packet = av_packet_alloc();
  if (s->codec == nullptr || s->packet == nullptr) {
    delete s;
    return XMA_ERROR_NO_MEM;
  }
  s->codec->thread_count = static_cast<int>(u30sim_xma_decoder_threads());
  if (avcodec_open2(s->codec, codec, nullptr) != 0) {
    delete s;
    return XMA_ERROR;
  }
  if (s->zero_copy) {
    s->pool = u30sim_xvbm_pool_create(static_cast<uint32_t>(s->width), static_cast<uint32_t>(s->height), s->bitdepth,
                                      u30sim_xma_device_pool_size());
    if (s->pool == nullptr) {
      delete s;
      return XMA_ERROR_NO_MEM;
    }
  }
  *state = s;
  return XMA_SUCCESS;
}

int32_t destroy(void* state) {
  delete static_cast<session*>(state);
  return XMA_SUCCESS;
}

int32_t send_data(void* state, XmaDataBuffer* data, int32_t* used) {
  auto* s = static_cast<session*>(state);
  *used = 0;
  if (s->refused) return XMA_ERROR;
  const uint8_t* bytes = static_cast<const uint8_t*>(data->data.buffer);
  if (bytes == nullptr || data->alloc_size <= 0) {
    if (data->is_eof == 0) return XMA_SUCCESS;  // an empty record: nothing to take
    if (!s->draining && !s->drained) {
      int32_t status = submit_pending(s);
      if (status != XMA_SUCCESS) return status;
      avcodec_send_packet(s->codec, nullptr);
      s->draining = true;
      return collect(s);
    }
    return XMA_SUCCESS;
  }
  if (s->draining || s->drained) {
    // New data after an end of stream: the card starts over.
    if (!s->drained || !s->ready.empty()) return XMA_TRY_AGAIN;
    avcodec_flush_buffers(s->codec);
    s->draining = s->drained = false;
  }
  if (s->ready.size() >= max_ready) return XMA_TRY_AGAIN;
  int32_t take = data->alloc_size;
  int64_t limit = 0;
  if (armed("dec.take", &limit) && limit >= 0 && limit < take) take = static_cast<int32_t>(limit);
  if (take == 0) return XMA_SUCCESS;
  if (!s->pending_open) {
    s->pending_open = true;
    s->pending_pts = data->pts;
    if (data->pts == -1) u30sim_xma_plugin_misuse("decoder unit begun without a pts");
  }
  try {
    s->pending.insert(s->pending.end(), bytes, bytes + take);
  } catch (...) {
    return XMA_ERROR_NO_MEM;
  }
  *used = take;
  // A card that misreports what it took: the bytes are taken, the count is the armed one.
  int64_t reported = 0;
  if (armed("dec.used", &reported)) *used = static_cast<int32_t>(reported);
  // The whole of what was offered is the end of the unit.
  if (take == data->alloc_size) return submit_pending(s);
  return XMA_SUCCESS;
}

// Writes one decoded frame as the card's NV12 (8-bit) or NV12 10LE32 into
// luma and chroma planes of the given stride, clipped to the session's size.
void write_nv12(const session* s, const AVFrame* f, uint8_t* luma, uint8_t* chroma, size_t stride) {
  const int w = std::min(f->width, s->width);
  const int h = std::min(f->height, s->height);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const bool high = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format))->comp[0].depth > 8;
  if (s->bitdepth != 10) {
    for (int y = 0; y < h; ++y) {
      uint8_t* out = luma + y * stride;
      if (!high) {
        std::memcpy(out, f->data[0] + y * f->linesize[0], static_cast<size_t>(w));
      } else {
        const uint16_t* in = reinterpret_cast<const uint16_t*>(f->data[0] + y * f->linesize[0]);
        for (int x = 0; x < w; ++x) out[x] = static_cast<uint8_t>(in[x] >> 2);
      }
    }
    for (int y = 0; y < ch; ++y) {
      uint8_t* out = chroma + y * stride;
      if (!high) {
        const uint8_t* u = f->data[1] + y * f->linesize[1];
        const uint8_t* v = f->data[2] + y * f->linesize[2];
        for (int x = 0; x < cw; ++x) {
          out[2 * x] = u[x];
          out[2 * x + 1] = v[x];
        }
      } else {
        const uint16_t* u = reinterpret_cast<const uint16_t*>(f->data[1] + y * f->linesize[1]);
        const uint16_t* v = reinterpret_cast<const uint16_t*>(f->data[2] + y * f->linesize[2]);
        for (int x = 0; x < cw; ++x) {
          out[2 * x] = static_cast<uint8_t>(u[x] >> 2);
          out[2 * x + 1] = static_cast<uint8_t>(v[x] >> 2);
        }
      }
    }
    return;
  }
  // 10LE32: three 10-bit samples in the low 30 bits of each 32-bit word.
  auto sample = [&](int plane, int x, int y) -> uint32_t {
    if (high) return reinterpret_cast<const uint16_t*>(f->data[plane] + y * f->linesize[plane])[x] & 0x3FF;
    return uint32_t{f->data[plane][y * f->linesize[plane] + x]} << 2;
  };
  for (int y = 0; y < h; ++y) {
    uint32_t* out = reinterpret_cast<uint32_t*>(luma + y * stride);
    for (int x = 0; x < w; x += 3) {
      uint32_t word = 0;
      for (int k = 0; k < 3 && x + k < w; ++k) word |= sample(0, x + k, y) << (10 * k);
      out[x / 3] = word;
    }
  }
  for (int y = 0; y < ch; ++y) {
    uint32_t* out = reinterpret_cast<uint32_t*>(chroma + y * stride);
    const int samples = 2 * cw;
    for (int i = 0; i < samples; i += 3) {
      uint32_t word = 0;
      for (int k = 0; k < 3 && i + k < samples; ++k) {
        int n = i + k;
        word |= sample(n % 2 == 0 ? 1 : 2, n / 2, y) << (10 * k);
      }
      out[i / 3] = word;
    }
  }
}

int32_t recv_frame(void* state, XmaFrame* frame) {
  auto* s = static_cast<session*>(state);
  if (s->refused) return XMA_ERROR;
  if (s->ready.empty()) {
    if (s->drained) return XMA_END_OF_FILE;
    return XMA_TRY_AGAIN;
  }
  decoded& next = s->ready.front();
  const AVFrame* f = next.frame;
  if ((f->width != s->width || f->height != s->height) && !s->size_reported) {
    s->size_reported = true;
    note("stream size " + std::to_string(f->width) + "x" + std::to_string(f->height) + " differs from the session's");
  }
  if (s->zero_copy) {
    int64_t ignored = 0;
    void* buffer = armed("dec.buffer", &ignored) ? nullptr : u30sim_xvbm_buffer_alloc(s->pool);
    if (buffer == nullptr) return XMA_TRY_AGAIN;  // no free buffer: the frame waits
    size_t size = 0;
    uint32_t stride = 0, rows = 0;
    uint8_t* host = u30sim_xvbm_buffer_host(buffer, &size, &stride, &rows);
    write_nv12(s, f, host, host + size_t{stride} * rows, stride);
    frame->data[0].buffer_type = XMA_DEVICE_BUFFER_TYPE;
    frame->data[0].buffer = buffer;
    frame->data[1].buffer_type = XMA_DEVICE_BUFFER_TYPE;
    frame->data[1].buffer = nullptr;
  } else {
    if (frame->data[0].buffer == nullptr || frame->data[1].buffer == nullptr ||
        frame->data[0].buffer_type != XMA_HOST_BUFFER_TYPE) {
      u30sim_xma_plugin_misuse("decoder receive into a host frame without planes");
      return XMA_ERROR;
    }
    if (s->bitdepth == 10) {
      u30sim_xma_plugin_misuse("decoder receive of a 10-bit frame into host planes");
      return XMA_ERROR;
    }
    const size_t stride = (static_cast<size_t>(s->width) + 255) & ~size_t{255};
    write_nv12(s, f, static_cast<uint8_t*>(frame->data[0].buffer), static_cast<uint8_t*>(frame->data[1].buffer), stride);
  }
  // The pts went in as a 32-bit value; it comes back sign-extended.
  frame->pts = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(next.pts)));
  frame->frame_props.width = s->width;
  frame->frame_props.height = s->height;
  av_frame_free(&next.frame);
  s->ready.pop_front();
  return XMA_SUCCESS;
}

const u30sim_device_plugin table = {U30SIM_DEVICE_PLUGIN_ABI, U30SIM_DECODER, "vcu-xma-dec-plg", create, destroy,
                                    nullptr, send_data, recv_frame, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) const u30sim_device_plugin* u30sim_device_plugin_table(void) {
  return &table;
}
