// Clips made at test time by x264 and x265 through ffmpeg (cached by name
// below U30_FIXTURE_DIR), split into access units, their decoding by plain
// libavcodec, and NV12 packing. Used by the U30 library tests and benchmark.
#ifndef U30_STREAMS_H
#define U30_STREAMS_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/command_and_files.h"

namespace u30t {

using bytes = std::vector<uint8_t>;

using qarvo_test::read_file;
using qarvo_test::run;

// A clip made once per build tree: testsrc2 through x264 or x265 with an
// access-unit delimiter before every access unit.
struct clip {
  bool hevc;
  int width, height;
  bytes data;
  std::vector<bytes> units;  // access units in start-code form, in decode order
};

inline std::vector<bytes> split_units(const bytes& data, bool hevc) {
  std::vector<bytes> out;
  size_t last = std::string::npos;
  for (size_t i = 0; i + 4 <= data.size(); ++i) {
    if (!(data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)) continue;
    uint32_t type = hevc ? (data[i + 3] >> 1) & 0x3F : data[i + 3] & 0x1F;
    if (type == (hevc ? 35u : 9u)) {
      size_t start = i > 0 && data[i - 1] == 0 ? i - 1 : i;
      if (last != std::string::npos) out.emplace_back(data.begin() + static_cast<long>(last), data.begin() + static_cast<long>(start));
      last = start;
    }
  }
  if (last != std::string::npos) out.emplace_back(data.begin() + static_cast<long>(last), data.end());
  return out;
}

inline clip make_clip(const std::string& name, bool hevc, int width, int height, int frames,
                      const std::string& codec_params, const std::string& pix_fmt = "yuv420p") {
  std::filesystem::create_directories(U30_FIXTURE_DIR);
  const std::string path = std::string(U30_FIXTURE_DIR) + "/" + name + (hevc ? ".hevc" : ".h264");
  if (!std::filesystem::exists(path)) {
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    std::string params = "aud=1" + (codec_params.empty() ? "" : ":" + codec_params);
    if (hevc) params = "log-level=error:" + params;
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=" + std::to_string(width) +
                      "x" + std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
                      " -pix_fmt " + pix_fmt + " -c:v " + (hevc ? "libx265 -x265-params " : "libx264 -x264-params ") + params +
                      " -f " + (hevc ? "hevc" : "h264") + " -y " + tmp + " 2>&1";
    std::string out;
    if (run(cmd, &out) != 0) throw std::runtime_error("encoding failed: " + cmd + "\n" + out);
    std::filesystem::rename(tmp, path);
  }
  clip c{hevc, width, height, read_file(path), {}};
  c.units = split_units(c.data, hevc);
  return c;
}

// A decoded frame as the card's 8-bit NV12, tightly packed (width bytes per
// row, the chroma rows after the luma rows).
struct nv12_frame {
  int64_t pts;
  bytes pixels;
};

inline bytes pack_nv12(const uint8_t* luma, size_t luma_stride, const uint8_t* chroma, size_t chroma_stride, int w,
                       int h) {
  bytes out;
  out.reserve(static_cast<size_t>(w) * h * 3 / 2);
  for (int y = 0; y < h; ++y) out.insert(out.end(), luma + y * luma_stride, luma + y * luma_stride + w);
  for (int y = 0; y < (h + 1) / 2; ++y)
    out.insert(out.end(), chroma + y * chroma_stride, chroma + y * chroma_stride + 2 * ((w + 1) / 2));
  return out;
}

inline bytes pack_avframe(const AVFrame* f) {
  bytes out;
  const int w = f->width, h = f->height;
  for (int y = 0; y < h; ++y) out.insert(out.end(), f->data[0] + y * f->linesize[0], f->data[0] + y * f->linesize[0] + w);
  for (int y = 0; y < (h + 1) / 2; ++y)
    for (int x = 0; x < (w + 1) / 2; ++x) {
      out.push_back(f->data[1][y * f->linesize[1] + x]);
      out.push_back(f->data[2][y * f->linesize[2] + x]);
    }
  return out;
}

// Plain libavcodec decoding of the same access units with the same pts:
// every frame in output order.
inline std::vector<nv12_frame> reference_decode(const clip& c, const std::vector<int64_t>& pts) {
  const AVCodec* codec = avcodec_find_decoder(c.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<nv12_frame> out;
  auto collect = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      out.push_back({frame->pts, pack_avframe(frame)});
      av_frame_unref(frame);
    }
  };
  for (size_t i = 0; i < c.units.size(); ++i) {
    av_new_packet(packet, static_cast<int>(c.units[i].size()));
    std::copy(c.units[i].begin(), c.units[i].end(), packet->data);
    packet->pts = pts[i];
    avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    collect();
  }
  avcodec_send_packet(ctx, nullptr);
  collect();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace u30t

#endif
