// Frame handles handed out by the scripted decoder and scaler tables: each
// records its release, so a test sees frames released twice (or never).
#ifndef U30_TEST_FRAME_REGISTRY_H
#define U30_TEST_FRAME_REGISTRY_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "xvcu_core_vid.h"

namespace u30_fake {

// Handles of the frames handed out: live until their release function runs.
class FrameRegistry {
 public:
  static FrameRegistry& get() {
    static FrameRegistry r;
    return r;
  }
  struct Handle : xvcu_opaque_object {
    uint64_t id = 0;
    std::vector<uint8_t> luma, chroma;  // host planes ("NV12" frames)
  };
  xvcu_opaque_object* make(bool host, int32_t /*width*/, int32_t height, int32_t stride, uint8_t** planes) {
    auto h = std::make_unique<Handle>();
    h->xvcu_destroy_object = &FrameRegistry::release;
    h->id = ++next_id;
    if (host) {
      h->luma.assign(static_cast<size_t>(stride) * height, static_cast<uint8_t>(h->id));
      h->chroma.assign(static_cast<size_t>(stride) * (height + 1) / 2, static_cast<uint8_t>(h->id + 1));
      planes[0] = h->luma.data();
      planes[1] = h->chroma.data();
    }
    xvcu_opaque_object* p = h.get();
    live[p] = std::move(h);
    return p;
  }
  static int32_t release(xvcu_opaque_object** handle) {
    FrameRegistry& r = get();
    if (!handle || !*handle) {
      ++r.bad_releases;
      return -1;
    }
    auto it = r.live.find(*handle);
    if (it == r.live.end()) {
      ++r.bad_releases;  // a handle released twice, or never handed out
    } else {
      // Kept, so a second release is seen, not a use after free. A release
      // never fails, also when memory runs out (the record is then dropped).
      try {
        r.dead.push_back(std::move(it->second));
      } catch (...) {
      }
      r.live.erase(it);
    }
    *handle = nullptr;
    return 0;
  }
  bool isLive(const void* handle) const { return live.count(static_cast<const xvcu_opaque_object*>(handle)) != 0; }
  size_t liveCount() const { return live.size(); }
  void reset() {
    live.clear();
    dead.clear();
    bad_releases = 0;
  }

  std::map<const xvcu_opaque_object*, std::unique_ptr<Handle>> live;
  std::vector<std::unique_ptr<Handle>> dead;
  uint64_t bad_releases = 0;
  uint64_t next_id = 0;
};

}  // namespace u30_fake

#endif
