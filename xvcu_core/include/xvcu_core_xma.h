// One-time start of the device media API for the whole process.
#ifndef XVCU_CORE_XMA_H
#define XVCU_CORE_XMA_H

#include <u30/xma.h>

#include <cstdint>

#include "xvcu_core_api.h"

// Starts the device media API on the first successful call of the process;
// 0, or the media API's non-zero status (the next call tries again).
XVCU_CORE_C int32_t xvcu_xma_initialize(XmaXclbinParameter* devXclbins, int32_t num_parms, int32_t xrm_reserve_id);

#endif
