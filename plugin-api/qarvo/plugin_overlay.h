// The overlay family of the scaler plug-ins: the frame record the host passes
// and the processor flags of isAvailable / overlayFrame.
#ifndef QARVO_PLUGIN_OVERLAY_H
#define QARVO_PLUGIN_OVERLAY_H

#include <stdint.h>

#include "qarvo/plugin_video.h"

#ifdef __cplusplus
extern "C" {
#endif

// One image, owned by the host.
//  - overlay image: packed, 4 bytes per pixel: first-plane chroma, second-plane
//    chroma, luma, alpha (255 opaque, 0 transparent); `stride` bytes per row.
//  - frame: planar 4:2:0 in one buffer: luma (stride x height bytes), then the
//    first chroma plane, then the second (stride / 2 bytes per row, height / 2
//    rows each, the second at first + stride * height / 4).
typedef struct ScalerFrame {
  int32_t reserved;  // not read by the overlay plug-in
  uint8_t* data;
  int32_t stride;
  int32_t width;
  int32_t height;
} ScalerFrame;

// Bits of isAvailable's result and of overlayFrame's flags.
#define CPU_FLAG_AVX 1
#define CPU_FLAG_AVX2 2  // in overlayFrame's flags: the AVX2 path

typedef int32_t (*qarvoVideoScaler_isAvailable_t)(void);
typedef int32_t (*qarvoVideoScaler_create_t)(PluginVideoHandle* out);
typedef int32_t (*qarvoVideoScaler_destroy_t)(PluginVideoHandle handle);
typedef int32_t (*qarvoVideoScaler_overlayFrame_t)(PluginVideoHandle handle, uint32_t flags, int32_t x, int32_t y,
                                                   ScalerFrame* overlay, ScalerFrame* frame);

#ifdef __cplusplus
}
#endif

#endif
