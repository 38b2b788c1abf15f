// The plain records and enumerations through which every U30 component
// exchanges frames, compressed access units and scaler outputs. No
// constructors or virtual members: they cross unmangled entry points and
// function tables. Every enumeration is stored as 32-bit unsigned.
#ifndef XVCU_CORE_VID_H
#define XVCU_CORE_VID_H

#include <stdbool.h>
#include <stdint.h>

#include "xvcu_core_api.h"

typedef enum xvcu_codec : uint32_t { invalid_codec = 0, h264_codec = 1, hevc_codec = 2 } xvcu_codec;

typedef enum xvcu_video_format : uint32_t {
  yuv_nv12 = 0,       // NV12 in host memory
  yuv_xvcu_nv12 = 1,  // NV12 kept in the card's memory, reached by its handle
  yuv_420p = 2,       // planar 4:2:0 in host memory
  yuv_undefined = 3
} xvcu_video_format;

typedef enum xvcu_color_space : uint32_t {
  unspecified = 0,
  bt_709 = 1,
  bt_470_ntsc = 2,
  smpte_170m = 3,
  smpte_240m = 4,
  bt_2020_ncl = 5,
  bt_2020_cl = 6,
  reserved = 7
} xvcu_color_space;

typedef enum nal_unit : uint32_t { nal_idr = 0 } nal_unit;

typedef enum xvcu_scale_rate : uint32_t { full = 0, half = 1, quarter = 2, eighth = 3, undefined = 4 } xvcu_scale_rate;

typedef struct xvcu_video_rate {
  int32_t num;
  int32_t den;
} xvcu_video_rate;

typedef struct xvcu_video_info {
  int32_t width;
  int32_t height;
  int32_t bits_component;
  xvcu_video_format format;
  xvcu_video_rate rate;
} xvcu_video_info;

struct xvcu_opaque_object;
// Releases the frame behind *handle and sets *handle to null; 0 on success.
typedef int32_t (*xvcu_destroy_object_fn)(struct xvcu_opaque_object** handle);

// The public face of a frame handle: its one field is the release function.
typedef struct xvcu_opaque_object {
  xvcu_destroy_object_fn xvcu_destroy_object;
} xvcu_opaque_object;

typedef struct xvcu_video_buffer {
  xvcu_video_info info;
  int64_t pts;
  int64_t dts;
  int32_t linesize[4];
  uint8_t* data[4];
  xvcu_opaque_object* video_object;
} xvcu_video_buffer;

typedef struct xvcu_nal {
  int64_t pts;
  int64_t dts;
  int32_t size;
  uint8_t* data;
  nal_unit nal_type;
  bool is_key_frame;
} xvcu_nal;

typedef struct xvcu_scale_info {
  xvcu_video_info video_info;
  xvcu_scale_rate rate_ratio;
  char* coeff;
} xvcu_scale_info;

// Planes a frame of this format hands to the device: 2 for the NV12 formats,
// 0 for every other value.
XVCU_CORE_C int32_t xvcu_fmt_planes(xvcu_video_format xvcu_format);
// Line stride: the width rounded up to a multiple of 256 for the NV12 formats,
// the width itself otherwise.
XVCU_CORE_C int32_t xvcu_get_stride(xvcu_video_format xvcu_format, int width);

#endif
