// The table's slots and the exported create/destroy pair.
#include <new>

#include "xvcu_encoder.h"
#include "xvcu_lib_frame.h"

// The slots, file-static and named after the slot; no exception leaves one.
static int32_t xvcu_load_firmware(xvcu_encode_api* api, char* firmware_path, uint32_t device_count) {
  return xvcu_frame::call_member<xvcu_encoder>(api, &xvcu_encoder::xvcu_load_firmware, firmware_path, device_count);
}

// Shares its name with the session function declared in xvcu_encoder.h; the two differ in their
// parameters, so they are overloads.
static int32_t xvcu_encode_init(xvcu_encode_api* api, xvcu_encode_param* xvcu_param) {
  return xvcu_frame::call_member<xvcu_encoder>(api, &xvcu_encoder::xvcu_encode_init, xvcu_param);
}

static int32_t xvcu_encode(xvcu_encode_api* api, xvcu_video_buffer* xvcu_video_buf, xvcu_nal* xvcu_nal_buf) {
  return xvcu_frame::call_member<xvcu_encoder>(api, &xvcu_encoder::xvcu_encode, xvcu_video_buf, xvcu_nal_buf);
}

static int32_t xvcu_encode_close(xvcu_encode_api* api) {
  return xvcu_frame::call_member<xvcu_encoder>(api, &xvcu_encoder::xvcu_encode_close);
}

void xvcu_encoder::xvcu_create_api(xvcu_encode_api** xvcu_api) {
  auto* encoder = new xvcu_encoder();
  // The member functions hide the base's slots of the same name, so each slot is reached through
  // the base's name. The leading :: leaves class scope, and the slot's pointer type then picks the
  // file-static overload.
  encoder->xvcu_encode_api::xvcu_load_firmware = ::xvcu_load_firmware;
  encoder->xvcu_encode_api::xvcu_encode_init = ::xvcu_encode_init;
  encoder->xvcu_encode_api::xvcu_encode = ::xvcu_encode;
  encoder->xvcu_encode_api::xvcu_encode_close = ::xvcu_encode_close;
  *xvcu_api = encoder;
}

void xvcu_encoder::xvcu_destroy_api(xvcu_encode_api* xvcu_api) {
  if (xvcu_api == nullptr) return;
  // The table has no virtual destructor, so it must be cast back to the type that new made before
  // it is deleted.
  delete static_cast<xvcu_encoder*>(xvcu_api);
}

void xvcu_enc_create_api(xvcu_encode_api** xvcu_api) { xvcu_encoder::xvcu_create_api(xvcu_api); }

void xvcu_enc_destroy_api(xvcu_encode_api* xvcu_api) { xvcu_encoder::xvcu_destroy_api(xvcu_api); }
