// The NVENC video encoding API, version 12.0, as this project uses it: the
// records, enumerations, constants and entry points keep their public names so
// that code written against them runs unchanged on NVIDIA's driver
// (libnvidia-encode.so.1, nvEncodeAPI64.dll).
//
// Records are passed zero-filled with their version constant set; the
// driver checks the version before it reads anything else.
#ifndef QARVO_PLATFORM_NVENCODEAPI_H
#define QARVO_PLATFORM_NVENCODEAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#include <windows.h>
// The convention is part of the function pointer types below as well as of the two exports, so a
// function placed in the list must be declared with it.
#define NVENCAPI __stdcall
#else
#define NVENCAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef _WIN32
// Windows gets this type from windows.h. The fields add up to 4 + 2 + 2 + 8 = 16 bytes with no
// padding, so two values can be compared with memcmp.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif

typedef struct _NVENC_RECT {
  uint32_t left;
  uint32_t top;
  uint32_t right;
  uint32_t bottom;
} NVENC_RECT;

// These four are all plain void*, so the compiler won't notice when one kind is passed for
// another. Keep registered handles, mapped handles and raw device addresses apart by hand.
typedef void* NV_ENC_INPUT_PTR;
typedef void* NV_ENC_OUTPUT_PTR;
typedef void* NV_ENC_REGISTERED_PTR;
typedef void* NV_ENC_CUSTREAM_PTR;

// ---------------------------------------------------------------- versions
#define NVENCAPI_MAJOR_VERSION 12
// The minor number goes into the top byte of the API version, so a minor of 1 would give
// 0x0100000C, while 12.0 gives just 12.
#define NVENCAPI_MINOR_VERSION 0
#define NVENCAPI_VERSION (NVENCAPI_MAJOR_VERSION | (NVENCAPI_MINOR_VERSION << 24))
// Packs the API version, the record's own revision in bits 16 and up, and the marker 7 in bits 28
// to 30. Revision 2 under 12.0 gives 0x7002000C. The revision belongs to the record's layout, so
// the two must change together.
#define NVENCAPI_STRUCT_VERSION(ver) ((uint32_t)NVENCAPI_VERSION | ((ver) << 16) | (0x7u << 28))

#define NV_ENCODE_API_FUNCTION_LIST_VER NVENCAPI_STRUCT_VERSION(2)
#define NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_CAPS_PARAM_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_RC_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)
// Five records also set bit 31 on top of the common pattern. Revision 8 gives 0x7008000C, and with
// the bit 0xF008000C. Leaving the bit out yields a different version word, which the driver can
// reject.
#define NV_ENC_CONFIG_VER (NVENCAPI_STRUCT_VERSION(8) | (1u << 31))
#define NV_ENC_INITIALIZE_PARAMS_VER (NVENCAPI_STRUCT_VERSION(5) | (1u << 31))
#define NV_ENC_RECONFIGURE_PARAMS_VER (NVENCAPI_STRUCT_VERSION(1) | (1u << 31))
#define NV_ENC_PRESET_CONFIG_VER (NVENCAPI_STRUCT_VERSION(4) | (1u << 31))
#define NV_ENC_PIC_PARAMS_VER (NVENCAPI_STRUCT_VERSION(6) | (1u << 31))
#define NV_ENC_MEONLY_PARAMS_VER NVENCAPI_STRUCT_VERSION(3)
#define NV_ENC_LOCK_BITSTREAM_VER NVENCAPI_STRUCT_VERSION(2)
#define NV_ENC_CREATE_BITSTREAM_BUFFER_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_CREATE_MV_BUFFER_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_REGISTER_RESOURCE_VER NVENCAPI_STRUCT_VERSION(4)
#define NV_ENC_MAP_INPUT_RESOURCE_VER NVENCAPI_STRUCT_VERSION(4)
#define NV_ENC_EVENT_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER NVENCAPI_STRUCT_VERSION(1)

// Goes into gopLength to ask for no periodic key frames. As the largest 32-bit value it must not
// be used in arithmetic: adding 1 wraps to 0.
#define NVENC_INFINITE_GOPLENGTH 0xffffffffu

// ---------------------------------------------------------------- GUIDs
// Codecs
static const GUID NV_ENC_CODEC_H264_GUID = {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
// The identifiers are static, so each source file that includes this header has its own copy.
// Compare them by content, never by address.
static const GUID NV_ENC_CODEC_HEVC_GUID = {0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};
// Profiles
static const GUID NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID = {0xbfd6f8e7, 0x233c, 0x4341, {0x8b, 0x3e, 0x48, 0x18, 0x52, 0x38, 0x03, 0xf4}};
static const GUID NV_ENC_H264_PROFILE_BASELINE_GUID = {0x0727bcaa, 0x78c4, 0x4c83, {0x8c, 0x2f, 0xef, 0x3d, 0xff, 0x26, 0x7c, 0x6a}};
static const GUID NV_ENC_H264_PROFILE_MAIN_GUID = {0x60b5c1d4, 0x67fe, 0x4790, {0x94, 0xd5, 0xc4, 0x72, 0x6d, 0x7b, 0x6e, 0x6d}};
static const GUID NV_ENC_H264_PROFILE_HIGH_GUID = {0xe7cbc309, 0x4f7a, 0x4b89, {0xaf, 0x2a, 0xd5, 0x37, 0xc9, 0x2b, 0xe3, 0x10}};
static const GUID NV_ENC_H264_PROFILE_HIGH_444_GUID = {0x7ac663cb, 0xa598, 0x4960, {0xb8, 0x44, 0x33, 0x9b, 0x26, 0x1a, 0x7d, 0x52}};
static const GUID NV_ENC_HEVC_PROFILE_MAIN_GUID = {0xb514c39a, 0xb55b, 0x40fa, {0x87, 0x8f, 0xf1, 0x25, 0x3b, 0x4d, 0xfd, 0xec}};
static const GUID NV_ENC_HEVC_PROFILE_MAIN10_GUID = {0xfa4d2b6c, 0x3a5b, 0x411a, {0x80, 0x18, 0x0a, 0x3f, 0x5e, 0x3c, 0x9b, 0xe5}};
// The range extensions profile, needed for HEVC with 4:4:4 chroma, which the Main and Main10
// profiles don't cover.
static const GUID NV_ENC_HEVC_PROFILE_FREXT_GUID = {0x51ec32b5, 0x1b4c, 0x453c, {0x9c, 0xbd, 0xb6, 0x16, 0xbd, 0x62, 0x13, 0x41}};
// Presets P1 (fastest) to P7 (slowest, best quality)
static const GUID NV_ENC_PRESET_P1_GUID = {0xfc0a8d3e, 0x45f8, 0x4cf8, {0x80, 0xc7, 0x29, 0x88, 0x71, 0x59, 0x0e, 0xbf}};
// A preset only supplies starting values for a configuration. The tuning info passed along with it
// to nvEncGetEncodePresetConfigEx changes those values, so the same preset can give different
// settings for low latency and for high quality.
static const GUID NV_ENC_PRESET_P2_GUID = {0xf581cfb8, 0x88d6, 0x4381, {0x93, 0xf0, 0xdf, 0x13, 0xf9, 0xc2, 0x7d, 0xab}};
static const GUID NV_ENC_PRESET_P3_GUID = {0x36850110, 0x3a07, 0x441f, {0x94, 0xd5, 0x36, 0x70, 0x63, 0x1f, 0x91, 0xf6}};
static const GUID NV_ENC_PRESET_P4_GUID = {0x90a7b826, 0xdf06, 0x4862, {0xb9, 0xd2, 0xcd, 0x6d, 0x73, 0xa0, 0x86, 0x81}};
static const GUID NV_ENC_PRESET_P5_GUID = {0x21c6e6b4, 0x297a, 0x4cba, {0x99, 0x8f, 0xb6, 0xcb, 0xde, 0x72, 0xad, 0xe3}};
static const GUID NV_ENC_PRESET_P6_GUID = {0x8e75c279, 0x6299, 0x4ab6, {0x83, 0x02, 0x0b, 0x21, 0x5a, 0x33, 0x5c, 0xf5}};
static const GUID NV_ENC_PRESET_P7_GUID = {0x84848c12, 0x6f71, 0x4c13, {0x93, 0x1b, 0x53, 0xe2, 0x83, 0xf5, 0x79, 0x74}};

// ---------------------------------------------------------------- enumerations
typedef enum _NVENCSTATUS {
  NV_ENC_SUCCESS = 0,
  NV_ENC_ERR_NO_ENCODE_DEVICE = 1,
  NV_ENC_ERR_UNSUPPORTED_DEVICE = 2,
  NV_ENC_ERR_INVALID_ENCODERDEVICE = 3,
  NV_ENC_ERR_INVALID_DEVICE = 4,
  NV_ENC_ERR_DEVICE_NOT_EXIST = 5,
  NV_ENC_ERR_INVALID_PTR = 6,
  NV_ENC_ERR_INVALID_EVENT = 7,
  NV_ENC_ERR_INVALID_PARAM = 8,
  NV_ENC_ERR_INVALID_CALL = 9,
  NV_ENC_ERR_OUT_OF_MEMORY = 10,
  NV_ENC_ERR_ENCODER_NOT_INITIALIZED = 11,
  NV_ENC_ERR_UNSUPPORTED_PARAM = 12,
  // The answer to a lock made with doNotWait while the output isn't ready yet; the caller can try
  // again later.
  NV_ENC_ERR_LOCK_BUSY = 13,
  NV_ENC_ERR_NOT_ENOUGH_BUFFER = 14,
  // Typically a version field left at zero or set from another record's constant, or a driver
  // older than this API version.
  NV_ENC_ERR_INVALID_VERSION = 15,
  NV_ENC_ERR_MAP_FAILED = 16,
  // Not a failure. The encoder has accepted the picture but holds it back, as happens with
  // B-frames or lookahead, so no output may be locked for it yet. Output buffers queued so far
  // become readable once a later call returns success.
  NV_ENC_ERR_NEED_MORE_INPUT = 17,
  NV_ENC_ERR_ENCODER_BUSY = 18,
  NV_ENC_ERR_EVENT_NOT_REGISTERD = 19,
  NV_ENC_ERR_GENERIC = 20,
  NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY = 21,
  NV_ENC_ERR_UNIMPLEMENTED = 22,
  NV_ENC_ERR_RESOURCE_REGISTER_FAILED = 23,
  NV_ENC_ERR_RESOURCE_NOT_REGISTERED = 24,
  NV_ENC_ERR_RESOURCE_NOT_MAPPED = 25,
} NVENCSTATUS;

typedef enum _NV_ENC_PARAMS_FRAME_FIELD_MODE {
  NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME = 0x01,
  NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD = 0x02,
  NV_ENC_PARAMS_FRAME_FIELD_MODE_MBAFF = 0x03,
} NV_ENC_PARAMS_FRAME_FIELD_MODE;

typedef enum _NV_ENC_PARAMS_RC_MODE {
  // The mode decides which rate fields count: constant QP takes its values from constQP, while the
  // other two work from the bit rates and the VBV fields. Being zero, constant QP is also what a
  // zero-filled record asks for.
  NV_ENC_PARAMS_RC_CONSTQP = 0x0,
  NV_ENC_PARAMS_RC_VBR = 0x1,
  NV_ENC_PARAMS_RC_CBR = 0x2,
} NV_ENC_PARAMS_RC_MODE;

typedef enum _NV_ENC_MULTI_PASS {
  NV_ENC_MULTI_PASS_DISABLED = 0x0,
  NV_ENC_TWO_PASS_QUARTER_RESOLUTION = 0x1,
  NV_ENC_TWO_PASS_FULL_RESOLUTION = 0x2,
} NV_ENC_MULTI_PASS;

typedef enum _NV_ENC_QP_MAP_MODE {
  NV_ENC_QP_MAP_DISABLED = 0x0,
  NV_ENC_QP_MAP_EMPHASIS = 0x1,
  NV_ENC_QP_MAP_DELTA = 0x2,
  NV_ENC_QP_MAP = 0x3,
} NV_ENC_QP_MAP_MODE;

typedef enum _NV_ENC_PIC_STRUCT {
  NV_ENC_PIC_STRUCT_FRAME = 0x01,
  NV_ENC_PIC_STRUCT_FIELD_TOP_BOTTOM = 0x02,
  NV_ENC_PIC_STRUCT_FIELD_BOTTOM_TOP = 0x03,
} NV_ENC_PIC_STRUCT;

typedef enum _NV_ENC_PIC_TYPE {
  // The caller sets a type when it makes the picture type decisions itself, that is with enablePTD
  // at 0. On output the same enumeration tells what was actually produced.
  NV_ENC_PIC_TYPE_P = 0x0,
  NV_ENC_PIC_TYPE_B = 0x01,
  NV_ENC_PIC_TYPE_I = 0x02,
  NV_ENC_PIC_TYPE_IDR = 0x03,
  NV_ENC_PIC_TYPE_BI = 0x04,
  NV_ENC_PIC_TYPE_SKIPPED = 0x05,
  NV_ENC_PIC_TYPE_INTRA_REFRESH = 0x06,
  NV_ENC_PIC_TYPE_NONREF_P = 0x07,
  NV_ENC_PIC_TYPE_UNKNOWN = 0xFF,
} NV_ENC_PIC_TYPE;

typedef enum _NV_ENC_MV_PRECISION {
  NV_ENC_MV_PRECISION_DEFAULT = 0x0,
  NV_ENC_MV_PRECISION_FULL_PEL = 0x01,
  NV_ENC_MV_PRECISION_HALF_PEL = 0x02,
  NV_ENC_MV_PRECISION_QUARTER_PEL = 0x03,
} NV_ENC_MV_PRECISION;

typedef enum _NV_ENC_BUFFER_FORMAT {
  NV_ENC_BUFFER_FORMAT_UNDEFINED = 0x00000000,
  // A full luma plane followed by a half-height plane of interleaved Cb and Cr at the same pitch.
  // With pitch 2048 and 1080 rows the chroma starts at byte 2211840 and the whole takes 2048 *
  // 1620 bytes.
  NV_ENC_BUFFER_FORMAT_NV12 = 0x00000001,
  NV_ENC_BUFFER_FORMAT_YV12 = 0x00000010,
  NV_ENC_BUFFER_FORMAT_IYUV = 0x00000100,
  NV_ENC_BUFFER_FORMAT_YUV444 = 0x00001000,
  // Samples take 16 bits with the 10 significant bits at the top, so a row of 1920 pixels needs at
  // least 3840 bytes of pitch, twice that of NV12.
  NV_ENC_BUFFER_FORMAT_YUV420_10BIT = 0x00010000,
  NV_ENC_BUFFER_FORMAT_YUV444_10BIT = 0x00100000,
  NV_ENC_BUFFER_FORMAT_ARGB = 0x01000000,
  NV_ENC_BUFFER_FORMAT_ARGB10 = 0x02000000,
  NV_ENC_BUFFER_FORMAT_AYUV = 0x04000000,
  NV_ENC_BUFFER_FORMAT_ABGR = 0x10000000,
  NV_ENC_BUFFER_FORMAT_ABGR10 = 0x20000000,
  // Plain bytes rather than a picture. It describes a one-dimensional buffer registered to receive
  // output, such as a bitstream kept in video memory.
  NV_ENC_BUFFER_FORMAT_U8 = 0x40000000,
} NV_ENC_BUFFER_FORMAT;

typedef enum _NV_ENC_LEVEL {
  NV_ENC_LEVEL_AUTOSELECT = 0,
  // H.264 levels are stored as ten times the level number, so 4.1 is 41. The HEVC ones below use
  // thirty times the number, so 4.1 is 123. A value from one codec therefore means something else,
  // or nothing, in the other.
  NV_ENC_LEVEL_H264_1 = 10,
  NV_ENC_LEVEL_H264_31 = 31,
  NV_ENC_LEVEL_H264_4 = 40,
  NV_ENC_LEVEL_H264_41 = 41,
  NV_ENC_LEVEL_H264_51 = 51,
  NV_ENC_LEVEL_H264_52 = 52,
  NV_ENC_LEVEL_HEVC_4 = 120,
  NV_ENC_LEVEL_HEVC_41 = 123,
  NV_ENC_LEVEL_HEVC_5 = 150,
  NV_ENC_LEVEL_HEVC_51 = 153,
  // The tier values share this enumeration but belong in the tier field. Main tier is 0, the same
  // number as level autoselect, so the two can't be told apart by value.
  NV_ENC_TIER_HEVC_MAIN = 0,
  NV_ENC_TIER_HEVC_HIGH = 1,
} NV_ENC_LEVEL;

typedef enum _NV_ENC_PIC_FLAGS {
  // Bits that can be combined: forcing an IDR picture and writing the parameter sets with it is
  // 0x2 | 0x4 = 0x6.
  NV_ENC_PIC_FLAG_FORCEINTRA = 0x1,
  NV_ENC_PIC_FLAG_FORCEIDR = 0x2,
  NV_ENC_PIC_FLAG_OUTPUT_SPSPPS = 0x4,
  // Ends the stream and makes the encoder release pictures it still holds. It is sent with no
  // input picture; skipping it can lose the last frames when B-frames or lookahead are in use.
  NV_ENC_PIC_FLAG_EOS = 0x8,
} NV_ENC_PIC_FLAGS;

typedef enum _NV_ENC_MEMORY_HEAP {
  NV_ENC_MEMORY_HEAP_AUTOSELECT = 0,
  NV_ENC_MEMORY_HEAP_VID = 1,
  NV_ENC_MEMORY_HEAP_SYSMEM_CACHED = 2,
  NV_ENC_MEMORY_HEAP_SYSMEM_UNCACHED = 3,
} NV_ENC_MEMORY_HEAP;

typedef enum _NV_ENC_BFRAME_REF_MODE {
  NV_ENC_BFRAME_REF_MODE_DISABLED = 0x0,
  NV_ENC_BFRAME_REF_MODE_EACH = 0x1,
  NV_ENC_BFRAME_REF_MODE_MIDDLE = 0x2,
} NV_ENC_BFRAME_REF_MODE;

typedef enum _NV_ENC_H264_ENTROPY_CODING_MODE {
  // Zero means autoselect here and in the next three enumerations, so a zero-filled codec
  // configuration leaves these choices to the driver.
  NV_ENC_H264_ENTROPY_CODING_MODE_AUTOSELECT = 0x0,
  NV_ENC_H264_ENTROPY_CODING_MODE_CABAC = 0x1,
  NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC = 0x2,
} NV_ENC_H264_ENTROPY_CODING_MODE;

typedef enum _NV_ENC_H264_BDIRECT_MODE {
  NV_ENC_H264_BDIRECT_MODE_AUTOSELECT = 0x0,
  NV_ENC_H264_BDIRECT_MODE_DISABLE = 0x1,
  NV_ENC_H264_BDIRECT_MODE_TEMPORAL = 0x2,
  NV_ENC_H264_BDIRECT_MODE_SPATIAL = 0x3,
} NV_ENC_H264_BDIRECT_MODE;

typedef enum _NV_ENC_H264_FMO_MODE {
  NV_ENC_H264_FMO_AUTOSELECT = 0x0,
  NV_ENC_H264_FMO_ENABLE = 0x1,
  NV_ENC_H264_FMO_DISABLE = 0x2,
} NV_ENC_H264_FMO_MODE;

typedef enum _NV_ENC_H264_ADAPTIVE_TRANSFORM_MODE {
  // Disable is 1 and enable is 2, the reverse of the FMO enumeration just above. Use the names; a
  // boolean cast to either type would go wrong in one of them.
  NV_ENC_H264_ADAPTIVE_TRANSFORM_AUTOSELECT = 0x0,
  NV_ENC_H264_ADAPTIVE_TRANSFORM_DISABLE = 0x1,
  NV_ENC_H264_ADAPTIVE_TRANSFORM_ENABLE = 0x2,
} NV_ENC_H264_ADAPTIVE_TRANSFORM_MODE;

typedef enum _NV_ENC_STEREO_PACKING_MODE {
  NV_ENC_STEREO_PACKING_MODE_NONE = 0x0,
} NV_ENC_STEREO_PACKING_MODE;

typedef enum _NV_ENC_INPUT_RESOURCE_TYPE {
  NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX = 0x0,
  // Pitched linear device memory, described by an address and a pitch. A CUarray is registered
  // under the next value instead, because its layout is opaque.
  NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR = 0x1,
  NV_ENC_INPUT_RESOURCE_TYPE_CUDAARRAY = 0x2,
  NV_ENC_INPUT_RESOURCE_TYPE_OPENGL_TEX = 0x3,
} NV_ENC_INPUT_RESOURCE_TYPE;

typedef enum _NV_ENC_BUFFER_USAGE {
  NV_ENC_INPUT_IMAGE = 0x0,
  NV_ENC_OUTPUT_MOTION_VECTOR = 0x1,
  NV_ENC_OUTPUT_BITSTREAM = 0x2,
} NV_ENC_BUFFER_USAGE;

typedef enum _NV_ENC_DEVICE_TYPE {
  NV_ENC_DEVICE_TYPE_DIRECTX = 0x0,
  NV_ENC_DEVICE_TYPE_CUDA = 0x1,
  NV_ENC_DEVICE_TYPE_OPENGL = 0x2,
} NV_ENC_DEVICE_TYPE;

typedef enum _NV_ENC_NUM_REF_FRAMES {
  NV_ENC_NUM_REF_FRAMES_AUTOSELECT = 0x0,
  NV_ENC_NUM_REF_FRAMES_1 = 0x1,
  NV_ENC_NUM_REF_FRAMES_7 = 0x7,
} NV_ENC_NUM_REF_FRAMES;

typedef enum _NV_ENC_CAPS {
  // Each value is put into capsToQuery, one per call, and the answer comes back as an int whose
  // meaning depends on the capability: a count, a limit, a yes or no, or a set of bits. Ask for
  // the codec in use, since answers can differ between H.264 and HEVC.
  NV_ENC_CAPS_NUM_MAX_BFRAMES = 0,
  NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES = 1,
  NV_ENC_CAPS_SUPPORT_FIELD_ENCODING = 2,
  NV_ENC_CAPS_SUPPORT_MONOCHROME = 3,
  NV_ENC_CAPS_SUPPORT_FMO = 4,
  NV_ENC_CAPS_SUPPORT_QPELMV = 5,
  NV_ENC_CAPS_SUPPORT_BDIRECT_MODE = 6,
  NV_ENC_CAPS_SUPPORT_CABAC = 7,
  NV_ENC_CAPS_SUPPORT_ADAPTIVE_TRANSFORM = 8,
  NV_ENC_CAPS_SUPPORT_STEREO_MVC = 9,
  NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS = 10,
  NV_ENC_CAPS_SUPPORT_HIERARCHICAL_PFRAMES = 11,
  NV_ENC_CAPS_SUPPORT_HIERARCHICAL_BFRAMES = 12,
  NV_ENC_CAPS_LEVEL_MAX = 13,
  NV_ENC_CAPS_LEVEL_MIN = 14,
  NV_ENC_CAPS_SEPARATE_COLOUR_PLANE = 15,
  NV_ENC_CAPS_WIDTH_MAX = 16,
  NV_ENC_CAPS_HEIGHT_MAX = 17,
  NV_ENC_CAPS_SUPPORT_TEMPORAL_SVC = 18,
  NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE = 19,
  NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE = 20,
  NV_ENC_CAPS_SUPPORT_DYN_FORCE_CONSTQP = 21,
  NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE = 22,
  NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK = 23,
  NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING = 24,
  NV_ENC_CAPS_SUPPORT_INTRA_REFRESH = 25,
  NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE = 26,
  NV_ENC_CAPS_SUPPORT_DYNAMIC_SLICE_MODE = 27,
  NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION = 28,
  NV_ENC_CAPS_PREPROC_SUPPORT = 29,
  NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT = 30,
  NV_ENC_CAPS_MB_NUM_MAX = 31,
  NV_ENC_CAPS_MB_PER_SEC_MAX = 32,
  NV_ENC_CAPS_SUPPORT_YUV444_ENCODE = 33,
  NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE = 34,
  NV_ENC_CAPS_SUPPORT_SAO = 35,
  NV_ENC_CAPS_SUPPORT_MEONLY_MODE = 36,
  NV_ENC_CAPS_SUPPORT_LOOKAHEAD = 37,
  NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ = 38,
  NV_ENC_CAPS_SUPPORT_10BIT_ENCODE = 39,
  NV_ENC_CAPS_NUM_MAX_LTR_FRAMES = 40,
  NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION = 41,
  NV_ENC_CAPS_DYNAMIC_QUERY_ENCODER_CAPACITY = 42,
  NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE = 43,
  NV_ENC_CAPS_SUPPORT_EMPHASIS_LEVEL_MAP = 44,
  NV_ENC_CAPS_WIDTH_MIN = 45,
  NV_ENC_CAPS_HEIGHT_MIN = 46,
  NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES = 47,
  NV_ENC_CAPS_SUPPORT_ALPHA_LAYER_ENCODING = 48,
  NV_ENC_CAPS_NUM_ENCODER_ENGINES = 49,
  NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH = 50,
  // One past the last capability, hence 51. It serves as a loop bound and isn't itself a
  // capability to query.
  NV_ENC_CAPS_EXPOSED_COUNT
} NV_ENC_CAPS;

typedef enum _NV_ENC_HEVC_CUSIZE {
  NV_ENC_HEVC_CUSIZE_AUTOSELECT = 0,
  // From here on the size is 4 << value: 1 gives 8 and 4 gives 64. Zero is autoselect and doesn't
  // follow the formula.
  NV_ENC_HEVC_CUSIZE_8x8 = 1,
  NV_ENC_HEVC_CUSIZE_16x16 = 2,
  NV_ENC_HEVC_CUSIZE_32x32 = 3,
  NV_ENC_HEVC_CUSIZE_64x64 = 4,
} NV_ENC_HEVC_CUSIZE;

typedef enum _NV_ENC_TUNING_INFO {
  NV_ENC_TUNING_INFO_UNDEFINED = 0,
  NV_ENC_TUNING_INFO_HIGH_QUALITY = 1,
  NV_ENC_TUNING_INFO_LOW_LATENCY = 2,
  NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY = 3,
  NV_ENC_TUNING_INFO_LOSSLESS = 4,
  NV_ENC_TUNING_INFO_COUNT
} NV_ENC_TUNING_INFO;

// ---------------------------------------------------------------- records
typedef struct _NV_ENC_CAPS_PARAM {
  // The version comes first in each record that has one, so the driver can read it at offset 0
  // whatever layout follows.
  uint32_t version;
  NV_ENC_CAPS capsToQuery;
  // Reserved arrays keep a record's size fixed: 4 + 4 + 62 * 4 = 256 bytes. A new field must take
  // its space out of the reserve, and the reserve must stay zero.
  uint32_t reserved[62];
} NV_ENC_CAPS_PARAM;

typedef struct _NV_ENC_CREATE_BITSTREAM_BUFFER {
  uint32_t version;
  uint32_t size;                  // deprecated: the driver chooses
  NV_ENC_MEMORY_HEAP memoryHeap;  // deprecated
  uint32_t reserved;
  NV_ENC_OUTPUT_PTR bitstreamBuffer;  // out
  void* bitstreamBufferPtr;           // reserved
  uint32_t reserved1[58];
  void* reserved2[64];
} NV_ENC_CREATE_BITSTREAM_BUFFER;

typedef struct _NV_ENC_CREATE_MV_BUFFER {
  uint32_t version;
  NV_ENC_OUTPUT_PTR mvBuffer;  // out
  // On 64-bit builds 4 bytes of padding precede mvBuffer and another 4 follow this array, giving
  // 16 + 1020 + 4 + 504 = 1544 bytes.
  uint32_t reserved1[255];
  void* reserved2[63];
} NV_ENC_CREATE_MV_BUFFER;

typedef struct _NV_ENC_QP {
  // Separate quantizers for P, B and intra pictures. A higher value means coarser quantization and
  // fewer bits; 8-bit video uses 0 to 51.
  uint32_t qpInterP;
  uint32_t qpInterB;
  uint32_t qpIntra;
} NV_ENC_QP;

typedef struct _NV_ENC_RC_PARAMS {
  uint32_t version;
  NV_ENC_PARAMS_RC_MODE rateControlMode;
  NV_ENC_QP constQP;
  // Rates are in bits per second, while vbvBufferSize below is in bits. At 5000000 bits per second
  // and 50 frames per second, a buffer of one average frame is 100000 bits; smaller buffers even
  // out frame sizes at some cost in quality.
  uint32_t averageBitRate;
  uint32_t maxBitRate;
  uint32_t vbvBufferSize;
  uint32_t vbvInitialDelay;
  // The QP limits and the initial QP have no effect by value alone: minQP, maxQP and initialRCQP
  // count only when the matching one of these first three flags is set.
  uint32_t enableMinQP : 1;
  uint32_t enableMaxQP : 1;
  uint32_t enableInitialRCQP : 1;
  uint32_t enableAQ : 1;
  uint32_t reservedBitField1 : 1;
  uint32_t enableLookahead : 1;
  uint32_t disableIadapt : 1;
  uint32_t disableBadapt : 1;
  uint32_t enableTemporalAQ : 1;
  uint32_t zeroReorderDelay : 1;
  uint32_t enableNonRefP : 1;
  uint32_t strictGOPTarget : 1;
  // Four bits hold 0 to 15, and a larger value is cut to its low four bits on assignment: 16
  // becomes 0. Together with the twelve flags and the sixteen reserved bits this fills one 32-bit
  // word.
  uint32_t aqStrength : 4;
  uint32_t reservedBitFields : 16;
  NV_ENC_QP minQP;
  NV_ENC_QP maxQP;
  NV_ENC_QP initialRCQP;
  uint32_t temporallayerIdxMask;
  uint8_t temporalLayerQP[8];
  // Whole part of the quality target for variable bit rate; the next field holds the fraction in
  // 1/256 steps. A target of 28.5 is 28 here and 128 there.
  uint8_t targetQuality;
  uint8_t targetQualityLSB;
  // Number of frames to look ahead, used when enableLookahead is set. The encoder holds that many
  // pictures back, so it adds delay and calls for more input and output buffers.
  uint16_t lookaheadDepth;
  uint8_t lowDelayKeyFrameScale;
  int8_t yDcQPIndexOffset;
  int8_t uDcQPIndexOffset;
  int8_t vDcQPIndexOffset;
  NV_ENC_QP_MAP_MODE qpMapMode;
  NV_ENC_MULTI_PASS multiPass;
  uint32_t alphaLayerBitrateRatio;
  int8_t cbQPIndexOffset;
  int8_t crQPIndexOffset;
  uint16_t reserved2;
  uint32_t reserved[4];
} NV_ENC_RC_PARAMS;

typedef struct _NV_ENC_CONFIG_H264_VUI_PARAMETERS {
  // A present flag decides whether the fields it covers are written to the stream. Setting
  // colourPrimaries without colourDescriptionPresentFlag, and that without
  // videoSignalTypePresentFlag, leaves the decoder with no colour description.
  uint32_t overscanInfoPresentFlag;
  uint32_t overscanInfo;
  uint32_t videoSignalTypePresentFlag;
  uint32_t videoFormat;
  uint32_t videoFullRangeFlag;
  uint32_t colourDescriptionPresentFlag;
  uint32_t colourPrimaries;
  uint32_t transferCharacteristics;
  uint32_t colourMatrix;
  uint32_t chromaSampleLocationFlag;
  uint32_t chromaSampleLocationTop;
  uint32_t chromaSampleLocationBot;
  uint32_t bitstreamRestrictionFlag;
  uint32_t reserved[15];
} NV_ENC_CONFIG_H264_VUI_PARAMETERS;

// Both codecs share one layout, so code that fills in colour information can take either record.
typedef NV_ENC_CONFIG_H264_VUI_PARAMETERS NV_ENC_CONFIG_HEVC_VUI_PARAMETERS;

typedef struct _NV_ENC_CONFIG_H264 {
  uint32_t enableTemporalSVC : 1;
  uint32_t enableStereoMVC : 1;
  uint32_t hierarchicalPFrames : 1;
  uint32_t hierarchicalBFrames : 1;
  uint32_t outputBufferingPeriodSEI : 1;
  uint32_t outputPictureTimingSEI : 1;
  uint32_t outputAUD : 1;
  // Leaves the parameter sets out of the stream, so the receiver must get them some other way, for
  // instance from nvEncGetSequenceParams. repeatSPSPPS further down does the opposite and writes
  // them with each IDR picture, which lets a viewer join midstream.
  uint32_t disableSPSPPS : 1;
  uint32_t outputFramePackingSEI : 1;
  uint32_t outputRecoveryPointSEI : 1;
  uint32_t enableIntraRefresh : 1;
  uint32_t enableConstrainedEncoding : 1;
  uint32_t repeatSPSPPS : 1;
  uint32_t enableVFR : 1;
  uint32_t enableLTR : 1;
  uint32_t qpPrimeYZeroTransformBypassFlag : 1;
  uint32_t useConstrainedIntraPred : 1;
  uint32_t enableFillerDataInsertion : 1;
  uint32_t disableSVCPrefixNalu : 1;
  uint32_t enableScalabilityInfoSEI : 1;
  uint32_t singleSliceIntraRefresh : 1;
  uint32_t enableTimeCode : 1;
  uint32_t reservedBitFields : 10;
  uint32_t level;
  // Distance between IDR pictures, kept apart from gopLength in the outer configuration. When
  // gopLength is changed this one needs to be set along with it, or a value left by the preset
  // stays in force.
  uint32_t idrPeriod;
  uint32_t separateColourPlaneFlag;
  uint32_t disableDeblockingFilterIDC;
  uint32_t numTemporalLayers;
  uint32_t spsId;
  uint32_t ppsId;
  NV_ENC_H264_ADAPTIVE_TRANSFORM_MODE adaptiveTransformMode;
  NV_ENC_H264_FMO_MODE fmoMode;
  NV_ENC_H264_BDIRECT_MODE bdirectMode;
  NV_ENC_H264_ENTROPY_CODING_MODE entropyCodingMode;
  NV_ENC_STEREO_PACKING_MODE stereoMode;
  // Used with enableIntraRefresh. The period is the distance between refresh waves and the count
  // is how many frames one wave is spread over, so the count has to be smaller than the period.
  uint32_t intraRefreshPeriod;
  uint32_t intraRefreshCnt;
  uint32_t maxNumRefFrames;
  // Says how sliceModeData is to be read. In mode 3 it is the number of slices per picture, so
  // mode 3 with data 4 gives four slices.
  uint32_t sliceMode;
  uint32_t sliceModeData;
  NV_ENC_CONFIG_H264_VUI_PARAMETERS h264VUIParameters;
  uint32_t ltrNumFrames;
  uint32_t ltrTrustMode;
  // 1 stands for 4:2:0 and 3 for 4:4:4. It has to agree with the input format and the profile.
  uint32_t chromaFormatIDC;
  uint32_t maxTemporalLayers;
  NV_ENC_BFRAME_REF_MODE useBFramesAsRef;
  NV_ENC_NUM_REF_FRAMES numRefL0;
  NV_ENC_NUM_REF_FRAMES numRefL1;
  // Brings the 32-bit part to 320 words: 1 of flags, 24 single fields, 28 of VUI and these 267.
  // With 64 pointers the record is 1280 + 512 = 1792 bytes.
  uint32_t reserved1[267];
  void* reserved2[64];
} NV_ENC_CONFIG_H264;

typedef struct _NV_ENC_CONFIG_HEVC {
  uint32_t level;
  uint32_t tier;
  NV_ENC_HEVC_CUSIZE minCUSize;
  NV_ENC_HEVC_CUSIZE maxCUSize;
  uint32_t useConstrainedIntraPred : 1;
  uint32_t disableDeblockAcrossSliceBoundary : 1;
  uint32_t outputBufferingPeriodSEI : 1;
  uint32_t outputPictureTimingSEI : 1;
  uint32_t outputAUD : 1;
  uint32_t enableLTR : 1;
  uint32_t disableSPSPPS : 1;
  uint32_t repeatSPSPPS : 1;
  uint32_t enableIntraRefresh : 1;
  uint32_t chromaFormatIDC : 2;
  // Stores the depth less 8, so 10-bit output is 2 and a zero-filled record means 8-bit.
  uint32_t pixelBitDepthMinus8 : 3;
  uint32_t enableFillerDataInsertion : 1;
  uint32_t enableConstrainedEncoding : 1;
  uint32_t enableAlphaLayerEncoding : 1;
  uint32_t singleSliceIntraRefresh : 1;
  uint32_t reserved : 14;
  uint32_t idrPeriod;
  uint32_t intraRefreshPeriod;
  uint32_t intraRefreshCnt;
  uint32_t maxNumRefFramesInDPB;
  uint32_t ltrNumFrames;
  uint32_t vpsId;
  uint32_t spsId;
  uint32_t ppsId;
  uint32_t sliceMode;
  uint32_t sliceModeData;
  // Stores the count less one, unlike maxTemporalLayers in the H.264 record: two layers are 1 here
  // and 2 there.
  uint32_t maxTemporalLayersMinus1;
  NV_ENC_CONFIG_HEVC_VUI_PARAMETERS hevcVUIParameters;
  uint32_t ltrTrustMode;
  NV_ENC_BFRAME_REF_MODE useBFramesAsRef;
  NV_ENC_NUM_REF_FRAMES numRefL0;
  NV_ENC_NUM_REF_FRAMES numRefL1;
  // Gives 262 words before the pointers: 1048 + 512 = 1560 bytes. This is smaller than the H.264
  // record, so the union below takes its size from that one.
  uint32_t reserved1[214];
  void* reserved2[64];
} NV_ENC_CONFIG_HEVC;

typedef struct _NV_ENC_CONFIG_H264_MEONLY {
  uint32_t disablePartition16x16 : 1;
  uint32_t disablePartition8x16 : 1;
  uint32_t disablePartition16x8 : 1;
  uint32_t disablePartition8x8 : 1;
  uint32_t disableIntraSearch : 1;
  uint32_t bStereoEnable : 1;
  uint32_t reserved : 26;
  uint32_t reserved1[255];
  void* reserved2[64];
} NV_ENC_CONFIG_H264_MEONLY;

typedef struct _NV_ENC_CONFIG_HEVC_MEONLY {
  uint32_t reserved[256];
  void* reserved1[64];
} NV_ENC_CONFIG_HEVC_MEONLY;

typedef union _NV_ENC_CODEC_CONFIG {
  // The members overlap, and the codec GUID of the session decides which one is read. Writing to
  // the wrong one corrupts the other: the H.264 flag word lies where HEVC keeps its level. Fill in
  // only the member for the codec in use.
  NV_ENC_CONFIG_H264 h264Config;
  NV_ENC_CONFIG_HEVC hevcConfig;
  NV_ENC_CONFIG_H264_MEONLY h264MeOnlyConfig;
  NV_ENC_CONFIG_HEVC_MEONLY hevcMeOnlyConfig;
  uint32_t reserved[320];
} NV_ENC_CODEC_CONFIG;

typedef struct _NV_ENC_CONFIG {
  uint32_t version;
  GUID profileGUID;
  // Distance between intra pictures, in frames. With gopLength 30 and frameIntervalP 3 the display
  // order starts I B B P B B P, and each B waits for the reference after it, so output comes later
  // than input.
  uint32_t gopLength;
  int32_t frameIntervalP;  // 1: I and P only; n > 1: n - 1 B-frames between references
  uint32_t monoChromeEncoding;
  NV_ENC_PARAMS_FRAME_FIELD_MODE frameFieldMode;
  NV_ENC_MV_PRECISION mvPrecision;
  // Carries a version field of its own, apart from that of the enclosing record.
  NV_ENC_RC_PARAMS rcParams;
  NV_ENC_CODEC_CONFIG encodeCodecConfig;
  uint32_t reserved[278];
  void* reserved2[64];
} NV_ENC_CONFIG;

typedef struct _NVENC_EXTERNAL_ME_HINT_COUNTS_PER_BLOCKTYPE {
  uint32_t numCandsPerBlk16x16 : 4;
  uint32_t numCandsPerBlk16x8 : 4;
  uint32_t numCandsPerBlk8x16 : 4;
  uint32_t numCandsPerBlk8x8 : 4;
  uint32_t reserved : 16;
  uint32_t reserved1[3];
} NVENC_EXTERNAL_ME_HINT_COUNTS_PER_BLOCKTYPE;

typedef struct _NVENC_EXTERNAL_ME_HINT {
  // Signed bit fields that fill one 32-bit word: 12 + 10 + 5 + 1 + 2 + 1 + 1. mvx holds -2048 to
  // 2047 and mvy -512 to 511. A signed one-bit field set to 1 normally reads back as -1, so test
  // the flags for nonzero, not for equality with 1.
  int32_t mvx : 12;
  int32_t mvy : 10;
  int32_t refidx : 5;
  int32_t dir : 1;
  int32_t partType : 2;
  int32_t lastofPart : 1;
  int32_t lastOfMB : 1;
} NVENC_EXTERNAL_ME_HINT;

typedef struct _NV_ENC_INITIALIZE_PARAMS {
  uint32_t version;
  GUID encodeGUID;
  GUID presetGUID;
  uint32_t encodeWidth;
  uint32_t encodeHeight;
  // Display aspect ratio, which may differ from the coded size when pixels aren't square. Equal to
  // the encoded width and height it means square pixels.
  uint32_t darWidth;
  uint32_t darHeight;
  // The frame rate is a fraction, which keeps broadcast rates exact: 30000 over 1001 for 29.97.
  // Rate control derives its bits per frame from it, so a wrong rate shifts the bit rate actually
  // produced.
  uint32_t frameRateNum;
  uint32_t frameRateDen;
  // Completion through events, which exists on Windows only. Elsewhere it stays 0 and locking the
  // bitstream does the waiting.
  uint32_t enableEncodeAsync;
  // With 1 the encoder chooses picture types and reordering, and pictures are handed over in
  // display order. With 0 the caller must supply types and encoding order itself.
  uint32_t enablePTD;
  uint32_t reportSliceOffsets : 1;
  uint32_t enableSubFrameWrite : 1;
  uint32_t enableExternalMEHints : 1;
  uint32_t enableMEOnlyMode : 1;
  uint32_t enableWeightedPrediction : 1;
  uint32_t enableOutputInVidmem : 1;
  uint32_t reservedBitFields : 26;
  uint32_t privDataSize;
  void* privData;
  // A pointer, not an embedded record: the configuration needs its own version and must stay valid
  // through the call. The usual source is the presetCfg of a preset query, adjusted before use.
  NV_ENC_CONFIG* encodeConfig;
  // Upper bounds for later size changes through nvEncReconfigureEncoder. Leave room here at the
  // start, since a running session can't grow past them.
  uint32_t maxEncodeWidth;
  uint32_t maxEncodeHeight;
  NVENC_EXTERNAL_ME_HINT_COUNTS_PER_BLOCKTYPE maxMEHintCountsPerBlock[2];
  // Should be the value used to query the preset; otherwise the configuration and the session are
  // tuned for different goals.
  NV_ENC_TUNING_INFO tuningInfo;
  NV_ENC_BUFFER_FORMAT bufferFormat;
  uint32_t reserved[287];
  void* reserved2[64];
} NV_ENC_INITIALIZE_PARAMS;

typedef struct _NV_ENC_RECONFIGURE_PARAMS {
  uint32_t version;
  // A full copy of the initialization record, so up to three versions have to be set: the outer
  // one, this record's and that of the configuration it points to. Fields that aren't meant to
  // change should hold the values of the running session, because zeros count as requests.
  NV_ENC_INITIALIZE_PARAMS reInitEncodeParams;
  // Discards the encoder's rate control and reference state. Normally paired with forceIDR so that
  // the next picture doesn't depend on what was dropped.
  uint32_t resetEncoder : 1;
  uint32_t forceIDR : 1;
  uint32_t reserved : 30;
} NV_ENC_RECONFIGURE_PARAMS;

typedef struct _NV_ENC_PRESET_CONFIG {
  uint32_t version;
  // An output that also needs input: presetCfg.version must hold NV_ENC_CONFIG_VER before the
  // call, in addition to the outer version.
  NV_ENC_CONFIG presetCfg;
  uint32_t reserved1[255];
  void* reserved2[64];
} NV_ENC_PRESET_CONFIG;

typedef struct _NV_ENC_PIC_PARAMS_H264 {
  uint32_t displayPOCSyntax;
  uint32_t reserved3;
  uint32_t refPicFlag;
  uint32_t colourPlaneId;
  uint32_t forceIntraRefreshWithFrameCnt;
  uint32_t constrainedFrame : 1;
  uint32_t sliceModeDataUpdate : 1;
  uint32_t ltrMarkFrame : 1;
  uint32_t ltrUseFrames : 1;
  uint32_t reservedBitFields : 28;
  uint8_t* sliceTypeData;
  uint32_t sliceTypeArrayCnt;
  // Number of entries in the array that the next field points to. With 0 no extra SEI messages are
  // added and the pointer is irrelevant.
  uint32_t seiPayloadArrayCnt;
  void* seiPayloadArray;
  uint32_t sliceMode;
  uint32_t sliceModeData;
  uint32_t ltrMarkFrameIdx;
  uint32_t ltrUseFrameBitmap;
  uint32_t ltrUsageMode;
  uint32_t forceIntraSliceCount;
  uint32_t* forceIntraSliceIdx;
  uint32_t reserved[242];
  // Completes 1536 bytes on 64-bit builds: 80 of fields, 968 of words and 488 of pointers. The
  // HEVC record reaches the same size with different reserves.
  void* reserved2[61];
} NV_ENC_PIC_PARAMS_H264;

typedef struct _NV_ENC_PIC_PARAMS_HEVC {
  uint32_t displayPOCSyntax;
  uint32_t refPicFlag;
  uint32_t temporalId;
  uint32_t forceIntraRefreshWithFrameCnt;
  uint32_t constrainedFrame : 1;
  uint32_t sliceModeDataUpdate : 1;
  uint32_t ltrMarkFrame : 1;
  uint32_t ltrUseFrames : 1;
  uint32_t reservedBitFields : 28;
  uint8_t* sliceTypeData;
  uint32_t sliceTypeArrayCnt;
  uint32_t sliceMode;
  uint32_t sliceModeData;
  uint32_t ltrMarkFrameIdx;
  uint32_t ltrUseFrameBitmap;
  uint32_t ltrUsageMode;
  uint32_t seiPayloadArrayCnt;
  uint32_t reserved;
  void* seiPayloadArray;
  uint32_t reserved2[244];
  void* reserved3[61];
} NV_ENC_PIC_PARAMS_HEVC;

typedef union _NV_ENC_CODEC_PIC_PARAMS {
  // As with the configuration union, the session's codec decides which member is read. The two put
  // refPicFlag at different offsets, 8 and 4, so they aren't interchangeable.
  NV_ENC_PIC_PARAMS_H264 h264PicParams;
  NV_ENC_PIC_PARAMS_HEVC hevcPicParams;
  uint32_t reserved[256];
} NV_ENC_CODEC_PIC_PARAMS;

typedef struct _NV_ENC_PIC_PARAMS {
  uint32_t version;
  uint32_t inputWidth;
  uint32_t inputHeight;
  uint32_t inputPitch;
  uint32_t encodePicFlags;  // NV_ENC_PIC_FLAGS
  uint32_t frameIdx;
  // A value of the caller's choosing that comes back as outputTimeStamp of the same picture. With
  // reordering this is how output is matched to input. nvEncInvalidateRefFrames also names
  // pictures by it, so values should be unique.
  uint64_t inputTimeStamp;
  uint64_t inputDuration;
  // Takes a mapped resource or an encoder-allocated input buffer, not a registered handle. The
  // picture has to stay mapped and unchanged until the encoder has finished with it.
  NV_ENC_INPUT_PTR inputBuffer;
  // Must not be reused for another picture until its output has been locked, copied and unlocked;
  // with B-frames that takes a pool of several buffers.
  NV_ENC_OUTPUT_PTR outputBitstream;
  void* completionEvent;
  NV_ENC_BUFFER_FORMAT bufferFmt;
  NV_ENC_PIC_STRUCT pictureStruct;
  NV_ENC_PIC_TYPE pictureType;
  NV_ENC_CODEC_PIC_PARAMS codecPicParams;
  NVENC_EXTERNAL_ME_HINT_COUNTS_PER_BLOCKTYPE meHintCountsPerBlock[2];
  NVENC_EXTERNAL_ME_HINT* meExternalHints;
  uint32_t reserved1[6];
  void* reserved2[2];
  // One signed byte per block in raster order, read according to qpMapMode. H.264 uses 16x16
  // macroblocks, so 1920x1080 needs 120 * 68 = 8160 entries, the height being rounded up.
  int8_t* qpDeltaMap;
  uint32_t qpDeltaMapSize;
  uint32_t reservedBitFields;
  uint16_t meHintRefPicDist[2];
  NV_ENC_INPUT_PTR alphaBuffer;
  uint32_t reserved3[286];
  void* reserved4[60];
} NV_ENC_PIC_PARAMS;

typedef struct _NV_ENC_MEONLY_PARAMS {
  uint32_t version;
  uint32_t inputWidth;
  uint32_t inputHeight;
  NV_ENC_INPUT_PTR inputBuffer;
  // Motion is searched from the input picture into this one, and the vectors land in mvBuffer
  // rather than in a bitstream buffer.
  NV_ENC_INPUT_PTR referenceFrame;
  NV_ENC_OUTPUT_PTR mvBuffer;
  NV_ENC_BUFFER_FORMAT bufferFmt;
  void* completionEvent;
  uint32_t viewID;
  NVENC_EXTERNAL_ME_HINT_COUNTS_PER_BLOCKTYPE meHintCountsPerBlock[2];
  NVENC_EXTERNAL_ME_HINT* meExternalHints;
  uint32_t reserved1[243];
  void* reserved2[59];
} NV_ENC_MEONLY_PARAMS;

typedef struct _NV_ENC_LOCK_BITSTREAM {
  uint32_t version;
  // With 0 the lock blocks until the picture is done. With 1 it returns NV_ENC_ERR_LOCK_BUSY
  // instead if the output isn't ready.
  uint32_t doNotWait : 1;
  uint32_t ltrFrame : 1;
  uint32_t getRCStats : 1;
  uint32_t reservedBitFields : 29;
  // An input, the buffer to lock. The address of the encoded bytes comes back in
  // bitstreamBufferPtr, and their number in bitstreamSizeInBytes.
  void* outputBitstream;
  uint32_t* sliceOffsets;
  uint32_t frameIdx;
  uint32_t hwEncodeStatus;
  uint32_t numSlices;
  uint32_t bitstreamSizeInBytes;
  uint64_t outputTimeStamp;
  uint64_t outputDuration;
  // Valid only between lock and unlock, so the bytes must be copied or consumed before
  // nvEncUnlockBitstream.
  void* bitstreamBufferPtr;
  NV_ENC_PIC_TYPE pictureType;
  NV_ENC_PIC_STRUCT pictureStruct;
  uint32_t frameAvgQP;
  uint32_t frameSatd;
  uint32_t ltrFrameIdx;
  uint32_t ltrFrameBitmap;
  uint32_t temporalId;
  uint32_t reserved[12];
  uint32_t intraMBCount;
  uint32_t interMBCount;
  int32_t averageMVX;
  int32_t averageMVY;
  uint32_t alphaLayerSizeInBytes;
  uint32_t reserved1[218];
  void* reserved2[64];
} NV_ENC_LOCK_BITSTREAM;

typedef struct _NV_ENC_FENCE_POINT_D3D12 {
  void* pFence;
  uint64_t waitValue;
  uint64_t signalValue;
  uint32_t bWait : 1;
  uint32_t bSignal : 1;
  uint32_t reservedBitField : 30;
  uint32_t reserved[7];
} NV_ENC_FENCE_POINT_D3D12;

typedef struct _NV_ENC_REGISTER_RESOURCE {
  uint32_t version;
  NV_ENC_INPUT_RESOURCE_TYPE resourceType;
  uint32_t width;
  uint32_t height;
  // Row stride in bytes, as returned by cuMemAllocPitch for CUDA memory. Giving the width in
  // pixels shears the picture.
  uint32_t pitch;
  uint32_t subResourceIndex;
  void* resourceToRegister;                // for CUDA: the CUdeviceptr
  NV_ENC_REGISTERED_PTR registeredResource;  // out
  NV_ENC_BUFFER_FORMAT bufferFormat;
  NV_ENC_BUFFER_USAGE bufferUsage;
  NV_ENC_FENCE_POINT_D3D12* pInputFencePoint;
  uint32_t reserved1[247];
  void* reserved2[61];
} NV_ENC_REGISTER_RESOURCE;

typedef struct _NV_ENC_MAP_INPUT_RESOURCE {
  uint32_t version;
  uint32_t subResourceIndex;
  void* inputResource;
  // Input from a registration. The result in mappedResource goes to inputBuffer of the picture and
  // later to the unmap call, while this handle is kept for unregistering.
  NV_ENC_REGISTERED_PTR registeredResource;
  NV_ENC_INPUT_PTR mappedResource;       // out
  NV_ENC_BUFFER_FORMAT mappedBufferFmt;  // out
  uint32_t reserved1[251];
  void* reserved2[63];
} NV_ENC_MAP_INPUT_RESOURCE;

typedef struct _NV_ENC_EVENT_PARAMS {
  uint32_t version;
  uint32_t reserved;
  void* completionEvent;
  uint32_t reserved1[253];
  void* reserved2[64];
} NV_ENC_EVENT_PARAMS;

typedef struct _NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
  uint32_t version;
  NV_ENC_DEVICE_TYPE deviceType;
  // For NV_ENC_DEVICE_TYPE_CUDA this is the CUcontext itself, cast to void*. The context must
  // outlive the session.
  void* device;
  void* reserved;
  // Takes plain NVENCAPI_VERSION, which is 12, and not a record version such as the one in the
  // first field.
  uint32_t apiVersion;
  uint32_t reserved1[253];
  void* reserved2[64];
} NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS;

typedef struct _NV_ENC_SEQUENCE_PARAM_PAYLOAD {
  uint32_t version;
  // Capacity of spsppsBuffer in bytes. The number actually written is stored through
  // outSPSPPSPayloadSize, which must therefore point to valid storage.
  uint32_t inBufferSize;
  uint32_t spsId;
  uint32_t ppsId;
  void* spsppsBuffer;
  uint32_t* outSPSPPSPayloadSize;
  uint32_t reserved[250];
  void* reserved2[64];
} NV_ENC_SEQUENCE_PARAM_PAYLOAD;

typedef struct _NV_ENC_ENCODE_OUT_PARAMS {
  uint32_t version;
  uint32_t bitstreamSizeInBytes;
  uint32_t reserved[62];
} NV_ENC_ENCODE_OUT_PARAMS;

typedef struct _NV_ENC_STAT {
  uint32_t version;
  uint32_t reserved;
  NV_ENC_OUTPUT_PTR outputBitStream;
  uint32_t bitStreamSize;
  uint32_t picType;
  uint32_t lastValidByteOffset;
  uint32_t sliceOffsets[16];
  uint32_t picIdx;
  uint32_t frameAvgQP;
  uint32_t ltrFrame : 1;
  uint32_t reservedBitFields : 31;
  uint32_t ltrFrameIdx;
  uint32_t intraMBCount;
  uint32_t interMBCount;
  int32_t averageMVX;
  int32_t averageMVY;
  uint32_t reserved1[226];
  void* reserved2[64];
} NV_ENC_STAT;

typedef struct _NV_ENC_CREATE_INPUT_BUFFER {
  uint32_t version;
  uint32_t width;
  uint32_t height;
  NV_ENC_MEMORY_HEAP memoryHeap;
  NV_ENC_BUFFER_FORMAT bufferFmt;
  uint32_t reserved;
  NV_ENC_INPUT_PTR inputBuffer;
  void* pSysMemBuffer;
  uint32_t reserved1[57];
  void* reserved2[63];
} NV_ENC_CREATE_INPUT_BUFFER;

typedef struct _NV_ENC_LOCK_INPUT_BUFFER {
  uint32_t version;
  uint32_t doNotWait : 1;
  uint32_t reservedBitFields : 31;
  NV_ENC_INPUT_PTR inputBuffer;
  void* bufferDataPtr;
  // Filled in by the lock. Rows must be written with this stride, which can be wider than the
  // picture.
  uint32_t pitch;
  uint32_t reserved1[251];
  void* reserved2[64];
} NV_ENC_LOCK_INPUT_BUFFER;

// ---------------------------------------------------------------- entry points
typedef NVENCSTATUS(NVENCAPI* PNVENCOPENENCODESESSION)(void* device, uint32_t deviceType, void** encoder);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEGUIDCOUNT)(void* encoder, uint32_t* encodeGUIDCount);
// Used after the count call: allocate that many entries, pass the capacity in guidArraySize and
// read the number filled in from GUIDCount. The profile, preset and input format queries follow
// the same two steps.
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEGUIDS)(void* encoder, GUID* GUIDs, uint32_t guidArraySize, uint32_t* GUIDCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPROFILEGUIDCOUNT)(void* encoder, GUID encodeGUID, uint32_t* encodeProfileGUIDCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPROFILEGUIDS)(void* encoder, GUID encodeGUID, GUID* profileGUIDs, uint32_t guidArraySize, uint32_t* GUIDCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETINPUTFORMATCOUNT)(void* encoder, GUID encodeGUID, uint32_t* inputFmtCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETINPUTFORMATS)(void* encoder, GUID encodeGUID, NV_ENC_BUFFER_FORMAT* inputFmts, uint32_t inputFmtArraySize, uint32_t* inputFmtCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODECAPS)(void* encoder, GUID encodeGUID, NV_ENC_CAPS_PARAM* capsParam, int* capsVal);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPRESETCOUNT)(void* encoder, GUID encodeGUID, uint32_t* encodePresetGUIDCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPRESETGUIDS)(void* encoder, GUID encodeGUID, GUID* presetGUIDs, uint32_t guidArraySize, uint32_t* encodePresetGUIDCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPRESETCONFIG)(void* encoder, GUID encodeGUID, GUID presetGUID, NV_ENC_PRESET_CONFIG* presetConfig);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPRESETCONFIGEX)(void* encoder, GUID encodeGUID, GUID presetGUID, NV_ENC_TUNING_INFO tuningInfo, NV_ENC_PRESET_CONFIG* presetConfig);
// Called once the session is open and the configuration is complete. Capability and preset queries
// come before it; buffers and encoding come after it.
typedef NVENCSTATUS(NVENCAPI* PNVENCINITIALIZEENCODER)(void* encoder, NV_ENC_INITIALIZE_PARAMS* createEncodeParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCCREATEINPUTBUFFER)(void* encoder, NV_ENC_CREATE_INPUT_BUFFER* createInputBufferParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCDESTROYINPUTBUFFER)(void* encoder, NV_ENC_INPUT_PTR inputBuffer);
typedef NVENCSTATUS(NVENCAPI* PNVENCCREATEBITSTREAMBUFFER)(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* createBitstreamBufferParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCDESTROYBITSTREAMBUFFER)(void* encoder, NV_ENC_OUTPUT_PTR bitstreamBuffer);
typedef NVENCSTATUS(NVENCAPI* PNVENCENCODEPICTURE)(void* encoder, NV_ENC_PIC_PARAMS* encodePicParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCLOCKBITSTREAM)(void* encoder, NV_ENC_LOCK_BITSTREAM* lockBitstreamBufferParams);
// Takes the buffer handle, not the address the lock returned. Each successful lock needs one
// unlock before the buffer is encoded into again.
typedef NVENCSTATUS(NVENCAPI* PNVENCUNLOCKBITSTREAM)(void* encoder, NV_ENC_OUTPUT_PTR bitstreamBuffer);
typedef NVENCSTATUS(NVENCAPI* PNVENCLOCKINPUTBUFFER)(void* encoder, NV_ENC_LOCK_INPUT_BUFFER* lockInputBufferParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCUNLOCKINPUTBUFFER)(void* encoder, NV_ENC_INPUT_PTR inputBuffer);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODESTATS)(void* encoder, NV_ENC_STAT* encodeStats);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETSEQUENCEPARAMS)(void* encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD* sequenceParamPayload);
typedef NVENCSTATUS(NVENCAPI* PNVENCREGISTERASYNCEVENT)(void* encoder, NV_ENC_EVENT_PARAMS* eventParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCUNREGISTERASYNCEVENT)(void* encoder, NV_ENC_EVENT_PARAMS* eventParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCMAPINPUTRESOURCE)(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* mapInputResParams);
// Takes the mapped handle. Unmapping comes before nvEncUnregisterResource, and that before the
// device memory is freed.
typedef NVENCSTATUS(NVENCAPI* PNVENCUNMAPINPUTRESOURCE)(void* encoder, NV_ENC_INPUT_PTR mappedInputBuffer);
// The last call of a session. Release buffers, mappings and registrations first, since their
// release calls need the encoder handle.
typedef NVENCSTATUS(NVENCAPI* PNVENCDESTROYENCODER)(void* encoder);
typedef NVENCSTATUS(NVENCAPI* PNVENCINVALIDATEREFFRAMES)(void* encoder, uint64_t invalidRefFrameTimeStamp);
typedef NVENCSTATUS(NVENCAPI* PNVENCOPENENCODESESSIONEX)(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* openSessionExParams, void** encoder);
typedef NVENCSTATUS(NVENCAPI* PNVENCREGISTERRESOURCE)(void* encoder, NV_ENC_REGISTER_RESOURCE* registerResParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCUNREGISTERRESOURCE)(void* encoder, NV_ENC_REGISTERED_PTR registeredRes);
typedef NVENCSTATUS(NVENCAPI* PNVENCRECONFIGUREENCODER)(void* encoder, NV_ENC_RECONFIGURE_PARAMS* reInitEncodeParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCCREATEMVBUFFER)(void* encoder, NV_ENC_CREATE_MV_BUFFER* createMVBufferParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCDESTROYMVBUFFER)(void* encoder, NV_ENC_OUTPUT_PTR mvBuffer);
typedef NVENCSTATUS(NVENCAPI* PNVENCRUNMOTIONESTIMATIONONLY)(void* encoder, NV_ENC_MEONLY_PARAMS* meOnlyParams);
typedef const char*(NVENCAPI* PNVENCGETLASTERROR)(void* encoder);
// Each argument is a pointer to a CUstream variable, not the stream handle itself. Because both
// parameters are void*, passing the handle compiles without complaint and makes the driver read
// from the wrong address.
typedef NVENCSTATUS(NVENCAPI* PNVENCSETIOCUDASTREAMS)(void* encoder, NV_ENC_CUSTREAM_PTR inputStream, NV_ENC_CUSTREAM_PTR outputStream);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETSEQUENCEPARAMEX)(void* encoder, NV_ENC_INITIALIZE_PARAMS* encInitParams, NV_ENC_SEQUENCE_PARAM_PAYLOAD* sequenceParamPayload);

// The driver's function list, in the driver's slot order.
typedef struct _NV_ENCODE_API_FUNCTION_LIST {
  // Must hold NV_ENCODE_API_FUNCTION_LIST_VER before NvEncodeAPICreateInstance is called; the
  // pointers below are filled in by that call.
  uint32_t version;
  uint32_t reserved;
  PNVENCOPENENCODESESSION nvEncOpenEncodeSession;
  PNVENCGETENCODEGUIDCOUNT nvEncGetEncodeGUIDCount;
  PNVENCGETENCODEPROFILEGUIDCOUNT nvEncGetEncodeProfileGUIDCount;
  PNVENCGETENCODEPROFILEGUIDS nvEncGetEncodeProfileGUIDs;
  // Comes after the two profile entries, although the pointer types above are declared in another
  // order. The slot order is the binary contract; moving an entry would call a different function
  // with the wrong arguments.
  PNVENCGETENCODEGUIDS nvEncGetEncodeGUIDs;
  PNVENCGETINPUTFORMATCOUNT nvEncGetInputFormatCount;
  PNVENCGETINPUTFORMATS nvEncGetInputFormats;
  PNVENCGETENCODECAPS nvEncGetEncodeCaps;
  PNVENCGETENCODEPRESETCOUNT nvEncGetEncodePresetCount;
  PNVENCGETENCODEPRESETGUIDS nvEncGetEncodePresetGUIDs;
  PNVENCGETENCODEPRESETCONFIG nvEncGetEncodePresetConfig;
  PNVENCINITIALIZEENCODER nvEncInitializeEncoder;
  PNVENCCREATEINPUTBUFFER nvEncCreateInputBuffer;
  PNVENCDESTROYINPUTBUFFER nvEncDestroyInputBuffer;
  PNVENCCREATEBITSTREAMBUFFER nvEncCreateBitstreamBuffer;
  PNVENCDESTROYBITSTREAMBUFFER nvEncDestroyBitstreamBuffer;
  PNVENCENCODEPICTURE nvEncEncodePicture;
  PNVENCLOCKBITSTREAM nvEncLockBitstream;
  PNVENCUNLOCKBITSTREAM nvEncUnlockBitstream;
  PNVENCLOCKINPUTBUFFER nvEncLockInputBuffer;
  PNVENCUNLOCKINPUTBUFFER nvEncUnlockInputBuffer;
  PNVENCGETENCODESTATS nvEncGetEncodeStats;
  PNVENCGETSEQUENCEPARAMS nvEncGetSequenceParams;
  PNVENCREGISTERASYNCEVENT nvEncRegisterAsyncEvent;
  PNVENCUNREGISTERASYNCEVENT nvEncUnregisterAsyncEvent;
  PNVENCMAPINPUTRESOURCE nvEncMapInputResource;
  PNVENCUNMAPINPUTRESOURCE nvEncUnmapInputResource;
  PNVENCDESTROYENCODER nvEncDestroyEncoder;
  PNVENCINVALIDATEREFFRAMES nvEncInvalidateRefFrames;
  PNVENCOPENENCODESESSIONEX nvEncOpenEncodeSessionEx;
  PNVENCREGISTERRESOURCE nvEncRegisterResource;
  PNVENCUNREGISTERRESOURCE nvEncUnregisterResource;
  PNVENCRECONFIGUREENCODER nvEncReconfigureEncoder;
  // A slot without a function that must stay, or the seven entries after it would each move by 8
  // bytes.
  void* reserved1;
  PNVENCCREATEMVBUFFER nvEncCreateMVBuffer;
  PNVENCDESTROYMVBUFFER nvEncDestroyMVBuffer;
  PNVENCRUNMOTIONESTIMATIONONLY nvEncRunMotionEstimationOnly;
  PNVENCGETLASTERROR nvEncGetLastErrorString;
  PNVENCSETIOCUDASTREAMS nvEncSetIOCudaStreams;
  PNVENCGETENCODEPRESETCONFIGEX nvEncGetEncodePresetConfigEx;
  PNVENCGETSEQUENCEPARAMEX nvEncGetSequenceParamEx;
  // Brings the list to 318 pointer slots, 41 above and 277 here, so 8 + 318 * 8 = 2552 bytes.
  void* reserved2[277];
} NV_ENCODE_API_FUNCTION_LIST;

// The two exports of the library.
NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version);
// Fills the caller's list. Before it, check the driver through the other export, which encodes
// versions differently from NVENCAPI_VERSION: major << 4 | minor, so 12.0 is 192 and the
// comparison must use that form.
NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* functionList);

#ifdef __cplusplus
}  // extern "C"

// A change of a record's layout changes what a driver reads: these sizes are
// those of the 64-bit builds.
#if defined(__x86_64__) || defined(_M_X64)
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(NV_ENC_CAPS_PARAM) == 256);
static_assert(sizeof(NV_ENC_QP) == 12);
static_assert(sizeof(NV_ENC_RC_PARAMS) == 128);
static_assert(sizeof(NV_ENC_CONFIG_H264) == 1792);
static_assert(sizeof(NV_ENC_CONFIG_HEVC) == 1560);
static_assert(sizeof(NV_ENC_CODEC_CONFIG) == 1792);
// 168 bytes up to the end of rcParams, 1792 for the codec union, 1112 of reserved words and 512 of
// reserved pointers.
static_assert(sizeof(NV_ENC_CONFIG) == 3584);
static_assert(sizeof(NV_ENC_INITIALIZE_PARAMS) == 1808);
// The embedded record needs 8-byte alignment, so 4 bytes of padding follow the version and 4 more
// follow the flags: 8 + 1808 + 8.
static_assert(sizeof(NV_ENC_RECONFIGURE_PARAMS) == 1824);
static_assert(sizeof(NV_ENC_PRESET_CONFIG) == 5128);
static_assert(sizeof(NV_ENC_PIC_PARAMS) == 3352);
static_assert(sizeof(NV_ENC_LOCK_BITSTREAM) == 1544);
static_assert(sizeof(NV_ENC_CREATE_BITSTREAM_BUFFER) == 776);
static_assert(sizeof(NV_ENC_CREATE_MV_BUFFER) == 1544);
static_assert(sizeof(NV_ENC_REGISTER_RESOURCE) == 1536);
static_assert(sizeof(NV_ENC_MAP_INPUT_RESOURCE) == 1544);
static_assert(sizeof(NV_ENC_EVENT_PARAMS) == 1544);
static_assert(sizeof(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS) == 1552);
static_assert(sizeof(NV_ENC_SEQUENCE_PARAM_PAYLOAD) == 1544);
static_assert(sizeof(NV_ENC_MEONLY_PARAMS) == 1552);
static_assert(sizeof(NV_ENCODE_API_FUNCTION_LIST) == 2552);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncOpenEncodeSession) == 8);
// Slot 29 counted from 0, at byte 240. This catches an entry added, lost or resized before it,
// though not two entries swapped, because the pointers have the same size.
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncOpenEncodeSessionEx) == 8 + 29 * 8);
// Slot 40, at byte 328. Together with the total size it shows that the gap at reserved1 is still
// in place.
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncGetSequenceParamEx) == 8 + 40 * 8);
#endif
#endif  // __cplusplus

#endif
