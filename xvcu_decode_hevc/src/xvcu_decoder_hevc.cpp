// The decoder's session: set-up on the card, the decode step with its queue
// of units the card has not yet taken, end of stream and close.
#include "xvcu_decoder_hevc.h"

#include <u30/xvbm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <new>
#include <thread>

#include "xvcu_binding.h"
#include "xvcu_core_util.h"
#include "xvcu_lib_frame.h"

// Runs one decoder session on the card: init binds the pool and device, reserves units and creates
// the XMA session; decode feeds one access unit and tries to fetch one frame; close undoes the
// set-up. Units the card refuses are copied into a queue, and later calls send the oldest copy
// first, so stream order is kept. Planes travel from prepare_planes through the frame record to
// the caller's handle, or back through release_planes when no frame came. A call with null data
// drains queue and card instead. State lives in the context without a lock, so calls on one
// context must not overlap.
#define DEC_LOG(level, text) XVCU_LOG(dec_ctx->logger, level, xvcu_decoder_file, "PoolId = " << dec_ctx->xrm_reserve_id << text)
// Both macros expect a variable named dec_ctx in scope, and text is spliced in after the pool id,
// so it may be a whole chain of stream parts.
#define DEC_LOG_DEBUG(level, text) \
  XVCU_LOG_DEBUG_ONLY(dec_ctx->logger, level, xvcu_decoder_file, "PoolId = " << dec_ctx->xrm_reserve_id << text)

namespace {

// Above this many queued units a decode call first tries to work the backlog down before it
// handles its own unit.
constexpr size_t queue_threshold = 10;
// Two tries, each refusal followed by a 1 ms sleep, bound the stall for one queued unit to about 2
// ms.
constexpr int drain_tries = 2;
constexpr auto retry_sleep = std::chrono::microseconds(1000);
constexpr uint32_t fps_window = 300;
constexpr auto close_sleep = std::chrono::microseconds(500000);
// Three seconds, counted from the entry into the end-of-stream call.
constexpr int64_t eof_timeout_us = 3000000;
// A marker address that is only compared; nothing may read through it.
uint8_t* const read_request = reinterpret_cast<uint8_t*>(-1);

// What xvcu_send_nal answers when the card says it took fewer than no bytes
// or more than it was offered: no XMA status has this value.
constexpr int32_t bad_used_count = INT32_MIN;

// The wait before retry k (from 0) of a card that answered try-again: the
// first two retries come at once, then the wait doubles from 4 microseconds
// up to the 1 ms step. A card that is about to hand out a frame is not made
// to wait a whole millisecond; one that needs longer is still polled each ms.
int64_t retry_wait_us(int32_t k) {
  // For k = 2 the wait is 4, for k = 5 it is 32 and for k = 9 it is 512 microseconds; the eight
  // steps from 2 to 9 add up to 1020.
  if (k < 2) return 0;
  // Returning here also keeps the shift below small for larger k.
  if (k >= 10) return 1000;
  return std::min<int64_t>(1000, int64_t{4} << (k - 2));
}

// Waits before retry k; returns the microseconds slept.
int64_t wait_for_card(int32_t k) {
  const int64_t us = retry_wait_us(k);
  // A wait of zero still yields, so the first retries let other threads run instead of spinning.
  if (us == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  return us;
}

int64_t now_us() {
  // Wall-clock time, used for the frame-rate figures only.
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t steady_us() {
  // The steady clock does not jump when the system time is set, which the end-of-stream deadline
  // relies on.
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const xvcu_frame::binding_kind decoder_kind = {"/xma_plugins/libvcu-xma-dec-plg.so", "DECODER", "xrmU30DecPlugin", 0,
                                               true, false};

bool has_start_code_with(const xvcu_nal* unit, bool (*type_matches)(uint8_t)) {
  // Four bytes are the least that can hold 00 00 01 and a header byte.
  if (unit->data == nullptr || unit->size < 4) return false;
  const uint8_t* p = unit->data;
  // The last position tried is size - 4, so p[i + 3] stays inside the unit. A four-byte start code
  // 00 00 00 01 matches one position later.
  for (int32_t i = 0; i < unit->size - 3; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && type_matches(p[i + 3])) return true;
  return false;
}

bool mpsoc_decode_is_h264_idr(const xvcu_nal* unit) {
  // The low five bits are the H.264 NAL type; header 0x65 gives 5, an IDR slice.
  return has_start_code_with(unit, [](uint8_t header) { return (header & 0x1F) == 5; });
}

bool mpsoc_decode_is_hevc_idr(const xvcu_nal* unit) {
  return has_start_code_with(unit, [](uint8_t header) {
    // The H.265 type sits in bits 1 to 6: 0x26 gives 19 and 0x28 gives 20, the two IDR types,
    // while 0x2A gives 21, a CRA picture, which is accepted as a starting point too.
    int type = (header >> 1) & 63;
    return type == 19 || type == 20 || type == 21;
  });
}

// A copy of a unit and its bytes; null for a unit without data or bytes, and
// when memory runs out.
xvcu_nal* xvcu_nal_clone(const xvcu_nal* unit) {
  if (unit->data == nullptr || unit->data == read_request || unit->size <= 0) return nullptr;
  // The copied record still points at the caller's bytes until data is replaced below, so a
  // failure must delete the record alone.
  auto* copy = new (std::nothrow) xvcu_nal(*unit);
  if (copy == nullptr) return nullptr;
  copy->data = new (std::nothrow) uint8_t[static_cast<size_t>(copy->size)];
  if (copy->data == nullptr) {
    delete copy;
    return nullptr;
  }
  std::memcpy(copy->data, unit->data, static_cast<size_t>(copy->size));
  return copy;
}

void xvcu_nal_destroy(xvcu_nal* unit) {
  if (unit == nullptr) return;
  delete[] unit->data;
  delete unit;
}

// Sends buf[offset..size) in as many passes as the card needs. The first
// pass carries the unit's pts relative to the first one sent, later passes
// (and a unit of which the card already took a part) -1. On return offset
// holds the bytes taken so far. A pass that takes nothing counts as try-again.
int32_t xvcu_send_nal(mpsoc_vcu_dec_ctx* dec_ctx, uint8_t* buf, int32_t size, int64_t in_pts, int32_t is_eof,
                      int32_t& offset) {
  // The first unit sent sets the time base for the context; hand_out_frame adds it back to the pts
  // of a received frame.
  if (!dec_ctx->first_pts_saved) {
    dec_ctx->first_pts_saved = true;
    // With a first pts of 5000, a unit at 8000 goes to the card as 3000 and one at 4900 as -100.
    dec_ctx->first_pts = static_cast<uint64_t>(in_pts);
    DEC_LOG_DEBUG(info, ", First PTS saved, PTS = " << in_pts);
  }
  // The distance in 64 bits modulo 2^64 (defined for every pair of times),
  // of which the card's 32-bit field takes the low half.
  int32_t pts = offset > 0 ? -1
                           : static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(in_pts) - dec_ctx->first_pts));
  int32_t pass = 0;
  while (offset < size) {
    ++pass;
    XmaDataBuffer& record = dec_ctx->xma_buffer;
    record.data.buffer = buf + offset;
    record.alloc_size = size - offset;
    record.is_eof = is_eof;
    record.pts = pts;
    int32_t used = 0;
    int32_t status = xma_dec_session_send_data(dec_ctx->dec_session, &record, &used);
    // Checked before offset moves, since a count outside the offered range would put the next
    // pointer and the remaining size out of bounds.
    if (status == XMA_SUCCESS && (used < 0 || used > size - offset)) {
      DEC_LOG(error, ", xma_dec_session_send_data() took " << used << " bytes of " << size - offset << " offered");
      return bad_used_count;
    }
    // Success without progress would otherwise repeat this loop without end.
    if (status == XMA_SUCCESS && used == 0) status = XMA_TRY_AGAIN;
    if (status != XMA_SUCCESS) {
      if (status != XMA_TRY_AGAIN)
        DEC_LOG_DEBUG(error, ", xma_dec_session_send_data(), calls to xma_dec_session_send_data loop = "
                                 << pass << " failed = " << status << ", offset = " << offset << ", size = " << size
                                 << ", pts = " << in_pts);
      // offset keeps the bytes of the earlier passes, so the next attempt can resume there instead
      // of sending them twice.
      return status;
    }
    offset += used;
    pts = -1;
  }
  DEC_LOG_DEBUG(info, ", xma_dec_session_send_data() success, loop = " << pass << ", offset = " << offset
                                                                        << ", size = " << size << ", pts = " << in_pts);
  return XMA_SUCCESS;
}

// Sends the oldest queued copy from where the card stopped taking it.
int32_t send_oldest(mpsoc_vcu_dec_ctx* dec_ctx) {
  xvcu_nal* oldest = dec_ctx->queue_nal.front();
  // A reference, so the progress made by xvcu_send_nal stays in the context between calls.
  int32_t& offset = dec_ctx->queue_front_offset;
  return xvcu_send_nal(dec_ctx, oldest->data, oldest->size, oldest->pts, 0, offset);
}

void drop_oldest(mpsoc_vcu_dec_ctx* dec_ctx) {
  xvcu_nal_destroy(dec_ctx->queue_nal.front());
  dec_ctx->queue_nal.pop_front();
  // The offset belongs to the front entry alone and must be cleared when the front changes;
  // otherwise the next unit would lose its first bytes.
  dec_ctx->queue_front_offset = 0;
}

// Queues a copy of a unit the card has not (wholly) taken; `taken` bytes of
// it went already, which matters only when the copy is the oldest (nothing
// was queued before it). False when memory runs out (the unit is then lost).
bool queue_rest(mpsoc_vcu_dec_ctx* dec_ctx, const xvcu_nal* unit, int32_t taken) {
  xvcu_nal* copy = xvcu_nal_clone(unit);
  if (copy == nullptr) return false;
  try {
    dec_ctx->queue_nal.push_back(copy);
  } catch (...) {
    // push_back can throw when memory runs out; the queue does not hold the copy then, so it is
    // freed here.
    xvcu_nal_destroy(copy);
    return false;
  }
  // With older copies ahead, the offset describes the front one and must stay untouched.
  if (dec_ctx->queue_nal.size() == 1) dec_ctx->queue_front_offset = taken;
  return true;
}

// Rounds up to a multiple of 256: a width of 1920 gives 2048.
uint32_t host_stride(int32_t width) { return (static_cast<uint32_t>(width) + 255) & ~255u; }
// Rounds up to a multiple of 64: 1080 rows give 1088. At a width of 1920 the luma plane then takes
// 2048 * 1088 = 2228224 bytes and the chroma plane half of that.
uint32_t host_rows(int32_t height) { return (static_cast<uint32_t>(height) + 63) & ~63u; }

// Host mode: planes for the card to write into, the pair a receive without
// frame left over when there is one, else fresh ones. False when memory runs out.
bool prepare_planes(mpsoc_vcu_dec_ctx* dec_ctx, xvcu_video_buffer* video_out) {
  if (dec_ctx->vid_fmt != yuv_nv12) {
    // Device frames arrive with their own buffers, so the record goes to the card with empty plane
    // pointers.
    video_out->data[0] = video_out->data[1] = nullptr;
    dec_ctx->xma_frame.data[0].buffer = dec_ctx->xma_frame.data[1].buffer = nullptr;
    return true;
  }
  uint8_t* y = nullptr;
  uint8_t* uv = nullptr;
  // The spare pair was sized from the same session dimensions; close frees it, so it does not
  // carry over into a session of another size.
  if (dec_ctx->spare_planes[0] != nullptr) {
    y = dec_ctx->spare_planes[0];
    uv = dec_ctx->spare_planes[1];
    // Ownership moves to the frame record, so freeing the spares cannot hit planes that are in
    // use.
    dec_ctx->spare_planes[0] = dec_ctx->spare_planes[1] = nullptr;
  } else {
    size_t luma = static_cast<size_t>(host_stride(dec_ctx->width)) * host_rows(dec_ctx->height);
    y = static_cast<uint8_t*>(std::malloc(luma));
    uv = static_cast<uint8_t*>(std::malloc(luma / 2));
  }
  if (y == nullptr || uv == nullptr) {
    // One of the two may have been allocated; free accepts null for the other.
    std::free(y);
    std::free(uv);
    video_out->data[0] = video_out->data[1] = nullptr;
    dec_ctx->xma_frame.data[0].buffer = dec_ctx->xma_frame.data[1].buffer = nullptr;
    return false;
  }
  // video_out gets the same pointers as the frame record, not a second ownership; release_planes
  // clears both.
  video_out->data[0] = y;
  video_out->data[1] = uv;
  dec_ctx->xma_frame.data[0].buffer = y;
  dec_ctx->xma_frame.data[1].buffer = uv;
  return true;
}

// The planes of a frame that nobody received (or that no handle could take
// over) go back: host planes are kept for the next receive of the session
// (freed at close), a device frame's buffers are returned to their pool once.
void release_planes(mpsoc_vcu_dec_ctx* dec_ctx, xvcu_video_buffer* video_out, bool received) {
  XmaFrame& frame = dec_ctx->xma_frame;
  if (dec_ctx->vid_fmt == yuv_nv12) {
    auto* y = static_cast<uint8_t*>(frame.data[0].buffer);
    auto* uv = static_cast<uint8_t*>(frame.data[1].buffer);
    // Keeps one pair at most; a further pair, or a pair with one plane missing, is freed.
    if (dec_ctx->spare_planes[0] == nullptr && y != nullptr && uv != nullptr) {
      dec_ctx->spare_planes[0] = y;
      dec_ctx->spare_planes[1] = uv;
    } else {
      std::free(y);
      std::free(uv);
    }
  } else if (received) {
    void* first = frame.data[0].buffer;
    if (first != nullptr) xvbm_buffer_pool_entry_free(first);
    if (frame.data[1].buffer != nullptr && frame.data[1].buffer != first) xvbm_buffer_pool_entry_free(frame.data[1].buffer);
  }
  // Cleared in both records, so that no stale pointer is released again or read by the caller.
  frame.data[0].buffer = frame.data[1].buffer = nullptr;
  video_out->data[0] = video_out->data[1] = nullptr;
}

int32_t vcu_dec_fill_out_buffer(mpsoc_vcu_dec_ctx* dec_ctx, xvcu_video_buffer* video_out, int32_t /*flags*/) {
  video_out->info.width = dec_ctx->width;
  video_out->info.height = dec_ctx->height;
  video_out->info.format = dec_ctx->vid_fmt;
  video_out->linesize[0] = video_out->linesize[1] = static_cast<int32_t>(host_stride(dec_ctx->width));
  // Device mode shows no host pointers; the frame is reached through its handle.
  if (dec_ctx->vid_fmt != yuv_nv12) video_out->data[0] = video_out->data[1] = nullptr;
  // The handle takes over the planes of the frame record.
  return xvcu_frame_clone_xma_frame(video_out, &dec_ctx->xma_frame);
}

// A received frame into the caller's record; false (nothing handed out, the
// planes released) when no handle could be made for it.
bool hand_out_frame(mpsoc_vcu_dec_ctx* dec_ctx, xvcu_video_buffer* video_out) {
  if (vcu_dec_fill_out_buffer(dec_ctx, video_out, 0) != 0) {
    DEC_LOG(error, ", vcu_dec_fill_out_buffer(), unexpected return with error");
    // received is true here, so a device frame's buffers go back to their pool instead of being
    // lost.
    release_planes(dec_ctx, video_out, true);
    video_out->video_object = nullptr;
    return false;
  }
  // The planes belong to the handle now.
  dec_ctx->xma_frame.data[0].buffer = dec_ctx->xma_frame.data[1].buffer = nullptr;
  // The card's pts is relative to the first unit: with a base of 5000, a frame at 3000 is reported
  // as 8000.
  video_out->pts = static_cast<int64_t>(dec_ctx->xma_frame.pts + dec_ctx->first_pts);
  // Only device frames are tracked; init fetches the tracker in zero-copy mode alone.
  if (dec_ctx->zero_copy && dec_ctx->buffer_tracker)
    dec_ctx->buffer_tracker->track_buffer(decode, video_out->video_object, 0);
  return true;
}

// Each round sends a queued copy or an empty record and then tries to receive one frame. The call
// hands out at most one frame, so the caller repeats it to collect the rest.
int32_t decode_end_of_stream(mpsoc_vcu_dec_ctx* dec_ctx, xvcu_video_buffer* video_out, int32_t* got_frame) {
  DEC_LOG_DEBUG(error, ", decoder entering EOF");
  const int64_t deadline = steady_us() + eof_timeout_us;
  int32_t iteration = 0;
  int32_t recv = XMA_TRY_AGAIN;
  int32_t idle_polls = 0;
  bool frame = false;
  for (;;) {
    ++iteration;
    DEC_LOG_DEBUG(info, ", EOF iteration = " << iteration << ", queue size = " << dec_ctx->queue_nal.size());
    int32_t status;
    // Remembered before the send, because only a queued copy may be dropped afterwards, not an
    // empty record.
    const bool had_queue = !dec_ctx->queue_nal.empty();
    if (had_queue) {
      status = send_oldest(dec_ctx);
    } else {
      // Zeroed records: no data, pts -1; the first one marks the end.
      XmaDataBuffer record = {};
      record.pts = -1;
      // The end mark goes out only once the queue is empty, since queued units still belong to the
      // stream. Each return below clears the flag, so a later end-of-stream call sends the mark
      // again.
      if (!dec_ctx->flush_sent) {
        record.is_eof = 1;
        dec_ctx->flush_sent = true;
        DEC_LOG_DEBUG(error, ", xma_dec_session_send_data() with is_eof TRUE");
      } else {
        DEC_LOG_DEBUG(info, ", xma_dec_session_send_data() with nullptr");
      }
      int32_t used = 0;
      status = xma_dec_session_send_data(dec_ctx->dec_session, &record, &used);
    }
    if (status == bad_used_count) {
      *got_frame = 0;
      dec_ctx->flush_sent = false;
      return xvcu_err_dec_data_used;
    }
    if (status == XMA_ERROR) {
      *got_frame = 0;
      DEC_LOG(error, ", EOF iteration = " << iteration << ", call to xma_dec_session_send_data failed status = " << status);
      dec_ctx->flush_sent = false;
      return xvcu_err_dec_send_data;
    }
    // A refused copy stays at the front with its offset and is tried again in the next round.
    if (status == XMA_SUCCESS && had_queue) drop_oldest(dec_ctx);
    if (!prepare_planes(dec_ctx, video_out)) {
      // No planes to receive into: the card keeps its frame for a later call.
      *got_frame = 0;
      DEC_LOG(error, ", EOF iteration = " << iteration << ", no memory for the planes of a frame");
      dec_ctx->flush_sent = false;
      return xvcu_err_dec_send_data;
    }
    recv = xma_dec_session_recv_frame(dec_ctx->dec_session, &dec_ctx->xma_frame);
    if (recv != XMA_SUCCESS) {
      // Host planes go to the spare slot, so polling does not allocate a new pair in each round.
      release_planes(dec_ctx, video_out, false);
      DEC_LOG_DEBUG(error, ", EOF xma_dec_session_recv_frame() return = " << recv);
      *got_frame = 0;
    } else if (hand_out_frame(dec_ctx, video_out)) {
      *got_frame = 1;
      ++dec_ctx->frame_count;
      dec_ctx->first_frame_decode = true;
      frame = true;
    } else {
      *got_frame = 0;
    }
    // After the end mark, a frame or any answer other than try-again ends the call. Before it,
    // only a received frame does, so the loop goes on feeding queued units to the card.
    if (dec_ctx->flush_sent && recv != XMA_TRY_AGAIN) break;
    if (!dec_ctx->flush_sent && recv == XMA_SUCCESS) break;
    DEC_LOG_DEBUG(info, (dec_ctx->flush_sent ? ", flush sent and XMA_TRY_AGAIN -> looping" : ", frame not decoded -> looping"));
    // A slow card gets time to drain; a stuck one cannot hold the caller.
    if (steady_us() >= deadline) {
      DEC_LOG(error, ", EOF drain timed out after " << iteration << " iterations");
      dec_ctx->flush_sent = false;
      return xvcu_err_dec_send_data;
    }
    // There is no wait after a queued unit was taken, as the next one can follow at once.
    if (!(had_queue && status == XMA_SUCCESS)) wait_for_card(idle_polls++);
  }
  // Drained: the card holds no frame any more. Data sent after this starts a
  // new stream that fills the card's pipeline again, during which, as at the
  // start of the session, a receive is tried once per call instead of being
  // waited for.
  if (!frame && dec_ctx->flush_sent && recv != XMA_TRY_AGAIN) dec_ctx->first_frame_decode = false;
  // A frame sets the count back to 1; otherwise it grows from call to call, and the message comes
  // at 30, 60 and so on.
  dec_ctx->no_frame_count = frame ? 1 : dec_ctx->no_frame_count + 1;
  if (dec_ctx->no_frame_count % 30 == 0)
    XVCU_LOG(dec_ctx->logger, error, xvcu_decoder_file,
             "Decoder EOF doesn't return ready frame after receiving NAL count = " << dec_ctx->no_frame_count);
  dec_ctx->flush_sent = false;
  return xvcu_decoder_success;
}

void frame_statistics(mpsoc_vcu_dec_ctx* dec_ctx) {
  if (!dec_ctx->is_show_fps) return;
  int64_t now = now_us();
  // The first frame starts both clocks, which works because xvcu_decode sets first_frame_decode
  // only after this call.
  if (!dec_ctx->first_frame_decode || dec_ctx->start_time == 0) dec_ctx->start_time = dec_ctx->window_start_time = now;
  if (dec_ctx->window_start_count >= fps_window) {
    // Elapsed microseconds per frame, inverted: 600 frames in 10000000 microseconds give 60.00
    // frames per second.
    double average = 1000000.0 / (static_cast<double>(now - dec_ctx->start_time) / dec_ctx->frame_count);
    double window = 1000000.0 / (static_cast<double>(now - dec_ctx->window_start_time) / fps_window);
    dec_ctx->window_start_count = 0;
    dec_ctx->window_start_time = now;
    DEC_LOG(info, ", Average FPS = " << std::fixed << std::setprecision(2) << average << ", Windows FPS = " << window);
  }
}

}  // namespace

void xvcu_decode_free_spare_planes(mpsoc_vcu_dec_ctx* dec_ctx) {
  // free ignores null, so this can run at close and again in the context's destructor.
  std::free(dec_ctx->spare_planes[0]);
  std::free(dec_ctx->spare_planes[1]);
  dec_ctx->spare_planes[0] = dec_ctx->spare_planes[1] = nullptr;
}

// Clears the end-mark flag only; the queue and the card are left as they are.
void xvcu_flush(mpsoc_vcu_dec_ctx* dec_ctx) {
  if (dec_ctx != nullptr) dec_ctx->flush_sent = false;
}

namespace {

// Turns the properties into a load, reserves two units and writes their device, unit and channel
// numbers into dec_props. It needs the XRM context that bind_session puts into dec_ctx, so it runs
// after the binding and before the session is created.
int32_t allocate_xrm_dec_cu(mpsoc_vcu_dec_ctx* dec_ctx, XmaDecoderProperties* dec_props) {
  if (dec_ctx->xrm_reserve_id == -1) return xvcu_err_dec_xrm_force_reserve;
  int32_t load = 0;
  xvcu_frame::bind_result bound =
      xvcu_frame::request_load(decoder_kind, dec_ctx->xmr_plugin_path, dec_props, dec_ctx->xrm_ctx, &load);
  switch (bound.step) {
    case xvcu_frame::bind_step::ok: break;
    case xvcu_frame::bind_step::converter_open:
      DEC_LOG(error, ", decoder cannot open xvcu XRM Plugin with file:  " << bound.detail);
      return xvcu_err_dec_xrm_file;
    case xvcu_frame::bind_step::converter_symbol:
      DEC_LOG(error, ", decoder cannot find XMA symbol converter: convertXmaPropsToJson");
      return xvcu_err_dec_xma_sym_json;
    case xvcu_frame::bind_step::load_unreadable:
      DEC_LOG(error, ", decoder XRM Plugin answer holds no load: " << bound.detail);
      return xvcu_err_dec_xrm_cu;
    default:
      DEC_LOG(error, ", decoder XRM Plugin call to convertXmaPropsToJson failed");
      return xvcu_err_dec_xrm_convert_json;
  }
  // The load comes from a plugin's answer, so its range is checked before it enters the request.
  if (!xvcu_frame::load_fits_request(load)) {
    DEC_LOG(error, ", decoder XRM Plugin answer holds a load out of range: " << load);
    return xvcu_err_dec_xrm_cu;
  }
  auto request = std::make_unique<xrmCuListPropertyV2>();
  std::memset(request.get(), 0, sizeof(*request));
  std::memset(&dec_ctx->decode_cu_list_res, 0, sizeof(dec_ctx->decode_cu_list_res));
  // The order of the two entries counts: the code below takes the device from result 0 and the
  // unit and channel from result 1.
  xvcu_frame::fill_unit(request->cuProps[0], "decoder", "DECODER_MPSOC", load, dec_ctx->xrm_reserve_id);
  xvcu_frame::fill_unit(request->cuProps[1], "kernel_vcu_decoder", "", xvcu_frame::whole_unit_load,
                        dec_ctx->xrm_reserve_id);
  request->cuNum = 2;
  if (xrmCuListAllocV2(dec_ctx->xrm_ctx, request.get(), &dec_ctx->decode_cu_list_res) != 0) {
    DEC_LOG(error, ", decoder cannot allocate FPGA CU resources");
    return xvcu_err_dec_xrm_cu;
  }
  // Set only after the allocation succeeded, so xvcu_decode_release_binding gives back just what
  // was obtained.
  dec_ctx->decode_res_inuse = 1;
  const xrmCuResourceV2* units = dec_ctx->decode_cu_list_res.cuResources;
  // Points into the context's string, which must stay unchanged while the properties are in use.
  dec_props->plugin_lib = dec_ctx->xma_plugin_path.c_str();
  dec_props->dev_index = units[0].deviceId;
  dec_props->cu_index = units[1].cuId;
  dec_props->channel_id = units[1].channelId;
  dec_props->ddr_bank_index = -1;
  DEC_LOG_DEBUG(info, ", ------------------------------------------------------------");
  DEC_LOG_DEBUG(info, ",  dec_props->plugin_lib      = " << dec_props->plugin_lib);
  DEC_LOG_DEBUG(info, ",  dec_props->dev_index       = " << dec_props->dev_index);
  DEC_LOG_DEBUG(info, ",  dec_props->cu_index        = " << dec_props->cu_index);
  DEC_LOG_DEBUG(info, ",  dec_props->channel_id      = " << dec_props->channel_id);
  DEC_LOG_DEBUG(info, ",  dec_props->ddr_bank_index  = " << dec_props->ddr_bank_index);
  DEC_LOG_DEBUG(info, ", ------------------------------------------------------------");
  return 0;
}

int32_t receive_attempts(const xvcu_video_rate& rate) {
  // A rate without a positive numerator and denominator has no frame period:
  // one attempt, as for a numerator of 0.
  if (rate.num <= 0 || rate.den <= 0) return 1;
  // The frame period in milliseconds, such as 33.3 for 30/1 and 40 for 25/1.
  double period = static_cast<double>(rate.den) / rate.num * 1000.0;
  // Capped before the cast, since converting a double beyond the target's range is undefined.
  uint32_t t = period >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(period);
  // Three quarters of the period, with the period cut to 64: 33 gives 24 attempts, 16 gives 12 and
  // 1000 gives 48.
  uint32_t attempts = std::min<uint32_t>(t, 64) * 3 / 4;
  // A period under 2 ms yields 0 here, but the receive loop needs at least one pass.
  return attempts == 0 ? 1 : static_cast<int32_t>(attempts);
}

}  // namespace

// The order matters: binding provides the plugin paths and the context, then the parameters are
// checked and filled, the units reserved and the session created. A failure returns at once
// without cleaning up; the member that calls this destroys the session and releases the binding.
int32_t xvcu_decode_init(mpsoc_vcu_dec_ctx* dec_ctx) {
  const bool zero_copy_mode = dec_ctx->vid_fmt == yuv_xvcu_nv12;
  dec_ctx->no_frame_count = 1;
  dec_ctx->zero_copy = zero_copy_mode;

  xvcu_frame::bind_result bound = xvcu_frame::bind_session(decoder_kind, dec_ctx->xrm_reserve_id, -1,
                                                           dec_ctx->xma_plugin_path, dec_ctx->xmr_plugin_path,
                                                           dec_ctx->xrm_ctx);
  switch (bound.step) {
    case xvcu_frame::bind_step::ok: break;
    case xvcu_frame::bind_step::card_plugin_missing:
      DEC_LOG(error, ", cannot load XMA decoder plugin: " << dec_ctx->xma_plugin_path);
      return xvcu_err_dec_xma_plugin;
    case xvcu_frame::bind_step::converter_missing:
      DEC_LOG(error, ", cannot load XRM properties to JSON plugin: " << dec_ctx->xmr_plugin_path);
      return xvcu_err_dec_xmr_json_plugin;
    case xvcu_frame::bind_step::negative_reserve_id:
      DEC_LOG(error, ", xrm_reserve_id not defined is unsupported");
      return xvcu_err_dec_invalid_xrm_reserve_id;
    case xvcu_frame::bind_step::reservation_query:
      XVCU_LOG(dec_ctx->logger, error, xvcu_decoder_file, "Fail to query allocated cu list xrmReservationQuery");
      return xvcu_err_dec_xmr_reservation;
    case xvcu_frame::bind_step::device_start:
      DEC_LOG(error, ", call to xvcu_xma_initialize failed: " << bound.status);
      return xvcu_err_dec_xma_initialization;
    default:
      DEC_LOG(error, ", create local XRM context with call to xrmCreateContext failed");
      return xvcu_err_dec_xmr_context;
  }

  XmaDecoderProperties props = {};
  props.hwdecoder_type = XMA_MULTI_DECODER_TYPE;
  // Copying one byte less than the field holds keeps the terminating zero of the cleared struct.
  std::strncpy(props.hwvendor_string, "MPSoC", sizeof(props.hwvendor_string) - 1);
  props.params = dec_ctx->dec_params;
  props.param_cnt = xma_num_param;
  props.width = dec_ctx->width;
  props.height = dec_ctx->height;
  props.framerate.numerator = dec_ctx->framerate.num;
  // A denominator of 0 becomes 1 in these properties only; receive_attempts still sees the 0 and
  // answers 1.
  props.framerate.denominator = dec_ctx->framerate.den == 0 ? 1 : dec_ctx->framerate.den;

  dec_ctx->recv_wait_delay = receive_attempts(dec_ctx->framerate);
  DEC_LOG_DEBUG(info, ", recv_wait_delay  = " << dec_ctx->recv_wait_delay);

  if (dec_ctx->bits_per_raw_sample == 0) {
    DEC_LOG(error, ", decoder bit depth is unsupported, value = " << dec_ctx->bits_per_raw_sample);
    return xvcu_err_dec_bit_depth;
  }
  dec_ctx->bitdepth = static_cast<uint32_t>(dec_ctx->bits_per_raw_sample);
  dec_ctx->flush_sent = false;
  // 10-bit frames exist only in the card's memory: a host 10-bit frame has no layout here.
  if (dec_ctx->vid_fmt > yuv_xvcu_nv12 || (dec_ctx->vid_fmt == yuv_nv12 && dec_ctx->bitdepth == 10)) {
    DEC_LOG(error, ", decoder video format is unsupported, value = " << dec_ctx->vid_fmt);
    return xvcu_err_dec_video_fmt;
  }

  dec_ctx->codec_type = dec_ctx->codec_id == h264_codec ? 0 : 1;
  uint32_t* values = dec_ctx->dec_param_values;
  values[bitdepth] = dec_ctx->bitdepth;
  values[codec_type] = static_cast<uint32_t>(dec_ctx->codec_type);
  values[low_latency] = dec_ctx->low_latency;
  values[entropy_buffers_count] = dec_ctx->entropy_buffers_count;
  values[zero_copy] = zero_copy_mode ? 1 : 0;
  values[profile] = static_cast<uint32_t>(dec_ctx->profile);
  values[level] = static_cast<uint32_t>(dec_ctx->level);
  values[chroma_mode] = 420;
  values[scan_type] = static_cast<uint32_t>(dec_ctx->field_order);
  values[latency_logging] = dec_ctx->latency_logging;
  values[splitbuff_mode] = dec_ctx->splitbuff_mode;
  // Each parameter points into dec_param_values and at a name held in the context, so the context
  // must stay in place while the parameters are in use.
  for (uint32_t i = 0; i < xma_num_param; ++i) {
    XmaParameter& param = dec_ctx->dec_params[i];
    param.name = const_cast<char*>(dec_ctx->dec_params_name[i]);
    param.type = XMA_UINT32;
    param.length = 4;
    param.value = &values[i];
    DEC_LOG_DEBUG(info, ", " << dec_ctx->dec_params_name[i] << ": " << values[i]);
  }

  // Cleared before the attempt, so a failed allocation is not taken for a held reservation.
  dec_ctx->decode_res_inuse = 0;
  int32_t status = allocate_xrm_dec_cu(dec_ctx, &props);
  if (status != 0) return status;

  DEC_LOG_DEBUG(info, ", xma_dec_session_create()");
  dec_ctx->dec_session = xma_dec_session_create(&props);
  if (dec_ctx->dec_session == nullptr) {
    DEC_LOG(error, ", call to xma_dec_session_create failed: Unable to allocate XMA decoder session  = "
                       << static_cast<const void*>(dec_ctx->dec_session));
    return xvcu_err_dec_xma_decoder_create;
  }

  XmaFrame& frame = dec_ctx->xma_frame;
  frame = XmaFrame();
  for (int plane = 0; plane < 2; ++plane) {
    // In host mode the card fills planes supplied by prepare_planes; in zero-copy mode the frame
    // comes back in device buffers.
    frame.data[plane].buffer_type = zero_copy_mode ? XMA_DEVICE_BUFFER_TYPE : XMA_HOST_BUFFER_TYPE;
    frame.data[plane].buffer = nullptr;
    frame.data[plane].refcount = 1;
    frame.data[plane].is_clone = 1;
  }
  frame.side_data = nullptr;
  frame.frame_props.format = dec_ctx->bitdepth == 10 ? XMA_VCU_NV12_10LE32_FMT_TYPE : XMA_VCU_NV12_FMT_TYPE;
  frame.frame_props.width = dec_ctx->width;
  frame.frame_props.height = dec_ctx->height;
  frame.frame_props.bits_per_pixel = static_cast<int32_t>(dec_ctx->bitdepth);
  frame.frame_rate.numerator = dec_ctx->framerate.num;
  frame.frame_rate.denominator = dec_ctx->framerate.den;

  if (zero_copy_mode) dec_ctx->buffer_tracker = xvcu_buffer_tracker::get_buffer_tracker(dec_ctx->xrm_reserve_id);
  return xvcu_decoder_success;
}

// Gives back the units first and the context second, because the release call needs the context.
// Both markers are reset, so a second call does nothing.
void xvcu_decode_release_binding(mpsoc_vcu_dec_ctx* dec_ctx) {
  if (dec_ctx->decode_res_inuse == 1 && dec_ctx->xrm_ctx != nullptr) {
    if (!xrmCuListReleaseV2(dec_ctx->xrm_ctx, &dec_ctx->decode_cu_list_res))
      DEC_LOG(error, ", Decoder close fails to release XRM decode CU resources, return = " << 0);
  }
  dec_ctx->decode_res_inuse = 0;
  if (dec_ctx->xrm_ctx != nullptr) {
    int32_t status = xrmDestroyContext(dec_ctx->xrm_ctx);
    if (status != 0) DEC_LOG(error, ", Decoder close fails to destroy XRM context, return = " << status);
  }
  dec_ctx->xrm_ctx = nullptr;
}

// Takes in one unit and tries for one frame: it checks the arguments, waits for the stream's
// starting picture, shrinks a long queue, sends or queues the input and then receives. A return of
// 0 or more counts input bytes and says nothing about a frame; got_frame does that.
int32_t xvcu_decode(mpsoc_vcu_dec_ctx* dec_ctx, xvcu_video_buffer* video_out, int32_t* got_frame, xvcu_nal* input_nal) {
  *got_frame = 0;
  const bool request = input_nal->data == read_request;
  if (request)
    DEC_LOG_DEBUG(warn, ", Decoder read frame request, queue size = " << dec_ctx->queue_nal.size());
  else
    DEC_LOG_DEBUG(info, ", Decoder NAL pts = " << input_nal->pts << ", size = " << input_nal->size
                                                << ", queue size = " << dec_ctx->queue_nal.size());
  if (video_out == nullptr) {
    DEC_LOG(error, ", Decoder video out is nullptr");
    return xvcu_err_video_out;
  }
  if (request && dec_ctx->first_idr_found == 0) {
    DEC_LOG(error, ", Decoder read frame request without first frame received");
    return xvcu_err_send_nal;
  }
  // Null data must be handled before the request branch below, which sets data to null itself.
  if (input_nal->data == nullptr) return decode_end_of_stream(dec_ctx, video_out, got_frame);
  if (request) {
    if (dec_ctx->queue_nal.empty()) {
      DEC_LOG_DEBUG(warn, ", Decoder read frame only request but no NAL");
      return xvcu_err_video_no_nal;
    }
    DEC_LOG_DEBUG(warn, ", Decoder read frame with no NAL input use queue, size = " << dec_ctx->queue_nal.size());
    // From here on a request looks like a unit without data: nothing new is queued, and the oldest
    // copy is sent instead.
    input_nal->data = nullptr;
  } else {
    // Counts the units offered, including those skipped before the first IDR; the delay check
    // below compares it with the frame count.
    ++dec_ctx->nal_count;
  }
  const bool has_data = input_nal->data != nullptr && input_nal->size > 0;

  if (dec_ctx->first_idr_found == 0) {
    bool idr = dec_ctx->codec_id == h264_codec ? mpsoc_decode_is_h264_idr(input_nal) : mpsoc_decode_is_hevc_idr(input_nal);
    if (!idr) {
      DEC_LOG_DEBUG(info, ", Searching IDR, NAL size = " << input_nal->size);
      // The full size counts as taken, so the caller moves on to the next unit while got_frame
      // stays 0.
      return input_nal->size;
    }
    DEC_LOG_DEBUG(info, ", Found IDR");
    dec_ctx->first_idr_found = 1;
  }

  // With 12 units queued, two accepted sends bring the queue to 10 and end the loop; a unit
  // refused twice ends it earlier.
  while (dec_ctx->queue_nal.size() > queue_threshold) {
    int32_t status = XMA_TRY_AGAIN;
    for (int tries = 0; tries < drain_tries && status == XMA_TRY_AGAIN; ++tries) {
      status = send_oldest(dec_ctx);
      if (status == bad_used_count) return xvcu_err_dec_data_used;
      if (status == XMA_ERROR) {
        DEC_LOG(error, ", Decoder mpsoc_send_nal return with XMA_ERROR");
        return xvcu_err_send_nal;
      }
      if (status == XMA_TRY_AGAIN) std::this_thread::sleep_for(retry_sleep);
    }
    // The refused unit stays at the front and is tried again below, so the queue can grow past the
    // threshold.
    if (status == XMA_TRY_AGAIN) break;
    drop_oldest(dec_ctx);
  }

  int32_t status;
  int32_t taken = 0;
  // Read before the input is queued, since it decides whether the input itself or the front copy
  // is sent.
  const bool queued_before = !dec_ctx->queue_nal.empty();
  if (queued_before) {
    // Older units are waiting, so the input joins the tail first; sending it directly would break
    // the stream order. One copy leaves per accepted send, so a queue of 3 becomes 4 and then 3
    // again.
    if (has_data && !queue_rest(dec_ctx, input_nal, 0)) {
      DEC_LOG(error, ", Decoder cannot queue NAL of size = " << input_nal->size);
      return -1;
    }
    status = send_oldest(dec_ctx);
  } else {
    // With nothing queued the input is sent from the caller's buffer, and taken records how far
    // the card got.
    status = has_data ? xvcu_send_nal(dec_ctx, input_nal->data, input_nal->size, input_nal->pts, 0, taken)
                      : XMA_TRY_AGAIN;
  }
  if (status == bad_used_count) return xvcu_err_dec_data_used;
  if (status == XMA_ERROR) {
    *got_frame = 0;
    DEC_LOG(error, ", Decoder call to mpsoc_send_nal failed status = " << status);
    return xvcu_err_dec_send_nal;
  }
  if (status == XMA_TRY_AGAIN) {
    // The unit is copied only after a refusal, and the queue remembers what went already: with 600
    // of 1000 bytes taken, the next send starts at byte 600.
    if (!queued_before && has_data && !queue_rest(dec_ctx, input_nal, taken)) {
      DEC_LOG(error, ", Decoder cannot queue NAL of size = " << input_nal->size);
      return -1;
    }
  } else if (queued_before) {
    drop_oldest(dec_ctx);
  }

  // The whole size is reported even when the unit is only queued, because the session holds a copy
  // and the caller must not send it again.
  const int32_t result = input_nal->size;
  // The frame record is reused for each receive, so these flags are cleared first.
  dec_ctx->xma_frame.is_idr = 0;
  dec_ctx->xma_frame.is_last_frame = 0;
  dec_ctx->xma_frame.do_not_encode = 0;

  // The input is already sent or queued, so its size is returned even when no planes can be had.
  if (!prepare_planes(dec_ctx, video_out)) return result;

  DEC_LOG_DEBUG(info, ", xma_dec_session_recv_frame()");
  int32_t tries = 0;
  int64_t waited_us = 0;
  int32_t recv = XMA_TRY_AGAIN;
  while (tries < dec_ctx->recv_wait_delay) {
    recv = xma_dec_session_recv_frame(dec_ctx->dec_session, &dec_ctx->xma_frame);
    // Until the first frame has come, one attempt per call is made; after that, try-again is
    // repeated up to recv_wait_delay times. At 30 frames per second that is 24 attempts with 15020
    // microseconds of sleep requested in all.
    if (!(dec_ctx->first_frame_decode && recv == XMA_TRY_AGAIN)) break;
    waited_us += wait_for_card(tries);
    if (tries % 4 == 3)
      DEC_LOG_DEBUG(warn, ", xma_dec_session_recv_frame(), frame not ready after first frame received, sleep = "
                              << (waited_us + 999) / 1000 << " ms");
    ++tries;
  }
  // Rounds up to whole milliseconds, so 15020 becomes 16. The sum holds the requested sleeps, not
  // measured time.
  dec_ctx->max_recv_delay = std::max(dec_ctx->max_recv_delay, static_cast<int32_t>((waited_us + 999) / 1000));

  if (recv != XMA_SUCCESS) {
    release_planes(dec_ctx, video_out, false);
    *got_frame = 0;
    if (recv != XMA_TRY_AGAIN) {
      DEC_LOG(error, ", xma_dec_session_recv_frame(), No Frame, return = " << recv);
    } else if (dec_ctx->first_frame_decode && has_data) {
      // Counts the units that brought no frame in return once the first frame had been seen.
      ++dec_ctx->max_retry_count;
      DEC_LOG_DEBUG(warn, ", xma_dec_session_recv_frame(), No Frame after first frame received, frame count = "
                              << dec_ctx->frame_count << ", total skipped frame = " << dec_ctx->max_retry_count);
    }
    return result;
  }

  // Without a handle the frame is given up, but the input was accepted and its size still holds.
  if (!hand_out_frame(dec_ctx, video_out)) return result;
  *got_frame = 1;
  ++dec_ctx->frame_count;
  ++dec_ctx->window_start_count;
  if (!dec_ctx->first_frame_decode)
    DEC_LOG_DEBUG(info, ", first frame decoded, frame = " << dec_ctx->nal_count << ", queue size = "
                                                          << dec_ctx->queue_nal.size());
  int64_t difference = static_cast<int64_t>(dec_ctx->nal_count) - dec_ctx->frame_count;
  DEC_LOG_DEBUG(info, ", nal_frame_count - frame_count = " << difference);
  // A gap not divisible by 10 arms the warning and one divisible by 10 prints it: 31 arms, 40
  // prints. A gap that stays at 40 is not reported again until another value has armed it anew.
  if (difference > 29) {
    if (difference % 10 != 0) {
      dec_ctx->is_log_delay = true;
    } else if (dec_ctx->is_log_delay) {
      dec_ctx->is_log_delay = false;
      DEC_LOG(warn, ", Frames (encoded - decoded) delay increase detected, nal_frame_count - frame_count = "
                        << difference);
      if (dec_ctx->zero_copy && dec_ctx->buffer_tracker)
        dec_ctx->buffer_tracker->track_report(dec_ctx->logger, "XVCU Decoder check if XBO buffers leak - ");
    }
  }
  frame_statistics(dec_ctx);
  dec_ctx->first_frame_decode = true;
  DEC_LOG_DEBUG(info, ", frame decoded, pts = " << video_out->pts << ", NAL count = " << dec_ctx->nal_count
                                                << ", queue size = " << dec_ctx->queue_nal.size()
                                                << ", Video Objet: " << static_cast<const void*>(video_out->video_object));
  return result;
}

// Discards queued units unsent, so a caller that wants the last frames must drain them with
// end-of-stream calls first. The card session is destroyed before the reserved units and the
// context are released.
int32_t xvcu_decode_close(mpsoc_vcu_dec_ctx* dec_ctx) {
  while (!dec_ctx->queue_nal.empty()) drop_oldest(dec_ctx);
  xvcu_decode_free_spare_planes(dec_ctx);
  int32_t status = xma_dec_session_destroy(dec_ctx->dec_session);
  dec_ctx->dec_session = nullptr;
  std::this_thread::sleep_for(close_sleep);
  if (status != 0) DEC_LOG(error, ", Decoder close fails to destroy XMA session, return = " << status);
  xvcu_decode_release_binding(dec_ctx);
  // Failures above are only logged; the session pointer is gone either way, so the close counts as
  // done.
  return xvcu_decoder_success;
}
