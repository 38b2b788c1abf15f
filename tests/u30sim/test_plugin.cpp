// A device plug-in for the stand-in's own tests: serves the session kind it
// is built for (TEST_PLUGIN_KIND), echoes what it is sent and counts its calls.
#include <cstring>

#include "u30sim/device_plugin.h"

namespace {

// Each session owns one heap-allocated state, made by create and deleted by destroy. A send adds
// one to the frames owed; a receive takes one off, or answers XMA_TRY_AGAIN at zero. Just the
// newest pts is kept: after sends with pts 5 and 9, both receives give 9.
struct state {
  int32_t frames = 0;
  uint64_t last_pts = 0;
};

int32_t create(const void*, void** s) {
  *s = new state();
  u30sim_xma_plugin_journal("test-plg create");
  return XMA_SUCCESS;
}
int32_t destroy(void* s) {
  delete static_cast<state*>(s);
  return XMA_SUCCESS;
}
int32_t send_frame(void* s, XmaFrame* frame) {
  auto* st = static_cast<state*>(s);
  ++st->frames;
  // A null frame still counts as sent and is echoed with pts 0.
  st->last_pts = frame ? frame->pts : 0;
  return XMA_SUCCESS;
}
int32_t recv_frame(void* s, XmaFrame* frame) {
  auto* st = static_cast<state*>(s);
  if (st->frames == 0) return XMA_TRY_AGAIN;
  --st->frames;
  frame->pts = st->last_pts;
  return XMA_SUCCESS;
}
int32_t recv_data(void* s, XmaDataBuffer* data, int32_t* size) {
  auto* st = static_cast<state*>(s);
  if (st->frames == 0) return XMA_TRY_AGAIN;
  --st->frames;
  data->pts = static_cast<int32_t>(st->last_pts);
  *size = 1;
  return XMA_SUCCESS;
}

// A receive slot that does not fit TEST_PLUGIN_KIND is null, so a decoder build has neither.
const u30sim_device_plugin table = {U30SIM_DEVICE_PLUGIN_ABI,
                                    static_cast<u30sim_session_kind>(TEST_PLUGIN_KIND),
                                    "test-plg",
                                    create,
                                    destroy,
                                    send_frame,
                                    nullptr,
                                    TEST_PLUGIN_KIND == U30SIM_FILTER ? recv_frame : nullptr,
                                    TEST_PLUGIN_KIND == U30SIM_ENCODER ? recv_data : nullptr,
                                    nullptr};

}  // namespace

// C linkage and default visibility keep this name findable in the loaded library.
extern "C" __attribute__((visibility("default"))) const u30sim_device_plugin* u30sim_device_plugin_table(void) {
  return &table;
}
