// Test pictures and the independent reader of the encoder tests: a moving
// NV12 pattern generated per frame, and libavcodec decoding of access units
// in start-code form with the decoded pictures compared by PSNR.
#ifndef XVCU_ENC_PICTURE_SUPPORT_H
#define XVCU_ENC_PICTURE_SUPPORT_H

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace enc_test {

// One NV12 picture with strides of the caller's choice.
struct nv12 {
  int width = 0, height = 0, luma_stride = 0, chroma_stride = 0;
  std::vector<uint8_t> luma, chroma;
};

// A smooth moving pattern: gradients and a bright block that travels, so
// motion search and B-frames have work and PSNR means something.
inline nv12 pattern(int width, int height, int index, int stride = 0) {
  nv12 p;
  p.width = width;
  p.height = height;
  p.luma_stride = p.chroma_stride = stride > 0 ? stride : width;
  p.luma.assign(static_cast<size_t>(p.luma_stride) * height, 0);
  p.chroma.assign(static_cast<size_t>(p.chroma_stride) * ((height + 1) / 2), 0);
  const int bx = (index * 3) % (width > 16 ? width - 16 : 1), by = (index * 2) % (height > 16 ? height - 16 : 1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int v = (x * 2 + y + index * 2) & 0xFF;
      if (x >= bx && x < bx + 16 && y >= by && y < by + 16) v = 235;
      p.luma[static_cast<size_t>(y) * p.luma_stride + x] = static_cast<uint8_t>(16 + v * 219 / 255);
    }
  for (int y = 0; y < (height + 1) / 2; ++y)
    for (int x = 0; x < (width + 1) / 2; ++x) {
      p.chroma[static_cast<size_t>(y) * p.chroma_stride + 2 * x] = static_cast<uint8_t>(128 + ((x + index) % 32) - 16);
      p.chroma[static_cast<size_t>(y) * p.chroma_stride + 2 * x + 1] = static_cast<uint8_t>(128 + ((y - index) % 32));
    }
  return p;
}

inline double psnr_luma(const nv12& ref, const uint8_t* plane, int stride) {
  double sum = 0;
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) {
      double d = double(ref.luma[static_cast<size_t>(y) * ref.luma_stride + x]) - plane[static_cast<size_t>(y) * stride + x];
      sum += d * d;
    }
  double mse = sum / (double(ref.width) * ref.height);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct decoded {
  int64_t pts;
  double psnr;
  int width, height;
};

// Decodes access units in start-code form; each picture's luma is compared
// with the source picture of its pts (an index into `sources`).
class decoder {
 public:
  explicit decoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) throw std::runtime_error("no decoder");
    m_ctx = avcodec_alloc_context3(codec);
    m_ctx->thread_count = 1;
    if (avcodec_open2(m_ctx, codec, nullptr) < 0) throw std::runtime_error("avcodec_open2");
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
  }
  ~decoder() {
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_ctx);
  }

  // False when libavcodec refuses the unit.
  bool send(const uint8_t* data, size_t size, int64_t pts, int64_t dts) {
    if (av_new_packet(m_packet, static_cast<int>(size)) < 0) return false;
    std::memcpy(m_packet->data, data, size);
    m_packet->pts = pts;
    m_packet->dts = dts;
    int r = avcodec_send_packet(m_ctx, m_packet);
    av_packet_unref(m_packet);
    return r >= 0 && drain_frames();
  }
  bool finish() {
    avcodec_send_packet(m_ctx, nullptr);
    return drain_frames();
  }

  std::vector<nv12>* sources = nullptr;
  std::vector<decoded> pictures;
  AVCodecContext* context() { return m_ctx; }
  // Fields of the last picture.
  int color_primaries = 0, color_trc = 0, colorspace = 0;
  AVRational sar{0, 1};

 private:
  bool drain_frames() {
    while (true) {
      int r = avcodec_receive_frame(m_ctx, m_frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      decoded d{m_frame->pts, 0.0, m_frame->width, m_frame->height};
      if (sources && m_frame->pts >= 0 && static_cast<size_t>(m_frame->pts) < sources->size())
        d.psnr = psnr_luma((*sources)[static_cast<size_t>(m_frame->pts)], m_frame->data[0], m_frame->linesize[0]);
      color_primaries = m_frame->color_primaries;
      color_trc = m_frame->color_trc;
      colorspace = m_frame->colorspace;
      sar = m_frame->sample_aspect_ratio;
      pictures.push_back(d);
      av_frame_unref(m_frame);
    }
  }

  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_packet = nullptr;
};

// NAL units of a start-code access unit: (type, offset of the header, start code length).
struct nal_info {
  int type;
  size_t offset;
  int start_code;
};

inline std::vector<nal_info> nal_units(const uint8_t* d, size_t n, bool hevc) {
  std::vector<nal_info> out;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      int code = (i > 0 && d[i - 1] == 0) ? 4 : 3;
      int type = hevc ? (d[i + 3] >> 1) & 0x3F : d[i + 3] & 0x1F;
      out.push_back({type, i + 3, code});
      i += 2;
    }
  }
  return out;
}

}  // namespace enc_test

#endif
