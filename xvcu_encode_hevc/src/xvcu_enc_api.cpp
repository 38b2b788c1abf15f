// The table's slots and the exported create/destroy pair.
#include <new>

#include "xvcu_encoder.h"

namespace {

xvcu_encoder* self(xvcu_encode_api* api) { return static_cast<xvcu_encoder*>(api); }

// No exception leaves a slot: a failure inside is the generic failure.
template <typename F>
int32_t guarded(xvcu_encode_api* api, F&& call) noexcept {
  if (api == nullptr) return -1;
  try {
    return call(self(api));
  } catch (...) {
    return -1;
  }
}

}  // namespace

// The slots, file-static and named after the slot.
static int32_t xvcu_load_firmware(xvcu_encode_api* api, char* firmware_path, uint32_t device_count) {
  return guarded(api, [&](xvcu_encoder* e) { return e->xvcu_load_firmware(firmware_path, device_count); });
}

static int32_t xvcu_encode_init(xvcu_encode_api* api, xvcu_encode_param* xvcu_param) {
  return guarded(api, [&](xvcu_encoder* e) { return e->xvcu_encode_init(xvcu_param); });
}

static int32_t xvcu_encode(xvcu_encode_api* api, xvcu_video_buffer* xvcu_video_buf, xvcu_nal* xvcu_nal_buf) {
  return guarded(api, [&](xvcu_encoder* e) { return e->xvcu_encode(xvcu_video_buf, xvcu_nal_buf); });
}

static int32_t xvcu_encode_close(xvcu_encode_api* api) {
  return guarded(api, [&](xvcu_encoder* e) { return e->xvcu_encode_close(); });
}

void xvcu_encoder::xvcu_create_api(xvcu_encode_api** xvcu_api) {
  auto* encoder = new xvcu_encoder();
  encoder->xvcu_encode_api::xvcu_load_firmware = ::xvcu_load_firmware;
  encoder->xvcu_encode_api::xvcu_encode_init = ::xvcu_encode_init;
  encoder->xvcu_encode_api::xvcu_encode = ::xvcu_encode;
  encoder->xvcu_encode_api::xvcu_encode_close = ::xvcu_encode_close;
  *xvcu_api = encoder;
}

void xvcu_encoder::xvcu_destroy_api(xvcu_encode_api* xvcu_api) {
  if (xvcu_api == nullptr) return;
  delete self(xvcu_api);
}

void xvcu_enc_create_api(xvcu_encode_api** xvcu_api) { xvcu_encoder::xvcu_create_api(xvcu_api); }

void xvcu_enc_destroy_api(xvcu_encode_api* xvcu_api) { xvcu_encoder::xvcu_destroy_api(xvcu_api); }
