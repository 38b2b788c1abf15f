// The one call of the CUDA 12 runtime (libcudart.so.12, cudart64_12.dll) that
// this project makes.
#ifndef QARVO_PLATFORM_CUDA_RUNTIME_API_H
#define QARVO_PLATFORM_CUDA_RUNTIME_API_H

#include "cuda.h"

#ifdef _WIN32
#define CUDARTAPI __stdcall
#else
#define CUDARTAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorUnknown = 999
} cudaError_t;

typedef struct CUstream_st* cudaStream_t;

cudaError_t CUDARTAPI cudaFreeAsync(void* devPtr, cudaStream_t hStream);

#ifdef __cplusplus
}
#endif

#endif
