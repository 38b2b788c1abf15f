/*
 * Turns frame rates into fractions, and H.264 access units into unit lists and AVC decoder
 * configuration records. Nothing is kept between calls: the splitter fills a caller-owned list
 * with pointers into the input buffer plus the positions of the parameter sets, and the record
 * functions work from that list. The input buffer must therefore stay alive and unchanged until
 * the record is written. Ask for the record's length first, since 0 means that nothing will be
 * written.
 */
#include "H264Utils.h"

#include <cmath>
#include <cstring>

namespace {

// The integer part of v taken modulo 2^32, without the undefined behaviour of
// converting an out-of-range double: values outside the 64-bit range give 0.
uint32_t integerPartU32(double v) {
  // Written as a negated range test so that NaN, which fails every comparison, also returns 0.
  if (!(v > -9.2e18 && v < 1.8e19)) return 0;
  if (v >= 0) return static_cast<uint32_t>(static_cast<uint64_t>(v));
  return static_cast<uint32_t>(static_cast<int64_t>(v));
}

// A parameter set goes into the record behind a 16-bit length.
constexpr uint32_t kMaxParameterSetLength = 0xFFFF;

bool recordWritable(const H264UtilsFrameNALUnits& u) {
  if (u.spsIndex < 0 || u.ppsIndex < 0) return false;
  if (static_cast<size_t>(u.spsIndex) >= u.units.size() || static_cast<size_t>(u.ppsIndex) >= u.units.size())
    return false;
  const H264UtilsFrameNALUnit& sps = u.units[u.spsIndex];
  const H264UtilsFrameNALUnit& pps = u.units[u.ppsIndex];
  // The record copies SPS bytes 1 to 3, so a shorter SPS would be read past its end; the upper
  // limits keep both lengths within their 16-bit fields.
  return sps.length >= 5 && sps.length <= kMaxParameterSetLength && pps.length <= kMaxParameterSetLength;
}

}  // namespace

H264Utils::H264Utils() = default;
H264Utils::~H264Utils() = default;

void H264Utils::convertFrameRate(double fps, uint32_t* num, uint32_t* den) {
  uint32_t n = integerPartU32(fps + 0.5);
  if (std::fabs(static_cast<double>(n) - fps) < 0.0001) {
    *num = n;
    *den = 1;
    return;
  }
  // For 29.97, m is 30 and k is 30000; fps * 1001 is 29999.97, so the result is 30000/1001. For
  // 12.5, k is 13000 against 12512.5, so it falls through to 125000/10000.
  uint32_t m = integerPartU32(fps * 1.001 + 0.5);
  uint32_t k = m * 1000u;
  if (std::fabs(static_cast<double>(k) - fps * 1001.0) < 10.0) {
    *num = k;
    *den = 1001;
    return;
  }
  *num = integerPartU32(fps * 10000.0 + 0.5);
  *den = 10000;
}

void H264Utils::breakH264FrameIntoNALUnits(uint8_t* buf, uint32_t len, H264UtilsFrameNALUnits& out) {
  out.frameType = 2;
  out.totalSize = 0;
  out.audIndex = out.spsIndex = out.ppsIndex = out.sliceIndex = -1;
  // The scan stops 5 bytes before the end, so every header byte and the AUD's
  // picture-type byte lie inside the buffer; shorter buffers hold no unit.
  if (buf == nullptr || len <= 5) return;
  uint32_t start = 0;
  bool open = false;
  uint32_t p = 0;
  // The last p is len - 6. Even a 4-byte code there puts the header at len - 2 and the byte after
  // it at len - 1.
  while (p < len - 5) {
    uint32_t codeLength = 0;
    if (buf[p] == 0 && buf[p + 1] == 0 && buf[p + 2] == 1)
      codeLength = 3;
    else if (buf[p] == 0 && buf[p + 1] == 0 && buf[p + 2] == 0 && buf[p + 3] == 1)
      codeLength = 4;
    if (codeLength == 0) {
      ++p;
      continue;
    }
    if (open) {
      // A unit's length is known only once the next start code is found. The reference must not be
      // used after push_back below, which may move the elements.
      H264UtilsFrameNALUnit& prev = out.units.back();
      prev.length = p - start;
      out.totalSize += prev.length;
    }
    start = p + codeLength;
    const int32_t index = static_cast<int32_t>(out.units.size());
    const uint32_t type = buf[start] & 31;
    out.units.push_back({buf + start, 0, type});
    open = true;
    bool slice = false;
    switch (type) {
      case 1:
        out.sliceIndex = index;
        slice = true;
        break;
      case 5:
        out.sliceIndex = index;
        // Runs after any access unit delimiter in front of the slice, so an IDR slice overrides
        // the type the delimiter gave.
        out.frameType = 1;
        slice = true;
        break;
      case 7:
        out.spsIndex = index;
        break;
      case 8:
        out.ppsIndex = index;
        break;
      case 9:
        out.audIndex = index;
        switch (buf[start + 1]) {
          case 0x10: out.frameType = 1; break;
          case 0x50: out.frameType = 3; break;
          case 0x30: out.frameType = 2; break;
          default: break;
        }
        break;
      default:
        break;
    }
    // Stopping here leaves further slices, with their start codes, inside this unit's length.
    if (slice) break;
    p = start + 1;
  }
  if (open) {
    H264UtilsFrameNALUnit& last = out.units.back();
    last.length = len - start;
    out.totalSize += last.length;
  }
}

uint32_t H264Utils::codecConfigInfoToAVCCLen(H264UtilsFrameNALUnits& units) {
  if (!recordWritable(units)) return 0;
  // Eight bytes precede the SPS and three more the PPS: an SPS of 25 and a PPS of 4 bytes give 40.
  return units.units[units.spsIndex].length + units.units[units.ppsIndex].length + 11;
}

void H264Utils::codecConfigInfoToAVCC(H264UtilsFrameNALUnits& units, uint8_t* out) {
  if (!recordWritable(units) || out == nullptr) return;
  const H264UtilsFrameNALUnit& sps = units.units[units.spsIndex];
  const H264UtilsFrameNALUnit& pps = units.units[units.ppsIndex];
  const uint32_t s = sps.length, q = pps.length;
  out[0] = 1;
  out[1] = sps.data[1];
  out[2] = sps.data[2];
  out[3] = sps.data[3];
  // Six reserved one bits, then 3 for "length size minus one", meaning 4-byte NAL lengths. The
  // next byte is three reserved one bits and an SPS count of 1.
  out[4] = 0xFF;
  out[5] = 0xE1;
  out[6] = static_cast<uint8_t>(s >> 8);
  out[7] = static_cast<uint8_t>(s);
  std::memcpy(out + 8, sps.data, s);
  out[8 + s] = 1;
  out[9 + s] = static_cast<uint8_t>(q >> 8);
  out[10 + s] = static_cast<uint8_t>(q);
  std::memcpy(out + 11 + s, pps.data, q);
}
