// Streams made at test time by x264 and x265 (through ffmpeg), FFmpeg's own
// reading of their parameter sets (the trace_headers filter), and libav*
// helpers to mux, demux and decode. Fixtures are cached below the build tree
// by name, written to a temporary name and renamed, so parallel tests share them.
#ifndef XVCU_STREAMS_SUPPORT_H
#define XVCU_STREAMS_SUPPORT_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/command_and_files.h"

namespace xvcu_streams {

using bytes = std::vector<uint8_t>;

struct stream_recipe {
  std::string name;
  bool hevc;
  std::string size, pix_fmt, rate, ffmpeg_opts, codec_params;
  bool crop_check;  // 4:2:0: the crop units of the core's formula apply
};
// The case's name in test output, instead of a byte dump.
inline void PrintTo(const stream_recipe& c, std::ostream* os) { *os << c.name; }


inline std::string fixture_dir() {
  std::string dir = XVCU_FIXTURE_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

using qarvo_test::read_file;
using qarvo_test::run;

inline void write_file(const std::string& path, const bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

// Encodes the stream once (aud=1 marks each access unit) and returns its path.
inline std::string make_stream(const stream_recipe& s) {
  const std::string path = fixture_dir() + "/" + s.name + (s.hevc ? ".hevc" : ".h264");
  if (std::filesystem::exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  std::string params = "aud=1" + (s.codec_params.empty() ? "" : ":" + s.codec_params);
  if (s.hevc) params = "log-level=error:" + params;
  std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=" + s.size + ":rate=" + s.rate +
                    " -frames:v 8 -pix_fmt " + s.pix_fmt + " " + s.ffmpeg_opts + " -c:v " +
                    (s.hevc ? "libx265 -x265-params " : "libx264 -x264-params ") + params + " -f " +
                    (s.hevc ? "hevc" : "h264") + " -y " + tmp + " 2>&1";
  std::string out;
  if (run(cmd, &out) != 0) throw std::runtime_error("encoding failed: " + cmd + "\n" + out);
  std::filesystem::rename(tmp, path);
  return path;
}

// One NAL unit of an Annex-B stream: start-code length, header offset, end.
struct nal_span {
  size_t code, start, end;
};

inline std::vector<nal_span> scan_nals(const bytes& data) {
  std::vector<std::pair<size_t, size_t>> marks;  // (header offset, code length)
  for (size_t i = 0; i + 3 <= data.size();) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      marks.push_back({i + 3, i > 0 && data[i - 1] == 0 ? 4 : 3});
      i += 3;
    } else {
      ++i;
    }
  }
  std::vector<nal_span> out;
  for (size_t k = 0; k < marks.size(); ++k) {
    size_t end = k + 1 < marks.size() ? marks[k + 1].first - marks[k + 1].second : data.size();
    out.push_back({marks[k].second, marks[k].first, end});
  }
  return out;
}

inline uint32_t nal_type(const bytes& data, const nal_span& n, bool hevc) {
  return hevc ? (data[n.start] >> 1) & 0x3F : data[n.start] & 0x1F;
}

inline bytes nal_bytes(const bytes& data, const nal_span& n) {
  return bytes(data.begin() + static_cast<std::ptrdiff_t>(n.start), data.begin() + static_cast<std::ptrdiff_t>(n.end));
}

// Access units of a stream, each starting at its delimiter, start codes included.
inline std::vector<bytes> access_units(const bytes& data, bool hevc) {
  std::vector<bytes> out;
  const uint32_t aud = hevc ? 35 : 9;
  for (const nal_span& n : scan_nals(data)) {
    if (nal_type(data, n, hevc) == aud || out.empty()) out.emplace_back();
    out.back().insert(out.back().end(), data.begin() + static_cast<std::ptrdiff_t>(n.start - n.code),
                      data.begin() + static_cast<std::ptrdiff_t>(n.end));
  }
  return out;
}

// The same stream with every start code 4 bytes long.
inline bytes four_byte_start_codes(const bytes& data) {
  bytes out;
  for (const nal_span& n : scan_nals(data)) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(n.start),
               data.begin() + static_cast<std::ptrdiff_t>(n.end));
  }
  return out;
}

// FFmpeg's reading of the first parameter set of a kind: each element name
// with the values it took, in order.
using trace_block = std::map<std::string, std::vector<int64_t>>;

inline trace_block trace_headers(const std::string& path, const std::string& block_title) {
  std::string out;
  run("ffmpeg -hide_banner -nostdin -i " + path + " -c copy -bsf:v trace_headers -f null - 2>&1", &out);
  trace_block block;
  std::istringstream lines(out);
  std::string line;
  bool inside = false, done = false;
  while (!done && std::getline(lines, line)) {
    size_t at = line.find("[trace_headers @ ");
    if (at == std::string::npos) continue;
    std::string body = line.substr(line.find("] ", at) + 2);
    size_t eq = body.rfind(" = ");
    if (eq == std::string::npos) {
      if (inside) done = true;
      if (body.find(block_title) != std::string::npos) inside = true;
      continue;
    }
    if (!inside) continue;
    std::istringstream fields(body);
    std::string position, name;
    fields >> position >> name;
    block[name].push_back(std::stoll(body.substr(eq + 3)));
  }
  return block;
}

// Cropped picture size as ffprobe reads it.
inline std::pair<int, int> probe_size(const std::string& path) {
  std::string out;
  run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + path, &out);
  int w = 0, h = 0;
  std::sscanf(out.c_str(), "%d,%d", &w, &h);
  return {w, h};
}

// A hash of every decoded frame's planes (FNV-1a over the visible bytes).
inline std::vector<uint64_t> decode_hashes(const std::string& path) {
  std::vector<uint64_t> hashes;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return hashes;
  avformat_find_stream_info(fmt, nullptr);
  int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, fmt->streams[index]->codecpar);
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      uint64_t h = 1469598103934665603ull;
      const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
      int bytes_per = d->comp[0].depth > 8 ? 2 : 1;
      for (int p = 0; p < 3 && frame->data[p]; ++p) {
        int w = p ? AV_CEIL_RSHIFT(frame->width, d->log2_chroma_w) : frame->width;
        int rows = p ? AV_CEIL_RSHIFT(frame->height, d->log2_chroma_h) : frame->height;
        for (int y = 0; y < rows; ++y)
          for (int x = 0; x < w * bytes_per; ++x) h = (h ^ frame->data[p][y * frame->linesize[p] + x]) * 1099511628211ull;
      }
      hashes.push_back(h);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == index) {
      avcodec_send_packet(ctx, pkt);
      drain();
    }
    av_packet_unref(pkt);
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return hashes;
}

struct demuxed {
  bytes extradata;
  std::vector<int64_t> pts, dts;
  std::vector<int> flags;
  AVRational time_base{1, 25};
  AVCodecParameters* par = nullptr;
};

inline demuxed demux(const std::string& path) {
  demuxed out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(fmt, nullptr);
  AVStream* st = fmt->streams[0];
  out.par = avcodec_parameters_alloc();
  avcodec_parameters_copy(out.par, st->codecpar);
  out.time_base = st->time_base;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    out.pts.push_back(pkt->pts);
    out.dts.push_back(pkt->dts);
    out.flags.push_back(pkt->flags);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

// Muxes length-prefixed access units into an MP4 with the given parameters.
inline bool mux_mp4(const std::string& path, const demuxed& ref, const std::vector<bytes>& units) {
  AVFormatContext* fmt = nullptr;
  if (avformat_alloc_output_context2(&fmt, nullptr, "mp4", path.c_str()) < 0) return false;
  AVStream* st = avformat_new_stream(fmt, nullptr);
  avcodec_parameters_copy(st->codecpar, ref.par);
  st->codecpar->codec_tag = 0;
  st->time_base = ref.time_base;
  // Decode-order timestamps without the real presentation order: no edit
  // list, so that the demuxer cuts nothing.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "use_editlist", "0", 0);
  bool ok = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(fmt, &options) >= 0;
  av_dict_free(&options);
  for (size_t i = 0; ok && i < units.size(); ++i) {
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, static_cast<int>(units[i].size()));
    std::copy(units[i].begin(), units[i].end(), pkt->data);
    // Timestamps in decode order from 0: the decoder orders the pictures
    // itself, and nothing before 0 is cut by an edit list.
    pkt->pts = pkt->dts = static_cast<int64_t>(i);
    pkt->flags = ref.flags[i];
    pkt->stream_index = 0;
    av_packet_rescale_ts(pkt, AVRational{1, 25}, st->time_base);
    ok = av_interleaved_write_frame(fmt, pkt) >= 0;
    av_packet_free(&pkt);
  }
  ok = ok && av_write_trailer(fmt) >= 0;
  avio_closep(&fmt->pb);
  avformat_free_context(fmt);
  return ok;
}

}  // namespace xvcu_streams

#endif
