// The scaler object behind the table: its first base is the table.
#ifndef XVCU_SCALER_H
#define XVCU_SCALER_H

#include <map>
#include <memory>
#include <mutex>

#include "xvcu_core_util.h"
#include "xvcu_scaler_api.h"
#include "xvcu_scaler_video.h"

// Gives callers one scaler object behind a table of function pointers: the slots lead to the
// session members, which share the context, the frame map and the mutex. Constructor and
// destructor are protected, so outside code makes and ends an object through the static pair.
class xvcu_scaler : public xvcu_scaler_api {
 public:
  static void xvcu_create_api(xvcu_scaler_api** xvcu_api_scaler);
  static void xvcu_destroy_api(xvcu_scaler_api* xvcu_api_scaler);

  int32_t xvcu_scaler_init(xvcu_scaler_param* xvcu_param);
  int32_t xvcu_scaler_video(xvcu_video_buffer* video_in, xvcu_array_video* video_out, bool stableFramerate);
  int32_t xvcu_scaler_alloc(xvcu_video_info* video_info, xvcu_video_buffer** video_frame);
  int32_t xvcu_scaler_free(xvcu_video_buffer* video_frame);
  int32_t xvcu_scaler_close();

 protected:
  xvcu_scaler();
  ~xvcu_scaler();

 private:
  std::mutex scaler_mutex;
  // The shared pointer keeps a buffer object alive for as long as its entry stays here.
  std::map<xvcu_video_buffer*, std::shared_ptr<cpp_xvcu_video_buffer>> xvcu_frame_map;
  bool m_initalized = false;
  mpsoc_vcu_scaler_ctx scaler_ctx;
};

#endif
