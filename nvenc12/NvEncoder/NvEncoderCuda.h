// NvEncoderCuda: the NVENC encoder on a CUDA context, with its input frames as
// pitched CUDA device buffers.
#pragma once

#include <cuda.h>

#include "NvEncoder/NvEncoder.h"

class NvEncoderCuda : public NvEncoder {
 public:
  NvEncoderCuda(CUcontext context, uint32_t width, uint32_t height, NV_ENC_BUFFER_FORMAT format,
                uint32_t extraOutputDelay = 3, bool motionEstimationOnly = false, bool outputInVideoMemory = false,
                bool containerFlag = true);
  ~NvEncoderCuda() override;

  // Copies one frame (host or device memory) into a device frame, plane by
  // plane. Pushes context for the copies and pops it on every exit.
  static void CopyToDeviceFrame(CUcontext context, void* src, uint32_t srcPitch, CUdeviceptr dst, uint32_t dstPitch,
                                int width, int height, CUmemorytype srcMemoryType, NV_ENC_BUFFER_FORMAT format,
                                const uint32_t dstChromaOffsets[], uint32_t chromaPlanes,
                                bool unalignedDeviceCopy = false, CUstream stream = nullptr);

  void SetIOCudaStreams(NV_ENC_CUSTREAM_PTR inputStream, NV_ENC_CUSTREAM_PTR outputStream);

 protected:
  // Unregisters the input frames (after a flush) and frees them; once.
  void ReleaseCudaResources();

  CUcontext m_cuContext = nullptr;

 private:
  void AllocateInputBuffers(int32_t count) override;
  void ReleaseInputBuffers() override;

  size_t m_cudaPitch = 0;

  friend class NvEncoderTestAccess;
};
