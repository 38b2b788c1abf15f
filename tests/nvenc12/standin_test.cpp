// The stand-ins' own rules, called directly: misuse gets a status, never a
// hang or a crash; device memory is not host memory.
#include <sstream>

#include "common.h"

namespace {

// Gives each test an open CUDA encode session that is not yet initialised, so a test can probe
// that state before it calls initialize(). The helpers fill in the versioned structs and leave the
// handles they obtain in regs, mapped and buffers for TearDown to give back. Helpers whose
// refusals are under test return the raw status, while buffer() and registration() expect success
// themselves.
class Nvenc12StandInRules : public Nvenc12StandIns {
 protected:
  // The base class goes first because the session is opened on cuda.ctx.
  void SetUp() override {
    Nvenc12StandIns::SetUp();
    api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    ASSERT_EQ(NvEncodeAPICreateInstance(&api), NV_ENC_SUCCESS);
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open = {};
    open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    open.device = cuda.ctx;
    open.apiVersion = NVENCAPI_VERSION;
    ASSERT_EQ(api.nvEncOpenEncodeSessionEx(&open, &h), NV_ENC_SUCCESS);
  }
  // Gives things back in dependency order: mappings before registrations, since a registration
  // that is still mapped is refused, then buffers, then the session they belong to. The device
  // frame goes last, once no registration refers to it, with the context pushed around the free.
  void TearDown() override {
    for (void* m : mapped) api.nvEncUnmapInputResource(h, m);
    for (void* r : regs) api.nvEncUnregisterResource(h, r);
    for (void* b : buffers) api.nvEncDestroyBitstreamBuffer(h, b);
    api.nvEncDestroyEncoder(h);
    if (frame) {
      cuCtxPushCurrent(cuda.ctx);
      cuMemFree(frame);
      cuCtxPopCurrent(nullptr);
    }
    Nvenc12StandIns::TearDown();
  }
  // Starts from the P3 preset's configuration and changes only the frame interval. Returns the
  // status unchecked because one test expects a second call to be refused; config and init are
  // rewritten even then.
  NVENCSTATUS initialize(int32_t frameIntervalP) {
    NV_ENC_PRESET_CONFIG preset = {};
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    preset.presetCfg.version = NV_ENC_CONFIG_VER;
    EXPECT_EQ(api.nvEncGetEncodePresetConfigEx(h, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P3_GUID,
                                               NV_ENC_TUNING_INFO_HIGH_QUALITY, &preset),
              NV_ENC_SUCCESS);
    config = preset.presetCfg;
    // 1 gives no B-frames; 3 puts two B-frames between reference frames, which makes the session
    // hold pictures back.
    config.frameIntervalP = frameIntervalP;
    init = {};
    init.version = NV_ENC_INITIALIZE_PARAMS_VER;
    init.encodeGUID = NV_ENC_CODEC_H264_GUID;
    init.presetGUID = NV_ENC_PRESET_P3_GUID;
    init.encodeWidth = init.maxEncodeWidth = 64;
    init.encodeHeight = init.maxEncodeHeight = 64;
    init.frameRateNum = 30;
    init.frameRateDen = 1;
    // The encoder picks the picture types itself, so encode() never sets one and the frame
    // interval alone decides which pictures are held.
    init.enablePTD = 1;
    init.encodeConfig = &config;
    return api.nvEncInitializeEncoder(h, &init);
  }
  void* buffer() {
    NV_ENC_CREATE_BITSTREAM_BUFFER b = {};
    b.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    EXPECT_EQ(api.nvEncCreateBitstreamBuffer(h, &b), NV_ENC_SUCCESS);
    buffers.push_back(b.bitstreamBuffer);
    return b.bitstreamBuffer;
  }
  // Registers the same device frame anew on every call; only the first call allocates it. Two
  // calls therefore give two registrations over one piece of memory, enough for tests that need
  // separate handles and not separate pixels.
  void* registration() {
    if (!frame) {
      cuCtxPushCurrent(cuda.ctx);
      // 96 rows hold one 64x64 IYUV picture: 64 rows of luma plus 32 rows' worth for the two
      // quarter-size chroma planes (64 * 64 * 3 / 2 = 64 * 96).
      EXPECT_EQ(cuMemAllocPitch(&frame, &pitch, 64, 96, 16), CUDA_SUCCESS);
      cuCtxPopCurrent(nullptr);
    }
    NV_ENC_REGISTER_RESOURCE r = {};
    r.version = NV_ENC_REGISTER_RESOURCE_VER;
    r.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
    r.width = 64;
    r.height = 64;
    // The allocator chooses the pitch, which may be wider than the 64 bytes asked for.
    r.pitch = static_cast<uint32_t>(pitch);
    r.resourceToRegister = reinterpret_cast<void*>(frame);
    r.bufferFormat = NV_ENC_BUFFER_FORMAT_IYUV;
    EXPECT_EQ(api.nvEncRegisterResource(h, &r), NV_ENC_SUCCESS);
    regs.push_back(r.registeredResource);
    return r.registeredResource;
  }
  // Records the handle only on success, so a refused double map leaves nothing extra for TearDown
  // to unmap.
  NVENCSTATUS map(void* reg, void** out) {
    NV_ENC_MAP_INPUT_RESOURCE m = {};
    m.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    m.registeredResource = reg;
    NVENCSTATUS s = api.nvEncMapInputResource(h, &m);
    if (s == NV_ENC_SUCCESS) mapped.push_back(m.mappedResource);
    *out = m.mappedResource;
    return s;
  }
  // Returns the raw status because NV_ENC_ERR_NEED_MORE_INPUT is a normal answer for a held
  // picture. For the end of stream, pass null for both handles together with the EOS flag.
  NVENCSTATUS encode(void* input, void* output, uint32_t flags = 0) {
    NV_ENC_PIC_PARAMS p = {};
    p.version = NV_ENC_PIC_PARAMS_VER;
    p.inputWidth = 64;
    p.inputHeight = 64;
    p.inputBuffer = input;
    p.outputBitstream = output;
    p.bufferFmt = NV_ENC_BUFFER_FORMAT_IYUV;
    p.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    p.encodePicFlags = flags;
    return api.nvEncEncodePicture(h, &p);
  }
  // Leaves the buffer locked on success; the test must unlock it. The packet's address and size
  // are dropped, as only the status matters here.
  NVENCSTATUS lock(void* b) {
    NV_ENC_LOCK_BITSTREAM l = {};
    l.version = NV_ENC_LOCK_BITSTREAM_VER;
    l.outputBitstream = b;
    return api.nvEncLockBitstream(h, &l);
  }

  NV_ENCODE_API_FUNCTION_LIST api = {};
  void* h = nullptr;
  NV_ENC_INITIALIZE_PARAMS init = {};
  // A member and not a local of initialize(), because init.encodeConfig points at it.
  NV_ENC_CONFIG config = {};
  // 0 means not allocated yet; registration() and TearDown both test for it.
  CUdeviceptr frame = 0;
  size_t pitch = 0;
  std::vector<void*> buffers, regs, mapped;
};

TEST_F(Nvenc12StandInRules, EveryListSlotIsFilled) {
  // Reads the function list as a plain array of pointers starting at its first entry, so slots 0
  // to 40 are checked without naming them.
  void* const* slots = reinterpret_cast<void* const*>(&api.nvEncOpenEncodeSession);
  for (int i = 0; i < 41; ++i)
    if (i != 33) {
      EXPECT_NE(slots[i], nullptr) << "slot " << i;  // 33 is reserved
    }
}

TEST_F(Nvenc12StandInRules, VersionsAndStatesAreChecked) {
  NV_ENC_INITIALIZE_PARAMS bad = {};
  bad.version = NV_ENC_INITIALIZE_PARAMS_VER - 1;
  EXPECT_EQ(api.nvEncInitializeEncoder(h, &bad), NV_ENC_ERR_INVALID_VERSION);
  // The null buffer is reported even though the session is not initialised yet.
  EXPECT_EQ(lock(nullptr), NV_ENC_ERR_INVALID_PTR);
  NV_ENC_CREATE_BITSTREAM_BUFFER b = {};
  b.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  // Called directly because buffer() expects success and would record the handle.
  EXPECT_EQ(api.nvEncCreateBitstreamBuffer(h, &b), NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  // Succeeds although an initialise was refused above: a rejected version does not use up the
  // session's one initialisation.
  ASSERT_EQ(initialize(1), NV_ENC_SUCCESS);
  EXPECT_EQ(initialize(1), NV_ENC_ERR_INVALID_CALL);  // a second initialise
  // A made-up handle must be answered with a status, not followed as a pointer.
  EXPECT_EQ(api.nvEncUnregisterResource(h, reinterpret_cast<void*>(0x1234)), NV_ENC_ERR_RESOURCE_NOT_REGISTERED);
  EXPECT_EQ(api.nvEncDestroyEncoder(reinterpret_cast<void*>(0x1234)), NV_ENC_ERR_INVALID_ENCODERDEVICE);
  EXPECT_GT(nvencCounters().misuse, 0);
}

// Walks two pictures through one session, and the order of steps matters: each refusal is provoked
// while the state that causes it lasts, and the later successes show that the refused calls
// changed nothing.
TEST_F(Nvenc12StandInRules, MisuseOfBuffersIsRefusedNotWaitedOn) {
  ASSERT_EQ(initialize(3), NV_ENC_SUCCESS);  // B-frames: the second picture is held
  void* out0 = buffer();
  void* out1 = buffer();
  void* reg0 = registration();
  void* reg1 = registration();
  void *in0 = nullptr, *in1 = nullptr, *again = nullptr;
  ASSERT_EQ(map(reg0, &in0), NV_ENC_SUCCESS);
  EXPECT_EQ(map(reg0, &again), NV_ENC_ERR_MAP_FAILED);       // a double map
  EXPECT_EQ(lock(out0), NV_ENC_ERR_INVALID_CALL);            // never given a picture
  ASSERT_EQ(encode(in0, out0), NV_ENC_SUCCESS);              // IDR, coded at once
  ASSERT_EQ(map(reg1, &in1), NV_ENC_SUCCESS);
  ASSERT_EQ(encode(in1, out1), NV_ENC_ERR_NEED_MORE_INPUT);  // a B-frame, held
  EXPECT_EQ(lock(out1), NV_ENC_ERR_INVALID_CALL);            // nothing left to release it
  EXPECT_EQ(api.nvEncUnmapInputResource(h, in1), NV_ENC_ERR_INVALID_CALL);  // still held
  // Encoding in0 has finished, but that alone does not unmap it.
  EXPECT_EQ(api.nvEncUnregisterResource(h, reg0), NV_ENC_ERR_INVALID_CALL);  // still mapped
  ASSERT_EQ(lock(out0), NV_ENC_SUCCESS);
  EXPECT_EQ(lock(out0), NV_ENC_ERR_LOCK_BUSY);
  EXPECT_EQ(encode(in0, out0), NV_ENC_ERR_INVALID_CALL);  // buffer still holds a picture
  EXPECT_EQ(api.nvEncUnlockBitstream(h, out0), NV_ENC_SUCCESS);
  EXPECT_EQ(api.nvEncUnlockBitstream(h, out0), NV_ENC_ERR_INVALID_CALL);
  // The end of stream releases the held picture; then no more pictures.
  ASSERT_EQ(encode(nullptr, nullptr, NV_ENC_PIC_FLAG_EOS), NV_ENC_SUCCESS);
  ASSERT_EQ(lock(out1), NV_ENC_SUCCESS);
  EXPECT_EQ(api.nvEncUnlockBitstream(h, out1), NV_ENC_SUCCESS);
  // in0 is still mapped and out0 was unlocked, so the end of stream is what is left to refuse this
  // picture.
  EXPECT_EQ(encode(in0, out0), NV_ENC_ERR_INVALID_CALL);
  EXPECT_EQ(nvencCounters().heldFrames, 0);
}

TEST_F(Nvenc12StandInRules, RegistrationMustLieInsideOneAllocation) {
  ASSERT_EQ(initialize(1), NV_ENC_SUCCESS);
  // Called for its side effect of setting frame and pitch; it also shows that the fitting 64x64
  // case is accepted.
  registration();
  NV_ENC_REGISTER_RESOURCE r = {};
  r.version = NV_ENC_REGISTER_RESOURCE_VER;
  r.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
  r.width = 64;
  // 128 lines of IYUV need 192 rows, twice the 96 allocated.
  r.height = 128;  // taller than the allocation
  r.pitch = static_cast<uint32_t>(pitch);
  r.resourceToRegister = reinterpret_cast<void*>(frame);
  r.bufferFormat = NV_ENC_BUFFER_FORMAT_IYUV;
  EXPECT_EQ(api.nvEncRegisterResource(h, &r), NV_ENC_ERR_RESOURCE_REGISTER_FAILED);
  // The height fits again, so the status below is about the format alone.
  r.height = 64;
  r.bufferFormat = NV_ENC_BUFFER_FORMAT_ARGB;
  EXPECT_EQ(api.nvEncRegisterResource(h, &r), NV_ENC_ERR_UNSUPPORTED_PARAM);
}

// Works on the CUDA calls alone, without an encode session.
TEST_F(Nvenc12StandIns, CudaChecksBoundsContextsAndNames) {
  CUdeviceptr p = 0;
  EXPECT_EQ(cuMemAlloc(&p, 64), CUDA_ERROR_INVALID_CONTEXT);  // no current context
  ASSERT_EQ(cuCtxPushCurrent(cuda.ctx), CUDA_SUCCESS);
  ASSERT_EQ(cuMemAlloc(&p, 4096), CUDA_SUCCESS);
  // Larger than any copy below, so a refusal can only come from the device side's bounds.
  std::vector<uint8_t> host(8192, 7);
  EXPECT_EQ(cuMemcpyHtoD(p, host.data(), 4096), CUDA_SUCCESS);
  EXPECT_EQ(cuMemcpyHtoD(p + 1, host.data(), 4096), CUDA_ERROR_INVALID_VALUE);  // one byte past the end
  CUDA_MEMCPY2D m = {};
  m.srcMemoryType = CU_MEMORYTYPE_HOST;
  m.srcHost = host.data();
  m.srcPitch = 128;
  m.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  m.dstDevice = p;
  m.dstPitch = 128;
  m.WidthInBytes = 128;
  // 32 rows of 128 bytes fill the 4096 bytes exactly; the 33rd row below would end at 4224.
  m.Height = 32;
  EXPECT_EQ(cuMemcpy2D(&m), CUDA_SUCCESS);
  m.Height = 33;
  EXPECT_EQ(cuMemcpy2D(&m), CUDA_ERROR_INVALID_VALUE);
  // An address inside the block does not free it; only the start address does, as the next call
  // shows.
  EXPECT_EQ(cuMemFree(p + 16), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemFree(p), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree(p), CUDA_ERROR_INVALID_VALUE);  // twice
  ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuCtxPopCurrent(nullptr), CUDA_ERROR_INVALID_CONTEXT);  // empty stack
  const char* name = nullptr;
  EXPECT_EQ(cuGetErrorName(CUDA_ERROR_OUT_OF_MEMORY, &name), CUDA_SUCCESS);
  EXPECT_STREQ(name, "CUDA_ERROR_OUT_OF_MEMORY");
  EXPECT_EQ(cuGetErrorName(static_cast<CUresult>(12345), &name), CUDA_ERROR_INVALID_VALUE);
  // The unknown code also clears the name left by the successful lookup above.
  EXPECT_EQ(name, nullptr);
  // Armed for the next call only, so the first stream creation fails and the second succeeds.
  simcuda_fail_call("cuStreamCreate", 1, CUDA_ERROR_OUT_OF_MEMORY, 0);
  CUstream s = nullptr;
  ASSERT_EQ(cuCtxPushCurrent(cuda.ctx), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamCreate(&s, 0), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(cuStreamCreate(&s, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamDestroy(s), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
}

#ifndef _WIN32
// Device memory is not host memory: reading it from the host faults.
TEST(Nvenc12CudaDeathTest, HostDereferenceOfADevicePointerCrashes) {
  // Runs the child by starting the test binary afresh instead of only forking, which is the
  // dependable choice when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole block runs in the child process, so it makes its own context and allocation there.
  // The volatile read, whose value is printed, keeps the compiler from dropping the access that
  // must fault.
  EXPECT_DEATH(
      {
        CudaContext cuda;
        cuCtxPushCurrent(cuda.ctx);
        CUdeviceptr p = 0;
        cuMemAlloc(&p, 4096);
        volatile const uint8_t* host = reinterpret_cast<const uint8_t*>(p);
        fprintf(stderr, "%d\n", host[0]);
      },
      "");
}
#endif

TEST_F(Nvenc12StandIns, FrameSizeByFormat) {
  NvEncoderCuda enc(cuda.ctx, 1920, 1080, NV_ENC_BUFFER_FORMAT_IYUV);
  // 1920 * 1080 * 3 / 2: full-size luma plus two quarter-size chroma planes.
  EXPECT_EQ(enc.GetFrameSize(), 3110400u);
  enc.SetBufferFormat(NV_ENC_BUFFER_FORMAT_YUV444_10BIT);
  // Three full-size planes at two bytes a sample make six bytes a pixel.
  EXPECT_EQ(enc.GetFrameSize(), 6u * 1920 * 1080);
  // Not a value of the format enum, so no size can be worked out and the call must throw.
  enc.SetBufferFormat(static_cast<NV_ENC_BUFFER_FORMAT>(0x2));
  EXPECT_THROW(enc.GetFrameSize(), NVENCException);
  enc.SetBufferFormat(NV_ENC_BUFFER_FORMAT_IYUV);
}

}  // namespace

namespace {

// Both stand-ins' control faces give the arguments of a failure one meaning:
// nth counts from 1 at the arming, 0 is refused as misuse, sticky keeps
// failing; the journal and call counts see every call, failed ones included.
TEST_F(Nvenc12StandIns, FailureArgumentsMeanTheSameInBothStandIns) {
  // One arming and the pattern it must produce in both libraries. With nth 3 and sticky 0, calls
  // one and two pass, the third fails and the failure is spent, giving "..x..".
  struct Case {
    const char* name;
    uint32_t nth;
    int sticky;
    const char* expected;  // which of five calls fail: 'x' fails, '.' passes
    uint64_t misuse;
  };
  const Case cases[] = {
      {"nth 1 is the next call", 1, 0, "x....", 0},
      {"nth 3", 3, 0, "..x..", 0},
      {"sticky from the second", 2, 1, ".xxxx", 0},
      {"nth 0 refused", 0, 0, ".....", 1},
      {"nth 0 refused also when sticky", 0, 1, ".....", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are reset per case so that call counts, misuse counts and the last misuse text start
    // afresh; otherwise the exact counts below would add up across cases.
    simnvenc_reset();
    simcuda_reset();
    simnvenc_fail_call("NvEncodeAPIGetMaxSupportedVersion", c.nth, NV_ENC_ERR_GENERIC, c.sticky);
    simcuda_fail_call("cuCtxGetCurrent", c.nth, CUDA_ERROR_UNKNOWN, c.sticky);
    std::string nvenc, cudaSeen;
    for (int i = 0; i < 5; ++i) {
      uint32_t v = 0;
      nvenc += NvEncodeAPIGetMaxSupportedVersion(&v) == NV_ENC_SUCCESS ? '.' : 'x';
      CUcontext cur = nullptr;
      cudaSeen += cuCtxGetCurrent(&cur) == CUDA_SUCCESS ? '.' : 'x';
    }
    EXPECT_EQ(nvenc, c.expected);
    EXPECT_EQ(cudaSeen, c.expected);
    // All five calls count whether they failed or not, and arming a failure does not count as a
    // call.
    EXPECT_EQ(simnvenc_call_count("NvEncodeAPIGetMaxSupportedVersion"), 5u);
    EXPECT_EQ(simcuda_call_count("cuCtxGetCurrent"), 5u);
    EXPECT_EQ(uint64_t(nvencCounters().misuse), c.misuse);
    EXPECT_EQ(cudaCounters().misuse, c.misuse);
    // Small on purpose of no consequence: only whether a misuse text exists is checked, not its
    // content.
    char text[8];
    EXPECT_EQ(simnvenc_last_misuse(text, sizeof text) > 0, c.misuse > 0);
    EXPECT_EQ(simcuda_last_misuse(text, sizeof text) > 0, c.misuse > 0);
  }
  simnvenc_clear_failures();
  simcuda_clear_failures();
}

// Resets first, so the journals hold only the calls made here and can be compared line for line.
TEST_F(Nvenc12StandIns, JournalTextNamesEachCallWithItsResult) {
  simnvenc_reset();
  simcuda_reset();
  // Gives three different results in a row: the first call succeeds, the second hits the armed
  // failure, and the third is refused for its null pointer.
  simnvenc_fail_call("NvEncodeAPIGetMaxSupportedVersion", 2, NV_ENC_ERR_OUT_OF_MEMORY, 0);
  uint32_t v = 0;
  NvEncodeAPIGetMaxSupportedVersion(&v);
  NvEncodeAPIGetMaxSupportedVersion(&v);
  NvEncodeAPIGetMaxSupportedVersion(nullptr);
  // A call with no buffer returns the text's length without the terminator. The string is sized to
  // that, and the second call passes one more for the terminator, which lands on the string's own.
  std::string text(simnvenc_journal_text(nullptr, 0), '\0');
  simnvenc_journal_text(text.data(), text.size() + 1);
  const std::string name = "NvEncodeAPIGetMaxSupportedVersion encoder=";
  std::vector<std::string> lines;
  // Splits at each newline; text after the last newline would be dropped, so the count of three
  // also shows that every line is ended.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 3u) << text;
  for (const auto& l : lines) EXPECT_EQ(l.compare(0, name.size(), name), 0) << l;
  EXPECT_NE(lines[0].find("-> 0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("-> " + std::to_string(NV_ENC_ERR_OUT_OF_MEMORY)), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("-> " + std::to_string(NV_ENC_ERR_INVALID_PTR)), std::string::npos) << lines[2];

  CUcontext cur = nullptr;
  cuCtxGetCurrent(&cur);
  std::string cudaText(simcuda_journal(nullptr, 0), '\0');
  simcuda_journal(cudaText.data(), cudaText.size() + 1);
  std::ostringstream want;
  // The journal prints the argument's address, so the expected text is built from the same pointer
  // at run time.
  want << "cuCtxGetCurrent(" << static_cast<const void*>(&cur) << ") -> 0\n";
  EXPECT_EQ(cudaText, want.str());
}

}  // namespace
