// The members behind the slots, and the session context's construction and
// destruction (with the closing report).
#include "xvcu_decoder.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "xvcu_lib_frame.h"

namespace {
// Backs the slots of the decoder table: each member checks state and arguments, then hands the
// session context to the free function of the same name. m_initalized gates the order of calls, so
// decode and close are refused until an init has succeeded, and a second init is refused until a
// close. The context outlives a close and is cleaned up by its destructor. An optional dump of the
// input is opened at init, written ahead of the decode step and closed with the session.
constexpr const char* member_file = "xvcu_decode_hevc/xvcu_decoder";
}

mpsoc_vcu_dec_ctx::mpsoc_vcu_dec_ctx()
    : xvcu_decode_param(), logger(xvcu_frame::session_logger(true)) {
  // The order must match the constants that index dec_param_values, because name i is paired with
  // value i when the card parameters are built.
  static constexpr const char* names[xma_num_param] = {
      "bitdepth", "codec_type", "low_latency", "entropy_buffers_count", "zero_copy", "profile",
      "level",    "chroma_mode", "scan_type",  "latency_logging",       "splitbuff_mode"};
  for (uint32_t i = 0; i < xma_num_param; ++i) dec_params_name[i] = names[i];
  log_env_value = xvcu_frame::read_debug_env("XILINX_DECODER_DEBUG", true);
  if (log_env_value == 0) logger = xvcu_frame::debug_logger();
  is_show_fps = xvcu_frame::env_present("XILINX_DECODER_FPS");
}

mpsoc_vcu_dec_ctx::~mpsoc_vcu_dec_ctx() {
  XVCU_LOG(logger, info, xvcu_decoder_file,
           "PoolId = " << xrm_reserve_id << ", Decoding maximum delay = " << max_recv_delay << " ms");
  if (buffer_tracker) buffer_tracker->track_report(logger, "XVCU Decoder closing - ");
  // Copies still queued are owned here; after a close the queue is already empty and the loop does
  // nothing.
  for (xvcu_nal* nal : queue_nal) {
    delete[] nal->data;
    delete nal;
  }
  queue_nal.clear();
  xvcu_decode_free_spare_planes(this);
  if (encode_file != nullptr) std::fclose(encode_file);
}

int32_t xvcu_decoder::xvcu_decode_init(xvcu_decode_param* xvcu_param) {
  if (m_initalized) {
    XVCU_LOG(dec_ctx.logger, error, member_file, "Decoder already initialized");
    return xvcu_err_dec_already_initialized;
  }
  if (xvcu_param == nullptr) return -1;
  // Only the parameter base is overwritten; the rest of the context keeps its state.
  static_cast<xvcu_decode_param&>(dec_ctx) = *xvcu_param;
  if (dec_ctx.is_force_xrm != 0 && dec_ctx.xrm_reserve_id < 0) {
    XVCU_LOG(dec_ctx.logger, error, member_file, "Force use of XRM ID and undefined reserve ID");
    return xvcu_err_dec_xrm_undefined_id;
  }
  // A retried initialise must not leave the previous dump open.
  if (dec_ctx.encode_file != nullptr) {
    std::fclose(dec_ctx.encode_file);
    dec_ctx.encode_file = nullptr;
  }
  if (xvcu_frame::env_present("XILINX_DECODER_STORE_ENTROPY")) {
    std::string name = "dec_encode_stream_" + std::to_string(dec_ctx.width) + "x" + std::to_string(dec_ctx.height) +
                       "_poolid_" + std::to_string(dec_ctx.xrm_reserve_id) + ".dat";
    dec_ctx.encode_file = std::fopen(name.c_str(), "wb");
  }
  // A debug value equal to the pool id turns debug logging on for this pool, such as 3 for
  // reservation 3.
  if (dec_ctx.log_env_value == dec_ctx.xrm_reserve_id) dec_ctx.logger = xvcu_frame::debug_logger();
  int32_t status = -1;
  try {
    status = ::xvcu_decode_init(&dec_ctx);
  } catch (...) {
    status = -1;
  }
  if (status == 0) {
    m_initalized = true;
    return status;
  }
  // A failed set-up gives back what it obtained: the table stays closed, so
  // nothing else would.
  if (dec_ctx.dec_session != nullptr) {
    xma_dec_session_destroy(dec_ctx.dec_session);
    dec_ctx.dec_session = nullptr;
  }
  xvcu_decode_release_binding(&dec_ctx);
  return status;
}

int32_t xvcu_decoder::xvcu_decode(xvcu_video_buffer* video_data, int32_t* got_frame, xvcu_nal* avpkt) {
  if (!m_initalized) {
    XVCU_LOG(dec_ctx.logger, error, member_file, "xvcu decode called but codec not initialized");
    return xvcu_err_dec_not_initialized;
  }
  if (avpkt == nullptr || got_frame == nullptr) return -1;
  const bool request = avpkt->data == reinterpret_cast<uint8_t*>(-1);
  // The end-of-stream null and the read-request marker are not readable buffers, so they must not
  // reach fwrite.
  if (dec_ctx.encode_file != nullptr && avpkt->data != nullptr && !request && avpkt->size > 0)
    std::fwrite(avpkt->data, 1, static_cast<size_t>(avpkt->size), dec_ctx.encode_file);
  return ::xvcu_decode(&dec_ctx, video_data, got_frame, avpkt);
}

int32_t xvcu_decoder::xvcu_decode_close() {
  if (!m_initalized) return -1;
  if (dec_ctx.encode_file != nullptr) {
    std::fclose(dec_ctx.encode_file);
    dec_ctx.encode_file = nullptr;
  }
  // Cleared first, so the table counts as closed whatever the card answers.
  m_initalized = false;
  return ::xvcu_decode_close(&dec_ctx);
}
