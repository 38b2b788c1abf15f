#include "xvcu_core_xma.h"

#include <map>
#include <mutex>

namespace {
// Key 0 counts the successful start requests of this process.
std::map<int, int> xrm_cu_allocation;
std::mutex xrm_mutex;
}  // namespace

int32_t xvcu_xma_initialize(XmaXclbinParameter* devXclbins, int32_t num_parms, int32_t /*xrm_reserve_id*/) {
  std::lock_guard<std::mutex> lock(xrm_mutex);
  try {
    auto found = xrm_cu_allocation.find(0);
    if (found != xrm_cu_allocation.end()) {
      ++found->second;
      return 0;
    }
    // The record of the start is made before the start, so that a start that
    // succeeded is always recorded (inserting the made node cannot fail).
    std::map<int, int> made;
    made.emplace(0, 1);
    int32_t status = xma_initialize(devXclbins, num_parms);
    if (status != 0) return status;
    xrm_cu_allocation.insert(made.extract(0));
    return 0;
  } catch (...) {
    return -1;
  }
}
