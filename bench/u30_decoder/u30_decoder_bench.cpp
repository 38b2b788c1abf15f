// U30 decoder plug-in benchmark, side by side with the outside references:
//   addFrame's assembly plus the flattening that decode2 does, on real 1080p
//   H.264 access units (x264 into MP4, length-prefixed), against memcpy of
//   the same bytes and against FFmpeg's h264_mp4toannexb bitstream filter;
//   decode2 per frame through the plug-in over the card stand-in (vcu-decoder,
//   the stand-in's libavcodec decoder plug-in) against plain libavcodec.
// The clip is encoded at start by ffmpeg (libx264, two B-frames).
// Run: build/<dir>/bench/bench-u30_decoder   (prints the ratios at the end)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VideoDecoderHelper.h"
#include "ratio_reporter.h"
#include "u30_plugins.h"
#include "qarvo/plugin_video_u30.h"
#include "u30sim/control.h"

namespace {

using bytes = std::vector<uint8_t>;

// Holds a short encoded clip in memory and feeds the same access units to a frame-assembly helper,
// memcpy, FFmpeg's bitstream filter, a decoder plug-in and libavcodec. The vectors run in
// parallel, one entry per access unit in file order, and the benchmarks index them together.
// clip() fills them on its first call, which main makes before the benchmarks run, so a failed
// encoding ends the program early. The reporter then collects times by name and main divides them.
struct Clip {
  bytes record;
  std::vector<bytes> units;
  std::vector<int64_t> pts;
  std::vector<bool> key;
  AVCodecParameters* par = nullptr;
};

// Encodes and demuxes once; later calls return the same object. The early returns leave units
// empty, which is what main tests for.
Clip& clip() {
  static Clip c = [] {
    Clip out;
    char dir[] = "/tmp/u30d-bench-XXXXXX";
    // mkdtemp writes the chosen name into dir itself, so dir must be a writable array, and rmdir
    // later uses the finished name.
    const std::string path = std::string(mkdtemp(dir)) + "/clip.mp4";
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 30 "
        "-pix_fmt yuv420p -c:v libx264 -x264-params bframes=2 -f mp4 -y " + path;
    if (std::system(cmd.c_str()) != 0) return out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVStream* st = fmt->streams[index];
    out.par = avcodec_parameters_alloc();
    avcodec_parameters_copy(out.par, st->codecpar);
    // For H.264 in MP4 the extradata is the configuration record with the parameter sets, which
    // the length-prefixed units depend on.
    out.record.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == index) {
        out.units.emplace_back(pkt->data, pkt->data + pkt->size);
        // Converted to milliseconds: with a time base of 1/15360, a value of 512 becomes 33.
        // Packets come in decoding order, so with B-frames these times do not rise steadily.
        out.pts.push_back(av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000}));
        out.key.push_back(pkt->flags & AV_PKT_FLAG_KEY);
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    // rmdir removes only an empty directory, so the file has to go first.
    std::remove(path.c_str());
    rmdir(dir);
    return out;
  }();
  return c;
}

// The bytes of one pass over the clip; the benchmarks multiply it by their iterations to report
// throughput.
uint64_t totalBytes() {
  uint64_t n = 0;
  for (const bytes& u : clip().units) n += u.size();
  return n;
}

// The configuration is loaded once before the timing. Each unit is then loaded and fetched back as
// one buffer before the next one goes in.
void BM_AddFrameFlatten(benchmark::State& state) {
  u30d::VideoDecoderHelper h;
  h.loadH264CodecConfig(clip().record.data(), 0, static_cast<uint32_t>(clip().record.size()));
  for (auto _ : state) {
    for (size_t i = 0; i < clip().units.size(); ++i) {
      const bytes& u = clip().units[i];
      h.loadH264Frame(u.data(), 0, static_cast<uint32_t>(u.size()), static_cast<uint64_t>(i), clip().key[i] ? 1 : 2);
      uint8_t* data = nullptr;
      uint64_t size = 0;
      h.getLoadedFrame(&data, &size, nullptr, nullptr);
      // Nothing else reads the result, so these two calls keep the compiler from dropping the
      // work.
      benchmark::DoNotOptimize(data);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}

void BM_Memcpy(benchmark::State& state) {
  // 4,194,304 bytes, reused for each unit. No access unit may be larger, because the copy below
  // does not compare sizes.
  bytes buffer(1 << 22);
  for (auto _ : state) {
    for (const bytes& u : clip().units) {
      std::memcpy(buffer.data(), u.data(), u.size());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}

void BM_Mp4ToAnnexB(benchmark::State& state) {
  const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
  AVBSFContext* bsf = nullptr;
  av_bsf_alloc(filter, &bsf);
  // The filter reads the configuration record from par_in while it initialises, so the parameters
  // must be in place before av_bsf_init.
  avcodec_parameters_copy(bsf->par_in, clip().par);
  av_bsf_init(bsf);
  AVPacket* in = av_packet_alloc();
  // Packets made once, outside the timing, as the host's own buffers would be.
  std::vector<AVPacket*> packets;
  for (size_t i = 0; i < clip().units.size(); ++i) {
    AVPacket* p = av_packet_alloc();
    // av_new_packet gives a reference-counted buffer, so av_packet_ref in the timed loop takes a
    // reference and does not copy the data.
    av_new_packet(p, static_cast<int>(clip().units[i].size()));
    std::memcpy(p->data, clip().units[i].data(), clip().units[i].size());
    if (clip().key[i]) p->flags |= AV_PKT_FLAG_KEY;
    packets.push_back(p);
  }
  for (auto _ : state) {
    for (AVPacket* p : packets) {
      av_packet_ref(in, p);
      // Sending moves the reference into the filter and leaves the packet blank, so the same
      // packet can receive the output. Reading until the filter has no more makes room for the
      // next send.
      av_bsf_send_packet(bsf, in);
      while (av_bsf_receive_packet(bsf, in) == 0) {
        benchmark::DoNotOptimize(in->data);
        av_packet_unref(in);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
  // The timed loop takes new references to these packets in each iteration, so they are freed only
  // after it.
  for (AVPacket*& p : packets) av_packet_free(&p);
  av_packet_free(&in);
  av_bsf_free(&bsf);
}

// The plug-in by path, on the card stand-in.
struct Plugin : qarvo::host::U30DecoderExports {
  Plugin() : U30DecoderExports(U30_DECODER_PLUGIN) {}
};

// Decodes the whole clip with a new handle in each iteration, keeping creation, configuration and
// destruction out of the time. The environment variable and the reservation are set before the
// static plug-in is first constructed.
void BM_U30Decode2(benchmark::State& state) {
  setenv("XILINX_ROOT_DIR", U30SIM_ROOT, 1);
  u30sim_xrm_define_reservation(1, U30SIM_XCLBIN, 0);
  static Plugin p;
  uint64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PluginVideoHandle h = nullptr;
    p.create(&h);
    p.setGPUID(h, 1);
    p.setParameter(h, U30DecoderParameterId_Codec, 7);
    p.setParameter(h, U30DecoderParameterId_FourCC, PLUGIN_VIDEO_FOURCC_NV12);
    if (p.decodeCodecConfig(h, clip().record.data(), 0, static_cast<uint32_t>(clip().record.size())) != 0) {
      state.SkipWithError("the decoder did not start");
      p.destroy(h);
      break;
    }
    state.ResumeTiming();
    PluginVideoFrameBuffer f{};
    for (size_t i = 0; i < clip().units.size(); ++i) {
      uint32_t flags = 0;
      p.addFrame(h, clip().units[i].data(), 0, static_cast<uint32_t>(clip().units[i].size()), clip().pts[i],
                 clip().key[i] ? 1 : 2);
      p.decode2(h, &flags, false);
      // A frame is fetched only when decode2 has flagged one, and the comparison adds 1 only if
      // the fetch returned 0.
      if (flags & U30D_FLAG_FRAME_READY) frames += p.getFrameBuffer(h, &f) == 0;
    }
    // With B-frames the last pictures come out after the last unit has gone in. The loop repeats
    // decode2 with true as its last argument until a call flags no frame.
    for (;;) {
      uint32_t flags = 0;
      p.decode2(h, &flags, true);
      if (!(flags & U30D_FLAG_FRAME_READY)) break;
      frames += p.getFrameBuffer(h, &f) == 0;
    }
    state.PauseTiming();
    p.destroy(h);  // vcu-decoder waits half a second after closing the card's session
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}

void BM_Libavcodec(benchmark::State& state) {
  uint64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // The parameters carry the configuration record, so the decoder can take the length-prefixed
    // units as they are.
    avcodec_parameters_to_context(ctx, clip().par);
    // Must be set before avcodec_open2, which sets up the threads.
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    state.ResumeTiming();
    for (size_t i = 0; i < clip().units.size(); ++i) {
      // libavcodec wants padding after the input, which av_new_packet adds. Allocating and copying
      // are part of the measured time here.
      av_new_packet(pkt, static_cast<int>(clip().units[i].size()));
      std::memcpy(pkt->data, clip().units[i].data(), clip().units[i].size());
      pkt->pts = clip().pts[i];
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) ++frames;
    }
    // A null packet starts draining, which brings out the pictures still held for reordering. The
    // context takes no more input afterwards, and the next iteration opens a new one.
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) ++frames;
    state.PauseTiming();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}

BENCHMARK(BM_AddFrameFlatten);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Mp4ToAnnexB);
// Iterations(3) appends "/iterations:3" to the name, so main has to ask for the decode ratio with
// that suffix.
BENCHMARK(BM_U30Decode2)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libavcodec)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (clip().units.empty()) {
    std::cerr << "could not encode the 1080p clip with ffmpeg\n";
    return 1;
  }
  qarvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b) {
    // The result is empty when one of the two did not run, for instance under a filter, and then
    // no line is printed.
    if (const auto r = reporter.ratio(a, b)) std::printf("%-34s / %-34s = %7.2f\n", a.c_str(), b.c_str(), *r);
  };
  std::printf("\nratios (time, lower is faster):\n");
  ratio("BM_AddFrameFlatten", "BM_Memcpy");
  ratio("BM_AddFrameFlatten", "BM_Mp4ToAnnexB");
  ratio("BM_Mp4ToAnnexB", "BM_Memcpy");
  ratio("BM_U30Decode2/iterations:3", "BM_Libavcodec/iterations:3");
  benchmark::Shutdown();
  return 0;
}
