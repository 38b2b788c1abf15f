// The encoder's session: parameter checks and adjustment, the settings text
// for the card's encoder plug-in, set-up on the card's resources, the encode
// and flush steps with their decode timestamps, and close.
#include <u30/xma.h>
#include <u30/xrm.h>
#include <u30/xvbm.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "xvcu_core_util.h"
#include "xvcu_core_xma.h"
#include "xvcu_binding.h"
#include "xvcu_encoder.h"
#include "xvcu_lib_frame.h"

namespace {

// The tag the logger receives as the source file of each message. The two paths below it are
// handed to xvcu_merge_path in setup, together with the plug-in directories held in the context.
constexpr const char* k_file = "xvcu_encode_hevc/xvcu_encode_hevc";
constexpr const char* k_enc_plugin = "/xma_plugins/libvcu-xma-enc-plg.so";
constexpr const char* k_json_plugin = "/xrm/plugin/libxmaPropsTOjson.so";
// Passes of the flush loop that may answer "try again" before it gives up,
// each after a 1 ms sleep: a stuck card cannot hang the caller.
constexpr int k_flush_retries = 2000;
// Retries of a lookahead that answers "try again" for a real frame.
constexpr int k_la_retries = 1000;
// Frames the card's encoder holds at most besides those its lookahead holds:
// a unit whose frame is this far behind the newest one will not come out.
constexpr size_t k_card_frames_in_flight = 32;

// These macros need a variable named ctx in scope, and text is a stream expression rather than a
// single string. SIZED leaves its parenthesis open after the height, so each message that uses it
// must continue with ")".
#define ENC_LOG(level, text) XVCU_LOG(ctx->logger, level, k_file, text)
#define POOL "PoolId = " << ctx->xrm_reserve_id
#define SIZED POOL << ", Encoder (" << ctx->width << ", " << ctx->height

// Rounds v up to a multiple of a by integer division, for non-negative v and positive a. A width
// of 1920 with a = 256 gives 2175 / 256 = 8, so 2048; a height of 1080 with a = 64 gives 1143 / 64
// = 17, so 1088.
int64_t align_up(int64_t v, int64_t a) { return (v + a - 1) / a * a; }

// The word functions from here on turn context values into the spellings written to the settings
// text. They cannot fail: a value without a case gets the default word, so a wrong number shows up
// as a valid but different setting. Here 0 shares the default with unknown values;
// xlnx_enc_validate_arguments keeps the mode within 0 to 3 before setup gets here.
const char* rate_control_word(int32_t v) {
  switch (v) {
    case 1: return "CBR";
    case 2: return "VBR";
    case 3: return "LOW_LATENCY";
    default: return "CONST_QP";
  }
}

const char* gop_word(int32_t v) {
  switch (v) {
    case 1: return "PYRAMIDAL_GOP";
    case 2: return "LOW_DELAY_P";
    case 3: return "LOW_DELAY_B";
    default: return "DEFAULT_GOP";
  }
}

const char* gdr_word(int32_t v) {
  switch (v) {
    case 1: return "GDR_VERTICAL";
    case 2: return "GDR_HORIZONTAL";
    default: return "DISABLE";
  }
}

// Mode 2 yields one setting made of two flags joined by a bar. It is the mode
// xlnx_enc_update_props forces when the lookahead runs without metric tuning.
const char* qp_mode_word(int32_t v) {
  switch (v) {
    case 1: return "AUTO_QP";
    case 2: return "LOAD_QP | RELATIVE_QP";
    default: return "UNIFORM_QP";
  }
}

const char* aspect_word(int32_t v) {
  switch (v) {
    case 1: return "ASPECT_RATIO_4_3";
    case 2: return "ASPECT_RATIO_16_9";
    case 3: return "ASPECT_RATIO_NONE";
    default: return "ASPECT_RATIO_AUTO";
  }
}

// Both BT.2020 variants share one word, since the settings text does not tell constant from
// non-constant luminance. A value without a case is written as unspecified.
const char* colour_word(uint32_t v) {
  switch (v) {
    case bt_709: return "COLOUR_DESC_BT_709";
    case bt_470_ntsc: return "COLOUR_DESC_BT_470_NTSC";
    case smpte_170m: return "COLOUR_DESC_BT_601_PAL";
    case smpte_240m: return "COLOUR_DESC_BT_601_NTSC";
    case bt_2020_ncl:
    case bt_2020_cl: return "COLOUR_DESC_BT_2020";
    case reserved: return "COLOUR_DESC_RESERVED";
    default: return "COLOUR_DESC_UNSPECIFIED";
  }
}

const char* h264_profile_word(uint32_t v) {
  switch (v) {
    case h264_main: return "AVC_MAIN";
    case h264_high: return "AVC_HIGH";
    case h264_high_10: return "AVC_HIGH10";
    case h264_high_10_intra: return "AVC_HIGH10_INTRA";
    case h264_422: return "AVC_HIGH_422";
    case h264_422_intra: return "AVC_HIGH_422_INTRA";
    default: return "AVC_BASELINE";
  }
}

// A level without a case becomes "1", the lowest one, and is not reported as an error. A new level
// therefore needs its own line here.
const char* h264_level_word(uint32_t v) {
  switch (v) {
    case h264_level_1_1: return "1.1";
    case h264_level_1_2: return "1.2";
    case h264_level_1_3: return "1.3";
    case h264_level_2: return "2";
    case h264_level_2_1: return "2.1";
    case h264_level_2_2: return "2.2";
    case h264_level_3: return "3";
    case h264_level_3_1: return "3.1";
    case h264_level_3_2: return "3.2";
    case h264_level_4: return "4";
    case h264_level_4_1: return "4.1";
    case h264_level_4_2: return "4.2";
    case h264_level_5: return "5";
    case h264_level_5_1: return "5.1";
    case h264_level_5_2: return "5.2";
    default: return "1";
  }
}

const char* hevc_profile_word(uint32_t v) {
  switch (v) {
    case hevc_main_intra: return "HEVC_MAIN_INTRA";
    case hevc_main_10: return "HEVC_MAIN10";
    case hevc_main_10_intra: return "HEVC_MAIN10_INTRA";
    case hevc_main_422: return "HEVC_MAIN_422";
    case hevc_main_422_10: return "HEVC_MAIN_422_10";
    case hevc_main_422_intra: return "HEVC_MAIN_422_10_INTRA";
    default: return "HEVC_MAIN";
  }
}

// As with H.264, an unlisted level falls back to "1"; the two codecs have separate enumerations,
// so the same number may mean different levels.
const char* hevc_level_word(uint32_t v) {
  switch (v) {
    case hevc_level_2: return "2";
    case hevc_level_2_1: return "2.1";
    case hevc_level_3: return "3";
    case hevc_level_3_1: return "3.1";
    case hevc_level_4: return "4";
    case hevc_level_4_1: return "4.1";
    case hevc_level_5: return "5";
    case hevc_level_5_1: return "5.1";
    default: return "1";
  }
}

// One text for both codecs; the HEVC form has a tier and a dependent-slice
// line and no entropy line.
void fill_options(mpsoc_vcu_enc_ctx_1* ctx, bool hevc) {
  if (ctx->logger.get_severity() == debug)
    ENC_LOG(debug, POOL << (hevc ? ", H265 codec, setting encoder parameters" : ", H264 codec, setting encoder parameters"));
  // The rate is kept as a fraction, for example "30000/1001", so non-integer rates lose nothing.
  // Two 32-bit numbers, the slash and the terminator need at most 22 characters.
  char rate[32];
  std::snprintf(rate, sizeof rate, "%u/%u", static_cast<uint32_t>(ctx->framerate.num),
                static_cast<uint32_t>(ctx->framerate.den));
  char slice_qp[16];
  // -1 is the one negative value validation admits; it leaves the slice QP to the encoder.
  if (ctx->slice_qp == -1)
    std::snprintf(slice_qp, sizeof slice_qp, "AUTO");
  else
    std::snprintf(slice_qp, sizeof slice_qp, "%d", ctx->slice_qp);
  const char* profile = hevc ? hevc_profile_word(ctx->profile) : h264_profile_word(ctx->profile);
  const char* level = hevc ? hevc_level_word(ctx->level) : h264_level_word(ctx->level);
  // The codec-specific lines start out empty and carry their own newline. A line the codec lacks
  // thus vanishes from the text without leaving a blank line at its "%s".
  char tier[32] = "";
  char dependent[40] = "";
  char entropy[40] = "";
  if (hevc) {
    std::snprintf(tier, sizeof tier, "Tier = %s\n", ctx->tier == 1 ? "HIGH_TIER" : "MAIN_TIER");
    std::snprintf(dependent, sizeof dependent, "DependentSlice = %s\n", ctx->dependent_slice == 1 ? "TRUE" : "FALSE");
  } else {
    std::snprintf(entropy, sizeof entropy, "EntropyMode = %s\n", ctx->entropy_mode == 0 ? "MODE_CAVLC" : "MODE_CABAC");
  }
  // The arguments must stay in the order of the placeholders, since the text is built by position.
  // Both bit rates are divided by 1000 with the remainder dropped, so 5000000 is written as 5000
  // and 999 as 0. snprintf cuts the text at the size of enc_options and still terminates it.
  std::snprintf(ctx->enc_options, sizeof ctx->enc_options,
                "[INPUT]\n"
                "Width = %d\n"
                "Height = %d\n"
                "[RATE_CONTROL]\n"
                "RateCtrlMode = %s\n"
                "FrameRate = %s\n"
                "BitRate = %" PRId64 "\n"
                "MaxBitRate = %" PRId64 "\n"
                "SliceQP = %s\n"
                "MaxQP = %d\n"
                "MinQP = %d\n"
                "CPBSize = %f\n"
                "InitialDelay = %f\n"
                "[GOP]\n"
                "GopCtrlMode = %s\n"
                "Gop.GdrMode = %s\n"
                "Gop.Length = %d\n"
                "Gop.NumB = %d\n"
                "Gop.FreqIDR = %d\n"
                "[SETTINGS]\n"
                "Profile = %s\n"
                "Level = %s\n"
                "%s"
                "ChromaMode = CHROMA_4_2_0\n"
                "BitDepth = %d\n"
                "NumSlices = %d\n"
                "QPCtrlMode = %s\n"
                "SliceSize = %d\n"
                "%s"
                "EnableFillerData = %s\n"
                "AspectRatio = %s\n"
                "ColourDescription = %s\n"
                "ScalingList = %s\n"
                "%s"
                "LoopFilter = %s\n"
                "ConstrainedIntraPred = %s\n"
                "LambdaCtrlMode = %s\n"
                "CacheLevel2 = %s\n"
                "NumCore = %d\n",
                ctx->width, ctx->height, rate_control_word(ctx->control_rate), rate, ctx->bit_rate / 1000,
                ctx->max_bitrate / 1000, slice_qp, ctx->max_qp, ctx->min_qp, ctx->cpb_size, ctx->initial_delay,
                gop_word(ctx->gop_mode), gdr_word(ctx->gdr_mode), ctx->gop_size, ctx->b_frames, ctx->periodicity_idr,
                profile, level, tier, ctx->bitdepth, ctx->num_slices, qp_mode_word(ctx->qp_mode), ctx->slice_size,
                dependent, ctx->filler_data == 1 ? "ENABLE" : "DISABLE", aspect_word(ctx->aspect_ratio),
                colour_word(ctx->colorspace), ctx->scaling_list == 1 ? "DEFAULT" : "FLAT", entropy,
                ctx->loop_filter == 0 ? "DISABLE" : "ENABLE", ctx->constrained_intra_pred == 1 ? "ENABLE" : "DISABLE",
                ctx->lambda_file ? "LOAD_LDA" : "DEFAULT_LDA", ctx->prefetch_buffer == 0 ? "DISABLE" : "ENABLE",
                ctx->cores);
  // The HEVC text is logged whenever info is admitted, the H.264 text only at debug.
  if (hevc || ctx->logger.get_severity() == debug)
    ENC_LOG(info, SIZED << (hevc ? ")  HEVC Parameters:" : ")  H264 Parameters:") << "\n" << ctx->enc_options);
}

// Describes the encoder to request_load, which works out from the session's properties how much of
// an encoder unit to ask for.
const xvcu_frame::binding_kind k_encoder_binding = {k_enc_plugin, "ENCODER", "xrmU30EncPlugin", 0, true, false};

// Works out the load for the given properties, allocates two units for it and writes the device,
// unit and channel into enc_props. The size, format, rate and parameters must be filled in before
// the call, and the session can be created only after it. On failure no unit is held and the
// caller runs release_setup for the rest.
int32_t allocate_xrm_enc_cu(mpsoc_vcu_enc_ctx_1* ctx, XmaEncoderProperties* enc_props) {
  int32_t load = 0;
  xvcu_frame::bind_result bound =
      xvcu_frame::request_load(k_encoder_binding, ctx->xmr_plugin_path, enc_props, ctx->xrm_ctx, &load);
  // Each step of the load request that can fail has its own message and error code, so a caller
  // can tell a plug-in that would not open from one without the needed symbol.
  switch (bound.step) {
    case xvcu_frame::bind_step::ok:
      break;
    case xvcu_frame::bind_step::converter_open:
      ENC_LOG(error, POOL << ", Cannot open xvcu_encoder XRM Plugin with file:  " << ctx->xmr_plugin_path);
      return xvcu_err_enc_plugin_xrm_file;
    case xvcu_frame::bind_step::converter_symbol:
      ENC_LOG(error, POOL << ", Cannot find XMA symbol converter: convertXmaPropsToJson");
      return xvcu_err_enc_xma_sym_json;
    case xvcu_frame::bind_step::plugin_call:
      ENC_LOG(error, SIZED << ")  XRM Plugin call to convertXmaPropsToJson failed");
      return xvcu_err_enc_xrm_convert_json;
    default:  // an answer without a load: no units can be asked for
      ENC_LOG(error, POOL << ", Cannot allocate FPGA CU resources from reserve status = " << -1);
      return xvcu_err_enc_xrm_cu;
  }
  // A load that cannot be expressed as a request ends with the same code as an answer without a
  // load, before any unit is asked for.
  if (!xvcu_frame::load_fits_request(load)) {
    ENC_LOG(error, POOL << ", Cannot allocate FPGA CU resources from reserve status = " << -1);
    return xvcu_err_enc_xrm_cu;
  }
  auto props = std::make_unique<xrmCuListPropertyV2>();
  std::memset(props.get(), 0, sizeof *props);
  std::memset(&ctx->encode_cu_list_res, 0, sizeof ctx->encode_cu_list_res);
  // The order of the two requests matters, because the answers are read by the same index below:
  // entry 0 gives the device, entry 1 gives the unit index and the channel.
  props->cuNum = 2;
  xvcu_frame::fill_unit(props->cuProps[0], "encoder", "ENCODER_MPSOC", load, ctx->xrm_reserve_id);
  // The kernel entry asks for a whole unit's load, whereas the encoder entry above asks only for
  // the load computed for this stream.
  xvcu_frame::fill_unit(props->cuProps[1], "kernel_vcu_encoder", "", xvcu_frame::whole_unit_load, ctx->xrm_reserve_id);
  if (ctx->logger.get_severity() == debug) {
    ENC_LOG(info, POOL << ", xrmCuListProperty.cuProps[0].requestLoad = " << props->cuProps[0].requestLoad);
    ENC_LOG(info, POOL << ", xrmCuListProperty.cuProps[1].requestLoad = " << props->cuProps[1].requestLoad);
  }
  int32_t status = xrmCuListAllocV2(ctx->xrm_ctx, props.get(), &ctx->encode_cu_list_res);
  if (status != XRM_SUCCESS) {
    ENC_LOG(error, POOL << ", Cannot allocate FPGA CU resources from reserve status = " << status);
    return xvcu_err_enc_xrm_cu;
  }
  // Set only once the allocation has succeeded; release_setup and xvcu_encode_close give the units
  // back only while this flag is 1.
  ctx->encode_res_inuse = 1;
  // Borrows the characters of the context's string, so xma_plugin_path must not change while
  // enc_props is in use.
  enc_props->plugin_lib = ctx->xma_plugin_path.c_str();
  enc_props->dev_index = ctx->encode_cu_list_res.cuResources[0].deviceId;
  enc_props->ddr_bank_index = -1;
  enc_props->cu_index = ctx->encode_cu_list_res.cuResources[1].cuId;
  enc_props->channel_id = ctx->encode_cu_list_res.cuResources[1].channelId;
  ENC_LOG(debug, "");
  ENC_LOG(debug, POOL << ", enc_props->plugin_lib             = " << enc_props->plugin_lib);
  ENC_LOG(debug, POOL << ", enc_props->dev_index              = " << enc_props->dev_index);
  ENC_LOG(debug, POOL << ", enc_props->ddr_bank_index         = " << enc_props->ddr_bank_index);
  ENC_LOG(debug, POOL << ", enc_props->cu_index               = " << enc_props->cu_index);
  ENC_LOG(debug, POOL << ", enc_props->channel_id             = " << enc_props->channel_id);
  ENC_LOG(debug, "");
  return 0;
}

// What a failed set-up had acquired, given back newest first.
void release_setup(mpsoc_vcu_enc_ctx_1* ctx) {
  // The units go back while the XRM context still exists, because the release call needs it.
  // Clearing the flag, the lookahead pointer and the context pointer makes a second run of this
  // function do nothing.
  if (ctx->encode_res_inuse == 1) {
    if (!xrmCuListReleaseV2(ctx->xrm_ctx, &ctx->encode_cu_list_res))
      ENC_LOG(error, "Encoder close fails to release XRM encode CU resources, return = " << 0);
    ctx->encode_res_inuse = 0;
  }
  deinit_la(ctx);
  if (ctx->xrm_ctx != nullptr) {
    int32_t status = xrmDestroyContext(ctx->xrm_ctx);
    if (status != 0) ENC_LOG(error, "Encoder close fails to destroy XRM context, return = " << status);
    ctx->xrm_ctx = nullptr;
  }
}

// Any depth other than 8 selects the packed 10-bit format, so the caller must make sure the depth
// is one of the two.
XmaFormatType card_format(int32_t bitdepth) {
  return bitdepth == 8 ? XMA_VCU_NV12_FMT_TYPE : XMA_VCU_NV12_10LE32_FMT_TYPE;
}

bool has_device_buffer(const XmaFrame* frame) {
  return frame->data[0].buffer_type == XMA_DEVICE_BUFFER_TYPE && frame->data[0].buffer != nullptr;
}

// Gives one reference on a device buffer back to its pool. Host buffers and empty frames are left
// alone, so it can be called for either kind of frame.
void give_back_device_buffer(XmaFrame* frame) {
  if (has_device_buffer(frame)) xvbm_buffer_pool_entry_free(frame->data[0].buffer);
}

// Wraps a host picture in an XMA frame without copying: the planes still belong to vid_buffer and
// must stay valid while the frame is in use. The caller sets the timestamp afterwards, as the
// memset clears it.
void xma_frame_from_vidframe(xvcu_video_buffer* vid_buffer, XmaFrame* xma_frame) {
  std::memset(xma_frame, 0, sizeof *xma_frame);
  xma_frame->frame_props.format = card_format(vid_buffer->info.bits_component);
  xma_frame->frame_props.width = vid_buffer->info.width;
  xma_frame->frame_props.height = vid_buffer->info.height;
  xma_frame->frame_props.linesize[0] = vid_buffer->linesize[0];
  xma_frame->frame_props.linesize[1] = vid_buffer->linesize[1];
  xma_frame->frame_props.bits_per_pixel = vid_buffer->info.bits_component;
  int32_t planes = xvcu_fmt_planes(vid_buffer->info.format);
  // Bounded by the plane count of the format and by the size of the data array, so a format with
  // more planes than XMA allows cannot write past its end.
  for (int32_t i = 0; i < planes && i < XMA_MAX_PLANES; ++i) {
    xma_frame->data[i].refcount = 1;
    xma_frame->data[i].buffer_type = XMA_HOST_BUFFER_TYPE;
    xma_frame->data[i].buffer = vid_buffer->data[i];
    // Marks the memory as borrowed, so that the frame is not taken for its owner.
    xma_frame->data[i].is_clone = 1;
    xma_frame->data[i].xma_device_buf = nullptr;
  }
}

}  // namespace

// Records an input time twice: pts_queue hands times out in input order as decode timestamps,
// while pts_inflight lets the time the card returns be matched to the full 64-bit value. The
// result tells which of the first two times this call set, so that xvcu_encode_take_back_pts can
// undo exactly that.
xvcu_recorded_pts xvcu_encode_record_pts(mpsoc_vcu_enc_ctx_1* ctx, int64_t pts) {
  // Both queues grow first, so that running out of memory records nothing.
  ctx->pts_queue.push_back(static_cast<uint64_t>(pts));
  try {
    ctx->pts_inflight.push_back({pts, ctx->frames_recorded});
  } catch (...) {
    ctx->pts_queue.pop_back();
    throw;
  }
  // A frame further behind the newest one than the card's pipeline and the
  // lookahead hold had its unit dropped by the card: its time goes, so that
  // the search stays short and no stale time matches a later unit.
  const uint64_t limit = k_card_frames_in_flight + static_cast<uint64_t>(std::max(ctx->lookahead_depth, 0));
  while (ctx->frames_recorded - ctx->pts_inflight.front().frame > limit) ctx->pts_inflight.pop_front();
  // Raised only after the trimming, so during the loop the counter still equals the number of the
  // frame just added. That entry has distance 0 and stops the loop, which therefore never empties
  // the queue. With a lookahead depth of 20 the limit is 52: recording frame 60 drops frames up to
  // 7 and keeps frame 8.
  ++ctx->frames_recorded;
  xvcu_recorded_pts r;
  // The first two times are kept apart from the queues because their difference is the frame
  // spacing from which xvcu_encode_prepare_out_timestamp extrapolates backwards.
  if (!ctx->pts_0_set) {
    ctx->pts_0 = pts;
    ctx->pts_0_set = r.set_0 = true;
  } else if (!ctx->pts_1_set) {
    ctx->pts_1 = pts;
    ctx->pts_1_set = r.set_1 = true;
  }
  return r;
}

// Undoes the latest xvcu_encode_record_pts after its frame was refused. It removes from the back
// of the queues, so it must run before another frame is recorded. Old entries which that recording
// trimmed do not come back.
void xvcu_encode_take_back_pts(mpsoc_vcu_enc_ctx_1* ctx, const xvcu_recorded_pts& r) {
  if (!ctx->pts_queue.empty()) ctx->pts_queue.pop_back();
  // Only the newest recording may be removed: with frames_recorded at 5 the last entry must be
  // frame 4. Lowering the counter lets the next frame reuse that number.
  if (!ctx->pts_inflight.empty() && ctx->pts_inflight.back().frame + 1 == ctx->frames_recorded) {
    ctx->pts_inflight.pop_back();
    --ctx->frames_recorded;
  }
  if (r.set_0) {
    ctx->pts_0 = 0;
    ctx->pts_0_set = false;
  }
  if (r.set_1) {
    ctx->pts_1 = 0;
    ctx->pts_1_set = false;
  }
}

namespace {

// Completes a unit whose size receive has already set. The data pointer refers to the session's
// one receive buffer, so the caller must use or copy the bytes before the next call that receives.
void fill_output(mpsoc_vcu_enc_ctx_1* ctx, xvcu_nal* nal) {
  nal->data = static_cast<uint8_t*>(ctx->xma_nal_data.data.buffer);
  // The time is matched before the decode timestamp is derived, since the latter falls back on it.
  nal->pts = xvcu_encode_take_inflight_pts(ctx, ctx->xma_nal_data.pts);
  nal->dts = nal->pts;  // kept when no decode timestamp can be derived
  xvcu_encode_prepare_out_timestamp(ctx, &nal->dts);
  // A unit may not be decoded later than it is shown: a derived decode time of 80 for a
  // presentation time of 40 is lowered to 40.
  if (nal->dts > nal->pts) nal->dts = nal->pts;
  nal->is_key_frame = ctx->codec_id == h264_codec ? xvcu_encode_is_h264_idr(nal->data, nal->size)
                                                  : xvcu_encode_is_hevc_idr(nal->data, nal->size);
}

// One receive from the card. A size beyond the receive buffer is a failure
// (the bytes cannot be there).
int32_t receive(mpsoc_vcu_enc_ctx_1* ctx, xvcu_nal* nal) {
  ENC_LOG(debug, SIZED << ")  call to xma_enc_session_recv_data");
  int32_t status = xma_enc_session_recv_data(ctx->enc_session, &ctx->xma_nal_data, &nal->size);
  // The size is checked whatever the status says, so after this function it lies between 0 and the
  // size of the buffer. Both the key-frame scan and the caller read that many bytes.
  if (nal->size < 0 || nal->size > ctx->xma_nal_data.alloc_size) {
    ENC_LOG(error, SIZED << ")  call to xma_enc_session_recv_data gave " << nal->size
                         << " bytes for a buffer of " << ctx->xma_nal_data.alloc_size);
    nal->size = 0;
    return XMA_ERROR;
  }
  return status;
}

// Sends one frame that the lookahead handed out and gives the frame back to
// it. The reference that a device frame carries for the card comes back to
// its pool when the card refuses the frame.
int32_t send_la_frame(mpsoc_vcu_enc_ctx_1* ctx, XmaFrame* la_frame) {
  ENC_LOG(debug, SIZED << ")  call to xma_enc_session_send_frame");
  int32_t status = XMA_ERROR;
  try {
    status = xma_enc_session_send_frame(ctx->enc_session, la_frame);
  } catch (...) {
    // The frame goes back to the lookahead whatever happens to the call.
    xlnx_la_release_frame(ctx->look_ahead, la_frame);
    throw;
  }
  // "Send more data" also means the card took the frame, so only other answers return the device
  // reference. This has to happen before the release below, after which the frame belongs to the
  // lookahead again.
  if (status != XMA_SUCCESS && status != XMA_SEND_MORE_DATA) give_back_device_buffer(la_frame);
  xlnx_la_release_frame(ctx->look_ahead, la_frame);
  return status;
}

// Sends the end-of-stream frame and polls until one unit arrives or nothing more comes. Both
// endings return 0, so the caller tells them apart by nal->size: positive for a unit, 0 for the
// end. One call yields at most one unit.
int32_t flush_loop(mpsoc_vcu_enc_ctx_1* ctx, xvcu_nal* nal) {
  // Starting from "flush again" makes the first pass of each call send the end frame, also when an
  // earlier call has already done so.
  int32_t send_status = XMA_FLUSH_AGAIN;
  int32_t waits = 0;
  while (true) {
    ENC_LOG(error, POOL << "Flushing");
    // "Need more data" for the end frame means it was not taken yet.
    if (send_status == XMA_FLUSH_AGAIN || send_status == XMA_SEND_MORE_DATA) {
      ctx->xma_flush_frame.is_last_frame = 1;
      ctx->xma_flush_frame.pts = UINT64_MAX;
      ctx->xma_flush_frame.data[0].buffer = nullptr;
      send_status = xma_enc_session_send_frame(ctx->enc_session, &ctx->xma_flush_frame);
      if (send_status == XMA_SUCCESS) ctx->sent_flush = true;
    }
    int32_t recv_status = receive(ctx, nal);
    if (recv_status == XMA_SUCCESS && nal->size > 0) {
      fill_output(ctx, nal);
      return 0;
    }
    nal->size = 0;
    // Success without bytes and "try again" both mean waiting; any other status ends the flush
    // with an empty unit.
    if (recv_status != XMA_SUCCESS && recv_status != XMA_TRY_AGAIN) break;
    // The counter is local, so each call has its full allowance. It sleeps 2000 times, about two
    // seconds at least, and gives up on the next empty answer.
    if (++waits > k_flush_retries) {
      ENC_LOG(error, SIZED << ")  flush gave up after " << k_flush_retries << " attempts");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

}  // namespace

// Tells how many units must get a decode time before the first input time, so that reordered
// frames are decoded early enough. The pyramid takes the smallest depth with 2^depth >= b_frames +
// 1: 3 B frames give 2, 5 and 7 give 3, and 15 give 4. The default GOP needs 1 as soon as it has B
// frames.
int32_t xvcu_encode_reorder_depth(int32_t gop_mode, int32_t b_frames) {
  if (b_frames <= 0) return 0;
  if (gop_mode == 0) return 1;
  if (gop_mode == 1) {
    int32_t depth = 0;
    while ((int64_t{1} << depth) < static_cast<int64_t>(b_frames) + 1) ++depth;
    return depth;
  }
  return 0;  // the low-delay GOPs do not reorder
}

// Loads one image onto devices 0 to device_count - 1. There is no session yet and thus no session
// logger, so failures go to stderr.
int32_t xvcu_load_firmware(char* firmware_path, uint32_t device_count) {
  // The parameter array below has 16 entries, so a larger count must be turned away before the
  // loop fills it.
  if (device_count > 16) {
    std::fprintf(stderr, "xvcu_load_firmware - invalid device_count\n");
    return xvcu_err_xvcu_invalid_device;
  }
  XmaXclbinParameter params[16];
  for (uint32_t i = 0; i < device_count; ++i) {
    params[i].xclbin_name = firmware_path;
    params[i].device_id = static_cast<int32_t>(i);
  }
  if (xvcu_xma_initialize(params, static_cast<int32_t>(device_count), 0) == 0) return 0;
  std::fprintf(stderr, "xvcu_load_firmware - xvcu_xma_initialize failure\n");
  return xvcu_err_xvcu_xma_initialize;
}

// Checks ranges only and changes nothing in the context; the first value out of range is logged
// and ends the check with -1. It runs before xlnx_enc_update_props, so values meaning "choose for
// me", such as -1 for the IDR period, must still pass.
int32_t xlnx_enc_validate_arguments(mpsoc_vcu_enc_ctx_1* ctx) {
  // The value is a template parameter so that fields of different types can share the helper. It
  // captures ctx because the log macro uses that name.
  auto fail = [ctx](const char* text, auto value) {
    ENC_LOG(error, POOL << text << value);
    return -1;
  };
  if (ctx->gop_size < 0 || ctx->gop_size > 1000) return fail(", Invalid intra period ", ctx->gop_size);
  if (ctx->control_rate < 0 || ctx->control_rate > 3) return fail(", Invalid rate control mode ", ctx->control_rate);
  if (ctx->max_bitrate < 1 || ctx->max_bitrate > 35000000) return fail(", Invalid max btirate ", ctx->max_bitrate);
  if (ctx->slice_qp < -1 || ctx->slice_qp > 51) return fail(", Invalid slice qp ", ctx->slice_qp);
  if (ctx->min_qp < 0 || ctx->min_qp > 51) return fail(", Invalid min qp ", ctx->min_qp);
  if (ctx->max_qp < 0 || ctx->max_qp > 51) return fail(", Invalid max qp ", ctx->max_qp);
  if (ctx->qp_mode < 0 || ctx->qp_mode > 2) return fail(", Invalid qp mode ", ctx->qp_mode);
  if (ctx->periodicity_idr < -1) return fail(", Invalid IDR period ", ctx->periodicity_idr);
  const int32_t b = ctx->b_frames;
  // The default GOP takes up to 4 B frames and lets -1 through, to be resolved later. The pyramid
  // admits only 3, 5, 7 or 15, so it needs an explicit number.
  if ((ctx->gop_mode == 0 && b > 4) || (ctx->gop_mode == 1 && b != 3 && b != 5 && b != 7 && b != 15)) {
    ENC_LOG(error, POOL << ", Invalid number of B frames " << b << " for GOP mode " << ctx->gop_mode);
    return -1;
  }
  if (ctx->aspect_ratio < 0 || ctx->aspect_ratio > 3) return fail(", Invalid aspect ratio ", ctx->aspect_ratio);
  if (ctx->scaling_list != 0 && ctx->scaling_list != 1) return fail(", Invalid scaling list value ", ctx->scaling_list);
  if (ctx->lookahead_depth < 0 || ctx->lookahead_depth > 20) return fail(", Invalid LA depth ", ctx->lookahead_depth);
  if (ctx->temporal_aq != 0 && ctx->temporal_aq != 1) return fail(", Invalid temporal aq value ", ctx->temporal_aq);
  if (ctx->spatial_aq != 0 && ctx->spatial_aq != 1) return fail(", Invalid spatial aq value ", ctx->spatial_aq);
  if (ctx->spatial_aq_gain < 0 || ctx->spatial_aq_gain > 100) return fail(", Invalid spatial aq gain ", ctx->spatial_aq_gain);
  if (ctx->cores < 0 || ctx->cores > 4) return fail(", Invalid number of cores ", ctx->cores);
  if (ctx->tune_metrics != 0 && ctx->tune_metrics != 1) return fail(", Invalid value for Tune metrics ", ctx->tune_metrics);
  return 0;
}

// Resolves automatic values and settings that depend on each other, writing the results back into
// the context. The settings text, the lookahead and the encoder properties are all built from
// those results, so it must run before them. A return of -1 may leave some fields already changed.
int32_t xlnx_enc_update_props(mpsoc_vcu_enc_ctx_1* ctx) {
  // Constant bit rate with a depth of at least 2 turns on the custom rate control, which setup
  // passes on as rc_mode and init_la hands to the lookahead.
  if (ctx->control_rate == 1 && ctx->lookahead_depth > 1) ctx->rate_control_mode = 1;
  // The lookahead may not reach past a GOP or an IDR period: depth 20 with a GOP of 10 is refused.
  // A period of -1 is exempt, as it is replaced by the GOP size further down.
  if (ctx->gop_size < ctx->lookahead_depth ||
      (ctx->periodicity_idr >= 0 && ctx->periodicity_idr < ctx->lookahead_depth)) {
    ENC_LOG(error, POOL << ", LA Depth (" << ctx->lookahead_depth << ") cannot be more than GOP size (" << ctx->gop_size
                        << ") or IDR period (" << ctx->periodicity_idr << ")");
    return -1;
  }
  // Width and height have separate limits, so a portrait picture of 2160x3840 is refused although
  // its area fits. The product is formed in 64 bits to avoid overflow.
  if (ctx->width > 3840 || ctx->height > 2160 || static_cast<int64_t>(ctx->width) * ctx->height > 8294400) {
    ENC_LOG(error, POOL << ", Input resolution " << ctx->width << "x" << ctx->height
                        << " exceeds maximum supported resolution " << 3840 << "x" << 2160);
    return -1;
  }
  // Dynamic GOP picks the number of B frames itself, so that number must have been left at -1. It
  // also needs lookahead: a depth of 0 is raised to 5, while an explicit 1 to 4 is an error rather
  // than being changed silently.
  if (ctx->dynamic_gop != 0) {
    if (ctx->b_frames != -1) {
      ENC_LOG(error, POOL << ", B-Frames set as " << ctx->b_frames
                          << ", but dynamic GOP is enabled! Dynamic GOP cannot be enabled");
      return -1;
    }
    if (ctx->lookahead_depth == 0) {
      ctx->lookahead_depth = 5;
      ENC_LOG(warn, POOL << ", Dynamic gop enabled, setting lookahead depth to " << 5);
    } else if (ctx->lookahead_depth < 5) {
      ENC_LOG(error, POOL << ", Dynamic GOP enabled, but lookahead depth is " << ctx->lookahead_depth
                          << "! Lookahead depth must be at least " << 5 << " to run dynamic GOP!");
      return -1;
    }
  }
  // From here on the number of B frames is not -1. init_la converts it to unsigned, where -1 would
  // become 4294967295.
  if (ctx->b_frames == -1) ctx->b_frames = ctx->dynamic_gop != 0 ? 2 : 0;
  // Both dimensions must be at least 64 and a multiple of 4: a width of 1366 leaves 2 and is
  // refused, while 1080 is accepted as a height.
  if (ctx->width < 64 || ctx->width % 4 != 0) {
    ENC_LOG(error, POOL << ", Unsupported width " << ctx->width);
    return -1;
  }
  if (ctx->height < 64 || ctx->height % 4 != 0) {
    ENC_LOG(error, POOL << ", Unsupported height " << ctx->height);
    return -1;
  }
  // With lookahead the QP values are loaded per frame, so a QP mode chosen by the caller is
  // overwritten. Without it, or when tuning for metrics, both adaptive quantisation modes are
  // switched off.
  if (ctx->lookahead_depth > 0 && ctx->tune_metrics == 0) {
    ENC_LOG(warn, POOL << ", Setting qp mode to 2, as the lookahead params are set");
    ctx->qp_mode = 2;
  } else {
    ctx->temporal_aq = 0;
    ctx->spatial_aq = 0;
  }
  // A minimum QP of 0 counts as not set and becomes 20 with lookahead; any other value is kept.
  if (ctx->lookahead_depth > 0 && ctx->min_qp == 0) ctx->min_qp = 20;
  // Comes after the lookahead rules so that metric tuning has the last word: a flat scaling list
  // and a uniform QP.
  if (ctx->tune_metrics != 0) {
    ctx->scaling_list = 0;
    ctx->qp_mode = 0;
  }
  if (ctx->periodicity_idr == -1 && ctx->gop_size > 0) {
    ctx->periodicity_idr = ctx->gop_size;
    ENC_LOG(warn, POOL << ", Setting IDR period to GOP size");
  }
  return 0;
}

void fill_options_file_h264(mpsoc_vcu_enc_ctx_1* ctx) { fill_options(ctx, false); }
void fill_options_file_hevc(mpsoc_vcu_enc_ctx_1* ctx) { fill_options(ctx, true); }

// Translates the context into the lookahead's configuration and creates it. It expects values
// already settled by xlnx_enc_update_props. The caller owns the result through ctx->look_ahead and
// ends it with deinit_la.
int32_t init_la(mpsoc_vcu_enc_ctx_1* ctx) {
  xlnx_la_cfg_t cfg;
  std::memset(&cfg, 0, sizeof cfg);
  cfg.width = ctx->width;
  cfg.height = ctx->height;
  // Rows are padded to a multiple of 256, so a 1920 wide picture has a stride of 2048.
  cfg.stride = static_cast<int32_t>(align_up(ctx->width, 256));
  cfg.bits_per_pixel = ctx->bitdepth;
  // A GOP size of 0 is valid for the encoder, but the lookahead is given 120 in its place.
  cfg.gop_size = ctx->gop_size > 0 ? ctx->gop_size : 120;
  cfg.is_force_xrm = ctx->is_force_xrm;
  cfg.xrm_reserve_id = ctx->xrm_reserve_id;
  cfg.lookahead_depth = static_cast<uint32_t>(ctx->lookahead_depth);
  cfg.spatial_aq_mode = static_cast<uint32_t>(ctx->spatial_aq);
  cfg.temporal_aq_mode = static_cast<uint32_t>(ctx->temporal_aq);
  cfg.rate_control_mode = static_cast<uint32_t>(ctx->rate_control_mode);
  cfg.spatial_aq_gain = static_cast<uint32_t>(ctx->spatial_aq_gain);
  cfg.b_frames = static_cast<uint32_t>(ctx->b_frames);
  cfg.dynamic_gop = ctx->dynamic_gop;
  cfg.framerate.numerator = ctx->framerate.num;
  cfg.framerate.denominator = ctx->framerate.den;
  cfg.codec_type = ctx->codec_id == h264_codec ? EXlnxAvc : EXlnxHevc;
  cfg.latency_logging = ctx->latency_logging;
  // The pixel format decides both the frame format and whether input frames already live on the
  // card. Only the card's own format follows the bit depth; a format without a case keeps the
  // zeros from the memset.
  switch (ctx->pix_fmt) {
    case yuv_nv12:
      cfg.fmt_type = XMA_VCU_NV12_FMT_TYPE;
      cfg.enableHwInBuf = 0;
      break;
    case yuv_xvcu_nv12:
      cfg.fmt_type = card_format(ctx->bitdepth);
      cfg.enableHwInBuf = 1;
      break;
    case yuv_420p:
      cfg.fmt_type = XMA_YUV420_FMT_TYPE;
      cfg.enableHwInBuf = 0;
      break;
    default:
      break;
  }
  ctx->look_ahead = create_xlnx_la(&cfg);
  if (ctx->look_ahead == nullptr) {
    ENC_LOG(error, "Encoder call to create_xlnx_la failed");
    return xvcu_err_enc_lookahead_create;
  }
  return 0;
}

// May be called at any time and repeatedly, since the pointer is cleared after the lookahead is
// destroyed.
void deinit_la(mpsoc_vcu_enc_ctx_1* ctx) {
  if (ctx->look_ahead != nullptr) {
    destroy_xlnx_la(ctx->look_ahead);
    ctx->look_ahead = nullptr;
  }
}

namespace {

// Checks and adjusts the settings, then acquires the XRM context, the device, the lookahead, the
// units and the encoder session, in that order. Failures before the context exists return at once;
// later ones go through release_setup first. Exceptions are left to xvcu_encode_init.
int32_t setup(mpsoc_vcu_enc_ctx_1* ctx) {
  ENC_LOG(debug, SIZED << ")  initialization");
  if (xlnx_enc_validate_arguments(ctx) != 0) return -1;
  if (xlnx_enc_update_props(ctx) != 0) return -1;
  if (xvcu_merge_path(ctx->xma_plugin_path, k_enc_plugin) == static_cast<size_t>(-1)) {
    ENC_LOG(error, POOL << ", Cannot load XMA encoder plugin: " << ctx->xma_plugin_path);
    return xvcu_err_enc_xma_plugin;
  }
  if (xvcu_merge_path(ctx->xmr_plugin_path, k_json_plugin) == static_cast<size_t>(-1)) {
    ENC_LOG(error, POOL << ", Cannot load XMR properties to JSON plugin: " << ctx->xmr_plugin_path);
    return xvcu_err_enc_xmr_json_plugin;
  }
  if (ctx->codec_id == h264_codec)
    fill_options_file_h264(ctx);
  else if (ctx->codec_id == hevc_codec)
    fill_options_file_hevc(ctx);
  else
    return xvcu_err_enc_codec_id;
  // The reservation tells which device and image to use, so without its number the steps below
  // have nothing to query.
  if (ctx->xrm_reserve_id < 0) {
    ENC_LOG(error, SIZED << ")  initialization with undefined xrm_reserve_id not unsupported");
    return xvcu_err_enc_invalid_xrm_reserve_id;
  }
  // A new initialisation starts from no recorded timestamps.
  ctx->pts_queue.clear();
  // The queue and the counter must be reset together, because trimming subtracts the frame number
  // of an entry from the counter.
  ctx->pts_inflight.clear();
  ctx->frames_recorded = 0;
  // Cleared before anything can fail, so that release_setup does not give back units this set-up
  // never got.
  ctx->encode_res_inuse = 0;
  ctx->xrm_ctx = xrmCreateContext(1);
  if (ctx->xrm_ctx == nullptr) {
    ENC_LOG(error, SIZED << ")  Initialization create local XRM context with call to xrmCreateContext failed");
    return xvcu_err_enc_xmr_context;
  }
  auto pool = std::make_unique<xrmCuPoolResource>();
  std::memset(pool.get(), 0, sizeof *pool);
  if (xrmReservationQuery(ctx->xrm_ctx, static_cast<uint64_t>(static_cast<int64_t>(ctx->xrm_reserve_id)), pool.get()) !=
      XRM_SUCCESS) {
    ENC_LOG(error, POOL << ", Fail to query allocated cu list xrmReservationQuery");
    release_setup(ctx);
    return xvcu_err_enc_xmr_reservation;
  }
  // The name is used as a C string right after this, so its last byte is forced to zero in case
  // the answer filled the whole field.
  pool->cuResources[0].xclbinFileName[XRM_MAX_PATH_NAME_LEN - 1] = '\0';
  XmaXclbinParameter image;
  image.xclbin_name = pool->cuResources[0].xclbinFileName;
  image.device_id = pool->cuResources[0].deviceId;
  int32_t started = xvcu_xma_initialize(&image, 1, ctx->xrm_reserve_id);
  if (started != 0) {
    ENC_LOG(error, SIZED << ")  initialization call to xvcu_xma_initialize failed: " << started);
    release_setup(ctx);
    return xvcu_err_enc_xma_initialization;
  }
  // The lookahead is created before the encoder because the choice of hw_in_buf below asks whether
  // it runs in pass-through.
  if (int32_t status = init_la(ctx); status != 0) {
    release_setup(ctx);
    return status;
  }

  XmaEncoderProperties props;
  std::memset(&props, 0, sizeof props);
  props.hwencoder_type = XMA_MULTI_ENCODER_TYPE;
  std::snprintf(props.hwvendor_string, MAX_XMA_NAME, "%s", "MPSoC");
  props.format = card_format(ctx->bitdepth);
  props.bits_per_pixel = ctx->bitdepth;
  props.width = ctx->width;
  props.height = ctx->height;
  props.framerate.numerator = ctx->framerate.num;
  props.framerate.denominator = ctx->framerate.den;
  switch (ctx->rate_control_mode) {
    case 0:
      props.rc_mode = 0;
      ENC_LOG(debug, SIZED << ")  initialization, custom Rate Control Mode is Disabled");
      break;
    case 1:
      props.rc_mode = 1;
      ENC_LOG(debug, SIZED << ")  initialization, custom Rate Control Mode is Enabled with LA Depth = "
                           << ctx->lookahead_depth);
      break;
    default:
      props.rc_mode = 0;
      ENC_LOG(debug, SIZED << ")  initialization, Rate Control Mode is default");
      break;
  }

  // The values are read while the session is created; these variables
  // outlive that call.
  char* options = ctx->enc_options;
  // The encoder reads device buffers when the input is already on the card or when the lookahead
  // filter runs. Host NV12 input with a pass-through lookahead gives 0; the same input with an
  // active filter gives 1.
  uint32_t hw_in_buf =
      (ctx->pix_fmt == yuv_xvcu_nv12 || xlnx_la_in_bypass_mode(ctx->look_ahead) == 0) ? 1u : 0u;
  // Counts the entries actually written, so a skipped optional parameter leaves no gap in the
  // list.
  uint32_t count = 0;
  // The first argument only selects the name; the position in enc_params comes from the counter.
  // value is the address of the variable, which for strings means the address of a char pointer
  // and not the characters themselves.
  auto add = [&](xvcu_xma_encode_param which, XmaDataType type, size_t length, void* value) {
    XmaParameter& p = ctx->enc_params[count++];
    p.name = const_cast<char*>(ctx->enc_params_name[which]);
    p.type = type;
    p.length = length;
    p.value = value;
  };
  // enc_options is an array inside the context, so the local pointer exists to provide an address
  // of the required kind.
  add(enc_options, XMA_STRING, std::strlen(options), &options);
  add(latency_logging, XMA_UINT32, 4, &ctx->latency_logging);
  if (ctx->lambda_file != nullptr) add(lambda_file, XMA_STRING, std::strlen(ctx->lambda_file), &ctx->lambda_file);
  // The extradata pair is added only when the caller has supplied a buffer and its size is still
  // 0.
  if (ctx->extradata_size == 0 && ctx->extradata != nullptr) {
    add(extradata, XMA_STRING, 2048, &ctx->extradata);
    add(extradata_size, XMA_UINT32, 0, &ctx->extradata_size);
  }
  add(enable_hw_in_buf, XMA_UINT32, 4, &hw_in_buf);
  props.params = ctx->enc_params;
  props.param_cnt = count;

  // Comes after the properties are complete, as the load is computed from them, and before the
  // session, which needs the device and unit numbers.
  if (int32_t status = allocate_xrm_enc_cu(ctx, &props); status != 0) {
    release_setup(ctx);
    return status;
  }
  ctx->enc_session = xma_enc_session_create(&props);
  if (ctx->enc_session == nullptr) {
    ENC_LOG(error, "Encoder initialization call to xma_enc_session_create failed: Unable to allocate XMA encoder session");
    release_setup(ctx);
    return xvcu_err_enc_xma_encoder_create;
  }
  if (ctx->codec_id == hevc_codec) ctx->extradata_size = 0;

  // Prepares the frame that flush_loop sends as end of stream. It has no buffer, but its padded
  // size, format and buffer type match the stream: a 1920x1080 session gets 2048x1088.
  std::memset(&ctx->xma_flush_frame, 0, sizeof ctx->xma_flush_frame);
  ctx->xma_flush_frame.frame_props.format = card_format(ctx->bitdepth);
  ctx->xma_flush_frame.frame_props.width = static_cast<int32_t>(align_up(ctx->width, 256));
  ctx->xma_flush_frame.frame_props.height = static_cast<int32_t>(align_up(ctx->height, 64));
  ctx->xma_flush_frame.frame_props.bits_per_pixel = ctx->bitdepth;
  ctx->xma_flush_frame.data[0].buffer_type = ctx->pix_fmt == yuv_xvcu_nv12 ? XMA_DEVICE_BUFFER_TYPE : XMA_HOST_BUFFER_TYPE;
  ctx->xma_flush_frame.data[0].buffer = nullptr;
  ctx->sent_flush = false;
  ctx->pts_0 = ctx->pts_1 = 0;
  ctx->pts_0_set = ctx->pts_1_set = false;
  ctx->is_first_outframe = 1;
  // The number of units that will get a decode time before the first input time;
  // xvcu_encode_prepare_out_timestamp counts it down.
  ctx->dts_lead = xvcu_encode_reorder_depth(ctx->gop_mode, ctx->b_frames);
  if (ctx->pix_fmt == yuv_xvcu_nv12)
    ctx->buffer_tracker = xvcu_buffer_tracker::get_buffer_tracker(static_cast<uint64_t>(ctx->xrm_reserve_id));
  return 0;
}

}  // namespace

// Keeps exceptions from reaching the caller, who gets 0 on success and a non-zero code otherwise.
// After a failure nothing acquired remains in the context, so there is no need to close it.
int32_t xvcu_encode_init(mpsoc_vcu_enc_ctx_1* ctx) {
  try {
    return setup(ctx);
  } catch (...) {
    // Memory ran out on the way: what was taken goes back as on any failure.
    if (ctx->enc_session != nullptr) {
      // The session goes first, since it still uses the units that release_setup gives back.
      xma_enc_session_destroy(ctx->enc_session);
      ctx->enc_session = nullptr;
    }
    release_setup(ctx);
    return -1;
  }
}

// Looks for the start code 00 00 01 followed by a NAL unit of type 5, which sits in the low five
// bits: 0x65 & 0x1F is 5, while 0x67 gives 7 and the scan goes on. A four-byte start code is found
// from its second byte. Parameter sets in front of the slice therefore do not hide it.
bool xvcu_encode_is_h264_idr(const uint8_t* data, int32_t size) {
  if (data == nullptr || size <= 3) return false;
  // Stopping at size - 3 keeps p + 3 inside the data; with 4 bytes only position 0 is tried.
  for (int32_t p = 0; p < size - 3; ++p)
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1 && (data[p + 3] & 0x1F) == 5) return true;
  return false;
}

bool xvcu_encode_is_hevc_idr(const uint8_t* data, int32_t size) {
  if (data == nullptr || size <= 3) return false;
  for (int32_t p = 0; p < size - 3; ++p) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
      // The HEVC type lies in bits 1 to 6 of the first header byte. 0x26 gives 19 and 0x28 gives
      // 20, the two IDR types; 0x2A gives 21, a CRA picture, which does not count here.
      const int type = (data[p + 3] >> 1) & 63;
      if (type == 19 || type == 20) return true;
    }
  }
  return false;
}

// Gives each unit its decode time in two phases. The first dts_lead units are placed before the
// first input time, one frame spacing apart; later units take the recorded input times in order.
// With times 0, 40, 80 and a lead of 2 the results are -80, -40, 0, 40. When nothing can be
// derived, *dts keeps the value the caller put there.
void xvcu_encode_prepare_out_timestamp(mpsoc_vcu_enc_ctx_1* ctx, int64_t* dts) {
  if (ctx->dts_lead > 0 && ctx->pts_1_set) {
    int64_t delta = 0;
    int64_t back = 0;
    int64_t value = 0;
    // Computes pts_0 - (pts_1 - pts_0) * dts_lead, with each step checked for overflow. On
    // overflow neither *dts nor the lead changes.
    if (__builtin_sub_overflow(ctx->pts_1, ctx->pts_0, &delta) ||
        __builtin_mul_overflow(delta, static_cast<int64_t>(ctx->dts_lead), &back) ||
        __builtin_sub_overflow(ctx->pts_0, back, &value))
      return;  // tried again at the next unit
    *dts = value;
    // Each unit uses up one step of the lead; the queue is not touched meanwhile, so its first
    // entry is still pts_0 when the second phase begins.
    if (--ctx->dts_lead == 0) ctx->is_first_outframe = 0;
    return;
  }
  // Units whose lead cannot be extrapolated (a single frame so far) take the
  // queue from here on, so the decode timestamps never step back.
  ctx->dts_lead = 0;
  // With no recorded time left the caller's value stands, which in fill_output is the presentation
  // time.
  if (ctx->pts_queue.empty()) return;
  *dts = static_cast<int64_t>(ctx->pts_queue.front());
  ctx->pts_queue.pop_front();
}

// The card returns only 32 bits of a time, so the low halves are compared and the full value is
// returned: a card time of 40 finds a recorded 4294967336. The search starts at the oldest entry,
// which wins when two share their low bits, and the entry is removed so it serves one unit.
// Without a match the card's value is returned as it is.
int64_t xvcu_encode_take_inflight_pts(mpsoc_vcu_enc_ctx_1* ctx, int32_t card_pts) {
  for (auto it = ctx->pts_inflight.begin(); it != ctx->pts_inflight.end(); ++it) {
    if (static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(it->pts))) == card_pts) {
      int64_t pts = it->pts;
      ctx->pts_inflight.erase(it);
      return pts;
    }
  }
  return card_pts;
}

// Passes one frame through the lookahead to the encoder and fetches at most one unit; a null
// video_in means end of stream. A return of 0 with size 0 means no unit this time, which during
// the flush is the end. The caller therefore repeats the null call until the size stays 0.
int32_t xvcu_encode_frame(mpsoc_vcu_enc_ctx_1* ctx, xvcu_video_buffer* video_in, xvcu_nal* xvcu_nal_buf) {
  XmaFrame local;
  std::memset(&local, 0, sizeof local);
  // Points either at this local wrapper or, for device input, at the XMA frame held by the
  // caller's object.
  XmaFrame* frame = &local;
  ENC_LOG(debug, POOL << ", Encoder receiving frame");
  xvcu_nal_buf->size = 0;
  xvcu_recorded_pts recorded;
  bool device_input = false;
  if (video_in != nullptr) {
    if (ctx->pix_fmt == yuv_xvcu_nv12) {
      auto* opaque = static_cast<xvcu_xma_buffer_opaque*>(video_in->video_object);
      XmaFrame* held = opaque != nullptr ? opaque->get_object() : nullptr;
      // Input is checked before any time is recorded or reference taken, so this early return has
      // nothing to undo.
      if (held == nullptr || !has_device_buffer(held)) {
        ENC_LOG(error, SIZED << ")  device frame without a handle or a device buffer");
        return -1;
      }
      frame = held;
      device_input = true;
    } else {
      const int32_t planes = xvcu_fmt_planes(video_in->info.format);
      bool complete = planes > 0;
      for (int32_t i = 0; i < planes; ++i) complete = complete && video_in->data[i] != nullptr;
      if (!complete) {
        ENC_LOG(error, SIZED << ")  input frame without planes");
        return -1;
      }
      xma_frame_from_vidframe(video_in, &local);
    }
    // For device input this writes the time into the caller's own frame, which is the one sent on.
    frame->pts = static_cast<uint64_t>(video_in->pts);
  }
  // Both input paths have made sure that the first plane exists, so only the end-of-stream call
  // reaches this with a null buffer.
  if (frame->data[0].buffer == nullptr) frame->is_last_frame = 1;

  XmaFrame* la_frame = nullptr;
  int32_t status = XMA_ERROR;
  if (video_in != nullptr) {
    // Recorded before the frame is sent, and taken back below if the lookahead refuses it.
    recorded = xvcu_encode_record_pts(ctx, video_in->pts);
    if (device_input) {
      // The card's reference on the frame; the card drops it when it takes the frame.
      xvbm_buffer_refcnt_inc(frame->data[0].buffer);
      // HDR data attached to the frame gets an extra reference too, like the buffer it
      // accompanies.
      XmaSideDataHandle hdr = xma_frame_get_side_data(frame, XMA_FRAME_HDR);
      if (hdr != nullptr) xma_side_data_inc_ref(hdr);
    }
    for (int attempt = 0;; ++attempt) {
      ENC_LOG(debug, SIZED << ")  call to lookahead xvcu_la_send_recv_frame");
      status = xvcu_la_send_recv_frame(ctx->look_ahead, frame, &la_frame);
      // The first call is attempt 0, so a busy lookahead is asked up to 1001 times with 1000
      // sleeps between. A frame handed out ends the wait even when the status is "try again".
      if (status != XMA_TRY_AGAIN || la_frame != nullptr || attempt >= k_la_retries) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status == XMA_SEND_MORE_DATA) return 0;  // the lookahead holds the frame
    if (status != XMA_SUCCESS || la_frame == nullptr) {
      // Refused: the lookahead gave back a device buffer itself when it failed.
      if (status >= 0 && device_input) xvbm_buffer_pool_entry_free(frame->data[0].buffer);
      // Without this the refused frame's time would stay in both queues and shift the decode times
      // of all later units.
      xvcu_encode_take_back_pts(ctx, recorded);
      ENC_LOG(error, SIZED << ")  call to lookahead xvcu_la_send_recv_frame failed status = " << status);
      return xvcu_err_enc_la_send_recv_frame;
    }
  } else {
    ENC_LOG(debug, SIZED << ")  call to lookahead xvcu_la_send_recv_frame");
    // Drains the lookahead with an empty frame marked as last. Whether a frame came out decides
    // what follows, not the status.
    status = xvcu_la_send_recv_frame(ctx->look_ahead, frame, &la_frame);
  }

  if (la_frame == nullptr || la_frame->data[0].buffer == nullptr) {
    // A frame without a buffer goes back to the lookahead. Mid-stream it is
    // nothing to encode; only the end of stream goes on to the flush.
    if (la_frame != nullptr) xlnx_la_release_frame(ctx->look_ahead, la_frame);
    if (video_in != nullptr) return 0;
    return flush_loop(ctx, xvcu_nal_buf);
  }

  int32_t send_status = send_la_frame(ctx, la_frame);
  // The card has the frame but no unit yet. The recorded time stays queued for the unit that
  // appears later.
  if (send_status == XMA_SEND_MORE_DATA) {
    ENC_LOG(debug, SIZED << ")  not ready to provide encoded data: need more frame(s)");
    return 0;
  }
  if (send_status != XMA_SUCCESS) {
    xvcu_nal_buf->size = 0;
    ENC_LOG(error, SIZED << ")  call to xma_enc_session_send_frame failed status = " << send_status);
    return xvcu_err_enc_send_frame;
  }

  // Mid-stream this runs once. It repeats only during the flush, when each "try again" is answered
  // with another frame from the lookahead, until a unit appears or the lookahead is empty.
  while (true) {
    int32_t recv_status = receive(ctx, xvcu_nal_buf);
    if (recv_status == XMA_SUCCESS && xvcu_nal_buf->size > 0) {
      fill_output(ctx, xvcu_nal_buf);
      ENC_LOG(debug, SIZED << ")  receives encoded frame with pts = " << xvcu_nal_buf->pts
                           << ", dts = " << xvcu_nal_buf->dts);
      return 0;
    }
    xvcu_nal_buf->size = 0;
    // The caller has more frames to send, so there is no reason to wait here; the unit comes out
    // of a later call.
    if (recv_status == XMA_TRY_AGAIN && video_in != nullptr) {
      if (ctx->logger.get_severity() == debug)
        ENC_LOG(warn, SIZED << ")  receive XMA_TRY_AGAIN attempting to receive encoded frame");
      return 0;
    }
    if (recv_status != XMA_TRY_AGAIN) return 0;
    // Flushing: the lookahead's next frame, or the encoder's end of stream.
    la_frame = nullptr;
    xvcu_la_send_recv_frame(ctx->look_ahead, nullptr, &la_frame);
    // An empty lookahead means the card now has all frames, so the end-of-stream frame can follow.
    if (la_frame == nullptr || la_frame->data[0].buffer == nullptr) {
      if (la_frame != nullptr) xlnx_la_release_frame(ctx->look_ahead, la_frame);
      return flush_loop(ctx, xvcu_nal_buf);
    }
    send_la_frame(ctx, la_frame);
  }
}

// Tears the session down in reverse order of use: encoder, lookahead, units, then the context that
// the release call needs. Each step clears what it released, so a second close does nothing.
// Failures are only logged and do not stop the later steps, and the result is 0 in either case.
int32_t xvcu_encode_close(mpsoc_vcu_enc_ctx_1* ctx) {
  if (ctx->enc_session != nullptr) {
    int32_t status = xma_enc_session_destroy(ctx->enc_session);
    if (status != 0) ENC_LOG(error, "Encoder close fails to destroy XMA session, return = " << status);
    ctx->enc_session = nullptr;
  }
  deinit_la(ctx);
  if (ctx->xrm_reserve_id >= 0 && ctx->encode_res_inuse == 1) {
    if (!xrmCuListReleaseV2(ctx->xrm_ctx, &ctx->encode_cu_list_res))
      ENC_LOG(error, "Encoder close fails to release XRM encode CU resources, return = " << 0);
    ctx->encode_res_inuse = 0;
  }
  if (ctx->xrm_ctx != nullptr) {
    int32_t status = xrmDestroyContext(ctx->xrm_ctx);
    if (status != 0) ENC_LOG(error, "Encoder close fails to destroy XRM context, return = " << status);
    ctx->xrm_ctx = nullptr;
  }
  return 0;
}
