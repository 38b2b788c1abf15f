// The encoder's table frame: the debug variable against the reservation id,
// the firmware load's device count, the entry pair with null.
#include <gtest/gtest.h>

#include <ostream>
#include <stdlib.h>

#include <string>

#include "session_support.h"

namespace {

using namespace enc_test;

// Drives encoder sessions through the `table` helper to check three things: how
// XILINX_ENCODER_DEBUG sets a logger's severity, which device counts the firmware load accepts,
// and what null arguments return. The debug rows are plain data: the test sets or unsets the
// variable, resets the card, then compares the severity before and after initialisation with the
// row's two flags.
struct debug_case {
  const char* name;
  const char* value;  // null: unset
  int32_t reserve_id;
  bool debug_at_construction, debug_after_init;
};
void PrintTo(const debug_case& c, std::ostream* os) { *os << c.name; }

class EncDebugVariable : public ::testing::TestWithParam<debug_case> {};

// A value of 0 or one that is no number gives every encoder a debug logger;
// a number gives one to the encoder of that reservation once initialised.
TEST_P(EncDebugVariable, SelectsTheDebugLogger) {
  const debug_case& d = GetParam();
  if (d.value)
    setenv("XILINX_ENCODER_DEBUG", d.value, 1);
  else
    unsetenv("XILINX_ENCODER_DEBUG");
  reset_card();
  // Gives the rows with reserve_id 7 a reservation of their own; the other rows stay on id 1.
  u30sim_xrm_define_reservation(7, U30SIM_XCLBIN, 0);
  {
    // Built only after the variable is set, because the first expectation reads the severity
    // before any init. The block ends the table before the variable is removed.
    table t;
    EXPECT_EQ(t.ctx().logger.get_severity() == debug, d.debug_at_construction);
    xvcu_encode_param p = valid_param(false, 64, 64);
    p.xrm_reserve_id = d.reserve_id;
    ASSERT_EQ(t.init(p), 0);
    EXPECT_EQ(t.ctx().logger.get_severity() == debug, d.debug_after_init);
    EXPECT_EQ(t.close(), 0);
  }
  unsetenv("XILINX_ENCODER_DEBUG");
}

// "99999999999" does not fit a 32-bit int and counts as no number, while " 7" and "7x" both read
// as 7.
INSTANTIATE_TEST_SUITE_P(Values, EncDebugVariable,
                         ::testing::Values(debug_case{"unset", nullptr, 1, false, false},
                                           debug_case{"zero", "0", 1, true, true},
                                           debug_case{"not_a_number", "abc", 1, true, true},
                                           debug_case{"empty", "", 1, true, true},
                                           debug_case{"beyond_int", "99999999999", 1, true, true},
                                           debug_case{"other_pool", "7", 1, false, false},
                                           debug_case{"this_pool", "7", 7, false, true},
                                           debug_case{"leading_blank", " 7", 7, false, true},
                                           debug_case{"trailing_text", "7x", 7, false, true}),
                         [](const ::testing::TestParamInfo<debug_case>& i) { return std::string(i.param.name); });

TEST(EncFrame, FirmwareDeviceCount) {
  table t;
  testing::internal::CaptureStderr();
  // 17 is refused and 16 is accepted further down, so 16 is the largest count allowed.
  EXPECT_EQ(t.api->xvcu_load_firmware(t.api, const_cast<char*>(U30SIM_XCLBIN), 17), xvcu_err_xvcu_invalid_device);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "xvcu_load_firmware - invalid device_count\n");
  EXPECT_EQ(t.api->xvcu_load_firmware(t.api, const_cast<char*>(U30SIM_XCLBIN), 1), 0);
  EXPECT_EQ(t.api->xvcu_load_firmware(t.api, const_cast<char*>(U30SIM_XCLBIN), 16), 0) << "started once per process";
}

TEST(EncFrame, EntryPairAndNullArguments) {
  xvcu_enc_destroy_api(nullptr);
  table t;
  xvcu_nal nal{};
  EXPECT_EQ(t.api->xvcu_encode_init(t.api, nullptr), -1);
  EXPECT_EQ(t.api->xvcu_encode(t.api, nullptr, nullptr), -1);
  EXPECT_EQ(t.api->xvcu_encode_close(nullptr), -1);
  // The only init call so far passed null parameters and failed, so the table still has no session
  // to encode with.
  EXPECT_EQ(t.encode(nullptr, &nal), -1) << "not initialised";
}

}  // namespace
