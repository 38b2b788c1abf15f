/*
 * Reads debug settings from the environment and builds the console loggers for sessions, keeping
 * no state between calls.
 */
#include "xvcu_lib_frame.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace xvcu_frame {

bool env_present(const char* variable) noexcept { return variable != nullptr && std::getenv(variable) != nullptr; }

int32_t read_debug_env(const char* variable, bool announce) noexcept {
  const char* value = variable != nullptr ? std::getenv(variable) : nullptr;
  if (value == nullptr) return -1;
  // Announced before conversion, so a variable whose text holds no number is reported too.
  if (announce) std::printf("%s environment set\n", variable);
  try {
    return std::stoi(std::string(value));
  } catch (...) {
    // No digits, out of the int range, or no memory for the copy.
    return 0;
  }
}

xvcu_logger session_logger(bool time_and_colour) {
  // One flag drives both time and colour, so they can't be set separately here.
  return xvcu_logger(true, false, 32, info, time_and_colour, time_and_colour);
}

xvcu_logger debug_logger() { return xvcu_logger(true, false, 32, debug, true, true); }

}  // namespace xvcu_frame
