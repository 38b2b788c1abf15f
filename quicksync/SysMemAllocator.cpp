/*
 * Allocates video frames in plain system memory behind the Media SDK's C allocator records. Static
 * callbacks turn a record call into a virtual call; the base class tracks the pools and shares
 * some by reference count, and the system-memory class makes the frames. A frame is one block from
 * the buffer allocator: a buffer header, alignment padding, a frame header, then the planes. Init
 * must supply a buffer allocator before frames are allocated, and Close releases the pools before
 * dropping it.
 */
#include "SysMemAllocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A request needs both bits to get a shared pool.
constexpr mfxU16 kTypeShared = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE;
constexpr mfxU16 kTypeSources =
    MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_FROM_VPPOUT;

// Rounds up to a multiple of 32: 1080 becomes 1088, and 1088 stays.
uint32_t align32(uint32_t v) { return (v + 31u) & ~31u; }

// Copied to the very start of a block. The id lets later calls recognise a handle as one of these
// buffers.
struct BufferHeader {
  uint32_t id;
  uint32_t nbytes;
  uint16_t type;
};

// Stored at the start of the buffer's data. It keeps the frame info because LockFrame gets just a
// handle and must work out the plane layout again.
struct FrameHeader {
  uint32_t id;
  mfxFrameInfo info;
};
static_assert(sizeof(FrameHeader) <= sysmem::kFrameHeader, "frame header fits before the planes");

// Skips at least 32 bytes for the header, then rounds up to a 32-byte boundary: a block at 0x1010
// has its data at 0x1040. The skip is at most 63 bytes, which the 64 added by AllocBuffer cover.
uint8_t* bufferData(void* block) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  return reinterpret_cast<uint8_t*>((start + 32 + 31) & ~uintptr_t(31));
}

// Plane bytes of a frame of W x H (each aligned to 32) in the given FourCC;
// 0 for a FourCC this allocator does not make.
uint64_t planeBytes(uint32_t fourcc, uint64_t w, uint64_t h) {
  switch (fourcc) {
    case MFX_FOURCC_NV12:
    // Full-size luma plus two quarter-size chroma planes: 1920 x 1088 gives 2088960 + 1044480 =
    // 3133440 bytes.
    case MFX_FOURCC_YV12: return w * h + 2 * (w / 2) * (h / 2);
    case MFX_FOURCC_YUY2: return 2 * w * h;
    case MFX_FOURCC_RGB3: return 3 * w * h;
    case MFX_FOURCC_RGB4: return 4 * w * h;
    default: return 0;
  }
}

}  // namespace

// ---- MFXFrameAllocator ----

MFXFrameAllocator::MFXFrameAllocator() {
  std::memset(reserved, 0, sizeof(reserved));
  // The callbacks cast this void pointer back to MFXFrameAllocator, so it must be stored as
  // exactly that type.
  pthis = this;
  Alloc = Alloc_;
  Lock = Lock_;
  Unlock = Unlock_;
  GetHDL = GetHDL_;
  Free = Free_;
}
MFXFrameAllocator::~MFXFrameAllocator() {}

// This and the callbacks below have the plain C signature the record needs; the virtual call then
// reaches the derived class.
mfxStatus MFXFrameAllocator::Alloc_(mfxHDL p, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  if (!p) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(p)->AllocFrames(request, response);
}
mfxStatus MFXFrameAllocator::Lock_(mfxHDL p, mfxMemId mid, mfxFrameData* ptr) {
  if (!p) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(p)->LockFrame(mid, ptr);
}
mfxStatus MFXFrameAllocator::Unlock_(mfxHDL p, mfxMemId mid, mfxFrameData* ptr) {
  if (!p) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(p)->UnlockFrame(mid, ptr);
}
mfxStatus MFXFrameAllocator::GetHDL_(mfxHDL p, mfxMemId mid, mfxHDL* handle) {
  if (!p) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(p)->GetFrameHDL(mid, handle);
}
mfxStatus MFXFrameAllocator::Free_(mfxHDL p, mfxFrameAllocResponse* response) {
  if (!p) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(p)->FreeFrames(response);
}

// ---- BaseFrameAllocator ----

BaseFrameAllocator::BaseFrameAllocator() {}
BaseFrameAllocator::~BaseFrameAllocator() {}

// At least one source bit (encoder, decoder, VPP input or output) must be set.
mfxStatus BaseFrameAllocator::CheckRequestType(mfxFrameAllocRequest* request) {
  if (!request) return MFX_ERR_NULL_PTR;
  if ((request->Type & kTypeSources) == 0) return MFX_ERR_UNSUPPORTED;
  return MFX_ERR_NONE;
}

// Serves a request from an existing shared pool of the same crop size, or makes a new pool through
// AllocImpl. Each new pool is entered in a list so that FreeFrames and Close can find it.
mfxStatus BaseFrameAllocator::AllocFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  if (!request || !response || request->NumFrameSuggested == 0) return MFX_ERR_MEMORY_ALLOC;
  if (CheckRequestType(request) != MFX_ERR_NONE) return MFX_ERR_UNSUPPORTED;
  try {
    if ((request->Type & kTypeShared) == kTypeShared) {
      // 1920 x 1080 gives the key 0x04380780.
      const uint32_t key = uint32_t(request->Info.CropW) | (uint32_t(request->Info.CropH) << 16);
      for (SharedResponse& e : sharedResponses_) {
        if (e.cropKey != key) continue;
        // An existing pool is not enlarged; a request whose minimum exceeds it fails.
        if (request->NumFrameMin > e.response.NumFrameActual) return MFX_ERR_MEMORY_ALLOC;
        // Sharers receive the same mids array, so the frames must live until the last of them
        // frees its response.
        e.refCount++;
        *response = e.response;
        return MFX_ERR_NONE;
      }
      SharedResponse entry{};
      entry.cropKey = key;
      entry.refCount = 1;
      entry.type = mfxU16(request->Type & 0xF00);
      sharedResponses_.push_back(entry);  // before AllocImpl: a failed push leaks nothing
      const mfxStatus st = AllocImpl(request, response);
      if (st != MFX_ERR_NONE) {
        // Removes the placeholder, so a failed allocation leaves no entry for a later request to
        // match.
        sharedResponses_.pop_back();
        return st;
      }
      sharedResponses_.back().response = *response;
      return MFX_ERR_NONE;
    }
    // The entry is reserved first here too, so recording the finished pool cannot fail.
    responses_.push_back(mfxFrameAllocResponse{});
    const mfxStatus st = AllocImpl(request, response);
    if (st != MFX_ERR_NONE) {
      responses_.pop_back();
      return st;
    }
    responses_.back() = *response;
    return MFX_ERR_NONE;
  } catch (const std::bad_alloc&) {
    // Growing a list can throw; the exception becomes a status because the call may come through a
    // C callback.
    return MFX_ERR_MEMORY_ALLOC;
  }
}

// Compares the first handle and the count rather than the array's address. A response without mids
// matches nothing.
static bool sameResponse(const mfxFrameAllocResponse& a, const mfxFrameAllocResponse& b) {
  return a.mids && b.mids && a.mids[0] == b.mids[0] && a.NumFrameActual == b.NumFrameActual;
}

// Drops one reference to a shared pool, or releases a private one at once. The stored copy of the
// response is what gets released: the caller's copy is not altered, and its mids pointer is
// invalid after the last release.
mfxStatus BaseFrameAllocator::FreeFrames(mfxFrameAllocResponse* response) {
  if (!response) return MFX_ERR_INVALID_HANDLE;
  for (auto it = sharedResponses_.begin(); it != sharedResponses_.end(); ++it) {
    if (!sameResponse(it->response, *response)) continue;
    if (--it->refCount > 0) return MFX_ERR_NONE;
    const mfxStatus st = ReleaseResponse(&it->response);
    sharedResponses_.erase(it);
    return st;
  }
  for (auto it = responses_.begin(); it != responses_.end(); ++it) {
    if (!sameResponse(*it, *response)) continue;
    const mfxStatus st = ReleaseResponse(&*it);
    responses_.erase(it);
    return st;
  }
  return MFX_ERR_INVALID_HANDLE;
}

// Reference counts are ignored here, so responses handed out earlier must not be used after this
// call.
mfxStatus BaseFrameAllocator::Close() {
  for (SharedResponse& e : sharedResponses_) ReleaseResponse(&e.response);
  sharedResponses_.clear();
  for (mfxFrameAllocResponse& r : responses_) ReleaseResponse(&r);
  return MFX_ERR_NONE;
}

// ---- MFXBufferAllocator ----

MFXBufferAllocator::MFXBufferAllocator() {
  std::memset(reserved, 0, sizeof(reserved));
  // As in the frame allocator, the callbacks cast this back to the class that stores it.
  pthis = this;
  Alloc = Alloc_;
  Lock = Lock_;
  Unlock = Unlock_;
  Free = Free_;
}
MFXBufferAllocator::~MFXBufferAllocator() {}

mfxStatus MFXBufferAllocator::Alloc_(mfxHDL p, mfxU32 nbytes, mfxU16 type, mfxMemId* mid) {
  if (!p) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXBufferAllocator*>(p)->AllocBuffer(nbytes, type, mid);
}
mfxStatus MFXBufferAllocator::Lock_(mfxHDL p, mfxMemId mid, mfxU8** ptr) {
  if (!p) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXBufferAllocator*>(p)->LockBuffer(mid, ptr);
}
mfxStatus MFXBufferAllocator::Unlock_(mfxHDL p, mfxMemId mid) {
  if (!p) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXBufferAllocator*>(p)->UnlockBuffer(mid);
}
mfxStatus MFXBufferAllocator::Free_(mfxHDL p, mfxMemId mid) {
  if (!p) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXBufferAllocator*>(p)->FreeBuffer(mid);
}

// ---- SysMemBufferAllocator ----

SysMemBufferAllocator::SysMemBufferAllocator() {}
SysMemBufferAllocator::~SysMemBufferAllocator() {}

// The handle returned is the block's own address, not that of its data; LockBuffer works out the
// latter.
mfxStatus SysMemBufferAllocator::AllocBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) {
  if (!mid) return MFX_ERR_NULL_PTR;
  if ((type & MFX_MEMTYPE_SYSTEM_MEMORY) == 0) return MFX_ERR_UNSUPPORTED;
  // Widening nbytes first keeps the sum from wrapping at 32 bits where size_t is 64 bits wide. The
  // block starts zeroed.
  void* block = std::calloc(1, size_t(nbytes) + sysmem::kBufferHeader);
  if (!block) return MFX_ERR_MEMORY_ALLOC;
  BufferHeader h{sysmem::kBufferId, nbytes, type};
  std::memcpy(block, &h, sizeof(h));
  *mid = block;
  return MFX_ERR_NONE;
}

// Reads four bytes through mid, so a handle must be null or point to a live block.
static bool isBuffer(mfxMemId mid) {
  if (!mid) return false;
  uint32_t id;
  std::memcpy(&id, mid, sizeof(id));
  return id == sysmem::kBufferId;
}

// Keeps no lock count: repeated calls give the same address, valid until FreeBuffer.
mfxStatus SysMemBufferAllocator::LockBuffer(mfxMemId mid, mfxU8** ptr) {
  if (!ptr) return MFX_ERR_NULL_PTR;
  if (!isBuffer(mid)) return MFX_ERR_INVALID_HANDLE;
  *ptr = bufferData(mid);
  return MFX_ERR_NONE;
}

// There is no mapping to undo, so only the handle is checked.
mfxStatus SysMemBufferAllocator::UnlockBuffer(mfxMemId mid) {
  return isBuffer(mid) ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
}

mfxStatus SysMemBufferAllocator::FreeBuffer(mfxMemId mid) {
  if (!isBuffer(mid)) return MFX_ERR_INVALID_HANDLE;
  std::free(mid);
  return MFX_ERR_NONE;
}

// ---- SysMemFrameAllocator ----

SysMemFrameAllocator::SysMemFrameAllocator() : bufferAllocator_(nullptr), ownsBufferAllocator_(false) {}

// Close has to run at this level, while ReleaseResponse and the buffer allocator still exist; the
// base destructor could not reach them.
SysMemFrameAllocator::~SysMemFrameAllocator() { Close(); }

// Chooses the buffer allocator. One passed in params is borrowed and stays the caller's to delete;
// params without one lead to a new owned allocator. Null params keep the current allocator if
// there is one, and otherwise create one.
mfxStatus SysMemFrameAllocator::Init(mfxAllocatorParams* params) {
  if (params) {
    auto* p = dynamic_cast<SysMemAllocatorParams*>(params);
    if (!p) return MFX_ERR_NOT_INITIALIZED;
    if (p->pBufferAllocator) {
      if (ownsBufferAllocator_) delete bufferAllocator_;
      bufferAllocator_ = p->pBufferAllocator;
      ownsBufferAllocator_ = false;
      return MFX_ERR_NONE;
    }
  } else if (bufferAllocator_) {
    return MFX_ERR_NONE;
  }
  // Created before the old one is deleted, so a failure here leaves the current allocator in
  // place.
  auto* own = new (std::nothrow) SysMemBufferAllocator;
  if (!own) return MFX_ERR_MEMORY_ALLOC;
  if (ownsBufferAllocator_) delete bufferAllocator_;
  bufferAllocator_ = own;
  ownsBufferAllocator_ = true;
  return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Close() {
  // The pools go first, because ReleaseResponse frees them through bufferAllocator_. An owned
  // allocator is then gone, so Init must run again before new frames are made.
  const mfxStatus st = BaseFrameAllocator::Close();
  if (ownsBufferAllocator_) {
    delete bufferAllocator_;
    bufferAllocator_ = nullptr;
    ownsBufferAllocator_ = false;
  }
  return st;
}

// Adds to the base check that the request must accept system memory.
mfxStatus SysMemFrameAllocator::CheckRequestType(mfxFrameAllocRequest* request) {
  const mfxStatus st = BaseFrameAllocator::CheckRequestType(request);
  if (st != MFX_ERR_NONE) return st;
  return (request->Type & MFX_MEMTYPE_SYSTEM_MEMORY) ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
}

// Makes up to NumFrameSuggested frames and hands their handles over in a calloc'ed array, which
// ReleaseResponse later frees.
mfxStatus SysMemFrameAllocator::AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  if (!bufferAllocator_) return MFX_ERR_NOT_INITIALIZED;
  const uint32_t w = align32(request->Info.Width), h = align32(request->Info.Height);
  const uint64_t bytes = planeBytes(request->Info.FourCC, w, h);
  if (bytes == 0) return MFX_ERR_UNSUPPORTED;
  // Sizes come from the stream: computed in 64 bits and capped before anything is allocated.
  if (bytes > kMaxPlaneBytes) return MFX_ERR_MEMORY_ALLOC;
  const uint16_t count = request->NumFrameSuggested;
  auto* mids = static_cast<mfxMemId*>(std::calloc(count, sizeof(mfxMemId)));
  if (!mids) return MFX_ERR_MEMORY_ALLOC;
  uint16_t made = 0;
  for (; made < count; ++made) {
    mfxMemId mid = nullptr;
    // With the cap of 2^30 plane bytes plus 96 for the header, the size fits in 32 bits.
    if (bufferAllocator_->AllocBuffer(mfxU32(bytes + sysmem::kFrameHeader), request->Type, &mid) != MFX_ERR_NONE)
      break;
    mfxU8* p = nullptr;
    if (bufferAllocator_->LockBuffer(mid, &p) != MFX_ERR_NONE) {
      bufferAllocator_->FreeBuffer(mid);
      break;
    }
    FrameHeader fh{sysmem::kFrameId, request->Info};
    std::memcpy(p, &fh, sizeof(fh));
    bufferAllocator_->UnlockBuffer(mid);
    // Stored only once the header is written, so the first made entries are complete frames.
    mids[made] = mid;
  }
  // A partial pool is accepted from the minimum on: with 10 suggested and 6 required, 7 frames
  // succeed and 5 are freed again.
  if (made < request->NumFrameMin) {
    // Nothing references the frames made so far: free them with the array.
    for (uint16_t i = 0; i < made; ++i) bufferAllocator_->FreeBuffer(mids[i]);
    std::free(mids);
    return MFX_ERR_MEMORY_ALLOC;
  }
  response->mids = mids;
  response->NumFrameActual = made;
  return MFX_ERR_NONE;
}

// Rebuilds the plane pointers from the stored frame info. The alignment and plane sizes must stay
// the same as in AllocImpl and planeBytes, or the pointers would leave the block.
mfxStatus SysMemFrameAllocator::LockFrame(mfxMemId mid, mfxFrameData* data) {
  if (!bufferAllocator_) return MFX_ERR_NOT_INITIALIZED;
  if (!data) return MFX_ERR_NULL_PTR;
  mfxU8* p = nullptr;
  const mfxStatus st = bufferAllocator_->LockBuffer(mid, &p);
  if (st != MFX_ERR_NONE) return st;
  FrameHeader fh;
  std::memcpy(&fh, p, sizeof(fh));
  // LockBuffer accepts any buffer of this allocator; this second id tells a frame from a plain
  // buffer.
  if (fh.id != sysmem::kFrameId) {
    bufferAllocator_->UnlockBuffer(mid);
    return MFX_ERR_INVALID_HANDLE;
  }
  const uint32_t w = align32(fh.info.Width), h = align32(fh.info.Height);
  mfxU8* planes = p + sysmem::kFrameHeader;
  switch (fh.info.FourCC) {
    // U and V bytes alternate in one plane after the luma: for 1920 x 1080 it starts at 1920 *
    // 1088 = 2088960, with V one byte after U.
    case MFX_FOURCC_NV12:
      data->Y = planes;
      data->UV = planes + w * h;
      data->V = data->UV + 1;
      data->Pitch = mfxU16(w);
      break;
    // V comes before U: for 1920 x 1080, V starts at 2088960 and U 960 * 544 = 522240 bytes later.
    // Pitch is that of the luma plane.
    case MFX_FOURCC_YV12:
      data->Y = planes;
      data->V = planes + w * h;
      data->U = data->V + (w / 2) * (h / 2);
      data->Pitch = mfxU16(w);
      break;
    // Packed as Y U Y V, so two pixels share four bytes and the pointers differ only by their
    // place in the group.
    case MFX_FOURCC_YUY2:
      data->Y = planes;
      data->U = planes + 1;
      data->V = planes + 3;
      data->Pitch = mfxU16(2 * w);
      break;
    // Packed with blue first, three bytes to a pixel; RGB4 below adds alpha as the fourth.
    case MFX_FOURCC_RGB3:
      data->B = planes;
      data->G = planes + 1;
      data->R = planes + 2;
      data->Pitch = mfxU16(3 * w);
      break;
    case MFX_FOURCC_RGB4:
      data->B = planes;
      data->G = planes + 1;
      data->R = planes + 2;
      data->A = planes + 3;
      data->Pitch = mfxU16(4 * w);
      break;
    default: return MFX_ERR_UNSUPPORTED;
  }
  return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::UnlockFrame(mfxMemId mid, mfxFrameData* data) {
  if (!bufferAllocator_) return MFX_ERR_NOT_INITIALIZED;
  const mfxStatus st = bufferAllocator_->UnlockBuffer(mid);
  if (st == MFX_ERR_NONE && data) {
    // In mfxFrameData these fields are unions with R, G and B, so the colour pointers are cleared
    // as well.
    data->Y = nullptr;
    data->UV = nullptr;
    data->V = nullptr;
    data->Pitch = 0;
  }
  return st;
}

// Frames in system memory have no device handle to give.
mfxStatus SysMemFrameAllocator::GetFrameHDL(mfxMemId, mfxHDL*) { return MFX_ERR_UNSUPPORTED; }

// Frees the frames, then the handle array. If a buffer cannot be freed, it stops and keeps the
// array.
mfxStatus SysMemFrameAllocator::ReleaseResponse(mfxFrameAllocResponse* response) {
  if (!response) return MFX_ERR_NULL_PTR;
  if (!bufferAllocator_) return MFX_ERR_NOT_INITIALIZED;
  if (response->mids) {
    for (uint16_t i = 0; i < response->NumFrameActual; ++i) {
      if (!response->mids[i]) continue;
      const mfxStatus st = bufferAllocator_->FreeBuffer(response->mids[i]);
      if (st != MFX_ERR_NONE) return st;
      // Marks the frame as freed, so another call after a failure skips it and does not free it
      // twice.
      response->mids[i] = nullptr;
    }
  }
  std::free(response->mids);
  response->mids = nullptr;
  return MFX_ERR_NONE;
}
