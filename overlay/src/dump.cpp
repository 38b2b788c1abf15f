// Debugging print of a 256-bit vector.
#include <cstdio>

#include "overlay/overlay.h"

namespace overlay {

void dumpVector256(const uint8_t* v) {
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 16 || i == 24) std::printf("- ");
    std::printf("%02x ", v[i]);
  }
}

}  // namespace overlay
