#include "qarvo/export.h"

QARVO_EXPORT int qarvoTest_answer() { return 42; }
// Not in the export list: must stay hidden.
QARVO_EXPORT int qarvoTest_hidden() { return 7; }
