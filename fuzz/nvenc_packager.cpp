// Fuzz target: the encoder's packager (and H264Utils' splitter and AVC
// record writer) on arbitrary bytes; the shared start-code scan (and its
// copying form) is compared with the memchr scan it replaced, and the
// packager's first 100 entries with the units that scan gives. The first
// byte picks the codec, the allocator mode and the record's capacity; the rest is split
// into packets at every "@@" marker, so one input can drive the packager
// through many packets (the counters carry across packets).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "H264Utils.h"
#include "bytescan/zero_pairs.h"
#include "reference_scans.h"
#include "VideoEncoderProcessFrames.h"

namespace {
struct Host {
  std::vector<uint8_t*> buffers;
  static uint64_t alloc(void* o, uint32_t size) {
    auto* h = static_cast<Host*>(o);
    h->buffers.push_back(static_cast<uint8_t*>(std::malloc(size ? size : 1)));
    return h->buffers.size();
  }
  static uint8_t* lock(void* o, uint64_t handle) { return static_cast<Host*>(o)->buffers[handle - 1]; }
  static void release(void*, uint64_t, void*) {}
  ~Host() {
    for (uint8_t* b : buffers) std::free(b);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const uint32_t codec = (mode & 1) ? 12 : 7;
  const bool withAllocator = mode & 2;
  const uint32_t capacity = (mode >> 2) & 31;  // 0..31, above the record's 20 on purpose
  VideoEncoderProcessFrames packager;
  Host host;
  if (withAllocator) packager.setAllocator(&host, Host::alloc, Host::lock, Host::release);
  PluginVideoEncoderOutput out;
  std::memset(&out, 0, sizeof out);
  out.capacity = capacity;
  size_t pos = 1;
  while (pos <= size) {
    size_t end = pos;
    while (end + 1 < size && !(data[end] == '@' && data[end + 1] == '@')) ++end;
    if (end + 1 >= size) end = size;
    // Each packet in a heap block of its exact size, so an overread is caught.
    const size_t n = end - pos;
    uint8_t* packet = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (n) std::memcpy(packet, data + pos, n);
    if (scan_reference::walkPackager(packet, n, bytescan::findFourByteStartCode) !=
        scan_reference::walkPackager(packet, n, scan_reference::fourByteStartCode))
      std::abort();
    for (size_t from = 0; from <= n; from += 1 + from / 4) {
      const size_t pair = scan_reference::zeroPair(packet, n, from);
      if (bytescan::findZeroPair(packet, n, from) != pair) std::abort();
      // The copying scan: the same pair, the bytes before it copied, into a
      // block of exactly the range's size (nothing may be written past it).
      const size_t room = from + 1 < n ? n - 1 - from : 0;
      std::vector<uint8_t> copy(room);
      if (bytescan::copyToZeroPair(copy.data(), packet, n, from) != pair) std::abort();
      const size_t copied = pair < n ? pair - from : room;
      if (copied && std::memcmp(copy.data(), packet + from, copied) != 0) std::abort();
    }
    const uint32_t before = out.count;
    const bool noEarlyEnd = packager.packets() < 100;
    packager.processFrame(packet, static_cast<uint32_t>(n), codec, 1000, 900, 2, &out);
    if (noEarlyEnd && out.count > before) {
      const PluginVideoEncoderOutputFrame& f = out.frames[before];
      const std::vector<uint8_t> want = scan_reference::packaged(packet, n);
      if (f.size != want.size() || (f.size && std::memcmp(f.data, want.data(), f.size) != 0)) std::abort();
    }
    // The same bytes through the H.264 splitter and the AVC record writer:
    // the record must fit exactly the length announced for it.
    H264UtilsFrameNALUnits units;
    H264Utils::breakH264FrameIntoNALUnits(packet, static_cast<uint32_t>(n), units);
    const uint32_t recordLength = H264Utils::codecConfigInfoToAVCCLen(units);
    std::vector<uint8_t> record(recordLength);
    if (recordLength) H264Utils::codecConfigInfoToAVCC(units, record.data());
    std::free(packet);
    pos = end + 2;
  }
  for (uint32_t i = 0; i < out.count && i < PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES; ++i) {
    if (out.frames[i].size > 0 && out.frames[i].data[0] > 0x7f) std::abort();  // lengths are below 2^31
    if (!withAllocator) std::free(out.frames[i].data);
  }
  return 0;
}
