// Test control of the CUDA stand-ins (libcuda.so.1 / nvcuda.dll and
// libcudart.so.12 / cudart64_12.dll), exported by libcuda.so.1.
//
// Entry names are the CUDA names ("cuMemAllocPitch_v2", "cuMemcpy2D_v2",
// "cuCtxPushCurrent_v2", "cudaFreeAsync", ...).
#ifndef QARVO_SIM_CUDA_CONTROL_H
#define QARVO_SIM_CUDA_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include <cuda.h>

#ifdef __cplusplus
extern "C" {
#endif

// No failures, journal, misuse and call counts cleared. Live objects stay.
void simcuda_reset(void);

// Makes the nth call of the named entry from now on (1 = the next one)
// return result with no effect; with sticky non-zero that call and every
// later one do. nth 0 is refused (nothing is armed; it counts as misuse).
// Several failures may be pending for one entry.
void simcuda_fail_call(const char* entry, uint32_t nth, int result, int sticky);
void simcuda_clear_failures(void);

// The journal: one line per driver call with what it was given and returned
// ("cuMemFree_v2(140737...) -> 0"; pointers in hex), the newest
// 65536 kept. Copies at most cap - 1 bytes and a terminating zero; returns
// the full length.
size_t simcuda_journal(char* out, size_t cap);
// The last misuse refused, as text (empty when none); returns its full length.
size_t simcuda_last_misuse(char* out, size_t cap);

typedef struct SimCudaCounters {
  int64_t contexts;        // live contexts
  int64_t streams;         // live streams
  int64_t allocations;     // live device allocations
  int64_t bytes;           // bytes of the live allocations
  int64_t stackDepth;      // context stack depth of the calling thread
  uint64_t pushes;         // successful pushes since the last reset
  uint64_t pops;           // successful pops since the last reset
  uint64_t copies;         // successful copies since the last reset
  uint64_t frees;          // successful frees since the last reset
  uint64_t misuse;         // calls refused for a bad handle, pointer or bound
} SimCudaCounters;

void simcuda_counters(SimCudaCounters* out);

// Number of calls of one entry since the last reset (failed ones included).
uint64_t simcuda_call_count(const char* entry);

// For the other stand-ins: the host view of [ptr, ptr + size) of one live
// allocation, or NULL when the range is not inside one.
void* simcuda_translate(CUdeviceptr ptr, size_t size);
// Whether ctx / stream is a live context / stream.
int simcuda_context_valid(CUcontext ctx);
int simcuda_stream_valid(CUstream stream);
// For the runtime stand-in: counts a call of entry and tells whether a failure
// is injected for it (then *result holds the result to return).
int simcuda_check_failure(const char* entry, int* result);
// Frees a device allocation for the runtime stand-in (no context needed).
CUresult simcuda_runtime_free(CUdeviceptr ptr);

#ifdef __cplusplus
}
#endif

#endif
