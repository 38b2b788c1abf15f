// Control face of the Media SDK runtime stand-in (libmfx-gen.so.1.2) for
// tests. The runtime is loaded by libmfx's dispatcher by bare name; a test
// dlopens the same library (RTLD_LOCAL, so the dispatcher's MFX* names stay
// the ones the plug-in binds to) and reaches the same instance through these.
#ifndef QARVO_MFXSIM_CONTROL_H
#define QARVO_MFXSIM_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Entries are the exported names ("MFXInitEx", "MFXVideoDECODE_DecodeFrameAsync",
// ...). nth counts calls from now (1 = the next); sticky fails that call and
// every later one. A failed call does no work and returns result.
void mfxsim_fail(const char* entry, uint32_t nth, int64_t result, int sticky);
// The next count calls of entry return results[0], results[1], ... in turn.
void mfxsim_script(const char* entry, const int32_t* results, uint32_t count);
void mfxsim_clear_failures(void);
// Counts, journal, failures, misuse and the settings below back to defaults.
void mfxsim_reset(void);
uint64_t mfxsim_count(const char* entry);
size_t mfxsim_journal_text(char* out, size_t cap);
uint64_t mfxsim_misuse_count(void);
size_t mfxsim_last_misuse(char* out, size_t cap);

// What MFXQueryIMPL reports (default MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI).
void mfxsim_set_implementation(int32_t impl);
// What MFXQueryVersion reports (default 1.35).
void mfxsim_set_version(uint16_t major, uint16_t minor);
// 1: DecodeFrameAsync takes at most one access unit from the bitstream per
// call and leaves the rest in it; 0 (default): it takes every byte.
void mfxsim_set_consume_one_frame(int on);
// 1: the deinterlacer makes two frames (one per field) of each interlaced
// input, the first with MFX_ERR_MORE_SURFACE; 0 (default): one line-blended frame.
void mfxsim_set_vpp_bob(int on);
// Sessions open, sync points handed out and not yet synced.
uint32_t mfxsim_live_sessions(void);
uint32_t mfxsim_pending_syncpoints(void);

#ifdef __cplusplus
}
#endif

#endif
