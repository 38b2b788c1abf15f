// bench-nvenc_wrapper: the per-frame cost of NvEncoderCuda (GetNextInputFrame,
// copy in, EncodeFrame, retrieval) against the same stand-in calls made
// directly, with the synthetic backend; and the whole path at 1280x720 with
// x264 against x264 called directly with the same settings. Prints the ratios.
#include <benchmark/benchmark.h>
#include <cuda.h>
#include <sim_cuda/control.h>
#include <sim_nvenc/control.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <x264.h>
#include <sim_nvenc/x264_settings.h>

#include "NvEncoder/NvEncoderCuda.h"
#include "ratio_reporter.h"

namespace {

// frame() sizes its pictures from these, so a benchmark must assign them before it draws any.
uint32_t kW = 1280, kH = 720;  // set per benchmark

// Creates the CUDA context on the first call and returns the same one afterwards, so the
// benchmarks share it and its creation stays out of the timed loops.
CUcontext context() {
  static CUcontext ctx = [] {
    CUcontext c = nullptr;
    CUdevice d = 0;
    cuInit(0);
    cuDeviceGet(&d, 0);
    cuCtxCreate(&c, 0, d);
    // Creation left the context current. Popping it means that callers push it themselves around
    // the work that needs it.
    cuCtxPopCurrent(nullptr);
    return c;
  }();
  return ctx;
}

// Builds a tightly packed I420 picture: 1280x720 takes 921600 luma and 460800 chroma bytes. Luma
// moves by 3 levels per index and chroma cycles through 128 to 159, so the pictures differ from
// one another.
std::vector<uint8_t> frame(int i) {
  std::vector<uint8_t> f(kW * kH * 3 / 2);
  for (uint32_t r = 0; r < kH; ++r)
    for (uint32_t c = 0; c < kW; ++c) f[r * kW + c] = static_cast<uint8_t>((c + r + 3 * i) & 0xff);
  for (size_t k = kW * kH; k < f.size(); ++k) f[k] = static_cast<uint8_t>(128 + ((k + i) % 32));
  return f;
}

void configure(NvEncoderCuda& enc, NV_ENC_INITIALIZE_PARAMS& params, NV_ENC_CONFIG& config) {
  // The config has to be attached before the defaults are requested, because they are written
  // through this pointer. Both structs must then live until the encoder has been created.
  params.encodeConfig = &config;
  enc.CreateDefaultEncoderParams(&params, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P3_GUID);
  // These overrides follow the defaults, which would otherwise replace them. An interval of 1
  // means no B-frames, so output keeps the input order.
  config.gopLength = NVENC_INFINITE_GOPLENGTH;
  config.frameIntervalP = 1;
  config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  config.rcParams.averageBitRate = 2000000;
  config.rcParams.maxBitRate = 2200000;
  config.encodeCodecConfig.h264Config.idrPeriod = 0;
  config.encodeCodecConfig.h264Config.outputAUD = 1;
  params.enableEncodeAsync = 0;
}

// Google Benchmark may call this several times with growing iteration counts, so each call builds
// and destroys its own encoder outside the timed loop.
void wrapper(benchmark::State& state, SimNvencBackend backend) {
  kW = static_cast<uint32_t>(state.range(0));
  kH = static_cast<uint32_t>(state.range(1));
  simnvenc_reset();
  simnvenc_set_backend(backend);
  CUcontext ctx = context();
  NvEncoderCuda enc(ctx, kW, kH, NV_ENC_BUFFER_FORMAT_IYUV);
  NV_ENC_INITIALIZE_PARAMS params = {};
  NV_ENC_CONFIG config = {};
  configure(enc, params, config);
  cuCtxPushCurrent(ctx);
  enc.CreateEncoder(&params);
  cuCtxPopCurrent(nullptr);
  // Four pictures are drawn in advance and used in turn, which keeps drawing out of the measured
  // time while the input still changes.
  std::vector<std::vector<uint8_t>> frames = {frame(0), frame(1), frame(2), frame(3)};
  uint64_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    std::vector<uint8_t>& f = frames[size_t(i) % frames.size()];
    const NvEncInputFrame* in = enc.GetNextInputFrame();
    // The source rows have no padding, hence a pitch of kW. The destination layout comes from the
    // frame that the wrapper handed out.
    NvEncoderCuda::CopyToDeviceFrame(ctx, f.data(), kW, reinterpret_cast<CUdeviceptr>(in->devicePtr), in->pitch, kW,
                                     kH, CU_MEMORYTYPE_HOST, in->bufferFormat, in->chromaOffsets,
                                     in->chromaPlaneCount);
    NV_ENC_PIC_PARAMS pic = {};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.frameIdx = static_cast<uint32_t>(i);
    pic.inputTimeStamp = static_cast<uint64_t>(i);
    // Both lists are new in each iteration, so their allocations count as part of the wrapper's
    // cost.
    std::vector<std::vector<uint8_t>> packets;
    std::vector<NV_ENC_LOCK_BITSTREAM> records;
    enc.EncodeFrame(packets, records, &pic);
    // A call may return no packet while output is held back, and then this adds nothing.
    for (auto& p : packets) bytes += p.size();
    ++i;
  }
  benchmark::DoNotOptimize(bytes);
  enc.DestroyEncoder();
  state.SetItemsProcessed(state.iterations());
}

// The same stand-in calls the wrapper makes, written out by hand.
void direct(benchmark::State& state) {
  kW = static_cast<uint32_t>(state.range(0));
  kH = static_cast<uint32_t>(state.range(1));
  simnvenc_reset();
  simnvenc_set_backend(SIM_NVENC_BACKEND_SYNTHETIC);
  CUcontext ctx = context();
  uint32_t version = 0;
  NvEncodeAPIGetMaxSupportedVersion(&version);
  NV_ENCODE_API_FUNCTION_LIST api = {};
  // NVENC structs carry their version and must have it set before the call that reads them.
  api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  NvEncodeAPICreateInstance(&api);
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open = {};
  open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  open.device = ctx;
  open.apiVersion = NVENCAPI_VERSION;
  void* h = nullptr;
  api.nvEncOpenEncodeSessionEx(&open, &h);
  NV_ENC_PRESET_CONFIG preset = {};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  // The nested config has a version of its own, besides the one of the struct around it.
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  api.nvEncGetEncodePresetConfigEx(h, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P3_GUID, NV_ENC_TUNING_INFO_HIGH_QUALITY,
                                   &preset);
  NV_ENC_CONFIG config = preset.presetCfg;
  config.gopLength = NVENC_INFINITE_GOPLENGTH;
  config.frameIntervalP = 1;
  config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  config.rcParams.averageBitRate = 2000000;
  config.encodeCodecConfig.h264Config.idrPeriod = 0;
  config.encodeCodecConfig.h264Config.outputAUD = 1;
  NV_ENC_INITIALIZE_PARAMS init = {};
  init.version = NV_ENC_INITIALIZE_PARAMS_VER;
  init.encodeGUID = NV_ENC_CODEC_H264_GUID;
  init.presetGUID = NV_ENC_PRESET_P3_GUID;
  init.encodeWidth = init.darWidth = init.maxEncodeWidth = kW;
  init.encodeHeight = init.darHeight = init.maxEncodeHeight = kH;
  init.frameRateNum = 30;
  init.frameRateDen = 1;
  // The encoder picks the picture types itself, so the loop below sets none.
  init.enablePTD = 1;
  init.tuningInfo = NV_ENC_TUNING_INFO_HIGH_QUALITY;
  init.encodeConfig = &config;
  api.nvEncInitializeEncoder(h, &init);

  // Number of slots in the ring. The arrays below run in parallel: frame n uses output buffer,
  // device memory, registration and mapping n % 4.
  constexpr int N = 4;
  void* out[N];
  CUdeviceptr dev[N];
  void* reg[N];
  void* mapped[N] = {};
  size_t pitch = 0;
  cuCtxPushCurrent(ctx);
  for (int k = 0; k < N; ++k) {
    NV_ENC_CREATE_BITSTREAM_BUFFER b = {};
    b.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    api.nvEncCreateBitstreamBuffer(h, &b);
    out[k] = b.bitstreamBuffer;
    // The extra kH / 2 rows hold both chroma planes at half pitch. The four requests are
    // identical, so one pitch value serves all slots.
    cuMemAllocPitch(&dev[k], &pitch, kW, kH + kH / 2, 16);
  }
  cuCtxPopCurrent(nullptr);
  // Registration is done once per buffer; only mapping and unmapping are repeated for each frame.
  for (int k = 0; k < N; ++k) {
    NV_ENC_REGISTER_RESOURCE r = {};
    r.version = NV_ENC_REGISTER_RESOURCE_VER;
    r.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
    r.width = kW;
    r.height = kH;
    r.pitch = static_cast<uint32_t>(pitch);
    r.resourceToRegister = reinterpret_cast<void*>(dev[k]);
    r.bufferFormat = NV_ENC_BUFFER_FORMAT_IYUV;
    r.bufferUsage = NV_ENC_INPUT_IMAGE;
    api.nvEncRegisterResource(h, &r);
    reg[k] = r.registeredResource;
  }
  std::vector<std::vector<uint8_t>> frames = {frame(0), frame(1), frame(2), frame(3)};
  // With a pitch of 256 and a height of 144, for example, the chroma pitch is 128, the first
  // chroma plane starts at 36864 and the second at 46080.
  const size_t cp = (pitch + 1) / 2;
  std::vector<uint8_t> packet;
  // Signed on purpose: `sent - (N - 1)` is negative for the first two frames and would wrap to a
  // huge value if unsigned.
  int64_t sent = 0, got = 0;
  for (auto _ : state) {
    const int slot = static_cast<int>(sent % N);
    std::vector<uint8_t>& f = frames[size_t(sent) % frames.size()];
    cuCtxPushCurrent(ctx);
    CUDA_MEMCPY2D m = {};
    m.srcMemoryType = CU_MEMORYTYPE_HOST;
    m.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    m.srcHost = f.data();
    m.srcPitch = kW;
    m.dstDevice = dev[slot];
    m.dstPitch = pitch;
    m.WidthInBytes = kW;
    m.Height = kH;
    cuMemcpy2D(&m);
    m.srcHost = f.data() + kW * kH;
    m.srcPitch = kW / 2;
    m.dstDevice = dev[slot] + pitch * kH;
    m.dstPitch = cp;
    m.WidthInBytes = kW / 2;
    m.Height = kH / 2;
    cuMemcpy2D(&m);
    // Only the addresses change for the second chroma plane; pitches, width and height carry over
    // from the copy before.
    m.srcHost = f.data() + kW * kH * 5 / 4;
    m.dstDevice = dev[slot] + pitch * kH + cp * (kH / 2);
    cuMemcpy2D(&m);
    cuCtxPopCurrent(nullptr);
    NV_ENC_MAP_INPUT_RESOURCE map = {};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = reg[slot];
    api.nvEncMapInputResource(h, &map);
    // The mapping is kept until this frame's output has been read, because the encoder may still
    // use the input up to then.
    mapped[slot] = map.mappedResource;
    NV_ENC_PIC_PARAMS pic = {};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.inputWidth = kW;
    pic.inputHeight = kH;
    pic.inputBuffer = map.mappedResource;
    pic.outputBitstream = out[slot];
    pic.bufferFmt = NV_ENC_BUFFER_FORMAT_IYUV;
    pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    pic.inputTimeStamp = static_cast<uint64_t>(sent);
    api.nvEncEncodePicture(h, &pic);
    ++sent;
    // Up to three frames stay pending. After the fourth is sent, 0 < 4 - 3 holds and slot 0 is
    // emptied, just before the fifth frame reuses it.
    while (got < sent - (N - 1)) {
      const int s = static_cast<int>(got % N);
      NV_ENC_LOCK_BITSTREAM lock = {};
      lock.version = NV_ENC_LOCK_BITSTREAM_VER;
      lock.outputBitstream = out[s];
      api.nvEncLockBitstream(h, &lock);
      const uint8_t* p = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
      // The bytes are copied before the unlock, since the locked pointer is valid only until then.
      packet.assign(p, p + lock.bitstreamSizeInBytes);
      api.nvEncUnlockBitstream(h, out[s]);
      api.nvEncUnmapInputResource(h, mapped[s]);
      mapped[s] = nullptr;
      ++got;
    }
  }
  NV_ENC_PIC_PARAMS eos = {};
  eos.version = NV_ENC_PIC_PARAMS_VER;
  // An end-of-stream picture carries no input or output buffer. It tells the encoder to finish the
  // frames still pending, which the next loop collects.
  eos.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
  api.nvEncEncodePicture(h, &eos);
  while (got < sent) {
    const int s = static_cast<int>(got % N);
    NV_ENC_LOCK_BITSTREAM lock = {};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.outputBitstream = out[s];
    api.nvEncLockBitstream(h, &lock);
    api.nvEncUnlockBitstream(h, out[s]);
    // Each input is unmapped before its registration is removed below.
    api.nvEncUnmapInputResource(h, mapped[s]);
    ++got;
  }
  cuCtxPushCurrent(ctx);
  for (int k = 0; k < N; ++k) {
    // The registration refers to the device memory, so it is removed before that memory is freed.
    // The session is destroyed last, after everything created through it.
    api.nvEncUnregisterResource(h, reg[k]);
    api.nvEncDestroyBitstreamBuffer(h, out[k]);
    cuMemFree(dev[k]);
  }
  cuCtxPopCurrent(nullptr);
  api.nvEncDestroyEncoder(h);
  state.SetItemsProcessed(state.iterations());
}

// x264 with the settings the stand-in gives it for the wrapper's session.
void x264Direct(benchmark::State& state) {
  kW = static_cast<uint32_t>(state.range(0));
  kH = static_cast<uint32_t>(state.range(1));
  x264_param_t p;
  x264_param_default_preset(&p, "superfast", nullptr);
  simnvenc::applyX264Settings(p, static_cast<int>(kW), static_cast<int>(kH), 30, 1, 0, true);
  p.rc.i_rc_method = X264_RC_ABR;
  // In kbit/s, matching the 2000000 average and 2200000 peak that configure() sets. The buffer
  // holds two seconds at the average rate.
  p.rc.i_bitrate = 2000;
  p.rc.i_vbv_max_bitrate = 2200;
  p.rc.i_vbv_buffer_size = 4000;
  x264_param_apply_profile(&p, "high");
  x264_t* enc = x264_encoder_open(&p);
  std::vector<std::vector<uint8_t>> frames = {frame(0), frame(1), frame(2), frame(3)};
  // One input buffer is enough for all frames, because x264 copies the picture into its own
  // storage during the encode call.
  std::vector<uint8_t> copy(kW * kH * 3 / 2);
  std::vector<uint8_t> packet;
  int i = 0;
  for (auto _ : state) {
    // The host's copy into the encoder's frame, as the wrapper's copy-in.
    std::memcpy(copy.data(), frames[size_t(i) % frames.size()].data(), copy.size());
    x264_picture_t in, out;
    // Unlike x264_picture_alloc, this reserves no planes. They point into `copy`, so there is
    // nothing to release with x264_picture_clean.
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = copy.data();
    in.img.plane[1] = copy.data() + kW * kH;
    in.img.plane[2] = copy.data() + kW * kH * 5 / 4;
    in.img.i_stride[0] = static_cast<int>(kW);
    in.img.i_stride[1] = in.img.i_stride[2] = static_cast<int>(kW / 2);
    in.i_pts = i++;
    x264_nal_t* nal = nullptr;
    int n = 0;
    int size = x264_encoder_encode(enc, &nal, &n, &in, &out);
    // The return value is the total size of all NAL units, whose payloads lie one after another,
    // so a single copy from the first takes the whole packet. Zero means no output yet and a
    // negative value an error; both leave `packet` as it was.
    if (size > 0) packet.assign(nal[0].p_payload, nal[0].p_payload + size);
  }
  x264_encoder_close(enc);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The small size shows the fixed cost per frame, as only 38016 bytes are copied, against 1382400
// at 1280x720. The names set here, followed by the arguments, are the keys that main looks up.
BENCHMARK_CAPTURE(wrapper, synthetic, SIM_NVENC_BACKEND_SYNTHETIC)
    ->Name("wrapper/synthetic")
    ->Args({176, 144})
    ->Args({1280, 720})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(direct)->Name("direct/synthetic")->Args({176, 144})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(wrapper, x264, SIM_NVENC_BACKEND_REAL)
    ->Name("wrapper/x264")
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(x264Direct)->Name("x264/direct")->Args({1280, 720})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qarvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b) {
    // A pair with a result missing, for example after filtering, prints nothing.
    if (const auto r = reporter.ratio(a, b)) printf("ratio %s / %s: %.3f\n", a, b, *r);
  };
  ratio("wrapper/synthetic/176/144", "direct/synthetic/176/144");
  ratio("wrapper/synthetic/1280/720", "direct/synthetic/1280/720");
  ratio("wrapper/x264/1280/720", "x264/direct/1280/720");
  benchmark::Shutdown();
  return 0;
}
