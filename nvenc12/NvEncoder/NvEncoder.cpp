// NvEncoder: loading the NVENC function list, the encode session, its
// configuration, the buffer ring and the retrieval of packets.
#include "NvEncoder/NvEncoder.h"

#include <cstring>
#include <string>

// Exception texts name the throwing operation and this source file; the
// Windows build qualifies the operation with its class and writes the path
// with backslashes. Every throw stays on one line so that the line number is
// that of the throwing statement.
#ifdef _WIN32
#define NVENC_FN(name) "NvEncoder::" name
#define NVENC_SRC "nvenc12\\NvEncoder\\NvEncoder.cpp"
#else
#define NVENC_FN(name) name
#define NVENC_SRC "nvenc12/NvEncoder/NvEncoder.cpp"
#endif

#define NVENC_THROW(fn, message, status) \
  throw NVENCException::makeNVENCException(message, status, NVENC_FN(fn), NVENC_SRC, __LINE__)

// A tested call of a function-list entry: a missing entry fails as the call
// would with NV_ENC_ERR_INVALID_PTR; any status but success throws with the
// call's own text.
#define NVENC_API_CALL(fn, entry, args)                                                                        \
  do {                                                                                                         \
    NVENCSTATUS status_ = m_nvenc.entry ? m_nvenc.entry args : NV_ENC_ERR_INVALID_PTR;                          \
    if (status_ != NV_ENC_SUCCESS) NVENC_THROW(fn, "m_nvenc." #entry #args " returned error " + std::to_string(status_), status_); \
  } while (0)

// A call whose result the wrapper ignores; a missing entry is skipped.
#define NVENC_CALL_UNTESTED(entry, args) \
  do {                                   \
    if (m_nvenc.entry) (void)m_nvenc.entry args; \
  } while (0)

namespace {

// GUID is 4 + 2 + 2 + 8 bytes without padding, so comparing the bytes compares the values exactly.
bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// ARGB10 and ABGR10 are not counted here, so the bit-depth rules of CreateDefaultEncoderParams and
// CreateEncoder do not apply to them.
bool is10Bit(NV_ENC_BUFFER_FORMAT f) {
  return f == NV_ENC_BUFFER_FORMAT_YUV420_10BIT || f == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
}
bool is444(NV_ENC_BUFFER_FORMAT f) { return f == NV_ENC_BUFFER_FORMAT_YUV444 || f == NV_ENC_BUFFER_FORMAT_YUV444_10BIT; }

// Formats that keep a whole pixel in 4 bytes of a single plane. The plane arithmetic at the end
// gives them four bytes per pixel and no chroma plane.
bool isPacked(NV_ENC_BUFFER_FORMAT f) {
  return f == NV_ENC_BUFFER_FORMAT_ARGB || f == NV_ENC_BUFFER_FORMAT_ARGB10 || f == NV_ENC_BUFFER_FORMAT_AYUV ||
         f == NV_ENC_BUFFER_FORMAT_ABGR || f == NV_ENC_BUFFER_FORMAT_ABGR10;
}

}  // namespace

NVENCException NVENCException::makeNVENCException(const std::string& errorStr, NVENCSTATUS errorCode,
                                                  const std::string& functionName, const std::string& fileName,
                                                  int lineNo) {
  // Gives a text such as "LoadNvEncApi : message at path:123" with a line feed at its end. The
  // status is passed on separately, so a handler need not parse the text.
  std::string text = functionName + " : " + errorStr + " at " + fileName + ":" + std::to_string(lineNo) + "\n";
  return NVENCException(text, errorCode);
}

// ------------------------------------------------------------ construction

NvEncoder::NvEncoder(NV_ENC_DEVICE_TYPE deviceType, void* device, uint32_t width, uint32_t height,
                     NV_ENC_BUFFER_FORMAT format, uint32_t extraOutputDelay, bool motionEstimationOnly,
                     bool outputInVideoMemory, bool dx12Mode, bool /*containerFlag*/)
    : m_bMotionEstimationOnly(motionEstimationOnly),
      m_bOutputInVideoMemory(outputInVideoMemory),
      m_bDx12Mode(dx12Mode),
      m_nWidth(width),
      m_nHeight(height),
      m_eBufferFormat(format),
      m_pDevice(device),
      m_eDeviceType(deviceType),
      m_nExtraOutputDelay(extraOutputDelay),
      m_nMaxEncodeWidth(width),
      m_nMaxEncodeHeight(height) {
  // The function list has to be filled before anything else, because the session is opened through
  // it.
  LoadNvEncApi();
  // A null entry here means that the list was not filled. The session itself is opened through the
  // Ex entry below, which NVENC_API_CALL tests on its own.
  if (!m_nvenc.nvEncOpenEncodeSession) NVENC_THROW("NvEncoder", "EncodeAPI not found", NV_ENC_ERR_NO_ENCODE_DEVICE);

  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS encodeSessionExParams = {};
  encodeSessionExParams.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  encodeSessionExParams.deviceType = m_eDeviceType;
  encodeSessionExParams.device = m_pDevice;
  encodeSessionExParams.apiVersion = NVENCAPI_VERSION;
  void* hEncoder = nullptr;
  NVENC_API_CALL("NvEncoder", nvEncOpenEncodeSessionEx, (&encodeSessionExParams, &hEncoder));
  // Assigned only after the open succeeded: the other methods take a non-null m_hEncoder as proof
  // of an open session.
  m_hEncoder = hEncoder;
}

void NvEncoder::LoadNvEncApi() {
  uint32_t version = 0;
  NVENCSTATUS status = NvEncodeAPIGetMaxSupportedVersion(&version);
  if (status != NV_ENC_SUCCESS) NVENC_THROW("LoadNvEncApi", "NvEncodeAPIGetMaxSupportedVersion(&version) returned error " + std::to_string(status), status);
  // The major version sits above the low four bits, so a plain comparison orders by major and then
  // by minor version: 12.0 gives 192, 12.1 gives 193 and 13.0 gives 208.
  const uint32_t required = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;
  if (version < required) NVENC_THROW("LoadNvEncApi", "Current Driver Version does not support this NvEncodeAPI version, please upgrade driver", NV_ENC_ERR_INVALID_VERSION);

  // Zeroed so that an entry which the driver does not fill stays null. NVENC_API_CALL and
  // NVENC_CALL_UNTESTED rely on that test.
  std::memset(&m_nvenc, 0, sizeof(m_nvenc));
  m_nvenc.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  status = NvEncodeAPICreateInstance(&m_nvenc);
  if (status != NV_ENC_SUCCESS) NVENC_THROW("LoadNvEncApi", "NvEncodeAPICreateInstance(&m_nvenc) returned error " + std::to_string(status), status);
}

// This path does not call ReleaseInputBuffers; DestroyEncoder does, and has to run earlier if the
// input buffers are to be released. After it m_hEncoder is null and nothing is left to do here.
// Exceptions are swallowed because one that leaves a destructor ends the program.
NvEncoder::~NvEncoder() {
  try {
    DestroyHWEncoder();
  } catch (...) {
  }
}

// Input buffers go first, while the session handle is still valid. An exception from that step is
// swallowed so that the session is destroyed all the same. A second call returns at once because
// m_hEncoder is null by then.
void NvEncoder::DestroyEncoder() {
  if (!m_hEncoder) return;
  try {
    ReleaseInputBuffers();
  } catch (...) {
  }
  DestroyHWEncoder();
}

// Takes things down in the reverse order of their dependence: events and output buffers need the
// live handle, so the session goes last. The results of the calls are ignored, so that one failure
// does not keep the remaining objects alive.
void NvEncoder::DestroyHWEncoder() {
  if (!m_hEncoder) return;
#ifdef _WIN32
  for (void* event : m_vSlotEvents) {
    if (!event) continue;
    // In DX12 mode CreateEncoder creates the events without registering them, so they are only
    // closed.
    if (!m_bDx12Mode) {
      NV_ENC_EVENT_PARAMS eventParams = {};
      eventParams.version = NV_ENC_EVENT_PARAMS_VER;
      eventParams.completionEvent = event;
      NVENC_CALL_UNTESTED(nvEncUnregisterAsyncEvent, (m_hEncoder, &eventParams));
    }
    CloseHandle(event);
  }
  m_vSlotEvents.clear();
#endif
  // Follows the choice made in CreateEncoder: motion vector buffers, bitstream buffers, or neither
  // in DX12 mode. When the output stays in video memory the lists are empty and these calls do
  // nothing.
  if (m_bMotionEstimationOnly) {
    DestroyMVOutputBuffer();
  } else if (!m_bDx12Mode) {
    DestroyBitstreamBuffer();
  }
  NVENC_CALL_UNTESTED(nvEncDestroyEncoder, (m_hEncoder));
  m_hEncoder = nullptr;
  // Clearing the flag does not make the object usable again: CreateEncoder still refuses while
  // m_hEncoder is null.
  m_bEncoderInitialized = false;
}

void NvEncoder::DestroyBitstreamBuffer() {
  for (size_t i = 0; i < m_vBitstreamOutputs.size(); ++i) {
    NV_ENC_OUTPUT_PTR buffer = m_vBitstreamOutputs[i];
    // CreateEncoder fills the list with nulls before it creates the buffers, so a failure halfway
    // leaves null entries behind.
    if (!buffer) continue;
    // A buffer whose unlock failed earlier is unlocked before it goes.
    if (i < m_vPendingUnlock.size() && m_vPendingUnlock[i]) NVENC_CALL_UNTESTED(nvEncUnlockBitstream, (m_hEncoder, buffer));
    NVENC_CALL_UNTESTED(nvEncDestroyBitstreamBuffer, (m_hEncoder, buffer));
  }
  // Both lists are indexed by slot and are cleared together, so that no pending unlock refers to a
  // destroyed buffer.
  m_vBitstreamOutputs.clear();
  m_vPendingUnlock.clear();
}

void NvEncoder::DestroyMVOutputBuffer() {
  for (NV_ENC_OUTPUT_PTR buffer : m_vMotionVectorOutputs)
    if (buffer) NVENC_CALL_UNTESTED(nvEncDestroyMVBuffer, (m_hEncoder, buffer));
  m_vMotionVectorOutputs.clear();
}

uint32_t NvEncoder::GetFrameSize() const {
  // Bytes of one tightly packed picture, computed from the width and not from a pitch. NV12 at
  // 1920x1080 gives 1920 * (1080 + 540) = 3110400. The chroma rows are rounded up, so a height of
  // 5 counts 5 + 3 rows.
  const uint32_t w = m_nWidth, h = m_nHeight;
  switch (m_eBufferFormat) {
    case NV_ENC_BUFFER_FORMAT_NV12:
    case NV_ENC_BUFFER_FORMAT_YV12:
    case NV_ENC_BUFFER_FORMAT_IYUV:
      return w * (h + (h + 1) / 2);
    case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
      // Each 10-bit sample takes a 16-bit word, hence twice the 8-bit size.
      return 2 * w * (h + (h + 1) / 2);
    case NV_ENC_BUFFER_FORMAT_YUV444:
      return 3 * w * h;
    case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
      return 6 * w * h;
    case NV_ENC_BUFFER_FORMAT_ARGB:
    case NV_ENC_BUFFER_FORMAT_ARGB10:
    case NV_ENC_BUFFER_FORMAT_AYUV:
    case NV_ENC_BUFFER_FORMAT_ABGR:
    case NV_ENC_BUFFER_FORMAT_ABGR10:
      return 4 * w * h;
    default:
      NVENC_THROW("GetFrameSize", "Invalid Buffer format", NV_ENC_ERR_INVALID_PARAM);
  }
}

// ------------------------------------------------------------ configuration

void NvEncoder::CreateDefaultEncoderParams(NV_ENC_INITIALIZE_PARAMS* params, GUID codecGuid, GUID presetGuid) {
  if (!m_hEncoder) NVENC_THROW("CreateDefaultEncoderParams", "Encoder Initialization failed", NV_ENC_ERR_NO_ENCODE_DEVICE);
  if (params == nullptr || params->encodeConfig == nullptr) NVENC_THROW("CreateDefaultEncoderParams", "pInitializeParams and pInitializeParams->encodeConfig can't be NULL", NV_ENC_ERR_INVALID_PTR);

  // The pointer is saved because clearing params below would wipe it, and the caller's config
  // block is the one to be filled.
  NV_ENC_CONFIG* config = params->encodeConfig;
  std::memset(config, 0, sizeof(NV_ENC_CONFIG));
  std::memset(params, 0, sizeof(NV_ENC_INITIALIZE_PARAMS));
  params->encodeConfig = config;

  config->version = NV_ENC_CONFIG_VER;
  params->version = NV_ENC_INITIALIZE_PARAMS_VER;
  params->encodeGUID = codecGuid;
  params->presetGUID = presetGuid;
  params->encodeWidth = m_nWidth;
  params->encodeHeight = m_nHeight;
  params->darWidth = m_nWidth;
  params->darHeight = m_nHeight;
  params->frameRateNum = 30;
  params->frameRateDen = 1;
  // Leaves the choice of picture types to the encoder, so callers of EncodeFrame need not set one.
  params->enablePTD = 1;
  params->reportSliceOffsets = 0;
  params->enableSubFrameWrite = 0;
  params->maxEncodeWidth = m_nWidth;
  params->maxEncodeHeight = m_nHeight;
  params->enableMEOnlyMode = m_bMotionEstimationOnly;
  params->enableOutputInVidmem = m_bOutputInVideoMemory;
#ifdef _WIN32
  // Asynchronous completion is switched on only where the driver reports it for this codec.
  // WaitForCompletionEvent reads this flag later to decide whether there is an event to wait for.
  if (!m_bOutputInVideoMemory)
    params->enableEncodeAsync = static_cast<uint32_t>(GetCapabilityValue(codecGuid, NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT));
#endif

  // Both version fields have to be set before the call: NVENC checks the outer structure and the
  // config nested in it.
  NV_ENC_PRESET_CONFIG presetConfig = {};
  presetConfig.version = NV_ENC_PRESET_CONFIG_VER;
  presetConfig.presetCfg.version = NV_ENC_CONFIG_VER;
  if (!m_nvenc.nvEncGetEncodePresetConfig) NVENC_THROW("CreateDefaultEncoderParams", "m_nvenc.nvEncGetEncodePresetConfig(m_hEncoder, codecGuid, presetGuid, &presetConfig) returned error " + std::to_string(NV_ENC_ERR_INVALID_PTR), NV_ENC_ERR_INVALID_PTR);
  (void)m_nvenc.nvEncGetEncodePresetConfig(m_hEncoder, codecGuid, presetGuid, &presetConfig);
  std::memcpy(config, &presetConfig.presetCfg, sizeof(NV_ENC_CONFIG));

  // These three values last only in motion-estimation-only mode; otherwise the tuned preset copied
  // further down replaces the whole config.
  config->gopLength = NVENC_INFINITE_GOPLENGTH;
  config->frameIntervalP = 1;
  config->rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;

  if (m_bMotionEstimationOnly) {
    // These settings go into the encoder's own m_encodeConfig and not into the caller's config.
    // CreateEncoder starts from that member when it is given no config. The three QPs are those
    // for P, B and intra pictures.
    m_encodeConfig.version = NV_ENC_CONFIG_VER;
    m_encodeConfig.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
    m_encodeConfig.rcParams.constQP = {28, 31, 25};
  } else {
    params->tuningInfo = NV_ENC_TUNING_INFO_HIGH_QUALITY;
    NV_ENC_PRESET_CONFIG tunedConfig = {};
    tunedConfig.version = NV_ENC_PRESET_CONFIG_VER;
    tunedConfig.presetCfg.version = NV_ENC_CONFIG_VER;
    if (!m_nvenc.nvEncGetEncodePresetConfigEx) NVENC_THROW("CreateDefaultEncoderParams", "m_nvenc.nvEncGetEncodePresetConfigEx(m_hEncoder, codecGuid, presetGuid, params->tuningInfo, &presetConfig) returned error " + std::to_string(NV_ENC_ERR_INVALID_PTR), NV_ENC_ERR_INVALID_PTR);
    (void)m_nvenc.nvEncGetEncodePresetConfigEx(m_hEncoder, codecGuid, presetGuid, NV_ENC_TUNING_INFO_HIGH_QUALITY,
                                               &tunedConfig);
    // Overwrites everything in config, including the GOP length, the P interval and the rate
    // control mode set above. The idrPeriod below therefore follows the preset's own gopLength.
    std::memcpy(config, &tunedConfig.presetCfg, sizeof(NV_ENC_CONFIG));
  }

  // The codec settings come after the preset copies, which would erase them. Only the branch of
  // the chosen codec is written, because h264Config and hevcConfig share the same storage in a
  // union.
  if (sameGuid(params->encodeGUID, NV_ENC_CODEC_H264_GUID)) {
    if (is444(m_eBufferFormat)) config->encodeCodecConfig.h264Config.chromaFormatIDC = 3;
    config->encodeCodecConfig.h264Config.idrPeriod = config->gopLength;
  } else if (sameGuid(params->encodeGUID, NV_ENC_CODEC_HEVC_GUID)) {
    // The field holds the bit depth minus 8, so 10-bit input gives 2. CreateEncoder later refuses
    // a 10-bit HEVC format with another value here, and a 4:4:4 format whose chromaFormatIDC is
    // not 3.
    config->encodeCodecConfig.hevcConfig.pixelBitDepthMinus8 = is10Bit(m_eBufferFormat) ? 2 : 0;
    if (is444(m_eBufferFormat)) config->encodeCodecConfig.hevcConfig.chromaFormatIDC = 3;
    config->encodeCodecConfig.hevcConfig.idrPeriod = config->gopLength;
  }

  // NVENC uses this field only with the DX12 interface; in the other modes it stays zero.
  if (m_bDx12Mode) params->bufferFormat = m_eBufferFormat;
}

void NvEncoder::GetInitializeParams(NV_ENC_INITIALIZE_PARAMS* out) {
  if (!out || !out->encodeConfig) NVENC_THROW("GetInitializeParams", "Both pInitializeParams and pInitializeParams->encodeConfig can't be NULL", NV_ENC_ERR_INVALID_PTR);
  // The caller's config pointer is kept aside because the structure copy below overwrites it with
  // the address of m_encodeConfig.
  NV_ENC_CONFIG* config = out->encodeConfig;
  *config = m_encodeConfig;
  *out = m_initializeParams;
  // Puts the caller's own block back, so that later changes by the caller do not reach the
  // encoder's live configuration.
  out->encodeConfig = config;
}

int NvEncoder::GetCapabilityValue(GUID codec, NV_ENC_CAPS capability) {
  // Without a session the answer is 0, the same as for a capability that is not supported.
  if (!m_hEncoder) return 0;
  NV_ENC_CAPS_PARAM capsParam = {};
  capsParam.version = NV_ENC_CAPS_PARAM_VER;
  capsParam.capsToQuery = capability;
  int value = 0;
  // Only a missing entry throws. The status of the query is ignored, and value starts at 0.
  if (!m_nvenc.nvEncGetEncodeCaps) NVENC_THROW("GetCapabilityValue", "m_nvenc.nvEncGetEncodeCaps(m_hEncoder, codec, &capsParam, &value) returned error " + std::to_string(NV_ENC_ERR_INVALID_PTR), NV_ENC_ERR_INVALID_PTR);
  (void)m_nvenc.nvEncGetEncodeCaps(m_hEncoder, codec, &capsParam, &value);
  return value;
}

void NvEncoder::GetSequenceParams(std::vector<uint8_t>& out) {
  uint8_t spsppsData[1024] = {};
  uint32_t spsppsSize = 0;
  NV_ENC_SEQUENCE_PARAM_PAYLOAD payload = {};
  payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
  payload.inBufferSize = sizeof(spsppsData);
  payload.spsppsBuffer = spsppsData;
  // The driver reports the number of header bytes through this pointer, so spsppsSize has to
  // outlive the call.
  payload.outSPSPPSPayloadSize = &spsppsSize;
  NVENC_API_CALL("GetSequenceParams", nvEncGetSequenceParams, (m_hEncoder, &payload));
  // Bounds the copy by the local array, whatever size was reported. out is replaced only here, so
  // a failed call leaves its old contents.
  if (spsppsSize > sizeof(spsppsData)) spsppsSize = sizeof(spsppsData);
  out.assign(spsppsData, spsppsData + spsppsSize);
}

bool NvEncoder::Reconfigure(const NV_ENC_RECONFIGURE_PARAMS* pReconfigureParams) {
  if (!pReconfigureParams) NVENC_THROW("Reconfigure", "Invalid NV_ENC_RECONFIGURE_PARAMS ptr", NV_ENC_ERR_INVALID_PTR);
  // The input frames keep the size they were allocated with; a larger
  // picture would be read past their end.
  const NV_ENC_INITIALIZE_PARAMS& next = pReconfigureParams->reInitEncodeParams;
  // The allocated sizes are 0 until CreateEncoder has set them, and the test is skipped until
  // then. With frames allocated for 1920x1080, a change to 1280x720 passes, while a width of 2560,
  // or a maximum width of 2560, is refused before the session sees it.
  if (m_nAllocatedWidth != 0 && (next.encodeWidth > m_nAllocatedWidth || next.encodeHeight > m_nAllocatedHeight || next.maxEncodeWidth > m_nAllocatedWidth || next.maxEncodeHeight > m_nAllocatedHeight)) NVENC_THROW("Reconfigure", "Encode size exceeds the allocated input frames", NV_ENC_ERR_INVALID_PARAM);
  NVENC_API_CALL("Reconfigure", nvEncReconfigureEncoder, (m_hEncoder, const_cast<NV_ENC_RECONFIGURE_PARAMS*>(pReconfigureParams)));

  // The members follow only after the session accepted the change, so a refusal leaves them
  // describing the running encode. If next carries no config, the previous m_encodeConfig stays in
  // force.
  std::memcpy(&m_initializeParams, &next, sizeof(m_initializeParams));
  if (next.encodeConfig) std::memcpy(&m_encodeConfig, next.encodeConfig, sizeof(m_encodeConfig));
  // The encoder keeps its own copy of the configuration, not the caller's.
  m_initializeParams.encodeConfig = &m_encodeConfig;
  m_nWidth = m_initializeParams.encodeWidth;
  m_nHeight = m_initializeParams.encodeHeight;
  m_nMaxEncodeWidth = m_initializeParams.maxEncodeWidth;
  m_nMaxEncodeHeight = m_initializeParams.maxEncodeHeight;
  return true;
}

// ------------------------------------------------------------ buffers and resources

void NvEncoder::CreateEncoder(const NV_ENC_INITIALIZE_PARAMS* params) {
  // Initialises the opened session once and then builds what belongs to each slot of the ring:
  // events, output buffers, mappings and input frames. The checks up to the ring size run before
  // any member is written, so a call they refuse changes nothing.
  if (!m_hEncoder) NVENC_THROW("CreateEncoder", "Encoder Initialization failed", NV_ENC_ERR_NO_ENCODE_DEVICE);
  if (!params) NVENC_THROW("CreateEncoder", "Invalid NV_ENC_INITIALIZE_PARAMS ptr", NV_ENC_ERR_INVALID_PTR);
  // A second initialisation would register a second set of frames.
  if (m_bEncoderInitialized) NVENC_THROW("CreateEncoder", "Encoder already initialized", NV_ENC_ERR_INVALID_CALL);
  if (params->encodeWidth == 0 || params->encodeHeight == 0) NVENC_THROW("CreateEncoder", "Invalid encoder width and height", NV_ENC_ERR_INVALID_PARAM);

  const NV_ENC_CONFIG* config = params->encodeConfig;
  if (sameGuid(params->encodeGUID, NV_ENC_CODEC_H264_GUID)) {
    // H.264 input is limited to 8-bit YUV here; HEVC accepts 10 bits when the config says so.
    if (is10Bit(m_eBufferFormat)) NVENC_THROW("CreateEncoder", "10-bit format isn't supported by H264 encoder", NV_ENC_ERR_INVALID_PARAM);
    // A 4:4:4 format needs an explicit config with chromaFormatIDC 3. A null config is refused
    // too, because nothing would then tell the session about the chroma layout.
    if (m_eBufferFormat == NV_ENC_BUFFER_FORMAT_YUV444 && (!config || config->encodeCodecConfig.h264Config.chromaFormatIDC != 3)) NVENC_THROW("CreateEncoder", "Invalid ChromaFormatIDC", NV_ENC_ERR_INVALID_PARAM);
  } else if (sameGuid(params->encodeGUID, NV_ENC_CODEC_HEVC_GUID)) {
    if (is10Bit(m_eBufferFormat) && (!config || config->encodeCodecConfig.hevcConfig.pixelBitDepthMinus8 != 2)) NVENC_THROW("CreateEncoder", "Invalid PixelBitdepth", NV_ENC_ERR_INVALID_PARAM);
    if (is444(m_eBufferFormat) && (!config || config->encodeCodecConfig.hevcConfig.chromaFormatIDC != 3)) NVENC_THROW("CreateEncoder", "Invalid ChromaFormatIDC", NV_ENC_ERR_INVALID_PARAM);
  } else {
    NVENC_THROW("CreateEncoder", "Invalid codec guid", NV_ENC_ERR_INVALID_PARAM);
  }

  // Work on copies: nothing of the encoder changes until the session accepted them.
  NV_ENC_INITIALIZE_PARAMS initializeParams = *params;
  // The version is stamped here, so the value the caller left in the field does not matter.
  initializeParams.version = NV_ENC_INITIALIZE_PARAMS_VER;
  NV_ENC_CONFIG encodeConfig = m_encodeConfig;
  // A config from the caller wins. Otherwise the preset and tuning named in params supply it, or,
  // in motion-estimation-only mode, the encoder's stored config with constant QPs.
  if (config) {
    encodeConfig = *config;
    encodeConfig.version = NV_ENC_CONFIG_VER;
  } else {
    NV_ENC_PRESET_CONFIG presetConfig = {};
    presetConfig.version = NV_ENC_PRESET_CONFIG_VER;
    presetConfig.presetCfg.version = NV_ENC_CONFIG_VER;
    if (!m_bMotionEstimationOnly) {
      if (!m_nvenc.nvEncGetEncodePresetConfigEx) NVENC_THROW("CreateEncoder", "m_nvenc.nvEncGetEncodePresetConfigEx(m_hEncoder, params->encodeGUID, params->presetGUID, params->tuningInfo, &presetConfig) returned error " + std::to_string(NV_ENC_ERR_INVALID_PTR), NV_ENC_ERR_INVALID_PTR);
      (void)m_nvenc.nvEncGetEncodePresetConfigEx(m_hEncoder, params->encodeGUID, params->presetGUID,
                                                 params->tuningInfo, &presetConfig);
      encodeConfig = presetConfig.presetCfg;
    } else {
      encodeConfig.version = NV_ENC_CONFIG_VER;
      encodeConfig.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
      encodeConfig.rcParams.constQP = {28, 31, 25};
    }
  }

  // The ring: one slot per frame that the session may hold, plus the extra
  // delay. Computed in 64 bits and bounded before the session is initialised.
  const int64_t ring = static_cast<int64_t>(encodeConfig.frameIntervalP) +
                       static_cast<int64_t>(encodeConfig.rcParams.lookaheadDepth) +
                       static_cast<int64_t>(m_nExtraOutputDelay);
  // A P interval of 3, a lookahead of 8 and an extra delay of 3 give 14 slots. At least one slot
  // is required because slots are chosen by a modulo with this number, and a zero would divide by
  // zero.
  if (ring < 1 || ring > kMaxEncoderBuffers) NVENC_THROW("CreateEncoder", "Invalid number of encoder buffers", NV_ENC_ERR_INVALID_PARAM);

  // The members are filled first because the session is given m_initializeParams itself, with
  // encodeConfig pointing at m_encodeConfig. If the session refuses, the call throws while
  // m_bEncoderInitialized is still false, so CreateEncoder may be called again.
  m_initializeParams = initializeParams;
  m_encodeConfig = encodeConfig;
  m_initializeParams.encodeConfig = &m_encodeConfig;
  NVENC_API_CALL("CreateEncoder", nvEncInitializeEncoder, (m_hEncoder, &m_initializeParams));

  // Set right after the session accepted, before the buffers exist. If a later step throws, a
  // second CreateEncoder is refused and DestroyEncoder has to clear up the part that was built.
  m_bEncoderInitialized = true;
  m_nWidth = m_initializeParams.encodeWidth;
  m_nHeight = m_initializeParams.encodeHeight;
  m_nMaxEncodeWidth = m_initializeParams.maxEncodeWidth;
  m_nMaxEncodeHeight = m_initializeParams.maxEncodeHeight;

  m_nEncoderBuffer = static_cast<int32_t>(ring);
  // With 14 slots the lag is 13: after 14 submissions packet 0 is read, which frees slot 0 just
  // before picture 14 needs it. With one slot the lag is 0 and a packet is due right after its own
  // picture.
  m_nOutputLag = m_nEncoderBuffer - 1;

  if (!m_bOutputInVideoMemory) {
    // One event per slot. The entries stay null except on Windows, where the loop below fills
    // them.
    m_vSlotEvents.resize(static_cast<size_t>(m_nEncoderBuffer), nullptr);
#ifdef _WIN32
    for (size_t i = 0; i < m_vSlotEvents.size(); ++i) {
      // An auto-reset event that starts unsignalled: a successful wait consumes the signal, so the
      // event is ready when its slot comes round again.
      m_vSlotEvents[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      if (!m_bDx12Mode) {
        NV_ENC_EVENT_PARAMS eventParams = {};
        eventParams.version = NV_ENC_EVENT_PARAMS_VER;
        eventParams.completionEvent = m_vSlotEvents[i];
        if (!m_nvenc.nvEncRegisterAsyncEvent) NVENC_THROW("CreateEncoder", "m_nvenc.nvEncRegisterAsyncEvent(m_hEncoder, &eventParams) returned error " + std::to_string(NV_ENC_ERR_INVALID_PTR), NV_ENC_ERR_INVALID_PTR);
        (void)m_nvenc.nvEncRegisterAsyncEvent(m_hEncoder, &eventParams);
      }
    }
#endif
  }

  // A null entry means that the slot has no mapped input. Retrieval, recovery and teardown test
  // for it before they unmap.
  m_vMappedInputBuffers.resize(static_cast<size_t>(m_nEncoderBuffer), nullptr);

  if (m_bMotionEstimationOnly) {
    m_vMappedRefBuffers.resize(static_cast<size_t>(m_nEncoderBuffer), nullptr);
    if (!m_bOutputInVideoMemory) InitializeMVOutputBuffer();
  } else if (!m_bOutputInVideoMemory && !m_bDx12Mode) {
    // Sized before the buffers are created, because InitializeBitstreamBuffer writes by slot
    // index.
    m_vBitstreamOutputs.resize(static_cast<size_t>(m_nEncoderBuffer), nullptr);
    m_vPendingUnlock.resize(static_cast<size_t>(m_nEncoderBuffer), nullptr);
    InitializeBitstreamBuffer();
  }

  // Records the maximum size, not the current one, as the limit that Reconfigure tests against. A
  // later change may therefore grow the picture up to this size.
  m_nAllocatedWidth = m_nMaxEncodeWidth;
  m_nAllocatedHeight = m_nMaxEncodeHeight;
  // Comes last because resources can be registered only with an initialised session, and because
  // it needs the final ring size.
  AllocateInputBuffers(m_nEncoderBuffer);
}

void NvEncoder::InitializeBitstreamBuffer() {
  for (int32_t i = 0; i < m_nEncoderBuffer; ++i) {
    NV_ENC_CREATE_BITSTREAM_BUFFER createBitstreamBuffer = {};
    createBitstreamBuffer.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    NVENC_API_CALL("InitializeBitstreamBuffer", nvEncCreateBitstreamBuffer, (m_hEncoder, &createBitstreamBuffer));
    // Stored one by one, so a failure halfway leaves the earlier handles where
    // DestroyBitstreamBuffer finds them.
    m_vBitstreamOutputs[static_cast<size_t>(i)] = createBitstreamBuffer.bitstreamBuffer;
  }
}

void NvEncoder::InitializeMVOutputBuffer() {
  for (int32_t i = 0; i < m_nEncoderBuffer; ++i) {
    NV_ENC_CREATE_MV_BUFFER createMVBuffer = {};
    createMVBuffer.version = NV_ENC_CREATE_MV_BUFFER_VER;
    NVENC_API_CALL("InitializeMVOutputBuffer", nvEncCreateMVBuffer, (m_hEncoder, &createMVBuffer));
    // Appended and not indexed: the list holds only buffers that exist, and the position still
    // equals the slot.
    m_vMotionVectorOutputs.push_back(createMVBuffer.mvBuffer);
  }
}

void NvEncoder::RegisterInputResources(std::vector<void*> buffers, NV_ENC_INPUT_RESOURCE_TYPE type, int width,
                                       int height, int pitch, NV_ENC_BUFFER_FORMAT format, bool reference) {
  // The order of buffers decides the slots: the buffer at index i serves slot i when the list
  // starts empty. Registration and frame description are appended in pairs, so both lists keep the
  // same index. A failed registration throws and leaves the earlier pairs in place.
  for (void* buffer : buffers) {
    NV_ENC_REGISTERED_PTR registered =
        RegisterResource(buffer, type, width, height, pitch, format, NV_ENC_INPUT_IMAGE, nullptr);
    std::vector<uint32_t> offsets;
    GetChromaSubPlaneOffsets(format, static_cast<uint32_t>(pitch), static_cast<uint32_t>(height), offsets);
    NvEncInputFrame frame = {};
    frame.devicePtr = buffer;
    // A frame has room for two offsets. Formats with one chroma plane or none leave the rest at
    // zero, and chromaPlaneCount tells how many count.
    for (size_t i = 0; i < offsets.size() && i < 2; ++i) frame.chromaOffsets[i] = offsets[i];
    frame.chromaPlaneCount = GetNumChromaPlanes(format);
    frame.pitch = static_cast<uint32_t>(pitch);
    frame.chromaPitch = GetChromaPitch(format, static_cast<uint32_t>(pitch));
    frame.bufferFormat = format;
    frame.resourceType = type;
    // Reference pictures for motion estimation have lists of their own. MapResources takes the
    // input and the reference of a slot from the same index in both.
    if (reference) {
      m_vReferenceRegistrations.push_back(registered);
      m_vReferenceFrames.push_back(frame);
    } else {
      m_vInputRegistrations.push_back(registered);
      m_vInputFrames.push_back(frame);
    }
  }
}

NV_ENC_REGISTERED_PTR NvEncoder::RegisterResource(void* buffer, NV_ENC_INPUT_RESOURCE_TYPE type, int width,
                                                  int height, int pitch, NV_ENC_BUFFER_FORMAT format,
                                                  NV_ENC_BUFFER_USAGE usage, NV_ENC_FENCE_POINT_D3D12* fence) {
  // Only describes the buffer to the session and returns the handle. Nothing is stored here, so
  // the caller has to keep the handle in order to unregister it later.
  NV_ENC_REGISTER_RESOURCE registerResource = {};
  registerResource.version = NV_ENC_REGISTER_RESOURCE_VER;
  registerResource.resourceType = type;
  registerResource.resourceToRegister = buffer;
  registerResource.width = static_cast<uint32_t>(width);
  registerResource.height = static_cast<uint32_t>(height);
  registerResource.pitch = static_cast<uint32_t>(pitch);
  registerResource.bufferFormat = format;
  registerResource.bufferUsage = usage;
  registerResource.pInputFencePoint = fence;
  NVENC_API_CALL("RegisterResource", nvEncRegisterResource, (m_hEncoder, &registerResource));
  return registerResource.registeredResource;
}

void NvEncoder::UnregisterInputResources() {
  // Pictures still in flight are finished and read first, because the encoder may still be using
  // their inputs. After that mappings go before registrations: a resource has to be unmapped
  // before it is unregistered.
  FlushEncoder();
  if (m_bMotionEstimationOnly) {
    for (NV_ENC_INPUT_PTR mapped : m_vMappedRefBuffers)
      if (mapped) NVENC_CALL_UNTESTED(nvEncUnmapInputResource, (m_hEncoder, mapped));
  }
  // Cleared in every mode; outside motion-estimation-only mode CreateEncoder leaves it empty.
  m_vMappedRefBuffers.clear();
  for (NV_ENC_INPUT_PTR mapped : m_vMappedInputBuffers)
    if (mapped) NVENC_CALL_UNTESTED(nvEncUnmapInputResource, (m_hEncoder, mapped));
  m_vMappedInputBuffers.clear();
  for (NV_ENC_REGISTERED_PTR registered : m_vInputRegistrations)
    if (registered) NVENC_CALL_UNTESTED(nvEncUnregisterResource, (m_hEncoder, registered));
  m_vInputRegistrations.clear();
  for (NV_ENC_REGISTERED_PTR registered : m_vReferenceRegistrations)
    if (registered) NVENC_CALL_UNTESTED(nvEncUnregisterResource, (m_hEncoder, registered));
  m_vReferenceRegistrations.clear();
}

void NvEncoder::MapResources(uint32_t slot) {
  // Maps the slot's registered input for one picture. GetEncodedPacket unmaps it once the packet
  // has been read, and EncodeFrame does so when the submission fails.
  NV_ENC_MAP_INPUT_RESOURCE mapInputResource = {};
  mapInputResource.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  // A ring left part-built by a failed CreateEncoder has slots without a
  // registration: the session refuses the null handle instead.
  mapInputResource.registeredResource = slot < m_vInputRegistrations.size() ? m_vInputRegistrations[slot] : nullptr;
  NVENC_API_CALL("MapResources", nvEncMapInputResource, (m_hEncoder, &mapInputResource));
  // Stored only after the call succeeded, so a failed mapping leaves nothing for others to unmap.
  m_vMappedInputBuffers[slot] = mapInputResource.mappedResource;

  if (m_bMotionEstimationOnly) {
    // The same structure serves for the second call; only the resource to map changes.
    mapInputResource.registeredResource =
        slot < m_vReferenceRegistrations.size() ? m_vReferenceRegistrations[slot] : nullptr;
    try {
      NVENC_API_CALL("MapResources", nvEncMapInputResource, (m_hEncoder, &mapInputResource));
    } catch (...) {
      // The input of this slot was mapped above: undo it.
      NVENC_CALL_UNTESTED(nvEncUnmapInputResource, (m_hEncoder, m_vMappedInputBuffers[slot]));
      m_vMappedInputBuffers[slot] = nullptr;
      // The original exception goes on, so the caller sees the failure of the reference mapping
      // and not the result of the undo.
      throw;
    }
    m_vMappedRefBuffers[slot] = mapInputResource.mappedResource;
  }
}

// ------------------------------------------------------------ encoding and retrieval

const NvEncInputFrame* NvEncoder::GetNextInputFrame() {
  // Returns null until exactly one frame per slot is registered. The frame belongs to the next
  // submission: fill it, then call EncodeFrame. Repeated calls return the same frame until a
  // submission is accepted.
  if (m_nEncoderBuffer <= 0 || m_vInputFrames.size() != static_cast<size_t>(m_nEncoderBuffer)) return nullptr;
  return &m_vInputFrames[static_cast<size_t>(m_iSubmitted % m_nEncoderBuffer)];
}

const NvEncInputFrame* NvEncoder::GetNextReferenceFrame() {
  // Follows the same index as GetNextInputFrame, so the two results form the pair that
  // RunMotionEstimation will use.
  if (m_nEncoderBuffer <= 0 || m_vReferenceFrames.size() != static_cast<size_t>(m_nEncoderBuffer)) return nullptr;
  return &m_vReferenceFrames[static_cast<size_t>(m_iSubmitted % m_nEncoderBuffer)];
}

// After a normal retrieval the slot's entries are null and nothing happens here. After a failed
// one it finishes the clean-up; if that fails again it throws before the slot is mapped, so no new
// picture is submitted on it.
void NvEncoder::RecoverSlot(uint32_t slot) {
  // An unlock that failed is retried before the buffer takes a new picture.
  if (slot < m_vPendingUnlock.size() && m_vPendingUnlock[slot]) {
    NV_ENC_OUTPUT_PTR buffer = m_vPendingUnlock[slot];
    NVENC_API_CALL("EncodeFrame", nvEncUnlockBitstream, (m_hEncoder, buffer));
    // Cleared only after success, so a retry that throws leaves the handle for the next attempt.
    m_vPendingUnlock[slot] = nullptr;
  }
  // So is an unmap: the slot is mapped afresh for every picture.
  if (slot < m_vMappedInputBuffers.size() && m_vMappedInputBuffers[slot]) {
    NVENC_API_CALL("EncodeFrame", nvEncUnmapInputResource, (m_hEncoder, m_vMappedInputBuffers[slot]));
    m_vMappedInputBuffers[slot] = nullptr;
  }
  if (m_bMotionEstimationOnly && slot < m_vMappedRefBuffers.size() && m_vMappedRefBuffers[slot]) {
    NVENC_API_CALL("EncodeFrame", nvEncUnmapInputResource, (m_hEncoder, m_vMappedRefBuffers[slot]));
    m_vMappedRefBuffers[slot] = nullptr;
  }
}

// Submits the current input frame and returns the packets that are due. packets is emptied first,
// while records is only appended to: a caller that pairs the two by index has to pass an empty
// records.
void NvEncoder::EncodeFrame(std::vector<std::vector<uint8_t>>& packets, std::vector<NV_ENC_LOCK_BITSTREAM>& records,
                            NV_ENC_PIC_PARAMS* picParams) {
  packets.clear();
  if (!IsEncoderReady()) NVENC_THROW("EncodeFrame", "Encoder device not found", NV_ENC_ERR_NO_ENCODE_DEVICE);

  // A retrieval that failed earlier is retried first: the slot about to be
  // used may still hold a packet nobody has read.
  GetEncodedPacket(m_vBitstreamOutputs, packets, records, true);

  // With 4 slots and 9 pictures submitted so far, this is slot 1. GetNextInputFrame used the same
  // count, so it is the frame the caller has just filled.
  const uint32_t slot = static_cast<uint32_t>(m_iSubmitted % m_nEncoderBuffer);
  // Recovery has to come before mapping, because MapResources overwrites the slot's entry and a
  // handle left there would be lost.
  RecoverSlot(slot);
  MapResources(slot);
  NVENCSTATUS status = DoEncode(m_vMappedInputBuffers[slot], m_vBitstreamOutputs[slot], picParams);
  // NV_ENC_ERR_NEED_MORE_INPUT is not a failure: the encoder took the picture but needs later ones
  // before it can produce output. The picture keeps its slot and counts as submitted.
  if (status == NV_ENC_SUCCESS || status == NV_ENC_ERR_NEED_MORE_INPUT) {
    // Advanced before the retrieval, which derives the number of due packets from it.
    m_iSubmitted++;
    GetEncodedPacket(m_vBitstreamOutputs, packets, records, true);
  } else {
    // Nothing was submitted: the slot's input goes back unmapped.
    NVENC_CALL_UNTESTED(nvEncUnmapInputResource, (m_hEncoder, m_vMappedInputBuffers[slot]));
    // m_iSubmitted has not moved, so the next call uses this slot and the same input frame again.
    m_vMappedInputBuffers[slot] = nullptr;
    NVENC_THROW("EncodeFrame", "nvEncEncodePicture API failed", status);
  }
}

// Ends the stream and reads what is left without the usual lag. With 4 slots and 10 pictures
// submitted, packets 0 to 6 have been read by then and 7, 8 and 9 come out here.
void NvEncoder::EndEncode(std::vector<std::vector<uint8_t>>& packets, std::vector<NV_ENC_LOCK_BITSTREAM>& records) {
  packets.clear();
  if (!IsEncoderReady()) NVENC_THROW("EndEncode", "Encoder device not initialized", NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  // The end-of-stream mark has to go first: without it the encoder could keep waiting for further
  // pictures, and the blocking lock would wait for output that is not produced.
  SendEOS();
  GetEncodedPacket(m_vBitstreamOutputs, packets, records, false);
}

// Works on a copy, so the caller's structure stays unchanged. Flags such as a forced IDR pass
// through, while size, buffers, format and event are overwritten with those of the slot.
NVENCSTATUS NvEncoder::DoEncode(NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR output, NV_ENC_PIC_PARAMS* picParams) {
  NV_ENC_PIC_PARAMS local = {};
  if (picParams) local = *picParams;
  local.version = NV_ENC_PIC_PARAMS_VER;
  local.inputWidth = m_nWidth;
  local.inputHeight = m_nHeight;
  local.inputBuffer = input;
  local.outputBitstream = output;
  local.bufferFmt = m_eBufferFormat;
  local.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  // The event has to be that of the submitted slot: GetEncodedPacket later waits on the event with
  // the same index.
  local.completionEvent = SlotEvent(m_iSubmitted % m_nEncoderBuffer);
  // The status is returned and not thrown, because EncodeFrame has to tell a request for more
  // input from a failure and undo the mapping after one.
  if (!m_nvenc.nvEncEncodePicture) return NV_ENC_ERR_INVALID_PTR;
  return m_nvenc.nvEncEncodePicture(m_hEncoder, &local);
}

void NvEncoder::SendEOS() {
  // An end of stream carries no picture: the input and output pointers stay null and m_iSubmitted
  // does not change.
  NV_ENC_PIC_PARAMS picParams = {};
  picParams.version = NV_ENC_PIC_PARAMS_VER;
  picParams.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
  picParams.completionEvent = SlotEvent(m_iSubmitted % m_nEncoderBuffer);
  NVENC_API_CALL("SendEOS", nvEncEncodePicture, (m_hEncoder, &picParams));
}

// Reads packets in the order of submission, from m_iGot up to the limit. Each slot is waited for,
// locked, copied, unlocked and unmapped, in that order. It also serves motion vectors, with their
// buffers passed as outputs.
void NvEncoder::GetEncodedPacket(std::vector<NV_ENC_OUTPUT_PTR>& outputs, std::vector<std::vector<uint8_t>>& packets,
                                 std::vector<NV_ENC_LOCK_BITSTREAM>& records, bool applyDelay) {
  // Packets already in the list (retried retrievals) stay in front.
  size_t i = packets.size();
  // With 4 slots the lag is 3: after 3 submissions the limit is 0 and nothing is read; after 4 it
  // is 1 and packet 0 comes out. Before that the limit is negative, which the signed type allows,
  // and the loop does not run.
  const int64_t end = applyDelay ? m_iSubmitted - m_nOutputLag : m_iSubmitted;
  while (m_iGot < end) {
    const size_t slot = static_cast<size_t>(m_iGot % m_nEncoderBuffer);
    WaitForCompletionEvent(static_cast<int32_t>(slot));

    NV_ENC_LOCK_BITSTREAM lockBitstreamData = {};
    lockBitstreamData.version = NV_ENC_LOCK_BITSTREAM_VER;
    lockBitstreamData.outputBitstream = outputs[slot];
    // The lock blocks until the packet is complete, so it is also what waits in synchronous mode.
    lockBitstreamData.doNotWait = 0;
    NVENC_API_CALL("GetEncodedPacket", nvEncLockBitstream, (m_hEncoder, &lockBitstreamData));

    // This memory belongs to the driver and is valid only until the unlock below, so the bytes are
    // copied out first.
    const uint8_t* data = static_cast<const uint8_t*>(lockBitstreamData.bitstreamBufferPtr);
    if (packets.size() < i + 1) packets.resize(i + 1);
    if (data)
      packets[i].assign(data, data + lockBitstreamData.bitstreamSizeInBytes);
    else
      packets[i].clear();
    // The record keeps the size, picture type and timestamps for the caller. Its
    // bitstreamBufferPtr is no longer valid once the buffer is unlocked.
    records.push_back(lockBitstreamData);
    i++;
    // The packet is out: the slot counts as retrieved whatever happens to
    // the unlock and unmap below, so it is never delivered twice.
    m_iGot++;

    // An unlock or unmap that fails is retried before the slot is used again.
    NVENCSTATUS status = m_nvenc.nvEncUnlockBitstream
                             ? m_nvenc.nvEncUnlockBitstream(m_hEncoder, lockBitstreamData.outputBitstream)
                             : NV_ENC_ERR_INVALID_PTR;
    // The throw skips the unmaps below; their entries stay set, and RecoverSlot handles both the
    // unlock and the unmaps before the slot is used again.
    if (status != NV_ENC_SUCCESS) {
      // In motion-estimation-only mode the pending list is empty, so the index has to be tested.
      if (slot < m_vPendingUnlock.size()) m_vPendingUnlock[slot] = lockBitstreamData.outputBitstream;
      NVENC_THROW("GetEncodedPacket", "m_nvenc.nvEncUnlockBitstream(m_hEncoder, lockBitstreamData.outputBitstream) returned error " + std::to_string(status), status);
    }
    if (m_vMappedInputBuffers[slot]) {
      status = m_nvenc.nvEncUnmapInputResource ? m_nvenc.nvEncUnmapInputResource(m_hEncoder, m_vMappedInputBuffers[slot])
                                               : NV_ENC_ERR_INVALID_PTR;
      // The entry is cleared only after success: a handle that is still set tells RecoverSlot to
      // try again.
      if (status != NV_ENC_SUCCESS) NVENC_THROW("GetEncodedPacket", "m_nvenc.nvEncUnmapInputResource(m_hEncoder, m_vMappedInputBuffers[m_iGot % m_nEncoderBuffer]) returned error " + std::to_string(status), status);
      m_vMappedInputBuffers[slot] = nullptr;
    }
    if (m_bMotionEstimationOnly && m_vMappedRefBuffers[slot]) {
      status = m_nvenc.nvEncUnmapInputResource ? m_nvenc.nvEncUnmapInputResource(m_hEncoder, m_vMappedRefBuffers[slot])
                                               : NV_ENC_ERR_INVALID_PTR;
      if (status != NV_ENC_SUCCESS) NVENC_THROW("GetEncodedPacket", "m_nvenc.nvEncUnmapInputResource(m_hEncoder, m_vMappedRefBuffers[m_iGot % m_nEncoderBuffer]) returned error " + std::to_string(status), status);
      m_vMappedRefBuffers[slot] = nullptr;
    }
  }
}

void NvEncoder::FlushEncoder() {
  // There are no bitstream buffers to drain in these modes.
  if (m_bMotionEstimationOnly || m_bOutputInVideoMemory) return;
  try {
    // The packets read here are dropped: the purpose is to let the encoder finish with its inputs.
    // Errors are swallowed so that UnregisterInputResources can go on, even when the encoder was
    // not initialised.
    std::vector<std::vector<uint8_t>> packets;
    std::vector<NV_ENC_LOCK_BITSTREAM> records;
    EndEncode(packets, records);
  } catch (...) {
  }
}

void NvEncoder::WaitForCompletionEvent(int32_t slot) {
#ifdef _WIN32
  // GetInitializeParams refuses a null config pointer, so a local block is supplied although only
  // the asynchronous flag is needed.
  NV_ENC_CONFIG config = {};
  NV_ENC_INITIALIZE_PARAMS params = {};
  params.encodeConfig = &config;
  GetInitializeParams(&params);
  // In synchronous mode there is nothing to wait for here; nvEncLockBitstream does the waiting.
  if (params.enableEncodeAsync == 0) return;
  if (slot < 0 || static_cast<size_t>(slot) >= m_vSlotEvents.size()) return;
  // A time-out returns normally: the blocking lock that follows waits.
  if (WaitForSingleObject(m_vSlotEvents[static_cast<size_t>(slot)], 20000) == WAIT_FAILED) NVENC_THROW("WaitForCompletionEvent", "Failed to encode frame", NV_ENC_ERR_GENERIC);
#else
  (void)slot;
#endif
}

// ------------------------------------------------------------ motion estimation only

NVENCSTATUS NvEncoder::DoMotionEstimation(NV_ENC_INPUT_PTR input, NV_ENC_INPUT_PTR reference,
                                          NV_ENC_OUTPUT_PTR mvBuffer) {
  // Compares the input with the reference picture and has the vectors written to mvBuffer. The
  // status is returned so that RunMotionEstimation can unmap both pictures after a failure.
  NV_ENC_MEONLY_PARAMS meParams = {};
  meParams.version = NV_ENC_MEONLY_PARAMS_VER;
  meParams.inputBuffer = input;
  meParams.referenceFrame = reference;
  meParams.inputWidth = m_nWidth;
  meParams.inputHeight = m_nHeight;
  meParams.mvBuffer = mvBuffer;
  meParams.completionEvent = SlotEvent(m_iSubmitted % m_nEncoderBuffer);
  if (!m_nvenc.nvEncRunMotionEstimationOnly) return NV_ENC_ERR_INVALID_PTR;
  return m_nvenc.nvEncRunMotionEstimationOnly(m_hEncoder, &meParams);
}

void NvEncoder::RunMotionEstimation(std::vector<uint8_t>& motionVectors, std::vector<NV_ENC_LOCK_BITSTREAM>& records) {
  // Submits one pair of pictures and returns its vectors in the same call.
  if (!m_hEncoder || m_nEncoderBuffer <= 0) NVENC_THROW("RunMotionEstimation", "Encoder Initialization failed", NV_ENC_ERR_NO_ENCODE_DEVICE);
  const uint32_t slot = static_cast<uint32_t>(m_iSubmitted % m_nEncoderBuffer);
  RecoverSlot(slot);
  MapResources(slot);
  NVENCSTATUS status = DoMotionEstimation(m_vMappedInputBuffers[slot], m_vMappedRefBuffers[slot],
                                          m_vMotionVectorOutputs[slot]);
  if (status != NV_ENC_SUCCESS) {
    // Undoes both mappings of MapResources. Their results are ignored, so the exception reports
    // the status of the estimation itself.
    NVENC_CALL_UNTESTED(nvEncUnmapInputResource, (m_hEncoder, m_vMappedInputBuffers[slot]));
    NVENC_CALL_UNTESTED(nvEncUnmapInputResource, (m_hEncoder, m_vMappedRefBuffers[slot]));
    m_vMappedInputBuffers[slot] = nullptr;
    m_vMappedRefBuffers[slot] = nullptr;
    NVENC_THROW("RunMotionEstimation", "nvEncEncodePicture API failed", status);
  }
  m_iSubmitted++;
  std::vector<std::vector<uint8_t>> packets;
  GetEncodedPacket(m_vMotionVectorOutputs, packets, records, true);
  // One slot gives a lag of 0, so each successful call yields its own result. With a longer ring
  // the first call finds no packet due and throws here, after the pair has been submitted.
  if (packets.size() != 1) NVENC_THROW("RunMotionEstimation", "GetEncodedPacket() doesn't return one (and only one) MVData", NV_ENC_ERR_GENERIC);
  motionVectors = packets[0];
}

// ------------------------------------------------------------ plane arithmetic

uint32_t NvEncoder::GetWidthInBytes(NV_ENC_BUFFER_FORMAT format, uint32_t width) {
  // Bytes of visible pixels in one row of the first plane, without pitch padding. A width of 1920
  // gives 1920 for NV12, 3840 for the 10-bit formats with their 16-bit samples, and 7680 for the
  // packed ones.
  switch (format) {
    case NV_ENC_BUFFER_FORMAT_NV12:
    case NV_ENC_BUFFER_FORMAT_YV12:
    case NV_ENC_BUFFER_FORMAT_IYUV:
    case NV_ENC_BUFFER_FORMAT_YUV444:
      return width;
    case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
    case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
      return width * 2;
    default:
      if (isPacked(format)) return width * 4;
      NVENC_THROW("GetWidthInBytes", "Invalid Buffer format", NV_ENC_ERR_INVALID_PARAM);
  }
}

// NV12 and 10-bit 4:2:0 interleave both chroma components in one plane; the planar formats keep
// them apart. RegisterInputResources stores this number so that users of a frame know how many
// offsets are valid.
uint32_t NvEncoder::GetNumChromaPlanes(NV_ENC_BUFFER_FORMAT format) {
  switch (format) {
    case NV_ENC_BUFFER_FORMAT_NV12:
    case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
      return 1;
    case NV_ENC_BUFFER_FORMAT_YV12:
    case NV_ENC_BUFFER_FORMAT_IYUV:
    case NV_ENC_BUFFER_FORMAT_YUV444:
    case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
      return 2;
    default:
      if (isPacked(format)) return 0;
      NVENC_THROW("GetNumChromaPlanes", "Invalid Buffer format", NV_ENC_ERR_INVALID_PARAM);
  }
}

// An interleaved chroma row has half as many samples per component but two components, so it needs
// the full luma pitch. Separate 4:2:0 planes take half, rounded up: a pitch of 2049 gives 1025.
uint32_t NvEncoder::GetChromaPitch(NV_ENC_BUFFER_FORMAT format, uint32_t pitch) {
  switch (format) {
    case NV_ENC_BUFFER_FORMAT_NV12:
    case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
    case NV_ENC_BUFFER_FORMAT_YUV444:
    case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
      return pitch;
    case NV_ENC_BUFFER_FORMAT_YV12:
    case NV_ENC_BUFFER_FORMAT_IYUV:
      return (pitch + 1) / 2;
    default:
      if (isPacked(format)) return 0;
      NVENC_THROW("GetChromaPitch", "Invalid Buffer format", NV_ENC_ERR_INVALID_PARAM);
  }
}

// The number of chroma rows. 4:2:0 halves them and rounds up, so 1081 luma rows have 541 chroma
// rows; 4:4:4 keeps the luma height.
uint32_t NvEncoder::GetChromaHeight(NV_ENC_BUFFER_FORMAT format, uint32_t height) {
  switch (format) {
    case NV_ENC_BUFFER_FORMAT_NV12:
    case NV_ENC_BUFFER_FORMAT_YV12:
    case NV_ENC_BUFFER_FORMAT_IYUV:
    case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
      return (height + 1) / 2;
    case NV_ENC_BUFFER_FORMAT_YUV444:
    case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
      return height;
    default:
      if (isPacked(format)) return 0;
      NVENC_THROW("GetChromaHeight", "Invalid Buffer format", NV_ENC_ERR_INVALID_PARAM);
  }
}

// The bytes to copy per chroma row, as opposed to the distance between rows that GetChromaPitch
// gives. For IYUV a width of 1921 gives 961.
uint32_t NvEncoder::GetChromaWidthInBytes(NV_ENC_BUFFER_FORMAT format, uint32_t width) {
  switch (format) {
    case NV_ENC_BUFFER_FORMAT_NV12:
    case NV_ENC_BUFFER_FORMAT_YUV444:
      return width;
    case NV_ENC_BUFFER_FORMAT_YV12:
    case NV_ENC_BUFFER_FORMAT_IYUV:
      return (width + 1) / 2;
    case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
    case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
      // In 10-bit 4:2:0 a row holds half as many sample pairs as pixels, at 4 bytes a pair, which
      // makes 2 * width. In 4:4:4 each plane has one 2-byte sample per pixel, with the same
      // result.
      return 2 * width;
    default:
      if (isPacked(format)) return 0;
      NVENC_THROW("GetChromaWidthInBytes", "Invalid Buffer format", NV_ENC_ERR_INVALID_PARAM);
  }
}

// Byte offsets of the chroma planes from the start of the buffer, with the planes lying directly
// behind each other. height therefore has to be the allocated height; with a smaller visible
// height the offsets would point into the luma plane.
void NvEncoder::GetChromaSubPlaneOffsets(NV_ENC_BUFFER_FORMAT format, uint32_t pitch, uint32_t height,
                                         std::vector<uint32_t>& offsets) {
  offsets.clear();
  switch (format) {
    case NV_ENC_BUFFER_FORMAT_NV12:
    case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
      offsets.push_back(pitch * height);
      return;
    case NV_ENC_BUFFER_FORMAT_YV12:
    case NV_ENC_BUFFER_FORMAT_IYUV:
      offsets.push_back(pitch * height);
      // With pitch 1920 and height 1080 the first chroma plane starts at 2073600 and takes 960 *
      // 540 = 518400 bytes, so the second starts at 2592000. The rounding matches GetChromaPitch
      // and GetChromaHeight and has to stay in step with them.
      offsets.push_back(pitch * height + ((pitch + 1) / 2) * ((height + 1) / 2));
      return;
    case NV_ENC_BUFFER_FORMAT_YUV444:
    case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
      offsets.push_back(pitch * height);
      offsets.push_back(2 * pitch * height);
      return;
    default:
      // Packed formats have no chroma plane, so the cleared list is the answer.
      if (isPacked(format)) return;
      NVENC_THROW("GetChromaSubPlaneOffsets", "Invalid Buffer format", NV_ENC_ERR_INVALID_PARAM);
  }
}
