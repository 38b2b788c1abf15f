/*
 * Finds out whether Quick Sync can be used, and in which version, by opening a Media SDK session
 * and closing it again before returning. Both queries start from the same hardware-first probe,
 * but only getVersion also tries to attach a VA display.
 */
#include "QuickSyncUtils.h"

#include <mfx/mfxvideo.h>

#include <cstdio>

#include "LibVA.h"

namespace {

// MFXInit with the given implementation, then with MFX_IMPL_AUTO; a session
// returned by a failing call is closed.
mfxStatus openProbe(mfxIMPL first, mfxSession* session) {
  // MFXInit takes this as the minimum API version; the session may report a higher one.
  mfxVersion ver{};
  ver.Major = 1;
  ver.Minor = 0;
  *session = nullptr;
  mfxStatus st = MFXInit(first, &ver, session);
  if (st != MFX_ERR_NONE) {
    if (*session) MFXClose(*session);
    *session = nullptr;
    st = MFXInit(MFX_IMPL_AUTO, &ver, session);
  }
  if (st != MFX_ERR_NONE && *session) {
    MFXClose(*session);
    *session = nullptr;
  }
  return st;
}

}  // namespace

// Returns 0 or the failing step. A SetHandle failure also carries the status: -3 with step 19
// gives 0xFFFD0013.
int32_t QuickSyncUtils::getVersion(char* text, uint32_t textLength, uint32_t* major, uint32_t* minor) {
  mfxSession session = nullptr;
  if (openProbe(MFX_IMPL_HARDWARE, &session) != MFX_ERR_NONE) return QuickSyncFailureStep_Init;
  if (!session) return QuickSyncFailureStep_NoSession;
  mfxIMPL impl = MFX_IMPL_AUTO;
  MFXQueryIMPL(session, &impl);
  if (impl == MFX_IMPL_SOFTWARE) {
    MFXClose(session);
    return QuickSyncFailureStep_Software;
  }
  CLibVA* va = nullptr;
  // The base type drops the bits that tell how the hardware is accessed, which would defeat a
  // plain comparison.
  if (MFX_IMPL_BASETYPE(impl) == MFX_IMPL_HARDWARE) {
    va = CreateLibVA();
    if (!va || !va->vaDisplayHandle) {
      MFXClose(session);
      delete va;
      return QuickSyncFailureStep_VADisplay;
    }
    const mfxStatus st = MFXVideoCORE_SetHandle(session, MFX_HANDLE_VA_DISPLAY, va->vaDisplayHandle);
    if (st != MFX_ERR_NONE) {
      MFXClose(session);
      delete va;
      return quickSyncComposite(st, QuickSyncFailureStep_SetHandle);
    }
  }
  mfxVersion ver{};
  MFXQueryVersion(session, &ver);
  // The numbers are stored only when both pointers are given.
  if (major && minor) {
    *major = ver.Major;
    *minor = ver.Minor;
  }
  if (text && textLength > 0) std::snprintf(text, textLength, "Intel QuickSync version:%d.%d", ver.Major, ver.Minor);
  // The session closes before the display it was given is destroyed.
  MFXClose(session);
  delete va;
  return 0;
}

// No VA display is opened here, so this can return true where getVersion fails with the VADisplay
// step.
bool QuickSyncUtils::isQuickSyncAvailable(uint32_t* major, uint32_t* minor) {
  mfxSession session = nullptr;
  if (openProbe(MFX_IMPL_HARDWARE, &session) != MFX_ERR_NONE) return false;
  if (!session) return false;
  mfxVersion ver{};
  MFXQueryVersion(session, &ver);
  if (major && minor) {
    *major = ver.Major;
    *minor = ver.Minor;
  }
  mfxIMPL impl = MFX_IMPL_AUTO;
  MFXQueryIMPL(session, &impl);
  MFXClose(session);
  return impl != MFX_IMPL_SOFTWARE;
}
