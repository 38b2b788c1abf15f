// Bitstream buffers, registered and mapped inputs, completion events and
// streams of an NVENC stand-in session.
#include <sim_cuda/control.h>

#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace simnvenc {

// Creates and releases the objects a session owns and hands the client their addresses as opaque
// handles. Buffers, registrations and mappings sit in maps of the session keyed by object address,
// so a handle is looked up before anything is read through it. An input is registered, mapped,
// unmapped and unregistered in that order, and a registration and its mapping point at each other
// while mapped. The object counters and the session's containers change only after the last check
// has passed. Motion-vector and driver input buffers are refused outright.
NVENCSTATUS createBitstreamBuffer(Call& call, Global& g, void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
  Session* s = nullptr;
  if (std::optional<NVENCSTATUS> refused = opening(call, g, encoder, p, NV_ENC_CREATE_BITSTREAM_BUFFER_VER, s)) return *refused;
  if (!s->initialized) return call.refuse(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "not initialised");
  auto b = std::make_unique<Bitstream>();
  // The address is taken before the move, which leaves b null. The object stays on the heap at
  // that address while the map changes, so the handle holds until the buffer is destroyed.
  void* h = b.get();
  s->buffers[h] = std::move(b);
  p->bitstreamBuffer = h;
  g.counters.bitstreamBuffers++;
  call.handle(h);
  return call.done(NV_ENC_SUCCESS);
}

// A buffer can be destroyed unless it is locked or being filled. One that waits for its picture
// may go, but first has to leave the queue.
NVENCSTATUS destroyBitstreamBuffer(Call& call, Global& g, void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  call.handle(buffer);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  auto it = s->buffers.find(buffer);
  if (it == s->buffers.end()) return call.refuse(NV_ENC_ERR_INVALID_PTR, "not a bitstream buffer of this session");
  Bitstream* b = it->second.get();
  if (b->state == BufState::Locked) return call.refuse(NV_ENC_ERR_INVALID_CALL, "buffer is locked");
  if (b->state == BufState::Encoding) return call.refuse(NV_ENC_ERR_ENCODER_BUSY, "buffer is being filled");
  if (b->state == BufState::Waiting) {
    // The fifo holds plain pointers to buffers the map owns, so the entry must go before the erase
    // below frees the buffer. The picture it waited for leaves the held count with it.
    s->fifo.erase(std::remove(s->fifo.begin(), s->fifo.end(), b), s->fifo.end());
    g.counters.heldFrames--;
  }
  s->buffers.erase(it);
  g.counters.bitstreamBuffers--;
  return call.done(NV_ENC_SUCCESS);
}

// The session is tested before the refusal, so a bad handle is reported as such and not as an
// unimplemented feature.
NVENCSTATUS createMVBuffer(Call& call, Global& g, void* encoder, NV_ENC_CREATE_MV_BUFFER* p) {
  call.record(p);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "motion-estimation-only sessions are not offered");
}

// createMVBuffer gives out no handle, so whatever arrives here is invalid and the session is not
// even looked up.
NVENCSTATUS destroyMVBuffer(Call& call, Global&, void*, NV_ENC_OUTPUT_PTR buffer) {
  call.handle(buffer);
  return call.refuse(NV_ENC_ERR_INVALID_PTR, "no motion-vector buffers exist");
}

NVENCSTATUS runMotionEstimationOnly(Call& call, Global&, void*, NV_ENC_MEONLY_PARAMS* p) {
  call.record(p);
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "motion-estimation-only sessions are not offered");
}

NVENCSTATUS registerResource(Call& call, Global& g, void* encoder, NV_ENC_REGISTER_RESOURCE* p) {
  Session* s = nullptr;
  if (std::optional<NVENCSTATUS> refused = opening(call, g, encoder, p, NV_ENC_REGISTER_RESOURCE_VER, s)) return *refused;
  if (raw(p->resourceType) != NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR) return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "resource type");
  if (raw(p->bufferUsage) != NV_ENC_INPUT_IMAGE) return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "buffer usage");
  const uint32_t format = raw(p->bufferFormat);
  if (format != NV_ENC_BUFFER_FORMAT_NV12 && format != NV_ENC_BUFFER_FORMAT_YV12 && format != NV_ENC_BUFFER_FORMAT_IYUV) return call.refuse(NV_ENC_ERR_UNSUPPORTED_PARAM, "buffer format");
  // A row of pitch bytes has to hold width luma samples of one byte each, so a pitch of 1920 is
  // refused for a width of 2048.
  if (p->width == 0 || p->height == 0 || p->width > kMaxSize || p->height > kMaxSize || p->pitch < p->width)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "size or pitch");
  const CUdeviceptr ptr = reinterpret_cast<CUdeviceptr>(p->resourceToRegister);
  // The size is computed from the pitch and not the width, so the range check covers the padding
  // of the rows too.
  const uint64_t bytes = frameBytes(p->bufferFormat, p->pitch, p->height);
  if (!ptr || !simcuda_translate(ptr, static_cast<size_t>(bytes)))
    return call.refuse(NV_ENC_ERR_RESOURCE_REGISTER_FAILED, "device range is not inside one allocation");
  auto r = std::make_unique<Registration>();
  // Only the address and the layout are kept. No pixel is read or copied at registration.
  r->ptr = ptr;
  r->width = p->width;
  r->height = p->height;
  r->pitch = p->pitch;
  r->format = p->bufferFormat;
  void* h = r.get();
  s->regs[h] = std::move(r);
  p->registeredResource = h;
  g.counters.registrations++;
  call.handle(h);
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS unregisterResource(Call& call, Global& g, void* encoder, NV_ENC_REGISTERED_PTR registered) {
  call.handle(registered);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  auto it = s->regs.find(registered);
  if (it == s->regs.end()) return call.refuse(NV_ENC_ERR_RESOURCE_NOT_REGISTERED, "not a registration of this session");
  // The mapping holds a plain pointer to this registration, which would dangle if the registration
  // were erased first.
  if (it->second->mapped) return call.refuse(NV_ENC_ERR_INVALID_CALL, "resource is still mapped");
  s->regs.erase(it);
  g.counters.registrations--;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS mapInputResource(Call& call, Global& g, void* encoder, NV_ENC_MAP_INPUT_RESOURCE* p) {
  Session* s = nullptr;
  if (std::optional<NVENCSTATUS> refused = opening(call, g, encoder, p, NV_ENC_MAP_INPUT_RESOURCE_VER, s)) return *refused;
  call.handle(p->registeredResource);
  auto it = s->regs.find(p->registeredResource);
  if (it == s->regs.end()) return call.refuse(NV_ENC_ERR_RESOURCE_NOT_REGISTERED, "not a registration of this session");
  // A registration has room for one mapping, so a second map call must wait for the unmap.
  if (it->second->mapped) return call.refuse(NV_ENC_ERR_MAP_FAILED, "resource is already mapped");
  auto m = std::make_unique<Mapped>();
  // Both directions are linked here: the mapping finds its registration, and the registration
  // knows it is in use. unmapInputResource has to undo the second link.
  m->reg = it->second.get();
  it->second->mapped = m.get();
  void* h = m.get();
  s->mapped[h] = std::move(m);
  p->mappedResource = h;
  p->mappedBufferFmt = it->second->format;
  g.counters.mappings++;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS unmapInputResource(Call& call, Global& g, void* encoder, NV_ENC_INPUT_PTR mappedInput) {
  call.handle(mappedInput);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  auto it = s->mapped.find(mappedInput);
  if (it == s->mapped.end()) return call.refuse(NV_ENC_ERR_RESOURCE_NOT_MAPPED, "not a mapped input of this session");
  // A picture still pending in the encoder needs the mapping, so the unmap is refused until that
  // mark is gone.
  if (it->second->pending) return call.refuse(NV_ENC_ERR_INVALID_CALL, "the encoder still holds this input's picture");
  // The back link is cleared while the iterator is still valid. Left set, it would point at freed
  // memory and block both a new map and the unregister.
  it->second->reg->mapped = nullptr;
  s->mapped.erase(it);
  g.counters.mappings--;
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS registerAsyncEvent(Call& call, Global& g, void* encoder, NV_ENC_EVENT_PARAMS* p) {
  Session* s = nullptr;
  if (std::optional<NVENCSTATUS> refused = opening(call, g, encoder, p, NV_ENC_EVENT_PARAMS_VER, s)) return *refused;
  // The null test comes before the platform split, so a null event gets the same answer
  // everywhere.
  if (!p->completionEvent) return call.refuse(NV_ENC_ERR_INVALID_EVENT, "null event");
#ifndef _WIN32
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "completion events are a Windows feature");
#else
  // Duplicates are refused so that an event is listed once, and a single unregister removes it
  // completely.
  if (std::find(s->events.begin(), s->events.end(), p->completionEvent) != s->events.end())
    return call.refuse(NV_ENC_ERR_INVALID_CALL, "event already registered");
  s->events.push_back(p->completionEvent);
  g.counters.events++;
  call.handle(p->completionEvent);
  return call.done(NV_ENC_SUCCESS);
#endif
}

// Outside Windows registerAsyncEvent adds nothing to the list, so an event refused there is
// answered here as not registered.
NVENCSTATUS unregisterAsyncEvent(Call& call, Global& g, void* encoder, NV_ENC_EVENT_PARAMS* p) {
  Session* s = nullptr;
  if (std::optional<NVENCSTATUS> refused = opening(call, g, encoder, p, NV_ENC_EVENT_PARAMS_VER, s)) return *refused;
  call.handle(p->completionEvent);
  auto it = std::find(s->events.begin(), s->events.end(), p->completionEvent);
  if (it == s->events.end()) return call.refuse(NV_ENC_ERR_EVENT_NOT_REGISTERD, "event not registered");
  s->events.erase(it);
  g.counters.events--;
  return call.done(NV_ENC_SUCCESS);
}

// The arguments point to stream handles and are not the handles themselves, hence the null test
// before they are read. Both streams must be live, but the session stores neither.
NVENCSTATUS setIOCudaStreams(Call& call, Global& g, void* encoder, NV_ENC_CUSTREAM_PTR in, NV_ENC_CUSTREAM_PTR out) {
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!in || !out) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null stream pointer");
  CUstream si = *static_cast<CUstream*>(in), so = *static_cast<CUstream*>(out);
  if (!simcuda_stream_valid(si) || !simcuda_stream_valid(so)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "not a live CUDA stream");
  call.handle(si);
  return call.done(NV_ENC_SUCCESS);
}

// This family is refused without looking at the session. The client is expected to go through
// registerResource and mapInputResource instead.
NVENCSTATUS createInputBuffer(Call& call, Global&, void*, NV_ENC_CREATE_INPUT_BUFFER* p) {
  call.record(p);
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "input buffers of the driver are not offered; register device memory");
}

NVENCSTATUS destroyInputBuffer(Call& call, Global&, void*, NV_ENC_INPUT_PTR buffer) {
  call.handle(buffer);
  return call.refuse(NV_ENC_ERR_INVALID_PTR, "no input buffers exist");
}

NVENCSTATUS lockInputBuffer(Call& call, Global&, void*, NV_ENC_LOCK_INPUT_BUFFER* p) {
  call.record(p);
  return call.refuse(NV_ENC_ERR_INVALID_PTR, "no input buffers exist");
}

NVENCSTATUS unlockInputBuffer(Call& call, Global&, void*, NV_ENC_INPUT_PTR buffer) {
  call.handle(buffer);
  return call.refuse(NV_ENC_ERR_INVALID_PTR, "no input buffers exist");
}

}  // namespace simnvenc
