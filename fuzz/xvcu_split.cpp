// Access-unit splitting with and without the length rewrite. The first byte
// picks the codec (bit 0) and the rewrite (bit 1); the rest is the unit. The
// shared start-code scan is compared with the memchr scan it replaced, and
// the listed units with the codes that scan meets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytescan/zero_pairs.h"
#include "reference_scans.h"
#include "xvcu_core_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool hevc = data[0] & 1;
  const bool rewrite = data[0] & 2;
  std::vector<uint8_t> buffer(data + 1, data + size);
  const std::vector<uint8_t> original = buffer;
  H26xUtilsFrameNALUnits units;
  const uint32_t len = static_cast<uint32_t>(buffer.size());
  const auto codes = scan_reference::walkSplitter(buffer.data(), buffer.size(), scan_reference::startCode);
  if (codes != scan_reference::walkSplitter(buffer.data(), buffer.size(), bytescan::findStartCode)) std::abort();
  bool ok = hevc ? h265_frame_to_nals(buffer.data(), len, units, rewrite)
                 : h264_frame_to_nals(buffer.data(), len, units, rewrite);
  if (units.nalUnits.size() != codes.size()) std::abort();
  for (size_t k = 0; k < codes.size(); ++k)
    if (units.nalUnits[k].buffer != buffer.data() + codes[k].pos + codes[k].size) std::abort();
  uint64_t total = 0;
  const uint8_t* begin = buffer.data();
  const uint8_t* end = begin + buffer.size();
  for (const H26xUtilsFrameNALUnit& unit : units.nalUnits) {
    if (unit.buffer < begin || unit.buffer + unit.len > end || unit.len == 0) std::abort();
    total += unit.len;
  }
  if (total != units.totalSize) std::abort();
  for (size_t i = 1; i < units.nalUnits.size(); ++i)
    if (units.nalUnits[i - 1].buffer + units.nalUnits[i - 1].len > units.nalUnits[i].buffer) std::abort();
  if (!units.nalUnits.empty() && units.nalUnits.back().buffer + units.nalUnits.back().len != end) std::abort();
  if (!rewrite || !ok) {
    // Nothing written without the rewrite, or when the rewrite is refused.
    if (buffer != original) std::abort();
    return 0;
  }
  if (units.nalUnits.empty()) return 0;
  // The rewritten bytes read back as exactly the listed units.
  const uint8_t* p = units.nalUnits.front().buffer - 4;
  for (const H26xUtilsFrameNALUnit& unit : units.nalUnits) {
    uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    if (p + 4 != unit.buffer || n != unit.len) std::abort();
    p += 4 + n;
  }
  if (p != end) std::abort();
  return 0;
}
