// The Quick Sync decoder's per-instance record and the records it owns.
#pragma once

#include <mfx/mfxvideo++.h>

#include <cstdint>
#include <list>
#include <map>

#include "qarvo/plugin_video.h"
#include "qarvo/plugin_video_decoder_quicksync.h"

class CLibVA;
class SysMemFrameAllocator;

struct BitstreamPiece {
  const uint8_t* data;  // into the host's buffer (NAL units) or the session's own buffers
  uint32_t length;
  int64_t timecode;     // milliseconds, as addFrame received it
  uint32_t frameType;   // 0 except on the first piece of the list
};

constexpr int kSurfacePoolMax = 64;

struct SurfaceSet {
  mfxFrameSurface1 surfaces[kSurfacePoolMax];
  mfxFrameAllocResponse response;
  std::list<mfxFrameSurface1*> readyList;
  uint32_t frameWidth, frameHeight, displayWidth, displayHeight;
  // Surfaces whose planes were mapped; a pool whose mapping stopped part way
  // uses only these.
  uint16_t mapped;
};

struct QuickSyncDecodeSession {
  PluginVideoAllocator allocator{};
  std::list<BitstreamPiece> pendingPieces;
  std::map<uint64_t, uint32_t> frameTypes;
  std::list<uint64_t> timeStampFifo;
  bool firstConfig = true;
  uint32_t nalLengthSize = 4;
  mfxSession session = nullptr;
  bool sessionOpen = false;
  bool stopped = false;
  MFXVideoDECODE* decoder = nullptr;
  mfxVideoParam decodeParams{};
  int32_t lastStatus = MFX_ERR_MORE_SURFACE;
  uint16_t decodeSurfaceIndex = 0xFFFF;
  int32_t decodeInitStatus = 0;
  int32_t headerStatus = 0;
  mfxBitstream bitstream{};
  bool initialized = false;
  MFXVideoVPP* vpp = nullptr;
  mfxVideoParam vppParams{};
  bool vppActive = false;
  uint16_t vppSurfaceIndex = 0xFFFF;
  int32_t vppInitStatus = 0;
  mfxExtVppAuxData vppAux{};
  SysMemFrameAllocator* frameAllocator = nullptr;
  uint32_t largestPoolSize = 0;
  std::list<SurfaceSet*> surfaceSets;
  uint32_t displayWidth = 0, displayHeight = 0, frameWidth = 0, frameHeight = 0;
  double frameRate = 0;
  bool deinterlace = false;
  uint8_t* sps = nullptr;
  uint32_t spsLength = 0;
  uint8_t* pps = nullptr;
  uint32_t ppsLength = 0;
  uint8_t* startCode = nullptr;
  uint8_t* audKey = nullptr;
  uint8_t* audB = nullptr;
  uint8_t* audOther = nullptr;
  CLibVA* vaDisplay = nullptr;
  // The decoder is open on the current parameter sets: cleared when a restart
  // closes it, set again by a successful Init.
  bool decoderReady = false;
};

// Steps exported without the family prefix.
extern "C" {
void initVideoParams(QuickSyncDecodeSession* s);
int32_t updateDecodeInfo(QuickSyncDecodeSession* s);
int32_t decodeInternal(QuickSyncDecodeSession* s, uint32_t* flags, bool flush);
mfxFrameSurface1** getPendingFrame(QuickSyncDecodeSession* s);
}

// Internal steps, visible to the tests through the static library.
uint16_t GetFreeSurfaceIndex(const mfxFrameSurface1* surfaces, uint16_t count);
void deallocSurfaceSet(QuickSyncDecodeSession* s, SurfaceSet* set);

// Bounds of values that come from the stream.
constexpr uint64_t kMaxBitstreamBytes = uint64_t(64) << 20;
constexpr int kRepeatLimit = 100;
constexpr uint32_t kTimeStampLimit = 200;
