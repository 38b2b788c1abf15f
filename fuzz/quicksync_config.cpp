// The Quick Sync decoder's decodeCodecConfig and addFrame on a session that
// has no Media SDK session (its decoder calls fail after the record is read).
// Input: a 2-byte big-endian record size, an offset byte, the record; then
// units, each a frame-type byte, a 2-byte size and the unit's bytes. Every
// buffer is copied to an allocation of exactly its size, so any read past
// what the plug-in was given is an overread.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QuickSyncDecodeSession.h"

extern "C" {
int32_t qarvoVideoDecoder_destroy(PluginVideoHandle h);
int32_t qarvoVideoDecoder_decodeCodecConfig(PluginVideoHandle h, const uint8_t* buf, uint32_t offset, uint32_t len);
int32_t qarvoVideoDecoder_addFrame(PluginVideoHandle h, const uint8_t* buf, uint32_t offset, uint32_t len,
                                   int64_t timecode, uint32_t frameType);
}

namespace {
uint8_t* copyOf(const uint8_t* p, size_t n) {
  auto* b = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (n) std::memcpy(b, p, n);
  return b;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  auto* s = new QuickSyncDecodeSession;
  static const uint8_t start[4] = {0, 0, 0, 1}, key[6] = {0, 0, 0, 1, 9, 0x10}, b[6] = {0, 0, 0, 1, 9, 0x50},
                       other[6] = {0, 0, 0, 1, 9, 0x30};
  s->startCode = copyOf(start, 4);
  s->audKey = copyOf(key, 6);
  s->audB = copyOf(b, 6);
  s->audOther = copyOf(other, 6);
  s->initialized = true;
  s->decoder = new MFXVideoDECODE(nullptr);
  s->bitstream.MaxLength = 1 << 20;
  s->bitstream.Data = static_cast<mfxU8*>(std::malloc(s->bitstream.MaxLength));

  size_t recordLen = (size_t(data[0]) << 8) | data[1];
  const uint32_t offset = data[2];
  size_t p = 3;
  if (recordLen > size - p) recordLen = size - p;
  uint8_t* record = copyOf(data + p, recordLen);
  qarvoVideoDecoder_decodeCodecConfig(s, record, offset, uint32_t(recordLen));
  if (s->nalLengthSize < 1 || s->nalLengthSize > 4) std::abort();
  if (s->sps && (s->spsLength < 5 || std::memcmp(s->sps, start, 4) != 0)) std::abort();
  std::free(record);
  p += recordLen;

  std::vector<uint8_t*> units;  // the host keeps them until the session ends
  int64_t timecode = 0;
  while (p + 3 <= size) {
    const uint32_t type = data[p] & 3;
    size_t n = (size_t(data[p + 1]) << 8) | data[p + 2];
    p += 3;
    if (n > size - p) n = size - p;
    units.push_back(copyOf(data + p, n));
    qarvoVideoDecoder_addFrame(s, units.back(), 0, uint32_t(n), timecode, type);
    timecode += 40;
    p += n;
  }
  // Every queued piece lies inside its own buffer: reading them all is safe.
  uint64_t sum = 0;
  for (const BitstreamPiece& piece : s->pendingPieces)
    for (uint32_t i = 0; i < piece.length; ++i) sum += piece.data[i];
  if (!s->pendingPieces.empty() && s->pendingPieces.front().frameType > 3) std::abort();
  qarvoVideoDecoder_destroy(s);
  for (uint8_t* u : units) std::free(u);
  return int(sum & 0);
}
