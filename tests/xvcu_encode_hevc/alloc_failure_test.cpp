// Memory running out at every allocation of set-up and of the encode and
// flush steps (on the scripted card, with a lookahead and device frames):
// no exception leaves the table, each step gives a status, and nothing is
// left on the card once the table is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "session_support.h"

namespace {
std::atomic<long> countdown{0};
std::atomic<bool> failed{false};

bool should_fail() {
  if (countdown.load() <= 0) return false;
  if (--countdown == 0) {
    failed = true;
    return true;
  }
  return false;
}
void arm(long n) {
  failed = false;
  countdown = n;
}
void disarm() { countdown = 0; }
}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
  if (should_fail()) throw std::bad_alloc();
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (should_fail()) return nullptr;
  return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace enc_test;

xvcu_encode_param param() {
  xvcu_encode_param p = valid_param(false, 64, 64);
  p.lookahead_depth = 2;
  p.pix_fmt = yuv_xvcu_nv12;
  return p;
}

TEST(EncAllocFailure, SetUp) {
  reset_card(XVCU_ENC_SCRIPTED_ROOT);
  long n = 1;
  for (; n < 5000; ++n) {
    {
      table t;
      xvcu_encode_param p = param();
      arm(n);
      int32_t status = t.init(p);
      disarm();
      EXPECT_LE(status, 0) << "allocation " << n;
      if (!failed) {
        EXPECT_EQ(status, 0);
        break;
      }
    }
    expect_nothing_outstanding(("allocation " + std::to_string(n)).c_str());
    if (HasFailure()) break;
  }
  EXPECT_GT(n, 5);
}

TEST(EncAllocFailure, EncodeAndFlush) {
  reset_card(XVCU_ENC_SCRIPTED_ROOT);
  for (long n = 1; n < 40; ++n) {
    {
      table t;
      xvcu_encode_param p = param();
      ASSERT_EQ(t.init(p), 0);
      frame_source src(64, 64, true);
      for (int i = 0; i < 6; ++i) {
        xvcu_video_buffer buf;
        ASSERT_TRUE(src.make(i, 40 * i, buf));
        xvcu_nal nal{};
        arm(n);
        int32_t status = t.encode(&buf, &nal);
        disarm();
        EXPECT_LE(status, 0);
        frame_source::release(buf);
      }
      for (int i = 0; i < 10; ++i) {
        xvcu_nal nal{};
        arm(n);
        int32_t status = t.encode(nullptr, &nal);
        disarm();
        EXPECT_LE(status, 0);
        if (status == 0 && nal.size == 0) break;
      }
      EXPECT_EQ(t.close(), 0);
    }
    expect_nothing_outstanding(("allocation " + std::to_string(n)).c_str());
    if (HasFailure()) break;
  }
}

}  // namespace
