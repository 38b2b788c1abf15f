// The buffer manager stand-in: reference-counted device buffers in pools,
// their host memory laid out as the card's NV12. Strict: a release below zero
// or of an unknown buffer is reported and counted, never hidden.
#include <u30/xvbm.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control_entries.h"
#include "simcommon/faults.h"
#include "u30sim/control.h"

namespace {

// Hands out fixed-size buffers from pools and tracks each one's reference count. A pool makes all
// its buffers up front, u30sim_xvbm_buffer_alloc takes an idle one with a count of 1, and the
// xvbm_ entries raise and drop that count until zero makes it idle again. Handles are plain
// addresses, looked up in one shared state under its mutex before use. Calls that pass through
// enter() are counted and can be made to fail, while misuse goes to the same registry and to
// stderr.
struct pool;

struct buffer {
  pool* owner;
  int32_t refcount = 0;
  std::vector<uint8_t> host;  // made when the buffer is first taken
  // Full size worked out at pool creation; host stays empty until the first take, so the two
  // differ before then.
  size_t bytes = 0;
  uint32_t stride;
  uint32_t rows;
};

// Owns its buffers through unique_ptr, so their addresses, which serve as handles, stay put while
// the vector grows.
struct pool {
  uint32_t id;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits = 8;
  std::vector<std::unique_ptr<buffer>> buffers;
};

struct state {
  // Guards the maps, the ids and every buffer's refcount, which is a plain integer.
  std::mutex mutex;
  std::map<uint32_t, std::unique_ptr<pool>> pools;
  std::set<const void*> known;  // every live buffer
  // Starts at 1 because u30sim_xvbm_pool_id answers 0 for an unknown pool.
  uint32_t next_id = 1;
};

simcommon::Registry& registry() {
  static simcommon::Registry* r = new simcommon::Registry();  // outlives late releases at exit
  return *r;
}

// Counts the call; the armed result when it must fail.
std::optional<int64_t> enter(const char* call) {
  // The callers have C linkage, so an exception must stop here; the call then goes on as if no
  // failure were armed.
  try {
    return registry().enter(call);
  } catch (...) {
    return std::nullopt;
  }
}

state& sim() {
  static state* s = new state();  // outlives every static destructor that may release
  return *s;
}

void report(state&, const std::string& text) {
  try {
    registry().misuse(text);
  } catch (...) {
  }
  std::fprintf(stderr, "xvbm stand-in: %s\n", text.c_str());
}

// Compares the address without reading through it, so a handle from a destroyed pool gives nullptr
// instead of a read of freed memory.
buffer* known_buffer(state& s, void* handle) {
  return s.known.count(handle) ? static_cast<buffer*>(handle) : nullptr;
}

}  // namespace

extern "C" {

void xvbm_buffer_refcnt_inc(XvbmBufferHandle handle) {
  // The function returns void, so an armed result is dropped and the increment still goes ahead.
  enter("xvbm_buffer_refcnt_inc");
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  buffer* b = known_buffer(s, handle);
  if (b == nullptr) {
    report(s, "xvbm_buffer_refcnt_inc on an unknown buffer");
    return;
  }
  if (b->refcount == 0) {
    report(s, "xvbm_buffer_refcnt_inc on a buffer that is back in its pool");
    return;
  }
  ++b->refcount;
}

int32_t xvbm_buffer_pool_entry_free(XvbmBufferHandle handle) {
  // An armed failure leaves before the count is touched, so the buffer stays held and still shows
  // as outstanding.
  if (auto failed = enter("xvbm_buffer_pool_entry_free")) return static_cast<int32_t>(*failed);
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  buffer* b = known_buffer(s, handle);
  if (b == nullptr) {
    report(s, "xvbm_buffer_pool_entry_free on an unknown buffer");
    return -1;
  }
  if (b->refcount <= 0) {
    report(s, "xvbm_buffer_pool_entry_free below zero (buffer of pool " + std::to_string(b->owner->id) + ")");
    return -1;
  }
  --b->refcount;
  return 0;
}

XvbmPoolHandle xvbm_get_pool_handle(XvbmBufferHandle handle) {
  // Whatever value is armed, the caller sees nullptr.
  if (enter("xvbm_get_pool_handle")) return nullptr;
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  buffer* b = known_buffer(s, handle);
  if (b == nullptr) {
    report(s, "xvbm_get_pool_handle on an unknown buffer");
    return nullptr;
  }
  return b->owner;
}

void* u30sim_xvbm_pool_create(uint32_t width, uint32_t height, uint32_t bits, uint32_t count) {
  if (width == 0 || height == 0 || width > 16888 || height > 16888 || count == 0 || count > 4096) return nullptr;
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  try {
    auto p = std::make_unique<pool>();
    p->id = s.next_id++;
    p->width = width;
    p->height = height;
    p->bits = bits;
    // 10-bit frames pack three components in four bytes.
    const uint64_t row_bytes = bits > 8 ? (uint64_t{width} + 2) / 3 * 4 : width;
    // Stride rounds up to 256 bytes and rows to 64. For 1920x1080 at 8 bits that gives 2048 by
    // 1088, and the half-height chroma plane brings it to 3342336 bytes; at 10 bits a row is 640 *
    // 4 = 2560 bytes, already aligned.
    const uint64_t stride = (row_bytes + 255) & ~uint64_t{255};
    const uint64_t rows = (uint64_t{height} + 63) & ~uint64_t{63};
    for (uint32_t i = 0; i < count; ++i) {
      auto b = std::make_unique<buffer>();
      b->owner = p.get();
      b->stride = static_cast<uint32_t>(stride);
      b->rows = static_cast<uint32_t>(rows);
      b->bytes = static_cast<size_t>(stride * rows * 3 / 2);
      s.known.insert(b.get());
      p->buffers.push_back(std::move(b));
    }
    pool* raw = p.get();
    s.pools.emplace(raw->id, std::move(p));
    return raw;
  } catch (...) {
    return nullptr;
  }
}

uint32_t u30sim_xvbm_pool_destroy(void* handle) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto it = s.pools.begin(); it != s.pools.end(); ++it) {
    if (it->second.get() != handle) continue;
    uint32_t outstanding = 0;
    // Handles leave the known set before the pool is freed, so a late release is reported as an
    // unknown buffer. Outstanding buffers lose their memory all the same.
    for (auto& b : it->second->buffers) {
      if (b->refcount > 0) ++outstanding;
      s.known.erase(b.get());
    }
    if (outstanding > 0)
      report(s, "pool " + std::to_string(it->first) + " destroyed with " + std::to_string(outstanding) +
                    " buffers outstanding");
    s.pools.erase(it);
    return outstanding;
  }
  report(s, "u30sim_xvbm_pool_destroy on an unknown pool");
  return 0;
}

void* u30sim_xvbm_buffer_alloc(void* handle) {
  if (enter("u30sim_xvbm_buffer_alloc")) return nullptr;
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& entry : s.pools) {
    if (entry.second.get() != handle) continue;
    for (auto& b : entry.second->buffers) {
      // First idle buffer wins. Its host memory is zeroed only when first made, so a reused buffer
      // still holds the previous frame.
      if (b->refcount == 0) {
        if (b->host.empty()) {
          try {
            b->host.assign(b->bytes, 0);
          } catch (...) {
            return nullptr;
          }
        }
        b->refcount = 1;
        return b.get();
      }
    }
    // An exhausted pool is a normal answer, not misuse, so nothing is reported.
    return nullptr;
  }
  report(s, "u30sim_xvbm_buffer_alloc on an unknown pool");
  return nullptr;
}

uint8_t* u30sim_xvbm_buffer_host(void* handle, size_t* size, uint32_t* stride, uint32_t* rows) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  buffer* b = known_buffer(s, handle);
  if (b == nullptr) return nullptr;
  // Size is 0 until the buffer has been taken once. The returned pointer holds until the pool is
  // destroyed or everything is reset.
  if (size) *size = b->host.size();
  if (stride) *stride = b->stride;
  if (rows) *rows = b->rows;
  return b->host.data();
}

int32_t u30sim_xvbm_buffer_refcount(void* handle) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  buffer* b = known_buffer(s, handle);
  return b == nullptr ? -1 : b->refcount;
}

uint32_t u30sim_xvbm_outstanding(void* handle) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& entry : s.pools) {
    if (entry.second.get() != handle) continue;
    // Counts buffers, not references: one buffer with a refcount of 3 adds 1.
    uint32_t n = 0;
    for (auto& b : entry.second->buffers)
      if (b->refcount > 0) ++n;
    return n;
  }
  return 0;
}

uint32_t u30sim_xvbm_pool_id(void* handle) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& entry : s.pools)
    if (entry.second.get() == handle) return entry.first;
  return 0;
}

void* u30sim_xvbm_pool_by_id(uint32_t id) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto found = s.pools.find(id);
  return found == s.pools.end() ? nullptr : found->second.get();
}

uint32_t u30sim_xvbm_total_outstanding(void) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t n = 0;
  for (auto& entry : s.pools)
    for (auto& b : entry.second->buffers)
      if (b->refcount > 0) ++n;
  return n;
}

int32_t u30sim_xvbm_buffer_geometry(void* handle, uint32_t* width, uint32_t* height, uint32_t* bits) {
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  buffer* b = known_buffer(s, handle);
  if (b == nullptr) return 0;
  // The picture size given at pool creation, not the aligned stride and rows that
  // u30sim_xvbm_buffer_host reports.
  if (width) *width = b->owner->width;
  if (height) *height = b->owner->height;
  if (bits) *bits = b->owner->bits;
  return 1;
}

uint64_t u30sim_xvbm_misuse_count(void) { return registry().misuse_count(); }

size_t u30sim_xvbm_last_misuse(char* out, size_t cap) { return u30sim_control::last_misuse(registry(), out, cap); }

// Works only for names passed to enter(); pool creation, for one, does not go through it and
// cannot be failed this way.
void u30sim_xvbm_fail(const char* call, uint32_t nth, int64_t result, int32_t sticky) {
  u30sim_control::fail(registry(), call, nth, result, sticky);
}

void u30sim_xvbm_clear_failures(void) { registry().clear_failures(); }

uint64_t u30sim_xvbm_call_count(const char* call) { return u30sim_control::call_count(registry(), call); }

size_t u30sim_xvbm_journal(char* out, size_t cap) { return u30sim_control::journal(registry(), out, cap); }

void u30sim_xvbm_reset(void) {
  registry().reset();
  state& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Frees held buffers too, without a report. next_id keeps rising, so a pool made after the reset
  // does not take an earlier pool's id.
  s.pools.clear();
  s.known.clear();
}

}  // extern "C"
