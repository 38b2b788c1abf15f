/*
 * Turns a floating-point frame rate into an integer fraction, trying a whole rate first, then
 * thousandths over 1001, then ten-thousandths.
 */
#include "U30PluginCommon.h"

#include <cmath>

namespace u30 {

int32_t truncToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace u30

void U30_convertFrameRate(int32_t* num, int32_t* den, double fps) {
  using u30::truncToInt32;
  if (fps == 0.0) fps = 60.0;
  const int32_t n = truncToInt32(fps + 0.5);
  if (std::fabs(static_cast<double>(n) - fps) < 0.0001) {
    *num = n;
    *den = 1;
    return;
  }
  // For 29.97, m is 30 and d is 30000 - 29999 = 1, giving 30000/1001. For 12.5, m is 13 and d is
  // 13000 - 12512 = 488, so the last form gives 125000/10000.
  const int32_t m = truncToInt32(fps * 1.001 + 0.5);
  // 64-bit: m * 1000 may not fit 32 bits for huge rates.
  const int64_t d = static_cast<int64_t>(m) * 1000 - truncToInt32(fps * 1001.0);
  if (d >= -9 && d <= 9) {
    *num = truncToInt32(m * 1000.0);
    *den = 1001;
    return;
  }
  *num = truncToInt32(fps * 10000.0 + 0.5);
  *den = 10000;
}
