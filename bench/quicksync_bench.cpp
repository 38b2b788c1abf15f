// The Quick Sync plug-in's copies and its cost per frame. Each copy figure is
// printed as a ratio to memcpy of the same bytes, and the read-out's NV12 ->
// YV12 copy, hot and cold, as a ratio to libyuv's NV12ToI420; the plug-in's
// decode as a ratio to libavcodec decoding the same access units alone.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <libyuv/convert.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "VideoFrameNV12Utils.h"
#include "ratio_reporter.h"
#include "support.h"

namespace {

// One pair of equally large frames without row padding: nv12 is filled as a source, yv12 is the
// usual destination, and the YV12 -> NV12 copies use them the other way round. Each buffer holds w
// * h * 3 / 2 bytes, 3,110,400 at 1920x1080. nv12 must stay declared before yv12, because yv12
// takes its size from nv12 while the members are initialised in order.
struct Frames {
  int w, h;
  std::vector<uint8_t> nv12, yv12;
  Frames(int w_, int h_) : w(w_), h(h_), nv12(size_t(w_) * h_ * 3 / 2), yv12(nv12.size()) {
    for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = uint8_t(i * 31 + 7);
    std::memset(yv12.data(), 1, yv12.size());  // mapped before the timing starts
  }
  // Points both descriptors into the vectors without copying a byte, so they hold only as long as
  // this Frames lives and its vectors keep their storage. Fields not set below stay zero.
  void descriptors(mc_frame_t* n, mc_frame_t* y) {
    *n = mc_frame_t{};
    *y = mc_frame_t{};
    n->width = y->width = uint32_t(w);
    n->height = y->height = uint32_t(h);
    n->plane[0] = nv12.data();
    // The interleaved chroma follows the luma directly. Its rows hold w / 2 pairs of bytes, hence
    // the same stride as the luma.
    n->plane[1] = nv12.data() + size_t(w) * h;
    n->stride[0] = n->stride[1] = w;
    y->plane[0] = yv12.data();
    y->plane[1] = yv12.data() + size_t(w) * h;
    // The two quarter-size planes lie one after the other: at 1280x720 they start at bytes 921,600
    // and 1,152,000 of 1,382,400. Width and height must be even for these offsets to fit.
    y->plane[2] = y->plane[1] + size_t(w) * h / 4;
    y->stride[0] = w;
    y->stride[1] = y->stride[2] = w / 2;
  }
};

// Hot: one pair of frames, copied again and again (it stays in the cache as
// far as it fits). Cold: a ring of pairs of at least kColdBytes, a new pair
// each iteration, so neither side finds its frames in the cache.
constexpr size_t kColdBytes = size_t(256) << 20;

std::vector<Frames>& ring(int w, int h, bool cold) {
  // The key is width and temperature without the height, which suffices while every registered
  // size has its own width. Map nodes do not move, so a reference returned earlier stays valid
  // when another ring is added. The rings live until the process ends; the three cold ones take
  // about 818 MB together.
  static std::map<std::pair<int, bool>, std::vector<Frames>> all;
  std::vector<Frames>& r = all[{w, cold}];
  if (r.empty()) {
    const size_t pair = size_t(w) * h * 3;
    // Rounded up, so the ring never falls short of kColdBytes: at 1280x720 a pair is 2,764,800
    // bytes, which gives 98 pairs; at 3840x2160 it gives 11. The minimum of two keeps a cold run
    // from using the same pair twice in a row.
    const size_t n = cold ? std::max<size_t>(2, (kColdBytes + pair - 1) / pair) : 1;
    r.reserve(n);
    for (size_t i = 0; i < n; ++i) r.emplace_back(w, h);
  }
  return r;
}

using Copy = void (*)(mc_frame_t*, mc_frame_t*);

// Times one copy function over the ring for the size in the benchmark's arguments. The copy takes
// its source first and its destination second, so toNv12 only swaps the two descriptors.
void runCopy(benchmark::State& state, Copy copy, bool toNv12, bool (*supported)(), bool cold = false) {
  // Asked before the copy is ever called, since a vector path would fault on a processor without
  // its instructions. A skipped run leaves no time in the reporter, and main() prints it as "(not
  // run)".
  if (!supported()) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  std::vector<Frames>& r = ring(int(state.range(0)), int(state.range(1)), cold);
  // All descriptors are filled before the loop, so an iteration times the copy and the step to the
  // next pair, nothing else.
  std::vector<std::pair<mc_frame_t, mc_frame_t>> d(r.size());
  for (size_t i = 0; i < r.size(); ++i) r[i].descriptors(&d[i].first, &d[i].second);
  size_t k = 0;
  for (auto _ : state) {
    auto& [n, y] = d[k];
    toNv12 ? copy(&y, &n) : copy(&n, &y);
    benchmark::ClobberMemory();
    if (++k == d.size()) k = 0;
  }
  // Each frame counts once, not once for the read and again for the write; the other copy
  // benchmarks count the same way, so their rates compare directly.
  state.SetBytesProcessed(state.iterations() * int64_t(r[0].nv12.size()));
}

// The check for paths that run on every processor.
bool always() { return true; }

void BM_NV12toYV12_scalar(benchmark::State& s) { runCopy(s, VideoFrameNV12Utils::copyNV12toYV12_scalar, false, always); }
void BM_NV12toYV12_avx2(benchmark::State& s) {
  runCopy(s, VideoFrameNV12Utils::copyNV12toYV12_avx2, false, VideoFrameNV12Utils::isAVX2Supported);
}
void BM_NV12toYV12_avx512(benchmark::State& s) {
  runCopy(s, VideoFrameNV12Utils::copyNV12toYV12_avx512, false, VideoFrameNV12Utils::isAVX512Supported);
}
// What the read-out calls: the path chosen per call.
void BM_NV12toYV12(benchmark::State& s) { runCopy(s, VideoFrameNV12Utils::copyNV12toYV12, false, always); }
void BM_NV12toYV12_cold(benchmark::State& s) { runCopy(s, VideoFrameNV12Utils::copyNV12toYV12, false, always, true); }
void BM_YV12toNV12_scalar(benchmark::State& s) { runCopy(s, VideoFrameNV12Utils::copyYV12toNV12_scalar, true, always); }
void BM_YV12toNV12_avx2(benchmark::State& s) {
  runCopy(s, VideoFrameNV12Utils::copyYV12toNV12_avx2, true, VideoFrameNV12Utils::isAVX2Supported);
}
void BM_YV12toNV12_avx512(benchmark::State& s) {
  runCopy(s, VideoFrameNV12Utils::copyYV12toNV12_avx512, true, VideoFrameNV12Utils::isAVX512Supported);
}

// The base of the ratios: the same buffers and the same ring as runCopy, moved as one block
// without rearranging the chroma.
void memcpyFrames(benchmark::State& state, bool cold) {
  std::vector<Frames>& r = ring(int(state.range(0)), int(state.range(1)), cold);
  size_t k = 0;
  for (auto _ : state) {
    std::memcpy(r[k].yv12.data(), r[k].nv12.data(), r[k].nv12.size());
    benchmark::ClobberMemory();
    if (++k == r.size()) k = 0;
  }
  state.SetBytesProcessed(state.iterations() * int64_t(r[0].nv12.size()));
}
void BM_Memcpy(benchmark::State& state) { memcpyFrames(state, false); }
void BM_Memcpy_cold(benchmark::State& state) { memcpyFrames(state, true); }

void BM_Swscale(benchmark::State& state) {
  Frames& f = ring(int(state.range(0)), int(state.range(1)), false)[0];
  // Equal sizes on both sides, so only the chroma layout changes. The context is made outside the
  // timed loop. YUV420P puts U before V, the reverse of YV12, which leaves the amount of work
  // unchanged.
  SwsContext* sws = sws_getContext(f.w, f.h, AV_PIX_FMT_NV12, f.w, f.h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr,
                                   nullptr, nullptr);
  const uint8_t* src[2] = {f.nv12.data(), f.nv12.data() + size_t(f.w) * f.h};
  const int srcStride[2] = {f.w, f.w};
  uint8_t* dst[3] = {f.yv12.data(), f.yv12.data() + size_t(f.w) * f.h, f.yv12.data() + size_t(f.w) * f.h * 5 / 4};
  const int dstStride[3] = {f.w, f.w / 2, f.w / 2};
  for (auto _ : state) {
    sws_scale(sws, src, srcStride, 0, f.h, dst, dstStride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(sws);
  state.SetBytesProcessed(state.iterations() * int64_t(f.nv12.size()));
}

// libyuv's NV12ToI420 (from its shared library) on the same frames: the same
// job, with the two chroma planes in I420's order.
void libyuvFrames(benchmark::State& state, bool cold) {
  std::vector<Frames>& r = ring(int(state.range(0)), int(state.range(1)), cold);
  size_t k = 0;
  for (auto _ : state) {
    Frames& f = r[k];
    uint8_t* y = f.yv12.data();
    uint8_t* u = y + size_t(f.w) * f.h;
    uint8_t* v = u + size_t(f.w) * f.h / 4;
    libyuv::NV12ToI420(f.nv12.data(), f.w, f.nv12.data() + size_t(f.w) * f.h, f.w, y, f.w, u, f.w / 2, v, f.w / 2,
                       f.w, f.h);
    benchmark::ClobberMemory();
    if (++k == r.size()) k = 0;
  }
  state.SetBytesProcessed(state.iterations() * int64_t(r[0].nv12.size()));
}
void BM_Libyuv(benchmark::State& state) { libyuvFrames(state, false); }
void BM_Libyuv_cold(benchmark::State& state) { libyuvFrames(state, true); }

// The arguments become part of the benchmark's name, as in "BM_Memcpy/1920/1080". main() looks
// times up by these names, so a size added here also needs an entry in its sizes array.
#define QSV_SIZES ->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Memcpy) QSV_SIZES;
BENCHMARK(BM_Memcpy_cold) QSV_SIZES;
BENCHMARK(BM_NV12toYV12) QSV_SIZES;
BENCHMARK(BM_NV12toYV12_cold) QSV_SIZES;
BENCHMARK(BM_Libyuv) QSV_SIZES;
BENCHMARK(BM_Libyuv_cold) QSV_SIZES;
BENCHMARK(BM_NV12toYV12_scalar) QSV_SIZES;
BENCHMARK(BM_NV12toYV12_avx2) QSV_SIZES;
BENCHMARK(BM_NV12toYV12_avx512) QSV_SIZES;
BENCHMARK(BM_YV12toNV12_scalar) QSV_SIZES;
BENCHMARK(BM_YV12toNV12_avx2) QSV_SIZES;
BENCHMARK(BM_YV12toNV12_avx512) QSV_SIZES;
BENCHMARK(BM_Swscale) QSV_SIZES;

// ---- decoding: the plug-in over the stand-ins against libavcodec alone ----

const qsvtest::Clip& clip() {
  // Made on first use and then shared, so both decoders get the same access units and neither is
  // charged for making the clip inside its timed loop.
  static const qsvtest::Clip c = [] {
    qsvtest::ClipSpec s;
    s.name = "bench";
    s.width = 1280, s.height = 720, s.frames = 60, s.bframes = 2;
    return qsvtest::makeClip(s);
  }();
  return c;
}

// One iteration decodes the whole clip, so the recorded time is per clip; main() divides it by the
// number of access units.
void BM_DecodeLibavcodec(benchmark::State& state) {
  const qsvtest::Clip& c = clip();
  for (auto _ : state) benchmark::DoNotOptimize(qsvtest::referenceDecode(c).size());
  state.counters["frames"] = double(c.units.size());
}

void BM_DecodePlugin(benchmark::State& state) {
  const qsvtest::Clip& c = clip();
  size_t out = 0;
  for (auto _ : state) out = qsvtest::decodeClip(c).frames.size();
  // Each access unit must give one frame. The count is that of the last iteration; a mismatch
  // marks the run as failed, which also drops the decoding line from the summary.
  if (out != c.units.size()) state.SkipWithError("the plug-in lost frames");
  state.counters["frames"] = double(c.units.size());
}

BENCHMARK(BM_DecodeLibavcodec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePlugin)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The benchmark library does not know --stream-bytes, so the check for unknown arguments gets a
  // list without it. argv itself keeps the option for the loop further down.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i)
    if (i == 0 || std::strncmp(argv[i], "--stream-bytes=", 15) != 0) rest.push_back(argv[i]);
  int restCount = int(rest.size());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
  // The stand-ins, as the tests use them: the runtime loaded first by its
  // path (the dispatcher's load by bare name then finds it), the VA driver
  // by name and folder, and an Xvfb of our own.
  unsetenv("INTEL_MEDIA_RUNTIME");
  // Set before anything below starts the runtime or a decode, and with overwrite on, so values
  // from the caller's shell do not take effect.
  setenv("LIBVA_DRIVER_NAME", "qarvo", 1);
  setenv("LIBVA_DRIVERS_PATH", QSV_VA_DRIVERS_PATH, 1);
  setenv("LIBVA_MESSAGING_LEVEL", "1", 1);
  // --stream-bytes=N: the destination frame size above which the vector
  // paths write the luma with non-temporal stores (default: a quarter of the
  // last-level cache).
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--stream-bytes=", 15) == 0)
      nv12detail::setStreamingThreshold(size_t(std::strtoull(argv[i] + 15, nullptr, 10)));
  std::printf("the luma of frames above %zu bytes goes by non-temporal stores\n", nv12detail::streamingThreshold());
  qsvtest::mfx();
  // Has to stay up for all the runs; it is stopped only after the last of them.
  qsvtest::startXvfb();
  qarvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  qsvtest::stopXvfb();
  const auto& t = reporter.seconds;
  const char* sizes[] = {"1280/720", "1920/1080", "3840/2160"};
  for (const char* size : sizes) {
    // Without a memcpy time, for instance when a filter left it out, there is nothing to divide by
    // and the whole size is passed over.
    const auto base = t.find(std::string("BM_Memcpy/") + size);
    if (base == t.end()) continue;
    std::printf("\n%s: time as a ratio to memcpy of the same bytes (lower is faster):\n", size);
    for (const char* name : {"BM_NV12toYV12", "BM_NV12toYV12_scalar", "BM_NV12toYV12_avx2", "BM_NV12toYV12_avx512",
                             "BM_YV12toNV12_scalar", "BM_YV12toNV12_avx2", "BM_YV12toNV12_avx512", "BM_Swscale",
                             "BM_Libyuv"}) {
      const auto it = t.find(std::string(name) + "/" + size);
      if (it == t.end()) {
        // name + 3 drops the "BM_" prefix.
        std::printf("  %-22s (not run)\n", name + 3);
      } else {
        std::printf("  %-22s %6.2f  (%.1f us)\n", name + 3, it->second / base->second, it->second * 1e6);
      }
    }
  }
  std::printf("\nNV12 -> YV12 as the read-out calls it, as a ratio to libyuv's NV12ToI420 (lower is faster; "
              "goal <= 1.00):\n");
  for (const char* size : sizes) {
    // The empty string selects the hot pair of names, "_cold" the other, as in
    // "BM_Libyuv_cold/1920/1080".
    for (const char* heat : {"", "_cold"}) {
      const auto r = reporter.ratio(std::string("BM_NV12toYV12") + heat + "/" + size,
                                    std::string("BM_Libyuv") + heat + "/" + size);
      const auto ours = t.find(std::string("BM_NV12toYV12") + heat + "/" + size);
      const auto yuv = t.find(std::string("BM_Libyuv") + heat + "/" + size);
      // This check also guards the two iterators: a ratio exists only when both names were found,
      // so they may be dereferenced after it.
      if (!r) continue;
      std::printf("  %-10s %-5s %5.2f  (%.1f us against %.1f us)\n", size, *heat ? "cold" : "hot", *r,
                  ours->second * 1e6, yuv->second * 1e6);
    }
  }
  const auto lav = t.find("BM_DecodeLibavcodec"), plug = t.find("BM_DecodePlugin");
  if (lav != t.end() && plug != t.end()) {
    // Both times cover the whole clip. With 60 units, 120 ms for the plug-in and 90 ms for
    // libavcodec print as 2.000 and 1.500 ms per frame, ratio 1.33, overhead 0.500 ms.
    const double n = double(clip().units.size());
    std::printf("\ndecoding %zu frames of 1280x720: plug-in %.3f ms per frame, libavcodec alone %.3f ms, ratio %.2f, "
                "overhead %.3f ms per frame\n",
                clip().units.size(), plug->second * 1e3 / n, lav->second * 1e3 / n, plug->second / lav->second,
                (plug->second - lav->second) * 1e3 / n);
  }
  return 0;
}
