// Control interface of the U30 stand-ins (libxma2api.so.2, libxvbm.so.1) for
// tests: a journal of the calls, failure injection by call name, and the
// device buffers outstanding per pool. None of this exists on a real card.
#ifndef U30SIM_CONTROL_H
#define U30SIM_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- media API stand-in (libxma2api.so.2)

// Clears the journal, the call counts and every pending failure.
void u30sim_xma_reset(void);
// Makes the nth call of `call` from now (1 = the next one) return `status`
// (calls that return a pointer return null). Several failures may be pending.
void u30sim_xma_fail(const char* call, uint32_t nth, int32_t status);
// Calls of `call` since the last reset.
uint32_t u30sim_xma_call_count(const char* call);
// The journal: one line per call with what it was given and what it returned.
// Copies at most cap - 1 bytes and a terminating zero; returns the full length.
size_t u30sim_xma_journal(char* out, size_t cap);
// Whether the media API has been started in this process.
int32_t u30sim_xma_started(void);

// ---- buffer manager stand-in (libxvbm.so.1)

// A pool of `count` device buffers holding NV12 frames of width x height at
// `bits` bits per component, laid out as the card does: stride rounded up to
// 256 bytes, rows to 64. Null for a size outside 1..16888 or no memory.
void* u30sim_xvbm_pool_create(uint32_t width, uint32_t height, uint32_t bits, uint32_t count);
// Destroys a pool; its buffers still outstanding are reported as leaks.
// Returns the number of buffers that were still outstanding.
uint32_t u30sim_xvbm_pool_destroy(void* pool);
// Takes a free buffer of the pool with one reference; null when all are out.
void* u30sim_xvbm_buffer_alloc(void* pool);
// The host memory behind a buffer, its size, stride and allocated rows.
uint8_t* u30sim_xvbm_buffer_host(void* buffer, size_t* size, uint32_t* stride, uint32_t* rows);
// References held on a buffer (0 when it is back in its pool, -1 for an unknown buffer).
int32_t u30sim_xvbm_buffer_refcount(void* buffer);
// Buffers of the pool that hold at least one reference.
uint32_t u30sim_xvbm_outstanding(void* pool);
// Pool id (its creation number, from 1) and the pool of that id.
uint32_t u30sim_xvbm_pool_id(void* pool);
void* u30sim_xvbm_pool_by_id(uint32_t id);
// Misuse seen since the last reset (a release below zero, an unknown buffer).
uint32_t u30sim_xvbm_misuse_count(void);
// The last misuse message (empty when none); returns its full length.
size_t u30sim_xvbm_last_misuse(char* out, size_t cap);
// Makes the nth call of `call` from now fail ("xvbm_buffer_pool_entry_free"
// returns -1 without releasing; "u30sim_xvbm_buffer_alloc" returns null).
void u30sim_xvbm_fail(const char* call, uint32_t nth);
// Clears the misuse count, pending failures and every pool.
void u30sim_xvbm_reset(void);

#ifdef __cplusplus
}
#endif

#endif
