// The table slots, the entry pair and the object's life.
#include "xvcu_dec_api.h"

#include "xvcu_decoder.h"
#include "xvcu_lib_frame.h"

// The slots (file-static; overloads of the session functions of the same name).
static int32_t xvcu_decode_init(xvcu_decode_api* xvcu_api, xvcu_decode_param* xvcu_param) {
  // Inside the class this name means the member function, which hides the table's function pointer
  // of the same name; call_member gets it with the table it belongs to.
  return xvcu_frame::call_member(xvcu_api, &xvcu_decoder::xvcu_decode_init, xvcu_param);
}

static int32_t xvcu_decode(xvcu_decode_api* xvcu_api_dec, xvcu_video_buffer* video_data, int32_t* got_frame, xvcu_nal* avpkt) {
  return xvcu_frame::call_member(xvcu_api_dec, &xvcu_decoder::xvcu_decode, video_data, got_frame, avpkt);
}

static int32_t xvcu_decode_close(xvcu_decode_api* xvcu_dec_api) {
  return xvcu_frame::call_member(xvcu_dec_api, &xvcu_decoder::xvcu_decode_close);
}

xvcu_decoder::xvcu_decoder() : xvcu_decode_api() {
  // The qualification reaches the table's pointer, which the member function of the same name
  // would otherwise hide. The pointer's type picks the file-static overload over the session
  // function.
  xvcu_decode_api::xvcu_decode_init = ::xvcu_decode_init;
  xvcu_decode_api::xvcu_decode = ::xvcu_decode;
  xvcu_decode_api::xvcu_decode_close = ::xvcu_decode_close;
}

xvcu_decoder::~xvcu_decoder() = default;

void xvcu_decoder::xvcu_create_api(xvcu_decode_api** xvcu_api_dec) {
  if (xvcu_api_dec == nullptr) return;
  *xvcu_api_dec = new xvcu_decoder();
}

void xvcu_decoder::xvcu_destroy_api(xvcu_decode_api* xvcu_api_dec) {
  if (xvcu_api_dec == nullptr) return;
  // The pointer must come from xvcu_create_api: the destructor is not virtual, so the delete has
  // to name the full type for the context's destructor to run.
  delete static_cast<xvcu_decoder*>(xvcu_api_dec);
}

void xvcu_dec_create_api(xvcu_decode_api** xvcu_api_dec) { xvcu_decoder::xvcu_create_api(xvcu_api_dec); }

void xvcu_dec_destroy_api(xvcu_decode_api* xvcu_api_dec) { xvcu_decoder::xvcu_destroy_api(xvcu_api_dec); }
