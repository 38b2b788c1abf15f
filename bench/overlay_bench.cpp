// The overlay kernel's paths (wide AVX2, one-block AVX2, scalar) against
// FFmpeg's overlay filter, a memcpy of the bytes the blend touches and the
// memory floor; each figure is printed as a ratio to the wide AVX2 path at the
// end of the run.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "overlay/overlay.h"
#include "overlay_floor.h"
#include "ratio_reporter.h"

namespace {

constexpr int kW = 1920, kH = 1080;

struct Images {
  std::vector<uint8_t> overlay = std::vector<uint8_t>(kW * kH * 4);
  std::vector<uint8_t> frame = std::vector<uint8_t>(kW * kH * 3 / 2);
  Images() {
    uint64_t s = 12345;
    auto next = [&] { return static_cast<uint8_t>((s = s * 6364136223846793005ull + 1442695040888963407ull) >> 56); };
    for (auto& b : overlay) b = next();
    for (auto& b : frame) b = next();
  }
};

Images& images() {
  static Images im;
  return im;
}

void runKernel(benchmark::State& state, uint32_t flags) {
  Images& im = images();
  ScalerFrame ov{0, im.overlay.data(), kW * 4, kW, kH};
  ScalerFrame fr{0, im.frame.data(), kW, kW, kH};
  for (auto _ : state) {
    overlay::overlayPlanar420(0, kH, nullptr, flags, 0, 0, &ov, &fr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(im.overlay.size() + im.frame.size()));
}

void BM_OverlayScalar(benchmark::State& state) { runKernel(state, 0); }

bool skipWithoutAvx2(benchmark::State& state) {
  if (qarvoVideoScaler_isAvailable() & CPU_FLAG_AVX2) return false;
  state.SkipWithError("no AVX2 on this processor");
  return true;
}

void BM_OverlayAvx2(benchmark::State& state) {
  if (!skipWithoutAvx2(state)) runKernel(state, CPU_FLAG_AVX2);
}

// The AVX2 path one block per step, as it was before the wide step.
void BM_OverlayAvx2OneBlock(benchmark::State& state) {
  if (skipWithoutAvx2(state)) return;
  Images& im = images();
  ScalerFrame ov{0, im.overlay.data(), kW * 4, kW, kH};
  ScalerFrame fr{0, im.frame.data(), kW, kW, kH};
  for (auto _ : state) {
    overlay::overlayRowsAvx2OneBlock(0, kH, 0, 0, &ov, &fr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(im.overlay.size() + im.frame.size()));
}

// The floor: read the overlay and the frame, write the frame, once each.
void BM_MemoryFloor(benchmark::State& state) {
  if (skipWithoutAvx2(state)) return;
  Images& im = images();
  for (auto _ : state) {
    overlayMemoryFloor(im.overlay.data(), kW * 4, im.frame.data(), kW, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(im.overlay.size() + im.frame.size()));
}

// FFmpeg's overlay filter, single-threaded, with the nearest formats it blends
// natively: a yuva420p overlay (our overlay is packed with alpha per pixel)
// onto a yuv420p frame. The main frame goes round: the sink's output is fed
// back as the next input, so the filter never has to copy it to write.
void BM_FFmpegOverlayFilter(benchmark::State& state) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  graph->nb_threads = 1;
  AVFilterContext *mainSrc = nullptr, *ovSrc = nullptr, *ovFilter = nullptr, *sink = nullptr;
  char args[256];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", kW, kH,
                AV_PIX_FMT_YUV420P);
  int rc = avfilter_graph_create_filter(&mainSrc, avfilter_get_by_name("buffer"), "main", args, nullptr, graph);
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", kW, kH,
                AV_PIX_FMT_YUVA420P);
  rc |= avfilter_graph_create_filter(&ovSrc, avfilter_get_by_name("buffer"), "logo", args, nullptr, graph);
  rc |= avfilter_graph_create_filter(&ovFilter, avfilter_get_by_name("overlay"), "overlay",
                                     "x=0:y=0:format=yuv420:eof_action=repeat", nullptr, graph);
  rc |= avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph);
  if (rc < 0 || avfilter_link(mainSrc, 0, ovFilter, 0) < 0 || avfilter_link(ovSrc, 0, ovFilter, 1) < 0 ||
      avfilter_link(ovFilter, 0, sink, 0) < 0 || avfilter_graph_config(graph, nullptr) < 0) {
    state.SkipWithError("cannot set up the overlay filter graph");
    avfilter_graph_free(&graph);
    return;
  }
  Images& im = images();
  auto makeFrame = [](AVPixelFormat fmt) {
    AVFrame* f = av_frame_alloc();
    f->format = fmt;
    f->width = kW;
    f->height = kH;
    av_frame_get_buffer(f, 32);
    return f;
  };
  AVFrame* logo = makeFrame(AV_PIX_FMT_YUVA420P);
  for (int p = 0; p < 4; ++p) {
    const int w = p == 0 || p == 3 ? kW : kW / 2, h = p == 0 || p == 3 ? kH : kH / 2;
    for (int r = 0; r < h; ++r) std::memcpy(logo->data[p] + r * logo->linesize[p], &im.overlay[(r * w) % (kW * kH)], w);
  }
  logo->pts = 0;
  // One logo, repeated over every main frame.
  const bool logoIn = av_buffersrc_add_frame_flags(ovSrc, logo, 0) >= 0 &&
                      av_buffersrc_add_frame_flags(ovSrc, nullptr, 0) >= 0;
  av_frame_free(&logo);
  if (!logoIn) {
    state.SkipWithError("the overlay filter refused the logo");
    avfilter_graph_free(&graph);
    return;
  }

  AVFrame* frame = makeFrame(AV_PIX_FMT_YUV420P);
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? kW : kW / 2, h = p == 0 ? kH : kH / 2;
    for (int r = 0; r < h; ++r) std::memcpy(frame->data[p] + r * frame->linesize[p], &im.frame[r * w], w);
  }
  int64_t pts = 0;
  // One frame first: the filter must really have blended (the frame changed).
  {
    std::vector<uint8_t> before(frame->data[0], frame->data[0] + frame->linesize[0] * 8);
    frame->pts = pts++;
    if (av_buffersrc_add_frame_flags(mainSrc, frame, 0) < 0 || av_buffersink_get_frame(sink, frame) < 0 ||
        std::memcmp(before.data(), frame->data[0], before.size()) == 0) {
      state.SkipWithError("the overlay filter did not blend");
      av_frame_free(&frame);
      avfilter_graph_free(&graph);
      return;
    }
  }
  bool failed = false;
  for (auto _ : state) {
    frame->pts = pts++;
    if (av_buffersrc_add_frame_flags(mainSrc, frame, 0) < 0 || av_buffersink_get_frame(sink, frame) < 0) {
      failed = true;
      break;
    }
  }
  if (failed) state.SkipWithError("the overlay filter gave no frame");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(im.overlay.size() + im.frame.size()));
  av_frame_free(&frame);
  avfilter_graph_free(&graph);
}

// A copy of every byte the blend reads: the overlay image and the frame.
void BM_MemcpyTouchedBytes(benchmark::State& state) {
  Images& im = images();
  std::vector<uint8_t> a(im.overlay.size()), b(im.frame.size());
  for (auto _ : state) {
    std::memcpy(a.data(), im.overlay.data(), a.size());
    std::memcpy(b.data(), im.frame.data(), b.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size() + b.size()));
}

BENCHMARK(BM_OverlayScalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlayAvx2OneBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlayAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FFmpegOverlayFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyTouchedBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qarvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto avx = reporter.seconds.find("BM_OverlayAvx2");
  if (avx == reporter.seconds.end() || avx->second <= 0) {
    std::printf("no AVX2 figure: no ratios\n");
    return 0;
  }
  std::printf("\ntime per frame as a ratio to the wide AVX2 path (lower is faster):\n");
  const std::pair<const char*, const char*> rows[] = {
      {"BM_OverlayAvx2", "wide AVX2 path"},
      {"BM_OverlayAvx2OneBlock", "one-block AVX2 path"},
      {"BM_OverlayScalar", "scalar path"},
      {"BM_FFmpegOverlayFilter", "FFmpeg overlay filter"},
      {"BM_MemcpyTouchedBytes", "memcpy of the touched bytes"},
      {"BM_MemoryFloor", "memory floor"},
  };
  for (const auto& [name, label] : rows) {
    const auto it = reporter.seconds.find(name);
    if (it == reporter.seconds.end()) {
      std::printf("  %-28s  (not run)\n", label);
    } else {
      std::printf("  %-28s %6.2f  (%.3f ms)\n", label, it->second / avx->second, it->second * 1e3);
    }
  }
  return 0;
}
