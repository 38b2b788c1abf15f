// NvEncoderCuda: input frames as pitched CUDA device buffers, copies into
// them, the CUDA streams of the session, and the release of the buffers.
#include "NvEncoder/NvEncoderCuda.h"

#include <cuda_runtime_api.h>

#include <string>

#ifdef _WIN32
// The name is joined to the prefix by string literal concatenation, so NVENC_CUDA_FN and
// NVENC_CUDA_THROW need a literal as the function name, not a variable.
#define NVENC_CUDA_FN(name) "NvEncoderCuda::" name
#define NVENC_CUDA_SRC "nvenc12\\NvEncoder\\NvEncoderCuda.cpp"
#else
#define NVENC_CUDA_FN(name) name
#define NVENC_CUDA_SRC "nvenc12/NvEncoder/NvEncoderCuda.cpp"
#endif

// A macro rather than a function, so that __LINE__ gives the line of the throw itself.
#define NVENC_CUDA_THROW(fn, message, status) \
  throw NVENCException::makeNVENCException(message, status, NVENC_CUDA_FN(fn), NVENC_CUDA_SRC, __LINE__)

namespace {

std::string cudaErrorText(CUresult result) {
  const char* name = nullptr;
  // name can still be null after this call, and appending a null pointer to a std::string is
  // undefined, so the text then ends after the prefix.
  cuGetErrorName(result, &name);
  return std::string("CUDA driver API error ") + (name ? name : "");
}

// Pops the context pushed by its owner on every exit that the owner did not
// pop itself (an exception on the way out).
class ContextPush {
 public:
  ContextPush() = default;
  // A copy would carry the pushed mark along and pop the context a second time.
  ContextPush(const ContextPush&) = delete;
  ContextPush& operator=(const ContextPush&) = delete;
  void pushed() { m_pushed = true; }
  // The regular pop; its result is the caller's to judge.
  CUresult pop() {
    // Cleared before the pop, so the destructor does not pop again even when this pop reports an
    // error.
    m_pushed = false;
    return cuCtxPopCurrent(nullptr);
  }
  ~ContextPush() {
    if (m_pushed) (void)cuCtxPopCurrent(nullptr);
  }

 private:
  bool m_pushed = false;
};

}  // namespace

NvEncoderCuda::NvEncoderCuda(CUcontext context, uint32_t width, uint32_t height, NV_ENC_BUFFER_FORMAT format,
                             uint32_t extraOutputDelay, bool motionEstimationOnly, bool outputInVideoMemory,
                             bool containerFlag)
    : NvEncoder(NV_ENC_DEVICE_TYPE_CUDA, context, width, height, format, extraOutputDelay, motionEstimationOnly,
                outputInVideoMemory, false, containerFlag),
      m_cuContext(context) {
  // A throw here runs the base destructor, which destroys the session.
  if (!m_hEncoder) NVENC_CUDA_THROW("NvEncoderCuda", "Encoder Initialization failed", NV_ENC_ERR_INVALID_DEVICE);
  if (!m_cuContext) NVENC_CUDA_THROW("NvEncoderCuda", "Invalid Cuda Context", NV_ENC_ERR_INVALID_DEVICE);
}

// Releases here because the base destructor runs once this part of the object is gone and can no
// longer reach the override of ReleaseInputBuffers. An exception leaving a destructor would end
// the program, so it is swallowed.
NvEncoderCuda::~NvEncoderCuda() {
  try {
    ReleaseCudaResources();
  } catch (...) {
  }
}

// Each pass allocates count frames under the pushed context, pops it, then registers them. The
// first pass fills m_vInputFrames; motion estimation only mode adds a second for
// m_vReferenceFrames. On failure, frames that no list owns yet are freed before the exception goes
// on.
void NvEncoderCuda::AllocateInputBuffers(int32_t count) {
  if (!m_hEncoder || !m_bEncoderInitialized) NVENC_CUDA_THROW("AllocateInputBuffers", "Encoder intialization failed", NV_ENC_ERR_ENCODER_NOT_INITIALIZED);

  const int passes = m_bMotionEstimationOnly ? 2 : 1;
  const NV_ENC_BUFFER_FORMAT format = GetBufferFormat();
  const uint32_t maxWidth = GetMaxEncodeWidth();
  const uint32_t maxHeight = GetMaxEncodeHeight();
  // The two chroma planes of YV12 and IYUV have half the luma pitch, so both fit into the
  // full-pitch rows of one: with a chroma height of 540, 540 rows are added, not 1080. Other
  // formats add the full chroma height for each plane.
  const uint32_t chromaRows = (format == NV_ENC_BUFFER_FORMAT_YV12 || format == NV_ENC_BUFFER_FORMAT_IYUV)
                                  ? GetChromaHeight(format, maxHeight)
                                  : GetNumChromaPlanes(format) * GetChromaHeight(format, maxHeight);
  const size_t rowBytes = GetWidthInBytes(format, maxWidth);

  for (int pass = 0; pass < passes; ++pass) {
    std::vector<void*> frames;
    frames.reserve(static_cast<size_t>(count > 0 ? count : 0));
    // Frees what this pass allocated and no list owns yet.
    auto freeUnowned = [&](size_t owned) {
      // By the time this is called the pass has already popped its context, so the frees need a
      // push of their own.
      if (cuCtxPushCurrent(m_cuContext) != CUDA_SUCCESS) return;
      for (size_t i = owned; i < frames.size(); ++i) (void)cudaFreeAsync(frames[i], nullptr);
      (void)cuCtxPopCurrent(nullptr);
    };
    {
      ContextPush push;
      CUresult result = cuCtxPushCurrent(m_cuContext);
      if (result != CUDA_SUCCESS) NVENC_CUDA_THROW("AllocateInputBuffers", cudaErrorText(result), NV_ENC_ERR_GENERIC);
      // Marked only after the push succeeded; otherwise unwinding would pop a context that belongs
      // to the caller.
      push.pushed();
      for (int32_t i = 0; i < count; ++i) {
        CUdeviceptr frame = 0;
        size_t pitch = 0;
        // One allocation holds the luma rows with the chroma rows right below them, all at the
        // same pitch.
        result = cuMemAllocPitch(&frame, &pitch, rowBytes, maxHeight + chromaRows, 16);
        if (result != CUDA_SUCCESS) {
          (void)push.pop();
          freeUnowned(0);
          NVENC_CUDA_THROW("AllocateInputBuffers", cudaErrorText(result), NV_ENC_ERR_GENERIC);
        }
        // Every frame is requested with the same size, and the one pitch kept here is registered
        // for all of them.
        m_cudaPitch = pitch;
        frames.push_back(reinterpret_cast<void*>(frame));
      }
      // Popped explicitly, since the destructor would discard an error.
      result = push.pop();
      if (result != CUDA_SUCCESS) {
        freeUnowned(0);
        NVENC_CUDA_THROW("AllocateInputBuffers", cudaErrorText(result), NV_ENC_ERR_GENERIC);
      }
    }
    const bool reference = pass == 1;
    std::vector<NvEncInputFrame>& owner = reference ? m_vReferenceFrames : m_vInputFrames;
    // The growth of the list tells how many frames of this pass it took over: if it held 0 and
    // registration fails after 2 of 4, freeUnowned(2) frees frames 2 and 3 only.
    const size_t before = owner.size();
    try {
      RegisterInputResources(frames, NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR, static_cast<int>(maxWidth),
                             static_cast<int>(maxHeight), static_cast<int>(m_cudaPitch), format, reference);
    } catch (...) {
      // The frames registered so far are in the list and go with it; the
      // rest are freed here.
      freeUnowned(owner.size() - before);
      throw;
    }
  }
}

void NvEncoderCuda::ReleaseInputBuffers() { ReleaseCudaResources(); }

void NvEncoderCuda::ReleaseCudaResources() {
  if (!m_hEncoder || !m_cuContext) return;
  // Must come before the frees: the encoder session may not keep a registration of memory that is
  // already gone.
  UnregisterInputResources();
  // A push that failed left the stack as it was: popping then would take
  // the caller's own context off it.
  const bool pushed = cuCtxPushCurrent(m_cuContext) == CUDA_SUCCESS;
  for (NvEncInputFrame& frame : m_vInputFrames)
    if (frame.devicePtr) (void)cudaFreeAsync(frame.devicePtr, nullptr);
  m_vInputFrames.clear();
  for (NvEncInputFrame& frame : m_vReferenceFrames)
    if (frame.devicePtr) (void)cudaFreeAsync(frame.devicePtr, nullptr);
  m_vReferenceFrames.clear();
  if (pushed) (void)cuCtxPopCurrent(nullptr);
  // Marks the release as done, so a later call, such as the one from the destructor, returns at
  // the top.
  m_cuContext = nullptr;
}

void NvEncoderCuda::SetIOCudaStreams(NV_ENC_CUSTREAM_PTR inputStream, NV_ENC_CUSTREAM_PTR outputStream) {
  // A missing entry in the function table is reported as an error status instead of being called
  // through a null pointer.
  NVENCSTATUS status = m_nvenc.nvEncSetIOCudaStreams ? m_nvenc.nvEncSetIOCudaStreams(m_hEncoder, inputStream, outputStream)
                                                     : NV_ENC_ERR_INVALID_PTR;
  if (status != NV_ENC_SUCCESS) NVENC_CUDA_THROW("SetIOCudaStreams", "m_nvenc.nvEncSetIOCudaStreams(m_hEncoder, inputStream, outputStream) returned error " + std::to_string(status), status);
}

void NvEncoderCuda::CopyToDeviceFrame(CUcontext context, void* src, uint32_t srcPitch, CUdeviceptr dst,
                                      uint32_t dstPitch, int width, int height, CUmemorytype srcMemoryType,
                                      NV_ENC_BUFFER_FORMAT format, const uint32_t dstChromaOffsets[],
                                      uint32_t chromaPlanes, bool unalignedDeviceCopy, CUstream stream) {
  // Checked before the push, so this throw leaves the context stack untouched.
  if (srcMemoryType != CU_MEMORYTYPE_HOST && srcMemoryType != CU_MEMORYTYPE_DEVICE) NVENC_CUDA_THROW("CopyToDeviceFrame", "Invalid source memory type for copy", NV_ENC_ERR_INVALID_PARAM);

  ContextPush push;
  CUresult result = cuCtxPushCurrent(context);
  if (result != CUDA_SUCCESS) NVENC_CUDA_THROW("CopyToDeviceFrame", cudaErrorText(result), NV_ENC_ERR_GENERIC);
  push.pushed();

  const uint32_t w = static_cast<uint32_t>(width);
  const uint32_t h = static_cast<uint32_t>(height);
  // A source pitch of 0 means tightly packed rows.
  const uint32_t sourcePitch = srcPitch ? srcPitch : GetWidthInBytes(format, w);

  auto copyPlane = [&](const uint8_t* from, uint32_t fromPitch, CUdeviceptr to, uint32_t toPitch, uint32_t rowBytes,
                       uint32_t rows) -> CUresult {
    CUDA_MEMCPY2D m = {};
    m.srcMemoryType = srcMemoryType;
    if (srcMemoryType == CU_MEMORYTYPE_HOST)
      m.srcHost = from;
    else
      m.srcDevice = reinterpret_cast<CUdeviceptr>(from);
    m.srcPitch = fromPitch;
    m.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    m.dstDevice = to;
    m.dstPitch = toPitch;
    m.WidthInBytes = rowBytes;
    m.Height = rows;
    // The unaligned copy applies to device sources only and takes no stream, so stream is ignored
    // here.
    if (unalignedDeviceCopy && srcMemoryType == CU_MEMORYTYPE_DEVICE) return cuMemcpy2DUnaligned(&m);
    // With a stream the copy is only queued, so the source must stay valid until the stream has
    // run it.
    return stream ? cuMemcpy2DAsync(&m, stream) : cuMemcpy2D(&m);
  };

  const uint8_t* source = static_cast<const uint8_t*>(src);
  result = copyPlane(source, sourcePitch, dst, dstPitch, GetWidthInBytes(format, w), h);
  if (result != CUDA_SUCCESS) NVENC_CUDA_THROW("CopyToDeviceFrame", cudaErrorText(result), NV_ENC_ERR_GENERIC);

  std::vector<uint32_t> srcChromaOffsets;
  // Source offsets follow from the source pitch and height; the destination has its own pitch, so
  // its offsets come from the caller.
  GetChromaSubPlaneOffsets(format, sourcePitch, h, srcChromaOffsets);
  const uint32_t chromaHeight = GetChromaHeight(format, h);
  const uint32_t destChromaPitch = GetChromaPitch(format, dstPitch);
  const uint32_t srcChromaPitch = GetChromaPitch(format, sourcePitch);
  const uint32_t chromaWidthInBytes = GetChromaWidthInBytes(format, w);

  if (chromaHeight != 0) {
    // Stops at the smaller of the two plane counts; dstChromaOffsets must hold an entry for each
    // plane copied.
    for (uint32_t i = 0; i < chromaPlanes && i < srcChromaOffsets.size(); ++i) {
      result = copyPlane(source + srcChromaOffsets[i], srcChromaPitch, dst + dstChromaOffsets[i], destChromaPitch,
                         chromaWidthInBytes, chromaHeight);
      if (result != CUDA_SUCCESS) NVENC_CUDA_THROW("CopyToDeviceFrame", cudaErrorText(result), NV_ENC_ERR_GENERIC);
    }
  }

  result = push.pop();
  if (result != CUDA_SUCCESS) NVENC_CUDA_THROW("CopyToDeviceFrame", cudaErrorText(result), NV_ENC_ERR_GENERIC);
}
