// vcu-decoder and vcu-scaler through their tables on the card stand-in,
// side by side with the outside reference doing the same work directly:
//   BM_DecoderTable/0 (host frames), /1 (device frames) against
//   BM_Libavcodec: a 1080p H.264 clip (60 frames, B-frames), one thread each;
//   BM_ScalerTable against BM_Swscale: one 1080p NV12 frame to 1280x720,
//   854x480, 640x360 and 426x240 with the stand-in's libswscale flags.
// Sessions are opened once, outside the timing. The ratios are printed at the end.
// Run: build/default/bench/bench-xvcu_codecs
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#include "ratio_reporter.h"
#include "u30_streams.h"
#include "u30sim/control.h"
#include "u30sim/scaler_settings.h"
#include "xvcu_core_util.h"
#include "xvcu_dec_api.h"
#include "xvcu_scaler_api.h"

namespace {

using u30t::bytes;
// Drives a decoder and a scaler through their function tables and does the same work with
// libavcodec and libswscale for comparison. main defines the card reservation under this number
// before any benchmark runs, and both table set-ups pass the number on. The decoders read one
// shared clip, while the scalers read equal synthetic frames and share the list of output sizes.
// main finally takes the times from the reporter by name and prints the ratios.
constexpr int32_t reservation = 1;

// Made on the first call, which main places inside its try block, so a failure is reported before
// any benchmark starts.
const u30t::clip& clip_1080p() {
  static const u30t::clip c = u30t::make_clip("bench_h264_1080p", false, 1920, 1080, 60, "bframes=3");
  return c;
}

// One session serves all iterations of a run: a pass sends the clip's units, drains the decoder
// with empty ones, and the next pass starts again at the first unit.
void BM_DecoderTable(benchmark::State& state) {
  const u30t::clip& c = clip_1080p();
  xvcu_decode_api* api = nullptr;
  xvcu_dec_create_api(&api);
  xvcu_decode_param p = {};
  p.codec_id = h264_codec;
  p.xrm_reserve_id = reservation;
  p.width = c.width;
  p.height = c.height;
  p.framerate = {30, 1};
  p.bits_per_raw_sample = 8;
  // Argument 0 selects yuv_nv12 and any other value yuv_xvcu_nv12. The argument also appears in
  // the benchmark's name, as the 0 in "BM_DecoderTable/0/repeats:5".
  p.vid_fmt = state.range(0) == 0 ? yuv_nv12 : yuv_xvcu_nv12;
  if (api->xvcu_decode_init(api, &p) != 0) {
    state.SkipWithError("decoder set-up failed");
    xvcu_dec_destroy_api(api);
    return;
  }
  int64_t frames = 0;
  for (auto _ : state) {
    // Counts a frame and releases it at once, so that finished pictures are not held while
    // decoding goes on. Any value of got other than 1 means there is nothing to release.
    auto take = [&](xvcu_video_buffer& out, int32_t got) {
      if (got != 1) return;
      ++frames;
      out.video_object->xvcu_destroy_object(&out.video_object);
    };
    for (size_t i = 0; i < c.units.size(); ++i) {
      xvcu_nal nal = {};
      // Steps of 33 come close to 30 frames a second in milliseconds: unit 3 gets 99.
      // BM_Libavcodec numbers its packets the same way.
      nal.pts = static_cast<int64_t>(i) * 33;
      // The field is not const, but the clip is shared with later iterations and benchmarks, so
      // the decoder must only read these bytes.
      nal.data = const_cast<uint8_t*>(c.units[i].data());
      nal.size = static_cast<int32_t>(c.units[i].size());
      xvcu_video_buffer out = {};
      int32_t got = 0;
      api->xvcu_decode(api, &out, &got, &nal);
      take(out, got);
    }
    // An empty unit asks for the pictures still held back. The loop ends at the first call that
    // yields none, and the limit of 100 ends it in any case.
    for (int call = 0; call < 100; ++call) {
      xvcu_nal eos = {};
      xvcu_video_buffer out = {};
      int32_t got = 0;
      api->xvcu_decode(api, &out, &got, &eos);
      if (got != 1) break;
      take(out, got);
    }
  }
  // kIsRate divides the count by the measured time: 300 frames in 2 s show as 150.
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  api->xvcu_decode_close(api);
  xvcu_dec_destroy_api(api);
}

// The context gets no stream parameters, so the units must bring their own parameter sets. It is
// opened once and used again for each pass over the clip.
void BM_Libavcodec(benchmark::State& state) {
  const u30t::clip& c = clip_1080p();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t frames = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < c.units.size(); ++i) {
      av_new_packet(packet, static_cast<int>(c.units[i].size()));
      std::copy(c.units[i].begin(), c.units[i].end(), packet->data);
      packet->pts = static_cast<int64_t>(i) * 33;
      avcodec_send_packet(ctx, packet);
      av_packet_unref(packet);
      while (avcodec_receive_frame(ctx, frame) == 0) {
        ++frames;
        av_frame_unref(frame);
      }
    }
    // A null packet starts draining, so the frames held for reordering are counted in this pass.
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++frames;
      av_frame_unref(frame);
    }
    // A drained decoder refuses new packets until it is flushed. Without this reset the second
    // iteration would decode nothing.
    avcodec_flush_buffers(ctx);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}

// Width and height of each output. Both scaler benchmarks read this list, so a change here keeps
// their work equal.
const int32_t ladder[4][2] = {{1280, 720}, {854, 480}, {640, 360}, {426, 240}};

struct source_1080p {
  // NV12 chroma has half as many rows, each as long as a luma row: 1920 * 540 = 1,036,800 bytes.
  bytes luma = bytes(1920 * 1080), chroma = bytes(1920 * 540);
  source_1080p() {
    // The shifted term changes every 2048 bytes, so the pattern does not simply repeat: index 0
    // gives 0 and index 2048 gives 1, although 2048 * 7 also ends in a zero byte.
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
    for (size_t i = 0; i < chroma.size(); ++i) chroma[i] = static_cast<uint8_t>(i * 3 + (i >> 9));
  }
};

void BM_ScalerTable(benchmark::State& state) {
  static source_1080p src;
  xvcu_scaler_api* api = nullptr;
  xvcu_scaler_create_api(&api);
  xvcu_scale_info input = {};
  input.video_info = {1920, 1080, 8, yuv_nv12, {30, 1}};
  xvcu_scale_info outputs[8] = {};
  for (int k = 0; k < 4; ++k) outputs[k].video_info = {ladder[k][0], ladder[k][1], 8, yuv_nv12, {30, 1}};
  // The leading 4 matches the entries of outputs filled above; the rest stay zero. The structure
  // holds pointers to input and outputs, both of which live until the function ends.
  xvcu_scaler_param p = {4, 0, reservation, 0, &input, outputs};
  if (api->xvcu_scaler_init(api, &p) != 0) {
    state.SkipWithError("scaler set-up failed");
    api->xvcu_scaler_close(api);
    xvcu_scaler_destroy_api(api);
    return;
  }
  xvcu_video_buffer in = {};
  in.info = input.video_info;
  in.linesize[0] = in.linesize[1] = 1920;
  in.data[0] = src.luma.data();
  in.data[1] = src.chroma.data();
  for (auto _ : state) {
    xvcu_array_video out = {};
    api->xvcu_scaler_video(api, &in, &out, false);
    // The outputs of each call are released before the next call. out starts zeroed, so the loop
    // does nothing if no video was reported.
    for (int32_t k = 0; k < out.num_videos; ++k) out.video[k].video_object->xvcu_destroy_object(&out.video[k].video_object);
    // Gives each input frame a new timestamp although the picture stays the same.
    ++in.pts;
  }
  api->xvcu_scaler_close(api);
  xvcu_scaler_destroy_api(api);
}

// Scales the full source separately to each size and does not build a smaller picture from a
// larger one. Contexts and output buffers are made before the timing.
void BM_Swscale(benchmark::State& state) {
  static source_1080p src;
  SwsContext* ctx[4];
  bytes out[4];
  for (int k = 0; k < 4; ++k) {
    ctx[k] = sws_getContext(1920, 1080, AV_PIX_FMT_NV12, ladder[k][0], ladder[k][1], AV_PIX_FMT_NV12,
                            U30SIM_SCALER_SWS_FLAGS, nullptr, nullptr, nullptr);
    // Luma and half as much chroma: 854x480 needs 409,920 * 3 / 2 = 614,880 bytes.
    out[k].resize(static_cast<size_t>(ladder[k][0]) * ladder[k][1] * 3 / 2);
  }
  const uint8_t* in[4] = {src.luma.data(), src.chroma.data(), nullptr, nullptr};
  int in_stride[4] = {1920, 1920, 0, 0};
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) {
      uint8_t* dst[4] = {out[k].data(), out[k].data() + static_cast<size_t>(ladder[k][0]) * ladder[k][1], nullptr, nullptr};
      int dst_stride[4] = {ladder[k][0], ladder[k][0], 0, 0};
      // Starting at row 0 with 1080 rows passes the whole picture as one slice.
      sws_scale(ctx[k], in, in_stride, 0, 1080, dst, dst_stride);
    }
    benchmark::DoNotOptimize(out[3].data());
  }
  for (auto* c : ctx) sws_freeContext(c);
}

// Five repetitions each; the ratios use each benchmark's fastest (a shared
// machine makes single runs noisy).
BENCHMARK(BM_DecoderTable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5);
// Repetitions(5) appends "/repeats:5" to the name, which main's lookups must include.
BENCHMARK(BM_Libavcodec)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ScalerTable)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Swscale)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Set before the reservation is defined and before any benchmark opens a session.
  setenv("XILINX_ROOT_DIR", U30SIM_ROOT, 1);
  u30sim_xrm_define_reservation(reservation, U30SIM_XCLBIN, 0);
  try {
    // An empty clip is turned into an exception, so it ends in the same message and exit code as a
    // failure thrown while the clip is made.
    if (clip_1080p().units.empty()) throw std::runtime_error("no access units");
  } catch (const std::exception& e) {
    std::cerr << "could not encode the 1080p clip with ffmpeg: " << e.what() << "\n";
    return 1;
  }
  qarvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b) {
    // Prints nothing when either time is missing, so a filtered run shows only the ratios it can
    // form.
    if (const auto r = reporter.ratio(a, b)) std::printf("%-28s / %-24s = %6.2f\n", a.c_str(), b.c_str(), *r);
  };
  std::printf("\nratios (time, lower is faster):\n");
  ratio("BM_DecoderTable/0/repeats:5", "BM_Libavcodec/repeats:5");
  ratio("BM_DecoderTable/1/repeats:5", "BM_Libavcodec/repeats:5");
  ratio("BM_ScalerTable/repeats:5", "BM_Swscale/repeats:5");
  benchmark::Shutdown();
  return 0;
}
