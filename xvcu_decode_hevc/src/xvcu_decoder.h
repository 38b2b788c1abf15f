// The decoder object behind the table: its first base is the table.
#ifndef XVCU_DECODER_H
#define XVCU_DECODER_H

#include "xvcu_dec_api.h"
#include "xvcu_decoder_hevc.h"

class xvcu_decoder : public xvcu_decode_api {
 public:
  static void xvcu_create_api(xvcu_decode_api** xvcu_api_dec);
  static void xvcu_destroy_api(xvcu_decode_api* xvcu_api_dec);

  int32_t xvcu_decode_init(xvcu_decode_param* xvcu_param);
  int32_t xvcu_decode(xvcu_video_buffer* video_data, int32_t* got_frame, xvcu_nal* avpkt);
  int32_t xvcu_decode_close();

 protected:
  xvcu_decoder();
  ~xvcu_decoder();

 private:
  bool m_initalized = false;
  mpsoc_vcu_dec_ctx dec_ctx;
};

#endif
