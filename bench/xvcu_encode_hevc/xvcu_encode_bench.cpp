// vcu-encoder benchmarks, each beside its reference:
//   overhead: one encode step at 1280x720 through the library over a scripted
//             card that codes nothing (host frames, and with a lookahead),
//             beside a memcpy of the frame's bytes;
//   encode:   30 frames at 640x360 through the library and the x264 / x265
//             stand-in, beside the stand-in's x264 / x265 core called directly
//             with the settings text the library wrote.
// The ratios are printed after the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "enc_core.h"
#include "enc_test_support.h"
#include "picture_support.h"
#include "ratio_reporter.h"
#include "u30sim/control.h"
#include "xvcu_encoder.h"

namespace {

// Both sides of the encode comparison take their settings from here, the library directly and the
// core through settings_text. A change made here reaches both and keeps the ratio meaningful.
xvcu_encode_param param(bool hevc, int width, int height, int lookahead) {
  xvcu_encode_param p = enc_test::valid_param(hevc, width, height);
  p.control_rate = 2;
  p.bit_rate = 2000000;
  p.max_bitrate = 4000000;
  p.lookahead_depth = lookahead;
  p.gop_size = 60;
  p.framerate = {30, 1};
  return p;
}

// Call it before opening a session. The last argument of setenv allows overwriting, so each
// benchmark can switch to its own root, and the reset followed by a new definition of reservation
// 1 keeps reservations from piling up between runs.
void card(const char* root) {
  setenv("XILINX_ROOT_DIR", root, 1);
  u30sim_xrm_reset();
  u30sim_xrm_define_reservation(1, U30SIM_XCLBIN, 0);
}

// Ties one encoder's life to a scope. Check ok before encoding; the destructor closes and then
// destroys the handle even when init failed.
struct session {
  // Taken by value so that init gets the address of a local copy and callers can pass a temporary.
  explicit session(xvcu_encode_param p) {
    xvcu_enc_create_api(&api);
    ok = api->xvcu_encode_init(api, &p) == 0;
    static_cast<xvcu_encoder*>(api)->enc_ctx.logger.set_console(false);
  }
  ~session() {
    api->xvcu_encode_close(api);
    xvcu_enc_destroy_api(api);
  }
  xvcu_encode_api* api = nullptr;
  bool ok = false;
};

// Copies no pixels: the buffer points at the planes of p, which must outlive every use of it.
xvcu_video_buffer frame_of(enc_test::nv12& p, int64_t pts) {
  xvcu_video_buffer b{};
  b.info = {p.width, p.height, 8, yuv_nv12, {30, 1}};
  b.pts = pts;
  b.data[0] = p.luma.data();
  b.data[1] = p.chroma.data();
  b.linesize[0] = p.luma_stride;
  b.linesize[1] = p.chroma_stride;
  return b;
}

// The session is opened before the loop, so the time covers single encode calls and no setup. The
// argument is the lookahead depth.
void BM_LibraryStep(benchmark::State& state) {
  card(XVCU_ENC_SCRIPTED_ROOT);
  session s(param(false, 1280, 720, static_cast<int>(state.range(0))));
  if (!s.ok) {
    state.SkipWithError("init failed");
    return;
  }
  enc_test::nv12 p = enc_test::pattern(1280, 720, 0, 1280);
  int64_t pts = 0;
  for (auto _ : state) {
    xvcu_video_buffer b = frame_of(p, pts);
    // The same picture is sent each time, but its timestamp keeps rising.
    pts += 3000;
    xvcu_nal nal{};
    benchmark::DoNotOptimize(s.api->xvcu_encode(s.api, &b, &nal));
  }
}
BENCHMARK(BM_LibraryStep)->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_FrameMemcpy(benchmark::State& state) {
  enc_test::nv12 p = enc_test::pattern(1280, 720, 0, 1280);
  // Sized for both planes, which are copied one behind the other.
  std::vector<uint8_t> dst(p.luma.size() + p.chroma.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), p.luma.data(), p.luma.size());
    std::memcpy(dst.data() + p.luma.size(), p.chroma.data(), p.chroma.size());
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMicrosecond);

constexpr int k_frames = 30;

std::vector<enc_test::nv12> clip(int w, int h) {
  std::vector<enc_test::nv12> c;
  // The last argument is the row stride, the width rounded up to a multiple of 256: 640 gives 895
  // / 256 = 3, so 768. The index i is passed on for each frame.
  for (int i = 0; i < k_frames; ++i) c.push_back(enc_test::pattern(w, h, i, (w + 255) / 256 * 256));
  return c;
}

// Every iteration opens a session, encodes the clip, flushes and closes, so setup and teardown are
// in the time. The clip is built once outside the loop and is not.
void BM_LibraryEncode(benchmark::State& state) {
  const bool hevc = state.range(0) != 0;
  card(U30SIM_ROOT);
  std::vector<enc_test::nv12> frames = clip(640, 360);
  for (auto _ : state) {
    session s(param(hevc, 640, 360, 0));
    if (!s.ok) {
      state.SkipWithError("init failed");
      return;
    }
    for (int i = 0; i < k_frames; ++i) {
      xvcu_video_buffer b = frame_of(frames[static_cast<size_t>(i)], i);
      xvcu_nal nal{};
      s.api->xvcu_encode(s.api, &b, &nal);
    }
    // A null frame asks for output still held back, and an empty result ends the flush. The limit
    // of 100 calls keeps the loop finite if output never runs dry.
    for (int i = 0; i < 100; ++i) {
      xvcu_nal nal{};
      s.api->xvcu_encode(s.api, nullptr, &nal);
      if (nal.size == 0) break;
    }
  }
}
// A fixed iteration count adds "/iterations:10" to the benchmark's name. main spells that suffix
// out, so change both together.
BENCHMARK(BM_LibraryEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// The settings text the library writes for these parameters.
std::string settings_text(bool hevc) {
  mpsoc_vcu_enc_ctx_1 ctx;
  // Assigns only the parameter base of ctx; the context's own members keep their constructed
  // values and are set below.
  static_cast<xvcu_encode_param&>(ctx) = param(hevc, 640, 360, 0);
  ctx.logger.set_console(false);
  ctx.codec_id = hevc ? hevc_codec : h264_codec;
  xlnx_enc_validate_arguments(&ctx);
  xlnx_enc_update_props(&ctx);
  if (hevc)
    fill_options_file_hevc(&ctx);
  else
    fill_options_file_h264(&ctx);
  return ctx.enc_options;
}

// The text is written and parsed once, outside the loop. Opening the core is timed, to match the
// session opened in each iteration of BM_LibraryEncode.
void BM_CoreEncode(benchmark::State& state) {
  const bool hevc = state.range(0) != 0;
  u30sim_enc::settings_text parsed;
  u30sim_enc::encoder_config config;
  std::string error;
  if (!u30sim_enc::parse_settings(settings_text(hevc), parsed, error) ||
      !u30sim_enc::config_from_settings(parsed, hevc, 640, 360, config, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<enc_test::nv12> frames = clip(640, 360);
  for (auto _ : state) {
    auto core = u30sim_enc::encoder_core::open(config, error);
    for (int i = 0; i < k_frames; ++i) {
      auto& p = frames[static_cast<size_t>(i)];
      core->encode(p.luma.data(), p.luma_stride, p.chroma.data(), p.chroma_stride, static_cast<uint64_t>(i));
    }
    // Ends the input, after which pop hands out the coded units until it returns false. Here all
    // output is collected after the last frame, not call by call.
    core->drain();
    u30sim_enc::coded_unit u;
    while (core->pop(u)) benchmark::DoNotOptimize(u.bytes.data());
  }
}
BENCHMARK(BM_CoreEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qarvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.seconds;
  std::printf("\nratios:\n");
  // A benchmark left out by a filter has no entry, and operator[] would quietly insert a zero for
  // it, hence the look with count first.
  if (t.count("BM_LibraryStep/0") && t.count("BM_FrameMemcpy")) {
    std::printf("  library step (scripted card) / 1280x720 frame memcpy     %6.2f\n",
                t["BM_LibraryStep/0"] / t["BM_FrameMemcpy"]);
    std::printf("  same with a lookahead of 8 / 1280x720 frame memcpy       %6.2f\n",
                t["BM_LibraryStep/8"] / t["BM_FrameMemcpy"]);
  }
  for (int hevc : {0, 1}) {
    // Must match the registered name exactly, including the argument and the iteration suffix;
    // otherwise count finds nothing and the line is silently missing.
    const std::string lib = "BM_LibraryEncode/" + std::to_string(hevc) + "/iterations:10";
    const std::string core = "BM_CoreEncode/" + std::to_string(hevc) + "/iterations:10";
    if (t.count(lib) && t.count(core))
      std::printf("  %s 640x360 through the library / called directly    %6.2f\n", hevc ? "x265" : "x264",
                  t[lib] / t[core]);
  }
  benchmark::Shutdown();
  return 0;
}
