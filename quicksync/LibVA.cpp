/*
 * Connects to the X server, initialises a VA display on that connection and owns both until
 * destruction. CreateLibVA hands out only fully opened objects, and a status mapper turns VA
 * results into Media SDK ones.
 */
#include "LibVA.h"

#include <va/va_x11.h>

#include <cstdlib>
#include <new>

mfxStatus va_to_mfx_status(int vaStatus) {
  switch (static_cast<unsigned>(vaStatus)) {
    case VA_STATUS_SUCCESS: return MFX_ERR_NONE;
    case VA_STATUS_ERROR_ALLOCATION_FAILED: return MFX_ERR_MEMORY_ALLOC;
    case VA_STATUS_ERROR_INVALID_DISPLAY:
    case VA_STATUS_ERROR_INVALID_CONFIG:
    case VA_STATUS_ERROR_INVALID_CONTEXT:
    case VA_STATUS_ERROR_INVALID_SURFACE:
    case VA_STATUS_ERROR_INVALID_BUFFER:
    case VA_STATUS_ERROR_INVALID_IMAGE:
    case VA_STATUS_ERROR_INVALID_SUBPICTURE: return MFX_ERR_NOT_INITIALIZED;
    case VA_STATUS_ERROR_ATTR_NOT_SUPPORTED:
    case VA_STATUS_ERROR_UNSUPPORTED_PROFILE:
    case VA_STATUS_ERROR_UNSUPPORTED_ENTRYPOINT:
    case VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT:
    case VA_STATUS_ERROR_UNSUPPORTED_BUFFERTYPE:
    case VA_STATUS_ERROR_FLAG_NOT_SUPPORTED:
    case VA_STATUS_ERROR_RESOLUTION_NOT_SUPPORTED: return MFX_ERR_UNSUPPORTED;
    // These codes are listed by name but give the same result as an unlisted one.
    case VA_STATUS_ERROR_OPERATION_FAILED:
    case VA_STATUS_ERROR_MAX_NUM_EXCEEDED:
    case VA_STATUS_ERROR_SURFACE_BUSY:
    case VA_STATUS_ERROR_INVALID_PARAMETER:
    default: return MFX_ERR_UNKNOWN;
  }
}

// A failing step releases what earlier steps opened and nulls the pointers, so the destructor does
// not release them again.
X11LibVA::X11LibVA() {
  const char* name = std::getenv("DISPLAY");
  x11Display = XOpenDisplay(name ? name : ":0.0");
  if (!x11Display) return;
  vaDisplayHandle = vaGetDisplay(x11Display);
  if (!vaDisplayHandle) {
    XCloseDisplay(x11Display);
    x11Display = nullptr;
    return;
  }
  int major = 0, minor = 0;
  if (va_to_mfx_status(vaInitialize(vaDisplayHandle, &major, &minor)) != MFX_ERR_NONE) {
    // vaTerminate releases the display context that vaGetDisplay made, also
    // after a failed initialisation.
    vaTerminate(vaDisplayHandle);
    vaDisplayHandle = nullptr;
    XCloseDisplay(x11Display);
    x11Display = nullptr;
    return;
  }
  ok_ = true;
}

// The VA display goes first because it works over the X connection.
X11LibVA::~X11LibVA() {
  if (vaDisplayHandle) vaTerminate(vaDisplayHandle);
  if (x11Display) XCloseDisplay(x11Display);
}

// Null covers both a failed allocation and a failed opening. The caller owns the result and
// deletes it through the virtual destructor.
CLibVA* CreateLibVA() {
  auto* va = new (std::nothrow) X11LibVA;
  if (va && !va->ok()) {
    delete va;
    return nullptr;
  }
  return va;
}
