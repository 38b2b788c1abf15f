// The NVENC stand-in's state, its entry-point preamble and journal, and the
// test control of sim_nvenc/control.h.
#include <qarvo/export.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace simnvenc {

// Does not lock: callers must hold g.m before touching the state it returns.
Global& G() {
  static Global* g = new Global;  // never destroyed: hosts may call during exit
  return *g;
}

// Keeps the armed failures, call counts, misuse text and text journal. It is used both with and
// without g.m held, so g.m is not what guards it.
simcommon::Registry& registry() {
  static simcommon::Registry* r = new simcommon::Registry;  // as G()
  return *r;
}

// The environment is read once, at the first call; later changes to the variable have no effect.
bool trace() {
  static const bool on = getenv("QARVO_SIM_NVENC_TRACE") != nullptr;
  return on;
}

// Takes g.m on construction, so done() can update the sequence number and journal under it. g.m is
// a plain std::mutex: a thread holding it must not call the simnvenc_ functions that lock it
// again.
Call::Call(Global& g, const char* entry, void* encoder) : lock(g.m), m_g(g), m_entry(entry), m_encoder(encoder) {}

// A value means the entry point should return that status at once. The optional keeps an injected
// status of 0 apart from having nothing to inject.
std::optional<NVENCSTATUS> injected(Call&, const char* entry) {
  if (std::optional<int64_t> r = registry().enter(entry)) return static_cast<NVENCSTATUS>(*r);
  return std::nullopt;
}

// Journals the call and hands the status back, so an entry point can end with it. The record and
// config are copied here, at the end of the call, so they show what the call wrote into them and
// survive the client reusing its memory.
NVENCSTATUS Call::done(NVENCSTATUS status) {
  JournalEntry e = {};
  e.call.seq = ++m_g.seq;
  snprintf(e.call.entry, sizeof(e.call.entry), "%s", m_entry);
  e.call.status = status;
  e.call.encoder = m_encoder;
  e.call.handle = m_handle;
  e.call.detail = m_detail;
  if (m_record && m_recordSize) {
    const uint8_t* p = static_cast<const uint8_t*>(m_record);
    e.record.assign(p, p + m_recordSize);
  }
  if (m_config) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(m_config);
    e.config.assign(p, p + sizeof(NV_ENC_CONFIG));
  }
  // A host that runs for hours keeps only the latest calls.
  if (m_g.journal.size() >= simcommon::Registry::kDefaultJournalCapacity) m_g.journal.pop_front();
  m_g.journal.push_back(std::move(e));
  // The pointers are set from the stored entry, after the move, so that they refer to bytes the
  // journal owns. They last until that entry is dropped or cleared.
  JournalEntry& back = m_g.journal.back();
  back.call.recordSize = static_cast<uint32_t>(back.record.size());
  back.call.record = back.record.empty() ? nullptr : back.record.data();
  back.call.config = back.config.empty() ? nullptr : back.config.data();

  char line[160];
  snprintf(line, sizeof line, "%s encoder=%p handle=%p -> %d", m_entry, m_encoder, m_handle, static_cast<int>(status));
  registry().journal(line);
  return status;
}

// A refused call still goes through done(), so it appears in the journal as well as in the misuse
// count.
NVENCSTATUS Call::refuse(NVENCSTATUS status, const char* why) {
  registry().misuse(std::string(m_entry) + ": " + why);
  if (trace()) fprintf(stderr, "sim-nvenc: %s refused (%d): %s\n", m_entry, status, why);
  return done(status);
}

// The order of the tests matters: the set lookup compares only the pointer value, so magic is read
// only from a session known to be live, not through a stale or foreign handle.
Session* session(Global& g, void* encoder) {
  Session* s = static_cast<Session*>(encoder);
  if (!s || !g.sessions.count(s) || s->magic != kSessionMagic) return nullptr;
  return s;
}

bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

bool codecOf(const GUID& guid, Codec* codec) {
  if (sameGuid(guid, NV_ENC_CODEC_H264_GUID)) {
    *codec = Codec::H264;
    return true;
  }
  if (sameGuid(guid, NV_ENC_CODEC_HEVC_GUID)) {
    *codec = Codec::HEVC;
    return true;
  }
  return false;
}

// NV12 has one interleaved chroma plane at full pitch; other formats are sized as two planes at
// half pitch. Pitch 1920 and height 1080 give 2073600 + 1036800 = 3110400 bytes either way.
// Rounding up gives a height of 5 three chroma rows.
uint64_t frameBytes(NV_ENC_BUFFER_FORMAT f, uint32_t pitch, uint32_t height) {
  const uint64_t luma = uint64_t(pitch) * height;
  const uint64_t ch = (height + 1) / 2;
  if (f == NV_ENC_BUFFER_FORMAT_NV12) return luma + uint64_t(pitch) * ch;
  return luma + 2 * uint64_t((pitch + 1) / 2) * ch;
}

// A backend set through the control call wins over the environment, which is read afresh each
// time. Unrecognised text falls back to the default. Callers hold g.m.
SimNvencBackend chosenBackend(Global& g) {
  if (g.backendChosen) return g.backend;
  const char* env = getenv("QARVO_SIM_NVENC_BACKEND");
  if (env && (!strcmp(env, "synthetic") || !strcmp(env, "SYNTHETIC"))) return SIM_NVENC_BACKEND_SYNTHETIC;
  if (env && (!strcmp(env, "real") || !strcmp(env, "x264") || !strcmp(env, "x265"))) return SIM_NVENC_BACKEND_REAL;
  return SIM_NVENC_BACKEND_DEFAULT;
}

}  // namespace simnvenc

using namespace simnvenc;

// ------------------------------------------------------------ test control

QARVO_EXPORT void simnvenc_reset(void) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.backend = SIM_NVENC_BACKEND_DEFAULT;
  g.backendChosen = false;
  g.maxVersion = 0xC0;
  g.emptySlots.clear();
  g.asyncSupport = kDefaultAsync;
  g.suppressFrame = -1;
  g.journal.clear();
  // Only these totals are zeroed. The counts of live objects stay, because sessions opened before
  // the reset still exist.
  g.counters.framesEncoded = 0;
  g.counters.leaksAtDestroy = 0;
  registry().reset();
}

QARVO_EXPORT void simnvenc_set_backend(SimNvencBackend backend) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.backend = backend;
  // Choosing DEFAULT clears the flag, which lets the environment variable decide again.
  g.backendChosen = backend != SIM_NVENC_BACKEND_DEFAULT;
}

QARVO_EXPORT SimNvencBackend simnvenc_backend(void) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  return chosenBackend(g);
}

QARVO_EXPORT void simnvenc_set_max_version(uint32_t version) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.maxVersion = version;
}

QARVO_EXPORT void simnvenc_fail_call(const char* entry, uint32_t nth, int status, int sticky) {
  if (!entry) {
    registry().misuse("simnvenc_fail_call: null entry");
    return;
  }
  registry().fail(entry, nth, status, sticky != 0);
}

QARVO_EXPORT void simnvenc_clear_failures(void) { registry().clear_failures(); }

QARVO_EXPORT void simnvenc_set_empty_slot(const char* entry) {
  if (!entry) return;
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  // Names add up over several calls; simnvenc_reset() empties the set.
  g.emptySlots.insert(entry);
}

QARVO_EXPORT void simnvenc_set_async_support(int supported) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.asyncSupport = supported ? 1 : 0;
}

QARVO_EXPORT void simnvenc_suppress_event(int64_t frameIdx) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.suppressFrame = frameIdx;
}

QARVO_EXPORT int simnvenc_close_registered_event(uint32_t index) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  if (!g.last || index >= g.last->events.size()) return -1;
#ifdef _WIN32
  // The closed handle stays in the events list, so the session goes on using it as if it were
  // valid.
  return CloseHandle(g.last->events[index]) ? 0 : -1;
#else
  return -1;
#endif
}

QARVO_EXPORT size_t simnvenc_journal_size(void) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  return g.journal.size();
}

QARVO_EXPORT const SimNvencCall* simnvenc_journal_at(size_t index) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  // The pointer is used after the lock is released, so it must not be kept across a journal clear
  // or past the point where newer calls push the entry out.
  return index < g.journal.size() ? &g.journal[index].call : nullptr;
}

// Counts only entries still in the journal, so after many calls it can be lower than
// simnvenc_call_count().
QARVO_EXPORT size_t simnvenc_journal_count(const char* entry) {
  if (!entry) return 0;
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  size_t n = 0;
  for (const JournalEntry& e : g.journal)
    if (!strcmp(e.call.entry, entry)) ++n;
  return n;
}

QARVO_EXPORT size_t simnvenc_journal_text(char* out, size_t cap) { return registry().journal_text(out, cap); }

QARVO_EXPORT void simnvenc_journal_clear(void) {
  Global& g = G();
  // Both journals are cleared together, so the structured and text views keep covering the same
  // calls.
  std::lock_guard<std::mutex> l(g.m);
  g.journal.clear();
  registry().clear_journal();
}

QARVO_EXPORT uint64_t simnvenc_call_count(const char* entry) { return entry ? registry().count(entry) : 0; }

QARVO_EXPORT size_t simnvenc_last_misuse(char* out, size_t cap) {
  return simcommon::copy_out(registry().last_misuse(), out, cap);
}

QARVO_EXPORT void simnvenc_counters(SimNvencCounters* out) {
  if (!out) return;
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  *out = g.counters;
  // These two totals are kept by the registry, so they replace whatever the copied struct held.
  out->misuse = static_cast<int64_t>(registry().misuse_count());
  out->calls = registry().total_count();
}
