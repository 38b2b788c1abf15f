// The control entries each U30 stand-in library (xma, xrm, xvbm) gives over
// its own registry, the same in all three: no exception leaves one, and a
// null call name stands for the empty name.
#ifndef U30SIM_CONTROL_ENTRIES_H
#define U30SIM_CONTROL_ENTRIES_H

#include <cstddef>
#include <cstdint>

#include "simcommon/faults.h"

namespace u30sim_control {

inline void fail(simcommon::Registry& registry, const char* call, uint32_t nth, int64_t result,
                 int32_t sticky) noexcept {
  try {
    registry.fail(call ? call : "", nth, result, sticky != 0);
  } catch (...) {
  }
}

inline uint64_t call_count(const simcommon::Registry& registry, const char* call) {
  return registry.count(call ? call : "");
}

inline size_t journal(const simcommon::Registry& registry, char* out, size_t cap) noexcept {
  try {
    return registry.journal_text(out, cap);
  } catch (...) {
    return simcommon::copy_out("", out, cap);
  }
}

inline size_t last_misuse(const simcommon::Registry& registry, char* out, size_t cap) noexcept {
  try {
    return simcommon::copy_out(registry.last_misuse(), out, cap);
  } catch (...) {
    return simcommon::copy_out("", out, cap);
  }
}

}  // namespace u30sim_control

#endif
