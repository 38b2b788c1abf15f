// H.264 helpers shared by the plug-ins: frame rate to fraction, splitting an
// access unit in start-code form into its NAL units, and the AVC decoder
// configuration record built from the SPS and PPS found that way.
#pragma once

#include <cstdint>
#include <vector>

// One NAL unit of an access unit; `data` points into the caller's buffer at the
// unit's header byte (just after its start code).
struct H264UtilsFrameNALUnit {
  uint8_t* data;
  uint32_t length;  // header byte up to the next start code or the buffer's end
  uint32_t type;    // nal_unit_type
};

struct H264UtilsFrameNALUnits {
  uint32_t frameType = 2;  // PluginVideoFrameType
  uint32_t totalSize = 0;  // sum of the unit lengths
  int32_t audIndex = -1;
  int32_t spsIndex = -1;   // the last SPS
  int32_t ppsIndex = -1;   // the last PPS
  int32_t sliceIndex = -1; // the first slice
  std::vector<H264UtilsFrameNALUnit> units;
};

class H264Utils {
 public:
  H264Utils();
  ~H264Utils();

  // Integral rates give n/1, NTSC-style rates (n*1000)/1001, anything else
  // a fraction over 10000. Always writes both.
  static void convertFrameRate(double fps, uint32_t* num, uint32_t* den);

  // Splits on 3- and 4-byte start codes up to the first slice, which runs to
  // the end of the buffer. `out.units` must be empty; the other fields are reset.
  static void breakH264FrameIntoNALUnits(uint8_t* buf, uint32_t len, H264UtilsFrameNALUnits& out);

  // Size of the record codecConfigInfoToAVCC writes: 0 when it writes nothing.
  static uint32_t codecConfigInfoToAVCCLen(H264UtilsFrameNALUnits& units);

  // One SPS, one PPS, 4-byte NAL lengths. `out` holds codecConfigInfoToAVCCLen bytes.
  static void codecConfigInfoToAVCC(H264UtilsFrameNALUnits& units, uint8_t* out);
};
