// How the scaler device plug-in of the card stand-in scales: libswscale, NV12
// to NV12, with these flags. Tests and benchmarks that compare with direct
// libswscale use the same.
#ifndef U30SIM_SCALER_SETTINGS_H
#define U30SIM_SCALER_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif
#include <libswscale/swscale.h>
#ifdef __cplusplus
}
#endif

#define U30SIM_SCALER_SWS_FLAGS (SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT)

#endif
