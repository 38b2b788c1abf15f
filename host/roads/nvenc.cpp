// Road "nvenc": drives the NVENC encoder plug-in as the transcoder host does
// and writes what comes out as an elementary stream (start-code form) that
// ffprobe and players read.
//
//   qarvo-host nvenc PLUGIN CUDA_LIBRARY h264|h265 OUT_FILE [--frames N]
//                    [--size WxH] [--fps F] [--bframes N] [--bitrate BPS]
//                    [--input-copy FILE]
//
// CUDA_LIBRARY is the driver library the plug-in links (libcuda.so.1,
// nvcuda.dll); the road takes its context and stream from it after loading
// the plug-in, so both use the one library already loaded. --input-copy
// writes every frame sent as planar 4:2:0 (Y, U, V) for comparison.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "qarvo/host/plugin_library.h"
#include "qarvo/host/road.h"
#include "qarvo/plugin_video_encoder.h"

namespace {

using qarvo::host::PluginLibrary;

// The host's allocator: one growable buffer per handle.
struct Allocator {
  std::map<uint64_t, std::vector<uint8_t>> buffers;
  uint64_t next = 1;
  static uint64_t alloc(void* o, uint32_t size) {
    auto* a = static_cast<Allocator*>(o);
    a->buffers[a->next].resize(size);
    return a->next++;
  }
  static uint8_t* lock(void* o, uint64_t h) { return static_cast<Allocator*>(o)->buffers.at(h).data(); }
  static void release(void*, uint64_t, void*) {}
  static void free(void*, void*) {}
};

// Moving content: a drifting gradient, a box crossing the picture and
// scrolling bars, so every picture differs from the one before.
void drawFrame(std::vector<uint8_t>& f, int w, int h, int i) {
  uint8_t* y = f.data();
  for (int r = 0; r < h; ++r) {
    uint8_t* row = y + size_t(r) * w;
    for (int c = 0; c < w; ++c) row[c] = uint8_t(16 + ((c + 3 * i) * 200 / w + r * 20 / h) % 220);
    if (((r + 2 * i) / 24) % 2 == 0)
      for (int c = 0; c < w / 8; ++c) row[c] = 235;
  }
  const int bx = (i * 7) % (w - 96), by = (h / 3 + (i * 3) % (h / 2)) % (h - 96);
  for (int r = by; r < by + 96; ++r) std::memset(y + size_t(r) * w + bx, 220, 96);
  const int cw = w / 2, ch = h / 2;
  uint8_t* v = y + size_t(w) * h;  // the host's order: Y, V, U
  uint8_t* u = v + size_t(cw) * ch;
  for (int r = 0; r < ch; ++r)
    for (int c = 0; c < cw; ++c) {
      u[size_t(r) * cw + c] = uint8_t(128 + ((c + i) % 64) - 32);
      v[size_t(r) * cw + c] = uint8_t(128 + ((r + 2 * i) % 64) - 32);
    }
}

char typeName(uint32_t t) { return t == 1 ? 'I' : t == 3 ? 'B' : 'P'; }

int runNvenc(const std::vector<std::string>& args) {
  if (args.size() < 4) throw std::runtime_error("usage: nvenc PLUGIN CUDA_LIBRARY h264|h265 OUT_FILE [options]");
  int frames = 300, width = 1280, height = 720, bframes = 0;
  double fps = 30;
  uint32_t bitrate = 4000000;
  std::string inputCopy;
  for (size_t i = 4; i + 1 < args.size(); i += 2) {
    const std::string& k = args[i];
    const std::string& v = args[i + 1];
    if (k == "--frames") frames = std::stoi(v);
    else if (k == "--size") std::sscanf(v.c_str(), "%dx%d", &width, &height);
    else if (k == "--fps") fps = std::stod(v);
    else if (k == "--bframes") bframes = std::stoi(v);
    else if (k == "--bitrate") bitrate = uint32_t(std::stoul(v));
    else if (k == "--input-copy") inputCopy = v;
    else throw std::runtime_error("unknown option " + k);
  }
  if (width < 192 || height < 192 || width % 2 || height % 2) throw std::runtime_error("size must be even and at least 192x192");
  const int codec = args[2] == "h265" ? 12 : 7;

  // Like the transcoder host, the road keeps the plug-in and the driver
  // library loaded until the process ends.
  static PluginLibrary* loaded[2] = {nullptr, nullptr};
  if (!loaded[0]) loaded[0] = new PluginLibrary(args[0]);
  if (!loaded[1]) loaded[1] = new PluginLibrary(args[1]);
  const PluginLibrary& plugin = *loaded[0];
  const PluginLibrary& cuda = *loaded[1];
  using CuInit = int (*)(unsigned);
  using CuDeviceGet = int (*)(int*, int);
  using CuCtxCreate = int (*)(void**, unsigned, int);
  using CuCtxPop = int (*)(void**);
  using CuCtxDestroy = int (*)(void*);
  using CuStreamCreate = int (*)(void**, unsigned);
  using CuStreamDestroy = int (*)(void*);
  int dev = 0;
  void* ctx = nullptr;
  void* stream = nullptr;
  if (cuda.require<CuInit>("cuInit")(0) != 0 || cuda.require<CuDeviceGet>("cuDeviceGet")(&dev, 0) != 0 ||
      cuda.require<CuCtxCreate>("cuCtxCreate_v2")(&ctx, 0, dev) != 0)
    throw std::runtime_error("no CUDA context");
  // The stream is made on the new context while it is current; then the
  // context is popped: the plug-in pushes it for its own work.
  if (cuda.require<CuStreamCreate>("cuStreamCreate")(&stream, 0) != 0) throw std::runtime_error("no CUDA stream");
  void* popped = nullptr;
  cuda.require<CuCtxPop>("cuCtxPopCurrent_v2")(&popped);

  auto create = plugin.require<int (*)(PluginVideoHandle*)>("qarvoVideoEncoder_create");
  auto destroy = plugin.require<int (*)(PluginVideoHandle)>("qarvoVideoEncoder_destroy");
  auto setAllocator2 = plugin.require<int (*)(PluginVideoHandle, void*, PluginVideoAllocFunc, PluginVideoFreeFunc,
                                              PluginVideoLockFunc, PluginVideoReleaseFunc)>("qarvoVideoEncoder_setAllocator2");
  auto setCUDAContext = plugin.require<int (*)(PluginVideoHandle, const PluginVideoCUDAContext*)>("qarvoVideoEncoder_setCUDAContext");
  auto setFrameSize = plugin.require<int (*)(PluginVideoHandle, uint32_t, uint32_t)>("qarvoVideoEncoder_setFrameSize");
  auto setFrameRate = plugin.require<int (*)(PluginVideoHandle, double)>("qarvoVideoEncoder_setFrameRate");
  auto setBitrate = plugin.require<int (*)(PluginVideoHandle, uint32_t)>("qarvoVideoEncoder_setBitrate");
  auto setCodec = plugin.require<int (*)(PluginVideoHandle, int32_t, int32_t)>("qarvoVideoEncoder_setCodecAndVersion");
  auto setLong = plugin.require<int (*)(PluginVideoHandle, int32_t, int64_t)>("qarvoVideoEncoder_setParameterValueLong");
  auto apply = plugin.require<int (*)(PluginVideoHandle)>("qarvoVideoEncoder_applyParameters");
  auto addFrame3 = plugin.require<int (*)(PluginVideoHandle, const PluginVideoEncoderInput*, PluginVideoEncoderOutput*)>(
      "qarvoVideoEncoder_addFrame3");

  std::FILE* out = std::fopen(args[3].c_str(), "wb");
  if (!out) throw std::runtime_error("cannot create " + args[3]);
  std::FILE* copy = nullptr;
  if (!inputCopy.empty() && !(copy = std::fopen(inputCopy.c_str(), "wb"))) {
    std::fclose(out);
    throw std::runtime_error("cannot create " + inputCopy);
  }
  Allocator allocator;
  PluginVideoHandle h = nullptr;
  if (create(&h) != 0 || !h) throw std::runtime_error("create failed");
  setAllocator2(h, &allocator, Allocator::alloc, Allocator::free, Allocator::lock, Allocator::release);
  PluginVideoCUDAContext cc{ctx, stream, 0};
  setCUDAContext(h, &cc);
  setFrameSize(h, uint32_t(width), uint32_t(height));
  setFrameRate(h, fps);
  setBitrate(h, bitrate);
  setCodec(h, codec, 0);
  setLong(h, 70017, bframes);
  setLong(h, 70012, int64_t(fps * 2 + 0.5));  // a key frame every two seconds
  apply(h);

  std::vector<uint8_t> frame(size_t(width) * height * 3 / 2);
  size_t packets = 0, bytes = 0, counts[4] = {0, 0, 0, 0};
  std::printf("nvenc %s %dx%d %.3f fps, %d B-frames, %d frames\n", args[2].c_str(), width, height, fps, bframes, frames);
  std::printf("  %-6s %-4s %8s %8s %8s\n", "packet", "type", "pts", "dts", "bytes");
  for (int i = 0; i < frames; ++i) {
    drawFrame(frame, width, height, i);
    if (copy) {
      const size_t luma = size_t(width) * height, chroma = luma / 4;
      std::fwrite(frame.data(), 1, luma, copy);                   // Y
      std::fwrite(frame.data() + luma + chroma, 1, chroma, copy);  // U
      std::fwrite(frame.data() + luma, 1, chroma, copy);           // V
    }
    PluginVideoEncoderInput in{};
    in.data = frame.data();
    in.stride = uint32_t(width);
    in.width = uint32_t(width);
    in.height = uint32_t(height);
    in.pts = int64_t(i * 1000.0 / fps + 0.5);
    PluginVideoEncoderOutput o{};
    o.capacity = PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES;
    addFrame3(h, &in, &o);
    for (uint32_t k = 0; k < o.count; ++k) {
      const PluginVideoEncoderOutputFrame& f = o.frames[k];
      std::vector<uint8_t> es(f.data, f.data + f.size);
      for (size_t pos = 0; pos + 4 <= es.size();) {
        const size_t n = size_t(es[pos]) << 24 | size_t(es[pos + 1]) << 16 | size_t(es[pos + 2]) << 8 | es[pos + 3];
        es[pos] = es[pos + 1] = es[pos + 2] = 0;
        es[pos + 3] = 1;
        pos += 4 + n;
      }
      std::fwrite(es.data(), 1, es.size(), out);
      if (packets < 12)
        std::printf("  %-6zu %-4c %8lld %8lld %8u\n", packets, typeName(f.frameType), (long long)(f.dts + f.ptsOffset),
                    (long long)f.dts, f.size);
      ++packets;
      bytes += f.size;
      ++counts[f.frameType < 4 ? f.frameType : 0];
    }
    allocator.buffers.clear();
  }
  destroy(h);
  std::fclose(out);
  if (copy) std::fclose(copy);
  using CuCtxPush = int (*)(void*);
  cuda.require<CuCtxPush>("cuCtxPushCurrent_v2")(ctx);
  cuda.require<CuStreamDestroy>("cuStreamDestroy_v2")(stream);
  cuda.require<CuCtxPop>("cuCtxPopCurrent_v2")(&popped);
  cuda.require<CuCtxDestroy>("cuCtxDestroy_v2")(ctx);
  std::printf("  totals: %zu frames in, %zu packets out (%zu I, %zu P, %zu B), %zu bytes -> %s\n", size_t(frames), packets,
              counts[1], counts[2], counts[3], bytes, args[3].c_str());
  return packets > 0 ? 0 : 1;
}

qarvo::host::RoadRegistration reg{{"nvenc", "PLUGIN CUDA_LIBRARY h264|h265 OUT_FILE [--frames N] [--size WxH] [--fps F] [--bframes N] [--bitrate BPS] [--input-copy FILE]",
                                   runNvenc}};

}  // namespace
