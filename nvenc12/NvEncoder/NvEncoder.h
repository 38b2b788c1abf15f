// NvEncoder: one NVENC encode session and the ring of buffers that frames pass
// through. Abstract: the input frames depend on the device kind and come from
// a derived class (NvEncoderCuda). Every failure throws NVENCException.
#pragma once

#include <nvEncodeAPI.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

// The wrapper's exception: the full text (function : message at file:line\n)
// and the NVENC status of the failure.
class NVENCException : public std::exception {
 public:
  NVENCException(const std::string& errorStr, NVENCSTATUS errorCode) : m_errorString(errorStr), m_errorCode(errorCode) {}
  ~NVENCException() noexcept override = default;
  const char* what() const noexcept override { return m_errorString.c_str(); }
  NVENCSTATUS getErrorCode() const noexcept { return m_errorCode; }
  const std::string& getErrorString() const noexcept { return m_errorString; }

  static NVENCException makeNVENCException(const std::string& errorStr, NVENCSTATUS errorCode,
                                           const std::string& functionName, const std::string& fileName,
                                           int lineNo);

 private:
  std::string m_errorString;
  NVENCSTATUS m_errorCode;
};

// One input frame buffer registered with the session.
struct NvEncInputFrame {
  void* devicePtr = nullptr;  // for CUDA a CUdeviceptr
  uint32_t chromaOffsets[2] = {0, 0};
  uint32_t chromaPlaneCount = 0;
  uint32_t pitch = 0;
  uint32_t chromaPitch = 0;
  NV_ENC_BUFFER_FORMAT bufferFormat = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  NV_ENC_INPUT_RESOURCE_TYPE resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
};

class NvEncoder {
 public:
  // The largest ring the encoder builds: frameIntervalP + lookaheadDepth +
  // extra output delay must lie in 1 .. kMaxEncoderBuffers.
  static constexpr int64_t kMaxEncoderBuffers = 256;

  // Initialises the session from params (and the configuration it points to)
  // and builds the ring. Once per session.
  virtual void CreateEncoder(const NV_ENC_INITIALIZE_PARAMS* params);
  // Releases the input buffers and destroys the session; never throws.
  virtual void DestroyEncoder();
  // Submits the frame of the next slot; returns the packets that became due.
  virtual void EncodeFrame(std::vector<std::vector<uint8_t>>& packets,
                           std::vector<NV_ENC_LOCK_BITSTREAM>& records,
                           NV_ENC_PIC_PARAMS* picParams = nullptr);
  // End of stream: every frame still in flight is retrieved.
  virtual void EndEncode(std::vector<std::vector<uint8_t>>& packets,
                         std::vector<NV_ENC_LOCK_BITSTREAM>& records);
  virtual ~NvEncoder();

  bool IsEncoderReady() const { return m_hEncoder != nullptr && m_bEncoderInitialized; }
  // The input frame of the next slot; null before CreateEncoder succeeded.
  const NvEncInputFrame* GetNextInputFrame();
  const NvEncInputFrame* GetNextReferenceFrame();

  void CreateDefaultEncoderParams(NV_ENC_INITIALIZE_PARAMS* params, GUID codecGuid, GUID presetGuid);
  void GetInitializeParams(NV_ENC_INITIALIZE_PARAMS* out);
  int GetCapabilityValue(GUID codec, NV_ENC_CAPS capability);
  void GetSequenceParams(std::vector<uint8_t>& out);
  bool Reconfigure(const NV_ENC_RECONFIGURE_PARAMS* pReconfigureParams);
  void RunMotionEstimation(std::vector<uint8_t>& motionVectors, std::vector<NV_ENC_LOCK_BITSTREAM>& records);

  uint32_t GetFrameSize() const;
  uint32_t GetEncodeWidth() const { return m_nWidth; }
  uint32_t GetEncodeHeight() const { return m_nHeight; }
  int32_t GetEncoderBufferCount() const { return m_nEncoderBuffer; }
  void* GetEncoderHandle() const { return m_hEncoder; }
  NV_ENC_BUFFER_FORMAT GetBufferFormat() const { return m_eBufferFormat; }
  // The input format of the frames CreateEncoder allocates (set before it).
  void SetBufferFormat(NV_ENC_BUFFER_FORMAT format) { m_eBufferFormat = format; }

  // Plane arithmetic of the buffer formats.
  static uint32_t GetWidthInBytes(NV_ENC_BUFFER_FORMAT format, uint32_t width);
  static uint32_t GetNumChromaPlanes(NV_ENC_BUFFER_FORMAT format);
  static uint32_t GetChromaPitch(NV_ENC_BUFFER_FORMAT format, uint32_t pitch);
  static uint32_t GetChromaHeight(NV_ENC_BUFFER_FORMAT format, uint32_t height);
  static uint32_t GetChromaWidthInBytes(NV_ENC_BUFFER_FORMAT format, uint32_t width);
  static void GetChromaSubPlaneOffsets(NV_ENC_BUFFER_FORMAT format, uint32_t pitch, uint32_t height,
                                       std::vector<uint32_t>& offsets);

 protected:
  NvEncoder(NV_ENC_DEVICE_TYPE deviceType, void* device, uint32_t width, uint32_t height,
            NV_ENC_BUFFER_FORMAT format, uint32_t extraOutputDelay, bool motionEstimationOnly,
            bool outputInVideoMemory = false, bool dx12Mode = false, bool containerFlag = true);

  void DestroyHWEncoder();
  void RegisterInputResources(std::vector<void*> buffers, NV_ENC_INPUT_RESOURCE_TYPE type, int width, int height,
                              int pitch, NV_ENC_BUFFER_FORMAT format, bool reference = false);
  void UnregisterInputResources();
  NV_ENC_REGISTERED_PTR RegisterResource(void* buffer, NV_ENC_INPUT_RESOURCE_TYPE type, int width, int height,
                                         int pitch, NV_ENC_BUFFER_FORMAT format,
                                         NV_ENC_BUFFER_USAGE usage = NV_ENC_INPUT_IMAGE,
                                         NV_ENC_FENCE_POINT_D3D12* fence = nullptr);
  uint32_t GetMaxEncodeWidth() const { return m_nMaxEncodeWidth; }
  uint32_t GetMaxEncodeHeight() const { return m_nMaxEncodeHeight; }
  // The completion event of a slot when every slot has one, else null.
  void* SlotEvent(int64_t slot) const {
    return (m_nEncoderBuffer > 0 && m_vSlotEvents.size() == static_cast<size_t>(m_nEncoderBuffer))
               ? m_vSlotEvents[static_cast<size_t>(slot)]
               : nullptr;
  }
  NVENCSTATUS DoEncode(NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR output, NV_ENC_PIC_PARAMS* picParams);
  NVENCSTATUS DoMotionEstimation(NV_ENC_INPUT_PTR input, NV_ENC_INPUT_PTR reference, NV_ENC_OUTPUT_PTR mvBuffer);
  void MapResources(uint32_t slot);
  void WaitForCompletionEvent(int32_t slot);
  void SendEOS();
  void GetEncodedPacket(std::vector<NV_ENC_OUTPUT_PTR>& outputs, std::vector<std::vector<uint8_t>>& packets,
                        std::vector<NV_ENC_LOCK_BITSTREAM>& records, bool applyDelay);
  void FlushEncoder();
  void InitializeBitstreamBuffer();
  void DestroyBitstreamBuffer();
  void InitializeMVOutputBuffer();
  void DestroyMVOutputBuffer();

  virtual void AllocateInputBuffers(int32_t count) = 0;
  virtual void ReleaseInputBuffers() = 0;

 private:
  void LoadNvEncApi();
  // Retries what an earlier failure left undone on a slot before the slot is
  // used again (unlock of its bitstream buffer, unmap of its input).
  void RecoverSlot(uint32_t slot);

 protected:
  bool m_bMotionEstimationOnly = false;
  bool m_bOutputInVideoMemory = false;
  bool m_bDx12Mode = false;
  void* m_hEncoder = nullptr;
  NV_ENCODE_API_FUNCTION_LIST m_nvenc = {};
  NV_ENC_INITIALIZE_PARAMS m_initializeParams = {};
  std::vector<NvEncInputFrame> m_vInputFrames;
  std::vector<NV_ENC_REGISTERED_PTR> m_vInputRegistrations;
  std::vector<NvEncInputFrame> m_vReferenceFrames;
  std::vector<NV_ENC_REGISTERED_PTR> m_vReferenceRegistrations;
  std::vector<NV_ENC_INPUT_PTR> m_vMappedInputBuffers;
  std::vector<NV_ENC_INPUT_PTR> m_vMappedRefBuffers;
  std::vector<void*> m_vSlotEvents;
  // Counters are 64-bit: they only grow and must not wrap in a long session.
  int64_t m_iSubmitted = 0;
  int64_t m_iGot = 0;
  int32_t m_nEncoderBuffer = 0;
  int32_t m_nOutputLag = 0;
  uint32_t m_nWidth = 0;
  uint32_t m_nHeight = 0;
  NV_ENC_BUFFER_FORMAT m_eBufferFormat = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  void* m_pDevice = nullptr;
  NV_ENC_DEVICE_TYPE m_eDeviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
  NV_ENC_CONFIG m_encodeConfig = {};
  bool m_bEncoderInitialized = false;
  uint32_t m_nExtraOutputDelay = 3;
  std::vector<NV_ENC_OUTPUT_PTR> m_vBitstreamOutputs;
  std::vector<NV_ENC_OUTPUT_PTR> m_vMotionVectorOutputs;
  uint32_t m_nMaxEncodeWidth = 0;
  uint32_t m_nMaxEncodeHeight = 0;
  // The size the input frames were allocated with (Reconfigure may not exceed it).
  uint32_t m_nAllocatedWidth = 0;
  uint32_t m_nAllocatedHeight = 0;
  // Per slot: a bitstream buffer whose unlock failed and must be retried.
  std::vector<NV_ENC_OUTPUT_PTR> m_vPendingUnlock;

  friend class NvEncoderTestAccess;
};
