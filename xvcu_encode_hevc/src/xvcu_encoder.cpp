// The encoder object's members and its session context.
#include "xvcu_encoder.h"

#include <cstdlib>
#include <cstring>

#include "xvcu_core_util.h"
#include "xvcu_lib_frame.h"

namespace {

// Wraps one card encoder session: init checks the parameters and copies them into enc_ctx, then
// free functions of the same names do the card work. Calls run init, encode repeatedly, then
// close, with m_initalized deciding which are accepted. A frame goes to the optional raw dump and
// the encoder; the resulting bytes pass the optional stream dump and NAL-length rewriting before
// the caller sees them. The extradata copy and the receive buffer belong to the context until
// close or destruction.
constexpr const char* k_file = "xvcu_encode_hevc/xvcu_encoder";

}  // namespace

mpsoc_vcu_enc_ctx_1::mpsoc_vcu_enc_ctx_1()
    : xvcu_encode_param(), logger(xvcu_frame::session_logger(false)) {
  static const char* const names[xma_num_param] = {"enc_options", "latency_logging", "lambda_file",
                                                   "extradata",   "extradata_size",  "enable_hw_in_buf"};
  std::memset(enc_params, 0, sizeof enc_params);
  for (int i = 0; i < xma_num_param; ++i) enc_params_name[i] = names[i];
  std::memset(&encode_cu_list_res, 0, sizeof encode_cu_list_res);
  std::memset(&xma_flush_frame, 0, sizeof xma_flush_frame);
  std::memset(&xma_nal_data, 0, sizeof xma_nal_data);
  std::memset(enc_options, 0, sizeof enc_options);
  log_env_value = xvcu_frame::read_debug_env("XILINX_ENCODER_DEBUG", false);
  // A debug value of 0 selects the debug logger at once; another value is compared with
  // xrm_reserve_id later, in xvcu_encode_init.
  if (log_env_value == 0) logger = xvcu_frame::debug_logger();
}

mpsoc_vcu_enc_ctx_1::~mpsoc_vcu_enc_ctx_1() {
  if (buffer_tracker) buffer_tracker->track_report(logger, "XVCU Encoder closing - ");
}

xvcu_encoder::xvcu_encoder() = default;

// Destruction does not close the session (the caller closes first), but the
// memory an open encoder holds goes with it.
xvcu_encoder::~xvcu_encoder() {
  // Close clears the flag, so memory it has already released is not released again here.
  if (m_initalized) {
    delete[] enc_ctx.extradata;
    std::free(enc_ctx.xma_nal_data.data.buffer);
  }
}

int32_t xvcu_encoder::xvcu_load_firmware(char* firmware_path, uint32_t device_count) {
  // The leading :: picks the free function; without it this member would call itself without end.
  return ::xvcu_load_firmware(firmware_path, device_count);
}

int32_t xvcu_encoder::xvcu_encode_init(xvcu_encode_param* xvcu_param) {
  mpsoc_vcu_enc_ctx_1* ctx = &enc_ctx;
  if (m_initalized) {
    XVCU_LOG(ctx->logger, error, k_file, "Encoder already initialized");
    return xvcu_err_enc_already_initialized;
  }
  if (xvcu_param == nullptr) return -1;
  // Assigns just the parameter base, so the logger stays as it is. The copy is shallow: extradata
  // still points at the caller's memory, which is why the error exits below null it.
  static_cast<xvcu_encode_param&>(*ctx) = *xvcu_param;
  if (ctx->extradata_size > 2048 || ctx->extradata_size < 0) {
    XVCU_LOG(ctx->logger, error, k_file, "xvcu_param->extradata_size = " << ctx->extradata_size);
    ctx->extradata = nullptr;
    return xvcu_err_enc_extradata_size;
  }
  // Profile and level are compared as numbers, so the order of the enum values matters. Both must
  // fall in the same codec's range, otherwise init is refused.
  if (ctx->profile <= h264_422_intra && ctx->level <= h264_level_5_2) {
    ctx->codec_id = h264_codec;
  } else if (ctx->profile >= hevc_main && ctx->profile <= hevc_main_422_intra && ctx->level >= hevc_level_1 &&
             ctx->level <= hevc_level_5_1) {
    ctx->codec_id = hevc_codec;
  } else {
    XVCU_LOG(ctx->logger, error, k_file, "Encoder initialization with invalid codec");
    ctx->extradata = nullptr;
    return xvcu_err_enc_invalid_codec;
  }
  if (ctx->is_force_xrm != 0 && ctx->xrm_reserve_id < 0) {
    XVCU_LOG(ctx->logger, error, k_file, "Force use of XRM ID and undefined reserve ID");
    ctx->extradata = nullptr;
    return xvcu_err_enc_xrm_undefined_id;
  }
  // Until the copy is made the context must not point at the caller's bytes.
  const uint8_t* caller_extradata = ctx->extradata;
  ctx->extradata = nullptr;
  if (ctx->extradata_size != 0) {
    // The trailing () zero-fills the copy, so a size given without a pointer yields zero bytes
    // instead of indeterminate ones.
    ctx->extradata = new uint8_t[static_cast<size_t>(ctx->extradata_size)]();
    if (caller_extradata != nullptr)
      std::memcpy(ctx->extradata, caller_extradata, static_cast<size_t>(ctx->extradata_size));
  }
  if (ctx->log_env_value == ctx->xrm_reserve_id) ctx->logger = xvcu_frame::debug_logger();
  int32_t status = ::xvcu_encode_init(ctx);
  // The flag is still false here, so neither close nor the destructor would free the copy; it has
  // to go now.
  if (status != 0) {
    delete[] ctx->extradata;
    ctx->extradata = nullptr;
    return status;
  }
  // Set before the receive buffer is allocated: if that fails, init returns -1 but the card
  // session exists, and xvcu_encode_close is still accepted to end it.
  m_initalized = true;
  // One and a half bytes per pixel, the size of a raw 8-bit 4:2:0 frame: 1920x1080 gives 6220800
  // >> 1 = 3110400 bytes.
  const int32_t size = (ctx->width * ctx->height * 3) >> 1;
  ctx->xma_nal_data.alloc_size = size;
  void* buffer = nullptr;
  // posix_memalign may leave the pointer undefined on failure, so it is reset to null, the value
  // xvcu_encode tests.
  if (size <= 0 || posix_memalign(&buffer, 4096, static_cast<size_t>(size)) != 0) buffer = nullptr;
  ctx->xma_nal_data.data.buffer = buffer;
  if (buffer == nullptr) {
    ctx->xma_nal_data.alloc_size = 0;
    XVCU_LOG(ctx->logger, error, k_file, "Encoder failed to allocate data buffer for recv!\n");
    return -1;
  }
  return 0;
}

int32_t xvcu_encoder::xvcu_encode(xvcu_video_buffer* xvcu_video_buf, xvcu_nal* xvcu_nal_buf) {
  if (!m_initalized || xvcu_nal_buf == nullptr) return -1;
  mpsoc_vcu_enc_ctx_1* ctx = &enc_ctx;
  // Initialised without a receive buffer: nothing can be received.
  if (ctx->xma_nal_data.data.buffer == nullptr) {
    xvcu_nal_buf->size = 0;
    return -1;
  }
  if (ctx->video_file != nullptr && xvcu_video_buf != nullptr && xvcu_video_buf->data[0] != nullptr &&
      xvcu_video_buf->data[1] != nullptr) {
    // Writing row by row drops the stride padding: with a linesize of 2048 and a width of 1920,
    // the last 128 bytes of a row are skipped.
    for (int32_t row = 0; row < ctx->height; ++row)
      ctx->video_file->write(reinterpret_cast<const char*>(xvcu_video_buf->data[0]) +
                                 static_cast<ptrdiff_t>(row) * xvcu_video_buf->linesize[0],
                             ctx->width);
    for (int32_t row = 0; row < ctx->height / 2; ++row)
      ctx->video_file->write(reinterpret_cast<const char*>(xvcu_video_buf->data[1]) +
                                 static_cast<ptrdiff_t>(row) * xvcu_video_buf->linesize[1],
                             ctx->width);
  }
  int32_t status = ::xvcu_encode_frame(ctx, xvcu_video_buf, xvcu_nal_buf);
  if (xvcu_nal_buf->size != 0) {
    if (ctx->encode_file != nullptr)
      ctx->encode_file->write(reinterpret_cast<const char*>(xvcu_nal_buf->data), xvcu_nal_buf->size);
    if (ctx->is_store_nal_length != 0) {
      H26xUtilsFrameNALUnits units;
      bool rewritten =
          ctx->codec_id == h264_codec
              ? h264_frame_to_nals(xvcu_nal_buf->data, static_cast<uint32_t>(xvcu_nal_buf->size), units, true)
              : h265_frame_to_nals(xvcu_nal_buf->data, static_cast<uint32_t>(xvcu_nal_buf->size), units, true);
      // Zeroing the size along with the -1 keeps the caller from using a unit whose lengths could
      // not be written.
      if (!rewritten) {
        XVCU_LOG(ctx->logger, error, k_file,
                     "PoolId = " << ctx->xrm_reserve_id
                                 << ", access unit with a 3-byte start code cannot carry NAL lengths");
        xvcu_nal_buf->size = 0;
        return -1;
      }
    }
  }
  return status;
}

int32_t xvcu_encoder::xvcu_encode_close() {
  if (!m_initalized) return xvcu_err_enc_close_no_initialization;
  mpsoc_vcu_enc_ctx_1* ctx = &enc_ctx;
  // Cleared first, so a second close gets the error above and the destructor leaves the freed
  // memory alone.
  m_initalized = false;
  delete[] ctx->extradata;
  ctx->extradata = nullptr;
  if (ctx->encode_file != nullptr) {
    ctx->encode_file->close();
    delete ctx->encode_file;
    ctx->encode_file = nullptr;
  }
  if (ctx->video_file != nullptr) {
    ctx->video_file->close();
    delete ctx->video_file;
    ctx->video_file = nullptr;
  }
  std::free(ctx->xma_nal_data.data.buffer);
  ctx->xma_nal_data.data.buffer = nullptr;
  ctx->xma_nal_data.alloc_size = 0;
  return ::xvcu_encode_close(ctx);
}
