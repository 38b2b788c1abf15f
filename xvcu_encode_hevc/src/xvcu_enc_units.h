// The compute-unit requests of the encoder and its lookahead.
#ifndef XVCU_ENC_UNITS_H
#define XVCU_ENC_UNITS_H

#include <cstdint>
#include <limits>

// A load the resource manager answered is asked for shifted left by 8; a load
// whose request would not fit 32 bits is refused like an answer without one.
inline bool load_fits_request(int32_t load) {
  const int64_t request = static_cast<int64_t>(load) * 256;
  return request >= std::numeric_limits<int32_t>::min() && request <= std::numeric_limits<int32_t>::max();
}

#endif
