/*
 * Implements the frame handles, the host NV12 frames, the install path lookup and the splitting of
 * access units. A handle is created empty, takes a copied frame record through clone_object, and
 * is let go through its release function, which returns the planes first and then destroys the
 * object, whose destructor leaves the tracker. Host frames either own planes they allocate or
 * borrow a caller's, and isClone decides what their destructor deletes. Splitting for both codecs
 * runs through one scan, frame_to_nals, which differs by codec only in how it reads and classifies
 * unit headers.
 */
#include "xvcu_core_util.h"

#include <u30/xvbm.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bytescan/zero_pairs.h"
#include "xvcu_buffer_tracker.h"

namespace {

// fetch_add returns the value before the addition, so handles made at the same time on several
// threads still get distinct serials: 4096, then 4097.
std::atomic<uint64_t> next_serial{4096};

// The release function every handle carries.
int32_t xvcu_destroy_object(xvcu_opaque_object** release_object) {
  // A release clears the caller's pointer, so a second call through the same variable ends here
  // with -1.
  if (release_object == nullptr || *release_object == nullptr) return -1;
  // The derived class has virtual members and its base has none, so the two addresses can differ;
  // the static_cast makes the adjustment that a cast through void* would miss.
  auto* object = static_cast<xvcu_xma_buffer_opaque*>(*release_object);
  int32_t status = object->xvcu_zcopy_free();
  if (status == 0) {
    xvcu_xma_buffer_opaque::xvcu_destroy_opaque_object(*release_object);
    *release_object = nullptr;
  }
  return status;
}

// At this limit both stride and rows round up to 16896, so a luma plane takes at most 285,474,816
// bytes.
constexpr int64_t max_dimension = 16888;

bool valid_dimensions(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= max_dimension && height <= max_dimension;
}

// Adding 255 and clearing the low eight bits rounds up: width 1920 gives 2175, then 2048. The rows
// work alike with 63, so 1080 becomes 1088.
int64_t stack_stride(int64_t width) { return (width + 255) & ~int64_t{255}; }
int64_t stack_rows(int64_t height) { return (height + 63) & ~int64_t{63}; }

}  // namespace

// ---------------------------------------------------------------- handles

xvcu_xma_buffer_opaque::xvcu_xma_buffer_opaque() : serial(next_serial.fetch_add(1)) {
  // The leading :: is needed because the inherited field of the same name hides the function
  // inside the class.
  xvcu_destroy_object = ::xvcu_destroy_object;
}

xvcu_xma_buffer_opaque::~xvcu_xma_buffer_opaque() {
  // Untracking comes before the reset because this reference keeps the tracker alive during the
  // call.
  if (buffer_tracker) {
    buffer_tracker->untrack_buffer(this);
    buffer_tracker.reset();
  }
  // A handle destroyed without its release still frees its own record.
  delete xma_frame;
  xma_frame = nullptr;
}

void xvcu_xma_buffer_opaque::xvcu_create_opaque_object(xvcu_opaque_object** video_object) noexcept {
  if (video_object == nullptr) return;
  *video_object = new (std::nothrow) xvcu_xma_buffer_opaque();
}

void xvcu_xma_buffer_opaque::xvcu_destroy_opaque_object(xvcu_opaque_object* video_object) noexcept {
  if (video_object == nullptr) return;
  // The base has no virtual destructor, so the object must be deleted as its real type for the
  // tracker and record cleanup to run.
  delete static_cast<xvcu_xma_buffer_opaque*>(video_object);
}

int32_t xvcu_xma_buffer_opaque::clone_object(XmaFrame* xma_frame_org) noexcept {
  auto* copy = new (std::nothrow) XmaFrame();
  if (copy == nullptr) return -1;
  // This copies the record, not the pixels: both records now name the same planes, so the source
  // must no longer free them. A null source leaves an empty record.
  if (xma_frame_org != nullptr) *copy = *xma_frame_org;
  // The old record goes only after the new one was allocated, so a failed call leaves the handle
  // as it was.
  delete xma_frame;
  xma_frame = copy;
  return 0;
}

int32_t xvcu_xma_buffer_opaque::xvcu_zcopy_free() noexcept {
  // A handle without a frame counts as success, which lets the release function go on to destroy
  // it.
  if (xma_frame == nullptr) return 0;
  // The count is read while the record still exists and never exceeds XMA_MAX_PLANES, so it also
  // bounds the returned array.
  const int32_t planes = xvcu_frame_plane_count(&xma_frame->frame_props);
  void* returned[XMA_MAX_PLANES] = {};
  for (int32_t i = 0; i < planes; ++i) {
    XmaBufferRef& plane = xma_frame->data[i];
    void* buffer = plane.buffer;
    // Two planes may refer to one buffer: each distinct buffer goes back once.
    bool seen = false;
    for (int32_t k = 0; k < i; ++k)
      if (buffer != nullptr && returned[k] == buffer) seen = true;
    // The plane's buffer type picks the matching deallocator: host memory goes to free, anything
    // else back to its buffer pool.
    if (!seen && buffer != nullptr) {
      if (plane.buffer_type == XMA_HOST_BUFFER_TYPE)
        std::free(buffer);
      else
        xvbm_buffer_pool_entry_free(buffer);
    }
    returned[i] = buffer;
    plane.buffer = nullptr;
  }
  delete xma_frame;
  xma_frame = nullptr;
  return 0;
}

void xvcu_create_opaque_object(xvcu_opaque_object** video_object) {
  xvcu_xma_buffer_opaque::xvcu_create_opaque_object(video_object);
}

int xvcu_frame_clone_xma_frame(xvcu_video_buffer* video_frame, XmaFrame* xma_frame) {
  if (video_frame == nullptr) return -1;
  // Cleared up front so that both later failures leave null. A handle still stored here is not
  // released, so the caller must have done that before.
  video_frame->video_object = nullptr;
  xvcu_opaque_object* handle = nullptr;
  xvcu_xma_buffer_opaque::xvcu_create_opaque_object(&handle);
  if (handle == nullptr) return -1;
  if (static_cast<xvcu_xma_buffer_opaque*>(handle)->clone_object(xma_frame) != 0) {
    // The handle has no record yet, so destroying it directly leaves the planes of xma_frame with
    // the caller.
    xvcu_xma_buffer_opaque::xvcu_destroy_opaque_object(handle);
    return -1;
  }
  video_frame->video_object = handle;
  return 0;
}

// ---------------------------------------------------------------- host frames

cpp_xvcu_video_buffer::cpp_xvcu_video_buffer() : xvcu_video_buffer() {
  // The base was value-initialised, so the plane pointers start null; the destructor relies on
  // that when an allocation fails halfway.
  pts = -1;
  dts = -1;
}

cpp_xvcu_video_buffer::~cpp_xvcu_video_buffer() {
  for (int i = 0; i < 4; ++i) {
    linesize[i] = 0;
    // Borrowed planes are only forgotten, while owned ones came from new[] and need delete[]. The
    // handle in video_object is not released here.
    if (!isClone && data[i] != nullptr) delete[] data[i];
    data[i] = nullptr;
  }
}

bool cpp_xvcu_video_buffer::allocate_planes(const xvcu_video_info& geometry) {
  int64_t stride = stack_stride(geometry.width);
  int64_t luma = stride * stack_rows(geometry.height);
  data[0] = new (std::nothrow) uint8_t[static_cast<size_t>(luma)];
  data[1] = new (std::nothrow) uint8_t[static_cast<size_t>(luma / 2)];
  // If just one allocation worked, its pointer stays in data and the frame's destructor frees it
  // once the caller drops the frame.
  if (data[0] == nullptr || data[1] == nullptr) return false;
  data[2] = data[3] = nullptr;
  linesize[0] = linesize[1] = static_cast<int32_t>(stride);
  linesize[2] = linesize[3] = 0;
  return true;
}

std::shared_ptr<cpp_xvcu_video_buffer> cpp_xvcu_video_buffer::create_xvcu_video_buffer(
    xvcu_video_info* video_info) noexcept {
  if (video_info == nullptr || video_info->format == yuv_xvcu_nv12) return {};
  if (!valid_dimensions(video_info->width, video_info->height)) return {};
  try {
    // The constructor is protected, so make_shared could not reach it. Allocating the shared_ptr's
    // control block can throw, which must be caught inside this noexcept function.
    std::shared_ptr<cpp_xvcu_video_buffer> frame(new cpp_xvcu_video_buffer());
    frame->info = *video_info;
    if (!frame->allocate_planes(*video_info)) return {};
    return frame;
  } catch (...) {
    return {};
  }
}

std::shared_ptr<cpp_xvcu_video_buffer> cpp_xvcu_video_buffer::create_xvcu_video_buffer(
    xvcu_video_buffer* frame_buffer) noexcept {
  if (frame_buffer == nullptr || frame_buffer->info.format == yuv_xvcu_nv12) return {};
  const xvcu_video_info& info = frame_buffer->info;
  if (!valid_dimensions(info.width, info.height)) return {};
  if (frame_buffer->data[0] == nullptr || frame_buffer->data[1] == nullptr) return {};
  if (frame_buffer->linesize[0] < info.width || frame_buffer->linesize[1] < info.width) return {};
  try {
    std::shared_ptr<cpp_xvcu_video_buffer> frame(new cpp_xvcu_video_buffer());
    frame->pts = frame_buffer->pts;
    frame->dts = frame_buffer->dts;
    frame->info = info;
    frame->video_object = frame_buffer->video_object;
    int64_t stride = stack_stride(info.width);
    // With both line sizes equal to the stack's stride, the planes are shared without copying, so
    // the caller must keep them alive as long as this record. A 1920-wide frame qualifies with
    // 2048, but not with 1920.
    if (frame_buffer->linesize[0] == stride && frame_buffer->linesize[1] == stride) {
      for (int i = 0; i < 4; ++i) {
        frame->linesize[i] = frame_buffer->linesize[i];
        frame->data[i] = frame_buffer->data[i];
      }
      frame->isClone = true;
      return frame;
    }
    if (!frame->allocate_planes(info)) return {};
    const size_t width = static_cast<size_t>(info.width);
    const uint8_t* src = frame_buffer->data[0];
    uint8_t* dst = frame->data[0];
    // Source and destination advance by their own strides, and just the visible width is copied,
    // so the padding bytes stay uninitialised.
    for (int32_t row = 0; row < info.height; ++row) {
      std::memcpy(dst, src, width);
      src += frame_buffer->linesize[0];
      dst += stride;
    }
    // An odd height has one more chroma row than height / 2.
    src = frame_buffer->data[1];
    dst = frame->data[1];
    // Interleaved chroma has as many bytes per row as luma. A height of 1079 copies 540 rows,
    // within the 544 allocated.
    for (int32_t row = 0; row < (info.height + 1) / 2; ++row) {
      std::memcpy(dst, src, width);
      src += frame_buffer->linesize[1];
      dst += stride;
    }
    return frame;
  } catch (...) {
    return {};
  }
}

// ---------------------------------------------------------------- install path

size_t xvcu_merge_path(std::string& xilinx_full_path_name, std::string xilinx_merge_path_name) {
  try {
    const char* root = std::getenv("XILINX_ROOT_DIR");
    // An empty variable counts as unset. The name is appended without a separator, so it has to
    // bring its own leading slash.
    xilinx_full_path_name = (root != nullptr && *root != '\0') ? root : "/opt/xilinx";
    xilinx_full_path_name += xilinx_merge_path_name;
    return access(xilinx_full_path_name.c_str(), F_OK) == 0 ? 0 : static_cast<size_t>(-1);
  } catch (...) {
    return static_cast<size_t>(-1);
  }
}

// ---------------------------------------------------------------- splitting

void nal_write_length(uint8_t* nalBuffer, uint32_t nalSize) {
  // The four bytes before nalBuffer must be writable. A size of 0x00012345 is stored as 00 01 23
  // 45.
  nalBuffer[-4] = static_cast<uint8_t>(nalSize >> 24);
  nalBuffer[-3] = static_cast<uint8_t>(nalSize >> 16);
  nalBuffer[-2] = static_cast<uint8_t>(nalSize >> 8);
  nalBuffer[-1] = static_cast<uint8_t>(nalSize);
}

namespace {

void frame_type_from_delimiter(uint8_t picture_type, H26xUtilsFrameNALUnits& units) {
  // The whole byte is compared, so any other value keeps the frameType set earlier, which
  // frame_to_nals presets to 2.
  switch (picture_type) {
    case 0x10: units.frameType = 1; break;
    case 0x30: units.frameType = 2; break;
    case 0x50: units.frameType = 3; break;
    default: break;
  }
}

// Classifies a unit that lies before or at the first slice; true for a slice.
bool classify_h264(const uint8_t* buffer, uint64_t unit, uint32_t len, uint32_t type, int32_t index,
                   H26xUtilsFrameNALUnits& units) {
  switch (type) {
    case 1:
      units.sliceIndex = index;
      return true;
    case 5:
      units.sliceIndex = index;
      // This replaces whatever a preceding delimiter had put in frameType.
      units.frameType = 1;
      return true;
    case 7: units.spsIndex = index; break;
    case 8: units.ppsIndex = index; break;
    case 9:
      units.audIndex = index;
      // A delimiter can end the buffer right after its header byte, so the next byte is read only
      // if it exists.
      if (unit + 1 < len) frame_type_from_delimiter(buffer[unit + 1], units);
      break;
    default: break;
  }
  return false;
}

bool classify_h265(const uint8_t* buffer, uint64_t unit, uint32_t len, uint32_t type, int32_t index,
                   H26xUtilsFrameNALUnits& units) {
  // These types end the classification but leave frameType to the delimiter or the preset; types
  // 19 and 20 below force it to 1.
  if (type <= 9) {
    units.sliceIndex = index;
    return true;
  }
  switch (type) {
    case 19:
    case 20:
      units.sliceIndex = index;
      units.frameType = 1;
      return true;
    case 32: units.vpsIndex = index; break;
    case 33: units.spsIndex = index; break;
    case 34: units.ppsIndex = index; break;
    case 35:
      units.audIndex = index;
      // The picture-type byte follows the 2-byte header, when it is there.
      if (unit + 2 < len) frame_type_from_delimiter(buffer[unit + 2], units);
      break;
    default: break;
  }
  return false;
}

// Puts back the 4-byte start codes of the first `count` units, whose lengths
// were written over them.
void restore_start_codes(const H26xUtilsFrameNALUnits& units, size_t count) {
  static constexpr uint8_t kCode[4] = {0, 0, 0, 1};
  for (size_t k = 0; k < count; ++k) std::memcpy(units.nalUnits[k].buffer - 4, kCode, 4);
}

bool frame_to_nals(uint8_t* buffer, uint32_t len, H26xUtilsFrameNALUnits& units, bool isStartForLength,
                   bool hevc) {
  units.codecType = hevc ? 2 : 1;
  units.frameType = 2;
  units.totalSize = 0;
  units.audIndex = units.vpsIndex = units.spsIndex = units.ppsIndex = units.sliceIndex = -1;
  units.nalUnits.clear();
  // Such short input succeeds with an empty list and every index at -1.
  if (buffer == nullptr || len <= 5) return true;

  // Each length is written over its unit's start code as soon as the unit's
  // end is found, in the one scan. A length needs the four bytes of a 4-byte
  // code: behind a 3-byte one it would overwrite the byte before it, so at
  // the first 3-byte code the lengths written so far are taken back (the
  // codes they replaced were all 00 00 00 01) and nothing more is written.
  bool writing = isStartForLength;
  size_t written = 0;  // units [0, written) carry their lengths
  // Fixes a unit's length once its end is known. For 00 00 00 01 67 AA 00 00 00 01 65 BB, the
  // first unit closes at offset 6 with length 2, and its start code becomes 00 00 00 02.
  auto close = [&](H26xUtilsFrameNALUnit& unit, const uint8_t* end) {
    unit.len = static_cast<uint32_t>(end - unit.buffer);
    units.totalSize += unit.len;
    if (writing) {
      nal_write_length(unit.buffer, unit.len);
      ++written;
    }
  };
  try {
    bool classifying = true;
    uint64_t pos = 0;
    // A start code counts where it and one header byte fit in the buffer.
    while (pos + 3 < len) {
      const bytescan::StartCode found = bytescan::findStartCode(buffer, len, static_cast<size_t>(pos));
      if (found.size == 0) break;
      pos = found.pos;
      const uint32_t code = found.size;
      // The previous unit ends where this start code begins, so the code's bytes are not part of
      // its length.
      if (!units.nalUnits.empty()) close(units.nalUnits.back(), buffer + pos);
      uint64_t unit = pos + code;
      uint8_t header = buffer[unit];
      // H.264 keeps the type in the low five bits (0x67 gives 7), HEVC in the six bits below the
      // top one (0x40 gives 32).
      uint32_t type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
      int32_t index = static_cast<int32_t>(units.nalUnits.size());
      // Delimiter, parameter sets, first slice and frame type come from the
      // units up to the first slice; the units after it are listed only.
      if (classifying)
        classifying = !(hevc ? classify_h265(buffer, unit, len, type, index, units)
                             : classify_h264(buffer, unit, len, type, index, units));
      // This follows the close above, so the length just written for the previous unit is counted
      // and taken back too.
      if (code != 4 && writing) {
        restore_start_codes(units, written);
        writing = false;
      }
      // The entry points into the caller's buffer, which must outlive the list; its length stays 0
      // until close runs.
      units.nalUnits.push_back({buffer + unit, 0, type});
      pos = unit + 1;
    }
  } catch (...) {
    // Growing the list can throw, and the buffer must then get its start codes back before false
    // is returned.
    if (writing) restore_start_codes(units, written);
    units.nalUnits.clear();
    units.totalSize = 0;
    return false;
  }
  if (units.nalUnits.empty()) return true;
  close(units.nalUnits.back(), buffer + len);
  // False here means a 3-byte code stopped the rewriting; the buffer is restored, yet the units
  // remain listed with their lengths.
  return writing || !isStartForLength;
}

}  // namespace

bool h264_frame_to_nals(uint8_t* buffer, uint32_t len, H26xUtilsFrameNALUnits& nalUnits, bool isStartForLength) {
  return frame_to_nals(buffer, len, nalUnits, isStartForLength, false);
}

bool h265_frame_to_nals(uint8_t* buffer, uint32_t len, H26xUtilsFrameNALUnits& nalUnits, bool isStartForLength) {
  return frame_to_nals(buffer, len, nalUnits, isStartForLength, true);
}
