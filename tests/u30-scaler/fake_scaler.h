// A scripted stand-in for vcu-scaler's function table, linked in place of
// vcu-scaler by the scaler plug-in's unit tests. It keeps what init was
// given, serves half-rate outputs on every second call as two alternating
// sessions do (the first call serves the full-rate outputs only), keeps input
// frames in stable-rate mode, and hands out output handles through the frame
// registry of the decoder tests, which catches double releases.
#ifndef U30_TEST_FAKE_SCALER_H
#define U30_TEST_FAKE_SCALER_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "frame_registry.h"
#include "xvcu_scaler_api.h"

namespace u30_fake {

// Fills the C function table with captureless lambdas that cast the table pointer back to
// FakeScaler, so the plug-in calls it like the real one while tests read what was recorded. Tests
// set the status fields to make a call fail. Scalers owns the instances and keeps them after the
// plug-in destroys them, so counters and leftover allocations can still be inspected until reset.
// Input and output frame handles live in FrameRegistry, while buffers from the alloc entry live in
// the instance itself.
struct VideoCall {
  xvcu_video_buffer input;
  bool stable;
};

struct FakeScaler : xvcu_scaler_api {
  int32_t init_status = 0, close_status = 0, video_status = 0;
  uint32_t init_calls = 0, close_calls = 0;
  bool initialized = false;
  xvcu_scaler_param param{};
  xvcu_scale_info input{};
  std::vector<xvcu_scale_info> outputs;
  std::vector<VideoCall> calls;
  uint32_t session_frame = 0;
  xvcu_opaque_object* kept = nullptr;  // stable-rate mode: the last input frame
  // Keyed by the raw pointer given to the plug-in, so free can tell its own buffers from foreign
  // ones.
  std::map<xvcu_video_buffer*, std::unique_ptr<xvcu_video_buffer>> allocated;
  // Pixel memory stays here until the instance goes, even after its buffer has been freed.
  std::vector<std::unique_ptr<uint8_t[]>> planes;
  std::vector<xvcu_video_info> alloc_requests;

  FakeScaler() {
    xvcu_scaler_init = [](xvcu_scaler_api* api, xvcu_scaler_param* p) -> int32_t {
      auto* self = static_cast<FakeScaler*>(api);
      ++self->init_calls;
      // These refusals return before initialized is set, so a later close fails as well.
      if (self->initialized) return xvcu_err_scaler_already_initialized;
      if (p->is_force_xrm && p->xrm_reserve_id < 0) return xvcu_err_scaler_xrm_undefined_id;
      if (p->num_output > 8) return xvcu_err_scaler_invalid_num_output;
      self->initialized = true;
      self->param = *p;
      // Input and outputs are copied, since the pointers in the parameters belong to the caller.
      self->input = *p->video_input;
      self->outputs.assign(p->video_output, p->video_output + p->num_output);
      return self->init_status;
    };
    xvcu_scaler_video = [](xvcu_scaler_api* api, xvcu_video_buffer* in, xvcu_array_video* out, bool stable) -> int32_t {
      auto* self = static_cast<FakeScaler*>(api);
      // Recorded before the handle is filled in below, so a repeat call shows up with a null
      // video_object.
      self->calls.push_back({*in, stable});
      out->num_videos = 0;
      if (in->info.format == yuv_xvcu_nv12 && stable) {
        // A new frame replaces the kept one, which is released here; a null handle is answered
        // with the kept frame.
        if (in->video_object) {
          if (self->kept) FrameRegistry::release(&self->kept);
          self->kept = in->video_object;
        } else {
          in->video_object = self->kept;
        }
      }
      // A scripted failure comes after the input has changed hands and before any output is made
      // or session_frame moves.
      if (self->video_status < 0) return self->video_status;
      bool anyHalf = false;
      for (const xvcu_scale_info& o : self->outputs) anyHalf |= o.rate_ratio != full;
      bool fullOnly = false;
      // session_frame flips between 0 and 1 only when some output is not full rate, so calls
      // alternate between full-rate outputs alone and the whole set.
      if (anyHalf) {
        fullOnly = self->session_frame == 0;
        self->session_frame ^= 1;
      }
      const bool host = self->input.video_info.format == yuv_nv12;
      for (size_t i = 0; i < self->outputs.size(); ++i) {
        const xvcu_scale_info& o = self->outputs[i];
        if (fullOnly && o.rate_ratio != full) continue;
        xvcu_video_buffer& v = out->video[out->num_videos];
        v = xvcu_video_buffer{};
        v.info = o.video_info;
        // Rounds up to 256 for device frames and to 32 for host ones: a width of 848 gives 1024
        // and 864.
        const int32_t stride = (o.video_info.width + 255) / 256 * 256;
        v.linesize[0] = v.linesize[1] = host ? (o.video_info.width + 31) / 32 * 32 : stride;
        v.video_object =
            FrameRegistry::get().make(host, o.video_info.width, o.video_info.height, stride, v.data);
        // Skipped outputs leave no gap in video, so channel_out records which configured output
        // each entry belongs to.
        out->channel_out[out->num_videos] = static_cast<int32_t>(i);
        ++out->num_videos;
      }
      return 0;
    };
    xvcu_scaler_alloc = [](xvcu_scaler_api* api, xvcu_video_info* info, xvcu_video_buffer** frame) -> int32_t {
      auto* self = static_cast<FakeScaler*>(api);
      self->alloc_requests.push_back(*info);
      *frame = nullptr;
      if (info->format == yuv_xvcu_nv12 || info->width <= 0 || info->height <= 0) return -1;
      auto v = std::make_unique<xvcu_video_buffer>();
      v->info = *info;
      // For 1920x1080 this gives a stride of 2048 and 1088 rows, so chroma starts at 2048 * 1088,
      // not at 2048 * 1080.
      const int32_t stride = (info->width + 255) / 256 * 256, rows = (info->height + 63) / 64 * 64;
      auto bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(stride) * rows * 3 / 2);
      v->data[0] = bytes.get();
      self->planes.push_back(std::move(bytes));
      v->data[1] = v->data[0] + static_cast<size_t>(stride) * rows;
      v->linesize[0] = v->linesize[1] = stride;
      *frame = v.get();
      self->allocated[v.get()] = std::move(v);
      return 0;
    };
    xvcu_scaler_free = [](xvcu_scaler_api* api, xvcu_video_buffer* frame) -> int32_t {
      auto* self = static_cast<FakeScaler*>(api);
      return self->allocated.erase(frame) ? 0 : -1;
    };
    xvcu_scaler_close = [](xvcu_scaler_api* api) -> int32_t {
      auto* self = static_cast<FakeScaler*>(api);
      ++self->close_calls;
      if (!self->initialized) return xvcu_err_scaler_close_no_initialization;
      // Closing also gives up the kept input frame, which would otherwise stay live in the
      // registry.
      self->initialized = false;
      if (self->kept) FrameRegistry::release(&self->kept);
      return self->close_status;
    };
  }
};

struct Scalers {
  static Scalers& get() {
    static Scalers s;
    return s;
  }
  static FakeScaler* last() { return get().made.empty() ? nullptr : get().made.back().get(); }
  std::vector<std::unique_ptr<FakeScaler>> made;
  // A set, so a second destroy of the same table fails to insert and is counted in bad_destroys.
  std::set<const FakeScaler*> destroyed;
  uint64_t bad_destroys = 0;
  size_t aliveCount() const { return made.size() - destroyed.size(); }
  void reset() {
    made.clear();
    destroyed.clear();
    bad_destroys = 0;
  }
};

}  // namespace u30_fake

#endif
