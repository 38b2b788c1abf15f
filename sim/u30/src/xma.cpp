// The media API stand-in (libxma2api.so.2): device start, the four kinds of
// session dispatched to the device plug-in loaded by the path in the session
// properties, frames over host planes, side data and the log call. Every call
// is counted and journalled and can be told to fail; the device start happens
// at most once per process, as on the card, and refuses images that do not
// exist; handles are checked (an unknown session or frame is misuse).
#include <dlfcn.h>
#include <u30/xma.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control_entries.h"
#include "simcommon/faults.h"
#include "u30sim/control.h"
#include "u30sim/device_plugin.h"

// The part shared by the four session records: the plug-in's function table and the state pointer
// that its create call filled in. dispatch_body and destroy_session_body hand that state back to
// the plug-in as first argument. The caller's handle is the only owner of the record between
// create and destroy.
struct u30sim_session {
  u30sim_session_kind kind;
  const u30sim_device_plugin* plugin;
  void* state;
};
// The derived types add nothing; they only give each kind its own pointer type. checked reads any
// handle as the common base straight from a void pointer, so no member or second base may be put
// in front of u30sim_session.
struct XmaDecoderSessionRec : u30sim_session {};
struct XmaEncoderSessionRec : u30sim_session {};
struct XmaScalerSessionRec : u30sim_session {};
struct XmaFilterSessionRec : u30sim_session {};
struct XmaSideDataHandleRec {
  int32_t refs;
};

namespace {

simcommon::Registry& registry() {
  static simcommon::Registry* r = new simcommon::Registry();  // outlives late calls at exit
  return *r;
}

// What a session was created with. Records are appended in creation order and stay after the
// session is destroyed, so they can still be read by index until u30sim_xma_reset drops them.
struct session_record {
  std::vector<uint8_t> props;
  std::map<std::string, uint64_t> params;
  std::string plugin;
};

// The process-wide state; the mutex guards every field below it. It is not recursive and is never
// held while plug-in code runs, since a plug-in may call back into entries such as
// u30sim_xma_device_pool_size that take it.
struct state {
  std::mutex mutex;
  bool started = false;
  std::set<const u30sim_session*> sessions;
  // Live sessions per kind, raised by create and lowered by destroy. It differs from the size of
  // records, which counts the sessions created since the last reset: two created and one destroyed
  // give open 1 and two records.
  uint32_t open[U30SIM_SESSION_KINDS] = {};
  std::vector<session_record> records[U30SIM_SESSION_KINDS];
  std::map<std::string, void*> plugins;  // loaded once, never unloaded
  // Frames made by xma_frame_from_buffers_clone and not yet freed; membership here is what
  // entitles xma_frame_free to delete a pointer.
  std::set<const XmaFrame*> frames;
  uint32_t device_pool_size = 32;
  uint32_t decoder_threads = 1;
};

state& sim() {
  static state* s = new state();
  return *s;
}

// Indexed by u30sim_session_kind, so the order must follow the values of that enumeration.
const char* const kind_names[U30SIM_SESSION_KINDS] = {"encoder", "decoder", "scaler", "filter"};
constexpr int32_t max_images = 16;

// A line that cannot be stored is dropped: losing a journal entry must not change the result of
// the call it describes.
void journal(std::string line) {
  try {
    registry().journal(std::move(line));
  } catch (...) {
  }
}

void misuse(const std::string& text) {
  try {
    registry().misuse(text);
    std::fprintf(stderr, "xma stand-in: %s\n", text.c_str());
  } catch (...) {
  }
}

// Counts the call; the armed result when it must fail.
std::optional<int64_t> enter(const char* call) {
  try {
    return registry().enter(call);
  } catch (...) {
    // When the registry itself throws, the call carries on as if no failure had been armed for it.
    return std::nullopt;
  }
}

// Widens a parameter to 64 bits, or gives -1 for a null value, an unknown type or a length that
// does not fit the type. Signed values are sign-extended: an XMA_INT32 of -1 becomes
// 0xFFFFFFFFFFFFFFFF, so a reader gets it back by casting to int64_t.
int32_t param_value(const XmaParameter& p, uint64_t* value) {
  if (p.value == nullptr) return -1;
  switch (p.type) {
    case XMA_UINT32:
      if (p.length != 4) return -1;
      *value = *static_cast<const uint32_t*>(p.value);
      return 0;
    case XMA_INT32:
      if (p.length != 4) return -1;
      *value = static_cast<uint64_t>(static_cast<int64_t>(*static_cast<const int32_t*>(p.value)));
      return 0;
    case XMA_UINT64:
    // Both 64-bit types share one read, because the unsigned view of a signed integer keeps its
    // bits; -1 comes out the same as from XMA_INT32.
    case XMA_INT64:
      if (p.length != 8) return -1;
      *value = *static_cast<const uint64_t*>(p.value);
      return 0;
    case XMA_STRING:
      *value = p.length;  // a text (the encoder's settings, a file name) is recorded by its length
      return 0;
    default:
      return -1;
  }
}

// Gives the plug-in's function table, or null with the reason in why for the caller's journal
// line. A library stays loaded even when its table is then refused, so a later try with the same
// path skips dlopen and repeats only the symbol lookup and the checks.
const u30sim_device_plugin* load_plugin(const char* path, u30sim_session_kind kind, std::string& why) {
  if (path == nullptr || *path == '\0') {
    why = "no plug-in path";
    return nullptr;
  }
  state& s = sim();
  void* handle = nullptr;
  {
    // The lock covers only the map lookup. dlopen runs the library's initialisers, and one that
    // called back into this library would deadlock if the mutex were still held.
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.plugins.find(path);
    if (found != s.plugins.end()) handle = found->second;
  }
  if (handle == nullptr) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = dlerror();
      why = std::string("cannot load ") + path + ": " + (error ? error : "");
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    // Two threads may both get here with the same path; emplace keeps the first entry, and dlopen
    // gives both the same handle for the same library.
    s.plugins.emplace(path, handle);
  }
  auto entry = reinterpret_cast<u30sim_device_plugin_fn>(dlsym(handle, U30SIM_DEVICE_PLUGIN_SYMBOL));
  const u30sim_device_plugin* plugin = entry ? entry() : nullptr;
  if (plugin == nullptr) {
    why = std::string(path) + " is not a device plug-in";
    return nullptr;
  }
  // The abi number is compared first, so the other fields are read only from a table whose layout
  // is the expected one. create and destroy are mandatory; the remaining slots may be null and are
  // tested when dispatch_body needs them.
  if (plugin->abi != U30SIM_DEVICE_PLUGIN_ABI || plugin->kind != kind || plugin->create == nullptr ||
      plugin->destroy == nullptr) {
    why = std::string(path) + " does not serve " + kind_names[kind] + " sessions";
    return nullptr;
  }
  return plugin;
}

// Common part of the four create calls.
template <class Rec, class Props>
Rec* create_session(const char* call, u30sim_session_kind kind, Props* props) {
  std::ostringstream line;
  try {
    line << call;
    // An armed failure comes before any check of the arguments, so a test can make the call fail
    // whatever it passes, and no misuse is reported for it.
    if (auto failed = enter(call)) {
      line << " injected -> null";
      journal(line.str());
      return nullptr;
    }
    if (props == nullptr) {
      misuse(std::string(call) + " with null properties");
      journal(line.str() + " null-properties -> null");
      return nullptr;
    }
    line << " plugin=" << (props->plugin_lib ? props->plugin_lib : "(null)") << " dev=" << props->dev_index
         << " cu=" << props->cu_index << " ch=" << props->channel_id << " ddr=" << props->ddr_bank_index;
    state& s = sim();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (!s.started) {
        journal(line.str() + " not-started -> null");
        misuse(std::string(call) + " before xma_initialize");
        return nullptr;
      }
    }
    session_record record;
    // The struct is copied byte for byte, so pointers inside the copy are only the caller's
    // addresses. The path and the parameters are therefore also stored as copies of their own,
    // which stay readable once the caller's memory is gone.
    record.props.assign(reinterpret_cast<const uint8_t*>(props), reinterpret_cast<const uint8_t*>(props) + sizeof(*props));
    record.plugin = props->plugin_lib ? props->plugin_lib : "";
    if (props->param_cnt > 0 && props->params == nullptr) {
      misuse(std::string(call) + " with parameters counted but missing");
      journal(line.str() + " bad-params -> null");
      return nullptr;
    }
    // One bad parameter refuses the whole session, and this happens before the plug-in is loaded,
    // so there is nothing to undo.
    for (uint32_t i = 0; i < props->param_cnt; ++i) {
      const XmaParameter& p = props->params[i];
      uint64_t value = 0;
      if (p.name == nullptr || param_value(p, &value) != 0) {
        misuse(std::string(call) + " with a malformed parameter");
        journal(line.str() + " bad-param -> null");
        return nullptr;
      }
      // A name given twice keeps its last value in the record, while the journal line shows both.
      record.params[p.name] = value;
      line << " " << p.name << "=" << value;
    }
    std::string why;
    const u30sim_device_plugin* plugin = load_plugin(props->plugin_lib, kind, why);
    if (plugin == nullptr) {
      journal(line.str() + " (" + why + ") -> null");
      return nullptr;
    }
    // Allocated before the plug-in's create runs: if memory runs out here, no plug-in state exists
    // yet that would have to be destroyed.
    auto session = std::make_unique<Rec>();
    void* plugin_state = nullptr;
    // Called without the mutex, so the plug-in may use the services further down, the device pool
    // size among them.
    int32_t status = plugin->create(props, &plugin_state);
    if (status != XMA_SUCCESS || plugin_state == nullptr) {
      line << " plugin-refused=" << status << " -> null";
      journal(line.str());
      return nullptr;
    }
    session->kind = kind;
    session->plugin = plugin;
    session->state = plugin_state;
    // Registers the session, its record and the open count as one step. If either insertion
    // throws, the handle is taken out of the set again, the plug-in state is destroyed and the
    // caller gets null.
    try {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.sessions.insert(session.get());
      try {
        s.records[kind].push_back(std::move(record));
      } catch (...) {
        s.sessions.erase(session.get());
        throw;
      }
      // Counted last, after everything that can throw, so open never includes a session that was
      // rolled back.
      ++s.open[kind];
    } catch (...) {
      plugin->destroy(plugin_state);
      return nullptr;
    }
    // The session is open from here on: nothing below may fail it.
    try {
      line << " -> " << static_cast<const void*>(session.get());
      journal(line.str());
    } catch (...) {
    }
    // Ownership passes to the caller's handle; destroy_session_body deletes the record.
    return session.release();
  } catch (...) {
    return nullptr;
  }
}

// The session behind a handle of the given kind, or null (misuse).
u30sim_session* checked(const void* handle, u30sim_session_kind kind, const char* call) {
  // The handle is looked up by address before anything behind it is read, so a null or already
  // destroyed one is refused without being dereferenced. A live handle of another kind is refused
  // too. The pointer is used after the lock is released, so the caller must not destroy a session
  // while another call on it is running.
  state& s = sim();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* session = static_cast<const u30sim_session*>(handle);
    if (handle != nullptr && s.sessions.count(session) && session->kind == kind)
      return const_cast<u30sim_session*>(session);
  }
  misuse(std::string(call) + " on an unknown " + kind_names[kind] + " session");
  return nullptr;
}

// Ends a session in a fixed order: count the call, check the handle, unregister it, then let the
// plug-in destroy its state. An injected failure returns before all of that, so the session stays
// open and can be destroyed by a later call.
int32_t destroy_session_body(const void* handle, u30sim_session_kind kind, const char* call) {
  if (auto failed = enter(call)) {
    journal(std::string(call) + " injected -> " + std::to_string(*failed));
    return static_cast<int32_t>(*failed);
  }
  u30sim_session* session = checked(handle, kind, call);
  if (session == nullptr) {
    journal(std::string(call) + " unknown -> -1");
    return XMA_ERROR;
  }
  {
    state& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Unregistered before the plug-in is called, so a later call with this handle is answered as
    // unknown.
    s.sessions.erase(session);
    --s.open[kind];
  }
  // The session is gone whatever the plug-in answers; a failure status is passed on but does not
  // keep the handle alive.
  int32_t status = session->plugin->destroy(session->state);
  delete session;
  try {
    journal(std::string(call) + " -> " + std::to_string(status));
  } catch (...) {
  }
  return status;
}

// Dispatch of one session call to its plug-in slot.
template <class Slot, class... Args>
int32_t dispatch_body(const void* handle, u30sim_session_kind kind, const char* call, const std::string& detail,
                      Slot slot_of, Args... args) {
  // With an injected failure neither the handle is checked nor the plug-in called, so its state is
  // exactly as before the call.
  if (auto failed = enter(call)) {
    journal(std::string(call) + detail + " injected -> " + std::to_string(*failed));
    return static_cast<int32_t>(*failed);
  }
  u30sim_session* session = checked(handle, kind, call);
  if (session == nullptr) {
    journal(std::string(call) + " unknown -> -1");
    return XMA_ERROR;
  }
  // slot_of picks one function pointer out of the table. It is applied only now because the table
  // is reachable only through a checked session. A null slot, for instance recv_data in a plug-in
  // that does not provide it, is misuse and not a crash.
  auto slot = slot_of(session->plugin);
  if (slot == nullptr) {
    misuse(std::string(call) + ": the plug-in has no such call");
    return XMA_ERROR;
  }
  int32_t status = slot(session->state, args...);
  // The card has done its work: what it answered is returned, journalled or not.
  try {
    journal(std::string(call) + detail + " -> " + std::to_string(status));
  } catch (...) {
  }
  return status;
}

// The session entries: no exception leaves the stand-in.
int32_t destroy_session(const void* handle, u30sim_session_kind kind, const char* call) {
  try {
    return destroy_session_body(handle, kind, call);
  } catch (...) {
    return XMA_ERROR_NO_MEM;
  }
}

template <class Slot, class... Args>
int32_t dispatch(const void* handle, u30sim_session_kind kind, const char* call, const std::string& detail,
                 Slot slot_of, Args... args) {
  try {
    return dispatch_body(handle, kind, call, detail, slot_of, args...);
  } catch (...) {
    return XMA_ERROR_NO_MEM;
  }
}

}  // namespace

extern "C" {

// The mutex is held for the whole call, so two threads starting the device at once are served one
// after the other and the second one sees started already set. A failed start leaves the flag
// clear and may be tried again.
int32_t xma_initialize(XmaXclbinParameter* devXclbins, int32_t num_parms) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  try {
    std::ostringstream line;
    line << "xma_initialize count=" << num_parms;
    int32_t status = XMA_SUCCESS;
    // An injected result replaces all the checks below. If that result is XMA_SUCCESS, the device
    // counts as started without any image having been looked at.
    if (auto failed = enter("xma_initialize")) {
      line << " injected";
      status = static_cast<int32_t>(*failed);
    } else if (s.started) {
      line << " already-started";
      status = XMA_ERROR;
    } else if (devXclbins == nullptr || num_parms < 1 || num_parms > max_images) {
      line << " bad-arguments";
      status = XMA_ERROR;
    } else {
      // The loop does not stop at the first bad image, so the journal line names them all; status
      // is never set back to success, so one bad entry is enough to refuse the start.
      for (int32_t i = 0; i < num_parms; ++i) {
        const char* name = devXclbins[i].xclbin_name;
        line << " image=" << (name ? name : "(null)") << " device=" << devXclbins[i].device_id;
        if (name == nullptr || access(name, F_OK) != 0) {
          line << " missing";
          status = XMA_ERROR;
        } else if (devXclbins[i].device_id < 0) {
          line << " bad-device";
          status = XMA_ERROR;
        }
      }
    }
    line << " -> " << status;
    journal(line.str());
    // Started only once everything that can fail has been done.
    if (status == XMA_SUCCESS) s.started = true;
    return status;
  } catch (...) {
    return XMA_ERROR_NO_MEM;
  }
}

// Plane count by format: two for the NV12 family, three for planar YUV, one for packed RGB. Zero
// stands for null properties or an unknown format, which xma_frame_from_buffers_clone turns into a
// refusal.
int32_t xma_frame_planes_get(XmaFrameProperties* frame_props) {
  if (auto failed = enter("xma_frame_planes_get")) return static_cast<int32_t>(*failed);
  if (frame_props == nullptr) return 0;
  switch (frame_props->format) {
    case XMA_VCU_NV12_FMT_TYPE:
    case XMA_NV12_FMT_TYPE:
    case XMA_VCU_NV12_10LE32_FMT_TYPE:
      return 2;
    case XMA_YUV420_FMT_TYPE:
    case XMA_YUV422_FMT_TYPE:
    case XMA_YUV444_FMT_TYPE:
    case XMA_YUV420P10LE_FMT_TYPE:
      return 3;
    case XMA_RGB888_FMT_TYPE:
      return 1;
    default:
      return 0;
  }
}

// ---- decoder sessions

XmaDecoderSession* xma_dec_session_create(XmaDecoderProperties* props) {
  XmaDecoderSession* session = create_session<XmaDecoderSession>("xma_dec_session_create", U30SIM_DECODER, props);
  return session;
}

int32_t xma_dec_session_destroy(XmaDecoderSession* session) {
  return destroy_session(session, U30SIM_DECODER, "xma_dec_session_destroy");
}

int32_t xma_dec_session_send_data(XmaDecoderSession* session, XmaDataBuffer* data, int32_t* data_used) {
  if (data == nullptr || data_used == nullptr) {
    // The call never reaches dispatch on this path, so it is counted here. The answer of enter is
    // ignored because the call fails anyway. The other entries that refuse a null argument do the
    // same.
    enter("xma_dec_session_send_data");
    misuse("xma_dec_session_send_data with a null record");
    return XMA_ERROR;
  }
  *data_used = 0;
  std::string detail;
  // The detail text serves only the journal; if building it runs out of memory, the data is still
  // sent.
  try {
    detail = " size=" + std::to_string(data->alloc_size) + " eof=" + std::to_string(data->is_eof) +
             " pts=" + std::to_string(data->pts);
  } catch (...) {
  }
  return dispatch(session, U30SIM_DECODER, "xma_dec_session_send_data", detail,
                  [](const u30sim_device_plugin* p) { return p->send_data; }, data, data_used);
}

int32_t xma_dec_session_recv_frame(XmaDecoderSession* session, XmaFrame* frame) {
  if (frame == nullptr) {
    enter("xma_dec_session_recv_frame");
    misuse("xma_dec_session_recv_frame with a null frame");
    return XMA_ERROR;
  }
  return dispatch(session, U30SIM_DECODER, "xma_dec_session_recv_frame", "",
                  [](const u30sim_device_plugin* p) { return p->recv_frame; }, frame);
}

// ---- encoder sessions

XmaEncoderSession* xma_enc_session_create(XmaEncoderProperties* props) {
  return create_session<XmaEncoderSession>("xma_enc_session_create", U30SIM_ENCODER, props);
}

int32_t xma_enc_session_destroy(XmaEncoderSession* session) {
  return destroy_session(session, U30SIM_ENCODER, "xma_enc_session_destroy");
}

// A null frame is not refused here, unlike in the receive calls: it goes through to the plug-in's
// send_frame, which decides what it means.
int32_t xma_enc_session_send_frame(XmaEncoderSession* session, XmaFrame* frame) {
  return dispatch(session, U30SIM_ENCODER, "xma_enc_session_send_frame", "",
                  [](const u30sim_device_plugin* p) { return p->send_frame; }, frame);
}

// The size is set to zero before dispatch, so the caller reads 0 and not an old value when the
// session is unknown or a failure is injected.
int32_t xma_enc_session_recv_data(XmaEncoderSession* session, XmaDataBuffer* data, int32_t* data_size) {
  if (data == nullptr || data_size == nullptr) {
    enter("xma_enc_session_recv_data");
    misuse("xma_enc_session_recv_data with a null record");
    return XMA_ERROR;
  }
  *data_size = 0;
  return dispatch(session, U30SIM_ENCODER, "xma_enc_session_recv_data", "",
                  [](const u30sim_device_plugin* p) { return p->recv_data; }, data, data_size);
}

// ---- filter sessions

XmaFilterSession* xma_filter_session_create(XmaFilterProperties* props) {
  return create_session<XmaFilterSession>("xma_filter_session_create", U30SIM_FILTER, props);
}

int32_t xma_filter_session_destroy(XmaFilterSession* session) {
  return destroy_session(session, U30SIM_FILTER, "xma_filter_session_destroy");
}

int32_t xma_filter_session_send_frame(XmaFilterSession* session, XmaFrame* frame) {
  return dispatch(session, U30SIM_FILTER, "xma_filter_session_send_frame", "",
                  [](const u30sim_device_plugin* p) { return p->send_frame; }, frame);
}

int32_t xma_filter_session_recv_frame(XmaFilterSession* session, XmaFrame* frame) {
  if (frame == nullptr) {
    enter("xma_filter_session_recv_frame");
    misuse("xma_filter_session_recv_frame with a null frame");
    return XMA_ERROR;
  }
  return dispatch(session, U30SIM_FILTER, "xma_filter_session_recv_frame", "",
                  [](const u30sim_device_plugin* p) { return p->recv_frame; }, frame);
}

// ---- scaler sessions

XmaScalerSession* xma_scaler_session_create(XmaScalerProperties* props) {
  return create_session<XmaScalerSession>("xma_scaler_session_create", U30SIM_SCALER, props);
}

int32_t xma_scaler_session_destroy(XmaScalerSession* session) {
  return destroy_session(session, U30SIM_SCALER, "xma_scaler_session_destroy");
}

int32_t xma_scaler_session_send_frame(XmaScalerSession* session, XmaFrame* frame) {
  return dispatch(session, U30SIM_SCALER, "xma_scaler_session_send_frame", "",
                  [](const u30sim_device_plugin* p) { return p->send_frame; }, frame);
}

// Only the list pointer is checked here; its entries are left to the plug-in, which knows how many
// outputs the session has.
int32_t xma_scaler_session_recv_frame_list(XmaScalerSession* session, XmaFrame** frame_list) {
  if (frame_list == nullptr) {
    enter("xma_scaler_session_recv_frame_list");
    misuse("xma_scaler_session_recv_frame_list with a null list");
    return XMA_ERROR;
  }
  return dispatch(session, U30SIM_SCALER, "xma_scaler_session_recv_frame_list", "",
                  [](const u30sim_device_plugin* p) { return p->recv_frame_list; }, frame_list);
}

// ---- frames and side data

XmaFrame* xma_frame_from_buffers_clone(XmaFrameProperties* frame_props, void** frame_data) {
  if (enter("xma_frame_from_buffers_clone")) return nullptr;
  if (frame_props == nullptr || frame_data == nullptr) {
    misuse("xma_frame_from_buffers_clone with null arguments");
    return nullptr;
  }
  // This goes through the public entry, so each clone also counts as a call of
  // xma_frame_planes_get, and a failure armed for that name acts here: an injected -1 makes the
  // clone fail as an unknown format.
  int32_t planes = xma_frame_planes_get(frame_props);
  if (planes <= 0 || planes > XMA_MAX_PLANES) {
    misuse("xma_frame_from_buffers_clone with an unknown format");
    return nullptr;
  }
  auto* frame = new (std::nothrow) XmaFrame();
  if (frame == nullptr) return nullptr;
  frame->frame_props = *frame_props;
  for (int32_t i = 0; i < planes; ++i) {
    frame->data[i].refcount = 1;
    frame->data[i].buffer_type = XMA_HOST_BUFFER_TYPE;
    frame->data[i].buffer = frame_data[i];
    frame->data[i].is_clone = 1;
  }
  state& s = sim();
  try {
    // A frame that cannot be registered is deleted at once, because xma_frame_free would later
    // refuse it.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.frames.insert(frame);
  } catch (...) {
    delete frame;
    return nullptr;
  }
  return frame;
}

// Has no result to fail with, so an injected failure is counted but the frame is still freed.
// Erasing from the set decides whether the pointer may be deleted, so a second free or a foreign
// pointer becomes misuse and is not touched.
void xma_frame_free(XmaFrame* frame) {
  enter("xma_frame_free");
  state& s = sim();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (frame != nullptr && s.frames.erase(frame) == 1) {
      delete frame;  // the planes belong to the caller (clone)
      return;
    }
  }
  misuse("xma_frame_free of a frame the media API did not make");
}

XmaSideDataHandle xma_frame_get_side_data(XmaFrame* frame, XmaFrameSideDataType type) {
  if (enter("xma_frame_get_side_data")) return nullptr;
  if (frame == nullptr) {
    misuse("xma_frame_get_side_data on a null frame");
    return nullptr;
  }
  // The type is used as an index into side_data, so it is held between the two ends of the
  // enumeration first. A frame without side data or a type out of range gives null without a
  // misuse report, as it is an ordinary answer.
  if (frame->side_data == nullptr || type <= XMA_FRAME_SIDE_DATA_NONE || type > XMA_FRAME_DYNAMIC_PARAMS)
    return nullptr;
  return frame->side_data[type];
}

int32_t xma_side_data_inc_ref(XmaSideDataHandle side_data) {
  if (auto failed = enter("xma_side_data_inc_ref")) return static_cast<int32_t>(*failed);
  if (side_data == nullptr) {
    misuse("xma_side_data_inc_ref on null side data");
    return XMA_ERROR;
  }
  ++side_data->refs;
  return XMA_SUCCESS;
}

int32_t xma_frame_clear_all_side_data(XmaFrame* frame) {
  if (auto failed = enter("xma_frame_clear_all_side_data")) return static_cast<int32_t>(*failed);
  if (frame == nullptr) {
    misuse("xma_frame_clear_all_side_data on a null frame");
    return XMA_ERROR;
  }
  frame->side_data = nullptr;
  return XMA_SUCCESS;
}

// Formats into a fixed buffer, so text beyond 2047 characters is cut off. A null msg gives an
// empty text. Levels up to XMA_ERROR_LOG are also printed to stderr; the others reach only the
// journal.
void xma_logmsg(XmaLogLevelType level, const char* name, const char* msg, ...) {
  enter("xma_logmsg");
  char text[2048];
  va_list args;
  va_start(args, msg);
  if (msg != nullptr)
    std::vsnprintf(text, sizeof(text), msg, args);
  else
    text[0] = '\0';
  va_end(args);
  try {
    // Trailing newlines are removed because the print below adds its own and the journal takes one
    // line per entry.
    std::string line = "xma_logmsg level=" + std::to_string(static_cast<int>(level)) + " " + (name ? name : "") +
                       ": " + text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (level <= XMA_ERROR_LOG) std::fprintf(stderr, "%s\n", line.c_str());
    journal(std::move(line));
  } catch (...) {
  }
}

// ---- plug-in services

int32_t u30sim_xma_plugin_enter(const char* entry, int64_t* result) {
  if (entry == nullptr) return 0;
  auto failed = enter(entry);
  if (!failed) return 0;
  if (result) *result = *failed;
  return 1;
}

void u30sim_xma_plugin_journal(const char* line) {
  if (line != nullptr) journal(line);
}

void u30sim_xma_plugin_misuse(const char* message) { misuse(message ? message : "(null)"); }

// Finds a parameter for a plug-in by exact name. The first match decides: if its value is
// malformed the answer is -1, and no later entry of the same name is tried.
int32_t u30sim_xma_param_u64(const XmaParameter* params, uint32_t count, const char* name, uint64_t* value) {
  if (params == nullptr || name == nullptr || value == nullptr) return -1;
  for (uint32_t i = 0; i < count; ++i)
    if (params[i].name != nullptr && std::strcmp(params[i].name, name) == 0) return param_value(params[i], value);
  return -1;
}

uint32_t u30sim_xma_device_pool_size(void) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.device_pool_size;
}

// ---- control

void u30sim_xma_reset(void) {
  registry().reset();
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& records : s.records) records.clear();
  s.device_pool_size = 32;
  s.decoder_threads = 1;
}

void u30sim_xma_fail(const char* call, uint32_t nth, int64_t result, int32_t sticky) {
  u30sim_control::fail(registry(), call, nth, result, sticky);
}

void u30sim_xma_clear_failures(void) { registry().clear_failures(); }

uint64_t u30sim_xma_call_count(const char* call) { return u30sim_control::call_count(registry(), call); }

size_t u30sim_xma_journal(char* out, size_t cap) { return u30sim_control::journal(registry(), out, cap); }

uint64_t u30sim_xma_misuse_count(void) { return registry().misuse_count(); }

size_t u30sim_xma_last_misuse(char* out, size_t cap) { return u30sim_control::last_misuse(registry(), out, cap); }

int32_t u30sim_xma_started(void) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.started ? 1 : 0;
}

uint32_t u30sim_xma_sessions_open(int32_t kind) {
  if (kind < 0 || kind >= U30SIM_SESSION_KINDS) return 0;
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.open[kind];
}

uint32_t u30sim_xma_sessions_created(int32_t kind) {
  if (kind < 0 || kind >= U30SIM_SESSION_KINDS) return 0;
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<uint32_t>(s.records[kind].size());
}

namespace {
// Index 0 is the oldest record of the kind and -1 the newest; anything else out of range gives
// null. The caller must hold the mutex for as long as it uses the pointer, since a new session may
// move the vector's elements.
const session_record* record_of(state& s, int32_t kind, int32_t index) {
  if (kind < 0 || kind >= U30SIM_SESSION_KINDS) return nullptr;
  auto& records = s.records[kind];
  if (records.empty()) return nullptr;
  if (index == -1) return &records.back();
  if (index < 0 || static_cast<size_t>(index) >= records.size()) return nullptr;
  return &records[static_cast<size_t>(index)];
}
}  // namespace

// Copies at most size bytes but returns the full size of the properties, so a caller can ask with
// a null out first or notice a short copy. Zero means there is no such record.
size_t u30sim_xma_session_props(int32_t kind, int32_t index, void* out, size_t size) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  const session_record* record = record_of(s, kind, index);
  if (record == nullptr) return 0;
  if (out != nullptr) std::memcpy(out, record->props.data(), std::min(size, record->props.size()));
  return record->props.size();
}

// Gives 0 when the parameter was passed at creation and -1 otherwise. With a null value pointer it
// only tests for presence. For a string parameter the value is the length of the text.
int32_t u30sim_xma_session_param(int32_t kind, int32_t index, const char* name, uint64_t* value) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  const session_record* record = record_of(s, kind, index);
  if (record == nullptr || name == nullptr) return -1;
  auto found = record->params.find(name);
  if (found == record->params.end()) return -1;
  if (value) *value = found->second;
  return 0;
}

size_t u30sim_xma_session_plugin(int32_t kind, int32_t index, char* out, size_t cap) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  const session_record* record = record_of(s, kind, index);
  return simcommon::copy_out(record ? record->plugin : std::string(), out, cap);
}

uint32_t u30sim_xma_frames_outstanding(void) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<uint32_t>(s.frames.size());
}

// Zero is raised to 1, so plug-ins that ask for the pool size never get an empty pool.
void u30sim_xma_set_device_pool_size(uint32_t buffers) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.device_pool_size = buffers == 0 ? 1 : buffers;
}

uint32_t u30sim_xma_decoder_threads(void) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.decoder_threads;
}

void u30sim_xma_set_decoder_threads(uint32_t threads) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.decoder_threads = threads == 0 ? 1 : threads;
}

}  // extern "C"
