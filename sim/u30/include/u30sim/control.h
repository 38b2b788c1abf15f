// Control interface of the U30 card stand-ins for tests: the media API
// (libxma2api.so.2) with its device plug-ins, the buffer manager
// (libxvbm.so.1) and the resource manager (libxrm.so.1). None of this exists
// on a real card.
//
// The same meaning for every argument, in every part:
//   call    the name of an entry (an exported call such as
//           "xma_dec_session_send_data", or a plug-in's own entry name)
//   nth     the nth call of `call` counted from the arming (1 = the next);
//           0 is refused (nothing armed, counted as misuse)
//   result  what the failing call returns: its status; for a call that
//           returns a pointer any armed result means null; for a call that
//           returns bool (xrmCu*ReleaseV2) any armed result means false
//   sticky  non-zero: that call and every later one fail, until
//           *_clear_failures or *_reset
// Failing calls are counted and journalled like the others; an armed call
// has no effect besides its result.
// Texts are copied as: at most cap - 1 bytes and a terminating zero (nothing
// when cap is 0; out may then be null); the full length is returned.
#ifndef U30SIM_CONTROL_H
#define U30SIM_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- media API stand-in (libxma2api.so.2) and its device plug-ins

// Clears the journal, call counts, failures, misuse and the session records
// (sessions still open stay open). The device start is never undone.
void u30sim_xma_reset(void);
void u30sim_xma_fail(const char* call, uint32_t nth, int64_t result, int32_t sticky);
void u30sim_xma_clear_failures(void);
uint64_t u30sim_xma_call_count(const char* call);
// The journal: one line per call with what it was given and what it returned.
size_t u30sim_xma_journal(char* out, size_t cap);
uint64_t u30sim_xma_misuse_count(void);
size_t u30sim_xma_last_misuse(char* out, size_t cap);
// Whether the media API has been started in this process.
int32_t u30sim_xma_started(void);

// Sessions by kind (u30sim_session_kind of u30sim/device_plugin.h: 0 encoder,
// 1 decoder, 2 scaler, 3 filter): open now, and created since the last reset.
uint32_t u30sim_xma_sessions_open(int32_t kind);
uint32_t u30sim_xma_sessions_created(int32_t kind);
// What the session `index` of that kind (creation order since the last
// reset, from 0; -1 = the newest) was created with: the property record as
// given (its pointers are not to be followed) copied into out (at most
// size bytes; returns the record's size, or 0 when there is no such session).
size_t u30sim_xma_session_props(int32_t kind, int32_t index, void* out, size_t size);
// One of its parameters by name, widened to 64 bits: 0, or -1 when missing.
int32_t u30sim_xma_session_param(int32_t kind, int32_t index, const char* name, uint64_t* value);
// The plug-in path it was created with.
size_t u30sim_xma_session_plugin(int32_t kind, int32_t index, char* out, size_t cap);
// Frames made by xma_frame_from_buffers_clone and not yet freed.
uint32_t u30sim_xma_frames_outstanding(void);
// Size of the device-buffer pools the device plug-ins make (default 32).
void u30sim_xma_set_device_pool_size(uint32_t buffers);
// Threads the decoder plug-in gives libavcodec (default 1; 0 counts as 1).
void u30sim_xma_set_decoder_threads(uint32_t threads);

// Entries of the decoder plug-in (libvcu-xma-dec-plg.so) that tests arm
// with u30sim_xma_fail besides the session calls:
//   "dec.take"    counted per send of data; an armed result r >= 0 makes the
//                 card take at most r bytes of it (0: none)
//   "dec.buffer"  counted per device buffer the plug-in takes for a frame;
//                 armed: none is free (the frame waits, receive says try again)
//   "dec.used"    counted per send of data the card takes bytes of; an armed
//                 result r is reported as the count of bytes taken (any
//                 value, negative or beyond what was offered)
// Entries of the scaler plug-in (libxmultiscaler.so):
//   "scl.buffer"  per device buffer taken for an output frame, as above;
//                 armed: the receive fails with XMA_ERROR
//   "scl.hold"    counted per source frame scaled; armed: the send answers
//                 1 (still buffering) and the scaled frame waits on the card
//                 for the next receive (or the drain at close)
// Entries of the encoder plug-in (libvcu-xma-enc-plg.so): see its source
// ("enc.recv_size", "enc.drop").

// ---- buffer manager stand-in (libxvbm.so.1)

// A pool of `count` device buffers holding NV12 frames of width x height at
// `bits` bits per component, laid out as the card does: stride rounded up to
// 256 bytes, rows to 64. Null for a size outside 1..16888 or no memory.
void* u30sim_xvbm_pool_create(uint32_t width, uint32_t height, uint32_t bits, uint32_t count);
// Destroys a pool; its buffers still outstanding are reported as misuse.
// Returns the number of buffers that were still outstanding.
uint32_t u30sim_xvbm_pool_destroy(void* pool);
// Takes a free buffer of the pool with one reference; null when all are out.
void* u30sim_xvbm_buffer_alloc(void* pool);
// The host memory behind a buffer, its size, stride and allocated rows.
uint8_t* u30sim_xvbm_buffer_host(void* buffer, size_t* size, uint32_t* stride, uint32_t* rows);
// Frame geometry of the pool a buffer belongs to (0 for an unknown buffer).
int32_t u30sim_xvbm_buffer_geometry(void* buffer, uint32_t* width, uint32_t* height, uint32_t* bits);
// References held on a buffer (0 when it is back in its pool, -1 for an unknown buffer).
int32_t u30sim_xvbm_buffer_refcount(void* buffer);
// Buffers of the pool that hold at least one reference.
uint32_t u30sim_xvbm_outstanding(void* pool);
// Buffers of every pool that hold at least one reference.
uint32_t u30sim_xvbm_total_outstanding(void);
// Pool id (its creation number, from 1) and the pool of that id.
uint32_t u30sim_xvbm_pool_id(void* pool);
void* u30sim_xvbm_pool_by_id(uint32_t id);
uint64_t u30sim_xvbm_misuse_count(void);
size_t u30sim_xvbm_last_misuse(char* out, size_t cap);
// Failures of "xvbm_buffer_pool_entry_free" (returns the result without
// releasing) and "u30sim_xvbm_buffer_alloc" (null).
void u30sim_xvbm_fail(const char* call, uint32_t nth, int64_t result, int32_t sticky);
void u30sim_xvbm_clear_failures(void);
uint64_t u30sim_xvbm_call_count(const char* call);
size_t u30sim_xvbm_journal(char* out, size_t cap);
// Clears misuse, counts, journal, failures and every pool.
void u30sim_xvbm_reset(void);

// ---- resource manager stand-in (libxrm.so.1)

// Back to the default card: device 0 with the kernels below, no
// reservation, the default plug-in answers; clears counts, journal,
// failures, misuse, and forgets every context and allocation.
//   kernel              alias            units  plug-in file
//   "decoder"           "DECODER_MPSOC"  1
//   "kernel_vcu_decoder" ""              8
//   "scaler"            "SCALER_MPSOC"   8
//   "encoder"           "ENCODER_MPSOC"  1
//   "kernel_vcu_encoder" ""              8
//   "lookahead"         "LOOKAHEAD_MPSOC" 8   "xma_plugins/libvcu-xma-la-plg.so"
// Each unit holds u30sim_xrm_unit_capacity requestLoad (1000000 << 8).
// Default answer of every device plug-in: "250000 250000 250000", status 0.
void u30sim_xrm_reset(void);
void u30sim_xrm_fail(const char* call, uint32_t nth, int64_t result, int32_t sticky);
void u30sim_xrm_clear_failures(void);
uint64_t u30sim_xrm_call_count(const char* call);
size_t u30sim_xrm_journal(char* out, size_t cap);
uint64_t u30sim_xrm_misuse_count(void);
size_t u30sim_xrm_last_misuse(char* out, size_t cap);

#define u30sim_xrm_unit_capacity (1000000 << 8)

// A reservation that xrmReservationQuery answers: its first unit names the
// device image and the device. Allocations with this pool id go to that
// device (pool id 0: any device). Redefining an id replaces it. 0, or -1
// for a negative device or no memory.
int32_t u30sim_xrm_define_reservation(uint64_t id, const char* xclbin, int32_t device_id);
// Drops every kernel (of every device).
void u30sim_xrm_clear_kernels(void);
// Adds `units` compute units of a kernel on a device, each holding
// `capacity` requestLoad. A relative plug-in file is taken below the device
// software root (XILINX_ROOT_DIR, else /opt/xilinx) when it is allocated.
// 0, or -1 for bad arguments.
int32_t u30sim_xrm_define_kernel(const char* kernel_name, const char* kernel_alias, const char* plugin_file,
                                 int32_t device_id, uint32_t units, int32_t capacity);
// What xrmExecPluginFunc writes into `output` and returns for this plug-in
// name (status 0 with output null: the call writes nothing).
int32_t u30sim_xrm_set_plugin_answer(const char* plugin_name, const char* output, int32_t status);
// The `input` text of the last call of that plug-in.
size_t u30sim_xrm_last_plugin_input(const char* plugin_name, char* out, size_t cap);
// Contexts made and not destroyed; units allocated and not released.
uint32_t u30sim_xrm_contexts_open(void);
uint32_t u30sim_xrm_units_allocated(void);
// requestLoad in use on unit cu_id of the kernel on a device (-1 when no such unit).
int64_t u30sim_xrm_unit_load(const char* kernel_name, int32_t device_id, int32_t cu_id);

// ---- converter plug-in (xrm/plugin/libxmaPropsTOjson.so)
// It writes a JSON text of at most XRM_MAX_PLUGIN_FUNC_PARAM_LEN - 1 bytes (and a
// zero) for the kinds
// "ENCODER", "DECODER", "SCALER" and "LOOKAHEAD"; an unknown kind or null
// properties write "{}".

#ifdef __cplusplus
}
#endif

#endif
