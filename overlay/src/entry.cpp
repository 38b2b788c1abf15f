// The plug-in's entries: the processor report, create / destroy (no state:
// the handle is the constant 1) and the overlay of one image onto a frame.
#include "overlay/overlay.h"

#ifdef _WIN32
#include <windows.h>

// The DLL entry does nothing.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

int32_t qarvoVideoScaler_isAvailable(void) { return overlay::cpuFlagsFromCpuid(overlay::readCpuid()); }

int32_t qarvoVideoScaler_create(PluginVideoHandle* out) {
  if (out) *out = reinterpret_cast<PluginVideoHandle>(static_cast<uintptr_t>(1));
  return 0;
}

int32_t qarvoVideoScaler_destroy(PluginVideoHandle) { return 0; }

int32_t qarvoVideoScaler_overlayFrame(PluginVideoHandle handle, uint32_t flags, int32_t x, int32_t y,
                                      ScalerFrame* overlay, ScalerFrame* frame) {
  if (!overlay || !frame) return 0;
  // Only the part of the overlay that lands on the frame is blended; nothing
  // outside the frame's planes is read or written.
  const overlay::ClippedOverlay clip = overlay::clipOverlay(x, y, *overlay, *frame);
  if (clip.empty) return 0;
  return overlay::overlayPlanar420(0, static_cast<uint32_t>(clip.overlay.height), handle,
                                   overlay::usableFlags(flags, overlay::cachedCpuFlags()), clip.x, clip.y,
                                   &clip.overlay, frame);
}
