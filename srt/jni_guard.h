// The one boundary guard of the natives: whatever a native's body throws stays
// in the bridge, is reported on one line, and gives the native's failure value.
#ifndef QARVO_SRT_JNI_GUARD_H
#define QARVO_SRT_JNI_GUARD_H

#include <cstdio>
#include <exception>
#include <type_traits>

namespace qarvo::srt {

inline void reportEscape(const char* native, const char* what) noexcept {
  std::printf("JNI:ERROR:%s: %s\n", native, what);
  std::fflush(stdout);
}

// failure is the native's failure value, or a callable that makes it (for
// results that need the JNI environment, such as an empty string).
template <class Failure, class Body>
auto guardNative(const char* native, Failure&& failure, Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    reportEscape(native, e.what());
  } catch (...) {
    reportEscape(native, "unknown exception");
  }
  try {
    if constexpr (std::is_invocable_v<Failure>)
      return failure();
    else
      return failure;
  } catch (...) {
    return decltype(body())();
  }
}

// For natives that return nothing.
template <class Body>
void guardNative(const char* native, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    reportEscape(native, e.what());
  } catch (...) {
    reportEscape(native, "unknown exception");
  }
}

}  // namespace qarvo::srt

#endif
