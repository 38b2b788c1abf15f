/*
 * Turns access units made of length-prefixed units into one contiguous start-code byte stream, and
 * gives key frames the parameter sets they lack. A codec configuration comes first: it fills the
 * stored sets and the length-field size that the later walk depends on. Each load call then
 * rebuilds the block list from scratch, and getLoadedFrame joins those blocks into a buffer that
 * the helper owns and reuses. A separate, bounded map remembers frame types by timecode; loading
 * does not touch it.
 */
#include "VideoDecoderHelper.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "plugin-utils/BufferUtils.h"

namespace u30d {

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};
// Start code and an H.264 access-unit delimiter; the payload byte carries
// primary_pic_type in its top 3 bits and the stop bit: 0 (I), 2 (I, P, B), 1 (I, P).
const uint8_t kAudKeyFrame[6] = {0, 0, 0, 1, 0x09, 0x10};
const uint8_t kAudBFrame[6] = {0, 0, 0, 1, 0x09, 0x50};
const uint8_t kAudPFrame[6] = {0, 0, 0, 1, 0x09, 0x30};

// Any frame type other than these two gets the P delimiter in loadH264Frame.
constexpr uint32_t kFrameTypeKey = 1;
constexpr uint32_t kFrameTypeB = 3;
constexpr size_t kRememberedTimecodes = 200;

uint32_t saturate32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace

VideoDecoderHelper::~VideoDecoderHelper() {
  freeUnit(sps);
  freeUnit(pps);
  freeUnit(vps);
  delete[] frameBuffer;
}

// Keeps a private copy with a start code in front, so a 25-byte unit is stored as 29 bytes and can
// be queued as a single block. The old content is dropped first, so a failure leaves the slot
// empty rather than stale.
bool VideoDecoderHelper::storeUnit(StoredUnit& slot, const uint8_t* nal, uint32_t length) {
  freeUnit(slot);
  if (length > UINT32_MAX - 4) return false;
  uint8_t* copy = new (std::nothrow) uint8_t[length + 4];
  if (!copy) return false;
  try {
    slot.bytes.reset(copy);
  } catch (...) {  // the shared count could not be allocated (the array is freed)
    return false;
  }
  std::memcpy(copy, kStartCode, 4);
  if (length) std::memcpy(copy + 4, nal, length);
  slot.data = copy;
  slot.length = length + 4;
  return true;
}

// Drops only the slot's own reference; a set queued for the loaded frame lives on through
// bufferListSets.
void VideoDecoderHelper::freeUnit(StoredUnit& slot) {
  slot.bytes.reset();
  slot.data = nullptr;
  slot.length = 0;
}

void VideoDecoderHelper::append(const uint8_t* data, uint32_t length, uint64_t timecode) {
  bufferList.emplace_back(data, length, timecode, 0);
  bufferListByteCount += length;
}

// Inserts before the given position, which stays valid because list insertion moves no nodes.
// Repeated calls with the same position therefore keep their call order: SPS, then PPS. The extra
// reference in bufferListSets holds the bytes until the next load, even if a new configuration
// replaces the slot meanwhile.
void VideoDecoderHelper::insertParameterSet(std::list<ByteBlock>::iterator at, const StoredUnit& unit,
                                            uint64_t timecode) {
  bufferListSets.push_back(unit.bytes);
  bufferList.insert(at, ByteBlock(unit.data, unit.length, timecode, 0));
  bufferListByteCount += unit.length;
}

// Walks the host's length-prefixed units. Lengths are compared with what
// remains in 64 bits, so no length field can wrap the position; a zero or
// overlong length ends the walk. classify(nal, size) says whether to queue it.
template <typename Classify>
void VideoDecoderHelper::walk(const uint8_t* buf, uint32_t len, uint64_t timecode, Classify classify) {
  const uint32_t L = nalLengthSize;
  uint64_t pos = 0;
  while (len != 0 && pos + L <= len) {
    uint32_t n = 0;
    // With a length size of 0 nothing is read, n stays 0 and the walk ends at once.
    if (L != 0 && !BufferUtils::bufferToIntChecked(buf, len, static_cast<uint32_t>(pos), L, &n)) break;
    if (n == 0 || pos + L + n > len) break;
    const uint8_t* nal = buf + pos + L;
    if (classify(nal, n)) {
      append(kStartCode, 4, timecode);
      append(nal, n, timecode);
    }
    // With 4-byte lengths and a first unit of 10 bytes, the next length field is read at position
    // 14.
    pos += L + static_cast<uint64_t>(n);
    if (pos >= len) break;
  }
}

// Builds the order delimiter, SPS, PPS, units and returns the total in bytes. For example, a key
// frame with one 100-byte slice and stored sets of 29 and 8 bytes gives 6 + 29 + 8 + 4 + 100 =
// 147.
uint32_t VideoDecoderHelper::loadH264Frame(const uint8_t* buf, uint32_t offset, uint32_t len, uint64_t timecode,
                                           uint32_t frameType) {
  bufferList.clear();
  bufferListSets.clear();
  bufferListByteCount = 0;
  if (!buf) len = 0;
  const uint8_t* unit = buf ? buf + offset : nullptr;
  bool hasAud = false, hasSps = false, hasPps = false, leadingAud = false, first = true;
  walk(unit, len, timecode, [&](const uint8_t* nal, uint32_t) {
    const uint32_t type = nal[0] & 0x1F;
    if (type == 9) {
      hasAud = true;
      if (first) leadingAud = true;
    }
    if (type == 7) hasSps = true;
    if (type == 8) hasPps = true;
    first = false;
    return true;
  });
  // A delimiter anywhere in the unit suppresses ours, but only one in first place moves the
  // insertion point below.
  if (!hasAud) {
    const uint8_t* aud = frameType == kFrameTypeKey ? kAudKeyFrame : frameType == kFrameTypeB ? kAudBFrame : kAudPFrame;
    bufferList.emplace_front(aud, 6, timecode, 0);
    bufferListByteCount += 6;
  }
  if (frameType == kFrameTypeKey) {
    // The parameter sets follow a leading delimiter (ours, or the unit's own
    // start code and delimiter); without one they lead the unit.
    auto at = bufferList.begin();
    // Our delimiter is a single block, so one step passes it; the unit's own was queued as two
    // blocks and needs two steps.
    if (!hasAud) {
      at = std::next(at);
    } else if (leadingAud) {
      at = std::next(at, 2);
    }
    if (!hasSps && sps.data) insertParameterSet(at, sps, timecode);
    if (!hasPps && pps.data) insertParameterSet(at, pps, timecode);
  }
  // The frame type is stamped last because the insertions above may have changed the front block,
  // and getLoadedFrame reads the type and timecode from the front alone.
  if (!bufferList.empty()) {
    bufferList.front().timecode = timecode;
    bufferList.front().frameType = frameType;
  }
  return saturate32(bufferListByteCount);
}

// Unlike the H.264 path, no delimiter is made up here, so an empty unit that is not a key frame
// leaves the list empty and returns 0.
uint32_t VideoDecoderHelper::loadH265Frame(const uint8_t* buf, uint32_t offset, uint32_t len, uint64_t timecode,
                                           uint32_t frameType) {
  bufferList.clear();
  bufferListSets.clear();
  bufferListByteCount = 0;
  if (!buf) len = 0;
  const uint8_t* unit = buf ? buf + offset : nullptr;
  bool seen[3] = {false, false, false};  // VPS, SPS, PPS
  bool leadingAud = false, first = true;
  walk(unit, len, timecode, [&](const uint8_t* nal, uint32_t) {
    // The type sits in the six bits below the top one: a first byte of 0x42 gives 33, an SPS.
    const uint32_t type = (nal[0] >> 1) & 0x3F;
    if (first && type == 35) leadingAud = true;
    first = false;
    if (type >= 32 && type <= 34) {
      if (seen[type - 32]) return false;  // a repeated parameter set of the unit is dropped
      seen[type - 32] = true;
    }
    return true;
  });
  if (frameType == kFrameTypeKey) {
    auto at = leadingAud ? std::next(bufferList.begin(), 2) : bufferList.begin();
    const StoredUnit* stored[3] = {&vps, &sps, &pps};
    // The fixed insertion point yields VPS, SPS, PPS, the order in which each set can refer to the
    // one before it.
    for (int k = 0; k < 3; ++k) {
      if (!seen[k] && stored[k]->data) insertParameterSet(at, *stored[k], timecode);
    }
  }
  if (!bufferList.empty()) {
    bufferList.front().timecode = timecode;
    bufferList.front().frameType = frameType;
  }
  return saturate32(bufferListByteCount);
}

// Returns -1 and leaves the outputs alone when nothing is loaded. The data pointer refers to the
// helper's own buffer, which the next call overwrites or replaces, so the caller must not free or
// keep it.
int32_t VideoDecoderHelper::getLoadedFrame(uint8_t** data, uint64_t* size, uint64_t* timecode, uint32_t* frameType) {
  if (bufferList.empty()) return -1;
  if (data) {
    reallocFrameBufferIfNeeded(bufferListByteCount, &frameBuffer, &frameBufferCapacity);
    if (frameBuffer) {
      uint64_t total = 0;
      for (const ByteBlock& b : bufferList) {
        // Clamping total first keeps the unsigned subtraction from wrapping; a full buffer gives a
        // room of 0.
        const uint64_t room = frameBufferCapacity - (total < frameBufferCapacity ? total : frameBufferCapacity);
        const uint64_t n = b.length < room ? b.length : room;
        if (n) std::memcpy(frameBuffer + total, b.data, n);
        total += b.length;
      }
      if (total > frameBufferCapacity) {
        std::printf("ERROR:VideoDecoderHelper::getLoadedFrame: PROBLEM! over-writing buffer: ptr:%ld tmpLen:%ld\n",
                    static_cast<long>(total), static_cast<long>(frameBufferCapacity));
      }
      if (total != bufferListByteCount) {
        std::printf("ERROR:VideoDecoderHelper::getLoadedFrame: PROBLEM! incorrect frame size: ptr:%ld "
                    "bufferListByteCount:%d\n",
                    static_cast<long>(total), static_cast<int>(bufferListByteCount));
      }
      *data = frameBuffer;
    }
  }
  if (size) *size = bufferListByteCount;
  if (timecode) *timecode = bufferList.front().timecode;
  if (frameType) *frameType = bufferList.front().frameType;
  return 0;
}

// Grows to the next 4096 multiple above the need, and to at least 40960: 50000 bytes become 53248.
// The old contents are discarded, not copied. A failed allocation sets the capacity to 0, so the
// next call tries again.
uint64_t VideoDecoderHelper::reallocFrameBufferIfNeeded(uint64_t needed, uint8_t** buffer, uint64_t* capacity) {
  if (needed <= *capacity) return *capacity;
  uint64_t grown = ((needed >> 12) + 1) << 12;
  if (grown < 40960) grown = 40960;
  delete[] *buffer;
  *buffer = new (std::nothrow) uint8_t[grown];
  *capacity = *buffer ? grown : 0;
  return *capacity;
}

// Past 200 entries the oldest timecode is forgotten, which bounds the map even when entries are
// not cleared.
void VideoDecoderHelper::putFrameTypeByTimecode(uint64_t timecode, uint32_t frameType) {
  frameTypeByTimecode[timecode] = frameType;
  timecodeOrder.push_back(timecode);
  while (timecodeOrder.size() > kRememberedTimecodes) {
    frameTypeByTimecode.erase(timecodeOrder.front());
    timecodeOrder.pop_front();
  }
}

// Returns 0 for an unknown timecode, which is neither the key nor the B value.
uint32_t VideoDecoderHelper::getFrameTypeByTimecode(uint64_t timecode) const {
  auto it = frameTypeByTimecode.find(timecode);
  return it == frameTypeByTimecode.end() ? 0 : it->second;
}

// The order list is purged too; a leftover entry there would later evict a type newly put under
// the same timecode.
void VideoDecoderHelper::clearFrameTypeByTimecode(uint64_t timecode) {
  frameTypeByTimecode.erase(timecode);
  timecodeOrder.remove(timecode);
}

// The whole record is parsed before any member changes, so a malformed one leaves the previous
// sets and length size in force.
int32_t VideoDecoderHelper::loadH264CodecConfig(const uint8_t* buf, uint32_t offset, uint32_t len) {
  if (!buf) return -1;
  const uint8_t* rec = buf + offset;
  uint32_t lengthByte = 0, count = 0, pos = 5;
  if (!BufferUtils::bufferToIntChecked(rec, len, 4, 1, &lengthByte)) return -1;
  // numOfSequenceParameterSets, then numOfPictureParameterSets after the SPS
  // units: each unit is bounds-checked, the first of each kind is kept.
  const uint8_t* first[2] = {nullptr, nullptr};
  uint32_t firstLen[2] = {0, 0};
  for (int kind = 0; kind < 2; ++kind) {
    if (!BufferUtils::bufferToIntChecked(rec, len, pos, 1, &count)) return -1;
    pos += 1;
    // Only the low five bits hold the SPS count: 0xE1 means 1. The PPS count uses its full byte.
    if (kind == 0) count &= 0x1F;
    if (count == 0) return -1;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t n = 0;
      if (!BufferUtils::bufferToIntChecked(rec, len, pos, 2, &n)) return -1;
      pos += 2;
      if (!BufferUtils::inBounds(len, pos, n)) return -1;
      if (k == 0) {
        if (n == 0) return -1;
        first[kind] = rec + pos;
        firstLen[kind] = n;
      }
      pos += n;
    }
  }
  StoredUnit newSps, newPps;
  if (!storeUnit(newSps, first[0], firstLen[0]) || !storeUnit(newPps, first[1], firstLen[1])) return -1;
  sps = std::move(newSps);
  pps = std::move(newPps);
  // The two low bits hold the size minus one, so 0xFF gives 4-byte lengths.
  nalLengthSize = (lengthByte & 3) + 1;
  return 0;
}

// Slots are replaced while parsing, so the last unit of a type wins and a truncated record keeps
// what was read before the cut.
int32_t VideoDecoderHelper::loadH265CodecConfig(const uint8_t* buf, uint32_t offset, uint32_t len) {
  if (!buf) return -1;
  const uint8_t* rec = buf + offset;
  uint32_t pos = 22, arrays = 0;
  bool storedAny = false;
  if (BufferUtils::bufferToIntChecked(rec, len, pos, 1, &arrays)) {
    pos += 1;
    bool truncated = false;
    for (uint32_t a = 0; a < arrays && !truncated; ++a) {
      uint32_t typeByte = 0, units = 0;
      if (!BufferUtils::bufferToIntChecked(rec, len, pos, 1, &typeByte) ||
          !BufferUtils::bufferToIntChecked(rec, len, pos + 1, 2, &units)) {
        break;
      }
      pos += 3;
      const uint32_t type = typeByte & 0x3F;
      for (uint32_t k = 0; k < units; ++k) {
        uint32_t n = 0;
        if (!BufferUtils::bufferToIntChecked(rec, len, pos, 2, &n) || !BufferUtils::inBounds(len, pos + 2, n)) {
          truncated = true;
          break;
        }
        pos += 2;
        // Units of other types get no slot but are still stepped over, keeping pos on the next
        // length field.
        StoredUnit* slot = type == 32 ? &vps : type == 33 ? &sps : type == 34 ? &pps : nullptr;
        if (slot && n != 0) {
          storeUnit(*slot, rec + pos, n);
          storedAny = true;
        }
        pos += n;
      }
    }
  }
  // H.265 units always come with 4-byte lengths.
  if (storedAny) nalLengthSize = 4;
  // Success means all three sets are held now, including any kept from an earlier record.
  return vps.data && sps.data && pps.data ? 0 : -1;
}

// The pointer and length include the 4-byte start code, and are null and 0 when nothing is stored.
// The helper keeps ownership; the same holds for the two getters below.
void VideoDecoderHelper::getSPSBufferPtr(uint8_t** ptr, uint64_t* len) const {
  *ptr = sps.data;
  *len = sps.length;
}

void VideoDecoderHelper::getVPSBufferPtr(uint8_t** ptr, uint64_t* len) const {
  *ptr = vps.data;
  *len = vps.length;
}

void VideoDecoderHelper::getPPSBufferPtr(uint8_t** ptr, uint64_t* len) const {
  *ptr = pps.data;
  *len = pps.length;
}

}  // namespace u30d
