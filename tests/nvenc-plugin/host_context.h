// The CUDA context a test plays the host's part with: made once per process on
// device 0 and left not current, as a host keeps its own context.
#pragma once

#include <cuda.h>

inline CUcontext hostCudaContext() {
  static CUcontext ctx = [] {
    cuInit(0);
    CUdevice dev = 0;
    cuDeviceGet(&dev, 0);
    CUcontext c = nullptr;
    cuCtxCreate(&c, 0, dev);
    CUcontext popped = nullptr;
    cuCtxPopCurrent(&popped);
    return c;
  }();
  return ctx;
}
