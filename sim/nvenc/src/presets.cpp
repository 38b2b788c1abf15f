// Presets of the stand-in and Annex B helpers. Every preset and tuning gives
// a complete configuration that differs from the others in fields a test can
// read (the constant QPs, reference counts, multi-pass and lookahead), so a
// test can tell which query's result a configuration came from.
#include <cstring>

#include "backend.h"

namespace simnvenc {

// Maps P1 to P7 onto 1 to 7 by comparing GUID bytes, so 0 is free to mean that nothing matched.
// fillPreset does not test for 0, so the caller has to.
int presetIndex(const GUID& p) {
  const GUID* presets[] = {&NV_ENC_PRESET_P1_GUID, &NV_ENC_PRESET_P2_GUID, &NV_ENC_PRESET_P3_GUID,
                           &NV_ENC_PRESET_P4_GUID, &NV_ENC_PRESET_P5_GUID, &NV_ENC_PRESET_P6_GUID,
                           &NV_ENC_PRESET_P7_GUID};
  // The bound has to equal the length of the array above.
  for (int i = 0; i < 7; ++i)
    if (std::memcmp(&p, presets[i], sizeof(GUID)) == 0) return i + 1;
  return 0;
}

void fillPreset(Codec codec, int preset, int tuning, NV_ENC_CONFIG& cfg) {
  // Clears leftovers from the caller's struct, so fields not assigned below read as zero. It has
  // to come before the codec branch, whose two configurations share one union.
  std::memset(&cfg, 0, sizeof(cfg));
  const bool lowLatency = tuning == NV_ENC_TUNING_INFO_LOW_LATENCY || tuning == NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  cfg.version = NV_ENC_CONFIG_VER;
  cfg.profileGUID = NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
  cfg.gopLength = 250;
  // 3 puts two B-frames between reference frames and 1 gives none. The B-frame reference mode
  // below is derived from this value.
  cfg.frameIntervalP = (!lowLatency && preset >= 3) ? 3 : 1;
  cfg.monoChromeEncoding = 0;
  cfg.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  cfg.mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;

  NV_ENC_RC_PARAMS& rc = cfg.rcParams;
  rc.version = NV_ENC_RC_PARAMS_VER;
  rc.rateControlMode = lowLatency ? NV_ENC_PARAMS_RC_CBR : NV_ENC_PARAMS_RC_VBR;
  // The QPs carry preset and tuning: intra 18 + preset + 10 x tuning.
  rc.constQP.qpIntra = static_cast<uint32_t>(18 + preset + 10 * tuning);
  // Since preset stays below 10, each preset and tuning pair gives its own QPs: preset 4 with
  // tuning 2 gives 42, 44 and 46.
  rc.constQP.qpInterP = static_cast<uint32_t>(20 + preset + 10 * tuning);
  rc.constQP.qpInterB = static_cast<uint32_t>(22 + preset + 10 * tuning);
  rc.averageBitRate = 5000000;
  rc.maxBitRate = 0;
  rc.vbvBufferSize = 0;
  rc.vbvInitialDelay = 0;
  rc.enableAQ = (tuning == NV_ENC_TUNING_INFO_HIGH_QUALITY && preset >= 5) ? 1 : 0;
  rc.aqStrength = static_cast<uint32_t>(preset);
  rc.multiPass = preset >= 4 ? NV_ENC_TWO_PASS_QUARTER_RESOLUTION : NV_ENC_MULTI_PASS_DISABLED;
  rc.enableLookahead = 0;
  rc.lookaheadDepth = 0;
  rc.lowDelayKeyFrameScale = static_cast<uint8_t>(tuning);

  if (codec == Codec::H264) {
    NV_ENC_CONFIG_H264& h = cfg.encodeCodecConfig.h264Config;
    h.level = NV_ENC_LEVEL_AUTOSELECT;
    h.idrPeriod = cfg.gopLength;
    h.outputAUD = 0;
    h.chromaFormatIDC = 1;
    h.maxNumRefFrames = static_cast<uint32_t>(preset);
    h.entropyCodingMode = (tuning == NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY) ? NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC
                                                                          : NV_ENC_H264_ENTROPY_CODING_MODE_CABAC;
    h.useBFramesAsRef = cfg.frameIntervalP > 1 ? NV_ENC_BFRAME_REF_MODE_MIDDLE : NV_ENC_BFRAME_REF_MODE_DISABLED;
    h.sliceMode = 0;
    h.sliceModeData = 0;
  } else {
    NV_ENC_CONFIG_HEVC& h = cfg.encodeCodecConfig.hevcConfig;
    h.level = NV_ENC_LEVEL_AUTOSELECT;
    h.tier = NV_ENC_TIER_HEVC_MAIN;
    h.minCUSize = NV_ENC_HEVC_CUSIZE_8x8;
    h.maxCUSize = preset >= 5 ? NV_ENC_HEVC_CUSIZE_64x64 : NV_ENC_HEVC_CUSIZE_32x32;
    h.idrPeriod = cfg.gopLength;
    h.chromaFormatIDC = 1;
    h.pixelBitDepthMinus8 = 0;
    h.maxNumRefFramesInDPB = static_cast<uint32_t>(preset);
    h.useBFramesAsRef = cfg.frameIntervalP > 1 ? NV_ENC_BFRAME_REF_MODE_MIDDLE : NV_ENC_BFRAME_REF_MODE_DISABLED;
    h.sliceMode = 0;
    h.sliceModeData = 0;
  }
}

// Returns copies of the NAL units without their start codes. Bytes before the first start code are
// dropped, and input with no start code gives an empty list.
std::vector<std::vector<uint8_t>> splitNals(const uint8_t* d, size_t n) {
  std::vector<std::vector<uint8_t>> nals;
  size_t i = 0;
  // Checks the remaining length before reading, and sets len only on a match.
  auto startCode = [&](size_t at, size_t* len) {
    if (at + 3 <= n && d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1) {
      *len = 3;
      return true;
    }
    if (at + 4 <= n && d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 0 && d[at + 3] == 1) {
      *len = 4;
      return true;
    }
    return false;
  };
  size_t len = 0;
  while (i < n && !startCode(i, &len)) ++i;
  // Here i sits on a start code and len holds its length from the scan that found it, so every
  // pass moves forward.
  while (i < n) {
    i += len;
    size_t begin = i;
    while (i < n && !startCode(i, &len)) ++i;
    // With 65 AA 00 00 00 00 01, the scan stops at the second zero, where the four-byte code
    // begins, and the trim drops the zero before it, leaving 65 AA. At the end of input, zeros are
    // kept.
    size_t end = i;
    // Trailing zero bytes belong to the next start code.
    while (end > begin && d[end - 1] == 0 && i < n) --end;
    // Two adjacent start codes enclose nothing, so no empty unit is stored.
    if (end > begin) nals.emplace_back(d + begin, d + end);
  }
  return nals;
}

// Rewrites each start code as the four-byte form, so streams differing only in start code length
// or zero padding between units compare equal.
std::vector<uint8_t> normaliseStartCodes(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  // The extra 64 bytes only save reallocations, as three-byte codes grow by one; the vector can
  // still expand.
  out.reserve(size + 64);
  for (const auto& nal : splitNals(data, size)) {
    const uint8_t sc[4] = {0, 0, 0, 1};
    out.insert(out.end(), sc, sc + 4);
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

}  // namespace simnvenc
