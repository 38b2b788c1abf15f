// Stand-in for the NVENC driver library. It keeps the driver's rules: every
// record's version, every handle and every state is checked, and misuse is
// answered with a status (never a hang, never a crash). Pictures are read from
// the CUDA stand-in's device memory and coded by a backend (backend.h).
#include <cuda.h>
#include <nvEncodeAPI.h>
#include <qarvo/export.h>
#include <sim_cuda/control.h>
#include <sim_nvenc/control.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"

using namespace simnvenc;

namespace {

// session() compares a session's magic with this value once the handle is found among the open
// sessions, and destroyEncoder zeroes the field just before it frees the object.
constexpr uint32_t kSessionMagic = 0x53454e56;
// One limit shared by encode sizes, registered surfaces and the values getEncodeCaps reports, so
// what a client is told and what initializeEncoder accepts stay in step.
constexpr uint32_t kMaxSize = 8192;
// Entries kept in the journal. Each one may carry copies of a whole record and a configuration, so
// this bounds the memory as well as the count.
constexpr size_t kJournalLimit = 65536;

// Life of a bitstream buffer: encodePicture takes it from Idle to Waiting, deliver() makes it
// Ready (or Encoding first in asynchronous mode, until the worker has run), lockBitstream makes it
// Locked and unlockBitstream returns it to Idle. The entry points refuse calls that do not fit the
// current state.
enum class BufState { Idle, Waiting, Encoding, Ready, Locked };

struct Mapped;

// One output buffer. Its own address is the handle given to the client, so the object must stay
// where it is for as long as it exists; the session's map holds it through a unique_ptr for that
// reason.
struct Bitstream {
  BufState state = BufState::Idle;
  // Filled by deliver() and meaningful from then until the unlock. While the buffer is Locked the
  // client holds a raw pointer into its bytes.
  Coded coded;
  // Completion event of the picture last submitted with this buffer, replaced on each accepted
  // encodePicture. The client owns the handle.
  void* event = nullptr;
  // Decided at submission from Global::suppressFrame. The buffer still becomes Ready, but the
  // worker leaves its event unsignalled.
  bool suppressEvent = false;
};

// Device memory a client has announced as input. The geometry is fixed at registration and later
// decides where readPicture finds the planes.
struct Registration {
  CUdeviceptr ptr = 0;
  uint32_t width = 0, height = 0, pitch = 0;
  NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  // Non-null exactly while a mapping of this registration exists. It blocks a second mapping and
  // blocks unregistering.
  Mapped* mapped = nullptr;
};

// A mapping and its registration point at each other. The raw reg pointer stays good because
// unregisterResource refuses while the mapping exists, and unmapInputResource clears the other
// direction before it erases this one.
struct Mapped {
  Registration* reg = nullptr;
  bool pending = false;  // its picture is submitted and not yet coded
};

// State of one encoder, reached by its address as the client's handle. It owns its buffers,
// registrations and mappings through maps keyed by object address, so looking up a client's handle
// never dereferences it. The fields are used under Global::m, by the entry points and by the
// worker alike.
struct Session {
  uint32_t magic = kSessionMagic;
  CUcontext ctx = nullptr;
  bool initialized = false;
  // Set by the first end-of-stream call and not cleared again; from then on new pictures are
  // refused.
  bool eos = false;
  bool async = false;
  Codec codec = Codec::H264;
  // Parameters in force, with encodeConfig cleared because that pointer belongs to the client. The
  // configuration itself lives in cfg.
  NV_ENC_INITIALIZE_PARAMS init = {};
  NV_ENC_CONFIG cfg = {};
  Settings settings;
  std::unique_ptr<Backend> backend;
  // True if the session was set up with something other than the synthetic backend;
  // reconfigureEncoder then refuses a change of size.
  bool realBackend = false;
  std::map<void*, std::unique_ptr<Bitstream>> buffers;
  std::map<void*, std::unique_ptr<Bitstream>> mvBuffers;
  std::map<void*, std::unique_ptr<Registration>> regs;
  std::map<void*, std::unique_ptr<Mapped>> mapped;
  std::vector<void*> events;  // in registration order
  // Submission order. The pointers are borrowed from buffers, and deliver() fills them from the
  // front.
  std::deque<Bitstream*> fifo;  // buffers waiting for a coded picture
  // Inputs whose pictures the backend still holds, keyed by Picture::id. deliver() uses the id of
  // a coded picture to find the input it may release, since that need not be the oldest one.
  std::map<uint64_t, Mapped*> pendingInputs;
  uint64_t nextPicture = 0;
  // Set by a reconfiguration with forceIDR and used up by the next picture that is read
  // successfully.
  bool forceIdrNext = false;
  // Asynchronous mode: the worker completes buffers and signals their events.
  std::thread worker;
  // Buffers that already hold their coded picture and only await the worker's signal and the step
  // to Ready.
  std::deque<Bitstream*> work;
  // Ends workerLoop at its next wake-up, even if work still has entries.
  bool stop = false;
};

// An injected failure. A countdown of n fails the nth matching call and is then removed; a
// countdown of 0 fails each matching call until it is cleared.
struct Failure {
  uint32_t countdown;
  int status;
};

// A logged call with its own copies of the structures. The pointers inside call refer to the two
// vectors of the same entry, so a copied entry would still point into the original.
struct JournalEntry {
  SimNvencCall call;
  std::vector<uint8_t> record;
  std::vector<uint8_t> config;
};

#ifdef _WIN32
// Completion events exist only on Windows here (registerAsyncEvent refuses them elsewhere), so
// asynchronous mode is offered by default only there.
constexpr int kDefaultAsync = 1;
#else
constexpr int kDefaultAsync = 0;
#endif

// Process-wide state behind a single mutex. The entry points, the control functions and the
// workers of all sessions meet here, so whatever is read or changed in it needs m held.
struct Global {
  std::mutex m;
  // Shared by all workers and by threads blocked in lockBitstream. They wait for different
  // conditions, hence notify_all: waking a single waiter could pick one whose condition is still
  // false.
  std::condition_variable cv;
  SimNvencBackend backend = SIM_NVENC_BACKEND_DEFAULT;
  // False leaves the choice to the environment variable read in chosenBackend().
  bool backendChosen = false;
  // Major version in the upper digits and minor in the lowest hex digit: 0xC0 is 12.0 and 0xB1
  // would be 11.1.
  uint32_t maxVersion = 0xC0;
  std::map<std::string, Failure> failures;
  std::set<std::string> emptySlots;
  int asyncSupport = kDefaultAsync;
  // The frameIdx whose event is held back; a negative value turns this off.
  int64_t suppressFrame = -1;
  // A deque, because adding at the back and dropping at the front leave references to the other
  // entries valid. simnvenc_journal_at hands out such pointers.
  std::deque<JournalEntry> journal;
  // Number of the latest journal entry. Neither a reset nor clearing the journal restarts it, so
  // numbers keep rising through the life of the process.
  uint64_t seq = 0;
  // The open sessions, and the authority on whether a handle is real.
  std::set<Session*> sessions;
  // The session opened last, or null once that one is destroyed. It does not fall back to an older
  // session.
  Session* last = nullptr;
  // Holds two kinds of number: totals such as calls and misuse, and live counts such as locks and
  // mappings that go down again. simnvenc_reset zeroes only the totals.
  SimNvencCounters counters = {};
};

Global& G() {
  static Global* g = new Global;  // never destroyed: hosts may call during exit
  return *g;
}

bool trace() {
  // The environment is read once, at the first use; changing the variable later has no effect.
  static const bool on = getenv("QARVO_SIM_NVENC_TRACE") != nullptr;
  return on;
}

// One entry-point call: failure injection on the way in, the journal on the
// way out.
class Call {
 public:
  // The call is counted on construction, which precedes the injection check in BEGIN, so calls
  // that fail by injection are counted too.
  Call(Global& g, const char* entry, void* encoder) : m_g(g), m_entry(entry), m_encoder(encoder) {
    g.counters.calls++;
  }
  void handle(void* h) { m_handle = h; }
  template <class R>
  void record(const R* r) {
    m_record = r;
    m_recordSize = r ? sizeof(R) : 0;
  }
  void config(const NV_ENC_CONFIG* c) { m_config = c; }
  void detail(int64_t d) { m_detail = d; }

  // The injected status for this call, or success.
  NVENCSTATUS injected() {
    auto it = m_g.failures.find(m_entry);
    if (it == m_g.failures.end()) return NV_ENC_SUCCESS;
    Failure& f = it->second;
    if (f.countdown == 0) return static_cast<NVENCSTATUS>(f.status);
    if (--f.countdown == 0) {
      // The status is copied out first, because erasing the entry ends the life of what f refers
      // to.
      NVENCSTATUS s = static_cast<NVENCSTATUS>(f.status);
      m_g.failures.erase(it);
      return s;
    }
    return NV_ENC_SUCCESS;
  }

  // Last step of a call. It journals the outcome and hands the status back, so an entry point can
  // end with a plain return of it. The client's record is read here, which is why it must run
  // while that record is still valid and the lock is held.
  NVENCSTATUS done(NVENCSTATUS status) {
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
    if (m_g.journal.size() >= kJournalLimit) m_g.journal.pop_front();
    m_g.journal.push_back(std::move(e));
    // The pointers are set only once the entry sits in its final place in the journal. An absent
    // record or configuration shows as null, not as a pointer to zero bytes.
    JournalEntry& back = m_g.journal.back();
    back.call.recordSize = static_cast<uint32_t>(back.record.size());
    back.call.record = back.record.empty() ? nullptr : back.record.data();
    back.call.config = back.config.empty() ? nullptr : back.config.data();
    return status;
  }

  // For calls that break a rule or ask for something not offered. Ordinary outcomes such as
  // NV_ENC_ERR_NEED_MORE_INPUT, or a busy answer to doNotWait, go through done() instead so that
  // they do not raise the misuse count.
  NVENCSTATUS refuse(NVENCSTATUS status, const char* why) {
    m_g.counters.misuse++;
    if (trace()) fprintf(stderr, "sim-nvenc: %s refused (%d): %s\n", m_entry, status, why);
    return done(status);
  }

 private:
  Global& m_g;
  const char* m_entry;
  void* m_encoder;
  void* m_handle = nullptr;
  const void* m_record = nullptr;
  size_t m_recordSize = 0;
  const NV_ENC_CONFIG* m_config = nullptr;
  // Stays -1 unless lockBitstream could probe the completion event; then it is 1 if the client had
  // waited on it and 0 if not.
  int64_t m_detail = -1;
};

// Opens an entry point: it declares g, lock and call in the function's own scope, so the mutex is
// held until the function returns. An injected failure leaves before the arguments are looked at,
// so its journal entry has no record and no handle. The name given here is the key for
// simnvenc_fail_call.
#define BEGIN(name, encoder)                         \
  Global& g = G();                                   \
  std::unique_lock<std::mutex> lock(g.m);            \
  Call call(g, name, encoder);                       \
  if (NVENCSTATUS inj = call.injected(); inj != NV_ENC_SUCCESS) return call.done(inj)

// Turns a client's handle into a session, or null. The order of the tests matters: the pointer is
// looked up in the set by value, and only a member of the set is dereferenced to read its magic.
Session* session(Global& g, void* encoder) {
  Session* s = static_cast<Session*>(encoder);
  if (!s || !g.sessions.count(s) || s->magic != kSessionMagic) return nullptr;
  return s;
}

// An enumeration field as the client wrote it: a value outside the
// enumeration is refused, not loaded as the enumeration.
template <class E>
uint32_t raw(const E& e) {
  static_assert(sizeof(E) == sizeof(uint32_t));
  uint32_t v;
  std::memcpy(&v, &e, sizeof(v));
  return v;
}

bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Leaves *codec unset when it returns false, so callers must test the result before they use it.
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

// Bytes a frame of this format, pitch and height occupies.
uint64_t frameBytes(NV_ENC_BUFFER_FORMAT f, uint32_t pitch, uint32_t height) {
  // Widened before multiplying: the pitch has no upper limit at registration, so a 32-bit product
  // could wrap.
  const uint64_t luma = uint64_t(pitch) * height;
  const uint64_t ch = (height + 1) / 2;
  // Both layouts round the chroma rows up. Pitch 2048 and height 1080 give 2211840 luma bytes plus
  // 2048 * 540 = 1105920 of chroma, 3317760 in all; the planar sum is the same for an even pitch.
  // With pitch 101 and height 3 they differ: 303 + 202 = 505 for NV12, 303 + 2 * 51 * 2 = 507 for
  // planar.
  if (f == NV_ENC_BUFFER_FORMAT_NV12) return luma + uint64_t(pitch) * ch;
  return luma + 2 * uint64_t((pitch + 1) / 2) * ch;
}

// An explicit choice from simnvenc_set_backend wins over the environment, and an unknown value in
// the environment counts as no choice. The variable is read anew on each call, unlike the trace
// switch.
SimNvencBackend chosenBackend(Global& g) {
  if (g.backendChosen) return g.backend;
  const char* env = getenv("QARVO_SIM_NVENC_BACKEND");
  if (env && (!strcmp(env, "synthetic") || !strcmp(env, "SYNTHETIC"))) return SIM_NVENC_BACKEND_SYNTHETIC;
  if (env && (!strcmp(env, "real") || !strcmp(env, "x264") || !strcmp(env, "x265"))) return SIM_NVENC_BACKEND_REAL;
  return SIM_NVENC_BACKEND_DEFAULT;
}

std::unique_ptr<Backend> makeBackend(Global& g, Codec codec) {
  SimNvencBackend b = chosenBackend(g);
#ifdef SIM_NVENC_HAVE_X26X
  // The default choice also lands on x264 or x265 in a build that has them; synthetic must then be
  // asked for. A build without them uses the synthetic backend whatever was chosen.
  if (b != SIM_NVENC_BACKEND_SYNTHETIC) return codec == Codec::H264 ? makeX264() : makeX265();
#else
  (void)b;
  (void)codec;
#endif
  return makeSynthetic();
}

// Boils the client's parameters down to what a backend needs. Initialisation and reconfiguration
// both go through it, so a field added here reaches both paths.
Settings settingsOf(Codec codec, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG& c) {
  Settings s;
  s.codec = codec;
  s.width = p.encodeWidth;
  s.height = p.encodeHeight;
  s.frameRateNum = p.frameRateNum;
  s.frameRateDen = p.frameRateDen;
  s.gopLength = c.gopLength;
  s.frameIntervalP = c.frameIntervalP;
  // The depth counts only if lookahead is switched on; a depth left over in a configuration with
  // enableLookahead off becomes 0.
  s.lookaheadDepth = c.rcParams.enableLookahead ? c.rcParams.lookaheadDepth : 0;
  // encodeCodecConfig is a union, so only the member that matches the codec may be read.
  if (codec == Codec::H264) {
    s.idrPeriod = c.encodeCodecConfig.h264Config.idrPeriod;
    s.outputAud = c.encodeCodecConfig.h264Config.outputAUD;
    s.repeatSpsPps = c.encodeCodecConfig.h264Config.repeatSPSPPS;
  } else {
    s.idrPeriod = c.encodeCodecConfig.hevcConfig.idrPeriod;
    s.outputAud = c.encodeCodecConfig.hevcConfig.outputAUD;
    s.repeatSpsPps = c.encodeCodecConfig.hevcConfig.repeatSPSPPS;
  }
  s.rcMode = c.rcParams.rateControlMode;
  s.averageBitRate = c.rcParams.averageBitRate;
  s.maxBitRate = c.rcParams.maxBitRate;
  s.vbvBufferSize = c.rcParams.vbvBufferSize;
  s.constQP = c.rcParams.constQP;
  s.presetIndex = static_cast<uint32_t>(presetIndex(p.presetGUID));
  return s;
}

// Checks a configuration the way the driver does before taking it.
const char* badConfig(Codec codec, const NV_ENC_CONFIG& c) {
  if (c.version != NV_ENC_CONFIG_VER) return "configuration version";
  // Version 0 is let through, so a client may leave the nested rate control record unstamped; any
  // other value must match.
  if (c.rcParams.version != 0 && c.rcParams.version != NV_ENC_RC_PARAMS_VER) return "rate control version";
  // The distance between P pictures: 1 means no B pictures and 5 means four between them, which
  // agrees with the 4 that getEncodeCaps reports.
  if (c.frameIntervalP < 1 || c.frameIntervalP > 5) return "frameIntervalP outside 1..5";
  // Checked even while lookahead is switched off.
  if (c.rcParams.lookaheadDepth > 32) return "lookaheadDepth above 32";
  if (raw(c.rcParams.rateControlMode) > NV_ENC_PARAMS_RC_CBR) return "rate control mode";
  if (c.gopLength == 0) return "gopLength 0";
  if (codec == Codec::HEVC && c.encodeCodecConfig.hevcConfig.pixelBitDepthMinus8 != 0) return "10-bit input is not supported";
  return nullptr;
}


// Puts coded pictures into the waiting buffers, in order.
void deliver(Global& g, Session* s, std::vector<Coded>& coded) {
  for (Coded& c : coded) {
    if (s->fifo.empty()) break;  // cannot happen: one buffer per submitted picture
    Bitstream* b = s->fifo.front();
    s->fifo.pop_front();
    auto in = s->pendingInputs.find(c.id);
    if (in != s->pendingInputs.end()) {
      // From here the client may unmap this input or submit it again. The pixels were copied at
      // submission, so nothing reads the device memory for this picture any more.
      in->second->pending = false;
      s->pendingInputs.erase(in);
    }
    b->coded = std::move(c);
    g.counters.heldFrames--;
    if (s->async) {
      // The data is already in place. Encoding only means that the worker has yet to signal the
      // event, which keeps completion on another thread, apart from the encodePicture call.
      b->state = BufState::Encoding;
      s->work.push_back(b);
    } else {
      b->state = BufState::Ready;
    }
  }
  if (s->async) g.cv.notify_all();
}

// Thread body of an asynchronous session. It holds the mutex except while it waits, so it sees
// work queued by deliver() only after the entry point that queued it has returned or is itself
// waiting.
void workerLoop(Session* s) {
  Global& g = G();
  std::unique_lock<std::mutex> lock(g.m);
  for (;;) {
    g.cv.wait(lock, [&] { return s->stop || !s->work.empty(); });
    // Tested before the queue, so a session being destroyed does not wait for its remaining work
    // to be completed.
    if (s->stop) return;
    Bitstream* b = s->work.front();
    s->work.pop_front();
    // The event first, then the state: a lock that finds the buffer ready
    // can tell whether its client waited on the event.
#ifdef _WIN32
    if (b->event && !b->suppressEvent) SetEvent(b->event);
#endif
    b->state = BufState::Ready;
    // Wakes a lockBitstream call that is waiting for this buffer.
    g.cv.notify_all();
  }
}

// Does nothing for a synchronous session, which has no thread. Otherwise it must be called with
// the lock held and returns with it held, though the lock is open in between.
void stopWorker(Global& g, Session* s, std::unique_lock<std::mutex>& lock) {
  if (!s->worker.joinable()) return;
  s->stop = true;
  g.cv.notify_all();
  // The worker has to take the mutex to wake up and see stop; joining while holding it would
  // deadlock.
  lock.unlock();
  s->worker.join();
  // The caller goes on to change shared state and to write the journal, so it needs the lock back.
  lock.lock();
}

// Reads the mapped frame out of device memory as tight 4:2:0 planes.
bool readPicture(const Registration& r, uint32_t w, uint32_t h, Picture& p) {
  // The range is sized by the registered height, not by the picture's, because the chroma planes
  // lie behind all registered rows.
  const uint64_t bytes = frameBytes(r.format, r.pitch, r.height);
  const uint8_t* base = static_cast<const uint8_t*>(simcuda_translate(r.ptr, static_cast<size_t>(bytes)));
  if (!base) return false;
  // Odd sizes round up: a picture 101 wide and 51 high has chroma planes of 51 by 26.
  const uint32_t cw = (w + 1) / 2, chh = (h + 1) / 2;
  p.width = w;
  p.height = h;
  p.y.resize(size_t(w) * h);
  p.u.resize(size_t(cw) * chh);
  p.v.resize(size_t(cw) * chh);
  for (uint32_t row = 0; row < h; ++row) std::memcpy(&p.y[size_t(row) * w], base + size_t(row) * r.pitch, w);
  // With 1088 rows registered and a picture of 1080, chroma starts after row 1088; starting it
  // after row 1080 would read luma padding as colour.
  const uint8_t* chroma = base + size_t(r.pitch) * r.height;
  if (r.format == NV_ENC_BUFFER_FORMAT_NV12) {
    for (uint32_t row = 0; row < chh; ++row)
      for (uint32_t x = 0; x < cw; ++x) {
        // NV12 interleaves the samples: U at the even byte, V right after it.
        p.u[size_t(row) * cw + x] = chroma[size_t(row) * r.pitch + 2 * x];
        p.v[size_t(row) * cw + x] = chroma[size_t(row) * r.pitch + 2 * x + 1];
      }
    return true;
  }
  const uint32_t cp = (r.pitch + 1) / 2;
  const uint8_t* first = chroma;
  // The second plane follows the first at half the pitch, rounded up. A pitch of 2048 and a height
  // of 1080 put it 1024 * 540 = 552960 bytes further on.
  const uint8_t* second = chroma + size_t(cp) * ((r.height + 1) / 2);
  // YV12 and IYUV differ only in the order of the planes: V comes first in YV12, U in IYUV.
  const uint8_t* u = r.format == NV_ENC_BUFFER_FORMAT_YV12 ? second : first;
  const uint8_t* v = r.format == NV_ENC_BUFFER_FORMAT_YV12 ? first : second;
  for (uint32_t row = 0; row < chh; ++row) {
    std::memcpy(&p.u[size_t(row) * cw], u + size_t(row) * cp, cw);
    std::memcpy(&p.v[size_t(row) * cw], v + size_t(row) * cp, cw);
  }
  return true;
}

// ------------------------------------------------------------ entry points

NVENCSTATUS NVENCAPI openEncodeSession(void*, uint32_t, void**) {
  BEGIN("nvEncOpenEncodeSession", nullptr);
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "use nvEncOpenEncodeSessionEx");
}

NVENCSTATUS NVENCAPI openEncodeSessionEx(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** encoder) {
  BEGIN("nvEncOpenEncodeSessionEx", nullptr);
  call.record(p);
  if (!p || !encoder) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null argument");
  if (p->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  // apiVersion carries the major number in its lowest byte and the minor in its highest.
  const uint32_t major = p->apiVersion & 0xff, minor = (p->apiVersion >> 24) & 0xff;
  // Repacked into the form of maxVersion to compare. 12.0 becomes 0xC0 and passes the default
  // limit, 12.1 becomes 0xC1 and is refused, 11.1 becomes 0xB1 and passes. Anything below major 11
  // is refused, whatever the limit.
  if (((major << 4) | minor) > g.maxVersion || major < 11) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "API version");
  if (raw(p->deviceType) != NV_ENC_DEVICE_TYPE_CUDA) return call.refuse(NV_ENC_ERR_UNSUPPORTED_DEVICE, "only CUDA devices");
  if (!simcuda_context_valid(static_cast<CUcontext>(p->device))) return call.refuse(NV_ENC_ERR_INVALID_DEVICE, "not a live CUDA context");
  Session* s = new Session;
  s->ctx = static_cast<CUcontext>(p->device);
  // From this point session() accepts the handle. The session has no backend yet; it gets one in
  // initializeEncoder.
  g.sessions.insert(s);
  g.last = s;
  g.counters.sessions++;
  *encoder = s;
  call.handle(s);
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI getEncodeGUIDCount(void* encoder, uint32_t* count) {
  BEGIN("nvEncGetEncodeGUIDCount", encoder);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!count) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null count");
  *count = 2;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI getEncodeGUIDs(void* encoder, GUID* guids, uint32_t size, uint32_t* count) {
  BEGIN("nvEncGetEncodeGUIDs", encoder);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!guids || !count) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null argument");
  const GUID all[2] = {NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID};
  // A short array is not an error: with size 1 the client gets the first GUID and a count of 1.
  // The count tells how many were written, not how many exist.
  uint32_t n = std::min<uint32_t>(size, 2);
  for (uint32_t i = 0; i < n; ++i) guids[i] = all[i];
  *count = n;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI getEncodeCaps(void* encoder, GUID codecGuid, NV_ENC_CAPS_PARAM* caps, int* value) {
  BEGIN("nvEncGetEncodeCaps", encoder);
  call.record(caps);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!caps || !value) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null argument");
  if (caps->version != NV_ENC_CAPS_PARAM_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  Codec codec;
  if (!codecOf(codecGuid, &codec)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "codec");
  // Read as a plain number and checked against the range before it is cast for the switch.
  const uint32_t query = raw(caps->capsToQuery);
  if (query >= NV_ENC_CAPS_EXPOSED_COUNT) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "unknown capability");
  switch (static_cast<NV_ENC_CAPS>(query)) {
    // Follows simnvenc_set_async_support, and initializeEncoder tests the same field, so the
    // reported capability and the accepted mode cannot disagree.
    case NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT: *value = g.asyncSupport; break;
    case NV_ENC_CAPS_NUM_MAX_BFRAMES: *value = 4; break;
    case NV_ENC_CAPS_WIDTH_MAX:
    case NV_ENC_CAPS_HEIGHT_MAX: *value = static_cast<int>(kMaxSize); break;
    case NV_ENC_CAPS_WIDTH_MIN:
    case NV_ENC_CAPS_HEIGHT_MIN: *value = 16; break;
    case NV_ENC_CAPS_SUPPORT_LOOKAHEAD:
    case NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE:
    case NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE:
    case NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE: *value = 1; break;
    case NV_ENC_CAPS_SUPPORT_10BIT_ENCODE:
    case NV_ENC_CAPS_SUPPORT_YUV444_ENCODE:
    case NV_ENC_CAPS_SUPPORT_MEONLY_MODE: *value = 0; break;
    // Any other known capability is reported as 0 with a success status.
    default:
      *value = 0;
  }
  return call.done(NV_ENC_SUCCESS);
}

// Common part of the two preset queries. It works inside the caller's Call, so the journal names
// the entry the client really used and the lock is already held.
NVENCSTATUS presetQuery(Call& call, Global& g, void* encoder, GUID codecGuid, GUID presetGuid, int tuning,
                        NV_ENC_PRESET_CONFIG* out) {
  call.record(out);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!out) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  // The client must stamp both the outer record and the configuration inside it before asking.
  if (out->version != NV_ENC_PRESET_CONFIG_VER || out->presetCfg.version != NV_ENC_CONFIG_VER)
    return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  Codec codec;
  if (!codecOf(codecGuid, &codec)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "codec");
  const int preset = presetIndex(presetGuid);
  // An index of 0 means the GUID is not a known preset.
  if (!preset) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "preset");
  if (tuning < 0 || tuning >= NV_ENC_TUNING_INFO_COUNT) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "tuning");
  fillPreset(codec, preset, tuning, out->presetCfg);
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI getEncodePresetConfig(void* encoder, GUID codecGuid, GUID presetGuid, NV_ENC_PRESET_CONFIG* out) {
  BEGIN("nvEncGetEncodePresetConfig", encoder);
  // This entry has no tuning argument and passes 0, the undefined tuning, which presetQuery
  // accepts.
  return presetQuery(call, g, encoder, codecGuid, presetGuid, 0, out);
}

NVENCSTATUS NVENCAPI getEncodePresetConfigEx(void* encoder, GUID codecGuid, GUID presetGuid,
                                             NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* out) {
  BEGIN("nvEncGetEncodePresetConfigEx", encoder);
  // The newer entry insists on a real tuning. The record is noted here because presetQuery, which
  // does so otherwise, is not reached.
  if (tuning == NV_ENC_TUNING_INFO_UNDEFINED) {
    call.record(out);
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "tuning undefined");
  }
  return presetQuery(call, g, encoder, codecGuid, presetGuid, tuning, out);
}

NVENCSTATUS NVENCAPI initializeEncoder(void* encoder, NV_ENC_INITIALIZE_PARAMS* p) {
  BEGIN("nvEncInitializeEncoder", encoder);
  call.record(p);
  // Noted before the checks, so the journal also shows the configuration of a refused call.
  if (p) call.config(p->encodeConfig);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!p) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  if (p->version != NV_ENC_INITIALIZE_PARAMS_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  if (s->initialized) return call.refuse(NV_ENC_ERR_INVALID_CALL, "session already initialised");
  Codec codec;
  if (!codecOf(p->encodeGUID, &codec)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "codec");
  const int preset = presetIndex(p->presetGUID);
  if (!preset) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "preset");
  if (p->encodeWidth < 16 || p->encodeHeight < 16 || p->encodeWidth > kMaxSize || p->encodeHeight > kMaxSize)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "encode size");
  // A maximum of 0 means not given. Otherwise it must cover the encode size: encoding 1920 wide
  // with a maximum of 1280 is refused.
  if ((p->maxEncodeWidth && p->maxEncodeWidth < p->encodeWidth) ||
      (p->maxEncodeHeight && p->maxEncodeHeight < p->encodeHeight) || p->maxEncodeWidth > kMaxSize ||
      p->maxEncodeHeight > kMaxSize)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "maximum encode size");
  if (p->frameRateNum == 0 || p->frameRateDen == 0) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "frame rate");
  if (p->enablePTD != 1) return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "picture types are decided here (enablePTD 1)");
  if (p->enableMEOnlyMode || p->enableOutputInVidmem) return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "mode");
  if (p->enableEncodeAsync && !g.asyncSupport) return call.refuse(NV_ENC_ERR_UNSUPPORTED_PARAM, "asynchronous mode not supported");
  if (raw(p->tuningInfo) >= NV_ENC_TUNING_INFO_COUNT) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "tuning");
  NV_ENC_CONFIG cfg;
  // Without a configuration from the client, the session takes that of the preset and tuning it
  // named. Either way the result must pass badConfig.
  if (p->encodeConfig) {
    cfg = *p->encodeConfig;
  } else {
    fillPreset(codec, preset, p->tuningInfo, cfg);
  }
  if (const char* why = badConfig(codec, cfg)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, why);

  s->codec = codec;
  s->init = *p;
  // The client's configuration may be gone after this call; the copy in cfg takes its place.
  s->init.encodeConfig = nullptr;
  // A client that names no maximum gets its starting size as the maximum, so it can later shrink
  // the picture but not enlarge it.
  if (!s->init.maxEncodeWidth) s->init.maxEncodeWidth = p->encodeWidth;
  if (!s->init.maxEncodeHeight) s->init.maxEncodeHeight = p->encodeHeight;
  s->cfg = cfg;
  s->settings = settingsOf(codec, *p, cfg);
  s->backend = makeBackend(g, codec);
#ifdef SIM_NVENC_HAVE_X26X
  s->realBackend = chosenBackend(g) != SIM_NVENC_BACKEND_SYNTHETIC;
#endif
  std::string error;
  if (!s->backend->open(s->settings, error)) {
    // initialized is still false here, so the client may call again with other settings; the next
    // attempt overwrites the fields set above.
    s->backend.reset();
    if (trace()) fprintf(stderr, "sim-nvenc: backend: %s\n", error.c_str());
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "backend refused the settings");
  }
  s->async = p->enableEncodeAsync != 0;
  s->initialized = true;
  g.counters.initialized++;
  // Started last. The new thread first needs the mutex this call holds, so it cannot see the
  // session half set up.
  if (s->async) s->worker = std::thread(workerLoop, s);
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI reconfigureEncoder(void* encoder, NV_ENC_RECONFIGURE_PARAMS* r) {
  BEGIN("nvEncReconfigureEncoder", encoder);
  call.record(r);
  if (r) call.config(r->reInitEncodeParams.encodeConfig);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!r) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  if (r->version != NV_ENC_RECONFIGURE_PARAMS_VER || r->reInitEncodeParams.version != NV_ENC_INITIALIZE_PARAMS_VER)
    return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  if (!s->initialized) return call.refuse(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "not initialised");
  const NV_ENC_INITIALIZE_PARAMS& p = r->reInitEncodeParams;
  if (!sameGuid(p.encodeGUID, s->init.encodeGUID)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "codec change");
  // The worker exists or not according to the mode chosen at initialisation, so the mode has to
  // stay as it was.
  if (p.enableEncodeAsync != s->init.enableEncodeAsync || p.enablePTD != s->init.enablePTD)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "mode change");
  // Bounded by the maximum fixed at initialisation, not by the current size, so a session may
  // shrink and grow back.
  if (p.encodeWidth < 16 || p.encodeHeight < 16 || p.encodeWidth > s->init.maxEncodeWidth ||
      p.encodeHeight > s->init.maxEncodeHeight)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "size beyond the maximum encode size");
  // A null configuration keeps the one in force, so a client can change the size or the frame rate
  // alone.
  NV_ENC_CONFIG cfg = p.encodeConfig ? *p.encodeConfig : s->cfg;
  if (const char* why = badConfig(s->codec, cfg)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, why);
  // The distance between P pictures and the lookahead depth stay fixed for the life of the
  // session.
  if (cfg.frameIntervalP != s->cfg.frameIntervalP || cfg.rcParams.lookaheadDepth != s->cfg.rcParams.lookaheadDepth)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "GOP structure change");
  Settings next = settingsOf(s->codec, p, cfg);
  if ((next.width != s->settings.width || next.height != s->settings.height) && s->realBackend)
    return call.refuse(NV_ENC_ERR_UNSUPPORTED_PARAM, "size change with a real encoder");
  // The last point at which the call can fail. The session's own fields change only after the
  // backend has agreed, so a refusal leaves them as they were.
  if (!s->backend->reconfigure(next)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "backend refused the settings");
  // Saved before init is overwritten. Whatever maximum the client puts into this record is
  // ignored, and the original limit stays in force.
  const uint32_t maxW = s->init.maxEncodeWidth, maxH = s->init.maxEncodeHeight;
  s->init = p;
  s->init.encodeConfig = nullptr;
  s->init.maxEncodeWidth = maxW;
  s->init.maxEncodeHeight = maxH;
  s->cfg = cfg;
  s->settings = next;
  // Only ever sets the flag, so a second reconfiguration without forceIDR does not cancel a
  // request that is still open.
  if (r->forceIDR) s->forceIdrNext = true;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI createBitstreamBuffer(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
  BEGIN("nvEncCreateBitstreamBuffer", encoder);
  call.record(p);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!p) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  if (p->version != NV_ENC_CREATE_BITSTREAM_BUFFER_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  if (!s->initialized) return call.refuse(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "not initialised");
  auto b = std::make_unique<Bitstream>();
  // The handle is the address of the object, taken before ownership moves into the map; moving the
  // unique_ptr does not move the object.
  void* h = b.get();
  s->buffers[h] = std::move(b);
  p->bitstreamBuffer = h;
  g.counters.bitstreamBuffers++;
  call.handle(h);
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI destroyBitstreamBuffer(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  BEGIN("nvEncDestroyBitstreamBuffer", encoder);
  call.handle(buffer);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  auto it = s->buffers.find(buffer);
  if (it == s->buffers.end()) return call.refuse(NV_ENC_ERR_INVALID_PTR, "not a bitstream buffer of this session");
  Bitstream* b = it->second.get();
  // The client still holds a pointer into the coded bytes while the buffer is locked.
  if (b->state == BufState::Locked) return call.refuse(NV_ENC_ERR_INVALID_CALL, "buffer is locked");
  // The worker's queue holds a raw pointer to this buffer until the event has been dealt with.
  if (b->state == BufState::Encoding) return call.refuse(NV_ENC_ERR_ENCODER_BUSY, "buffer is being filled");
  if (b->state == BufState::Waiting) {
    s->fifo.erase(std::remove(s->fifo.begin(), s->fifo.end(), b), s->fifo.end());
    g.counters.heldFrames--;
  }
  s->buffers.erase(it);
  g.counters.bitstreamBuffers--;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI createMVBuffer(void* encoder, NV_ENC_CREATE_MV_BUFFER* p) {
  BEGIN("nvEncCreateMVBuffer", encoder);
  call.record(p);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "motion-estimation-only sessions are not offered");
}

// createMVBuffer never hands out a buffer, so no handle can be right and the session is not even
// looked at.
NVENCSTATUS NVENCAPI destroyMVBuffer(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  BEGIN("nvEncDestroyMVBuffer", encoder);
  call.handle(buffer);
  return call.refuse(NV_ENC_ERR_INVALID_PTR, "no motion-vector buffers exist");
}

NVENCSTATUS NVENCAPI runMotionEstimationOnly(void* encoder, NV_ENC_MEONLY_PARAMS* p) {
  BEGIN("nvEncRunMotionEstimationOnly", encoder);
  call.record(p);
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "motion-estimation-only sessions are not offered");
}

// Needs an open session but not an initialised one, unlike createBitstreamBuffer. Registering
// keeps only the address and the layout; no pixels are read before encodePicture.
NVENCSTATUS NVENCAPI registerResource(void* encoder, NV_ENC_REGISTER_RESOURCE* p) {
  BEGIN("nvEncRegisterResource", encoder);
  call.record(p);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!p) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  if (p->version != NV_ENC_REGISTER_RESOURCE_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  if (raw(p->resourceType) != NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR) return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "resource type");
  if (raw(p->bufferUsage) != NV_ENC_INPUT_IMAGE) return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "buffer usage");
  const uint32_t format = raw(p->bufferFormat);
  if (format != NV_ENC_BUFFER_FORMAT_NV12 && format != NV_ENC_BUFFER_FORMAT_YV12 && format != NV_ENC_BUFFER_FORMAT_IYUV) return call.refuse(NV_ENC_ERR_UNSUPPORTED_PARAM, "buffer format");
  // The pitch is in bytes and one luma sample takes one byte in the accepted formats, so a pitch
  // below the width would make rows overlap.
  if (p->width == 0 || p->height == 0 || p->width > kMaxSize || p->height > kMaxSize || p->pitch < p->width)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "size or pitch");
  const CUdeviceptr ptr = reinterpret_cast<CUdeviceptr>(p->resourceToRegister);
  const uint64_t bytes = frameBytes(p->bufferFormat, p->pitch, p->height);
  // The whole frame has to translate, chroma included. readPicture repeats this check for each
  // picture because the memory can disappear in the meantime.
  if (!ptr || !simcuda_translate(ptr, static_cast<size_t>(bytes)))
    return call.refuse(NV_ENC_ERR_RESOURCE_REGISTER_FAILED, "device range is not inside one allocation");
  auto r = std::make_unique<Registration>();
  r->ptr = ptr;
  r->width = p->width;
  r->height = p->height;
  r->pitch = p->pitch;
  r->format = p->bufferFormat;
  void* h = r.get();
  s->regs[h] = std::move(r);
  p->registeredResource = h;
  g.counters.registrations++;
  call.handle(h);
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI unregisterResource(void* encoder, NV_ENC_REGISTERED_PTR registered) {
  BEGIN("nvEncUnregisterResource", encoder);
  call.handle(registered);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  auto it = s->regs.find(registered);
  if (it == s->regs.end()) return call.refuse(NV_ENC_ERR_RESOURCE_NOT_REGISTERED, "not a registration of this session");
  // The mapping points at this registration, so the client has to unmap first.
  if (it->second->mapped) return call.refuse(NV_ENC_ERR_INVALID_CALL, "resource is still mapped");
  s->regs.erase(it);
  g.counters.registrations--;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI mapInputResource(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* p) {
  BEGIN("nvEncMapInputResource", encoder);
  call.record(p);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!p) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  if (p->version != NV_ENC_MAP_INPUT_RESOURCE_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  // The journal records the registration here; the new mapping's handle is found in the copied
  // record, as mappedResource.
  call.handle(p->registeredResource);
  auto it = s->regs.find(p->registeredResource);
  if (it == s->regs.end()) return call.refuse(NV_ENC_ERR_RESOURCE_NOT_REGISTERED, "not a registration of this session");
  // One mapping at a time for a registration. After an unmap it can be mapped again, under a new
  // handle.
  if (it->second->mapped) return call.refuse(NV_ENC_ERR_MAP_FAILED, "resource is already mapped");
  auto m = std::make_unique<Mapped>();
  m->reg = it->second.get();
  it->second->mapped = m.get();
  void* h = m.get();
  s->mapped[h] = std::move(m);
  p->mappedResource = h;
  p->mappedBufferFmt = it->second->format;
  g.counters.mappings++;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI unmapInputResource(void* encoder, NV_ENC_INPUT_PTR mappedInput) {
  BEGIN("nvEncUnmapInputResource", encoder);
  call.handle(mappedInput);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  auto it = s->mapped.find(mappedInput);
  if (it == s->mapped.end()) return call.refuse(NV_ENC_ERR_RESOURCE_NOT_MAPPED, "not a mapped input of this session");
  // Reusing the input has to wait until deliver() has seen its picture coded, even though the
  // pixels were copied at submission.
  if (it->second->pending) return call.refuse(NV_ENC_ERR_INVALID_CALL, "the encoder still holds this input's picture");
  // Must happen before the erase, which destroys the object that leads to the registration.
  it->second->reg->mapped = nullptr;
  s->mapped.erase(it);
  g.counters.mappings--;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI encodePicture(void* encoder, NV_ENC_PIC_PARAMS* p) {
  BEGIN("nvEncEncodePicture", encoder);
  call.record(p);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!p) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  if (p->version != NV_ENC_PIC_PARAMS_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  if (!s->initialized) return call.refuse(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "not initialised");
  // This comes before the end-of-stream branch, so an event passed along with EOS must be
  // registered as well. EOS without an event is accepted.
  if (s->async && p->completionEvent &&
      std::find(s->events.begin(), s->events.end(), p->completionEvent) == s->events.end())
    return call.refuse(NV_ENC_ERR_EVENT_NOT_REGISTERD, "completion event not registered");

  std::vector<Coded> coded;
  if (p->encodePicFlags & NV_ENC_PIC_FLAG_EOS) {
    // Only the first end of stream flushes. A repeated one succeeds and delivers nothing.
    if (!s->eos) s->backend->flush(coded);
    deliver(g, s, coded);
    s->eos = true;
    return call.done(NV_ENC_SUCCESS);
  }
  if (s->eos) return call.refuse(NV_ENC_ERR_INVALID_CALL, "picture after end of stream");
  if (s->async && !p->completionEvent) return call.refuse(NV_ENC_ERR_INVALID_EVENT, "asynchronous mode needs a completion event");
  auto m = s->mapped.find(p->inputBuffer);
  if (m == s->mapped.end()) return call.refuse(NV_ENC_ERR_INVALID_PTR, "input is not a mapped input of this session");
  if (m->second->pending) return call.refuse(NV_ENC_ERR_INVALID_CALL, "input is already being encoded");
  auto b = s->buffers.find(p->outputBitstream);
  if (b == s->buffers.end()) return call.refuse(NV_ENC_ERR_INVALID_PTR, "output is not a bitstream buffer of this session");
  // A buffer can be reused only after its last picture has been locked and unlocked.
  if (b->second->state != BufState::Idle) return call.refuse(NV_ENC_ERR_INVALID_CALL, "bitstream buffer still holds a picture");
  const Registration& r = *m->second->reg;
  // The input must match the current encode size, which a reconfiguration may have changed, and
  // must fit in the registered surface. A surface of 1920 by 1088 can feed a 1920 by 1080 encode.
  if (p->inputWidth != s->init.encodeWidth || p->inputHeight != s->init.encodeHeight || p->inputWidth > r.width ||
      p->inputHeight > r.height)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "input size");
  if (raw(p->bufferFmt) != raw(r.format)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "buffer format");
  if (raw(p->pictureStruct) != NV_ENC_PIC_STRUCT_FRAME) return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "field pictures");

  Picture pic;
  pic.id = s->nextPicture++;
  // Reading comes before any change to the buffer, the input or the queues, so a failure here
  // leaves both objects free for another try. Only the picture id is used up.
  if (!readPicture(r, p->inputWidth, p->inputHeight, pic))
    return call.refuse(NV_ENC_ERR_INVALID_PTR, "registered device memory is gone");
  pic.inputTimeStamp = p->inputTimeStamp;
  pic.inputDuration = p->inputDuration;
  pic.frameIdx = p->frameIdx;
  // Either the flag on this picture or an earlier reconfiguration can ask for the IDR.
  pic.forceIdr = (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) || s->forceIdrNext;
  pic.forceIntra = (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEINTRA) != 0;
  pic.outputSpsPps = (p->encodePicFlags & NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) != 0;
  s->forceIdrNext = false;

  Bitstream* buffer = b->second.get();
  buffer->state = BufState::Waiting;
  buffer->event = p->completionEvent;
  buffer->suppressEvent = g.suppressFrame >= 0 && static_cast<int64_t>(p->frameIdx) == g.suppressFrame;
  // The buffer and the input are queued before submit(), because the backend may return coded
  // pictures at once and deliver() then needs to find them.
  s->fifo.push_back(buffer);
  m->second->pending = true;
  // Taken while pic is still whole; it is moved into the backend below.
  s->pendingInputs[pic.id] = m->second.get();
  g.counters.heldFrames++;
  g.counters.framesEncoded++;
  s->backend->submit(std::move(pic), coded);
  deliver(g, s, coded);
  // The answer is about this call's buffer. Suppose picture 0 goes in with buffer A and nothing
  // comes back: A stays Waiting and the client is told to send more. If picture 1 with buffer B
  // then yields one coded picture, it lands in A, and this call still asks for more input because
  // B is Waiting.
  return call.done(buffer->state == BufState::Waiting ? NV_ENC_ERR_NEED_MORE_INPUT : NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI lockBitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* p) {
  BEGIN("nvEncLockBitstream", encoder);
  call.record(p);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!p) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  if (p->version != NV_ENC_LOCK_BITSTREAM_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  call.handle(p->outputBitstream);
  auto it = s->buffers.find(p->outputBitstream);
  if (it == s->buffers.end()) return call.refuse(NV_ENC_ERR_INVALID_PTR, "not a bitstream buffer of this session");
  Bitstream* b = it->second.get();
  switch (b->state) {
    case BufState::Idle:
      return call.refuse(NV_ENC_ERR_INVALID_CALL, "buffer was never given a picture");
    case BufState::Locked:
      return call.refuse(NV_ENC_ERR_LOCK_BUSY, "buffer is already locked");
    case BufState::Waiting:
      // Only later pictures (or the end of stream) can fill it, and this
      // thread would be waiting: a driver would never return.
      if (p->doNotWait) return call.done(NV_ENC_ERR_LOCK_BUSY);
      return call.refuse(NV_ENC_ERR_INVALID_CALL, "the encoder holds this buffer's picture and nothing is left to release it");
    case BufState::Encoding:
      if (p->doNotWait) return call.done(NV_ENC_ERR_LOCK_BUSY);
      // The wait gives up the mutex while it sleeps. The worker needs that mutex to mark the
      // buffer Ready, so holding on to it would block both for good.
      g.cv.wait(lock, [&] { return b->state != BufState::Encoding || !session(g, encoder); });
      if (!session(g, encoder) || b->state != BufState::Ready) return call.refuse(NV_ENC_ERR_GENERIC, "buffer went away");
      break;
    case BufState::Ready:
      break;
  }
#ifdef _WIN32
  if (s->async && b->event && !b->suppressEvent) {
    // Still signalled: the client did not wait on it. Put it back as it was.
    bool signalled = WaitForSingleObject(b->event, 0) == WAIT_OBJECT_0;
    // A zero-timeout wait takes the signal of an auto-reset event, so it is set again to leave the
    // client's view unchanged.
    if (signalled) SetEvent(b->event);
    call.detail(signalled ? 0 : 1);
  }
#endif
  b->state = BufState::Locked;
  // Points straight into the buffer's own storage and stays valid until unlockBitstream releases
  // it.
  p->bitstreamBufferPtr = b->coded.bytes.data();
  p->bitstreamSizeInBytes = static_cast<uint32_t>(b->coded.bytes.size());
  p->outputTimeStamp = b->coded.outputTimeStamp;
  p->outputDuration = b->coded.outputDuration;
  p->pictureType = b->coded.type;
  p->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  p->frameIdx = b->coded.frameIdx;
  p->numSlices = 1;
  p->hwEncodeStatus = 0;
  p->frameAvgQP = 0;
  g.counters.locks++;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI unlockBitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  BEGIN("nvEncUnlockBitstream", encoder);
  call.handle(buffer);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  auto it = s->buffers.find(buffer);
  if (it == s->buffers.end()) return call.refuse(NV_ENC_ERR_INVALID_PTR, "not a bitstream buffer of this session");
  if (it->second->state != BufState::Locked) return call.refuse(NV_ENC_ERR_INVALID_CALL, "buffer is not locked");
  it->second->state = BufState::Idle;
  // The bytes are gone: a client reading them after the unlock reads freed memory.
  std::vector<uint8_t>().swap(it->second->coded.bytes);
  g.counters.locks--;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI getSequenceParams(void* encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD* p) {
  BEGIN("nvEncGetSequenceParams", encoder);
  call.record(p);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!p || !p->spsppsBuffer || !p->outSPSPPSPayloadSize) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null argument");
  if (p->version != NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  if (!s->initialized) return call.refuse(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "not initialised");
  // Asks the backend for its current headers; no picture has to be encoded first.
  std::vector<uint8_t> h = s->backend->headers();
  // Tested before copying. On a refusal neither the client's buffer nor the size output is
  // written.
  if (h.size() > p->inBufferSize) return call.refuse(NV_ENC_ERR_NOT_ENOUGH_BUFFER, "buffer too small");
  std::memcpy(p->spsppsBuffer, h.data(), h.size());
  *p->outSPSPPSPayloadSize = static_cast<uint32_t>(h.size());
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI registerAsyncEvent(void* encoder, NV_ENC_EVENT_PARAMS* p) {
  BEGIN("nvEncRegisterAsyncEvent", encoder);
  call.record(p);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!p) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  if (p->version != NV_ENC_EVENT_PARAMS_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  if (!p->completionEvent) return call.refuse(NV_ENC_ERR_INVALID_EVENT, "null event");
#ifndef _WIN32
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "completion events are a Windows feature");
#else
  // Handles are compared by value, so one event can be registered once per session, though several
  // buffers may use it.
  if (std::find(s->events.begin(), s->events.end(), p->completionEvent) != s->events.end())
    return call.refuse(NV_ENC_ERR_INVALID_CALL, "event already registered");
  s->events.push_back(p->completionEvent);
  g.counters.events++;
  call.handle(p->completionEvent);
  return call.done(NV_ENC_SUCCESS);
#endif
}

NVENCSTATUS NVENCAPI unregisterAsyncEvent(void* encoder, NV_ENC_EVENT_PARAMS* p) {
  BEGIN("nvEncUnregisterAsyncEvent", encoder);
  call.record(p);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!p) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  if (p->version != NV_ENC_EVENT_PARAMS_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  call.handle(p->completionEvent);
  auto it = std::find(s->events.begin(), s->events.end(), p->completionEvent);
  if (it == s->events.end()) return call.refuse(NV_ENC_ERR_EVENT_NOT_REGISTERD, "event not registered");
  // The remaining events move up, which shifts the indexes that simnvenc_close_registered_event
  // takes.
  s->events.erase(it);
  g.counters.events--;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI setIOCudaStreams(void* encoder, NV_ENC_CUSTREAM_PTR in, NV_ENC_CUSTREAM_PTR out) {
  BEGIN("nvEncSetIOCudaStreams", encoder);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!in || !out) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null stream pointer");
  // The arguments are pointers to stream handles, not the handles themselves. Both streams are
  // checked, the input stream goes into the journal, and the session keeps neither.
  CUstream si = *static_cast<CUstream*>(in), so = *static_cast<CUstream*>(out);
  if (!simcuda_stream_valid(si) || !simcuda_stream_valid(so)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "not a live CUDA stream");
  call.handle(si);
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI destroyEncoder(void* encoder) {
  BEGIN("nvEncDestroyEncoder", encoder);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  // The worker uses the session through a raw pointer, so it must have ended before anything is
  // freed.
  stopWorker(g, s, lock);
  // Objects the client did not release. They are freed along with the session, but reported and
  // added to leaksAtDestroy so that a test can notice.
  const int64_t live = static_cast<int64_t>(s->buffers.size() + s->regs.size() + s->mapped.size() + s->events.size());
  if (live) {
    fprintf(stderr,
            "sim-nvenc: session destroyed with live objects: %zu bitstream buffers, %zu registrations, %zu mapped "
            "inputs, %zu events\n",
            s->buffers.size(), s->regs.size(), s->mapped.size(), s->events.size());
    g.counters.leaksAtDestroy += live;
  }
  // The live counters cover all sessions, so this one's share has to be taken out. Buffers in the
  // Encoding state need nothing here: deliver() already lowered heldFrames for them.
  for (auto& b : s->buffers) {
    if (b.second->state == BufState::Locked) g.counters.locks--;
    if (b.second->state == BufState::Waiting) g.counters.heldFrames--;
  }
  g.counters.bitstreamBuffers -= static_cast<int64_t>(s->buffers.size());
  g.counters.registrations -= static_cast<int64_t>(s->regs.size());
  g.counters.mappings -= static_cast<int64_t>(s->mapped.size());
  g.counters.events -= static_cast<int64_t>(s->events.size());
  if (s->initialized) g.counters.initialized--;
  g.counters.sessions--;
  // Removed from the set before the delete, so a later call with this handle fails in session()
  // without touching freed memory.
  g.sessions.erase(s);
  if (g.last == s) g.last = nullptr;
  s->magic = 0;
  delete s;
  g.cv.notify_all();
  // The journal entry stores the session's address as a plain value, so writing it after the
  // delete does not read the object.
  return call.done(NV_ENC_SUCCESS);
}

// Entries this stand-in offers only as refusals.
NVENCSTATUS NVENCAPI getEncodeProfileGUIDCount(void* encoder, GUID, uint32_t* count) {
  BEGIN("nvEncGetEncodeProfileGUIDCount", encoder);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!count) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null count");
  *count = 0;
  // A count of 0 with success: the codec GUID is ignored and no profile is listed.
  return call.done(NV_ENC_SUCCESS);
}
NVENCSTATUS NVENCAPI getEncodeProfileGUIDs(void* encoder, GUID, GUID*, uint32_t, uint32_t* count) {
  BEGIN("nvEncGetEncodeProfileGUIDs", encoder);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!count) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null count");
  *count = 0;
  return call.done(NV_ENC_SUCCESS);
}
NVENCSTATUS NVENCAPI getInputFormatCount(void* encoder, GUID, uint32_t* count) {
  BEGIN("nvEncGetInputFormatCount", encoder);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!count) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null count");
  *count = 3;
  return call.done(NV_ENC_SUCCESS);
}
NVENCSTATUS NVENCAPI getInputFormats(void* encoder, GUID, NV_ENC_BUFFER_FORMAT* formats, uint32_t size, uint32_t* count) {
  BEGIN("nvEncGetInputFormats", encoder);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!formats || !count) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null argument");
  // The same three formats that registerResource accepts; the two lists and the count above have
  // to change together.
  const NV_ENC_BUFFER_FORMAT all[3] = {NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_BUFFER_FORMAT_YV12, NV_ENC_BUFFER_FORMAT_IYUV};
  uint32_t n = std::min<uint32_t>(size, 3);
  for (uint32_t i = 0; i < n; ++i) formats[i] = all[i];
  *count = n;
  return call.done(NV_ENC_SUCCESS);
}
NVENCSTATUS NVENCAPI getEncodePresetCount(void* encoder, GUID, uint32_t* count) {
  BEGIN("nvEncGetEncodePresetCount", encoder);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!count) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null count");
  *count = 7;
  return call.done(NV_ENC_SUCCESS);
}
NVENCSTATUS NVENCAPI getEncodePresetGUIDs(void* encoder, GUID, GUID* guids, uint32_t size, uint32_t* count) {
  BEGIN("nvEncGetEncodePresetGUIDs", encoder);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!guids || !count) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null argument");
  // Its length must match the 7 that getEncodePresetCount reports. The codec GUID is ignored, so
  // both codecs list the same presets.
  const GUID all[7] = {NV_ENC_PRESET_P1_GUID, NV_ENC_PRESET_P2_GUID, NV_ENC_PRESET_P3_GUID, NV_ENC_PRESET_P4_GUID,
                       NV_ENC_PRESET_P5_GUID, NV_ENC_PRESET_P6_GUID, NV_ENC_PRESET_P7_GUID};
  uint32_t n = std::min<uint32_t>(size, 7);
  for (uint32_t i = 0; i < n; ++i) guids[i] = all[i];
  *count = n;
  return call.done(NV_ENC_SUCCESS);
}
// Input comes from registered device memory alone. This entry and the three input-buffer entries
// after it refuse without checking the session.
NVENCSTATUS NVENCAPI createInputBuffer(void* encoder, NV_ENC_CREATE_INPUT_BUFFER* p) {
  BEGIN("nvEncCreateInputBuffer", encoder);
  call.record(p);
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "input buffers of the driver are not offered; register device memory");
}
NVENCSTATUS NVENCAPI destroyInputBuffer(void* encoder, NV_ENC_INPUT_PTR buffer) {
  BEGIN("nvEncDestroyInputBuffer", encoder);
  call.handle(buffer);
  return call.refuse(NV_ENC_ERR_INVALID_PTR, "no input buffers exist");
}
NVENCSTATUS NVENCAPI lockInputBuffer(void* encoder, NV_ENC_LOCK_INPUT_BUFFER* p) {
  BEGIN("nvEncLockInputBuffer", encoder);
  call.record(p);
  return call.refuse(NV_ENC_ERR_INVALID_PTR, "no input buffers exist");
}
NVENCSTATUS NVENCAPI unlockInputBuffer(void* encoder, NV_ENC_INPUT_PTR buffer) {
  BEGIN("nvEncUnlockInputBuffer", encoder);
  call.handle(buffer);
  return call.refuse(NV_ENC_ERR_INVALID_PTR, "no input buffers exist");
}
NVENCSTATUS NVENCAPI getEncodeStats(void* encoder, NV_ENC_STAT* p) {
  BEGIN("nvEncGetEncodeStats", encoder);
  call.record(p);
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "statistics are not offered");
}
NVENCSTATUS NVENCAPI invalidateRefFrames(void* encoder, uint64_t) {
  BEGIN("nvEncInvalidateRefFrames", encoder);
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "reference invalidation is not offered");
}
// Does not open with BEGIN, so it is neither counted nor journaled and cannot be made to fail by
// simnvenc_fail_call. The text is fixed, whatever the last error was.
const char* NVENCAPI getLastErrorString(void*) { return "see the stand-in's trace (QARVO_SIM_NVENC_TRACE)"; }
NVENCSTATUS NVENCAPI getSequenceParamEx(void* encoder, NV_ENC_INITIALIZE_PARAMS*, NV_ENC_SEQUENCE_PARAM_PAYLOAD* p) {
  BEGIN("nvEncGetSequenceParamEx", encoder);
  call.record(p);
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "use nvEncGetSequenceParams");
}

}  // namespace

// Reports maxVersion in the packed form also used by openEncodeSessionEx, so changing it alters
// both what is announced and what is accepted.
QARVO_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  BEGIN("NvEncodeAPIGetMaxSupportedVersion", nullptr);
  if (!version) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null version");
  *version = g.maxVersion;
  return call.done(NV_ENC_SUCCESS);
}

QARVO_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  BEGIN("NvEncodeAPICreateInstance", nullptr);
  if (!list) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null function list");
  if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "list version");
  // Fills one entry of the client's table, with null if a test asked for that slot to be empty.
  // The name must match the one given to BEGIN, so that a single string works for empty slots,
  // failures and journal counts. A table already filled is not changed by later requests.
  auto slot = [&](const char* name, auto& field, auto fn) { field = g.emptySlots.count(name) ? nullptr : fn; };
  slot("nvEncOpenEncodeSession", list->nvEncOpenEncodeSession, &openEncodeSession);
  slot("nvEncGetEncodeGUIDCount", list->nvEncGetEncodeGUIDCount, &getEncodeGUIDCount);
  slot("nvEncGetEncodeProfileGUIDCount", list->nvEncGetEncodeProfileGUIDCount, &getEncodeProfileGUIDCount);
  slot("nvEncGetEncodeProfileGUIDs", list->nvEncGetEncodeProfileGUIDs, &getEncodeProfileGUIDs);
  slot("nvEncGetEncodeGUIDs", list->nvEncGetEncodeGUIDs, &getEncodeGUIDs);
  slot("nvEncGetInputFormatCount", list->nvEncGetInputFormatCount, &getInputFormatCount);
  slot("nvEncGetInputFormats", list->nvEncGetInputFormats, &getInputFormats);
  slot("nvEncGetEncodeCaps", list->nvEncGetEncodeCaps, &getEncodeCaps);
  slot("nvEncGetEncodePresetCount", list->nvEncGetEncodePresetCount, &getEncodePresetCount);
  slot("nvEncGetEncodePresetGUIDs", list->nvEncGetEncodePresetGUIDs, &getEncodePresetGUIDs);
  slot("nvEncGetEncodePresetConfig", list->nvEncGetEncodePresetConfig, &getEncodePresetConfig);
  slot("nvEncInitializeEncoder", list->nvEncInitializeEncoder, &initializeEncoder);
  slot("nvEncCreateInputBuffer", list->nvEncCreateInputBuffer, &createInputBuffer);
  slot("nvEncDestroyInputBuffer", list->nvEncDestroyInputBuffer, &destroyInputBuffer);
  slot("nvEncCreateBitstreamBuffer", list->nvEncCreateBitstreamBuffer, &createBitstreamBuffer);
  slot("nvEncDestroyBitstreamBuffer", list->nvEncDestroyBitstreamBuffer, &destroyBitstreamBuffer);
  slot("nvEncEncodePicture", list->nvEncEncodePicture, &encodePicture);
  slot("nvEncLockBitstream", list->nvEncLockBitstream, &lockBitstream);
  slot("nvEncUnlockBitstream", list->nvEncUnlockBitstream, &unlockBitstream);
  slot("nvEncLockInputBuffer", list->nvEncLockInputBuffer, &lockInputBuffer);
  slot("nvEncUnlockInputBuffer", list->nvEncUnlockInputBuffer, &unlockInputBuffer);
  slot("nvEncGetEncodeStats", list->nvEncGetEncodeStats, &getEncodeStats);
  slot("nvEncGetSequenceParams", list->nvEncGetSequenceParams, &getSequenceParams);
  slot("nvEncRegisterAsyncEvent", list->nvEncRegisterAsyncEvent, &registerAsyncEvent);
  slot("nvEncUnregisterAsyncEvent", list->nvEncUnregisterAsyncEvent, &unregisterAsyncEvent);
  slot("nvEncMapInputResource", list->nvEncMapInputResource, &mapInputResource);
  slot("nvEncUnmapInputResource", list->nvEncUnmapInputResource, &unmapInputResource);
  slot("nvEncDestroyEncoder", list->nvEncDestroyEncoder, &destroyEncoder);
  slot("nvEncInvalidateRefFrames", list->nvEncInvalidateRefFrames, &invalidateRefFrames);
  slot("nvEncOpenEncodeSessionEx", list->nvEncOpenEncodeSessionEx, &openEncodeSessionEx);
  slot("nvEncRegisterResource", list->nvEncRegisterResource, &registerResource);
  slot("nvEncUnregisterResource", list->nvEncUnregisterResource, &unregisterResource);
  slot("nvEncReconfigureEncoder", list->nvEncReconfigureEncoder, &reconfigureEncoder);
  slot("nvEncCreateMVBuffer", list->nvEncCreateMVBuffer, &createMVBuffer);
  slot("nvEncDestroyMVBuffer", list->nvEncDestroyMVBuffer, &destroyMVBuffer);
  slot("nvEncRunMotionEstimationOnly", list->nvEncRunMotionEstimationOnly, &runMotionEstimationOnly);
  slot("nvEncGetLastErrorString", list->nvEncGetLastErrorString, &getLastErrorString);
  slot("nvEncSetIOCudaStreams", list->nvEncSetIOCudaStreams, &setIOCudaStreams);
  slot("nvEncGetEncodePresetConfigEx", list->nvEncGetEncodePresetConfigEx, &getEncodePresetConfigEx);
  slot("nvEncGetSequenceParamEx", list->nvEncGetSequenceParamEx, &getSequenceParamEx);
  return call.done(NV_ENC_SUCCESS);
}

// ------------------------------------------------------------ test control

QARVO_EXPORT void simnvenc_reset(void) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.backend = SIM_NVENC_BACKEND_DEFAULT;
  g.backendChosen = false;
  g.maxVersion = 0xC0;
  g.failures.clear();
  g.emptySlots.clear();
  g.asyncSupport = kDefaultAsync;
  g.suppressFrame = -1;
  g.journal.clear();
  g.counters.calls = 0;
  g.counters.framesEncoded = 0;
  g.counters.leaksAtDestroy = 0;
  g.counters.misuse = 0;
}

// Takes effect for sessions initialised afterwards; a running one keeps its backend. Passing the
// default value hands the choice back to the environment.
QARVO_EXPORT void simnvenc_set_backend(SimNvencBackend backend) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.backend = backend;
  g.backendChosen = backend != SIM_NVENC_BACKEND_DEFAULT;
}

// Gives the choice, not the outcome: it can name the real backend even in a build where
// makeBackend has only the synthetic one.
QARVO_EXPORT SimNvencBackend simnvenc_backend(void) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  return chosenBackend(g);
}

// Expects the packed form. With 0xB1, a client that asks for 12.0 (0xC0) is refused and one that
// asks for 11.1 is accepted.
QARVO_EXPORT void simnvenc_set_max_version(uint32_t version) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.maxVersion = version;
}

// Counts calls from now on: nth 1 fails the next call, nth 0 fails all of them until cleared. An
// entry has one failure at a time, so a second request replaces the first along with its
// countdown.
QARVO_EXPORT void simnvenc_fail_call(const char* entry, uint32_t nth, int status) {
  if (!entry) return;
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.failures[entry] = Failure{nth, status};
}

QARVO_EXPORT void simnvenc_clear_failures(void) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.failures.clear();
}

// Acts on function lists created afterwards. Requests add up, and simnvenc_reset is what removes
// them; clearing the failures does not.
QARVO_EXPORT void simnvenc_set_empty_slot(const char* entry) {
  if (!entry) return;
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.emptySlots.insert(entry);
}

// Any non-zero value is stored as 1, since the field is reported directly as a capability. A
// session already running in asynchronous mode is not affected.
QARVO_EXPORT void simnvenc_set_async_support(int supported) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.asyncSupport = supported ? 1 : 0;
}

// Compared with frameIdx when a picture is submitted, so it must be set before that picture. It
// stays in force for later pictures with the same index until it is changed.
QARVO_EXPORT void simnvenc_suppress_event(int64_t frameIdx) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.suppressFrame = frameIdx;
}

// Closes an event behind the client's back, by its place in the registration order of the session
// opened last. The handle stays in that session's list. Returns 0 on success and -1 if there is no
// such event or the platform has none.
QARVO_EXPORT int simnvenc_close_registered_event(uint32_t index) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  if (!g.last || index >= g.last->events.size()) return -1;
#ifdef _WIN32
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

// The entry remains in the journal's storage, so the pointer is good only until that entry is
// pushed out by newer calls or the journal is cleared. The index counts from the oldest entry
// still kept and shifts as old ones drop out; the seq field does not.
QARVO_EXPORT const SimNvencCall* simnvenc_journal_at(size_t index) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  return index < g.journal.size() ? &g.journal[index].call : nullptr;
}

// Counts what the journal still holds, including refused and injected calls. After more than 65536
// calls the result can be lower than the true total.
QARVO_EXPORT size_t simnvenc_journal_count(const char* entry) {
  if (!entry) return 0;
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  size_t n = 0;
  for (const JournalEntry& e : g.journal)
    if (!strcmp(e.call.entry, entry)) ++n;
  return n;
}

QARVO_EXPORT void simnvenc_journal_clear(void) {
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  g.journal.clear();
}

// Copies all counters under the lock, so the numbers belong to one moment and no call is half
// counted.
QARVO_EXPORT void simnvenc_counters(SimNvencCounters* out) {
  if (!out) return;
  Global& g = G();
  std::lock_guard<std::mutex> l(g.m);
  *out = g.counters;
}
