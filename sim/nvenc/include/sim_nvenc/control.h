// Test control of the NVENC stand-in (libnvidia-encode.so.1 / nvEncodeAPI64.dll).
//
// Besides the two NVENC exports, the stand-in exports these functions so that
// tests can choose the encoding backend, make any entry point fail, read what
// was called, and count what is alive. All of them are safe to call from any
// thread. Entry names are the NVENC names: "NvEncodeAPIGetMaxSupportedVersion",
// "NvEncodeAPICreateInstance", and the names of the function-list slots
// ("nvEncOpenEncodeSessionEx", "nvEncEncodePicture", ...).
//
// A host in another process chooses the backend with the environment variable
// QARVO_SIM_NVENC_BACKEND=synthetic|x264|real (read when a session opens).
#ifndef QARVO_SIM_NVENC_CONTROL_H
#define QARVO_SIM_NVENC_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SimNvencBackend {
  // Linux: x264 for H.264, x265 for H.265. Windows: synthetic.
  SIM_NVENC_BACKEND_DEFAULT = 0,
  // No real encoding: each picture is a short, well-formed run of NAL units
  // (parameter sets, AUD, one slice-like unit carrying frame index, picture
  // type and a checksum of the frame) with NVENC's exact picture decisions
  // and delays. Used for exact contract tests.
  SIM_NVENC_BACKEND_SYNTHETIC = 1,
  // The real encoders (x264 / x265), whatever the platform default is.
  SIM_NVENC_BACKEND_REAL = 2,
} SimNvencBackend;

// Everything back to its starting state: default backend (or the one the
// environment names), version 12.0, no failures, no empty slots, journal
// cleared, counters of calls cleared. Live objects are not touched.
void simnvenc_reset(void);

void simnvenc_set_backend(SimNvencBackend backend);
SimNvencBackend simnvenc_backend(void);

// What NvEncodeAPIGetMaxSupportedVersion reports: major << 4 | minor (0xC0).
void simnvenc_set_max_version(uint32_t version);

// Makes the nth call of the named entry from now on (1 = the next one) return
// status, with no effect; with sticky non-zero that call and every later one
// do. nth 0 is refused (nothing is armed; it counts as misuse). Several
// failures may be pending for one entry.
void simnvenc_fail_call(const char* entry, uint32_t nth, int status, int sticky);
void simnvenc_clear_failures(void);
// Calls of the named entry since the last reset, failed ones included.
uint64_t simnvenc_call_count(const char* entry);
// The last misuse the stand-in refused, as text (empty when none). Copies at
// most cap - 1 bytes and a terminating zero; returns the full length.
size_t simnvenc_last_misuse(char* out, size_t cap);

// NvEncodeAPICreateInstance leaves the named slot of the function list null.
void simnvenc_set_empty_slot(const char* entry);

// The value nvEncGetEncodeCaps reports for NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT.
// Default: 1 on Windows, 0 on Linux (where asynchronous mode is refused).
void simnvenc_set_async_support(int supported);

// Asynchronous mode: the completion event of the picture with this frame
// index is never signalled (-1: none). The lock still waits for the picture.
void simnvenc_suppress_event(int64_t frameIdx);
// Asynchronous mode: closes the index-th registered event handle of the most
// recent session (as a broken client would), so a wait on it fails.
// Returns 0 on success.
int simnvenc_close_registered_event(uint32_t index);

// ------------------------------------------------------------ journal
// One call as the stand-in saw it. record is a copy of the call's main record
// as it was when the call returned (NULL for calls without one); config is a
// copy of the NV_ENC_CONFIG that an initialise or reconfigure record pointed
// to (NULL otherwise). Pointers stay valid until the next reset.
typedef struct SimNvencCall {
  uint64_t seq;
  char entry[48];
  int status;          // what the call returned
  void* encoder;       // the session argument (NULL for the library calls)
  void* handle;        // the buffer, registration or mapped input it names
  uint32_t recordSize;
  const void* record;
  const void* config;
  // nvEncLockBitstream in asynchronous mode: 1 when the client had waited on
  // the completion event before the lock, 0 when not; -1 otherwise.
  int64_t detail;
} SimNvencCall;

// The journal keeps the latest 65536 calls.
size_t simnvenc_journal_size(void);
// NULL when index is out of range.
const SimNvencCall* simnvenc_journal_at(size_t index);
// Number of journal entries for one entry name.
size_t simnvenc_journal_count(const char* entry);
void simnvenc_journal_clear(void);
// The same journal as text, one line per call ("entry encoder=... handle=...
// -> status"). Copies at most cap - 1 bytes and a terminating zero; returns
// the full length.
size_t simnvenc_journal_text(char* out, size_t cap);

// ------------------------------------------------------------ counters
typedef struct SimNvencCounters {
  int64_t sessions;          // open sessions
  int64_t initialized;       // sessions initialised and not destroyed
  int64_t bitstreamBuffers;  // live bitstream buffers
  int64_t mvBuffers;         // live motion-vector buffers
  int64_t registrations;     // live registered resources
  int64_t mappings;          // live mapped inputs
  int64_t locks;             // bitstream buffers locked now
  int64_t events;            // registered completion events
  int64_t heldFrames;        // pictures submitted and not yet retrieved
  int64_t leaksAtDestroy;    // objects still alive when their session was destroyed
  int64_t misuse;            // calls refused for a wrong version, handle or state
  uint64_t calls;            // calls since the last reset
  uint64_t framesEncoded;    // pictures submitted since the last reset
} SimNvencCounters;

void simnvenc_counters(SimNvencCounters* out);

#ifdef __cplusplus
}
#endif

#endif
