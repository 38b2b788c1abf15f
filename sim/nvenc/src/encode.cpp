// Encoding in the NVENC stand-in: pictures in, coded pictures out through the
// bitstream buffers, and the worker that completes them in asynchronous mode.
#include <sim_cuda/control.h>

#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace simnvenc {

// Puts coded pictures into the waiting buffers, in order.
void deliver(Global& g, Session* s, std::vector<Coded>& coded) {
  // Coded pictures may come back in another order than they were submitted, so buffers are filled
  // by queue position and inputs are released by id. If pictures 0, 1, 2 went in with buffers A,
  // B, C and come out as 0, 2, 1, then B receives picture 2 while the input of picture 2 is the
  // one set free.
  for (Coded& c : coded) {
    if (s->fifo.empty()) break;  // cannot happen: one buffer per submitted picture
    Bitstream* b = s->fifo.front();
    s->fifo.pop_front();
    auto in = s->pendingInputs.find(c.id);
    if (in != s->pendingInputs.end()) {
      in->second->pending = false;
      s->pendingInputs.erase(in);
    }
    // The move comes after the lookup by c.id, so the id is read while the coded picture is still
    // intact.
    b->coded = std::move(c);
    g.counters.heldFrames--;
    // In asynchronous mode the buffer is only handed to the session's worker, which makes it Ready
    // later. Otherwise it can be locked at once.
    if (s->async) {
      b->state = BufState::Encoding;
      s->work.push_back(b);
    } else {
      b->state = BufState::Ready;
    }
  }
  // One condition variable serves the workers of all sessions and the threads blocked in
  // lockBitstream, so waking a single waiter could pick the wrong one.
  if (s->async) g.cv.notify_all();
}

// Runs on the session's own thread and holds the global lock except while waiting. Each turn
// completes one buffer, in the order deliver queued them.
void workerLoop(Session* s) {
  Global& g = G();
  std::unique_lock<std::mutex> lock(g.m);
  for (;;) {
    g.cv.wait(lock, [&] { return s->stop || !s->work.empty(); });
    // The stop flag is tested before the queue, so buffers still queued at that moment stay in
    // Encoding and their events are not signalled.
    if (s->stop) return;
    Bitstream* b = s->work.front();
    s->work.pop_front();
    // The event first, then the state: a lock that finds the buffer ready
    // can tell whether its client waited on the event.
#ifdef _WIN32
    if (b->event && !b->suppressEvent) SetEvent(b->event);
#endif
    b->state = BufState::Ready;
    g.cv.notify_all();
  }
}

// Does nothing for a session whose worker was never started or was already joined. On return the
// caller holds the lock again, but other threads may have changed shared state in between.
void stopWorker(Global& g, Session* s, std::unique_lock<std::mutex>& lock) {
  if (!s->worker.joinable()) return;
  s->stop = true;
  g.cv.notify_all();
  // The worker must reacquire this mutex to wake from its wait and see the stop flag, so joining
  // with the lock held would deadlock.
  lock.unlock();
  s->worker.join();
  lock.lock();
}

// Reads the mapped frame out of device memory as tight 4:2:0 planes.
bool readPicture(const Registration& r, uint32_t w, uint32_t h, Picture& p) {
  // The mapping is checked for the whole registered frame, not just the w by h part that gets
  // copied.
  const uint64_t bytes = frameBytes(r.format, r.pitch, r.height);
  const uint8_t* base = static_cast<const uint8_t*>(simcuda_translate(r.ptr, static_cast<size_t>(bytes)));
  if (!base) return false;
  // Chroma sizes round up, so an odd width keeps its last column: w = 5 gives cw = 3.
  const uint32_t cw = (w + 1) / 2, chh = (h + 1) / 2;
  p.width = w;
  p.height = h;
  p.y.resize(size_t(w) * h);
  p.u.resize(size_t(cw) * chh);
  p.v.resize(size_t(cw) * chh);
  for (uint32_t row = 0; row < h; ++row) std::memcpy(&p.y[size_t(row) * w], base + size_t(row) * r.pitch, w);
  // Chroma starts after the registered height, not the picture height. With pitch 2048 and
  // registered height 1088, the offset is 2048 * 1088 = 2228224 even when only 1080 rows are
  // encoded.
  const uint8_t* chroma = base + size_t(r.pitch) * r.height;
  if (r.format == NV_ENC_BUFFER_FORMAT_NV12) {
    for (uint32_t row = 0; row < chh; ++row)
      for (uint32_t x = 0; x < cw; ++x) {
        p.u[size_t(row) * cw + x] = chroma[size_t(row) * r.pitch + 2 * x];
        p.v[size_t(row) * cw + x] = chroma[size_t(row) * r.pitch + 2 * x + 1];
      }
    return true;
  }
  // Planar chroma rows use half the luma pitch. The second plane follows (height + 1) / 2 rows of
  // the first, and YV12 differs from the other planar layouts only in storing V before U.
  const uint32_t cp = (r.pitch + 1) / 2;
  const uint8_t* first = chroma;
  const uint8_t* second = chroma + size_t(cp) * ((r.height + 1) / 2);
  const uint8_t* u = r.format == NV_ENC_BUFFER_FORMAT_YV12 ? second : first;
  const uint8_t* v = r.format == NV_ENC_BUFFER_FORMAT_YV12 ? first : second;
  for (uint32_t row = 0; row < chh; ++row) {
    std::memcpy(&p.u[size_t(row) * cw], u + size_t(row) * cp, cw);
    std::memcpy(&p.v[size_t(row) * cw], v + size_t(row) * cp, cw);
  }
  return true;
}


// Validates everything before touching the session, then copies the frame, queues the output
// buffer, submits to the backend and delivers whatever came out. That output may belong to earlier
// pictures, or there may be none yet.
NVENCSTATUS encodePicture(Call& call, Global& g, void* encoder, NV_ENC_PIC_PARAMS* p) {
  Session* s = nullptr;
  if (std::optional<NVENCSTATUS> refused = opening(call, g, encoder, p, NV_ENC_PIC_PARAMS_VER, s)) return *refused;
  if (!s->initialized) return call.refuse(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "not initialised");
  // A null event passes here because an end-of-stream call may come without one; the check further
  // down refuses it for real pictures.
  if (s->async && p->completionEvent &&
      std::find(s->events.begin(), s->events.end(), p->completionEvent) == s->events.end())
    return call.refuse(NV_ENC_ERR_EVENT_NOT_REGISTERD, "completion event not registered");

  std::vector<Coded> coded;
  if (p->encodePicFlags & NV_ENC_PIC_FLAG_EOS) {
    // Flushing happens on the first end-of-stream call only. A repeated one delivers nothing and
    // still succeeds.
    if (!s->eos) s->backend->flush(coded);
    deliver(g, s, coded);
    s->eos = true;
    return call.done(NV_ENC_SUCCESS);
  }
  if (s->eos) return call.refuse(NV_ENC_ERR_INVALID_CALL, "picture after end of stream");
  if (s->async && !p->completionEvent) return call.refuse(NV_ENC_ERR_INVALID_EVENT, "asynchronous mode needs a completion event");
  auto m = s->mapped.find(p->inputBuffer);
  if (m == s->mapped.end()) return call.refuse(NV_ENC_ERR_INVALID_PTR, "input is not a mapped input of this session");
  if (m->second->pending) return call.refuse(NV_ENC_ERR_INVALID_CALL, "input is already being encoded");
  auto b = s->buffers.find(p->outputBitstream);
  if (b == s->buffers.end()) return call.refuse(NV_ENC_ERR_INVALID_PTR, "output is not a bitstream buffer of this session");
  // Requiring Idle keeps a buffer from entering the queue twice; unlockBitstream is what brings it
  // back to that state.
  if (b->second->state != BufState::Idle) return call.refuse(NV_ENC_ERR_INVALID_CALL, "bitstream buffer still holds a picture");
  const Registration& r = *m->second->reg;
  // The size must match the session exactly, while the registration may be larger. This bounds the
  // rows and columns readPicture copies.
  if (p->inputWidth != s->init.encodeWidth || p->inputHeight != s->init.encodeHeight || p->inputWidth > r.width ||
      p->inputHeight > r.height)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "input size");
  if (raw(p->bufferFmt) != raw(r.format)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "buffer format");
  if (raw(p->pictureStruct) != NV_ENC_PIC_STRUCT_FRAME) return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "field pictures");

  Picture pic;
  // The id is the key that deliver later uses to find the input. One spent on a failed read is not
  // reused.
  pic.id = s->nextPicture++;
  if (!readPicture(r, p->inputWidth, p->inputHeight, pic))
    return call.refuse(NV_ENC_ERR_INVALID_PTR, "registered device memory is gone");
  pic.inputTimeStamp = p->inputTimeStamp;
  pic.inputDuration = p->inputDuration;
  pic.frameIdx = p->frameIdx;
  pic.forceIdr = (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) || s->forceIdrNext;
  pic.forceIntra = (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEINTRA) != 0;
  pic.outputSpsPps = (p->encodePicFlags & NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) != 0;
  // Cleared only after the frame was read, so a failed read leaves the pending IDR request for the
  // next picture.
  s->forceIdrNext = false;

  Bitstream* buffer = b->second.get();
  buffer->state = BufState::Waiting;
  buffer->event = p->completionEvent;
  // A negative suppressFrame, the default, turns this off. With suppressFrame = 3, the picture
  // whose frameIdx is 3 completes without its event being signalled.
  buffer->suppressEvent = g.suppressFrame >= 0 && static_cast<int64_t>(p->frameIdx) == g.suppressFrame;
  // Buffer and input must be recorded before submit and deliver, since the backend may return this
  // very picture and deliver looks for both.
  s->fifo.push_back(buffer);
  m->second->pending = true;
  s->pendingInputs[pic.id] = m->second.get();
  g.counters.heldFrames++;
  g.counters.framesEncoded++;
  s->backend->submit(std::move(pic), coded);
  deliver(g, s, coded);
  // Still Waiting means the backend kept the picture back. In asynchronous mode a delivered buffer
  // is already Encoding, which counts as success.
  return call.done(buffer->state == BufState::Waiting ? NV_ENC_ERR_NEED_MORE_INPUT : NV_ENC_SUCCESS);
}

// Hands out a pointer into the buffer's own coded bytes, so it stays valid only until
// unlockBitstream. The state decides whether the call answers, waits or refuses.
NVENCSTATUS lockBitstream(Call& call, Global& g, void* encoder, NV_ENC_LOCK_BITSTREAM* p) {
  Session* s = nullptr;
  if (std::optional<NVENCSTATUS> refused = opening(call, g, encoder, p, NV_ENC_LOCK_BITSTREAM_VER, s)) return *refused;
  call.handle(p->outputBitstream);
  auto it = s->buffers.find(p->outputBitstream);
  if (it == s->buffers.end()) return call.refuse(NV_ENC_ERR_INVALID_PTR, "not a bitstream buffer of this session");
  Bitstream* b = it->second.get();
  switch (b->state) {
    case BufState::Idle:
      return call.refuse(NV_ENC_ERR_INVALID_CALL, "buffer was never given a picture");
    case BufState::Locked:
      return call.refuse(NV_ENC_ERR_LOCK_BUSY, "buffer is already locked");
    case BufState::Waiting:
      // Only later pictures (or the end of stream) can fill it, and this
      // thread would be waiting: a driver would never return.
      if (p->doNotWait) return call.done(NV_ENC_ERR_LOCK_BUSY);
      return call.refuse(NV_ENC_ERR_INVALID_CALL, "the encoder holds this buffer's picture and nothing is left to release it");
    case BufState::Encoding:
      // Goes through done rather than refuse, so a client that polls is not counted as misusing
      // the interface.
      if (p->doNotWait) return call.done(NV_ENC_ERR_LOCK_BUSY);
      // Waiting releases the global lock, which workerLoop needs in order to mark the buffer
      // Ready.
      g.cv.wait(call.lock, [&] { return b->state != BufState::Encoding || !session(g, encoder); });
      if (!session(g, encoder) || b->state != BufState::Ready) return call.refuse(NV_ENC_ERR_GENERIC, "buffer went away");
      break;
    case BufState::Ready:
      break;
  }
#ifdef _WIN32
  if (s->async && b->event && !b->suppressEvent) {
    // Still signalled: the client did not wait on it. Put it back as it was.
    bool signalled = WaitForSingleObject(b->event, 0) == WAIT_OBJECT_0;
    if (signalled) SetEvent(b->event);
    // The journal detail is 0 when the event was still signalled and 1 when it was not.
    call.detail(signalled ? 0 : 1);
  }
#endif
  b->state = BufState::Locked;
  p->bitstreamBufferPtr = b->coded.bytes.data();
  p->bitstreamSizeInBytes = static_cast<uint32_t>(b->coded.bytes.size());
  p->outputTimeStamp = b->coded.outputTimeStamp;
  p->outputDuration = b->coded.outputDuration;
  p->pictureType = b->coded.type;
  p->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  p->frameIdx = b->coded.frameIdx;
  p->numSlices = 1;
  p->hwEncodeStatus = 0;
  p->frameAvgQP = 0;
  g.counters.locks++;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS unlockBitstream(Call& call, Global& g, void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  call.handle(buffer);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  auto it = s->buffers.find(buffer);
  if (it == s->buffers.end()) return call.refuse(NV_ENC_ERR_INVALID_PTR, "not a bitstream buffer of this session");
  if (it->second->state != BufState::Locked) return call.refuse(NV_ENC_ERR_INVALID_CALL, "buffer is not locked");
  it->second->state = BufState::Idle;
  // The bytes are gone: a client reading them after the unlock reads freed memory.
  std::vector<uint8_t>().swap(it->second->coded.bytes);
  // This counter tracks locks currently held, so it pairs with the increment in lockBitstream.
  g.counters.locks--;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS getSequenceParams(Call& call, Global& g, void* encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD* p) {
  call.record(p);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!p || !p->spsppsBuffer || !p->outSPSPPSPayloadSize) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null argument");
  if (p->version != NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  if (!s->initialized) return call.refuse(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "not initialised");
  std::vector<uint8_t> h = s->backend->headers();
  // Checked before any write, so a refusal leaves the client's buffer and size untouched. A buffer
  // of exactly the needed size is accepted.
  if (h.size() > p->inBufferSize) return call.refuse(NV_ENC_ERR_NOT_ENOUGH_BUFFER, "buffer too small");
  std::memcpy(p->spsppsBuffer, h.data(), h.size());
  *p->outSPSPPSPayloadSize = static_cast<uint32_t>(h.size());
  return call.done(NV_ENC_SUCCESS);
}

// The record is journalled, then the call is refused whatever its arguments are.
NVENCSTATUS getSequenceParamEx(Call& call, Global&, void*, NV_ENC_INITIALIZE_PARAMS*, NV_ENC_SEQUENCE_PARAM_PAYLOAD* p) {
  call.record(p);
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "use nvEncGetSequenceParams");
}

}  // namespace simnvenc
