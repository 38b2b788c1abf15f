// What holds only at the start of a process (each test runs in a process of its own).
#include <gtest/gtest.h>

#include "xvcu_buffer_tracker.h"
#include "xvcu_core_util.h"

TEST(ProcessStart, TheFirstHandleHasSerialNumber4096) {
  xvcu_opaque_object* handles[3] = {};
  for (auto& h : handles) xvcu_create_opaque_object(&h);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<xvcu_xma_buffer_opaque*>(handles[i])->get_serial(), 4096u + i);
  for (auto& h : handles) h->xvcu_destroy_object(&h);
}

TEST(ProcessStart, PoolReportWithoutTrackersWarns) {
  xvcu_logger logger(false, false, 32, info, false, false);
  EXPECT_EQ(xvcu_buffer_tracker::leak_report(logger, "XBO Leak Report - ", 0), 0);
  ASSERT_EQ(logger.get_message().size(), 1u);
  auto& m = *logger.get_message().front();
  EXPECT_EQ(m.severity, warn);
  EXPECT_EQ(m.function_name, "leak_report");
  EXPECT_NE(m.log_message.find(" - XBO Leak Report - No buffer tracker registered yet - No report\n"), std::string::npos);
}
