// End-to-end helpers of the U30 plug-in tests: MP4 clips made at test time by
// x264/x265 (through ffmpeg) and demuxed by libavformat into their decoder
// configuration record and length-prefixed access units, H.264 units
// re-wrapped with another length size, plain libavcodec decoding as the
// reference, and the U30 decoder plug-in loaded by path and driven as the
// transcoder host drives it.
#ifndef U30_TEST_CLIPS_H
#define U30_TEST_CLIPS_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "u30_plugins.h"
#include "qarvo/plugin_video_u30.h"
#include "u30_test_env.h"
#include "xvcu_buffer_tracker.h"

namespace u30clips {

using bytes = std::vector<uint8_t>;

struct Packet {
  bytes data;  // NAL units behind big-endian lengths
  int64_t ptsMs;
  bool key;
};

struct Mp4Clip {
  bool hevc = false;
  int width = 0, height = 0;
  unsigned lengthSize = 4;
  bytes extradata;  // the decoder configuration record
  std::vector<Packet> packets;
};

inline std::string fixtureDir() {
  std::string dir = U30_FIXTURE_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

// testsrc2 through x264 or x265 into MP4, once per build tree. H.264 clips
// lose their SEI units, so that small slices make every unit short.
inline std::string makeMp4(const std::string& name, bool hevc, const std::string& size, const std::string& params,
                           int frames, const std::string& pixFmt = "yuv420p") {
  const std::string path = fixtureDir() + "/" + name + ".mp4";
  if (std::filesystem::exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid()) + ".mp4";
  std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=" + size +
                    ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt " + pixFmt + " ";
  if (hevc) {
    cmd += "-c:v libx265 -x265-params log-level=error" + (params.empty() ? "" : ":" + params);
  } else {
    cmd += "-c:v libx264 -x264-params " + (params.empty() ? std::string("bframes=0") : params) +
           " -bsf:v filter_units=remove_types=6";
  }
  cmd += " -f mp4 -y " + tmp + " 2>&1";
  std::string out;
  if (u30t::run(cmd, &out) != 0) throw std::runtime_error("encoding failed: " + cmd + "\n" + out);
  std::filesystem::rename(tmp, path);
  return path;
}

inline Mp4Clip demux(const std::string& path) {
  Mp4Clip clip;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("cannot open " + path);
  avformat_find_stream_info(fmt, nullptr);
  const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVStream* st = fmt->streams[index];
  clip.hevc = st->codecpar->codec_id == AV_CODEC_ID_HEVC;
  clip.width = st->codecpar->width;
  clip.height = st->codecpar->height;
  clip.extradata.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == index) {
      clip.packets.push_back({bytes(pkt->data, pkt->data + pkt->size),
                              av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000}),
                              (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return clip;
}

// The same H.264 clip with lengthSize-byte length fields (record and units).
inline Mp4Clip rewrap(const Mp4Clip& in, unsigned lengthSize) {
  Mp4Clip out = in;
  out.lengthSize = lengthSize;
  out.extradata[4] = static_cast<uint8_t>(0xFC | (lengthSize - 1));
  for (Packet& p : out.packets) {
    bytes body;
    for (size_t pos = 0; pos + 4 <= p.data.size();) {
      const size_t n = (size_t{p.data[pos]} << 24) | (size_t{p.data[pos + 1]} << 16) | (size_t{p.data[pos + 2]} << 8) |
                       p.data[pos + 3];
      if (lengthSize < 4 && n >> (8 * lengthSize)) throw std::runtime_error("a unit does not fit its length field");
      for (unsigned k = lengthSize; k-- > 0;) body.push_back(static_cast<uint8_t>(n >> (8 * k)));
      body.insert(body.end(), p.data.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                  p.data.begin() + static_cast<std::ptrdiff_t>(pos + 4 + n));
      pos += 4 + n;
    }
    p.data = body;
  }
  return out;
}

// A frame in output order: timecode, type, size and the NV12 pixels packed.
struct Frame {
  int64_t timecode;
  uint32_t frameType;
  int width, height;
  bytes nv12;
};

inline uint32_t frameTypeOf(AVPictureType t) {
  return t == AV_PICTURE_TYPE_I ? 1 : t == AV_PICTURE_TYPE_B ? 3 : t == AV_PICTURE_TYPE_P ? 2 : 0;
}

// Plain libavcodec decoding of the clip from its record (always in its
// original 4-byte form, which libavcodec reads as well).
inline std::vector<Frame> referenceDecode(const Mp4Clip& clip) {
  const AVCodec* codec = avcodec_find_decoder(clip.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(clip.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(clip.extradata.begin(), clip.extradata.end(), ctx->extradata);
  ctx->extradata_size = static_cast<int>(clip.extradata.size());
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<Frame> out;
  auto collect = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      out.push_back({frame->pts, frameTypeOf(frame->pict_type), frame->width, frame->height, u30t::pack_avframe(frame)});
      av_frame_unref(frame);
    }
  };
  for (const Packet& p : clip.packets) {
    av_new_packet(pkt, static_cast<int>(p.data.size()));
    std::copy(p.data.begin(), p.data.end(), pkt->data);
    pkt->pts = p.ptsMs;
    if (p.key) pkt->flags |= AV_PKT_FLAG_KEY;
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    collect();
  }
  avcodec_send_packet(ctx, nullptr);
  collect();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// The NV12 pixels behind an "HN12" handle, read through the card stand-in.
inline bytes deviceFramePixels(void* handle, int width, int height) {
  auto* object = static_cast<xvcu_xma_buffer_opaque*>(static_cast<xvcu_opaque_object*>(handle));
  XmaFrame* frame = object ? object->get_object() : nullptr;
  if (!frame || !frame->data[0].buffer) return {};
  size_t size = 0;
  uint32_t stride = 0, rows = 0;
  uint8_t* host = u30sim_xvbm_buffer_host(frame->data[0].buffer, &size, &stride, &rows);
  if (!host) return {};
  return u30t::pack_nv12(host, stride, host + size_t{stride} * rows, stride, width, height);
}

// The decoder plug-in of this build, looked up by name as the host does.
struct DecoderPlugin : qarvo::host::U30DecoderExports {
  DecoderPlugin() : U30DecoderExports(U30_DECODER_PLUGIN) {}
};

// Decodes a whole clip as the host does: record, then per unit addFrame and
// decode2 (reading out every ready frame), then flushes until no frame comes.
// onFrame gets each frame record right after getFrameBuffer; it owns an
// "HN12" handle from then on. Without sawError no decode2 may report the
// error flag; with it, whether one did is stored there.
inline void decodeClip(DecoderPlugin& p, const Mp4Clip& clip, PluginVideoFourCC fourcc,
                       const std::map<int64_t, uint32_t>& typeByPts,
                       const std::function<void(const PluginVideoFrameBuffer&)>& onFrame, bool* sawError = nullptr) {
  PluginVideoHandle h = nullptr;
  ASSERT_EQ(p.create(&h), 0);
  ASSERT_EQ(p.setGPUID(h, u30t::reservation), 0);
  ASSERT_EQ(p.setParameter(h, U30DecoderParameterId_Codec, clip.hevc ? 12 : 7), 0);
  ASSERT_EQ(p.setParameter(h, U30DecoderParameterId_FourCC, fourcc), 0);
  ASSERT_EQ(p.initialize(h), 0);
  ASSERT_EQ(p.decodeCodecConfig(h, clip.extradata.data(), 0, static_cast<uint32_t>(clip.extradata.size())), 0);
  auto readOut = [&](uint32_t flags) {
    if (!(flags & U30D_FLAG_FRAME_READY)) return false;
    PluginVideoFrameBuffer f{};
    EXPECT_EQ(p.getFrameBuffer(h, &f), 0);
    onFrame(f);
    return true;
  };
  for (const Packet& pk : clip.packets) {
    auto t = typeByPts.find(pk.ptsMs);
    const uint32_t type = pk.key ? 1 : t == typeByPts.end() ? 0 : t->second;
    EXPECT_EQ(p.addFrame(h, pk.data.data(), 0, static_cast<uint32_t>(pk.data.size()), pk.ptsMs, type), 0);
    uint32_t flags = 0;
    EXPECT_EQ(p.decode2(h, &flags, false), 0);
    if (sawError) {
      *sawError |= (flags & U30D_FLAG_ERROR) != 0;
    } else {
      EXPECT_EQ(flags & U30D_FLAG_ERROR, 0u) << "unit at " << pk.ptsMs;
    }
    readOut(flags);
  }
  for (int guard = 0; guard < 1000; ++guard) {
    uint32_t flags = 0;
    EXPECT_EQ(p.decode2(h, &flags, true), 0);
    if (sawError) *sawError |= (flags & U30D_FLAG_ERROR) != 0;
    if (!readOut(flags)) break;
  }
  EXPECT_EQ(p.destroy(h), 0);
}

// The pool's tracker: no frame still counted as handed out.
inline void expectTrackerClean(int64_t pool) {
  xvcu_logger logger(false, false, 256, info, false, false);
  xvcu_buffer_tracker::leak_report(logger, "", pool);
  for (const auto& m : logger.get_message()) {
    EXPECT_NE(m->severity, warn) << m->log_message;
    const size_t at = m->log_message.find("buffers not returned to pool = ");
    if (at != std::string::npos) {
      EXPECT_EQ(m->log_message.substr(at + 31), "0") << m->log_message;
    }
  }
}

}  // namespace u30clips

#endif
