// The resource manager stand-in (libxrm.so.1): contexts, reservations that
// tests define, the device plug-ins' answers, and compute units with a
// capacity model: a unit holds u30sim_xrm_unit_capacity of requestLoad, a
// request beyond what is free is refused, and every release must match an
// allocation (a double release is refused and reported).
#include <u30/xrm.h>

#include <cstdlib>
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

namespace {

simcommon::Registry& registry() {
  static simcommon::Registry* r = new simcommon::Registry();
  return *r;
}

// Counts the call and gives the armed result if it must fail. If the registry throws, the call
// proceeds normally.
std::optional<int64_t> enter(const char* call) {
  try {
    return registry().enter(call);
  } catch (...) {
    return std::nullopt;
  }
}

void journal(std::string line) {
  try {
    registry().journal(std::move(line));
  } catch (...) {
  }
}

// A journal line from what a call has gathered; never throws, so a call
// whose work is done reports it whatever the journal can take.
void journal_line(const std::ostringstream& line, const char* tail) noexcept {
  try {
    journal(line.str() + tail);
  } catch (...) {
  }
}

void misuse(const std::string& text) {
  try {
    registry().misuse(text);
    std::fprintf(stderr, "xrm stand-in: %s\n", text.c_str());
  } catch (...) {
  }
}

// One compute unit. The rule to keep is that used equals the sum of the loads of the allocations
// pointing at it; allocate_one adds to it, and give_back and the context's destruction subtract.
struct unit {
  std::string kernel;
  std::string alias;
  std::string plugin_file;
  int32_t device;
  int32_t cu_id;
  int64_t capacity;
  int64_t used = 0;
  // This only grows and is not lowered on release, so a channel id is not handed out twice on the
  // same unit.
  int32_t channels = 0;  // allocations made on it, for the channel id
};

struct reservation {
  std::string xclbin;
  int32_t device;
};

// The reply set for one plug-in name. With write false the caller's output field is left
// untouched, which differs from writing an empty text.
struct answer {
  std::string output;
  bool write = true;
  int32_t status = 0;
};

// A grant, holding a plain pointer to its unit and the context that asked for it. Units must not
// be removed while an allocation that points at them may still be used.
struct allocation {
  unit* on;
  int64_t load;
  const void* context;
};

// All fields are guarded by the mutex, and the helpers that take a state reference expect it to be
// held already. Units sit behind unique_ptr so that their addresses, kept in allocations, stay
// valid when the vector grows.
struct state {
  std::mutex mutex;
  std::vector<std::unique_ptr<unit>> units;
  std::map<uint64_t, reservation> reservations;
  std::map<std::string, answer> answers;
  std::map<std::string, std::string> inputs;
  std::set<const void*> contexts;
  std::map<uint64_t, allocation> allocations;  // by allocServiceId
  // Service ids start at 1 and are not reused, not even after a reset, so an old id can never
  // match a newer allocation.
  uint64_t next_service = 1;
};

state& sim() {
  static state* s = new state();
  return *s;
}

// The record's fields are fixed arrays that may be filled to the last byte without a terminator,
// so the length is bounded by the field size.
std::string text_of(const char* field, size_t cap) { return std::string(field, strnlen(field, cap)); }

// Cuts the text to cap - 1 bytes and always terminates it: with cap 4, "decoder" is stored as
// "dec". cap must be at least 1.
void copy_field(char* field, size_t cap, const std::string& text) {
  size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// An absolute or empty name is returned as it is. A relative one is placed under XILINX_ROOT_DIR,
// or /opt/xilinx when the variable is unset or empty, so the lookahead file becomes
// /opt/xilinx/xma_plugins/libvcu-xma-la-plg.so.
std::string plugin_path(const std::string& file) {
  if (file.empty() || file[0] == '/') return file;
  const char* root = std::getenv("XILINX_ROOT_DIR");
  return std::string(root != nullptr && *root != '\0' ? root : "/opt/xilinx") + "/" + file;
}

void add_units(state& s, const char* kernel, const char* alias, const char* file, int32_t device, uint32_t count,
               int64_t capacity) {
  // Unit ids are unique per device across all kernels, so numbering goes on after the highest id
  // the device already has. The first unit on an empty device gets 0.
  int32_t next_cu = 0;
  for (auto& u : s.units)
    if (u->device == device && u->cu_id >= next_cu) next_cu = u->cu_id + 1;
  for (uint32_t i = 0; i < count; ++i) {
    auto u = std::make_unique<unit>();
    u->kernel = kernel;
    u->alias = alias ? alias : "";
    u->plugin_file = file ? file : "";
    u->device = device;
    u->cu_id = next_cu++;
    u->capacity = capacity;
    s.units.push_back(std::move(u));
  }
}

// Drops everything and builds the standard device 0. The context objects are not deleted here, so
// a caller that still has open ones must free them first, as u30sim_xrm_reset does.
void default_card(state& s) {
  s.units.clear();
  s.reservations.clear();
  s.answers.clear();
  s.inputs.clear();
  s.contexts.clear();
  s.allocations.clear();
  // The order of these calls fixes the unit ids: decoder gets 0, kernel_vcu_decoder 1 to 8, scaler
  // 9 to 16, encoder 17, kernel_vcu_encoder 18 to 25 and lookahead 26 to 33.
  add_units(s, "decoder", "DECODER_MPSOC", "", 0, 1, u30sim_xrm_unit_capacity);
  add_units(s, "kernel_vcu_decoder", "", "", 0, 8, u30sim_xrm_unit_capacity);
  add_units(s, "scaler", "SCALER_MPSOC", "", 0, 8, u30sim_xrm_unit_capacity);
  add_units(s, "encoder", "ENCODER_MPSOC", "", 0, 1, u30sim_xrm_unit_capacity);
  add_units(s, "kernel_vcu_encoder", "", "", 0, 8, u30sim_xrm_unit_capacity);
  add_units(s, "lookahead", "LOOKAHEAD_MPSOC", "xma_plugins/libvcu-xma-la-plg.so", 0, 8, u30sim_xrm_unit_capacity);
}

// The way to reach the state from the entries: it sets up the standard card on first use, whereas
// sim alone may give one without units. If the setup throws, call_once lets the next call try
// again.
state& card() {
  static std::once_flag once;
  state& s = sim();
  std::call_once(once, [&] {
    std::lock_guard<std::mutex> lock(s.mutex);
    default_card(s);
  });
  return s;
}

bool known_context(state& s, xrmContext context) { return context != nullptr && s.contexts.count(context) == 1; }

// Undoes one allocation. An unknown id is ignored, so code that has to report a wrong release must
// check first, as release_one does.
void give_back(state& s, uint64_t service) {
  auto found = s.allocations.find(service);
  if (found == s.allocations.end()) return;
  found->second.on->used -= found->second.load;
  s.allocations.erase(found);
}

// Finds and takes a unit for one request on the device (any device for -1);
// null when none has room. Writes the result record.
bool allocate_one(state& s, const xrmCuPropertyV2& prop, int32_t device, const void* context, xrmCuResourceV2& res,
                  std::ostringstream& line) {
  std::string kernel = text_of(prop.kernelName, sizeof(prop.kernelName));
  std::string alias = text_of(prop.kernelAlias, sizeof(prop.kernelAlias));
  line << " [" << kernel << "/" << alias << " load=" << prop.requestLoad << " pool=" << prop.poolId
       << " excl=" << (prop.devExcl ? 1 : 0);
  // The load must be positive and no more than the standard unit capacity. This limit also applies
  // to kernels that were defined with a larger capacity of their own.
  if (prop.requestLoad <= 0 || prop.requestLoad > u30sim_xrm_unit_capacity) {
    line << " bad-load]";
    return false;
  }
  // The first unit that fits wins, in the order the units were defined, so a unit is filled up
  // before the next one is used. With capacity 100 and 60 used, a request for 40 still goes there,
  // while one for 50 moves on to the next unit.
  for (auto& u : s.units) {
    // The kernel name must match exactly; an empty alias in the request accepts any alias.
    if (u->kernel != kernel || (!alias.empty() && u->alias != alias)) continue;
    if (device >= 0 && u->device != device) continue;
    if (u->capacity - u->used < prop.requestLoad) continue;
    // An exclusive request accepts only a unit that has nothing allocated on it.
    if (prop.devExcl && u->used > 0) continue;
    // Recorded first: nothing after the record can fail half-way.
    const uint64_t service = s.next_service;
    s.allocations[service] = allocation{u.get(), prop.requestLoad, context};
    ++s.next_service;
    u->used += prop.requestLoad;
    // Filling in the record builds strings and may throw. The allocation is then given back before
    // the exception goes on, so the unit's load is as it was.
    try {
      std::memset(&res, 0, sizeof(res));
      copy_field(res.kernelName, sizeof(res.kernelName), u->kernel);
      copy_field(res.kernelAlias, sizeof(res.kernelAlias), u->alias);
      copy_field(res.kernelPluginFileName, sizeof(res.kernelPluginFileName), plugin_path(u->plugin_file));
      copy_field(res.instanceName, sizeof(res.instanceName), u->kernel + "_" + std::to_string(u->cu_id));
      copy_field(res.cuName, sizeof(res.cuName), u->kernel + ":" + u->kernel + "_" + std::to_string(u->cu_id));
      res.deviceId = u->device;
      res.cuId = u->cu_id;
      res.channelId = u->channels++;
      res.channelLoad = prop.requestLoad;
      res.poolId = prop.poolId;
      res.allocServiceId = service;
      line << " -> dev=" << res.deviceId << " cu=" << res.cuId << " ch=" << res.channelId << " id=" << res.allocServiceId
           << "]";
    } catch (...) {
      give_back(s, service);
      throw;
    }
    return true;
  }
  line << " no-room]";
  return false;
}

// The device the pool's allocations go to; false for an unknown pool.
bool pool_device(state& s, uint64_t pool, int32_t* device) {
  // Pool 0 means no reservation, and the request may go to any device, written as -1. Other ids
  // must have been defined as reservations, and the request is then held to that reservation's
  // device.
  if (pool == 0) {
    *device = -1;
    return true;
  }
  auto found = s.reservations.find(pool);
  if (found == s.reservations.end()) return false;
  *device = found->second.device;
  return true;
}

}  // namespace

extern "C" {

// Hands out a context that is only an identity: a heap int whose address is the handle and whose
// value is not read. Only API version 1 is accepted; another one is misuse and gives null.
static xrmContext xrmCreateContext_body(uint32_t xrmApiVersion) {
  state& s = card();
  std::ostringstream line;
  line << "xrmCreateContext version=" << xrmApiVersion;
  if (enter("xrmCreateContext")) {
    journal_line(line, " injected -> null");
    return nullptr;
  }
  if (xrmApiVersion != 1) {
    misuse("xrmCreateContext with version " + std::to_string(xrmApiVersion));
    journal_line(line, " -> null");
    return nullptr;
  }
  try {
    auto* context = new int(0);
    {
      // The context is registered before it is returned, as the other entries accept only handles
      // found in the set.
      std::lock_guard<std::mutex> lock(s.mutex);
      try {
        s.contexts.insert(context);
      } catch (...) {
        delete context;
        return nullptr;
      }
    }
    line << " -> " << static_cast<const void*>(context);
    journal_line(line, "");
    return context;
  } catch (...) {
    return nullptr;
  }
}

static int32_t xrmDestroyContext_body(xrmContext context) {
  state& s = card();
  if (auto failed = enter("xrmDestroyContext")) {
    journal("xrmDestroyContext injected -> " + std::to_string(*failed));
    return static_cast<int32_t>(*failed);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!known_context(s, context)) {
    misuse("xrmDestroyContext of an unknown context");
    journal("xrmDestroyContext unknown -> -1");
    return XRM_ERROR;
  }
  // Allocations the context still holds are returned to their units, so a caller that forgets them
  // does not shrink the card for later tests. The oversight is reported as misuse, yet the call
  // still succeeds.
  uint32_t left = 0;
  for (auto it = s.allocations.begin(); it != s.allocations.end();) {
    if (it->second.context == context) {
      it->second.on->used -= it->second.load;
      it = s.allocations.erase(it);
      ++left;
    } else {
      ++it;
    }
  }
  if (left > 0) misuse("xrmDestroyContext with " + std::to_string(left) + " units still allocated");
  s.contexts.erase(context);
  // The type must match the new int in xrmCreateContext_body.
  delete static_cast<int*>(context);
  journal("xrmDestroyContext -> 0");
  return XRM_SUCCESS;
}

static int32_t xrmReservationQuery_body(xrmContext context, uint64_t reservationId, xrmCuPoolResource* cuPoolRes) {
  state& s = card();
  std::ostringstream line;
  line << "xrmReservationQuery id=" << reservationId;
  if (auto failed = enter("xrmReservationQuery")) {
    line << " injected -> " << *failed;
    journal_line(line, "");
    return static_cast<int32_t>(*failed);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!known_context(s, context) || cuPoolRes == nullptr) {
    misuse("xrmReservationQuery with an unknown context or a null record");
    journal_line(line, " bad-arguments -> -1");
    return XRM_ERROR;
  }
  auto found = s.reservations.find(reservationId);
  if (found == s.reservations.end()) {
    journal_line(line, " unknown -> -1");
    return XRM_ERROR;
  }
  // The whole record is cleared and only the first resource is filled, so a caller sees one entry
  // with image, device and pool id. An unknown reservation returns before this point and leaves
  // the caller's record unchanged.
  std::memset(cuPoolRes, 0, sizeof(*cuPoolRes));
  copy_field(cuPoolRes->cuResources[0].xclbinFileName, sizeof(cuPoolRes->cuResources[0].xclbinFileName),
             found->second.xclbin);
  cuPoolRes->cuResources[0].deviceId = found->second.device;
  cuPoolRes->cuResources[0].poolId = reservationId;
  cuPoolRes->cuNum = 1;
  line << " -> 0 xclbin=" << found->second.xclbin << " device=" << found->second.device;
  journal_line(line, "");
  return XRM_SUCCESS;
}

// Does not run any plug-in: it stores the input text under the plug-in's name and returns the
// prepared answer. funcId only appears in the journal, so all functions of one plug-in share one
// answer.
static int32_t xrmExecPluginFunc_body(xrmContext context, const char* xrmPluginName, uint32_t funcId, xrmPluginFuncParam* param) {
  state& s = card();
  std::string name = xrmPluginName ? xrmPluginName : "";
  std::ostringstream line;
  line << "xrmExecPluginFunc plugin=" << name << " func=" << funcId;
  if (auto failed = enter("xrmExecPluginFunc")) {
    line << " injected -> " << *failed;
    journal_line(line, "");
    return static_cast<int32_t>(*failed);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!known_context(s, context) || param == nullptr || name.empty()) {
    misuse("xrmExecPluginFunc with an unknown context, no name or a null record");
    journal_line(line, " bad-arguments -> -1");
    return XRM_ERROR;
  }
  // Keeping the input is only for later inspection, so running out of memory here does not stop
  // the answer.
  try {
    s.inputs[name] = text_of(param->input, sizeof(param->input));
  } catch (...) {
  }
  // Names without a prepared answer get the default text and status 0.
  answer reply;
  auto found = s.answers.find(name);
  if (found != s.answers.end()) reply = found->second;
  else reply.output = "250000 250000 250000";
  if (reply.write) copy_field(param->output, sizeof(param->output), reply.output);
  line << " -> " << reply.status << " output=\"" << (reply.write ? reply.output : std::string()) << "\"";
  journal_line(line, "");
  return reply.status;
}

// Allocates the whole list or nothing. If the third of three units finds no room, the first two
// are given back and the call fails; the resource records may then hold leftovers, and cuNum is
// not set.
static int32_t xrmCuListAllocV2_body(xrmContext context, xrmCuListPropertyV2* cuListProp, xrmCuListResourceV2* cuListRes) {
  state& s = card();
  std::ostringstream line;
  line << "xrmCuListAllocV2";
  if (auto failed = enter("xrmCuListAllocV2")) {
    line << " injected -> " << *failed;
    journal_line(line, "");
    return static_cast<int32_t>(*failed);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!known_context(s, context) || cuListProp == nullptr || cuListRes == nullptr || cuListProp->cuNum <= 0 ||
      cuListProp->cuNum > XRM_MAX_LIST_CU_NUM) {
    misuse("xrmCuListAllocV2 with an unknown context, null records or a bad unit count");
    journal_line(line, " bad-arguments -> -1");
    return XRM_ERROR;
  }
  line << " units=" << cuListProp->cuNum;
  std::vector<uint64_t> taken;
  // Reserved up front for the largest list allowed, so push_back below cannot throw and lose track
  // of a unit that has just been taken.
  taken.reserve(XRM_MAX_LIST_CU_NUM);
  bool ok = true;
  try {
    for (int32_t i = 0; i < cuListProp->cuNum && ok; ++i) {
      int32_t device = -1;
      // The pool of each entry must exist, also for later entries, although their device is then
      // taken from the first unit.
      if (!pool_device(s, cuListProp->cuProps[i].poolId, &device)) {
        line << " [pool=" << cuListProp->cuProps[i].poolId << " unknown]";
        ok = false;
        break;
      }
      // Every unit of one list goes to the device of the first.
      if (i > 0) device = cuListRes->cuResources[0].deviceId;
      // A failure ends the loop, so the record of the first unit is always filled in when a later
      // entry reads its device.
      ok = allocate_one(s, cuListProp->cuProps[i], device, context, cuListRes->cuResources[i], line);
      if (ok) taken.push_back(cuListRes->cuResources[i].allocServiceId);
    }
  } catch (...) {
    // An exception must not leave units taken either; the entry wrapper then turns it into
    // XRM_ERROR.
    for (uint64_t id : taken) give_back(s, id);
    throw;
  }
  if (!ok) {
    for (uint64_t id : taken) give_back(s, id);
    journal_line(line, " -> -1");
    return XRM_ERROR;
  }
  cuListRes->cuNum = cuListProp->cuNum;
  journal_line(line, " -> 0");
  return XRM_SUCCESS;
}

static int32_t xrmCuAllocV2_body(xrmContext context, xrmCuPropertyV2* cuProp, xrmCuResourceV2* cuRes) {
  state& s = card();
  std::ostringstream line;
  line << "xrmCuAllocV2";
  if (auto failed = enter("xrmCuAllocV2")) {
    line << " injected -> " << *failed;
    journal_line(line, "");
    return static_cast<int32_t>(*failed);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!known_context(s, context) || cuProp == nullptr || cuRes == nullptr) {
    misuse("xrmCuAllocV2 with an unknown context or null records");
    journal_line(line, " bad-arguments -> -1");
    return XRM_ERROR;
  }
  // An unknown pool is refused before any unit is looked at; pool 0 leaves the device open.
  int32_t device = -1;
  if (!pool_device(s, cuProp->poolId, &device)) {
    journal(line.str() + " [pool=" + std::to_string(cuProp->poolId) + " unknown] -> -1");
    return XRM_ERROR;
  }
  bool ok = allocate_one(s, *cuProp, device, context, *cuRes, line);
  journal_line(line, ok ? " -> 0" : " -> -1");
  return ok ? XRM_SUCCESS : XRM_ERROR;
}

namespace {
// Releases one allocation of the context; false (misuse) when it is not one.
bool release_one(state& s, xrmContext context, const xrmCuResourceV2& res, std::ostringstream& line) {
  // A grant is recognised by its service id and the asking context alone; the unit id in the
  // record is only written to the journal. Releasing the same record twice fails the second time,
  // because give_back has erased the id.
  line << " [id=" << res.allocServiceId << " cu=" << res.cuId;
  auto found = s.allocations.find(res.allocServiceId);
  if (found == s.allocations.end() || found->second.context != context) {
    line << " not-allocated]";
    misuse("release of a unit that is not allocated (id " + std::to_string(res.allocServiceId) + ")");
    return false;
  }
  give_back(s, res.allocServiceId);
  line << "]";
  return true;
}
}  // namespace

static bool xrmCuListReleaseV2_body(xrmContext context, xrmCuListResourceV2* cuListRes) {
  state& s = card();
  std::ostringstream line;
  line << "xrmCuListReleaseV2";
  if (enter("xrmCuListReleaseV2")) {
    journal_line(line, " injected -> false");
    return false;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!known_context(s, context) || cuListRes == nullptr || cuListRes->cuNum <= 0 ||
      cuListRes->cuNum > XRM_MAX_LIST_CU_NUM) {
    misuse("xrmCuListReleaseV2 with an unknown context, a null record or a bad unit count");
    journal_line(line, " bad-arguments -> false");
    return false;
  }
  // All or nothing: every unit must be allocated to this context.
  for (int32_t i = 0; i < cuListRes->cuNum; ++i) {
    // This pass only looks and changes nothing, so a list refused here leaves every unit's load as
    // it was.
    auto found = s.allocations.find(cuListRes->cuResources[i].allocServiceId);
    if (found == s.allocations.end() || found->second.context != context) {
      misuse("xrmCuListReleaseV2 of units that are not allocated");
      journal_line(line, " not-allocated -> false");
      return false;
    }
  }
  bool ok = true;
  for (int32_t i = 0; i < cuListRes->cuNum; ++i) ok = release_one(s, context, cuListRes->cuResources[i], line) && ok;
  journal_line(line, " -> true");
  return ok;
}

static bool xrmCuReleaseV2_body(xrmContext context, xrmCuResourceV2* cuRes) {
  state& s = card();
  std::ostringstream line;
  line << "xrmCuReleaseV2";
  if (enter("xrmCuReleaseV2")) {
    journal_line(line, " injected -> false");
    return false;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!known_context(s, context) || cuRes == nullptr) {
    misuse("xrmCuReleaseV2 with an unknown context or a null record");
    journal_line(line, " bad-arguments -> false");
    return false;
  }
  bool ok = release_one(s, context, *cuRes, line);
  journal_line(line, ok ? " -> true" : " -> false");
  return ok;
}


// The entries: no exception leaves the stand-in (memory running out gives the failure result).
xrmContext xrmCreateContext(uint32_t xrmApiVersion) {
  // The body's lock guard and strings are unwound before the exception is caught here, so the
  // mutex is free again when null is returned. The other entries work the same way with their own
  // failure value.
  try {
    return xrmCreateContext_body(xrmApiVersion);
  } catch (...) {
    return nullptr;
  }
}

int32_t xrmDestroyContext(xrmContext context) {
  try {
    return xrmDestroyContext_body(context);
  } catch (...) {
    return XRM_ERROR;
  }
}

int32_t xrmReservationQuery(xrmContext context, uint64_t reservationId, xrmCuPoolResource* cuPoolRes) {
  try {
    return xrmReservationQuery_body(context, reservationId, cuPoolRes);
  } catch (...) {
    return XRM_ERROR;
  }
}

int32_t xrmExecPluginFunc(xrmContext context, const char* xrmPluginName, uint32_t funcId, xrmPluginFuncParam* param) {
  try {
    return xrmExecPluginFunc_body(context, xrmPluginName, funcId, param);
  } catch (...) {
    return XRM_ERROR;
  }
}

int32_t xrmCuListAllocV2(xrmContext context, xrmCuListPropertyV2* cuListProp, xrmCuListResourceV2* cuListRes) {
  try {
    return xrmCuListAllocV2_body(context, cuListProp, cuListRes);
  } catch (...) {
    return XRM_ERROR;
  }
}

int32_t xrmCuAllocV2(xrmContext context, xrmCuPropertyV2* cuProp, xrmCuResourceV2* cuRes) {
  try {
    return xrmCuAllocV2_body(context, cuProp, cuRes);
  } catch (...) {
    return XRM_ERROR;
  }
}

bool xrmCuListReleaseV2(xrmContext context, xrmCuListResourceV2* cuListRes) {
  try {
    return xrmCuListReleaseV2_body(context, cuListRes);
  } catch (...) {
    return false;
  }
}

bool xrmCuReleaseV2(xrmContext context, xrmCuResourceV2* cuRes) {
  try {
    return xrmCuReleaseV2_body(context, cuRes);
  } catch (...) {
    return false;
  }
}

// ---- control

void u30sim_xrm_reset(void) {
  state& s = card();
  registry().reset();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const void* context : s.contexts) delete static_cast<const int*>(context);
  default_card(s);
}

void u30sim_xrm_fail(const char* call, uint32_t nth, int64_t result, int32_t sticky) {
  u30sim_control::fail(registry(), call, nth, result, sticky);
}

void u30sim_xrm_clear_failures(void) { registry().clear_failures(); }

uint64_t u30sim_xrm_call_count(const char* call) { return u30sim_control::call_count(registry(), call); }

size_t u30sim_xrm_journal(char* out, size_t cap) { return u30sim_control::journal(registry(), out, cap); }

uint64_t u30sim_xrm_misuse_count(void) { return registry().misuse_count(); }

size_t u30sim_xrm_last_misuse(char* out, size_t cap) { return u30sim_control::last_misuse(registry(), out, cap); }

// Defining an id again replaces the earlier reservation. A null image name is stored as empty, and
// a negative device is refused because -1 means any device in allocate_one.
int32_t u30sim_xrm_define_reservation(uint64_t id, const char* xclbin, int32_t device_id) {
  if (device_id < 0) return -1;
  state& s = card();
  try {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.reservations[id] = reservation{xclbin ? xclbin : "", device_id};
    return 0;
  } catch (...) {
    return -1;
  }
}

// Leaves a card without units, to be filled by u30sim_xrm_define_kernel. Allocations are dropped
// as well because they point into the units; contexts and reservations stay, and a later release
// of an old grant is misuse.
void u30sim_xrm_clear_kernels(void) {
  state& s = card();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.allocations.clear();
  s.units.clear();
}

// Adds units to those already there, also when the kernel name exists, and numbers them on from
// the device's highest id. Called on the standard card for device 0, the first new unit gets id
// 34.
int32_t u30sim_xrm_define_kernel(const char* kernel_name, const char* kernel_alias, const char* plugin_file,
                                 int32_t device_id, uint32_t units, int32_t capacity) {
  if (kernel_name == nullptr || *kernel_name == '\0' || device_id < 0 || units == 0 || units > 64 || capacity <= 0)
    return -1;
  state& s = card();
  try {
    std::lock_guard<std::mutex> lock(s.mutex);
    add_units(s, kernel_name, kernel_alias, plugin_file, device_id, units, capacity);
    return 0;
  } catch (...) {
    return -1;
  }
}

// A null output means the reply leaves the caller's field untouched and only gives the status; an
// empty string clears the field. The answer stays in force for every later call with this name
// until it is replaced or reset.
int32_t u30sim_xrm_set_plugin_answer(const char* plugin_name, const char* output, int32_t status) {
  if (plugin_name == nullptr) return -1;
  state& s = card();
  try {
    std::lock_guard<std::mutex> lock(s.mutex);
    answer reply;
    reply.write = output != nullptr;
    reply.output = output ? output : "";
    reply.status = status;
    s.answers[plugin_name] = reply;
    return 0;
  } catch (...) {
    return -1;
  }
}

// Gives the input of the latest call for this plug-in; a null or unknown name gives an empty text.
size_t u30sim_xrm_last_plugin_input(const char* plugin_name, char* out, size_t cap) {
  state& s = card();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto found = s.inputs.find(plugin_name ? plugin_name : "");
  return simcommon::copy_out(found == s.inputs.end() ? std::string() : found->second, out, cap);
}

uint32_t u30sim_xrm_contexts_open(void) {
  state& s = card();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<uint32_t>(s.contexts.size());
}

// Counts allocations, not distinct units: two grants sharing one unit count as 2.
uint32_t u30sim_xrm_units_allocated(void) {
  state& s = card();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<uint32_t>(s.allocations.size());
}

// The load now in use on one unit: 0 means it exists and is idle, -1 that no unit has this name,
// device and id.
int64_t u30sim_xrm_unit_load(const char* kernel_name, int32_t device_id, int32_t cu_id) {
  state& s = card();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& u : s.units)
    if (kernel_name != nullptr && u->kernel == kernel_name && u->device == device_id && u->cu_id == cu_id)
      return u->used;
  return -1;
}

}  // extern "C"
