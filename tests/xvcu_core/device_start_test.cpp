// Device start once per process: each case runs in a forked child, since the
// start happens once per process and the stand-in refuses a second one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "test_support.h"
#include "xvcu_core_xma.h"

namespace {

// Runs body in a child and returns its exit status (0 when all checks held).
int in_child(const std::function<int()>& body) {
  // Empties the stdio buffers before the fork, so the child does not start with a copy of the
  // parent's pending output that it could print a second time.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit ends the child without running exit handlers or static destructors, and keeps it from
  // returning into the test runner and going on with the parent's tests.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal becomes 100 plus its number, so an abort (6) gives 106 and cannot be taken
  // for a failed check, whose codes here run from 1 to 8.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Leaves the enclosing lambda with the code as its result. A gtest assertion would record its
// failure in the child's memory alone, where the parent never sees it; the exit status does get
// across.
#define CHILD_CHECK(cond, code) \
  do {                          \
    if (!(cond)) return code;   \
  } while (0)

// Sets up an install tree with one image and points the root variable at it before the fork, so
// that the child inherits both.
class DeviceStart : public ::testing::Test {
 protected:
  void SetUp() override {
    image = tree.add_file("/xclbins/transcode.xclbin");
    setenv("XILINX_ROOT_DIR", tree.root().c_str(), 1);
  }
  void TearDown() override { unsetenv("XILINX_ROOT_DIR"); }
  xvcu_test::install_tree tree;
  std::string image;
};

TEST_F(DeviceStart, AFailurePassesBackAndTheNextCallTriesAgain) {
  EXPECT_EQ(in_child([&] {
              u30sim_xma_reset();
              // The injected -7 hits the first call alone; the second goes through to a real
              // start.
              u30sim_xma_fail("xma_initialize", 1, -7, 0);
              XmaXclbinParameter p{image.c_str(), 0};
              CHILD_CHECK(xvcu_xma_initialize(&p, 1, 5) == -7, 1);
              CHILD_CHECK(u30sim_xma_started() == 0, 2);
              CHILD_CHECK(xvcu_xma_initialize(&p, 1, 5) == 0, 3);
              // The failed call counts too: one failure plus one retry.
              CHILD_CHECK(u30sim_xma_call_count("xma_initialize") == 2, 4);
              // Later calls return at once, whatever images they pass.
              XmaXclbinParameter other{"/nonexistent.xclbin", 3};
              // Passing a path that does not exist shows that the argument is no longer looked at:
              // the result is 0 and the call count stays at 2.
              CHILD_CHECK(xvcu_xma_initialize(&other, 1, 9) == 0, 5);
              CHILD_CHECK(u30sim_xma_call_count("xma_initialize") == 2, 6);
              std::string journal = xvcu_test::xma_journal();
              CHILD_CHECK(journal.find("injected -> -7") != std::string::npos, 7);
              CHILD_CHECK(journal.find("image=" + image + " device=0 -> 0") != std::string::npos, 8);
              return 0;
            }),
            0);
}

TEST_F(DeviceStart, AMissingImageIsRefusedAndTheStatusPassedBack) {
  EXPECT_EQ(in_child([&] {
              u30sim_xma_reset();
              std::string missing = tree.root() + "/xclbins/none.xclbin";
              XmaXclbinParameter p{missing.c_str(), 0};
              CHILD_CHECK(xvcu_xma_initialize(&p, 1, 1) == XMA_ERROR, 1);
              CHILD_CHECK(xvcu_test::xma_journal().find("missing") != std::string::npos, 2);
              XmaXclbinParameter good{image.c_str(), 0};
              // The refusal above must not be remembered as a finished start, or this valid image
              // would never be loaded.
              CHILD_CHECK(xvcu_xma_initialize(&good, 1, 1) == 0, 3);
              CHILD_CHECK(u30sim_xma_started() == 1, 4);
              return 0;
            }),
            0);
}

TEST_F(DeviceStart, EightRacingThreadsMakeExactlyOneStart) {
  EXPECT_EQ(in_child([&] {
              u30sim_xma_reset();
              std::atomic<int> ready{0};
              std::atomic<int> failures{0};
              std::vector<std::thread> threads;
              for (int t = 0; t < 8; ++t) {
                threads.emplace_back([&, t] {
                  // Each thread brings its own device number, so the calls differ and any of them
                  // may win.
                  XmaXclbinParameter p{image.c_str(), t};
                  // Together with the loop below this is a barrier: no thread calls initialize
                  // until all eight have arrived, which makes the calls overlap.
                  ++ready;
                  while (ready < 8) std::this_thread::yield();
                  if (xvcu_xma_initialize(&p, 1, t) != 0) ++failures;
                });
              }
              for (auto& th : threads) th.join();
              CHILD_CHECK(failures == 0, 1);
              CHILD_CHECK(u30sim_xma_call_count("xma_initialize") == 1, 2);
              CHILD_CHECK(xvcu_test::xma_journal().find("already-started") == std::string::npos, 3);
              return 0;
            }),
            0);
}

TEST(XmaStandIn, FramePlanes) {
  XmaFrameProperties props{};
  props.format = XMA_VCU_NV12_FMT_TYPE;
  EXPECT_EQ(xma_frame_planes_get(&props), 2);
  props.format = XMA_VCU_NV12_10LE32_FMT_TYPE;
  EXPECT_EQ(xma_frame_planes_get(&props), 2);
  props.format = XMA_YUV420_FMT_TYPE;
  EXPECT_EQ(xma_frame_planes_get(&props), 3);
  EXPECT_EQ(xma_frame_planes_get(nullptr), 0);
  // Counted from here, the second call fails once: the three calls below give 2, -1 and 2.
  u30sim_xma_fail("xma_frame_planes_get", 2, -1, 0);
  props.format = XMA_VCU_NV12_FMT_TYPE;
  EXPECT_EQ(xma_frame_planes_get(&props), 2);
  EXPECT_EQ(xma_frame_planes_get(&props), -1);
  EXPECT_EQ(xma_frame_planes_get(&props), 2);
  u30sim_xma_reset();
}

}  // namespace
