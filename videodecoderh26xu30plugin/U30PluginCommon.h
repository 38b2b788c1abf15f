// What the two U30 plug-ins share: the frame-rate fraction handed to the
// device, and the one guard that keeps exceptions inside every export.
#ifndef U30_PLUGIN_COMMON_H
#define U30_PLUGIN_COMMON_H

#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

// The fraction for a frame rate: whole rates as n/1, NTSC-style rates as
// n*1000/1001, anything else in steps of 1/10000 (0 stands for 60). Every
// double is converted to an integer through a saturating truncation, so a rate
// that is not finite or too large for 32 bits never converts out of range.
void U30_convertFrameRate(int32_t* num, int32_t* den, double fps);

namespace u30 {

// Truncation toward zero into int32: NaN gives 0, out-of-range values saturate.
int32_t truncToInt32(double v);

// Runs body and returns its result; any exception becomes `failure`. Every
// export goes through this once.
template <typename R, typename Body>
R guarded(R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// Builds a log text from its pieces (only called once the level is known to print).
template <typename... Parts>
std::string text(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

}  // namespace u30

#endif
