// System-memory frame and buffer allocators over libmfx's plain allocator
// records. The decoder keeps its surfaces in frames it allocates here; it calls
// the records' Alloc, Lock and Free itself (the allocator is not registered
// with the session).
#pragma once

#include <mfx/mfxvideo.h>

#include <cstdint>
#include <list>

// Base of the parameters a frame allocator's Init takes.
class mfxAllocatorParams {
 public:
  virtual ~mfxAllocatorParams() {}
};

class MFXFrameAllocator : public mfxFrameAllocator {
 public:
  MFXFrameAllocator();
  virtual ~MFXFrameAllocator();

  virtual mfxStatus Init(mfxAllocatorParams* params) = 0;
  virtual mfxStatus Close() = 0;
  virtual mfxStatus AllocFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;
  virtual mfxStatus LockFrame(mfxMemId mid, mfxFrameData* data) = 0;
  virtual mfxStatus UnlockFrame(mfxMemId mid, mfxFrameData* data) = 0;
  virtual mfxStatus GetFrameHDL(mfxMemId mid, mfxHDL* handle) = 0;
  virtual mfxStatus FreeFrames(mfxFrameAllocResponse* response) = 0;

 private:
  static mfxStatus MFX_CDECL Alloc_(mfxHDL pthis, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response);
  static mfxStatus MFX_CDECL Lock_(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr);
  static mfxStatus MFX_CDECL Unlock_(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr);
  static mfxStatus MFX_CDECL GetHDL_(mfxHDL pthis, mfxMemId mid, mfxHDL* handle);
  static mfxStatus MFX_CDECL Free_(mfxHDL pthis, mfxFrameAllocResponse* response);
};

class BaseFrameAllocator : public MFXFrameAllocator {
 public:
  BaseFrameAllocator();
  ~BaseFrameAllocator() override;

  mfxStatus Close() override;
  mfxStatus AllocFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
  mfxStatus FreeFrames(mfxFrameAllocResponse* response) override;

  virtual mfxStatus CheckRequestType(mfxFrameAllocRequest* request);
  virtual mfxStatus ReleaseResponse(mfxFrameAllocResponse* response) = 0;
  virtual mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;

 protected:
  struct SharedResponse {
    mfxFrameAllocResponse response;
    uint32_t cropKey;  // CropW low 16 bits, CropH high 16 bits
    uint32_t refCount;
    uint16_t type;     // request Type & 0xF00
  };
  std::list<mfxFrameAllocResponse> responses_;
  std::list<SharedResponse> sharedResponses_;
};

class MFXBufferAllocator : public mfxBufferAllocator {
 public:
  MFXBufferAllocator();
  virtual ~MFXBufferAllocator();

  virtual mfxStatus AllocBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) = 0;
  virtual mfxStatus LockBuffer(mfxMemId mid, mfxU8** ptr) = 0;
  virtual mfxStatus UnlockBuffer(mfxMemId mid) = 0;
  virtual mfxStatus FreeBuffer(mfxMemId mid) = 0;

 private:
  static mfxStatus MFX_CDECL Alloc_(mfxHDL pthis, mfxU32 nbytes, mfxU16 type, mfxMemId* mid);
  static mfxStatus MFX_CDECL Lock_(mfxHDL pthis, mfxMemId mid, mfxU8** ptr);
  static mfxStatus MFX_CDECL Unlock_(mfxHDL pthis, mfxMemId mid);
  static mfxStatus MFX_CDECL Free_(mfxHDL pthis, mfxMemId mid);
};

class SysMemBufferAllocator : public MFXBufferAllocator {
 public:
  SysMemBufferAllocator();
  ~SysMemBufferAllocator() override;
  mfxStatus AllocBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) override;
  mfxStatus LockBuffer(mfxMemId mid, mfxU8** ptr) override;
  mfxStatus UnlockBuffer(mfxMemId mid) override;
  mfxStatus FreeBuffer(mfxMemId mid) override;
};

class SysMemAllocatorParams : public mfxAllocatorParams {
 public:
  SysMemAllocatorParams() : pBufferAllocator(nullptr) {}
  MFXBufferAllocator* pBufferAllocator;
};

class SysMemFrameAllocator : public BaseFrameAllocator {
 public:
  SysMemFrameAllocator();
  ~SysMemFrameAllocator() override;

  mfxStatus Init(mfxAllocatorParams* params) override;
  mfxStatus Close() override;
  mfxStatus LockFrame(mfxMemId mid, mfxFrameData* data) override;
  mfxStatus UnlockFrame(mfxMemId mid, mfxFrameData* data) override;
  mfxStatus GetFrameHDL(mfxMemId mid, mfxHDL* handle) override;

  mfxStatus CheckRequestType(mfxFrameAllocRequest* request) override;
  mfxStatus ReleaseResponse(mfxFrameAllocResponse* response) override;
  mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

  // The largest frame (plane bytes) AllocImpl makes; sizes come from streams.
  static constexpr uint64_t kMaxPlaneBytes = uint64_t(1) << 30;

 private:
  MFXBufferAllocator* bufferAllocator_;
  bool ownsBufferAllocator_;
};

// Block layouts, shared with the tests.
namespace sysmem {
constexpr uint32_t kBufferId = 0x46465542;  // "BUFF"
constexpr uint32_t kFrameId = 0x454D5246;   // "FRME"
constexpr uint32_t kBufferHeader = 64;      // bytes a BUFF block adds to its data
constexpr uint32_t kFrameHeader = 96;       // bytes before the planes of a FRME frame
}  // namespace sysmem
