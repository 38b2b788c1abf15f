// NVENC encoder plug-in benchmarks, each beside its outside reference:
//   packager:  VideoEncoderProcessFrames::processFrame on packets of 1 KB to
//              1 MB with 1 to 8 slices, and its start-code scan alone (the
//              shared zero-pair scan, and the memchr scan it replaced),
//              against memcpy of the same bytes;
//   encoder:   addFrame3 at 1920x1080 through the plug-in and the x264 stand-in,
//              against x264 called directly with the stand-in's settings.
// The ratios are printed after the run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
#include "sim_nvenc/x264_settings.h"
}

#include "VideoEncoderProcessFrames.h"
#include "bytescan/zero_pairs.h"
#include "reference_scans.h"
#include "qarvo/host/plugin_library.h"
#include "ratio_reporter.h"
#include "qarvo/plugin_video_encoder.h"
#include "sim_nvenc/control.h"

namespace {

// A packet as NVENC returns it: AUD, SPS, PPS, then `slices` slices of random
// payload (with the emulation-prevention rule kept: no 00 00 0x in it).
std::vector<uint8_t> makePacket(size_t bytes, int slices) {
  // The parameter sets take 22 bytes, with start codes at offsets 0, 6 and 15, so the first slice
  // begins at offset 22.
  std::vector<uint8_t> p = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x64, 0, 0x28, 0xac, 0, 0, 0, 1, 0x68, 0xee, 0x3c};
  // The fixed seed gives the same bytes for the same arguments, so the packager, the scans and
  // memcpy are timed on equal data.
  std::mt19937 rng(7);
  // `bytes` must be at least the 22 header bytes, or the unsigned subtraction wraps. The division
  // drops its remainder: 1024 bytes in 8 slices gives 1002 / 8 = 125 bytes per slice and a packet
  // of 1022 bytes.
  const size_t per = (bytes - p.size()) / size_t(slices);
  for (int s = 0; s < slices; ++s) {
    p.insert(p.end(), {0, 0, 0, 1, uint8_t(s == 0 ? 0x65 : 0x65)});
    // Counting starts at 5 because the start code and the NAL header byte are part of the slice's
    // share.
    for (size_t i = 5; i < per; ++i) {
      uint8_t b = uint8_t(rng());
      // Two zeros followed by a value below 4 could read as a start code or an escape, so such a
      // byte is replaced and the payload adds no start codes of its own.
      if (b < 4 && p.size() >= 2 && p[p.size() - 1] == 0 && p[p.size() - 2] == 0) b = 0x5a;
      p.push_back(b);
    }
  }
  return p;
}

// Host-side allocator for the packager, backed by one buffer that each packet overwrites. The
// callbacks get the object back through the opaque pointer, and the handle is a constant because
// there is just one buffer to name.
struct HostBuffer {
  std::vector<uint8_t> buf;
  static uint64_t alloc(void* o, uint32_t size) {
    auto* h = static_cast<HostBuffer*>(o);
    // The buffer only grows, so once it fits the packet, later iterations do not pay for an
    // allocation. A resize can move the data, so a pointer from an earlier lock must not be kept
    // across this call.
    if (h->buf.size() < size) h->buf.resize(size);
    return 1;
  }
  static uint8_t* lock(void* o, uint64_t) { return static_cast<HostBuffer*>(o)->buf.data(); }
  // Nothing is freed here: the vector owns the memory until the HostBuffer goes out of scope.
  static void release(void*, uint64_t, void*) {}
};

void BM_ProcessFrame(benchmark::State& state) {
  const auto packet = makePacket(size_t(state.range(0)), int(state.range(1)));
  VideoEncoderProcessFrames packager;
  HostBuffer host;
  packager.setAllocator(&host, HostBuffer::alloc, HostBuffer::lock, HostBuffer::release);
  PluginVideoEncoderOutput out{};
  for (auto _ : state) {
    // The same output struct serves all iterations, so the count is cleared to start each one with
    // an empty list.
    out.count = 0;
    out.capacity = 20;
    packager.processFrame(packet.data(), uint32_t(packet.size()), 7, 0, 0, 2, &out);
    benchmark::DoNotOptimize(out.frames[0].size);
  }
  // The rate uses the packet's real size, which can be a few bytes below the requested one.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const auto packet = makePacket(size_t(state.range(0)), int(state.range(1)));
  std::vector<uint8_t> dst(packet.size() + 256);
  for (auto _ : state) {
    std::memcpy(dst.data(), packet.data(), packet.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
}

// The packager's walk over every start code of the packet, without the early
// end and without writing anything.
template <typename Find>
void startCodeScan(benchmark::State& state, Find find) {
  const auto packet = makePacket(size_t(state.range(0)), int(state.range(1)));
  // A code found before this limit still has its NAL header byte and one more byte inside the
  // packet. A result at or past the limit ends the walk.
  const size_t end = packet.size() - 5;
  for (auto _ : state) {
    size_t codes = 0;
    // The search resumes 5 bytes on, past the start code and the NAL header: after the code at
    // offset 0 it continues from 5 and can meet the next one at 6.
    for (size_t i = find(packet.data(), end, 0); i < end; i = find(packet.data(), end, i + 5)) ++codes;
    benchmark::DoNotOptimize(codes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
}

void BM_StartCodeScan(benchmark::State& state) { startCodeScan(state, bytescan::findFourByteStartCode); }
void BM_StartCodeScanMemchr(benchmark::State& state) { startCodeScan(state, scan_reference::fourByteStartCode); }

// Four sizes by three slice counts give 12 runs. The packager, scan and memcpy benchmarks share
// this list so that main can pair them by their argument suffix, such as "1024/4".
void packetArgs(benchmark::internal::Benchmark* b) {
  for (int64_t bytes : {1 << 10, 16 << 10, 256 << 10, 1 << 20})
    for (int64_t slices : {1, 4, 8}) b->Args({bytes, slices});
}
BENCHMARK(BM_ProcessFrame)->Apply(packetArgs);
BENCHMARK(BM_StartCodeScan)->Apply(packetArgs);
BENCHMARK(BM_StartCodeScanMemchr)->Apply(packetArgs);
BENCHMARK(BM_Memcpy)->Apply(packetArgs);

// ------------------------------------------------------------------ encoder

constexpr int kWidth = 1920, kHeight = 1080;

// Draws a diagonal luma ramp that moves by 4 levels per frame, then flat grey chroma. At c = 100,
// r = 50, i = 30 the sum is 270, stored as 14. The pattern repeats after 64 frames, so the 60
// timed frames all differ.
void drawFrame(std::vector<uint8_t>& f, int i) {
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c < kWidth; ++c) f[size_t(r) * kWidth + c] = uint8_t((c + r + 4 * i) & 0xff);
  std::memset(f.data() + size_t(kWidth) * kHeight, 128, size_t(kWidth) * kHeight / 2);
}

void BM_PluginAddFrame3(benchmark::State& state) {
  using namespace qarvo::host;
  static PluginLibrary plugin(NVENC_PLUGIN_PATH);
  static PluginLibrary cuda("libcuda.so.1");
  simnvenc_set_backend(SIM_NVENC_BACKEND_REAL);
  void* ctx = nullptr;
  int dev = 0;
  cuda.require<int (*)(unsigned)>("cuInit")(0);
  cuda.require<int (*)(int*, int)>("cuDeviceGet")(&dev, 0);
  // Creating the context also makes it current on this thread. It is popped below, and the plug-in
  // receives it explicitly through setCUDAContext.
  cuda.require<int (*)(void**, unsigned, int)>("cuCtxCreate_v2")(&ctx, 0, dev);
  void* popped = nullptr;
  cuda.require<int (*)(void**)>("cuCtxPopCurrent_v2")(&popped);
  auto call = [&](const char* n) { return plugin.require<int (*)(PluginVideoHandle)>(n); };
  PluginVideoHandle h = nullptr;
  plugin.require<int (*)(PluginVideoHandle*)>("qarvoVideoEncoder_create")(&h);
  PluginVideoCUDAContext cc{ctx, nullptr, 0};
  plugin.require<int (*)(PluginVideoHandle, const PluginVideoCUDAContext*)>("qarvoVideoEncoder_setCUDAContext")(h, &cc);
  plugin.require<int (*)(PluginVideoHandle, uint32_t, uint32_t)>("qarvoVideoEncoder_setFrameSize")(h, kWidth, kHeight);
  plugin.require<int (*)(PluginVideoHandle, double)>("qarvoVideoEncoder_setFrameRate")(h, 30);
  plugin.require<int (*)(PluginVideoHandle, uint32_t)>("qarvoVideoEncoder_setBitrate")(h, 6000000);
  plugin.require<int (*)(PluginVideoHandle, int32_t, int32_t)>("qarvoVideoEncoder_setCodecAndVersion")(h, 7, 0);
  // The setters come first, since this call applies the values they have stored.
  call("qarvoVideoEncoder_applyParameters")(h);
  auto addFrame3 = plugin.require<int (*)(PluginVideoHandle, const PluginVideoEncoderInput*, PluginVideoEncoderOutput*)>(
      "qarvoVideoEncoder_addFrame3");
  std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 3 / 2);
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drawFrame(frame, i);
    state.ResumeTiming();
    PluginVideoEncoderInput in{};
    in.data = frame.data();
    in.stride = kWidth;
    in.width = kWidth;
    in.height = kHeight;
    in.pts = i++ * 33;
    // A zeroed output leaves the count at 0 if the call delivers nothing, and the loop below then
    // frees nothing.
    PluginVideoEncoderOutput out{};
    out.capacity = 20;
    addFrame3(h, &in, &out);
    // The caller owns the returned frame data and frees it inside the timed part.
    for (uint32_t k = 0; k < out.count; ++k) std::free(out.frames[k].data);
  }
  // The encoder goes before the CUDA context it was given.
  call("qarvoVideoEncoder_destroy")(h);
  cuda.require<int (*)(void*)>("cuCtxDestroy_v2")(ctx);
}
BENCHMARK(BM_PluginAddFrame3)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_X264Direct(benchmark::State& state) {
  x264_param_t p;
  // The preset fills the whole struct, so it has to precede the settings and the rate control
  // values set after it.
  x264_param_default_preset(&p, NVENC_BENCH_X264_PRESET, nullptr);
  // The stand-in's settings for preset P3 without B-frames.
  simnvenc::applyX264Settings(p, kWidth, kHeight, 30, 1, 0, true);
  p.i_threads = NVENC_BENCH_X264_THREADS;
  p.rc.i_rc_method = X264_RC_ABR;
  // x264 counts in kbit/s, so 6000 equals the 6000000 bit/s given to the plug-in. The peak is 10%
  // higher and the buffer holds two seconds at the average rate.
  p.rc.i_bitrate = 6000;
  p.rc.i_vbv_max_bitrate = 6600;
  p.rc.i_vbv_buffer_size = 12000;
  x264_param_apply_profile(&p, "high");
  x264_t* enc = x264_encoder_open(&p);
  x264_picture_t pic, outPic;
  x264_picture_alloc(&pic, X264_CSP_I420, kWidth, kHeight);
  std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 3 / 2);
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drawFrame(frame, i);
    state.ResumeTiming();
    // The same work the plug-in road does before the encoder: one copy in.
    std::memcpy(pic.img.plane[0], frame.data(), size_t(kWidth) * kHeight);
    // Chroma follows 2073600 luma bytes: the first plane starts there, the second 518400 bytes
    // later at 2592000.
    std::memcpy(pic.img.plane[1], frame.data() + size_t(kWidth) * kHeight, size_t(kWidth) * kHeight / 4);
    std::memcpy(pic.img.plane[2], frame.data() + size_t(kWidth) * kHeight * 5 / 4, size_t(kWidth) * kHeight / 4);
    pic.i_pts = i++;
    x264_nal_t* nals;
    int n = 0;
    benchmark::DoNotOptimize(x264_encoder_encode(enc, &nals, &n, &pic, &outPic));
  }
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
}
// The fixed iteration count becomes part of the benchmark's name, and main looks both encoder
// results up with "/iterations:60".
BENCHMARK(BM_X264Direct)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qarvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (plug-in time / reference time):\n");
  const std::pair<const char*, const char*> packagerRows[] = {
      {"BM_ProcessFrame/", "processFrame"},
      {"BM_StartCodeScan/", "scan (zero pairs)"},
      {"BM_StartCodeScanMemchr/", "scan (memchr, before)"},
  };
  for (const auto& [prefix, label] : packagerRows) {
    for (const auto& entry : reporter.seconds) {
      const std::string& name = entry.first;
      // A prefix test. The slash at the end of "BM_StartCodeScan/" keeps the memchr results out of
      // that row.
      if (name.rfind(prefix, 0) != 0) continue;
      const std::string args = name.substr(std::strlen(prefix));
      // If a command-line filter left out one of the pair, there is no ratio and the line is
      // skipped.
      if (const auto r = reporter.ratio(name, "BM_Memcpy/" + args))
        std::printf("  %-22s /memcpy %-14s %6.2f\n", label, args.c_str(), *r);
    }
  }
  if (const auto r = reporter.ratio("BM_PluginAddFrame3/iterations:60", "BM_X264Direct/iterations:60"))
    std::printf("  addFrame3/x264 1920x1080      %6.2f\n", *r);
  benchmark::Shutdown();
  return 0;
}
