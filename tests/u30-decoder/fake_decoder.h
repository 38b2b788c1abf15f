// A scripted stand-in for vcu-decoder's function table, linked in place of
// vcu-decoder by the plug-in's unit tests and fuzz target. It records every
// call, answers each xvcu_decode call through a script (by default: every unit
// gives back one frame with its own timecode), and hands out frames whose
// handles report release through a process-wide registry that catches double
// releases and frames never released.
#ifndef U30_TEST_FAKE_DECODER_H
#define U30_TEST_FAKE_DECODER_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame_registry.h"
#include "xvcu_dec_api.h"

namespace u30_fake {

// What one xvcu_decode call was asked to do.
enum class CallKind { Unit, EndOfStream, ReadRequest };

struct DecodeCall {
  CallKind kind;
  int64_t pts;
  int64_t dts;
  std::vector<uint8_t> bytes;  // the unit's bytes (empty for the two requests)
};

// The answer to one call: the result, and whether a frame comes back (with which pts).
struct DecodeAnswer {
  int32_t status = 0;  // >= 0 bytes taken, < 0 a vcu-decoder status
  bool frame = false;
  int64_t pts = 0;
};

// The table. Tests reach the last one made through Decoders::last().
struct FakeDecoder : xvcu_decode_api {
  int32_t init_status = 0;
  int32_t close_status = 0;
  uint32_t init_calls = 0, close_calls = 0;
  bool initialized = false;
  xvcu_decode_param param{};
  std::vector<DecodeCall> calls;
  // Answers in order; when empty, `fallback` answers.
  std::deque<DecodeAnswer> script;
  std::function<DecodeAnswer(const DecodeCall&)> fallback = [](const DecodeCall& c) {
    DecodeAnswer a;
    if (c.kind == CallKind::Unit) {
      a.status = static_cast<int32_t>(c.bytes.size());
      a.frame = true;
      a.pts = c.pts;
    } else if (c.kind == CallKind::ReadRequest) {
      a.status = xvcu_err_video_no_nal;
    }
    return a;
  };
  int32_t width = 64, height = 48;

  FakeDecoder() {
    xvcu_decode_init = [](xvcu_decode_api* api, xvcu_decode_param* p) -> int32_t {
      auto* self = static_cast<FakeDecoder*>(api);
      ++self->init_calls;
      if (self->initialized) return xvcu_err_dec_already_initialized;
      self->param = *p;
      if (p->is_force_xrm && p->xrm_reserve_id < 0) return xvcu_err_dec_xrm_undefined_id;
      if (p->vid_fmt != yuv_nv12 && p->vid_fmt != yuv_xvcu_nv12) return xvcu_err_dec_video_fmt;
      if (self->init_status != 0) return self->init_status;
      self->initialized = true;
      return 0;
    };
    xvcu_decode = [](xvcu_decode_api* api, xvcu_video_buffer* out, int32_t* got, xvcu_nal* nal) -> int32_t {
      auto* self = static_cast<FakeDecoder*>(api);
      *got = 0;
      if (!self->initialized) return xvcu_err_dec_not_initialized;
      if (!out) return xvcu_err_video_out;
      DecodeCall call;
      call.pts = nal->pts;
      call.dts = nal->dts;
      if (nal->data == reinterpret_cast<uint8_t*>(~uintptr_t{0})) {
        call.kind = CallKind::ReadRequest;
      } else if (!nal->data) {
        call.kind = CallKind::EndOfStream;
      } else {
        call.kind = CallKind::Unit;
        call.bytes.assign(nal->data, nal->data + nal->size);
      }
      self->calls.push_back(call);
      DecodeAnswer a;
      if (!self->script.empty()) {
        a = self->script.front();
        self->script.pop_front();
      } else {
        a = self->fallback(call);
      }
      if (a.status >= 0 && a.frame) {
        const bool host = self->param.vid_fmt == yuv_nv12;
        const int32_t stride = (self->width + 255) / 256 * 256;
        out->info = {self->width, self->height, 8, self->param.vid_fmt, self->param.framerate};
        out->pts = a.pts;
        out->linesize[0] = out->linesize[1] = host ? stride : 0;
        out->video_object = FrameRegistry::get().make(host, self->width, self->height, stride, out->data);
        *got = 1;
      }
      return a.status;
    };
    xvcu_decode_close = [](xvcu_decode_api* api) -> int32_t {
      auto* self = static_cast<FakeDecoder*>(api);
      ++self->close_calls;
      if (!self->initialized) return -1;
      self->initialized = false;
      return self->close_status;
    };
  }

  size_t countCalls(CallKind kind) const {
    size_t n = 0;
    for (const DecodeCall& c : calls) n += c.kind == kind;
    return n;
  }
};

// Tables made through xvcu_dec_create_api, kept (and marked destroyed) until
// reset so a test can inspect them after the plug-in let go. `configure` runs
// on each new one.
struct Decoders {
  static Decoders& get() {
    static Decoders d;
    return d;
  }
  static FakeDecoder* last() { return get().made.empty() ? nullptr : get().made.back().get(); }
  std::vector<std::unique_ptr<FakeDecoder>> made;  // in creation order
  std::set<const FakeDecoder*> destroyed;
  std::function<void(FakeDecoder&)> configure;
  uint64_t bad_destroys = 0;
  size_t aliveCount() const { return made.size() - destroyed.size(); }
  void reset() {
    made.clear();
    destroyed.clear();
    configure = nullptr;
    bad_destroys = 0;
  }
};

}  // namespace u30_fake

#endif
