// The CUDA driver API as this project uses it. The names are the driver's
// public ones (libcuda.so.1, nvcuda.dll); the plain names map to the current
// entry points (the _v2 forms) as the driver's own header does.
#ifndef QARVO_PLATFORM_CUDA_H
#define QARVO_PLATFORM_CUDA_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
// Calling convention of the Windows driver. It matters in 32-bit builds, where caller and callee
// must agree on who clears the stack; 64-bit compilers accept the word and ignore it.
#define CUDAAPI __stdcall
#else
#define CUDAAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A device address is an integer, not a pointer. The CPU can't dereference it, and arithmetic on
// it counts bytes: adding 4096 moves on by 4096 bytes.
typedef unsigned long long CUdeviceptr_v2;
typedef CUdeviceptr_v2 CUdeviceptr;
typedef int CUdevice_v1;
typedef CUdevice_v1 CUdevice;
// Opaque handles: the structs are never defined here, so code can only pass the pointers around.
// The runtime header builds cudaStream_t on the same CUstream_st tag, so a CUstream goes to
// cudaFreeAsync without a cast.
typedef struct CUctx_st* CUcontext;
typedef struct CUstream_st* CUstream;
typedef struct CUarray_st* CUarray;

typedef enum cudaError_enum {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_OUT_OF_MEMORY = 2,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_DEINITIALIZED = 4,
  CUDA_ERROR_NO_DEVICE = 100,
  CUDA_ERROR_INVALID_DEVICE = 101,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_CONTEXT_ALREADY_CURRENT = 202,
  CUDA_ERROR_INVALID_HANDLE = 400,
  CUDA_ERROR_NOT_FOUND = 500,
  // Reports that asynchronous work is still running, which is a state to wait out rather than a
  // failure.
  CUDA_ERROR_NOT_READY = 600,
  CUDA_ERROR_ILLEGAL_ADDRESS = 700,
  CUDA_ERROR_LAUNCH_FAILED = 719,
  CUDA_ERROR_NOT_PERMITTED = 800,
  CUDA_ERROR_NOT_SUPPORTED = 801,
  CUDA_ERROR_UNKNOWN = 999
} CUresult;

typedef enum CUmemorytype_enum {
  CU_MEMORYTYPE_HOST = 0x01,
  CU_MEMORYTYPE_DEVICE = 0x02,
  CU_MEMORYTYPE_ARRAY = 0x03,
  CU_MEMORYTYPE_UNIFIED = 0x04
} CUmemorytype;

typedef enum CUstream_flags_enum {
  CU_STREAM_DEFAULT = 0x0,
  CU_STREAM_NON_BLOCKING = 0x1
} CUstream_flags;

typedef enum CUctx_flags_enum {
  CU_CTX_SCHED_AUTO = 0x00
} CUctx_flags;

// One two-dimensional copy: WidthInBytes bytes of each of Height rows.
typedef struct CUDA_MEMCPY2D_st {
  // The copy starts at base + srcY * srcPitch + srcXInBytes. With a pitch of 2048, srcY 2 and
  // srcXInBytes 16, that is 4112 bytes past the base.
  size_t srcXInBytes;
  size_t srcY;
  // Selects which of the next three fields holds the base: HOST reads srcHost, DEVICE and UNIFIED
  // read srcDevice, ARRAY reads srcArray. The destination half works the same way.
  CUmemorytype srcMemoryType;
  const void* srcHost;
  CUdeviceptr srcDevice;
  CUarray srcArray;
  size_t srcPitch;
  size_t dstXInBytes;
  size_t dstY;
  CUmemorytype dstMemoryType;
  void* dstHost;
  CUdeviceptr dstDevice;
  CUarray dstArray;
  size_t dstPitch;
  // Counts bytes, not pixels, and must fit within the pitch on both sides. An 8-bit 1920x1080 NV12
  // frame whose chroma directly follows its luma at one pitch can go in a single copy of 1920
  // bytes by 1620 rows.
  size_t WidthInBytes;
  size_t Height;
} CUDA_MEMCPY2D_v2;
typedef CUDA_MEMCPY2D_v2 CUDA_MEMCPY2D;

CUresult CUDAAPI cuInit(unsigned int flags);
CUresult CUDAAPI cuDeviceGet(CUdevice* device, int ordinal);
CUresult CUDAAPI cuGetErrorName(CUresult error, const char** pStr);
CUresult CUDAAPI cuGetErrorString(CUresult error, const char** pStr);
CUresult CUDAAPI cuCtxCreate_v2(CUcontext* pctx, unsigned int flags, CUdevice dev);
CUresult CUDAAPI cuCtxDestroy_v2(CUcontext ctx);
// Contexts form a stack per thread, so each push needs a matching pop on the same thread, on error
// paths too.
CUresult CUDAAPI cuCtxPushCurrent_v2(CUcontext ctx);
CUresult CUDAAPI cuCtxPopCurrent_v2(CUcontext* pctx);
CUresult CUDAAPI cuCtxGetCurrent(CUcontext* pctx);
CUresult CUDAAPI cuStreamCreate(CUstream* phStream, unsigned int Flags);
CUresult CUDAAPI cuStreamDestroy_v2(CUstream hStream);
CUresult CUDAAPI cuStreamSynchronize(CUstream hStream);
CUresult CUDAAPI cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize);
// The driver picks the row stride and returns it in pPitch. Use that value for later address
// arithmetic, since it can exceed WidthInBytes.
CUresult CUDAAPI cuMemAllocPitch_v2(CUdeviceptr* dptr, size_t* pPitch, size_t WidthInBytes, size_t Height,
                                    unsigned int ElementSizeBytes);
CUresult CUDAAPI cuMemFree_v2(CUdeviceptr dptr);
CUresult CUDAAPI cuMemcpyHtoD_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount);
CUresult CUDAAPI cuMemcpyDtoH_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount);
CUresult CUDAAPI cuMemcpy2D_v2(const CUDA_MEMCPY2D* pCopy);
CUresult CUDAAPI cuMemcpy2DUnaligned_v2(const CUDA_MEMCPY2D* pCopy);
// Returns before the copy has necessarily finished. Both buffers must stay allocated and the
// source unchanged until the stream has been synchronized.
CUresult CUDAAPI cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* pCopy, CUstream hStream);

// The macros rename identifiers in source code only. A lookup by string, as with dlsym, must spell
// out the suffixed name.
#define cuCtxCreate cuCtxCreate_v2
#define cuCtxDestroy cuCtxDestroy_v2
#define cuCtxPushCurrent cuCtxPushCurrent_v2
#define cuCtxPopCurrent cuCtxPopCurrent_v2
#define cuStreamDestroy cuStreamDestroy_v2
#define cuMemAlloc cuMemAlloc_v2
#define cuMemAllocPitch cuMemAllocPitch_v2
#define cuMemFree cuMemFree_v2
#define cuMemcpyHtoD cuMemcpyHtoD_v2
#define cuMemcpyDtoH cuMemcpyDtoH_v2
#define cuMemcpy2D cuMemcpy2D_v2
#define cuMemcpy2DUnaligned cuMemcpy2DUnaligned_v2
#define cuMemcpy2DAsync cuMemcpy2DAsync_v2

#ifdef __cplusplus
}  // extern "C"
#if defined(__x86_64__) || defined(_M_X64)
static_assert(sizeof(CUdeviceptr) == 8);
// Seven 8-byte slots for each side, counting the padding after the memory type, plus width and
// height: 16 * 8 = 128.
static_assert(sizeof(CUDA_MEMCPY2D) == 128);
#endif
#endif

#endif
