// How the scaler device plug-in of the card stand-in scales: libswscale, NV12
// to NV12, with these flags. Tests and benchmarks that compare with direct
// libswscale use the same.
#ifndef U30SIM_SCALER_SETTINGS_H
#define U30SIM_SCALER_SETTINGS_H

#include <libswscale/swscale.h>

#define U30SIM_SCALER_SWS_FLAGS (SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT)

#endif
