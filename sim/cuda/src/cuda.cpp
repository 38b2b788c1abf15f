// Stand-in for the CUDA driver: contexts with a per-thread context stack,
// streams, and device memory at addresses of a reserved, inaccessible range
// (a host dereference of a device pointer faults), backed by host storage
// that only this library touches. Every copy is bounds-checked against one
// live allocation.
#include <cuda.h>
#include <qarvo/export.h>
#include <sim_cuda/control.h>

#include "simcommon/faults.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

// A context handle is the address of this heap object. Liveness is decided by membership of
// State::contexts first, and magic is a second test.
struct CUctx_st {
  uint32_t magic;
  uint64_t id;
};
// A stream belongs to the context current at its creation and is deleted with it.
struct CUstream_st {
  uint32_t magic;
  CUcontext ctx;
};

namespace {

constexpr uint32_t kContextMagic = 0x43545853;  // "SXTC"
constexpr uint32_t kStreamMagic = 0x4d525453;
constexpr uint64_t kReserve = uint64_t(16) << 30;  // 16 GiB of address space
constexpr size_t kPitchAlign = 512;

// Size is the number of bytes asked for, not the page-rounded span, so range checks refuse even
// one byte beyond the request. Erasing the map entry frees the storage.
struct Allocation {
  size_t size;
  CUcontext ctx;
  std::unique_ptr<uint8_t[]> storage;
};

// The mutex guards all of these fields. The context stack lies outside because it is per thread,
// and the registry has a lock of its own that is taken after this one when both are held.
struct State {
  std::mutex mutex;
  bool initialized = false;
  uint64_t base = 0;  // start of the reserved range
  // Only a starting point for the search; allocate() still checks for clashes from there.
  uint64_t next = 0;  // offset of the next allocation attempt
  std::set<CUcontext> contexts;
  std::set<CUstream> streams;
  // The address order matters: find() and allocate() look up neighbouring blocks through it.
  std::map<uint64_t, Allocation> allocations;  // by device address
  int64_t bytes = 0;
  uint64_t nextContextId = 1;
  uint64_t pushes = 0, pops = 0, copies = 0, frees = 0;
};

State& state() {
  static State* s = new State;  // never destroyed: hosts may call during exit
  return *s;
}

// Another thread may destroy a context that is still on this stack, so entries that need a current
// context pass the top through liveContext().
thread_local std::vector<CUcontext> t_stack;

simcommon::Registry& registry() {
  static simcommon::Registry* r = new simcommon::Registry;  // as state()
  return *r;
}

// Counts the call and returns the injected result, or CUDA_SUCCESS.
CUresult enter(const char* entry) {
  // An armed result equal to CUDA_SUCCESS is indistinguishable from no failure, and the call
  // proceeds.
  if (std::optional<int64_t> r = registry().enter(entry)) return static_cast<CUresult>(*r);
  return CUDA_SUCCESS;
}

// Marks a result as misuse by the caller. Errors returned without passing through here, such as a
// wrong device ordinal, leave the misuse count alone.
CUresult refuse(State&, CUresult r, const char* entry, const char* why) {
  registry().misuse(std::string(entry) + ": " + why);
  // The trace is switched on by the variable being set, whatever its value.
  if (getenv("QARVO_SIM_CUDA_TRACE")) fprintf(stderr, "sim-cuda: %s refused: %s\n", entry, why);
  return r;
}

// What a call was given, as the journal shows it: numbers in decimal,
// pointers and handles in hex.
template <class T>
void show(std::ostringstream& out, const T& v) {
  // The cast to void pointer makes a character pointer print as an address instead of as text.
  // Device addresses are integers and therefore print in decimal.
  if constexpr (std::is_pointer_v<T>)
    out << static_cast<const void*>(v);
  else if constexpr (std::is_enum_v<T>)
    out << static_cast<long long>(v);
  else
    out << v;
}

template <class... Args>
std::string given(const Args&... args) {
  // Arguments are formatted before the call runs, so an out pointer shows its address and not what
  // the call stores there. The separator starts empty and becomes a comma after the first value: 1
  // and 2 give "1, 2".
  std::ostringstream out;
  const char* sep = "";
  ((out << sep, show(out, args), sep = ", "), ...);
  return out.str();
}

// Hands the result back unchanged, so a caller can return through it.
CUresult journalled(const char* entry, const std::string& given, CUresult r) {
  registry().journal(std::string(entry) + "(" + given + ") -> " + std::to_string(static_cast<int>(r)));
  return r;
}

// The preamble of every driver entry, in one place: the lock, the call count,
// an injected result when one is due, the initialisation check, and the
// journal line with the result.
template <class Body>
CUresult run(const char* entry, const std::string& given, bool needsInit, Body&& body) {
  State& s = state();
  // Held until the journal line is written, so lines appear in the order the calls took effect.
  // The mutex is not recursive: a body must not call another driver entry or a control function
  // that locks the state.
  std::lock_guard<std::mutex> guard(s.mutex);
  CUresult r = enter(entry);
  // An injected result skips the body, so the call changes no driver state, and it takes
  // precedence over the initialisation check.
  if (r == CUDA_SUCCESS) r = needsInit && !s.initialized ? CUDA_ERROR_NOT_INITIALIZED : body(s);
  return journalled(entry, given, r);
}

// Claims the address range on first use; later calls see a non-zero base and return at once.
bool reserve(State& s) {
  if (s.base) return true;
#ifdef _WIN32
  void* p = VirtualAlloc(nullptr, kReserve, MEM_RESERVE, PAGE_NOACCESS);
  if (!p) return false;
#else
  // PROT_NONE makes a touch fault, and MAP_NORESERVE avoids setting swap aside, so the mapping
  // costs address space rather than memory.
  void* p = mmap(nullptr, kReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
#endif
  s.base = reinterpret_cast<uint64_t>(p);
  return true;
}

CUcontext current() { return t_stack.empty() ? nullptr : t_stack.back(); }

// The set lookup comes before magic is read, so a pointer that is not in the set is never
// dereferenced.
bool liveContext(State& s, CUcontext c) { return c && s.contexts.count(c) && c->magic == kContextMagic; }

// Needs the lock. The allocation that holds [p, p + size), or null.
Allocation* find(State& s, uint64_t p, size_t size, uint64_t* offset) {
  // Steps back from the first block above p to the one starting at or below it. In a 100-byte
  // block, offset 40 with size 60 fits and size 61 does not.
  auto it = s.allocations.upper_bound(p);
  if (it == s.allocations.begin()) return nullptr;
  --it;
  uint64_t off = p - it->first;
  // Comparing with the remaining bytes avoids the overflow that adding offset and size could
  // cause. An empty range at the very end is accepted.
  if (off > it->second.size || size > it->second.size - off) return nullptr;
  if (offset) *offset = off;
  return &it->second;
}

// Translates a device range into the backing storage, or null when it does not fit in one block.
// The pointer lasts only as long as that allocation.
uint8_t* hostView(State& s, uint64_t p, size_t size) {
  uint64_t off = 0;
  Allocation* a = find(s, p, size, &off);
  return a ? a->storage.get() + off : nullptr;
}

CUresult allocate(State& s, size_t size, uint64_t* out) {
  if (!reserve(s)) return CUDA_ERROR_OUT_OF_MEMORY;
  // A request of 5000 bytes takes a span of 8192.
  size_t span = (size + 4095) & ~size_t(4095);
  // The span is 0 for an empty request, and also when rounding wraps for a size near the maximum.
  // One block may take at most a quarter of the range, 4 GiB.
  if (span == 0 || span > kReserve / 4) return CUDA_ERROR_OUT_OF_MEMORY;
  // First fit from the last position, leaving a guard page between blocks.
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass goes on from the last block, so freed addresses are not reused at once; the
    // second starts at 0 to find the gaps.
    uint64_t off = pass ? 0 : s.next;
    while (off + span + 4096 <= kReserve) {
      uint64_t addr = s.base + off;
      auto it = s.allocations.lower_bound(addr);
      bool clash = false;
      // The nearest block at or above addr clashes if it begins before the new span and its guard
      // page end. The search then resumes beyond that block and its own guard.
      if (it != s.allocations.end() && it->first < addr + span + 4096) {
        off = it->first - s.base + ((it->second.size + 4095) & ~uint64_t(4095)) + 4096;
        clash = true;
      } else if (it != s.allocations.begin()) {
        auto prev = std::prev(it);
        // The block below may still cover addr. A 5000-byte block at offset 0 ends, with rounding
        // and guard, at 12288, so no search position before that is accepted.
        uint64_t end = prev->first + ((prev->second.size + 4095) & ~uint64_t(4095)) + 4096;
        if (end > addr) {
          off = end - s.base;
          clash = true;
        }
      }
      if (clash) continue;
      Allocation a;
      a.size = size;
      // Records the owner, so that destroying the context also frees the block.
      a.ctx = current();
      // The non-throwing form turns exhaustion into an error code instead of an exception leaving
      // a C entry point.
      a.storage.reset(new (std::nothrow) uint8_t[size]);
      if (!a.storage) return CUDA_ERROR_OUT_OF_MEMORY;
      // New memory holds a non-zero pattern, so a caller relying on zeroed device memory gets
      // visibly wrong data.
      memset(a.storage.get(), 0xA5, size);  // what was there before
      s.allocations.emplace(addr, std::move(a));
      s.bytes += static_cast<int64_t>(size);
      s.next = off + span + 4096;
      *out = addr;
      return CUDA_SUCCESS;
    }
  }
  return CUDA_ERROR_OUT_OF_MEMORY;
}

// Accepts only the exact start of a block; an address inside one is not found. The frees counter
// rises here, not when a context's blocks go with it.
CUresult release(State& s, uint64_t p) {
  auto it = s.allocations.find(p);
  if (it == s.allocations.end()) return CUDA_ERROR_INVALID_VALUE;
  s.bytes -= static_cast<int64_t>(it->second.size);
  s.allocations.erase(it);
  s.frees += 1;
  return CUDA_SUCCESS;
}

// A row-by-row view of one side of a 2-D copy, checked against its memory.
CUresult side(State& s, CUmemorytype type, const void* host, CUdeviceptr dev, size_t x, size_t y, size_t pitch,
              size_t width, size_t height, uint8_t** out, const char* entry) {
  // A host side is tested only for null; the caller must guarantee that its rows exist.
  if (type == CU_MEMORYTYPE_HOST) {
    if (!host) return refuse(s, CUDA_ERROR_INVALID_VALUE, entry, "null host pointer");
    *out = const_cast<uint8_t*>(static_cast<const uint8_t*>(host)) + y * pitch + x;
    return CUDA_SUCCESS;
  }
  if (type != CU_MEMORYTYPE_DEVICE) return refuse(s, CUDA_ERROR_INVALID_VALUE, entry, "unsupported memory type");
  // The rows span [start, start + (height - 1) * pitch + width).
  uint64_t start = dev + y * pitch + x;
  // The last row needs only its width, not a full pitch: width 1920, pitch 2048 and height 1080
  // span 2211712 bytes. Zero height spans nothing.
  size_t span = height ? (height - 1) * pitch + width : 0;
  uint8_t* v = hostView(s, start, span);
  if (!v) return refuse(s, CUDA_ERROR_INVALID_VALUE, entry, "device range outside any allocation");
  *out = v;
  return CUDA_SUCCESS;
}

CUresult copy2DChecked(State& s, const CUDA_MEMCPY2D* c, CUstream stream, bool async, const char* entry) {
  if (!c) return refuse(s, CUDA_ERROR_INVALID_VALUE, entry, "null copy record");
  CUcontext ctx = current();
  if (!liveContext(s, ctx)) return refuse(s, CUDA_ERROR_INVALID_CONTEXT, entry, "no current context");
  // A null stream means the default one and passes. Membership is tested before the stream's
  // context is read, so a destroyed handle is not dereferenced.
  if (async && stream && (!s.streams.count(stream) || stream->ctx != ctx))
    return refuse(s, CUDA_ERROR_INVALID_HANDLE, entry, "stream not of the current context");
  // With a single row the pitch is never used to step, so it may be smaller than the width.
  if (c->Height > 1 && (c->srcPitch < c->WidthInBytes || c->dstPitch < c->WidthInBytes))
    return refuse(s, CUDA_ERROR_INVALID_VALUE, entry, "pitch below the row width");
  // An empty copy succeeds before its addresses are checked and does not raise the copies counter.
  if (c->WidthInBytes == 0 || c->Height == 0) return CUDA_SUCCESS;
  CUresult r;
  uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  // Both sides are resolved before a byte moves, so a refused copy leaves the destination
  // untouched.
  r = side(s, c->srcMemoryType, c->srcHost, c->srcDevice, c->srcXInBytes, c->srcY, c->srcPitch, c->WidthInBytes,
           c->Height, &src, entry);
  if (r != CUDA_SUCCESS) return r;
  r = side(s, c->dstMemoryType, c->dstHost, c->dstDevice, c->dstXInBytes, c->dstY, c->dstPitch, c->WidthInBytes,
           c->Height, &dst, entry);
  if (r != CUDA_SUCCESS) return r;
  // memmove allows source and destination to overlap within a row. The asynchronous form also
  // finishes here, before the call returns.
  for (size_t row = 0; row < c->Height; ++row)
    memmove(dst + row * c->dstPitch, src + row * c->srcPitch, c->WidthInBytes);
  s.copies += 1;
  return CUDA_SUCCESS;
}

// Common route for the 2-D entries. The stream is journalled only for the asynchronous one, and
// the copy record appears as an address, not as its fields.
CUresult copy2D(const CUDA_MEMCPY2D* c, CUstream stream, bool async, const char* entry) {
  std::string args = async ? given(c, stream) : given(c);
  return run(entry, args, true, [&](State& s) { return copy2DChecked(s, c, stream, async, entry); });
}

struct ErrorName {
  CUresult code;
  const char* name;
  const char* text;
};
// Searched from the top by both error lookups; a code that is not listed gives them a null string
// and CUDA_ERROR_INVALID_VALUE.
const ErrorName kErrors[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {CUDA_ERROR_DEINITIALIZED, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {CUDA_ERROR_CONTEXT_ALREADY_CURRENT, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT", "context already current"},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {CUDA_ERROR_NOT_READY, "CUDA_ERROR_NOT_READY", "device not ready"},
    {CUDA_ERROR_ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {CUDA_ERROR_NOT_PERMITTED, "CUDA_ERROR_NOT_PERMITTED", "operation not permitted"},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

}  // namespace

QARVO_EXPORT CUresult CUDAAPI cuInit(unsigned int flags) {
  // The initialisation check is off because this call is what satisfies it. Calling again with
  // flags 0 succeeds and changes nothing.
  return run("cuInit", given(flags), false, [&](State& s) -> CUresult {
    if (flags != 0) return refuse(s, CUDA_ERROR_INVALID_VALUE, "cuInit", "flags must be 0");
    s.initialized = true;
    return CUDA_SUCCESS;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuDeviceGet(CUdevice* device, int ordinal) {
  return run("cuDeviceGet", given(device, ordinal), true, [&](State& s) -> CUresult {
    if (!device) return refuse(s, CUDA_ERROR_INVALID_VALUE, "cuDeviceGet", "null out pointer");
    // There is one device, ordinal 0; asking for another is an ordinary error, not misuse.
    if (ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
    *device = 0;
    return CUDA_SUCCESS;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuGetErrorName(CUresult error, const char** pStr) {
  // A null out pointer returns before the call is counted, so it does not use up an armed failure.
  // This lookup bypasses run(): it needs no initialisation and writes no journal line.
  if (!pStr) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = enter("cuGetErrorName"); r != CUDA_SUCCESS) {
    *pStr = nullptr;
    return r;
  }
  for (const ErrorName& e : kErrors)
    if (e.code == error) {
      *pStr = e.name;
      return CUDA_SUCCESS;
    }
  *pStr = nullptr;
  return CUDA_ERROR_INVALID_VALUE;
}

// A plain table lookup that is neither counted nor journalled, so a failure armed under this name
// has no effect on it.
QARVO_EXPORT CUresult CUDAAPI cuGetErrorString(CUresult error, const char** pStr) {
  if (!pStr) return CUDA_ERROR_INVALID_VALUE;
  for (const ErrorName& e : kErrors)
    if (e.code == error) {
      *pStr = e.text;
      return CUDA_SUCCESS;
    }
  *pStr = nullptr;
  return CUDA_ERROR_INVALID_VALUE;
}

// The flags are ignored and left out of the journal. The push made here does not raise the pushes
// counter, which covers cuCtxPushCurrent_v2 alone.
QARVO_EXPORT CUresult CUDAAPI cuCtxCreate_v2(CUcontext* pctx, unsigned int, CUdevice dev) {
  return run("cuCtxCreate_v2", given(pctx, dev), true, [&](State& s) -> CUresult {
    if (!pctx) return refuse(s, CUDA_ERROR_INVALID_VALUE, "cuCtxCreate_v2", "null out pointer");
    if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
    CUcontext c = new CUctx_st{kContextMagic, s.nextContextId++};
    s.contexts.insert(c);
    t_stack.push_back(c);  // a new context is current on the creating thread
    *pctx = c;
    return CUDA_SUCCESS;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuCtxDestroy_v2(CUcontext ctx) {
  return run("cuCtxDestroy_v2", given(ctx), true, [&](State& s) -> CUresult {
    if (!liveContext(s, ctx)) return refuse(s, CUDA_ERROR_INVALID_CONTEXT, "cuCtxDestroy_v2", "not a live context");
    // Only the calling thread's stack is examined. A context that is present there but not on top
    // is refused, since removing it would disturb the order of later pops.
    if (std::find(t_stack.begin(), t_stack.end(), ctx) != t_stack.end() && t_stack.back() != ctx)
      return refuse(s, CUDA_ERROR_INVALID_CONTEXT, "cuCtxDestroy_v2", "context is pushed below the top");
    // The implicit pop is not counted in pops.
    if (!t_stack.empty() && t_stack.back() == ctx) t_stack.pop_back();
    for (auto it = s.allocations.begin(); it != s.allocations.end();) {
      if (it->second.ctx == ctx) {
        s.bytes -= static_cast<int64_t>(it->second.size);
        // Erasing invalidates the iterator, so the loop continues from the one erase returns.
        it = s.allocations.erase(it);
      } else {
        ++it;
      }
    }
    // Streams go before their context, and leaving the set makes later use of their handles
    // refusable without reading freed memory.
    for (auto it = s.streams.begin(); it != s.streams.end();) {
      if ((*it)->ctx == ctx) {
        (*it)->magic = 0;
        delete *it;
        it = s.streams.erase(it);
      } else {
        ++it;
      }
    }
    s.contexts.erase(ctx);
    ctx->magic = 0;
    delete ctx;
    return CUDA_SUCCESS;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuCtxPushCurrent_v2(CUcontext ctx) {
  return run("cuCtxPushCurrent_v2", given(ctx), true, [&](State& s) -> CUresult {
    if (!liveContext(s, ctx)) return refuse(s, CUDA_ERROR_INVALID_CONTEXT, "cuCtxPushCurrent_v2", "not a live context");
    // The same context may be pushed repeatedly; each push needs its own pop.
    t_stack.push_back(ctx);
    s.pushes += 1;
    return CUDA_SUCCESS;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuCtxPopCurrent_v2(CUcontext* pctx) {
  return run("cuCtxPopCurrent_v2", given(pctx), true, [&](State& s) -> CUresult {
    if (t_stack.empty()) return refuse(s, CUDA_ERROR_INVALID_CONTEXT, "cuCtxPopCurrent_v2", "context stack is empty");
    // The out pointer is optional here. The popped context is not tested for liveness, so a stack
    // holding a destroyed one can still be unwound.
    if (pctx) *pctx = t_stack.back();
    t_stack.pop_back();
    s.pops += 1;
    return CUDA_SUCCESS;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuCtxGetCurrent(CUcontext* pctx) {
  // An empty stack is no error: the result is CUDA_SUCCESS with a null context.
  return run("cuCtxGetCurrent", given(pctx), true, [&](State&) -> CUresult {
    if (!pctx) return CUDA_ERROR_INVALID_VALUE;
    *pctx = current();
    return CUDA_SUCCESS;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuStreamCreate(CUstream* phStream, unsigned int flags) {
  return run("cuStreamCreate", given(phStream, flags), true, [&](State& s) -> CUresult {
    // Flags 0 and CU_STREAM_NON_BLOCKING are accepted; the choice is not stored, as streams never
    // hold pending work.
    if (!phStream || flags > CU_STREAM_NON_BLOCKING) return refuse(s, CUDA_ERROR_INVALID_VALUE, "cuStreamCreate", "bad arguments");
    CUcontext ctx = current();
    if (!liveContext(s, ctx)) return refuse(s, CUDA_ERROR_INVALID_CONTEXT, "cuStreamCreate", "no current context");
    CUstream st = new CUstream_st{kStreamMagic, ctx};
    s.streams.insert(st);
    *phStream = st;
    return CUDA_SUCCESS;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuStreamDestroy_v2(CUstream hStream) {
  return run("cuStreamDestroy_v2", given(hStream), true, [&](State& s) -> CUresult {
    // No current context is required, but null is refused: the default stream cannot be destroyed.
    if (!hStream || !s.streams.count(hStream)) return refuse(s, CUDA_ERROR_INVALID_HANDLE, "cuStreamDestroy_v2", "not a live stream");
    s.streams.erase(hStream);
    hStream->magic = 0;
    delete hStream;
    return CUDA_SUCCESS;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuStreamSynchronize(CUstream hStream) {
  return run("cuStreamSynchronize", given(hStream), true, [&](State& s) -> CUresult {
    if (hStream && !s.streams.count(hStream)) return refuse(s, CUDA_ERROR_INVALID_HANDLE, "cuStreamSynchronize", "not a live stream");
    // Null names the default stream, which exists only through a current context; an explicit
    // stream needs none.
    if (!hStream && !liveContext(s, current())) return refuse(s, CUDA_ERROR_INVALID_CONTEXT, "cuStreamSynchronize", "no current context");
    return CUDA_SUCCESS;  // work on a stream is done when it is queued
  });
}

QARVO_EXPORT CUresult CUDAAPI cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
  return run("cuMemAlloc_v2", given(dptr, bytesize), true, [&](State& s) -> CUresult {
    if (!dptr || bytesize == 0) return refuse(s, CUDA_ERROR_INVALID_VALUE, "cuMemAlloc_v2", "bad arguments");
    if (!liveContext(s, current())) return refuse(s, CUDA_ERROR_INVALID_CONTEXT, "cuMemAlloc_v2", "no current context");
    uint64_t p = 0;
    CUresult r = allocate(s, bytesize, &p);
    // The caller's pointer is written only on success, so a failed call leaves its old value.
    if (r == CUDA_SUCCESS) *dptr = p;
    return r;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuMemAllocPitch_v2(CUdeviceptr* dptr, size_t* pPitch, size_t widthInBytes, size_t height,
                                                 unsigned int elementSizeBytes) {
  return run("cuMemAllocPitch_v2", given(dptr, pPitch, widthInBytes, height, elementSizeBytes), true, [&](State& s) -> CUresult {
    // The element size must be 4, 8 or 16 but does not influence the pitch.
    if (!dptr || !pPitch || widthInBytes == 0 || height == 0 ||
        (elementSizeBytes != 4 && elementSizeBytes != 8 && elementSizeBytes != 16))
      return refuse(s, CUDA_ERROR_INVALID_VALUE, "cuMemAllocPitch_v2", "bad arguments");
    if (!liveContext(s, current())) return refuse(s, CUDA_ERROR_INVALID_CONTEXT, "cuMemAllocPitch_v2", "no current context");
    // Limiting both factors to 1048576 keeps pitch times height at or below 2 to the 40th, so the
    // product cannot overflow 64 bits; allocate() then applies its own size limit.
    if (widthInBytes > (size_t(1) << 20) || height > (size_t(1) << 20)) return CUDA_ERROR_INVALID_VALUE;
    // Rounds up to a multiple of 512: a width of 1920 gives 2048, and 2048 stays as it is.
    size_t pitch = (widthInBytes + kPitchAlign - 1) / kPitchAlign * kPitchAlign;
    uint64_t p = 0;
    CUresult r = allocate(s, pitch * height, &p);
    if (r != CUDA_SUCCESS) return r;
    *dptr = p;
    *pPitch = pitch;
    return CUDA_SUCCESS;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuMemFree_v2(CUdeviceptr dptr) {
  return run("cuMemFree_v2", given(dptr), true, [&](State& s) -> CUresult {
    // Some live context must be current, though it need not be the one that owns the block. This
    // holds for a null address too, which then succeeds without counting as a free.
    if (!liveContext(s, current())) return refuse(s, CUDA_ERROR_INVALID_CONTEXT, "cuMemFree_v2", "no current context");
    if (dptr == 0) return CUDA_SUCCESS;
    CUresult r = release(s, dptr);
    if (r != CUDA_SUCCESS) return refuse(s, r, "cuMemFree_v2", "not the start of a live allocation");
    return r;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuMemcpyHtoD_v2(CUdeviceptr dstDevice, const void* srcHost, size_t byteCount) {
  return run("cuMemcpyHtoD_v2", given(dstDevice, srcHost, byteCount), true, [&](State& s) -> CUresult {
    if (!liveContext(s, current())) return refuse(s, CUDA_ERROR_INVALID_CONTEXT, "cuMemcpyHtoD_v2", "no current context");
    // Zero bytes succeed whatever the pointers are, and are not counted as a copy.
    if (byteCount == 0) return CUDA_SUCCESS;
    uint8_t* dst = hostView(s, dstDevice, byteCount);
    // A null host pointer is refused under the same message as a bad device range.
    if (!dst || !srcHost) return refuse(s, CUDA_ERROR_INVALID_VALUE, "cuMemcpyHtoD_v2", "range outside any allocation");
    memcpy(dst, srcHost, byteCount);
    s.copies += 1;
    return CUDA_SUCCESS;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuMemcpyDtoH_v2(void* dstHost, CUdeviceptr srcDevice, size_t byteCount) {
  return run("cuMemcpyDtoH_v2", given(dstHost, srcDevice, byteCount), true, [&](State& s) -> CUresult {
    if (!liveContext(s, current())) return refuse(s, CUDA_ERROR_INVALID_CONTEXT, "cuMemcpyDtoH_v2", "no current context");
    if (byteCount == 0) return CUDA_SUCCESS;
    // The whole source range must lie in one allocation; the guard pages keep neighbouring blocks
    // from forming a continuous range.
    uint8_t* src = hostView(s, srcDevice, byteCount);
    if (!src || !dstHost) return refuse(s, CUDA_ERROR_INVALID_VALUE, "cuMemcpyDtoH_v2", "range outside any allocation");
    memcpy(dstHost, src, byteCount);
    s.copies += 1;
    return CUDA_SUCCESS;
  });
}

QARVO_EXPORT CUresult CUDAAPI cuMemcpy2D_v2(const CUDA_MEMCPY2D* pCopy) {
  return copy2D(pCopy, nullptr, false, "cuMemcpy2D_v2");
}

QARVO_EXPORT CUresult CUDAAPI cuMemcpy2DUnaligned_v2(const CUDA_MEMCPY2D* pCopy) {
  // Same checks and copy as cuMemcpy2D_v2; the separate name lets failures and counts target this
  // entry alone.
  return copy2D(pCopy, nullptr, false, "cuMemcpy2DUnaligned_v2");
}

QARVO_EXPORT CUresult CUDAAPI cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* pCopy, CUstream hStream) {
  return copy2D(pCopy, hStream, true, "cuMemcpy2DAsync_v2");
}

// ------------------------------------------------------------ test control

QARVO_EXPORT void simcuda_reset(void) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.pushes = s.pops = s.copies = s.frees = 0;
  // Done under the state lock, so no call passing through run() can fall between clearing the two
  // sets of counters. Initialisation and the context stacks are kept.
  registry().reset();
}

QARVO_EXPORT void simcuda_fail_call(const char* entry, uint32_t nth, int result, int sticky) {
  // The registry takes a string_view, which must not be built from a null pointer.
  if (!entry) {
    registry().misuse("simcuda_fail_call: null entry");
    return;
  }
  registry().fail(entry, nth, result, sticky != 0);
}

QARVO_EXPORT void simcuda_clear_failures(void) { registry().clear_failures(); }

QARVO_EXPORT size_t simcuda_journal(char* out, size_t cap) { return registry().journal_text(out, cap); }

QARVO_EXPORT size_t simcuda_last_misuse(char* out, size_t cap) {
  // last_misuse() returns a copy that lives until the end of this statement, long enough for the
  // view passed to copy_out.
  return simcommon::copy_out(registry().last_misuse(), out, cap);
}

QARVO_EXPORT void simcuda_counters(SimCudaCounters* out) {
  if (!out) return;
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  out->contexts = static_cast<int64_t>(s.contexts.size());
  out->streams = static_cast<int64_t>(s.streams.size());
  out->allocations = static_cast<int64_t>(s.allocations.size());
  out->bytes = s.bytes;
  // Differs between callers, because the stack belongs to the asking thread; the live-object
  // totals cover the whole process.
  out->stackDepth = static_cast<int64_t>(t_stack.size());
  out->pushes = s.pushes;
  out->pops = s.pops;
  out->copies = s.copies;
  out->frees = s.frees;
  out->misuse = registry().misuse_count();
}

QARVO_EXPORT uint64_t simcuda_call_count(const char* entry) {
  // A name that has not been called since the reset gives 0, as null does.
  return entry ? registry().count(entry) : 0;
}

QARVO_EXPORT void* simcuda_translate(CUdeviceptr ptr, size_t size) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  // The lock is gone once this returns, so the caller must keep the allocation alive while using
  // the pointer.
  return hostView(s, ptr, size);
}

QARVO_EXPORT int simcuda_context_valid(CUcontext ctx) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  return liveContext(s, ctx) ? 1 : 0;
}

QARVO_EXPORT int simcuda_stream_valid(CUstream stream) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  return stream && s.streams.count(stream) ? 1 : 0;
}

// Counts the call in the shared registry without taking the state lock. Only an injected failure
// is journalled here, with empty arguments; on 0 the result is left unwritten.
QARVO_EXPORT int simcuda_check_failure(const char* entry, int* result) {
  if (!entry) return 0;
  CUresult r = enter(entry);
  if (r == CUDA_SUCCESS) return 0;
  if (result) *result = r;
  journalled(entry, "", r);
  return 1;
}

// Requires neither initialisation nor a context, and neither counts the call nor consults armed
// failures; simcuda_check_failure does that separately. A bad address is recorded as misuse under
// cudaFreeAsync.
QARVO_EXPORT CUresult simcuda_runtime_free(CUdeviceptr ptr) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  if (ptr == 0) return CUDA_SUCCESS;
  CUresult r = release(s, ptr);
  if (r != CUDA_SUCCESS) return refuse(s, r, "cudaFreeAsync", "not the start of a live allocation");
  return r;
}
