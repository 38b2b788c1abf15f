// The parameter-set bit reader against the reference reader: the first byte
// gives the number of operation bytes that follow, the rest is the payload.
#include <cstdint>
#include <cstdlib>

#include "reference_reader.h"
#include "xvcu_core_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t ops = data[0] < size - 1 ? data[0] : size - 1;
  const uint8_t* op = data + 1;
  const uint8_t* payload = data + 1 + ops;
  const size_t payload_size = size - 1 - ops;
  DecGetBits bits(payload, payload + payload_size);
  xvcu_ref::reader ref(payload, payload_size);
  for (size_t i = 0; i < ops; ++i) {
    const uint8_t code = op[i];
    switch (code & 3) {
      case 0: {
        const uint8_t n = static_cast<uint8_t>((code >> 2) % 65);
        if (bits.u(n) != ref.u(n)) std::abort();
        break;
      }
      case 1:
        if (bits.ue() != ref.ue()) std::abort();
        break;
      case 2:
        if (bits.se() != ref.se()) std::abort();
        break;
      default: {
        const uint8_t n = static_cast<uint8_t>(code >> 2);  // up to 63, and beyond the 64 bits of a result
        if (bits.u(static_cast<uint8_t>(n * 2)) != ref.u(n * 2u)) std::abort();
        break;
      }
    }
    if (bits.has_error() != ref.error()) std::abort();
  }
  return 0;
}
