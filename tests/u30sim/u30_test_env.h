// What the tests of the U30 codec libraries share: the card stand-in made
// ready (reservation, install tree), NV12 read-out of frames in host or
// device memory, and the check that nothing is left outstanding on the card.
#ifndef U30_TEST_ENV_H
#define U30_TEST_ENV_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "u30_streams.h"
#include "u30sim/control.h"
#include "u30sim/device_plugin.h"
#include "xvcu_core_util.h"
#include "xvcu_core_vid.h"

namespace u30t {

inline constexpr int32_t reservation = 3;

inline std::string text_of(size_t (*reader)(char*, size_t)) {
  std::string text(reader(nullptr, 0) + 1, '\0');
  reader(text.data(), text.size());
  text.resize(text.size() - 1);
  return text;
}
inline std::string xma_journal() { return text_of(u30sim_xma_journal); }
inline std::string xrm_journal() { return text_of(u30sim_xrm_journal); }
inline std::string xma_misuse() { return text_of(u30sim_xma_last_misuse); }
inline std::string xvbm_misuse() { return text_of(u30sim_xvbm_last_misuse); }
inline std::string xrm_misuse() { return text_of(u30sim_xrm_last_misuse); }

// The stand-ins back at their start, the install tree of the build in
// XILINX_ROOT_DIR, and reservation `reservation` on device 0.
inline void reset_card() {
  setenv("XILINX_ROOT_DIR", U30SIM_ROOT, 1);
  u30sim_xma_reset();
  u30sim_xvbm_reset();
  u30sim_xrm_reset();
  u30sim_xrm_define_reservation(reservation, U30SIM_XCLBIN, 0);
}

// Nothing held on the card and no misuse seen.
inline void expect_card_idle() {
  EXPECT_EQ(u30sim_xvbm_total_outstanding(), 0u) << "device buffers outstanding";
  EXPECT_EQ(u30sim_xrm_contexts_open(), 0u) << "resource manager contexts open";
  EXPECT_EQ(u30sim_xrm_units_allocated(), 0u) << "compute units allocated";
  for (int32_t kind = 0; kind < U30SIM_SESSION_KINDS; ++kind)
    EXPECT_EQ(u30sim_xma_sessions_open(kind), 0u) << "sessions open of kind " << kind;
  EXPECT_EQ(u30sim_xma_frames_outstanding(), 0u) << "media API frames not freed";
  EXPECT_EQ(u30sim_xma_misuse_count(), 0u) << xma_misuse();
  EXPECT_EQ(u30sim_xvbm_misuse_count(), 0u) << xvbm_misuse();
  EXPECT_EQ(u30sim_xrm_misuse_count(), 0u) << xrm_misuse();
}

// The NV12 pixels of a frame handed out by a codec library, in host planes
// or in the device buffer of plane 0 of its handle.
inline bytes frame_pixels(const xvcu_video_buffer& v) {
  const int w = v.info.width, h = v.info.height;
  if (v.info.format == yuv_xvcu_nv12) {
    auto* handle = static_cast<xvcu_xma_buffer_opaque*>(v.video_object);
    XmaFrame* frame = handle ? handle->get_object() : nullptr;
    if (frame == nullptr || frame->data[0].buffer == nullptr) return {};
    size_t size = 0;
    uint32_t stride = 0, rows = 0;
    uint8_t* host = u30sim_xvbm_buffer_host(frame->data[0].buffer, &size, &stride, &rows);
    if (host == nullptr) return {};
    return pack_nv12(host, stride, host + size_t{stride} * rows, stride, w, h);
  }
  if (v.data[0] == nullptr || v.data[1] == nullptr) return {};
  return pack_nv12(v.data[0], static_cast<size_t>(v.linesize[0]), v.data[1], static_cast<size_t>(v.linesize[1]), w, h);
}

inline void release(xvcu_video_buffer& v) {
  if (v.video_object != nullptr) {
    EXPECT_EQ(v.video_object->xvcu_destroy_object(&v.video_object), 0);
    EXPECT_EQ(v.video_object, nullptr);
  }
}

}  // namespace u30t

#endif
