// Stand-in for the CUDA 12 runtime's cudaFreeAsync: frees device memory of
// the driver stand-in. Work on a stream is done when it is queued, so the
// memory is free on return.
#include <cuda_runtime_api.h>
#include <qarvo/export.h>
#include <sim_cuda/control.h>

QARVO_EXPORT cudaError_t CUDARTAPI cudaFreeAsync(void* devPtr, cudaStream_t hStream) {
  int injected = 0;
  if (simcuda_check_failure("cudaFreeAsync", &injected)) return static_cast<cudaError_t>(injected);
  if (hStream && !simcuda_stream_valid(hStream)) return cudaErrorInvalidResourceHandle;
  if (!devPtr) return cudaSuccess;
  CUresult r = simcuda_runtime_free(reinterpret_cast<CUdeviceptr>(devPtr));
  return r == CUDA_SUCCESS ? cudaSuccess : cudaErrorInvalidDevicePointer;
}
