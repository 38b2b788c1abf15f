// The overlay plug-in's exported entry (AVX2 path, the built shared library
// loaded by name as the host loads it) against FFmpeg's overlay filter and the
// memory floor, at 1280x720, 1920x1080 and 3840x2160: a packed overlay of the
// frame's size over a 4:2:0 frame. Each runs hot (the same images every
// iteration) and cold (a new overlay and frame every iteration, from a ring of
// images larger than the last-level cache). At 1920x1080 (hot) the kernel's
// other paths (one-block AVX2, scalar) and a memcpy of the touched bytes are
// timed too. The ratios are printed at the end of the run.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "overlay/overlay.h"
#include "overlay_floor.h"
#include "ratio_reporter.h"

namespace {

struct Size {
  int w, h;
  const char* name;
};
constexpr Size kSizes[] = {{1280, 720, "1280x720"}, {1920, 1080, "1920x1080"}, {3840, 2160, "3840x2160"}};

// The cold ring holds at least this many bytes: three times the last-level
// cache (32 MB when the system does not say), so that no image of the ring is
// still cached when its turn comes again.
size_t coldRingBytes() {
  long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (l3 <= 0) l3 = 32L << 20;
  return 3 * static_cast<size_t>(l3);
}

size_t ringLength(size_t bytesPerSet, bool cold) {
  return cold ? std::max<size_t>(2, (coldRingBytes() + bytesPerSet - 1) / bytesPerSet) : 1;
}

uint64_t g_seed = 12345;
uint8_t nextByte() {
  return static_cast<uint8_t>((g_seed = g_seed * 6364136223846793005ull + 1442695040888963407ull) >> 56);
}

// One overlay image (packed c1, c2, luma, alpha) and one 4:2:0 frame.
struct ImageSet {
  std::vector<uint8_t> overlay, frame;
  ImageSet(int w, int h) : overlay(static_cast<size_t>(w) * h * 4), frame(static_cast<size_t>(w) * h * 3 / 2) {
    for (auto& b : overlay) b = nextByte();
    for (auto& b : frame) b = nextByte();
  }
  size_t bytes() const { return overlay.size() + frame.size(); }
};

// The ring of image sets of a size: one when hot, enough to leave the cache
// when cold. Built once per size and temperature and kept for the run.
std::vector<ImageSet>& ring(const Size& size, bool cold) {
  static std::vector<std::unique_ptr<std::vector<ImageSet>>> rings(2 * std::size(kSizes));
  size_t which = 0;
  while (which + 1 < std::size(kSizes) && kSizes[which].w != size.w) ++which;
  const size_t index = 2 * which + (cold ? 1 : 0);
  if (!rings[index]) {
    rings[index] = std::make_unique<std::vector<ImageSet>>();
    const size_t n = ringLength(static_cast<size_t>(size.w) * size.h * 11 / 2, cold);
    rings[index]->reserve(n);
    for (size_t i = 0; i < n; ++i) rings[index]->emplace_back(size.w, size.h);
  }
  return *rings[index];
}

void setBytes(benchmark::State& state, const Size& size) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size.w) * size.h * 11 / 2);
}

bool skipWithoutAvx2(benchmark::State& state) {
  if (qarvoVideoScaler_isAvailable() & CPU_FLAG_AVX2) return false;
  state.SkipWithError("no AVX2 on this processor");
  return true;
}

// The plug-in as the host sees it: the shared library loaded by name, its
// overlay entry looked up by name.
using OverlayFrameEntry = int32_t (*)(PluginVideoHandle, uint32_t, int32_t, int32_t, ScalerFrame*, ScalerFrame*);
OverlayFrameEntry pluginEntry() {
  static OverlayFrameEntry entry = [] {
    void* lib = dlopen(OVERLAY_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "cannot load %s: %s\n", OVERLAY_PLUGIN_PATH, dlerror());
      return static_cast<OverlayFrameEntry>(nullptr);
    }
    return reinterpret_cast<OverlayFrameEntry>(dlsym(lib, "qarvoVideoScaler_overlayFrame"));
  }();
  return entry;
}

// The exported entry on the AVX2 path: the whole overlay at (0, 0).
void BM_OverlayEntry(benchmark::State& state, const Size& size, bool cold) {
  if (skipWithoutAvx2(state)) return;
  const OverlayFrameEntry entry = pluginEntry();
  if (!entry) {
    state.SkipWithError("the plug-in's overlay entry is missing");
    return;
  }
  std::vector<ImageSet>& sets = ring(size, cold);
  PluginVideoHandle handle = reinterpret_cast<PluginVideoHandle>(static_cast<uintptr_t>(1));
  size_t i = 0;
  for (auto _ : state) {
    ImageSet& set = sets[i];
    i = i + 1 == sets.size() ? 0 : i + 1;
    ScalerFrame ov{0, set.overlay.data(), size.w * 4, size.w, size.h};
    ScalerFrame fr{0, set.frame.data(), size.w, size.w, size.h};
    benchmark::DoNotOptimize(entry(handle, CPU_FLAG_AVX2, 0, 0, &ov, &fr));
    benchmark::ClobberMemory();
  }
  setBytes(state, size);
}

// The floor: read the overlay and the frame, write the frame, once each.
void BM_MemoryFloor(benchmark::State& state, const Size& size, bool cold) {
  if (skipWithoutAvx2(state)) return;
  std::vector<ImageSet>& sets = ring(size, cold);
  size_t i = 0;
  for (auto _ : state) {
    ImageSet& set = sets[i];
    i = i + 1 == sets.size() ? 0 : i + 1;
    overlayMemoryFloor(set.overlay.data(), static_cast<uint32_t>(size.w) * 4, set.frame.data(),
                       static_cast<uint32_t>(size.w), static_cast<uint32_t>(size.w), static_cast<uint32_t>(size.h));
    benchmark::ClobberMemory();
  }
  setBytes(state, size);
}

// FFmpeg's overlay filter, single-threaded, with the nearest formats it blends
// natively: a yuva420p overlay (ours is packed with alpha per pixel) onto a
// yuv420p frame. Main frames go round: the sink's output is fed back as the
// ring's next input in its turn, so the filter writes in place and never has
// to copy a frame. Hot: one logo, repeated over every frame. Cold: a ring of
// logos and frames as large as ours, a new logo (with the frame's timestamp)
// for every frame.
class FilterJob {
 public:
  FilterJob(const Size& size, bool cold) : size_(size), cold_(cold) {}
  ~FilterJob() {
    for (AVFrame*& f : frames_) av_frame_free(&f);
    for (AVFrame*& f : logos_) av_frame_free(&f);
    avfilter_graph_free(&graph_);
  }

  // Empty on success, else what failed.
  const char* setUp() {
    graph_ = avfilter_graph_alloc();
    if (!graph_) return "no filter graph";
    graph_->nb_threads = 1;
    AVFilterContext* ovFilter = nullptr;
    char args[256];
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", size_.w,
                  size_.h, AV_PIX_FMT_YUV420P);
    int rc = avfilter_graph_create_filter(&mainSrc_, avfilter_get_by_name("buffer"), "main", args, nullptr, graph_);
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", size_.w,
                  size_.h, AV_PIX_FMT_YUVA420P);
    rc |= avfilter_graph_create_filter(&ovSrc_, avfilter_get_by_name("buffer"), "logo", args, nullptr, graph_);
    rc |= avfilter_graph_create_filter(&ovFilter, avfilter_get_by_name("overlay"), "overlay",
                                       "x=0:y=0:format=yuv420:eof_action=repeat", nullptr, graph_);
    rc |= avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph_);
    if (rc < 0 || avfilter_link(mainSrc_, 0, ovFilter, 0) < 0 || avfilter_link(ovSrc_, 0, ovFilter, 1) < 0 ||
        avfilter_link(ovFilter, 0, sink_, 0) < 0 || avfilter_graph_config(graph_, nullptr) < 0)
      return "cannot set up the overlay filter graph";

    // As many logos and frames as our ring has image sets, filled from them.
    std::vector<ImageSet>& sets = ring(size_, cold_);
    for (const ImageSet& set : sets) {
      AVFrame* logo = makeFrame(AV_PIX_FMT_YUVA420P);
      AVFrame* frame = makeFrame(AV_PIX_FMT_YUV420P);
      if (!logo || !frame) {
        av_frame_free(&logo);
        av_frame_free(&frame);
        return "no frames";
      }
      const size_t px = static_cast<size_t>(size_.w) * size_.h;
      for (int p = 0; p < 4; ++p) {
        const int w = p == 0 || p == 3 ? size_.w : size_.w / 2, h = p == 0 || p == 3 ? size_.h : size_.h / 2;
        for (int r = 0; r < h; ++r)
          std::memcpy(logo->data[p] + r * logo->linesize[p], &set.overlay[(p * px + static_cast<size_t>(r) * w) % (4 * px - w)],
                      w);
      }
      for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? size_.w : size_.w / 2, h = p == 0 ? size_.h : size_.h / 2;
        const size_t plane = p == 0 ? 0 : p == 1 ? px : px * 5 / 4;
        for (int r = 0; r < h; ++r)
          std::memcpy(frame->data[p] + r * frame->linesize[p], &set.frame[plane + static_cast<size_t>(r) * w], w);
      }
      logos_.push_back(logo);
      frames_.push_back(frame);
    }
    if (!cold_) {
      // One logo, repeated over every main frame.
      if (av_buffersrc_add_frame_flags(ovSrc_, logos_[0], AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
          av_buffersrc_add_frame_flags(ovSrc_, nullptr, 0) < 0)
        return "the overlay filter refused the logo";
    }
    // One frame first: the filter must really have blended (the frame changed).
    std::vector<uint8_t> before(frames_[0]->data[0], frames_[0]->data[0] + frames_[0]->linesize[0] * 8);
    if (!step()) return "the overlay filter gave no frame";
    if (std::memcmp(before.data(), frames_[0]->data[0], before.size()) == 0)
      return "the overlay filter did not blend";
    return nullptr;
  }

  // One main frame through the filter (cold: with its own logo).
  bool step() {
    AVFrame* frame = frames_[next_];
    if (cold_) {
      AVFrame* logo = logos_[next_];
      logo->pts = pts_;
      if (av_buffersrc_add_frame_flags(ovSrc_, logo, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
    }
    frame->pts = pts_++;
    if (av_buffersrc_add_frame_flags(mainSrc_, frame, 0) < 0 || av_buffersink_get_frame(sink_, frame) < 0)
      return false;
    next_ = next_ + 1 == frames_.size() ? 0 : next_ + 1;
    return true;
  }

 private:
  AVFrame* makeFrame(AVPixelFormat fmt) const {
    AVFrame* f = av_frame_alloc();
    if (!f) return nullptr;
    f->format = fmt;
    f->width = size_.w;
    f->height = size_.h;
    if (av_frame_get_buffer(f, 32) < 0) av_frame_free(&f);
    return f;
  }

  Size size_;
  bool cold_;
  AVFilterGraph* graph_ = nullptr;
  AVFilterContext *mainSrc_ = nullptr, *ovSrc_ = nullptr, *sink_ = nullptr;
  std::vector<AVFrame*> logos_, frames_;
  size_t next_ = 0;
  int64_t pts_ = 0;
};

void BM_FFmpegOverlayFilter(benchmark::State& state, const Size& size, bool cold) {
  FilterJob job(size, cold);
  if (const char* failure = job.setUp()) {
    state.SkipWithError(failure);
    return;
  }
  bool failed = false;
  for (auto _ : state) {
    if (!job.step()) {
      failed = true;
      break;
    }
  }
  if (failed) state.SkipWithError("the overlay filter gave no frame");
  setBytes(state, size);
}

// The kernel's own paths on the 1920x1080 hot images, called directly.
void runKernel(benchmark::State& state, void (*rows)(uint32_t, uint32_t, int32_t, int32_t, const ScalerFrame*,
                                                        const ScalerFrame*)) {
  const Size& size = kSizes[1];
  ImageSet& set = ring(size, false)[0];
  ScalerFrame ov{0, set.overlay.data(), size.w * 4, size.w, size.h};
  ScalerFrame fr{0, set.frame.data(), size.w, size.w, size.h};
  for (auto _ : state) {
    rows(0, static_cast<uint32_t>(size.h), 0, 0, &ov, &fr);
    benchmark::ClobberMemory();
  }
  setBytes(state, size);
}

void BM_OverlayScalar(benchmark::State& state) { runKernel(state, overlay::overlayRowsScalar); }

// The AVX2 path one block per step: the reference the wide path must equal.
void BM_OverlayAvx2OneBlock(benchmark::State& state) {
  if (!skipWithoutAvx2(state)) runKernel(state, overlay::overlayRowsAvx2OneBlock);
}

// A copy of every byte the blend reads: the overlay image and the frame.
void BM_MemcpyTouchedBytes(benchmark::State& state) {
  const Size& size = kSizes[1];
  ImageSet& set = ring(size, false)[0];
  std::vector<uint8_t> a(set.overlay.size()), b(set.frame.size());
  for (auto _ : state) {
    std::memcpy(a.data(), set.overlay.data(), a.size());
    std::memcpy(b.data(), set.frame.data(), b.size());
    benchmark::ClobberMemory();
  }
  setBytes(state, size);
}

std::string name(const char* what, const Size& size, bool cold) {
  return std::string(what) + "/" + size.name + (cold ? "/cold" : "/hot");
}

}  // namespace

int main(int argc, char** argv) {
  for (const Size& size : kSizes) {
    for (bool cold : {false, true}) {
      benchmark::RegisterBenchmark(name("overlay_entry", size, cold).c_str(), BM_OverlayEntry, size, cold)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(name("ffmpeg_overlay", size, cold).c_str(), BM_FFmpegOverlayFilter, size, cold)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(name("memory_floor", size, cold).c_str(), BM_MemoryFloor, size, cold)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("overlay_avx2_one_block/1920x1080/hot", BM_OverlayAvx2OneBlock)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("overlay_scalar/1920x1080/hot", BM_OverlayScalar)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("memcpy_touched_bytes/1920x1080/hot", BM_MemcpyTouchedBytes)
      ->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qarvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nexported entry (AVX2) as a ratio to FFmpeg's overlay filter and to the memory floor "
              "(fastest repetition; lower is faster):\n");
  std::printf("  %-22s %10s %10s %12s %12s %12s\n", "", "ours ms", "ffmpeg ms", "floor ms", "vs FFmpeg", "vs floor");
  for (const Size& size : kSizes) {
    for (bool cold : {false, true}) {
      const std::string ours = name("overlay_entry", size, cold), ff = name("ffmpeg_overlay", size, cold),
                        floor = name("memory_floor", size, cold);
      const auto vsFf = reporter.ratio(ours, ff), vsFloor = reporter.ratio(ours, floor);
      auto ms = [&](const std::string& n) {
        const auto it = reporter.seconds.find(n);
        return it == reporter.seconds.end() ? -1.0 : it->second * 1e3;
      };
      std::printf("  %-22s %10.3f %10.3f %12.3f", (std::string(size.name) + (cold ? " cold" : " hot")).c_str(),
                  ms(ours), ms(ff), ms(floor));
      if (vsFf) std::printf(" %11.2fx", *vsFf); else std::printf(" %12s", "(not run)");
      if (vsFloor) std::printf(" %11.2fx", *vsFloor); else std::printf(" %12s", "(not run)");
      std::printf("\n");
    }
  }
  const std::string base = name("overlay_entry", kSizes[1], false);
  std::printf("\nat 1920x1080 hot, as a ratio to the exported entry:\n");
  for (const char* other : {"overlay_avx2_one_block/1920x1080/hot", "overlay_scalar/1920x1080/hot",
                            "memcpy_touched_bytes/1920x1080/hot"}) {
    const auto r = reporter.ratio(other, base);
    if (r) std::printf("  %-40s %6.2f\n", other, *r); else std::printf("  %-40s (not run)\n", other);
  }
  return 0;
}
