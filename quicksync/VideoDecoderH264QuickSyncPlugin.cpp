// The Quick Sync decoder plug-in: H.264 access units through the Media SDK
// (libmfx's dispatcher and the runtime it loads), with a VA display on X11
// for a hardware implementation, into YV12 frames in the host's memory.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "LibVA.h"
#include "QuickSyncDecodeSession.h"
#include "QuickSyncUtils.h"
#include "SysMemAllocator.h"
#include "VideoFrameNV12Utils.h"
#include "plugin-utils/BufferUtils.h"
#include "qarvo/export.h"

namespace {

// Capacity the bitstream buffer gets in initialize; updateDecodeInfo replaces it with a larger one
// when the picture size asks for it and never shrinks it.
constexpr uint32_t kInitialBitstreamBytes = 1092736;
// MFX_MEMTYPE_EXTERNAL_FRAME is dropped from this set for a new pool while an older pool still
// holds unread frames.
constexpr mfxU16 kRequestType = MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_EXTERNAL_FRAME;
// Upper bound in milliseconds for one SyncOperation; a frame that is not finished by then is not
// queued for the host.
constexpr mfxU32 kSyncWaitMs = 60000;

// One guard per boundary: no exception leaves an export.
template <class R, class F>
R guarded(R fallback, F&& f) {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

QuickSyncDecodeSession* of(PluginVideoHandle h) { return static_cast<QuickSyncDecodeSession*>(h); }

// The copy comes from malloc and is freed with std::free in destroyImpl. Null on failure, which
// create tests for all its buffers at once.
uint8_t* ownedBytes(std::initializer_list<uint8_t> bytes) {
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (p) std::memcpy(p, bytes.begin(), bytes.size());
  return p;
}

// Gate for each decode call. The test for an empty surfaceSets also keeps surfaceSets.back() valid
// in the callers, and decoderReady covers the time between closing the decoder and a successful
// Init.
bool decoderRefuses(const QuickSyncDecodeSession* s) {
  return !s->initialized || s->stopped || !s->bitstream.Data || !s->decoder || s->decodeInitStatus != 0 ||
         s->headerStatus != 0 || (s->vpp && s->vppInitStatus != 0) || s->surfaceSets.empty() || !s->decoderReady;
}

// Puts a decoded surface on the newest pool's ready list.
void queueSurface(QuickSyncDecodeSession* s, mfxFrameSurface1* surface, uint32_t* flags) {
  try {
    // Must come before the flag and the lock count change: if the list cannot grow, the surface
    // stays unlocked, so it can be reused, and no frame is announced.
    s->surfaceSets.back()->readyList.push_back(surface);
  } catch (const std::bad_alloc&) {
    return;
  }
  *flags |= 0x06;
  // The runtime may hold its own locks on the surface: count ours on top.
  surface->Data.Locked++;
}

// Appends the queued pieces to the bitstream as one unit; false when they do
// not fit (they stay queued for the caller to discard).
bool appendPending(QuickSyncDecodeSession* s) {
  // 64-bit, so that the sum of several 32-bit lengths cannot wrap before it is compared with the
  // buffer size.
  uint64_t total = 0;
  uint32_t type = 0;
  for (const BitstreamPiece& p : s->pendingPieces) {
    total += p.length;
    if (type == 0) type = p.frameType;
  }
  // Milliseconds to 90 kHz units, so 40 ms becomes 3600; getDecodedFrame divides by 90 again. The
  // queue must not be empty here, which the callers check first.
  const uint64_t t = uint64_t(s->pendingPieces.back().timecode) * 90u;
  mfxBitstream& bs = s->bitstream;
  bs.TimeStamp = t;
  // The decoder returns frames in display order, so the frame type cannot travel by position. It
  // is stored under the timestamp, which comes back on the surface and which frameTypeOf looks up.
  s->frameTypes[t] = type;
  s->timeStampFifo.push_back(t);
  // Keeps the type table from growing with the stream: entry 201 pushes out the oldest timestamp
  // together with its type.
  while (s->timeStampFifo.size() > kTimeStampLimit) {
    s->frameTypes.erase(s->timeStampFifo.front());
    s->timeStampFifo.pop_front();
  }
  if (bs.DataOffset != 0) {
    // Bytes the decoder has not consumed move to the front, which makes DataLength the append
    // position. The ranges may overlap, hence memmove.
    std::memmove(bs.Data, bs.Data + bs.DataOffset, bs.DataLength);
    bs.DataOffset = 0;
  }
  // An exact fit is refused too: with 100 bytes held and a MaxLength of 1024, 923 more are taken
  // but 924 are not.
  if (total + bs.DataLength >= bs.MaxLength) return false;
  for (const BitstreamPiece& p : s->pendingPieces) {
    std::memcpy(bs.Data + bs.DataLength, p.data, p.length);
    bs.DataLength += p.length;
  }
  // The bytes are now copies, so the queue no longer points into the host's buffer or at the
  // stored parameter sets.
  s->pendingPieces.clear();
  return true;
}

// Latches the session: decoderRefuses tests stopped on each later call, and a new codec
// configuration does not reset it.
void stop(QuickSyncDecodeSession* s, bool* end) {
  s->stopped = true;
  s->lastStatus = 0;
  *end = true;
}

// Counts a status that came again without progress; true once it came more
// than the bound allows in a row.
struct RepeatCounter {
  int repeats = 0;
  mfxStatus counted = MFX_ERR_NONE;
  bool overBound(mfxStatus st) {
    // The first sighting only records the status. With a bound of 100, the 102nd equal status in a
    // row is the first to return true.
    if (st == counted) return ++repeats > kRepeatLimit;
    repeats = 0;
    counted = st;
    return false;
  }
  void reset() {
    repeats = 0;
    counted = MFX_ERR_NONE;
  }
};

// Looks through the older pools as well, since frames decoded before a configuration change wait
// there until the host reads them.
bool poolHasUnread(const QuickSyncDecodeSession* s) {
  for (const SurfaceSet* set : s->surfaceSets)
    if (!set->readyList.empty()) return true;
  return false;
}

// A flush that finds every surface taken ends the call without a stop: the
// frames waiting in the pools are reported, and once the host has read them
// the next flush goes on.
void endFullFlush(const QuickSyncDecodeSession* s, uint32_t* flags, bool* end) {
  *end = true;
  // Bits 0x06 tell the host that a frame is waiting; reading it unlocks a surface, which lets the
  // next flush make progress.
  if (poolHasUnread(s)) *flags |= 0x06;
}

// Whether a surface other than `taken` is free.
bool otherSurfaceFree(const SurfaceSet* pool, uint16_t taken) {
  // The surface picked for the decoder may still have a lock count of zero, so it has to be
  // skipped by index. Only the first mapped entries have planes.
  for (uint16_t i = 0; i < pool->mapped; ++i)
    if (i != taken && pool->surfaces[i].Data.Locked == 0) return true;
  return false;
}

// The deinterlacing stage after the decoder loop.
void runVppStage(QuickSyncDecodeSession* s, SurfaceSet* pool, mfxFrameSurface1* input, uint32_t* flags, bool* end,
                 bool flush) {
  // Stays set from the first decoded frame on, so that later calls without a new frame still run
  // this stage with a null input and collect what the deinterlacer holds back.
  s->vppActive = true;
  // Starting from "more surface" makes the first pass pick an output surface.
  mfxStatus vs = MFX_ERR_MORE_SURFACE;
  mfxSyncPoint sync = nullptr;
  mfxFrameSurface1* out = nullptr;
  RepeatCounter repeat;
  for (;;) {
    if (vs == MFX_ERR_MORE_SURFACE || s->vppSurfaceIndex == 0xFFFF) {
      const uint16_t idx = GetFreeSurfaceIndex(pool->surfaces, pool->mapped);
      if (idx == 0xFFFF) {
        if (sync && MFXVideoCORE_SyncOperation(s->session, sync, kSyncWaitMs) == MFX_ERR_NONE && out)
          queueSurface(s, out, flags);
        if (flush) {
          endFullFlush(s, flags, end);
          return;
        }
        // Outside a flush a pool without a free surface ends decoding for the session, unlike the
        // flush case above, which can go on after the host has read frames.
        s->stopped = true;
        *end = true;
        return;
      }
      s->vppSurfaceIndex = idx;
    } else if (vs == MFX_WRN_DEVICE_BUSY) {
      usleep(1000);
    }
    out = &pool->surfaces[s->vppSurfaceIndex];
    // Decoder and deinterlacer draw from one pool, so the surface may still carry the interlaced
    // mark of an earlier decoded frame. The output has to match the progressive format set in
    // vppParams.vpp.Out.
    out->Info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    sync = nullptr;
    // A null input asks the deinterlacer for frames it has buffered. After "more surface" the same
    // input is offered again with another output.
    vs = s->vpp->RunFrameVPPAsync(input, out, &s->vppAux, &sync);
    // A warning that comes with a sync point still carries a frame, which is waited for and queued
    // below the loop.
    if (vs > 0 && sync) break;
    if (vs > 0) {
      // A warning without a result: retried, but not without end.
      if (repeat.overBound(vs)) {
        *end = true;
        return;
      }
      continue;
    }
    if (vs == MFX_ERR_MORE_SURFACE) {
      // A frame that comes with the request for another surface is kept.
      if (sync && MFXVideoCORE_SyncOperation(s->session, sync, kSyncWaitMs) == MFX_ERR_NONE)
        queueSurface(s, out, flags);
      sync = nullptr;
      if (repeat.overBound(vs)) {
        *end = true;
        return;
      }
      continue;
    }
    // Success, "more data" and errors end the stage; only a result with a sync point is queued.
    break;
  }
  if (sync && MFXVideoCORE_SyncOperation(s->session, sync, kSyncWaitMs) == MFX_ERR_NONE && out)
    queueSurface(s, out, flags);
}

// Feeds the decoder until it hands out one frame, runs dry or fails, then passes the frame through
// the deinterlacer if there is one. The return value is 0 on each path, so the outcome is in
// flags: 0x01 when the call ended or no bytes are left in the bitstream, 0x06 when a frame is
// waiting.
int32_t decodeInternalImpl(QuickSyncDecodeSession* s, uint32_t* flags, bool flush) {
  if (decoderRefuses(s)) {
    *flags |= 0x01;
    // A refused call still empties the queue, since its pieces point into the host's buffer and
    // would pile up with each addFrame.
    s->pendingPieces.clear();
    return 0;
  }
  *flags = 0;
  // The newest pool is the one allocated for the decoder's current parameters; older ones are kept
  // only for reading.
  SurfaceSet* pool = s->surfaceSets.back();
  // A flush drains from "more surface", so frames the decoder holds come out.
  mfxStatus st = flush ? MFX_ERR_MORE_SURFACE : mfxStatus(s->lastStatus);
  // A flush counts as finished unless the loop finds a frame that came with a warning and clears
  // this.
  bool end = flush;
  if (flush && !s->pendingPieces.empty() && !appendPending(s)) s->pendingPieces.clear();
  // Bytes still in the bitstream go to the decoder before the flush proper,
  // for as long as it takes some; once it answers "more data" without taking
  // any, they are an incomplete last unit, and the flush goes on with the
  // null bitstream. "More data" on the null bitstream ends the flush.
  bool offerBytes = flush && s->bitstream.DataLength != 0;
  // Tells whether the last call offered the null bitstream, because only then does "more data"
  // mean that the decoder is empty.
  bool fedNull = false;
  // Set when a flush ran out of surfaces. It keeps the deinterlacer from being started after the
  // loop, where it would need a free surface as well.
  bool fullPool = false;
  mfxFrameSurface1* out = nullptr;
  mfxSyncPoint sync = nullptr;
  RepeatCounter repeat;
  bool output = false;
  for (;;) {
    bool takeSurface = false;
    // The status of the previous DecodeFrameAsync, on the first pass that of the previous call,
    // decides what has to be supplied before the next one.
    if (st < 0) {
      if (st == MFX_ERR_MORE_SURFACE) {
        takeSurface = true;
      } else if (st == MFX_ERR_MORE_DATA) {
        if (flush) {
          if (fedNull) {
            end = true;
            break;
          }
        } else if (s->pendingPieces.empty() || !appendPending(s)) {
          // Nothing is queued, or it does not fit. In the second case the pieces are still queued
          // and are dealt with at the end of the function.
          end = true;
          break;
        }
      } else {
        // Other errors end the loop. lastStatus keeps the error, so a later call without flush
        // stops here again until a flush or a new configuration replaces the status.
        break;
      }
    }
    if (!takeSurface) {
      if (st == MFX_WRN_DEVICE_BUSY) usleep(1000);
      // After success the decoder has taken the last surface and needs a new one. After "more
      // data" or a warning without a frame, the surface already picked is offered again.
      takeSurface = st == MFX_ERR_MORE_SURFACE || st == MFX_ERR_NONE || s->decodeSurfaceIndex == 0xFFFF;
    }
    if (takeSurface) {
      const uint16_t idx = GetFreeSurfaceIndex(pool->surfaces, pool->mapped);
      if (idx == 0xFFFF && flush) {
        fullPool = true;
        endFullFlush(s, flags, &end);
        break;
      }
      s->decodeSurfaceIndex = idx;
      if (idx == 0xFFFF) {
        // Without a flush, a full pool means the host left its frames unread; the session then
        // stops for good.
        stop(s, &end);
        break;
      }
    }
    // A frame the decoder hands out in a flush needs a surface of the
    // deinterlacer too; without one it would be lost.
    if (flush && s->vpp && !otherSurfaceFree(pool, s->decodeSurfaceIndex)) {
      fullPool = true;
      endFullFlush(s, flags, &end);
      break;
    }
    out = nullptr;
    sync = nullptr;
    mfxBitstream* feed = !flush || offerBytes ? &s->bitstream : nullptr;
    // Remembered to see whether the decoder consumed anything. If 500 bytes are offered and 380
    // remain, the flush offers the rest again; if 380 are offered and 380 remain on "more data",
    // they are dropped.
    const mfxU32 offered = s->bitstream.DataLength;
    fedNull = !feed;
    st = s->decoder->DecodeFrameAsync(feed, &pool->surfaces[s->decodeSurfaceIndex], &out, &sync);
    s->lastStatus = st;
    if (offerBytes && (s->bitstream.DataLength == 0 || (st == MFX_ERR_MORE_DATA && s->bitstream.DataLength == offered))) {
      offerBytes = false;
      s->bitstream.DataOffset = s->bitstream.DataLength = 0;
    }
    bool repeatCheck = false;
    if (st > 0) {
      if (sync) {
        // Stored as plain success, so that the next call picks a new surface rather than reusing
        // the one the decoder has just been given.
        s->lastStatus = 0;
        end = false;
        output = true;
        break;
      }
      if (st == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
        stop(s, &end);
        break;
      }
      repeatCheck = true;
    } else if (st == MFX_ERR_NONE) {
      output = true;
      break;
    } else if (st == MFX_ERR_UNKNOWN || st == MFX_ERR_DEVICE_FAILED) {
      // The runtime or the device has failed, so further calls are refused instead of repeating
      // the failure.
      stop(s, &end);
      break;
    } else if (st == MFX_ERR_MORE_DATA) {
      // Not counted as a repeat: each round either empties the queue into the bitstream or brings
      // a flush closer to the null bitstream, so this path ends by itself.
      repeat.reset();
      continue;
    } else {
      // "More surface" is counted too: with a free surface every time, a
      // decoder that keeps asking for one makes no progress.
      repeatCheck = true;
    }
    if (repeatCheck && repeat.overBound(st)) {
      // The repeated status is forgotten, so the next call starts with a fresh surface and a new
      // count.
      s->lastStatus = 0;
      end = true;
      break;
    }
  }
  if (output) {
    if (!s->vpp) {
      // The planes may be read only after the sync point completes. A frame that fails or times
      // out here is not queued, and its lock count is not raised.
      if (sync && MFXVideoCORE_SyncOperation(s->session, sync, kSyncWaitMs) == MFX_ERR_NONE && out)
        queueSurface(s, out, flags);
    } else if (sync || s->vppActive) {
      runVppStage(s, pool, sync ? out : nullptr, flags, &end, flush);
    }
  } else if (s->vpp && s->vppActive && !s->stopped && !fullPool) {
    // No decoded frame this time, but the deinterlacer may hold one from earlier input.
    runVppStage(s, pool, nullptr, flags, &end, flush);
  }
  if (end || s->bitstream.DataLength == 0) *flags |= 0x01;
  if (s->surfaceSets.size() > 1) *flags |= 0x06;
  if ((*flags & 0x01) && !s->pendingPieces.empty()) {
    // Units the decoder did not take in this call move into our own buffer,
    // so neither the unit nor a pointer into the host's buffer is kept.
    if (!appendPending(s)) s->pendingPieces.clear();
  }
  return 0;
}

// Restarts the decoder on an AVC decoder configuration record. It drains and closes the running
// decoder, reads the first SPS and PPS, lets DecodeHeader fill the parameters, allocates a surface
// pool and opens the decoder again. Here len is an end index into buf, whereas addFrame takes a
// length counted from offset. A record that is too short or malformed returns 0 and leaves the
// decoder closed.
int32_t decodeCodecConfigImpl(QuickSyncDecodeSession* s, const uint8_t* buf, uint32_t offset, uint32_t len) {
  if (!s->decoder || !s->initialized) return 0;
  if (s->firstConfig) {
    s->firstConfig = false;
  } else {
    // Drain the running decoder into the newest pool, then close it.
    for (;;) {
      if (decoderRefuses(s)) break;
      // Each pass flushes once. A pass that adds no frame to the newest pool means the decoder is
      // empty or no surface is free, and the draining ends.
      const size_t before = s->surfaceSets.back()->readyList.size();
      s->lastStatus = MFX_ERR_MORE_SURFACE;
      uint32_t f = 0;
      decodeInternalImpl(s, &f, true);
      if (s->surfaceSets.back()->readyList.size() == before) break;
    }
    s->decoder->Close();
    if (s->vpp) s->vpp->Close();
    // Cleared before anything below can return early, so that decode calls are refused until Init
    // succeeds again.
    s->decoderReady = false;
    // Queued pieces may point at the stored SPS and PPS, which are freed further down.
    s->pendingPieces.clear();
    initVideoParams(s);
    s->decodeSurfaceIndex = 0xFFFF;
    s->lastStatus = MFX_ERR_MORE_SURFACE;
    s->decodeInitStatus = s->headerStatus = 0;
    std::memset(&s->vppParams, 0, sizeof(s->vppParams));
    s->vppSurfaceIndex = 0xFFFF;
    s->vppInitStatus = 0;
    s->vppActive = false;
    std::memset(&s->vppAux, 0, sizeof(s->vppAux));
  }
  // Holds when the record is too short to carry the length size.
  s->nalLengthSize = 4;
  if (!buf || len < offset) return 0;
  // Everything below reads only below the end index len.
  const uint64_t avail = uint64_t(len) - offset;
  // The low two bits hold the size minus one: 0xFF gives 3 + 1 = 4 bytes per NAL length.
  if (avail > 4) s->nalLengthSize = (buf[offset + 4] & 3u) + 1;
  if (avail < 8) return 0;
  const uint32_t l1 = (uint32_t(buf[offset + 6]) << 8) | buf[offset + 7];
  // The comparison with avail - 8 comes first, so the subtraction after it cannot wrap. Three more
  // bytes are needed for the PPS count and the PPS length. With avail 40 and an SPS of 25 bytes, 7
  // remain, the PPS length sits at 34 and 35, and the PPS may have at most 4 bytes.
  if (l1 == 0 || l1 > avail - 8 || avail - 8 - l1 < 3) return 0;
  const uint32_t l2 = (uint32_t(buf[offset + 9 + l1]) << 8) | buf[offset + 10 + l1];
  if (l2 == 0 || l2 > avail - 11 - l1) return 0;

  // The old parameter sets go only after the new record has passed the length checks.
  std::free(s->sps);
  std::free(s->pps);
  s->sps = s->pps = nullptr;
  s->spsLength = s->ppsLength = 0;
  // Four extra bytes for the start code, so that the stored set can be queued as one ready piece.
  s->sps = static_cast<uint8_t*>(std::malloc(l1 + 4));
  s->pps = static_cast<uint8_t*>(std::malloc(l2 + 4));
  if (!s->sps || !s->pps) {
    std::free(s->sps);
    std::free(s->pps);
    s->sps = s->pps = nullptr;
    return 0;
  }
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  std::memcpy(s->sps, kStart, 4);
  std::memcpy(s->sps + 4, buf + offset + 8, l1);
  s->spsLength = l1 + 4;
  std::memcpy(s->pps, kStart, 4);
  std::memcpy(s->pps + 4, buf + offset + 11 + l1, l2);
  s->ppsLength = l2 + 4;

  mfxBitstream& bs = s->bitstream;
  if (uint64_t(s->spsLength) + s->ppsLength > bs.MaxLength) return 0;
  // DecodeHeader expects start-code form, so both sets are laid out as a small stream of their
  // own, replacing whatever was in the buffer.
  std::memcpy(bs.Data, s->sps, s->spsLength);
  std::memcpy(bs.Data + s->spsLength, s->pps, s->ppsLength);
  bs.DataLength = s->spsLength + s->ppsLength;
  bs.DataOffset = 0;
  bs.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
  const mfxStatus hs = s->decoder->DecodeHeader(&bs, &s->decodeParams);
  // The sets served only to read the header. For decoding, addFrameImpl puts them in front of key
  // frames that lack them.
  bs.DataOffset = bs.DataLength = 0;
  bs.DataFlag = 0;
  // Warnings count as success; an error is kept and makes decoderRefuses turn decode calls away.
  s->headerStatus = hs > 0 ? 0 : hs;
  // May replace the bitstream buffer without copying its contents, so it has to run after the
  // buffer was emptied.
  updateDecodeInfo(s);

  mfxFrameAllocRequest request{};
  mfxStatus st = s->decoder->QueryIOSurf(&s->decodeParams, &request);
  // The composite has the status in the high half and the step in the low half: status -3 at step
  // 21 gives 0xFFFD0015.
  if (st != MFX_ERR_NONE) return quickSyncComposite(st, QuickSyncFailureStep_QueryIOSurf);
  mfxU16 count = request.NumFrameSuggested;
  if (s->vpp) {
    s->vppParams.vpp.In = s->decodeParams.mfx.FrameInfo;
    s->vppParams.vpp.Out = s->decodeParams.mfx.FrameInfo;
    s->vppParams.vpp.Out.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    s->vppParams.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    mfxFrameAllocRequest vppRequest[2]{};
    st = s->vpp->QueryIOSurf(&s->vppParams, vppRequest);
    if (st != MFX_ERR_NONE) return quickSyncComposite(st, QuickSyncFailureStep_QueryIOSurf);
    // One pool serves the decoder, the deinterlacer's input and its output, so the three
    // suggestions add up: 8 + 2 + 3 gives 13.
    count = mfxU16(count + vppRequest[0].NumFrameSuggested + vppRequest[1].NumFrameSuggested);
  }
  // One spare surface on top, computed in 16 bits, so 65535 + 1 gives 0 and is raised to 1. The
  // result is at most 64, the size of the surfaces array, and never below an earlier pool: after a
  // pool of 20, a request for 12 also gets 20.
  uint32_t n = mfxU16(count + 1);
  if (n == 0) n = 1;
  if (n > kSurfacePoolMax) n = kSurfacePoolMax;
  if (n < s->largestPoolSize) n = s->largestPoolSize;
  if (n > s->largestPoolSize) s->largestPoolSize = n;

  std::memset(&request, 0, sizeof(request));
  request.Info = s->decodeParams.mfx.FrameInfo;
  // Frames still unread in an older pool keep their memory: the new pool
  // does not share it.
  request.Type = poolHasUnread(s) ? mfxU16(kRequestType & ~MFX_MEMTYPE_EXTERNAL_FRAME) : kRequestType;
  request.NumFrameMin = request.NumFrameSuggested = mfxU16(n);

  auto* set = new (std::nothrow) SurfaceSet{};
  if (!set) return quickSyncComposite(MFX_ERR_MEMORY_ALLOC, QuickSyncFailureStep_Memory);
  // The sizes are kept per pool because frames of an older pool may be read after the session's
  // own values have changed.
  set->frameWidth = s->frameWidth;
  set->frameHeight = s->frameHeight;
  set->displayWidth = s->displayWidth;
  set->displayHeight = s->displayHeight;
  mfxFrameAllocator* fa = s->frameAllocator;
  st = fa->Alloc(fa->pthis, &request, &set->response);
  if (st != MFX_ERR_NONE) {
    delete set;
    return quickSyncComposite(st, QuickSyncFailureStep_Memory);
  }
  int32_t pending = 0;
  // Bounded by the array as well as by the number of frames the allocator reports.
  for (uint16_t i = 0; i < set->response.NumFrameActual && i < kSurfacePoolMax; ++i) {
    mfxFrameSurface1& surface = set->surfaces[i];
    std::memset(&surface, 0, sizeof(surface));
    surface.Info = s->decodeParams.mfx.FrameInfo;
    st = fa->Lock(fa->pthis, set->response.mids[i], &surface.Data);
    if (st != MFX_ERR_NONE) {
      // The pool goes on with the surfaces mapped so far. The decoder is still opened, and the
      // error is returned at the end unless a later step fails first.
      std::memset(&surface, 0, sizeof(surface));
      pending = quickSyncComposite(st, QuickSyncFailureStep_Memory);
      break;
    }
    set->mapped = uint16_t(i + 1);
  }
  try {
    // From here on the session owns the pool, so the error returns below need not free it;
    // destroyImpl does.
    s->surfaceSets.push_back(set);
  } catch (const std::bad_alloc&) {
    deallocSurfaceSet(s, set);
    return quickSyncComposite(MFX_ERR_MEMORY_ALLOC, QuickSyncFailureStep_Memory);
  }
  st = s->decoder->Init(&s->decodeParams);
  s->decodeInitStatus = st > 0 ? 0 : st;
  if (st < 0) return quickSyncComposite(st, QuickSyncFailureStep_DecoderInit);
  s->decoderReady = true;
  if (s->vpp) {
    st = s->vpp->Init(&s->vppParams);
    // Kept apart from the decoder's status, since decoderRefuses counts it only when a
    // deinterlacer exists.
    s->vppInitStatus = st > 0 ? 0 : st;
    if (st < 0) return quickSyncComposite(st, QuickSyncFailureStep_VppInit);
  }
  return pending;
}

// Turns length-prefixed NAL units into start-code pieces without copying them. The host's buffer
// must therefore stay valid until a decode call reports 0x01, by which time the pieces have been
// copied or discarded.
int32_t addFrameImpl(QuickSyncDecodeSession* s, const uint8_t* buf, uint32_t offset, uint32_t len, int64_t timecode,
                     uint32_t frameType) {
  // Collected apart, because whether a delimiter or parameter sets must go in front is known only
  // after all units have been seen.
  std::list<BitstreamPiece> local;
  bool hasAUD = false, hasSPS = false, hasPPS = false;
  int32_t result = 0;
  const uint32_t lengthSize = s->nalLengthSize;
  // Every position is taken from the unit's first byte, so none wraps
  // however close offset + len comes to (or goes past) 2^32.
  const uint8_t* unit = buf ? buf + offset : nullptr;
  uint64_t p = 0;
  while (len != 0 && p < len) {
    uint32_t n = 0;
    if (!unit || p + lengthSize > len || !BufferUtils::bufferToIntChecked(unit, len, uint32_t(p), lengthSize, &n) ||
        n == 0 || p + lengthSize + n > len) {
      // A zero length or a unit that runs past the end stops the scan, but the units before it
      // stay queued. With 4-byte lengths and len 10, a first length of 8 would end at 12 and gives
      // -1.
      result = -1;
      break;
    }
    const uint8_t* nal = unit + p + lengthSize;
    // The low five bits of the header byte are nal_unit_type: 7 is an SPS, 8 a PPS and 9 an access
    // unit delimiter.
    const uint32_t type = nal[0] & 0x1F;
    if (type == 9) hasAUD = true;
    if (type == 7) hasSPS = true;
    if (type == 8) hasPPS = true;
    // Types above 9, such as filler data (12), are skipped and do not reach the decoder.
    if (type <= 9) {
      local.push_back({s->startCode, 4, timecode, 0});
      local.push_back({nal, n, timecode, 0});
    }
    p += lengthSize + n;
  }
  if (!hasAUD) {
    const uint8_t* aud = frameType == PluginVideoFrameType_Key ? s->audKey
                         : frameType == PluginVideoFrameType_B ? s->audB
                                                               : s->audOther;
    // These 6 bytes already include the start code, as do the stored SPS and PPS, so no separate
    // start-code piece goes before them. The delimiter has to be the first unit of the access
    // unit.
    s->pendingPieces.push_back({aud, 6, timecode, 0});
  }
  if (frameType == PluginVideoFrameType_Key) {
    if (!hasSPS && s->sps) s->pendingPieces.push_back({s->sps, s->spsLength, timecode, 0});
    if (!hasPPS && s->pps) s->pendingPieces.push_back({s->pps, s->ppsLength, timecode, 0});
  }
  s->pendingPieces.splice(s->pendingPieces.end(), local);
  // The type belongs on the front of the whole queue. If an earlier frame is still waiting,
  // appendPending joins both into one unit, which then has this type and the timecode of the last
  // piece.
  if (!s->pendingPieces.empty()) s->pendingPieces.front().frameType = frameType;
  return result;
}

// The order matters. Decoder and deinterlacer are closed while their surfaces still exist, the
// pools are freed while the allocator still exists, and the session is closed before the VA
// display it was given. The null checks let it also clean up after a create or initialize that
// failed part way.
void destroyImpl(QuickSyncDecodeSession* s) {
  if (s->decoder) {
    s->decoder->Close();
    delete s->decoder;
    s->decoder = nullptr;
  }
  if (s->vpp) {
    s->vpp->Close();
    delete s->vpp;
    s->vpp = nullptr;
  }
  std::free(s->bitstream.Data);
  std::memset(&s->bitstream, 0, sizeof(s->bitstream));
  for (SurfaceSet* set : s->surfaceSets) deallocSurfaceSet(s, set);
  s->surfaceSets.clear();
  delete s->frameAllocator;
  s->frameAllocator = nullptr;
  if (s->sessionOpen) {
    MFXClose(s->session);
    s->sessionOpen = false;
    s->session = nullptr;
  }
  delete s->vaDisplay;
  s->vaDisplay = nullptr;
  std::memset(&s->decodeParams, 0, sizeof(s->decodeParams));
  std::free(s->sps);
  std::free(s->pps);
  std::free(s->startCode);
  std::free(s->audKey);
  std::free(s->audB);
  std::free(s->audOther);
  delete s;
}

// 0 for a progressive or deinterlaced frame, 2 for an interlaced one, 6 for an interlaced one with
// the bottom field first.
int64_t frameFlagsOf(const QuickSyncDecodeSession* s, const mfxFrameSurface1* surface) {
  if (s->deinterlace || (surface->Info.PicStruct & MFX_PICSTRUCT_PROGRESSIVE)) return 0;
  return (surface->Info.PicStruct & MFX_PICSTRUCT_FIELD_BFF) ? 6 : 2;
}

// Gives 0 when the timestamp is unknown or its entry has already been pushed out of the table.
uint32_t frameTypeOf(const QuickSyncDecodeSession* s, const mfxFrameSurface1* surface) {
  auto it = s->frameTypes.find(surface->Data.TimeStamp);
  return it == s->frameTypes.end() ? 0 : it->second;
}

}  // namespace

// ---- steps shared with the tests ----

uint16_t GetFreeSurfaceIndex(const mfxFrameSurface1* surfaces, uint16_t count) {
  if (!surfaces) return 0xFFFF;
  // The lock count combines the runtime's locks with the one queueSurface adds, so a surface is
  // free only when the decoder has let go of it and the host has read it. 0xFFFF stands for none.
  for (uint16_t i = 0; i < count; ++i)
    if (surfaces[i].Data.Locked == 0) return i;
  return 0xFFFF;
}

// Returns the frames to the allocator and deletes the record; a caller whose list holds the set
// must drop that entry itself.
void deallocSurfaceSet(QuickSyncDecodeSession* s, SurfaceSet* set) {
  if (s->frameAllocator) {
    mfxFrameAllocator* fa = s->frameAllocator;
    fa->Free(fa->pthis, &set->response);
  }
  std::memset(&set->response, 0, sizeof(set->response));
  delete set;
}

// DecodeHeader needs the codec id beforehand and fills in the rest from the stream; the output
// pattern matches the system-memory surfaces of the pool.
QARVO_EXPORT void initVideoParams(QuickSyncDecodeSession* s) {
  std::memset(&s->decodeParams, 0, sizeof(s->decodeParams));
  s->decodeParams.mfx.CodecId = MFX_CODEC_AVC;
  s->decodeParams.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
}

QARVO_EXPORT int32_t updateDecodeInfo(QuickSyncDecodeSession* s) {
  const mfxFrameInfo& fi = s->decodeParams.mfx.FrameInfo;
  // 0 stands for a rate the stream does not state, and the test also avoids a division by zero.
  s->frameRate = (fi.FrameRateExtN && fi.FrameRateExtD) ? double(fi.FrameRateExtN) / double(fi.FrameRateExtD) : 0;
  s->frameWidth = fi.CropW;
  s->frameHeight = s->displayHeight = fi.CropH;
  s->displayWidth = fi.CropW;
  // Widens by the pixel aspect ratio and rounds down: a crop width of 1440 with 4:3 pixels gives
  // 1920. Without a ratio the display width is the crop width.
  if (fi.AspectRatioW && fi.AspectRatioH)
    s->displayWidth = uint32_t(uint64_t(fi.CropW) * fi.AspectRatioW / fi.AspectRatioH);
  // Room for one uncompressed 4:2:0 picture plus 256 bytes: 1920 x 1080 gives 3110656. The cap of
  // 64 MiB limits what a stream can make the plug-in allocate.
  uint64_t needed = uint64_t(fi.CropW) * fi.CropH * 3 / 2 + 256;
  if (needed > kMaxBitstreamBytes) needed = kMaxBitstreamBytes;
  if (needed > s->bitstream.MaxLength) {
    auto* data = static_cast<mfxU8*>(std::malloc(needed));
    // If the allocation fails, the old buffer and its MaxLength stay in use, and units too large
    // for it are refused by appendPending.
    if (data) {
      std::free(s->bitstream.Data);
      s->bitstream.Data = data;
      s->bitstream.MaxLength = mfxU32(needed);
    }
  }
  return 0;
}

QARVO_EXPORT int32_t decodeInternal(QuickSyncDecodeSession* s, uint32_t* flags, bool flush) {
  if (!s || !flags) return 0;
  return guarded<int32_t>(0, [&] { return decodeInternalImpl(s, flags, flush); });
}

QARVO_EXPORT mfxFrameSurface1** getPendingFrame(QuickSyncDecodeSession* s) {
  // Pools are appended at the back, so searching from the front returns frames decoded before a
  // configuration change first. The result points into the list and is valid only until that entry
  // is popped.
  for (SurfaceSet* set : s->surfaceSets)
    if (!set->readyList.empty()) return &set->readyList.front();
  return nullptr;
}

// ---- the family's exports ----

QARVO_EXPORT int32_t qarvoVideoDecoder_getVersion(char* text, uint32_t textLength, uint32_t* major, uint32_t* minor) {
  return guarded<int32_t>(QuickSyncFailureStep_Init,
                          [&] { return QuickSyncUtils::getVersion(text, textLength, major, minor); });
}

QARVO_EXPORT int32_t qarvoVideoDecoder_create(PluginVideoHandle* out) {
  if (!out) return QuickSyncFailureStep_Memory;
  *out = nullptr;
  auto* s = new (std::nothrow) QuickSyncDecodeSession;
  if (!s) return QuickSyncFailureStep_Memory;
  *out = s;
  // The handle is already stored in out, so after any failure below the host can still pass it to
  // destroy, which releases what was made.
  s->startCode = ownedBytes({0, 0, 0, 1});
  s->audKey = ownedBytes({0, 0, 0, 1, 9, 0x10});
  s->audB = ownedBytes({0, 0, 0, 1, 9, 0x50});
  s->audOther = ownedBytes({0, 0, 0, 1, 9, 0x30});
  if (!s->startCode || !s->audKey || !s->audB || !s->audOther) return QuickSyncFailureStep_Memory;

  mfxVersion ver{};
  ver.Major = 1;
  ver.Minor = 0;
  // Hardware is tried first, and any implementation the dispatcher finds second; only when both
  // fail does create report the status.
  mfxStatus st = MFXInit(MFX_IMPL_HARDWARE_ANY, &ver, &s->session);
  if (st < 0) {
    if (s->session) MFXClose(s->session);
    s->session = nullptr;
    st = MFXInit(MFX_IMPL_AUTO, &ver, &s->session);
    if (st < 0) {
      if (s->session) MFXClose(s->session);
      s->session = nullptr;
      return quickSyncComposite(st, QuickSyncFailureStep_Init);
    }
  }
  if (!s->session) return QuickSyncFailureStep_NoSession;
  s->sessionOpen = true;
  mfxIMPL impl = MFX_IMPL_AUTO;
  MFXQueryIMPL(s->session, &impl);
  if (MFX_IMPL_BASETYPE(impl) == MFX_IMPL_HARDWARE) {
    // A hardware session needs a VA display before it can decode. The session record keeps the
    // display, because it must outlive the Media SDK session.
    s->vaDisplay = CreateLibVA();
    if (!s->vaDisplay) return QuickSyncFailureStep_VADisplay;
    st = MFXVideoCORE_SetHandle(s->session, MFX_HANDLE_VA_DISPLAY, s->vaDisplay->vaDisplayHandle);
    if (st != MFX_ERR_NONE) return quickSyncComposite(st, QuickSyncFailureStep_SetHandle);
  }
  return 0;
}

QARVO_EXPORT int32_t qarvoVideoDecoder_destroy(PluginVideoHandle h) {
  if (h) guarded<int>(0, [&] { destroyImpl(of(h)); return 0; });
  return 0;
}

QARVO_EXPORT int32_t qarvoVideoDecoder_setAllocator(PluginVideoHandle h, void* opaque, PluginVideoAllocFunc alloc,
                                                    PluginVideoLockFunc lock, PluginVideoReleaseFunc release) {
  // Leaves the free callback as it was; setAllocator2 replaces all five slots.
  PluginVideoAllocator& a = of(h)->allocator;
  a.opaque = opaque;
  a.alloc = alloc;
  a.lock = lock;
  a.release = release;
  return 0;
}

QARVO_EXPORT int32_t qarvoVideoDecoder_setAllocator2(PluginVideoHandle h, void* opaque, PluginVideoAllocFunc alloc,
                                                     PluginVideoFreeFunc free, PluginVideoLockFunc lock,
                                                     PluginVideoReleaseFunc release) {
  of(h)->allocator = PluginVideoAllocator{opaque, alloc, free, lock, release};
  return 0;
}

QARVO_EXPORT int32_t qarvoVideoDecoder_initialize(PluginVideoHandle h) {
  QuickSyncDecodeSession* s = of(h);
  // A second call keeps what the first one made instead of leaking it.
  if (s->initialized) return 0;
  // Each part is created only when absent, so a call after a failed one picks up where that one
  // ended.
  if (!s->decoder) s->decoder = new (std::nothrow) MFXVideoDECODE(s->session);
  if (!s->decoder) return QuickSyncFailureStep_Memory;
  initVideoParams(s);
  if (!s->bitstream.Data) {
    s->bitstream.MaxLength = 0;
    s->bitstream.Data = static_cast<mfxU8*>(std::malloc(kInitialBitstreamBytes));
    if (!s->bitstream.Data) return QuickSyncFailureStep_Memory;
    // Set only after the allocation succeeded, so MaxLength never promises memory that is not
    // there.
    s->bitstream.MaxLength = kInitialBitstreamBytes;
  }
  if (!s->frameAllocator) s->frameAllocator = new (std::nothrow) SysMemFrameAllocator;
  if (!s->frameAllocator) return QuickSyncFailureStep_Memory;
  const mfxStatus st = s->frameAllocator->Init(nullptr);
  if (st != MFX_ERR_NONE) return quickSyncComposite(st, QuickSyncFailureStep_AllocatorInit);
  // The deinterlacer is created only here, so the option has to be set before initialize. Changing
  // it later affects only the reported value and the frame flags.
  if (s->deinterlace && !s->vpp) {
    s->vpp = new (std::nothrow) MFXVideoVPP(s->session);
    if (!s->vpp) return QuickSyncFailureStep_Memory;
  }
  s->initialized = true;
  return 0;
}

QARVO_EXPORT int32_t qarvoVideoDecoder_decodeCodecConfig(PluginVideoHandle h, const uint8_t* buf, uint32_t offset,
                                                         uint32_t len) {
  // The fallback is the out-of-memory code, as the lists used on this path throw when they cannot
  // allocate.
  return guarded<int32_t>(quickSyncComposite(MFX_ERR_MEMORY_ALLOC, QuickSyncFailureStep_Memory),
                          [&] { return decodeCodecConfigImpl(of(h), buf, offset, len); });
}

QARVO_EXPORT int32_t qarvoVideoDecoder_addFrame(PluginVideoHandle h, const uint8_t* buf, uint32_t offset, uint32_t len,
                                                int64_t timecode, uint32_t frameType) {
  return guarded<int32_t>(-1, [&] { return addFrameImpl(of(h), buf, offset, len, timecode, frameType); });
}

QARVO_EXPORT int32_t qarvoVideoDecoder_decode(PluginVideoHandle h, uint32_t* flags) {
  return decodeInternal(of(h), flags, false);
}

QARVO_EXPORT int32_t qarvoVideoDecoder_decode2(PluginVideoHandle h, uint32_t* flags, bool flush) {
  return decodeInternal(of(h), flags, flush);
}

// Looks only at the bitstream buffer; pieces that are still queued do not count.
QARVO_EXPORT bool qarvoVideoDecoder_isFrameDone(PluginVideoHandle h) { return of(h)->bitstream.DataLength == 0; }

QARVO_EXPORT uint32_t qarvoVideoDecoder_getFrameWidth(PluginVideoHandle h) { return of(h)->frameWidth; }
QARVO_EXPORT uint32_t qarvoVideoDecoder_getFrameHeight(PluginVideoHandle h) { return of(h)->frameHeight; }
QARVO_EXPORT uint32_t qarvoVideoDecoder_getDisplayWidth(PluginVideoHandle h) { return of(h)->displayWidth; }
QARVO_EXPORT uint32_t qarvoVideoDecoder_getDisplayHeight(PluginVideoHandle h) { return of(h)->displayHeight; }
QARVO_EXPORT double qarvoVideoDecoder_getFrameRate(PluginVideoHandle h) { return of(h)->frameRate; }

QARVO_EXPORT int32_t qarvoVideoDecoder_getDecodedFrameSize(PluginVideoHandle h, int32_t* width, int32_t* height,
                                                           int32_t* displayWidth, int32_t* displayHeight) {
  QuickSyncDecodeSession* s = of(h);
  for (SurfaceSet* set : s->surfaceSets) {
    // Takes the oldest waiting frame, the one getDecodedFrame would return next. Without one the
    // outputs stay untouched.
    if (set->readyList.empty()) continue;
    const mfxFrameSurface1* surface = set->readyList.front();
    if (width) *width = surface->Info.CropW;
    if (height) *height = surface->Info.CropH;
    if (displayWidth) *displayWidth = int32_t(set->displayWidth);
    if (displayHeight) *displayHeight = int32_t(set->displayHeight);
    break;
  }
  return 0;
}

QARVO_EXPORT uint32_t qarvoVideoDecoder_getDecodedFrameType(PluginVideoHandle h) {
  QuickSyncDecodeSession* s = of(h);
  mfxFrameSurface1** next = getPendingFrame(s);
  return next ? frameTypeOf(s, *next) : 0;
}

QARVO_EXPORT int64_t qarvoVideoDecoder_getDecodedFrameTimecode(PluginVideoHandle h) {
  mfxFrameSurface1** next = getPendingFrame(of(h));
  // The surface's own timestamp in 90 kHz units: a frame added at 40 ms gives 3600.
  return next ? int64_t((*next)->Data.TimeStamp) : 0;
}

QARVO_EXPORT int64_t qarvoVideoDecoder_getDecodedFrameFrameFlags(PluginVideoHandle h) {
  QuickSyncDecodeSession* s = of(h);
  mfxFrameSurface1** next = getPendingFrame(s);
  return next ? frameFlagsOf(s, *next) : 0;
}

QARVO_EXPORT int32_t qarvoVideoDecoder_getDecodedFrame(PluginVideoHandle h, uint8_t* dst, uint32_t dstStride,
                                                       uint32_t* ioWidth, uint32_t* ioHeight, uint32_t* frameType,
                                                       int64_t* frameFlags, int64_t* timecode) {
  QuickSyncDecodeSession* s = of(h);
  SurfaceSet* pool = nullptr;
  for (SurfaceSet* set : s->surfaceSets) {
    if (!set->readyList.empty()) {
      pool = set;
      break;
    }
  }
  // With no frame waiting the call still returns 0 and writes none of its outputs.
  if (!pool) return 0;
  mfxFrameSurface1* surface = pool->readyList.front();
  *frameType = frameTypeOf(s, surface);
  // On entry these hold the size of the destination, so they must be read before the display size
  // is written back through the same pointers.
  const uint32_t w = *ioWidth, hgt = *ioHeight;
  *timecode = int64_t(surface->Data.TimeStamp / 90);
  *ioWidth = pool->displayWidth;
  *ioHeight = pool->displayHeight;
  *frameFlags = frameFlagsOf(s, surface);
  VideoFrameNV12Utils::copyNV12toYV12(surface->Data.Y, surface->Data.UV, surface->Data.Pitch, surface->Info.Width,
                                      surface->Info.Height, dst, dstStride, w, hgt);
  // Takes back the lock queueSurface added. This has to follow the copy, since at zero the surface
  // may be overwritten by the next decode.
  if (surface->Data.Locked > 0) surface->Data.Locked--;
  pool->readyList.pop_front();
  // The newest pool stays even when its list is empty, because the decoder is still using its
  // surfaces. Older pools are freed once their last frame has been read.
  SurfaceSet* newest = s->surfaceSets.back();
  for (auto it = s->surfaceSets.begin(); it != s->surfaceSets.end();) {
    if (*it != newest && (*it)->readyList.empty()) {
      deallocSurfaceSet(s, *it);
      it = s->surfaceSets.erase(it);
    } else {
      ++it;
    }
  }
  return 0;
}

QARVO_EXPORT bool qarvoVideoDecoder_getDeinterlace(PluginVideoHandle h) { return of(h)->deinterlace; }
QARVO_EXPORT void qarvoVideoDecoder_setDeinterlace(PluginVideoHandle h, bool on) { of(h)->deinterlace = on; }

QARVO_EXPORT int32_t qarvoVideoDecoder_getParameterValueType(PluginVideoHandle, int32_t id, int32_t* type) {
  if (type) *type = PluginVideoParameterValueType_Long;
  // Returns 1 for the one parameter the plug-in knows and 0 for other ids, although the type is
  // written in both cases.
  return id == QuickSyncDecoderParameterId_Deinterlace ? 1 : 0;
}

QARVO_EXPORT int32_t qarvoVideoDecoder_setParameterValueLong(PluginVideoHandle h, int32_t id, int64_t value) {
  // Only the low 32 bits count, so 0x100000000 switches deinterlacing off.
  if (id == QuickSyncDecoderParameterId_Deinterlace) of(h)->deinterlace = uint32_t(value) != 0;
  return 0;
}

QARVO_EXPORT int32_t qarvoVideoDecoder_getParameterValueLong(PluginVideoHandle h, int32_t id, int64_t* value) {
  if (id == QuickSyncDecoderParameterId_Deinterlace && value) *value = of(h)->deinterlace ? 1 : 0;
  return 0;
}

QARVO_EXPORT int32_t qarvoVideoDecoder_setParameterValuesLong(PluginVideoHandle, int32_t, const int64_t*, int32_t) {
  return 0;
}

QARVO_EXPORT int32_t qarvoVideoDecoder_getParameterValuesLong(PluginVideoHandle, int32_t, int64_t*, int32_t* count) {
  // No parameter holds an array, so the count is reported as 0.
  if (count) *count = 0;
  return 0;
}

QARVO_EXPORT int32_t qarvoVideoDecoder_setParameterValueDouble(PluginVideoHandle, int32_t, double) { return 0; }
QARVO_EXPORT int32_t qarvoVideoDecoder_getParameterValueDouble(PluginVideoHandle, int32_t, double*) { return 0; }
// Releases nothing; the session's resources are held until destroy.
QARVO_EXPORT int32_t qarvoVideoDecoder_close(PluginVideoHandle) { return 0; }
QARVO_EXPORT int32_t qarvoVideoDecoder_setGPUID(PluginVideoHandle, int32_t) { return 0; }
