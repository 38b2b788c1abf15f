// Frame handles, host frame records, the install path lookup and access-unit
// splitting of vcu-core.
#ifndef XVCU_CORE_UTIL_H
#define XVCU_CORE_UTIL_H

#include <u30/xma.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xvcu_core_parser.h"
#include "xvcu_core_vid.h"

class xvcu_buffer_tracker;

// The object behind a frame handle. The handle given out is the address of
// the xvcu_opaque_object base; its release function frees the frame's planes,
// the frame record, the tracker slot and the object, and clears the pointer.
class XVCU_CORE_API xvcu_xma_buffer_opaque : public xvcu_opaque_object {
 public:
  // Writes a new handle to *video_object, or null when memory runs out.
  static void xvcu_create_opaque_object(xvcu_opaque_object** video_object) noexcept;
  static void xvcu_destroy_opaque_object(xvcu_opaque_object* video_object) noexcept;

  // Attaches a private copy of the frame record (taking over its planes).
  // 0, or -1 when memory runs out.
  int32_t clone_object(XmaFrame* xma_frame_org) noexcept;
  XmaFrame* get_object() { return xma_frame; }

  void set_buffer_tracker(std::shared_ptr<xvcu_buffer_tracker> tracker) { buffer_tracker = std::move(tracker); }
  void set_tracker_id(uint64_t id) { track_id = id; }
  void set_slot_id(int64_t id) { pool_slot_id = id; }
  int64_t get_slot_id() const { return pool_slot_id; }
  uint64_t get_tracker_id() const { return track_id; }
  // Serial number of the handle: 4096 for the first handle of a process.
  uint64_t get_serial() const { return serial; }

  // Returns the planes to their owners and frees the frame record; 0.
  int32_t xvcu_zcopy_free() noexcept;

 protected:
  xvcu_xma_buffer_opaque();
  virtual ~xvcu_xma_buffer_opaque();

 private:
  std::shared_ptr<xvcu_buffer_tracker> buffer_tracker;
  uint64_t track_id = 0;
  int64_t pool_slot_id = -1;
  XmaFrame* xma_frame = nullptr;
  uint64_t serial;
};

// A host NV12 frame in the stack's own layout (stride rounded up to 256, rows
// to 64), or a record that shares a caller's planes already in that layout.
class XVCU_CORE_API cpp_xvcu_video_buffer : public xvcu_video_buffer {
 public:
  // Empty for yuv_xvcu_nv12, for a size outside 1..16888 and when memory runs out.
  static std::shared_ptr<cpp_xvcu_video_buffer> create_xvcu_video_buffer(xvcu_video_info* video_info) noexcept;
  // Empty for yuv_xvcu_nv12, for a frame whose planes are missing or whose
  // line sizes are below its width, and when memory runs out.
  static std::shared_ptr<cpp_xvcu_video_buffer> create_xvcu_video_buffer(xvcu_video_buffer* frame_buffer) noexcept;
  virtual ~cpp_xvcu_video_buffer();

  bool isClone = false;

 protected:
  cpp_xvcu_video_buffer();
  cpp_xvcu_video_buffer(const cpp_xvcu_video_buffer&) = delete;
  cpp_xvcu_video_buffer& operator=(const cpp_xvcu_video_buffer&) = delete;

 private:
  bool allocate_planes(const xvcu_video_info& geometry);
};

// The planes a frame of these properties has: the media API's count, or,
// when that call fails, the count of the format as the libraries set such
// frames up (two for the NV12 layouts, three for planar 4:2:0, every entry
// for any other), so that what a frame holds is never lost to a failed call.
inline int32_t xvcu_frame_plane_count(XmaFrameProperties* frame_props) {
  const int32_t planes = xma_frame_planes_get(frame_props);
  if (planes > 0) return planes > XMA_MAX_PLANES ? XMA_MAX_PLANES : planes;
  switch (frame_props != nullptr ? frame_props->format : XMA_NONE_FMT_TYPE) {
    case XMA_VCU_NV12_FMT_TYPE:
    case XMA_NV12_FMT_TYPE:
    case XMA_VCU_NV12_10LE32_FMT_TYPE: return 2;
    case XMA_YUV420_FMT_TYPE: return 3;
    default: return XMA_MAX_PLANES;
  }
}

// Creates a handle without a frame into *video_object (null when memory runs out).
XVCU_CORE_C void xvcu_create_opaque_object(xvcu_opaque_object** video_object);
// Makes a handle holding a copy of *xma_frame into video_frame->video_object:
// 0, or -1 (and a null handle) when memory runs out.
XVCU_CORE_C int xvcu_frame_clone_xma_frame(xvcu_video_buffer* video_frame, XmaFrame* xma_frame);

// Full path of a file below the device software root (XILINX_ROOT_DIR, else
// /opt/xilinx): 0 when it exists, (size_t)-1 when not. The path is always written.
XVCU_CORE_API size_t xvcu_merge_path(std::string& xilinx_full_path_name, std::string xilinx_merge_path_name);

// Split one access unit in start-code form into its NAL units. With
// isStartForLength each start code is rewritten in place into the 4-byte
// big-endian length of its unit; that needs 4-byte start codes, and when a
// unit has a 3-byte one nothing is written and false is returned.
XVCU_CORE_API bool h264_frame_to_nals(uint8_t* buffer, uint32_t len, H26xUtilsFrameNALUnits& nalUnits,
                                      bool isStartForLength);
XVCU_CORE_API bool h265_frame_to_nals(uint8_t* buffer, uint32_t len, H26xUtilsFrameNALUnits& nalUnits,
                                      bool isStartForLength);
// Writes nalSize big-endian into nalBuffer[-4] .. nalBuffer[-1].
XVCU_CORE_C void nal_write_length(uint8_t* nalBuffer, uint32_t nalSize);

#endif
