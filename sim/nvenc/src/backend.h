// Encoding backends of the NVENC stand-in. A backend receives pictures in
// display order and returns coded pictures in coding order; the session puts
// each coded picture into the next waiting bitstream buffer.
#pragma once

#include <nvEncodeAPI.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace simnvenc {

enum class Codec { H264, HEVC };

// One input picture, planar 4:2:0 with tight strides (w, w/2 rounded up).
struct Picture {
  uint64_t id = 0;  // submission number in the session
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  uint64_t inputTimeStamp = 0;
  uint64_t inputDuration = 0;
  uint32_t frameIdx = 0;
  bool forceIdr = false;
  bool forceIntra = false;
  bool outputSpsPps = false;
};

struct Coded {
  uint64_t id = 0;  // the Picture it came from
  std::vector<uint8_t> bytes;  // Annex B, 4-byte start codes
  NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_P;
  uint64_t outputTimeStamp = 0;
  uint64_t outputDuration = 0;
  uint32_t frameIdx = 0;
};

// The session's settings as the backend needs them.
struct Settings {
  Codec codec = Codec::H264;
  uint32_t width = 0, height = 0;
  uint32_t frameRateNum = 30, frameRateDen = 1;
  uint32_t gopLength = NVENC_INFINITE_GOPLENGTH;
  uint32_t idrPeriod = 0;  // 0: as gopLength
  int32_t frameIntervalP = 1;
  uint32_t lookaheadDepth = 0;  // frames held for lookahead (0 when off)
  bool outputAud = false;
  bool repeatSpsPps = false;
  NV_ENC_PARAMS_RC_MODE rcMode = NV_ENC_PARAMS_RC_VBR;
  uint32_t averageBitRate = 0, maxBitRate = 0, vbvBufferSize = 0;
  NV_ENC_QP constQP = {25, 27, 23};
  uint32_t presetIndex = 3;  // P1..P7
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool open(const Settings& settings, std::string& error) = 0;
  // Takes one picture; appends what became coded.
  virtual void submit(Picture&& picture, std::vector<Coded>& out) = 0;
  // End of stream: appends everything still held.
  virtual void flush(std::vector<Coded>& out) = 0;
  // New rates (and a new size no larger than the first).
  virtual bool reconfigure(const Settings& settings) = 0;
  // The current parameter sets.
  virtual std::vector<uint8_t> headers() = 0;
};

std::unique_ptr<Backend> makeSynthetic();
#ifdef SIM_NVENC_HAVE_X26X
std::unique_ptr<Backend> makeX264();
std::unique_ptr<Backend> makeX265();
#endif

// Rewrites an Annex B stream so that every NAL unit follows a 4-byte start code.
std::vector<uint8_t> normaliseStartCodes(const uint8_t* data, size_t size);
// Splits an Annex B stream into NAL units (without start codes).
std::vector<std::vector<uint8_t>> splitNals(const uint8_t* data, size_t size);

// Fills presetCfg for a codec, preset index 1..7 and tuning (0: none).
void fillPreset(Codec codec, int preset, int tuning, NV_ENC_CONFIG& cfg);
// 1..7 for NV_ENC_PRESET_P1_GUID..P7, 0 for anything else.
int presetIndex(const GUID& preset);

}  // namespace simnvenc
