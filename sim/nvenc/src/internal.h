// What the parts of the NVENC stand-in share: the session objects, the one
// lock over all of them, and the preamble every entry point runs through
// (failure injection on the way in, the journal on the way out).
#pragma once

#include <cuda.h>
#include <nvEncodeAPI.h>
#include <sim_nvenc/control.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "backend.h"
#include "simcommon/faults.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace simnvenc {

constexpr uint32_t kSessionMagic = 0x53454e56;
constexpr uint32_t kMaxSize = 8192;

enum class BufState { Idle, Waiting, Encoding, Ready, Locked };

struct Mapped;

struct Bitstream {
  BufState state = BufState::Idle;
  Coded coded;
  void* event = nullptr;
  bool suppressEvent = false;
};

struct Registration {
  CUdeviceptr ptr = 0;
  uint32_t width = 0, height = 0, pitch = 0;
  NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  Mapped* mapped = nullptr;
};

struct Mapped {
  Registration* reg = nullptr;
  bool pending = false;  // its picture is submitted and not yet coded
};

struct Session {
  uint32_t magic = kSessionMagic;
  CUcontext ctx = nullptr;
  bool initialized = false;
  bool eos = false;
  bool async = false;
  Codec codec = Codec::H264;
  NV_ENC_INITIALIZE_PARAMS init = {};
  NV_ENC_CONFIG cfg = {};
  Settings settings;
  std::unique_ptr<Backend> backend;
  bool realBackend = false;
  std::map<void*, std::unique_ptr<Bitstream>> buffers;
  std::map<void*, std::unique_ptr<Bitstream>> mvBuffers;
  std::map<void*, std::unique_ptr<Registration>> regs;
  std::map<void*, std::unique_ptr<Mapped>> mapped;
  std::vector<void*> events;  // in registration order
  std::deque<Bitstream*> fifo;  // buffers waiting for a coded picture
  std::map<uint64_t, Mapped*> pendingInputs;
  uint64_t nextPicture = 0;
  bool forceIdrNext = false;
  // Asynchronous mode: the worker completes buffers and signals their events.
  std::thread worker;
  std::deque<Bitstream*> work;
  bool stop = false;
};

struct JournalEntry {
  SimNvencCall call;
  std::vector<uint8_t> record;
  std::vector<uint8_t> config;
};

#ifdef _WIN32
constexpr int kDefaultAsync = 1;
#else
constexpr int kDefaultAsync = 0;
#endif

// Everything the stand-in holds, under one lock. Failures, call counts and
// misuse live in the registry; the journal of records lives here, because
// its entries carry copies of the records the client passed.
struct Global {
  std::mutex m;
  std::condition_variable cv;
  SimNvencBackend backend = SIM_NVENC_BACKEND_DEFAULT;
  bool backendChosen = false;
  uint32_t maxVersion = 0xC0;
  std::set<std::string> emptySlots;
  int asyncSupport = kDefaultAsync;
  int64_t suppressFrame = -1;
  std::deque<JournalEntry> journal;
  uint64_t seq = 0;
  std::set<Session*> sessions;
  Session* last = nullptr;
  SimNvencCounters counters = {};
};

Global& G();
simcommon::Registry& registry();
bool trace();

// One entry-point call, made with the global lock held for its whole life
// (a call that waits releases it through `lock`).
class Call {
 public:
  Call(Global& g, const char* entry, void* encoder);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void handle(void* h) { m_handle = h; }
  void encoder(void* e) { m_encoder = e; }
  template <class R>
  void record(const R* r) {
    m_record = r;
    m_recordSize = r ? sizeof(R) : 0;
  }
  void config(const NV_ENC_CONFIG* c) { m_config = c; }
  void detail(int64_t d) { m_detail = d; }

  // Journals the call with its result.
  NVENCSTATUS done(NVENCSTATUS status);
  // A call refused for misuse: counted and journalled.
  NVENCSTATUS refuse(NVENCSTATUS status, const char* why);

  std::unique_lock<std::mutex> lock;

 private:
  Global& m_g;
  const char* m_entry;
  void* m_encoder;
  void* m_handle = nullptr;
  const void* m_record = nullptr;
  size_t m_recordSize = 0;
  const NV_ENC_CONFIG* m_config = nullptr;
  int64_t m_detail = -1;
};

// The preamble of every entry point, in one place: takes the lock, counts the
// call and answers with an injected status when one is due; otherwise runs
// the entry's body.
std::optional<NVENCSTATUS> injected(Call& call, const char* entry);

template <size_t N>
struct EntryName {
  char text[N];
  constexpr EntryName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

template <EntryName Name, auto Body>
struct Entry;

template <EntryName Name, class... Args, NVENCSTATUS (*Body)(Call&, Global&, Args...)>
struct Entry<Name, Body> {
  // No exception leaves the driver: memory running out inside the stand-in
  // is the driver's out-of-memory status.
  static NVENCSTATUS NVENCAPI fn(Args... args) {
    try {
      Global& g = G();
      Call call(g, Name.text, firstEncoder(args...));
      if (std::optional<NVENCSTATUS> status = injected(call, Name.text)) return call.done(*status);
      return Body(call, g, args...);
    } catch (const std::bad_alloc&) {
      return NV_ENC_ERR_OUT_OF_MEMORY;
    } catch (...) {
      return NV_ENC_ERR_GENERIC;
    }
  }

 private:
  template <class First, class... Rest>
  static void* firstEncoder(First first, Rest...) {
    if constexpr (std::is_same_v<First, void*>)
      return first;
    else
      return nullptr;
  }
  static void* firstEncoder() { return nullptr; }
};

// An enumeration field as the client wrote it: a value outside the
// enumeration is refused, not loaded as the enumeration.
template <class E>
uint32_t raw(const E& e) {
  static_assert(sizeof(E) == sizeof(uint32_t));
  uint32_t v;
  std::memcpy(&v, &e, sizeof(v));
  return v;
}

// The session the encoder argument names, or null.
Session* session(Global& g, void* encoder);

// The checks most entries open with, in the driver's order: a live session,
// a record, the record's version. The record is journalled either way.
template <class Record>
std::optional<NVENCSTATUS> opening(Call& call, Global& g, void* encoder, Record* p, uint32_t version, Session*& s) {
  call.record(p);
  s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!p) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  if (p->version != version) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  return std::nullopt;
}
bool sameGuid(const GUID& a, const GUID& b);
bool codecOf(const GUID& guid, Codec* codec);
// Bytes a frame of this format, pitch and height occupies.
uint64_t frameBytes(NV_ENC_BUFFER_FORMAT f, uint32_t pitch, uint32_t height);
SimNvencBackend chosenBackend(Global& g);
// The asynchronous worker of one session, and its stop (the lock is
// released while the worker ends).
void workerLoop(Session* s);
void stopWorker(Global& g, Session* s, std::unique_lock<std::mutex>& lock);

// ------------------------------------------------ session and configuration (the entry bodies)
NVENCSTATUS openEncodeSession(Call&, Global&, void*, uint32_t, void**);
NVENCSTATUS openEncodeSessionEx(Call&, Global&, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** encoder);
NVENCSTATUS getEncodeGUIDCount(Call&, Global&, void* encoder, uint32_t* count);
NVENCSTATUS getEncodeGUIDs(Call&, Global&, void* encoder, GUID* guids, uint32_t size, uint32_t* count);
NVENCSTATUS getEncodeProfileGUIDCount(Call&, Global&, void* encoder, GUID, uint32_t* count);
NVENCSTATUS getEncodeProfileGUIDs(Call&, Global&, void* encoder, GUID, GUID*, uint32_t, uint32_t* count);
NVENCSTATUS getInputFormatCount(Call&, Global&, void* encoder, GUID, uint32_t* count);
NVENCSTATUS getInputFormats(Call&, Global&, void* encoder, GUID, NV_ENC_BUFFER_FORMAT* formats, uint32_t size, uint32_t* count);
NVENCSTATUS getEncodeCaps(Call&, Global&, void* encoder, GUID codecGuid, NV_ENC_CAPS_PARAM* caps, int* value);
NVENCSTATUS getEncodePresetCount(Call&, Global&, void* encoder, GUID, uint32_t* count);
NVENCSTATUS getEncodePresetGUIDs(Call&, Global&, void* encoder, GUID, GUID* guids, uint32_t size, uint32_t* count);
NVENCSTATUS getEncodePresetConfig(Call&, Global&, void* encoder, GUID codecGuid, GUID presetGuid, NV_ENC_PRESET_CONFIG* out);
NVENCSTATUS getEncodePresetConfigEx(Call&, Global&, void* encoder, GUID codecGuid, GUID presetGuid,
                                             NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* out);
NVENCSTATUS initializeEncoder(Call&, Global&, void* encoder, NV_ENC_INITIALIZE_PARAMS* p);
NVENCSTATUS reconfigureEncoder(Call&, Global&, void* encoder, NV_ENC_RECONFIGURE_PARAMS* r);
NVENCSTATUS destroyEncoder(Call&, Global&, void* encoder);
NVENCSTATUS getEncodeStats(Call&, Global&, void* encoder, NV_ENC_STAT* p);
NVENCSTATUS invalidateRefFrames(Call&, Global&, void* encoder, uint64_t);

// ------------------------------------------------ buffers and resources (the entry bodies)
NVENCSTATUS createBitstreamBuffer(Call&, Global&, void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* p);
NVENCSTATUS destroyBitstreamBuffer(Call&, Global&, void* encoder, NV_ENC_OUTPUT_PTR buffer);
NVENCSTATUS createMVBuffer(Call&, Global&, void* encoder, NV_ENC_CREATE_MV_BUFFER* p);
NVENCSTATUS destroyMVBuffer(Call&, Global&, void* encoder, NV_ENC_OUTPUT_PTR buffer);
NVENCSTATUS runMotionEstimationOnly(Call&, Global&, void* encoder, NV_ENC_MEONLY_PARAMS* p);
NVENCSTATUS registerResource(Call&, Global&, void* encoder, NV_ENC_REGISTER_RESOURCE* p);
NVENCSTATUS unregisterResource(Call&, Global&, void* encoder, NV_ENC_REGISTERED_PTR registered);
NVENCSTATUS mapInputResource(Call&, Global&, void* encoder, NV_ENC_MAP_INPUT_RESOURCE* p);
NVENCSTATUS unmapInputResource(Call&, Global&, void* encoder, NV_ENC_INPUT_PTR mappedInput);
NVENCSTATUS registerAsyncEvent(Call&, Global&, void* encoder, NV_ENC_EVENT_PARAMS* p);
NVENCSTATUS unregisterAsyncEvent(Call&, Global&, void* encoder, NV_ENC_EVENT_PARAMS* p);
NVENCSTATUS setIOCudaStreams(Call&, Global&, void* encoder, NV_ENC_CUSTREAM_PTR in, NV_ENC_CUSTREAM_PTR out);
NVENCSTATUS createInputBuffer(Call&, Global&, void* encoder, NV_ENC_CREATE_INPUT_BUFFER* p);
NVENCSTATUS destroyInputBuffer(Call&, Global&, void* encoder, NV_ENC_INPUT_PTR buffer);
NVENCSTATUS lockInputBuffer(Call&, Global&, void* encoder, NV_ENC_LOCK_INPUT_BUFFER* p);
NVENCSTATUS unlockInputBuffer(Call&, Global&, void* encoder, NV_ENC_INPUT_PTR buffer);

// ------------------------------------------------ encoding (the entry bodies)
NVENCSTATUS encodePicture(Call&, Global&, void* encoder, NV_ENC_PIC_PARAMS* p);
NVENCSTATUS lockBitstream(Call&, Global&, void* encoder, NV_ENC_LOCK_BITSTREAM* p);
NVENCSTATUS unlockBitstream(Call&, Global&, void* encoder, NV_ENC_OUTPUT_PTR buffer);
NVENCSTATUS getSequenceParams(Call&, Global&, void* encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD* p);
NVENCSTATUS getSequenceParamEx(Call&, Global&, void* encoder, NV_ENC_INITIALIZE_PARAMS*, NV_ENC_SEQUENCE_PARAM_PAYLOAD* p);

}  // namespace simnvenc
