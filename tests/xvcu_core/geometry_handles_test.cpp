// Frame geometry, plane tables, host frame records and frame handles against
// the strict buffer manager stand-in.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <numeric>

#include <u30/xvbm.h>

#include "test_support.h"
#include "xvcu_buffer_tracker.h"
#include "xvcu_core_util.h"
#include "xvcu_core_vid.h"

namespace {

TEST(Geometry, StrideAndPlaneTables) {
  struct {
    xvcu_video_format format;
    int width;
    int32_t stride;
  } strides[] = {
      {yuv_nv12, 256, 256},   {yuv_nv12, 257, 512},       {yuv_nv12, 1, 256},         {yuv_nv12, 1920, 2048},
      {yuv_nv12, 3840, 3840}, {yuv_xvcu_nv12, 1920, 2048}, {yuv_420p, 257, 257},       {yuv_undefined, 0, 0},
      {yuv_nv12, 0, 0},
  };
  // NV12 widths round up to a multiple of 256: 257 gives 512, 1920 gives 2048, and 3840 = 15 * 256
  // stays. The yuv_420p width comes back unrounded.
  for (auto& c : strides) EXPECT_EQ(xvcu_get_stride(c.format, c.width), c.stride) << c.format << " " << c.width;
  // No wrap to a negative stride near the top of int.
  EXPECT_GT(xvcu_get_stride(yuv_nv12, INT_MAX), 0);
  EXPECT_EQ(xvcu_fmt_planes(yuv_nv12), 2);
  EXPECT_EQ(xvcu_fmt_planes(yuv_xvcu_nv12), 2);
  // Planar 4:2:0 gives 0 here, the same answer as an undefined format or a value outside the enum,
  // so 0 does not by itself mean an invalid format.
  EXPECT_EQ(xvcu_fmt_planes(yuv_420p), 0);
  EXPECT_EQ(xvcu_fmt_planes(yuv_undefined), 0);
  EXPECT_EQ(xvcu_fmt_planes(static_cast<xvcu_video_format>(77)), 0);
  static_assert(sizeof(xvcu_video_format) == 4 && sizeof(xvcu_scale_rate) == 4);
}

TEST(HostFrame, FromGeometryUsesTheStackLayout) {
  xvcu_video_info info{1920, 1080, 8, yuv_nv12, {30, 1}};
  auto frame = cpp_xvcu_video_buffer::create_xvcu_video_buffer(&info);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->linesize[0], 2048);
  EXPECT_EQ(frame->linesize[1], 2048);
  // A geometry carries no timestamps, so both start at -1; the overload that takes a frame copies
  // the caller's instead.
  EXPECT_EQ(frame->pts, -1);
  EXPECT_EQ(frame->dts, -1);
  EXPECT_EQ(frame->data[2], nullptr);
  // Not a clone means that the record owns its planes and frees them.
  EXPECT_FALSE(frame->isClone);
  // 1088 rows of 2048: the last byte of each plane is writable (ASan checks).
  frame->data[0][2228224 - 1] = 1;
  // Chroma has half the rows, 544 * 2048 = 1114112.
  frame->data[1][1114112 - 1] = 1;

  // These two formats still give a record, although xvcu_fmt_planes reports no planes for them.
  for (xvcu_video_format f : {yuv_420p, yuv_undefined}) {
    info.format = f;
    EXPECT_TRUE(cpp_xvcu_video_buffer::create_xvcu_video_buffer(&info));
  }
  // The card's own layout is refused for host frames, even though the stride and plane helpers
  // accept it.
  info.format = yuv_xvcu_nv12;
  EXPECT_FALSE(cpp_xvcu_video_buffer::create_xvcu_video_buffer(&info));
  // Sizes outside 1..16888 never reach an allocation.
  for (auto wh : {std::pair{0, 16}, {16, 0}, {-2, 16}, {16889, 16}, {16, 16889}, {INT_MAX, INT_MAX}}) {
    xvcu_video_info bad{wh.first, wh.second, 8, yuv_nv12, {30, 1}};
    EXPECT_FALSE(cpp_xvcu_video_buffer::create_xvcu_video_buffer(&bad)) << wh.first << "x" << wh.second;
  }
}

// An NV12 picture as a caller would own it, with free choice of both strides. The frame record
// only points into the two vectors, so this object must outlive any record that shares its planes.
// Chroma rows round up: a height of 17 gives 9.
struct caller_frame {
  caller_frame(int w, int h, int luma_stride, int chroma_stride)
      : luma(static_cast<size_t>(luma_stride) * h), chroma(static_cast<size_t>(chroma_stride) * ((h + 1) / 2)) {
    // The bytes count up and wrap at 256. With a stride of 1923, row 1 starts at 132 instead of 1,
    // so a row copied from a wrong offset shows; the other start value for chroma tells the planes
    // apart.
    std::iota(luma.begin(), luma.end(), 1);
    std::iota(chroma.begin(), chroma.end(), 7);
    frame.info = {w, h, 8, yuv_nv12, {25, 1}};
    frame.pts = 40;
    frame.dts = 20;
    frame.linesize[0] = luma_stride;
    frame.linesize[1] = chroma_stride;
    frame.data[0] = luma.data();
    frame.data[1] = chroma.data();
  }
  std::vector<uint8_t> luma, chroma;
  xvcu_video_buffer frame{};
};

TEST(HostFrame, SharesPlanesAlreadyInTheStackLayout) {
  // 2048 is just the stride that xvcu_get_stride gives for 1920, for both planes, so no copy is
  // needed.
  caller_frame in(1920, 1080, 2048, 2048);
  auto frame = cpp_xvcu_video_buffer::create_xvcu_video_buffer(&in.frame);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->isClone);
  EXPECT_EQ(frame->data[0], in.luma.data());
  EXPECT_EQ(frame->data[1], in.chroma.data());
  EXPECT_EQ(frame->pts, 40);
  EXPECT_EQ(frame->dts, 20);
  frame.reset();  // frees nothing of the caller's (ASan would see it)
  in.frame.info.format = yuv_xvcu_nv12;
  EXPECT_FALSE(cpp_xvcu_video_buffer::create_xvcu_video_buffer(&in.frame));
}

TEST(HostFrame, CopiesOtherStridesRowByRowIncludingTheLastChromaRowOfAnOddHeight) {
  for (auto size : {std::pair{1920, 1080}, {33, 17}, {255, 1}}) {
    const int w = size.first, h = size.second;
    // Neither stride is a multiple of 256 for these widths (1923 and 1925, 36 and 38, 258 and
    // 260), which forces the copy, and they differ so that using one for both planes would fail.
    caller_frame in(w, h, w + 3, w + 5);
    auto frame = cpp_xvcu_video_buffer::create_xvcu_video_buffer(&in.frame);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->isClone);
    // Rounds up to 256: 1920 + 255 = 2175 becomes 2048, and 33 + 255 = 288 becomes 256.
    const int stride = (w + 255) & ~255;
    EXPECT_EQ(frame->linesize[0], stride);
    // Only the w visible bytes of a row are compared; the padding behind them has no defined
    // content to test.
    for (int row = 0; row < h; ++row)
      ASSERT_EQ(0, std::memcmp(frame->data[0] + row * stride, in.luma.data() + row * (w + 3), w)) << row;
    // Rounding down would leave out the last chroma row of 17 lines, and the only one of a 1-line
    // picture.
    for (int row = 0; row < (h + 1) / 2; ++row)
      ASSERT_EQ(0, std::memcmp(frame->data[1] + row * stride, in.chroma.data() + row * (w + 5), w))
          << w << "x" << h << " chroma row " << row;
  }
}

TEST(HostFrame, RefusesLineSizesBelowTheWidthAndMissingPlanes) {
  caller_frame short_luma(64, 16, 63, 64);
  EXPECT_FALSE(cpp_xvcu_video_buffer::create_xvcu_video_buffer(&short_luma.frame));
  // Half the luma stride would do for a separate U or V plane, but NV12 interleaves both in one
  // row, which is then as wide as luma.
  caller_frame short_chroma(64, 16, 64, 32);
  EXPECT_FALSE(cpp_xvcu_video_buffer::create_xvcu_video_buffer(&short_chroma.frame));
  caller_frame negative(64, 16, 64, 64);
  // The size of the stride is fine here, so the sign alone must lead to the refusal.
  negative.frame.linesize[0] = -64;
  EXPECT_FALSE(cpp_xvcu_video_buffer::create_xvcu_video_buffer(&negative.frame));
  caller_frame no_plane(64, 16, 64, 64);
  no_plane.frame.data[1] = nullptr;
  EXPECT_FALSE(cpp_xvcu_video_buffer::create_xvcu_video_buffer(&no_plane.frame));
}

class Handles : public ::testing::Test {
 protected:
  void SetUp() override {
    u30sim_xvbm_reset();
    pool = u30sim_xvbm_pool_create(1920, 1080, 8, 4);
    ASSERT_NE(pool, nullptr);
  }
  void TearDown() override {
    // Must come before the reset, which clears the count and the message.
    EXPECT_EQ(u30sim_xvbm_misuse_count(), 0u) << misuse();
    u30sim_xvbm_reset();
  }
  static std::string misuse() {
    char text[256];
    u30sim_xvbm_last_misuse(text, sizeof text);
    return text;
  }
  // A device frame as the decoder hands it out: its buffer in plane 0.
  XmaFrame device_frame(void* buffer0, void* buffer1 = nullptr) {
    XmaFrame frame{};
    frame.frame_props.format = XMA_VCU_NV12_FMT_TYPE;
    frame.frame_props.width = 1920;
    frame.frame_props.height = 1080;
    frame.data[0] = {1, XMA_DEVICE_BUFFER_TYPE, buffer0, 1, nullptr};
    // Plane 1 has no buffer unless a test passes one, so a release has to cope with null here.
    frame.data[1] = {1, XMA_DEVICE_BUFFER_TYPE, buffer1, 1, nullptr};
    return frame;
  }
  void* pool = nullptr;
};

TEST_F(Handles, ReleaseReturnsTheDeviceBufferOnceFreesTheSlotAndClearsThePointer) {
  void* buffer = u30sim_xvbm_buffer_alloc(pool);
  ASSERT_NE(buffer, nullptr);
  XmaFrame frame = device_frame(buffer);
  xvcu_video_buffer out{};
  // The handle takes over the single reference from the allocation instead of adding one, which is
  // why one destroy below brings the count to 0.
  ASSERT_EQ(xvcu_frame_clone_xma_frame(&out, &frame), 0);
  ASSERT_NE(out.video_object, nullptr);
  auto* object = static_cast<xvcu_xma_buffer_opaque*>(out.video_object);
  EXPECT_EQ(object->get_object()->data[0].buffer, buffer);
  // A handle has no slot until a tracker takes it in; -1 stands for that.
  EXPECT_EQ(object->get_slot_id(), -1);

  // The first buffer tracked is expected in slot 0, so this tracker must not hold any other buffer
  // yet.
  auto tracker = xvcu_buffer_tracker::get_buffer_tracker(1001);
  ASSERT_EQ(tracker->track_buffer(decode, out.video_object, 0), 0);
  EXPECT_EQ(object->get_slot_id(), 0);
  EXPECT_EQ(u30sim_xvbm_outstanding(pool), 1u);

  // Destroy clears just the pointer whose address it gets. Since this is a copy, out.video_object
  // still holds the old address afterwards and must not be used.
  xvcu_opaque_object* handle = out.video_object;
  EXPECT_EQ(handle->xvcu_destroy_object(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(u30sim_xvbm_outstanding(pool), 0u);
  EXPECT_EQ(u30sim_xvbm_buffer_refcount(buffer), 0);

  // The console is off, so the report is read from the logger's history; its second line tells
  // whether all slots were freed.
  xvcu_logger logger(false, false, 32, info, false, false);
  tracker->track_report(logger, "");
  ASSERT_GE(logger.get_message().size(), 2u);
  EXPECT_NE((*std::next(logger.get_message().begin()))->log_message.find("all buffers returned to pool"),
            std::string::npos);
}

TEST_F(Handles, ABufferInBothPlanesGoesBackOnce) {
  void* buffer = u30sim_xvbm_buffer_alloc(pool);
  // Both planes name the same buffer, but there is one reference. A release for each plane would
  // take the count below zero.
  XmaFrame frame = device_frame(buffer, buffer);
  xvcu_video_buffer out{};
  ASSERT_EQ(xvcu_frame_clone_xma_frame(&out, &frame), 0);
  EXPECT_EQ(out.video_object->xvcu_destroy_object(&out.video_object), 0);
  EXPECT_EQ(u30sim_xvbm_buffer_refcount(buffer), 0);
  // TearDown checks that no release went below zero.
}

TEST_F(Handles, TwoBuffersGoBackEachOnceAndExtraReferencesStay) {
  void* a = u30sim_xvbm_buffer_alloc(pool);
  void* b = u30sim_xvbm_buffer_alloc(pool);
  // Buffer a now has two references and b one. The handle gives back one of each, leaving 1 and 0.
  xvbm_buffer_refcnt_inc(a);  // another holder, e.g. the encoder
  XmaFrame frame = device_frame(a, b);
  xvcu_video_buffer out{};
  ASSERT_EQ(xvcu_frame_clone_xma_frame(&out, &frame), 0);
  out.video_object->xvcu_destroy_object(&out.video_object);
  EXPECT_EQ(u30sim_xvbm_buffer_refcount(a), 1);
  EXPECT_EQ(u30sim_xvbm_buffer_refcount(b), 0);
  EXPECT_EQ(xvbm_buffer_pool_entry_free(a), 0);
}

TEST_F(Handles, HostPlanesAreFreedWithFreeAlsoWhenOneIsNull) {
  XmaFrame frame{};
  frame.frame_props.format = XMA_VCU_NV12_FMT_TYPE;
  // Comes from malloc because the handle releases host planes with free; memory from new would not
  // match.
  frame.data[0] = {1, XMA_HOST_BUFFER_TYPE, std::malloc(4096), 1, nullptr};
  frame.data[1] = {1, XMA_HOST_BUFFER_TYPE, nullptr, 1, nullptr};
  xvcu_video_buffer out{};
  ASSERT_EQ(xvcu_frame_clone_xma_frame(&out, &frame), 0);
  EXPECT_EQ(out.video_object->xvcu_destroy_object(&out.video_object), 0);
  EXPECT_EQ(out.video_object, nullptr);
  // LeakSanitizer (sanitize preset) sees a plane that was not freed.
}

TEST_F(Handles, SerialNumbersCountUp) {
  xvcu_opaque_object* first = nullptr;
  xvcu_opaque_object* second = nullptr;
  xvcu_create_opaque_object(&first);
  xvcu_create_opaque_object(&second);
  ASSERT_TRUE(first && second);
  const auto a = static_cast<xvcu_xma_buffer_opaque*>(first)->get_serial();
  const auto b = static_cast<xvcu_xma_buffer_opaque*>(second)->get_serial();
  // Other tests in the same process may have made handles before, so the first number is only
  // known to be 4096 or more. The step of one holds because nothing else creates a handle in
  // between.
  EXPECT_GE(a, 4096u);
  EXPECT_EQ(b, a + 1);
  // A handle without a frame releases nothing but itself.
  EXPECT_EQ(first->xvcu_destroy_object(&first), 0);
  EXPECT_EQ(second->xvcu_destroy_object(&second), 0);
  EXPECT_EQ(first, nullptr);
  xvcu_xma_buffer_opaque::xvcu_destroy_opaque_object(nullptr);  // does nothing
}

TEST_F(Handles, StandInReportsAReleaseBelowZero) {
  void* buffer = u30sim_xvbm_buffer_alloc(pool);
  EXPECT_EQ(xvbm_buffer_pool_entry_free(buffer), 0);
  // The count is already 0 after the first release, so this one is refused and recorded as misuse.
  EXPECT_EQ(xvbm_buffer_pool_entry_free(buffer), -1);
  EXPECT_EQ(u30sim_xvbm_misuse_count(), 1u);
  EXPECT_NE(misuse().find("below zero"), std::string::npos);
  // The address of a local variable is no pool buffer: the lookup gives null and counts as the
  // second misuse.
  int dummy = 0;
  EXPECT_EQ(xvbm_get_pool_handle(&dummy), nullptr);
  EXPECT_EQ(u30sim_xvbm_misuse_count(), 2u);
  EXPECT_EQ(xvbm_get_pool_handle(buffer), pool);
  u30sim_xvbm_reset();  // the misuse above was the point of the test
}

TEST_F(Handles, StandInLaysFramesOutAsTheCardsNv12AndCountsPerPool) {
  // An odd size, so that both roundings show: 1281 becomes a stride of 1536, 721 becomes 768 rows,
  // and luma plus half as much chroma makes 1769472 bytes.
  void* other = u30sim_xvbm_pool_create(1281, 721, 8, 2);
  size_t size = 0;
  uint32_t stride = 0, rows = 0;
  void* buffer = u30sim_xvbm_buffer_alloc(other);
  ASSERT_NE(u30sim_xvbm_buffer_host(buffer, &size, &stride, &rows), nullptr);
  EXPECT_EQ(stride, 1536u);
  EXPECT_EQ(rows, 768u);
  EXPECT_EQ(size, 1536u * 768u * 3 / 2);
  EXPECT_NE(u30sim_xvbm_buffer_alloc(other), nullptr);
  EXPECT_EQ(u30sim_xvbm_buffer_alloc(other), nullptr);  // both out
  EXPECT_EQ(u30sim_xvbm_outstanding(other), 2u);
  EXPECT_EQ(u30sim_xvbm_outstanding(pool), 0u);
  EXPECT_EQ(u30sim_xvbm_pool_by_id(u30sim_xvbm_pool_id(other)), other);
  // An injected failure returns -1 and leaves the reference in place, so this buffer is still out
  // when the pool is destroyed.
  u30sim_xvbm_fail("xvbm_buffer_pool_entry_free", 1, -1, 0);
  EXPECT_EQ(xvbm_buffer_pool_entry_free(buffer), -1);
  EXPECT_EQ(u30sim_xvbm_buffer_refcount(buffer), 1);
  // Both buffers are still out. The leak is the one misuse counted below; the injected failure
  // adds none.
  EXPECT_EQ(u30sim_xvbm_pool_destroy(other), 2u);  // reported as a leak
  EXPECT_EQ(u30sim_xvbm_misuse_count(), 1u);
  u30sim_xvbm_reset();
}

TEST(InstallPath, MergesBelowTheRootAndTellsWhetherTheFileExists) {
  xvcu_test::install_tree tree;
  tree.add_file("/xma_plugins/libvcu-xma-dec-plg.so");
  std::string full;
  unsetenv("XILINX_ROOT_DIR");
  // The expected result depends on the machine: 0 where the plugin is really installed, otherwise
  // the error value.
  EXPECT_EQ(xvcu_merge_path(full, "/xma_plugins/libvcu-xma-dec-plg.so"), access("/opt/xilinx/xma_plugins/libvcu-xma-dec-plg.so", F_OK) == 0 ? 0u : static_cast<size_t>(-1));
  EXPECT_EQ(full, "/opt/xilinx/xma_plugins/libvcu-xma-dec-plg.so");
  setenv("XILINX_ROOT_DIR", "", 1);
  xvcu_merge_path(full, "/xma_plugins/libxmultiscaler.so");
  EXPECT_EQ(full, "/opt/xilinx/xma_plugins/libxmultiscaler.so");
  setenv("XILINX_ROOT_DIR", tree.root().c_str(), 1);
  EXPECT_EQ(xvcu_merge_path(full, "/xma_plugins/libvcu-xma-dec-plg.so"), 0u);
  EXPECT_EQ(full, tree.root() + "/xma_plugins/libvcu-xma-dec-plg.so");
  // The error value says that the file is missing, yet the merged path is still filled in, so a
  // caller can name it in a message.
  EXPECT_EQ(xvcu_merge_path(full, "/xrm/plugin/libxmaPropsTOjson.so"), static_cast<size_t>(-1));
  EXPECT_EQ(full, tree.root() + "/xrm/plugin/libxmaPropsTOjson.so");
  // The root and the path are simply joined, so a trailing slash gives a double one, which POSIX
  // file lookup treats as a single slash.
  setenv("XILINX_ROOT_DIR", (tree.root() + "/").c_str(), 1);
  EXPECT_EQ(xvcu_merge_path(full, "/xma_plugins/libvcu-xma-dec-plg.so"), 0u);
  EXPECT_EQ(full, tree.root() + "//xma_plugins/libvcu-xma-dec-plg.so");
  unsetenv("XILINX_ROOT_DIR");
}

}  // namespace
