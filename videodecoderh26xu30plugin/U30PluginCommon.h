// What the two U30 plug-ins share: the frame-rate fraction handed to the
// device, the one guard that keeps exceptions inside every export, their log
// lines and the release of a device handle.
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

// Logs "PoolId = <pool>, <parts>" at Level through logger, built only when
// the logger prints at that level.
template <auto Level, typename Logger, typename Pool, typename... Parts>
void logPool(Logger& logger, const Pool& pool, const char* file, const char* function, int line,
             const Parts&... parts) {
  if (logger.get_severity() <= Level) {
    logger.template log<Level>(text("PoolId = ", pool, ", ", parts...), file, function, static_cast<uint32_t>(line));
  }
}

// Releases a handle through its own release function, on a copy: the last
// holder calls it once.
template <typename Handle>
void releaseHandle(Handle* handle) {
  if (handle && handle->xvcu_destroy_object) {
    Handle* copy = handle;
    handle->xvcu_destroy_object(&copy);
  }
}

// getVersion of both plug-ins: version 0.5 and no version text.
inline int32_t reportVersion(char* text, uint32_t* major, uint32_t* minor) {
  if (text) text[0] = 0;
  if (major) *major = 0;
  if (minor) *minor = 5;
  return 0;
}

}  // namespace u30

#endif
