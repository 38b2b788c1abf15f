// Access-unit assembly of the U30 decoder plug-in: the host's length-prefixed
// NAL units become an ordered list of start-code blocks that point into the
// host's buffer (plus an H.264 delimiter and the stored parameter sets where
// the device decoder needs them), flattened into one reused buffer when the
// unit is sent. Also the readers of the AVC and HEVC decoder configuration
// records, and the frame types remembered by timecode.
#ifndef U30D_VIDEO_DECODER_HELPER_H
#define U30D_VIDEO_DECODER_HELPER_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

namespace u30d {

// One piece of an assembled access unit; it does not own its bytes.
struct ByteBlock {
  ByteBlock(const uint8_t* in_data, uint32_t in_length, uint64_t in_timecode, uint32_t in_frameType)
      : data(in_data), length(in_length), timecode(in_timecode), frameType(in_frameType) {}
  const uint8_t* data;
  uint32_t length;
  uint64_t timecode;
  uint32_t frameType;  // meaningful on the first block of a unit only
};

class VideoDecoderHelper {
 public:
  VideoDecoderHelper() = default;
  ~VideoDecoderHelper();
  VideoDecoderHelper(const VideoDecoderHelper&) = delete;
  VideoDecoderHelper& operator=(const VideoDecoderHelper&) = delete;

  // Assemble one unit of the host (NAL units behind nalLengthSize-byte
  // big-endian lengths) into the block list; returns the assembled byte count
  // (saturated at 2^32 - 1). A malformed length ends the walk; the units before
  // it are used. The host keeps buf valid until the next load.
  uint32_t loadH264Frame(const uint8_t* buf, uint32_t offset, uint32_t len, uint64_t timecode, uint32_t frameType);
  uint32_t loadH265Frame(const uint8_t* buf, uint32_t offset, uint32_t len, uint64_t timecode, uint32_t frameType);

  bool isFrameLoaded() const { return !bufferList.empty(); }
  uint64_t loadedByteCount() const { return bufferListByteCount; }
  // Flattens the loaded unit into the reused frame buffer. Each output may be
  // null. 0, or -1 when nothing is loaded. When the buffer cannot be grown,
  // *data is not written (the caller treats that as no input).
  int32_t getLoadedFrame(uint8_t** data, uint64_t* size, uint64_t* timecode, uint32_t* frameType);
  // Grows *buffer to the next multiple of 4096 above needed (at least 40960)
  // when it holds less; old contents are not kept. Returns the capacity
  // (0 with a null buffer when the allocation failed).
  static uint64_t reallocFrameBufferIfNeeded(uint64_t needed, uint8_t** buffer, uint64_t* capacity);

  // At most 200 timecodes are remembered; the oldest recorded goes first.
  void putFrameTypeByTimecode(uint64_t timecode, uint32_t frameType);
  uint32_t getFrameTypeByTimecode(uint64_t timecode) const;
  void clearFrameTypeByTimecode(uint64_t timecode);

  // AVC decoder configuration record: 0 when a first SPS and a first PPS were
  // stored (and the NAL length size taken from the record), -1 when the record
  // is refused; a refused record changes nothing.
  int32_t loadH264CodecConfig(const uint8_t* buf, uint32_t offset, uint32_t len);
  // HEVC decoder configuration record: the arrays are read once; a truncated
  // unit ends the read. VPS, SPS and PPS units replace the stored ones (the
  // last of each type wins). 0 when all three are stored afterwards, else -1.
  int32_t loadH265CodecConfig(const uint8_t* buf, uint32_t offset, uint32_t len);

  void getSPSBufferPtr(uint8_t** ptr, uint64_t* len) const;
  void getVPSBufferPtr(uint8_t** ptr, uint64_t* len) const;
  void getPPSBufferPtr(uint8_t** ptr, uint64_t* len) const;
  uint32_t getNalLengthSize() const { return nalLengthSize; }
  void setNalLengthSize(uint32_t size) { nalLengthSize = size; }
  uint64_t getFrameBufferCapacity() const { return frameBufferCapacity; }
  size_t rememberedTimecodes() const { return frameTypeByTimecode.size(); }

 private:
  // A stored parameter set: 00 00 00 01 and the NAL unit. Shared, so a unit
  // that was assembled with it keeps its bytes when a new record replaces it.
  struct StoredUnit {
    std::shared_ptr<uint8_t[]> bytes;
    uint8_t* data = nullptr;
    uint32_t length = 0;
  };
  static bool storeUnit(StoredUnit& slot, const uint8_t* nal, uint32_t length);
  static void freeUnit(StoredUnit& slot);
  void append(const uint8_t* data, uint32_t length, uint64_t timecode);
  // Blocks of the stored sets go here: after a leading delimiter, else first.
  void insertParameterSet(std::list<ByteBlock>::iterator at, const StoredUnit& unit, uint64_t timecode);
  template <typename Classify>
  void walk(const uint8_t* buf, uint32_t len, uint64_t timecode, Classify classify);

  std::list<ByteBlock> bufferList;
  std::vector<std::shared_ptr<uint8_t[]>> bufferListSets;  // the stored sets the blocks point into
  uint64_t bufferListByteCount = 0;
  std::map<uint64_t, uint32_t> frameTypeByTimecode;
  std::list<uint64_t> timecodeOrder;
  uint32_t nalLengthSize = 0;
  StoredUnit sps, pps, vps;
  uint8_t* frameBuffer = nullptr;
  uint64_t frameBufferCapacity = 0;
};

}  // namespace u30d

#endif
