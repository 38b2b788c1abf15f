// The U30 card's media API (XMA, libxma2api.so.2) as the U30 stack uses it:
// frame and data-buffer records, session property records, status codes and
// the calls. Values that the stack relies on are fixed here; the layout of the
// records is this project's own and is shared by the stand-in and the callers.
#ifndef U30_XMA_H
#define U30_XMA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status values as the callers test them.
#define XMA_SUCCESS 0
#define XMA_ERROR (-1)
#define XMA_ERROR_INVALID (-2)
#define XMA_ERROR_NO_KERNEL (-3)
#define XMA_ERROR_TIMEOUT (-4)
#define XMA_ERROR_NO_MEM (-5)
#define XMA_SEND_MORE_DATA 1
#define XMA_END_OF_FILE 3
#define XMA_FLUSH_AGAIN 4
#define XMA_TRY_AGAIN 5
#define XMA_EOS 6

#define XMA_MAX_PLANES 3
#define MAX_KERNEL_CONFIGS 60
#define MAX_XMA_NAME 256

// Log levels of xma_logmsg.
typedef enum XmaLogLevelType {
  XMA_CRITICAL_LOG = 0,
  XMA_ERROR_LOG = 3,
  XMA_WARNING_LOG = 4,
  XMA_INFO_LOG = 6,
  XMA_DEBUG_LOG = 7
} XmaLogLevelType;

// Frame formats. 6 and 8 are the card's NV12 layouts (8-bit and 10-bit packed).
typedef enum XmaFormatType {
  XMA_NONE_FMT_TYPE = 0,
  XMA_YUV420_FMT_TYPE = 1,
  XMA_YUV422_FMT_TYPE = 2,
  XMA_YUV444_FMT_TYPE = 3,
  XMA_RGB888_FMT_TYPE = 4,
  XMA_YUV420P10LE_FMT_TYPE = 5,
  XMA_VCU_NV12_FMT_TYPE = 6,
  XMA_NV12_FMT_TYPE = 7,
  XMA_VCU_NV12_10LE32_FMT_TYPE = 8
} XmaFormatType;

// Where a plane's bytes are: host memory (malloc) or a device buffer (XVBM).
typedef enum XmaBufferType {
  XMA_NO_BUFFER_TYPE = 0,
  XMA_HOST_BUFFER_TYPE = 1,
  XMA_DEVICE_BUFFER_TYPE = 2,
  XMA_DEVICE_ONLY_BUFFER_TYPE = 3
} XmaBufferType;

typedef enum XmaDataType {
  XMA_STRING = 0,
  XMA_INT32 = 1,
  XMA_UINT32 = 3,
  XMA_INT64 = 4,
  XMA_UINT64 = 5
} XmaDataType;

typedef enum XmaFrameSideDataType {
  XMA_FRAME_SIDE_DATA_NONE = 0,
  XMA_FRAME_QP_MAP = 1,
  XMA_FRAME_HDR = 2,
  XMA_FRAME_DYNAMIC_PARAMS = 3
} XmaFrameSideDataType;

typedef enum XmaDecoderType { XMA_H264_DECODER_TYPE = 1, XMA_HEVC_DECODER_TYPE = 2, XMA_MULTI_DECODER_TYPE = 6 } XmaDecoderType;
typedef enum XmaEncoderType { XMA_H264_ENCODER_TYPE = 1, XMA_HEVC_ENCODER_TYPE = 2, XMA_MULTI_ENCODER_TYPE = 7 } XmaEncoderType;
typedef enum XmaScalerType { XMA_BICUBIC_SCALER_TYPE = 1, XMA_BILINEAR_SCALER_TYPE = 2, XMA_POLYPHASE_SCALER_TYPE = 3 } XmaScalerType;
typedef enum XmaFilterType { XMA_2D_FILTER_TYPE = 1 } XmaFilterType;

typedef struct XmaFraction {
  int32_t numerator;
  int32_t denominator;
} XmaFraction;

// One typed parameter handed to a card plug-in.
typedef struct XmaParameter {
  char* name;
  XmaDataType type;
  size_t length;
  void* value;
  int32_t user_type;  // a number of the caller's own (the lookahead numbers its parameters)
} XmaParameter;

// One device image (xclbin) to load onto one device.
typedef struct XmaXclbinParameter {
  const char* xclbin_name;
  int32_t device_id;
} XmaXclbinParameter;

// A reference to one plane or data buffer. For XMA_DEVICE_BUFFER_TYPE the
// buffer is an XVBM buffer handle; for XMA_HOST_BUFFER_TYPE host bytes.
typedef struct XmaBufferRef {
  int32_t refcount;
  XmaBufferType buffer_type;
  void* buffer;
  int32_t is_clone;
  void* xma_device_buf;
} XmaBufferRef;

typedef struct XmaFrameProperties {
  XmaFormatType format;
  int32_t width;
  int32_t height;
  int32_t linesize[XMA_MAX_PLANES];
  int32_t bits_per_pixel;
} XmaFrameProperties;

typedef struct XmaSideDataHandleRec* XmaSideDataHandle;

typedef struct XmaFrame {
  XmaBufferRef data[XMA_MAX_PLANES];
  XmaSideDataHandle* side_data;
  XmaFrameProperties frame_props;
  XmaFraction time_base;
  XmaFraction frame_rate;
  uint64_t pts;
  int32_t do_not_encode;
  int32_t is_idr;
  int32_t is_last_frame;
  void* app_data;
} XmaFrame;

typedef struct XmaDataBuffer {
  XmaBufferRef data;
  int32_t alloc_size;
  int32_t is_eof;
  int32_t pts;
  int32_t poc;
  int64_t dts;
} XmaDataBuffer;

typedef struct XmaDecoderProperties {
  XmaDecoderType hwdecoder_type;
  char hwvendor_string[MAX_XMA_NAME];
  int32_t intraOnly;
  int32_t bits_per_pixel;
  int32_t width;
  int32_t height;
  XmaFraction framerate;
  XmaParameter* params;
  uint32_t param_cnt;
  const char* plugin_lib;
  int32_t dev_index;
  int32_t cu_index;
  int32_t ddr_bank_index;
  int32_t channel_id;
} XmaDecoderProperties;

typedef struct XmaEncoderProperties {
  XmaEncoderType hwencoder_type;
  char hwvendor_string[MAX_XMA_NAME];
  XmaFormatType format;
  int32_t bits_per_pixel;
  int32_t width;
  int32_t height;
  XmaFraction framerate;
  int32_t bitrate;
  int32_t qp;
  int32_t gop_size;
  int32_t idr_interval;
  int32_t lookahead_depth;
  int32_t rc_mode;
  XmaParameter* params;
  uint32_t param_cnt;
  const char* plugin_lib;
  int32_t dev_index;
  int32_t cu_index;
  int32_t ddr_bank_index;
  int32_t channel_id;
} XmaEncoderProperties;

#define MAX_SCALER_OUTPUTS 8

typedef struct XmaScalerInOutProperties {
  XmaFormatType format;
  int32_t bits_per_pixel;
  int32_t width;
  int32_t height;
  XmaFraction framerate;
  int32_t stride;
  int32_t filter_idx;
  int32_t coeffLoad;
  char coeffFile[MAX_XMA_NAME];
} XmaScalerInOutProperties;

typedef struct XmaScalerProperties {
  XmaScalerType hwscaler_type;
  char hwvendor_string[MAX_XMA_NAME];
  int32_t num_outputs;
  int32_t max_dest_cnt;
  int32_t ooo_execution;
  XmaScalerInOutProperties input;
  XmaScalerInOutProperties output[MAX_SCALER_OUTPUTS];
  XmaParameter* params;
  uint32_t param_cnt;
  const char* plugin_lib;
  int32_t dev_index;
  int32_t cu_index;
  int32_t ddr_bank_index;
  int32_t channel_id;
} XmaScalerProperties;

typedef struct XmaFilterPortProperties {
  XmaFormatType format;
  int32_t bits_per_pixel;
  int32_t width;
  int32_t height;
  int32_t stride;
  XmaFraction framerate;
} XmaFilterPortProperties;

typedef struct XmaFilterProperties {
  XmaFilterType hwfilter_type;
  char hwvendor_string[MAX_XMA_NAME];
  XmaFilterPortProperties input;
  XmaFilterPortProperties output;
  XmaParameter* params;
  uint32_t param_cnt;
  const char* plugin_lib;
  int32_t dev_index;
  int32_t cu_index;
  int32_t ddr_bank_index;
  int32_t channel_id;
} XmaFilterProperties;

typedef struct XmaDecoderSessionRec XmaDecoderSession;
typedef struct XmaEncoderSessionRec XmaEncoderSession;
typedef struct XmaScalerSessionRec XmaScalerSession;
typedef struct XmaFilterSessionRec XmaFilterSession;

// Device start: 0 = started.
int32_t xma_initialize(XmaXclbinParameter* devXclbins, int32_t num_parms);

XmaDecoderSession* xma_dec_session_create(XmaDecoderProperties* props);
int32_t xma_dec_session_destroy(XmaDecoderSession* session);
int32_t xma_dec_session_send_data(XmaDecoderSession* session, XmaDataBuffer* data, int32_t* data_used);
int32_t xma_dec_session_recv_frame(XmaDecoderSession* session, XmaFrame* frame);

XmaEncoderSession* xma_enc_session_create(XmaEncoderProperties* props);
int32_t xma_enc_session_destroy(XmaEncoderSession* session);
int32_t xma_enc_session_send_frame(XmaEncoderSession* session, XmaFrame* frame);
int32_t xma_enc_session_recv_data(XmaEncoderSession* session, XmaDataBuffer* data, int32_t* data_size);

XmaFilterSession* xma_filter_session_create(XmaFilterProperties* props);
int32_t xma_filter_session_destroy(XmaFilterSession* session);
int32_t xma_filter_session_send_frame(XmaFilterSession* session, XmaFrame* frame);
int32_t xma_filter_session_recv_frame(XmaFilterSession* session, XmaFrame* frame);

XmaScalerSession* xma_scaler_session_create(XmaScalerProperties* props);
int32_t xma_scaler_session_destroy(XmaScalerSession* session);
int32_t xma_scaler_session_send_frame(XmaScalerSession* session, XmaFrame* frame);
int32_t xma_scaler_session_recv_frame_list(XmaScalerSession* session, XmaFrame** frame_list);

XmaFrame* xma_frame_from_buffers_clone(XmaFrameProperties* frame_props, void** frame_data);
void xma_frame_free(XmaFrame* frame);
// Number of planes of a frame of these properties: 2 for the NV12 formats.
int32_t xma_frame_planes_get(XmaFrameProperties* frame_props);

XmaSideDataHandle xma_frame_get_side_data(XmaFrame* frame, XmaFrameSideDataType type);
int32_t xma_side_data_inc_ref(XmaSideDataHandle side_data);
int32_t xma_frame_clear_all_side_data(XmaFrame* frame);

void xma_logmsg(XmaLogLevelType level, const char* name, const char* msg, ...);

#ifdef __cplusplus
}
#endif

#endif
