// Control face of the VA driver stand-in (qarvo_drv_video.so) for tests. The
// driver is loaded by libva through LIBVA_DRIVER_NAME=qarvo and
// LIBVA_DRIVERS_PATH; a test that dlopens the same file reaches the same
// instance through these functions.
#ifndef QARVO_VASIM_CONTROL_H
#define QARVO_VASIM_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Entries: "vaDriverInit", "vaTerminate", and each vtable entry by its libva
// name ("vaQueryConfigProfiles", ...). nth counts calls from now (1 = the
// next); sticky fails that call and every later one.
void vasim_fail(const char* entry, uint32_t nth, int64_t result, int sticky);
void vasim_clear_failures(void);
void vasim_reset(void);
uint64_t vasim_count(const char* entry);
size_t vasim_journal_text(char* out, size_t cap);
uint64_t vasim_misuse_count(void);
size_t vasim_last_misuse(char* out, size_t cap);
// Driver contexts initialised and not yet terminated.
uint32_t vasim_live_contexts(void);

#define VASIM_VENDOR "qarvo VA driver stand-in"

#ifdef __cplusplus
}
#endif

#endif
