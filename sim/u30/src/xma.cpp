// The media API stand-in (libxma2api.so.2): device start and frame planes.
// Every call is journalled and can be told to fail; the device start happens
// at most once per process, as on the card, and refuses images that do not exist.
#include <u30/xma.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "u30sim/control.h"

namespace {

struct state {
  std::mutex mutex;
  std::string journal;
  std::map<std::string, uint32_t> calls;
  std::map<std::string, std::vector<std::pair<uint32_t, int32_t>>> failures;  // call -> (countdown, status)
  bool started = false;
};

state& sim() {
  static state* s = new state();
  return *s;
}

// Counts the call; true with *status set when an injected failure is due.
bool injected(state& s, const char* call, int32_t* status) {
  ++s.calls[call];
  auto found = s.failures.find(call);
  if (found == s.failures.end()) return false;
  bool fail = false;
  for (auto it = found->second.begin(); it != found->second.end();) {
    if (--it->first == 0) {
      fail = true;
      *status = it->second;
      it = found->second.erase(it);
    } else {
      ++it;
    }
  }
  return fail;
}

constexpr int32_t max_images = 16;

}  // namespace

extern "C" {

int32_t xma_initialize(XmaXclbinParameter* devXclbins, int32_t num_parms) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  try {
    std::ostringstream line;
    line << "xma_initialize count=" << num_parms;
    int32_t status = XMA_SUCCESS;
    if (injected(s, "xma_initialize", &status)) {
      line << " injected";
    } else if (s.started) {
      line << " already-started";
      status = XMA_ERROR;
    } else if (devXclbins == nullptr || num_parms < 1 || num_parms > max_images) {
      line << " bad-arguments";
      status = XMA_ERROR;
    } else {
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
    line << " -> " << status << "\n";
    s.journal += line.str();
    // Started only once everything that can fail has been done.
    if (status == XMA_SUCCESS) s.started = true;
    return status;
  } catch (...) {
    return XMA_ERROR_NO_MEM;
  }
}

int32_t xma_frame_planes_get(XmaFrameProperties* frame_props) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  int32_t status = 0;
  try {
    if (injected(s, "xma_frame_planes_get", &status)) return status;
  } catch (...) {
    return XMA_ERROR_NO_MEM;
  }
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

void u30sim_xma_reset(void) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.journal.clear();
  s.calls.clear();
  s.failures.clear();
}

void u30sim_xma_fail(const char* call, uint32_t nth, int32_t status) {
  if (call == nullptr || nth == 0) return;
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures[call].emplace_back(nth, status);
}

uint32_t u30sim_xma_call_count(const char* call) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto found = s.calls.find(call ? call : "");
  return found == s.calls.end() ? 0 : found->second;
}

size_t u30sim_xma_journal(char* out, size_t cap) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (out != nullptr && cap > 0) {
    size_t n = s.journal.size() < cap - 1 ? s.journal.size() : cap - 1;
    std::memcpy(out, s.journal.data(), n);
    out[n] = '\0';
  }
  return s.journal.size();
}

int32_t u30sim_xma_started(void) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.started ? 1 : 0;
}

}  // extern "C"
