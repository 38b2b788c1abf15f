// The device plug-in interface of the card stand-in. The media API stand-in
// (libxma2api.so.2) loads the plug-in named by `plugin_lib` of a session's
// properties with dlopen, looks up U30SIM_DEVICE_PLUGIN_SYMBOL and drives the
// session through the table it returns: one dispatch for the four session
// kinds. A plug-in does the card's work on the host (libavcodec, libswscale,
// x264, ...).
//
// Before a session call reaches the plug-in, the media API stand-in has
// counted it, journalled it and applied any failure armed for it (an armed
// call returns its status without reaching the plug-in), and has checked the
// session handle. The plug-in sees only calls of its own sessions, each with
// a non-null state.
#ifndef U30SIM_DEVICE_PLUGIN_H
#define U30SIM_DEVICE_PLUGIN_H

#include <stddef.h>
#include <stdint.h>
#include <u30/xma.h>

#ifdef __cplusplus
extern "C" {
#endif

#define U30SIM_DEVICE_PLUGIN_ABI 1
#define U30SIM_DEVICE_PLUGIN_SYMBOL "u30sim_device_plugin_table"

typedef enum u30sim_session_kind {
  U30SIM_ENCODER = 0,
  U30SIM_DECODER = 1,
  U30SIM_SCALER = 2,
  U30SIM_FILTER = 3,
  U30SIM_SESSION_KINDS = 4
} u30sim_session_kind;

// A plug-in's table. Slots a kind does not use stay null; a call of a null
// slot is misuse and returns XMA_ERROR.
typedef struct u30sim_device_plugin {
  uint32_t abi;              // U30SIM_DEVICE_PLUGIN_ABI
  u30sim_session_kind kind;  // the one kind of session the plug-in serves
  const char* name;          // for the journal
  // Opens a session. props points to the kind's property record
  // (XmaEncoderProperties, XmaDecoderProperties, XmaScalerProperties or
  // XmaFilterProperties); it and what it points to are valid during the call
  // only. 0 with *state set, or an XMA status (the create call then returns null).
  int32_t (*create)(const void* props, void** state);
  // Ends a session; 0, or an XMA status (the state is gone either way).
  int32_t (*destroy)(void* state);
  // Encoder, scaler and filter input: XMA status as the session call returns it.
  int32_t (*send_frame)(void* state, XmaFrame* frame);
  // Decoder input: *data_used = bytes taken.
  int32_t (*send_data)(void* state, XmaDataBuffer* data, int32_t* data_used);
  // Decoder and filter output.
  int32_t (*recv_frame)(void* state, XmaFrame* frame);
  // Encoder output: *data_size = bytes written into data->data.buffer.
  int32_t (*recv_data)(void* state, XmaDataBuffer* data, int32_t* data_size);
  // Scaler output: the first num_outputs records of the list.
  int32_t (*recv_frame_list)(void* state, XmaFrame** frame_list);
} u30sim_device_plugin;

typedef const u30sim_device_plugin* (*u30sim_device_plugin_fn)(void);

// ---- services of the media API stand-in for its plug-ins

// Counts `entry` (a name of the plug-in's own, e.g. "dec.recv_no_buffer")
// in the media API stand-in's registry; 1 with *result set when a failure
// armed through u30sim_xma_fail is due, else 0. Lets tests steer a plug-in.
int32_t u30sim_xma_plugin_enter(const char* entry, int64_t* result);
// Appends one line to the media API stand-in's journal.
void u30sim_xma_plugin_journal(const char* line);
// Reports misuse by the caller of the session (strict stand-in).
void u30sim_xma_plugin_misuse(const char* message);
// The value of the parameter `name` of a property record's parameter array
// (XMA_UINT32, XMA_INT32, XMA_UINT64 or XMA_INT64 of the right length):
// 0 and *value, or -1 when missing or malformed.
int32_t u30sim_xma_param_u64(const XmaParameter* params, uint32_t count, const char* name, uint64_t* value);
// Frames of xvbm buffers a device plug-in hands out take their buffers from
// a pool it makes with u30sim_xvbm_pool_create (u30sim/control.h); the size
// of the pools a plug-in should make, set by tests (default 32).
uint32_t u30sim_xma_device_pool_size(void);
// Threads the decoder plug-in gives libavcodec (default 1).
uint32_t u30sim_xma_decoder_threads(void);

#ifdef __cplusplus
}
#endif

#endif
