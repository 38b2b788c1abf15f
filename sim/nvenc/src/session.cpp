// Sessions of the NVENC stand-in and their configuration: opening, the
// capability and preset queries, initialisation, reconfiguration and
// destruction; and the library's two exports.
#include <qarvo/export.h>
#include <sim_cuda/control.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "internal.h"

namespace simnvenc {

namespace {

// Takes a session from opening to destruction and publishes the function table the client calls
// through. createInstance fills that table with Entry wrappers around the functions of the
// library; the client then opens a session, may query codecs, presets and capabilities,
// initialises it once, may reconfigure it and at last destroys it. Initialisation and
// reconfiguration check the client's records, flatten them into Settings and pass those to the
// backend, which can still refuse. The shared Global holds the set of sessions, the newest one,
// the counters and the limits that are reported and enforced.
std::unique_ptr<Backend> makeBackend(Global& g, Codec codec) {
  SimNvencBackend b = chosenBackend(g);
#ifdef SIM_NVENC_HAVE_X26X
  if (b != SIM_NVENC_BACKEND_SYNTHETIC) return codec == Codec::H264 ? makeX264() : makeX265();
#else
  (void)b;
  (void)codec;
#endif
  return makeSynthetic();
}

// Flattens the client's two records into the one form the backends take, so both initialisation
// and reconfiguration must come through here. It does no checking; badConfig has to run on the
// configuration first.
Settings settingsOf(Codec codec, const NV_ENC_INITIALIZE_PARAMS& p, const NV_ENC_CONFIG& c) {
  Settings s;
  s.codec = codec;
  s.width = p.encodeWidth;
  s.height = p.encodeHeight;
  s.frameRateNum = p.frameRateNum;
  s.frameRateDen = p.frameRateDen;
  s.gopLength = c.gopLength;
  s.frameIntervalP = c.frameIntervalP;
  // The depth counts only with the enable flag set: a depth of 20 with the flag at 0 gives 0, and
  // the synthetic backend then decides each picture as it arrives.
  s.lookaheadDepth = c.rcParams.enableLookahead ? c.rcParams.lookaheadDepth : 0;
  // The codec configurations share one union, so only the member that belongs to the codec may be
  // read.
  if (codec == Codec::H264) {
    s.idrPeriod = c.encodeCodecConfig.h264Config.idrPeriod;
    s.outputAud = c.encodeCodecConfig.h264Config.outputAUD;
    s.repeatSpsPps = c.encodeCodecConfig.h264Config.repeatSPSPPS;
  } else {
    s.idrPeriod = c.encodeCodecConfig.hevcConfig.idrPeriod;
    s.outputAud = c.encodeCodecConfig.hevcConfig.outputAUD;
    s.repeatSpsPps = c.encodeCodecConfig.hevcConfig.repeatSPSPPS;
  }
  s.rcMode = c.rcParams.rateControlMode;
  s.averageBitRate = c.rcParams.averageBitRate;
  s.maxBitRate = c.rcParams.maxBitRate;
  s.vbvBufferSize = c.rcParams.vbvBufferSize;
  s.constQP = c.rcParams.constQP;
  s.presetIndex = static_cast<uint32_t>(presetIndex(p.presetGUID));
  return s;
}

// Checks a configuration the way the driver does before taking it.
const char* badConfig(Codec codec, const NV_ENC_CONFIG& c) {
  // The result is null when all is well, otherwise a string literal that the caller passes on as
  // the reason for its refusal.
  if (c.version != NV_ENC_CONFIG_VER) return "configuration version";
  // The nested rate control record may leave its version at 0; any other value has to match.
  if (c.rcParams.version != 0 && c.rcParams.version != NV_ENC_RC_PARAMS_VER) return "rate control version";
  // The interval is the distance between references, so 1 means no B-frames and 5 means four
  // between two references. That agrees with the 4 reported for NV_ENC_CAPS_NUM_MAX_BFRAMES.
  if (c.frameIntervalP < 1 || c.frameIntervalP > 5) return "frameIntervalP outside 1..5";
  // The depth is limited even when lookahead is switched off.
  if (c.rcParams.lookaheadDepth > 32) return "lookaheadDepth above 32";
  // The accepted modes are constant QP, VBR and CBR, with CBR the highest value; the comparison
  // turns away everything above it.
  if (raw(c.rcParams.rateControlMode) > NV_ENC_PARAMS_RC_CBR) return "rate control mode";
  if (c.gopLength == 0) return "gopLength 0";
  if (codec == Codec::HEVC && c.encodeCodecConfig.hevcConfig.pixelBitDepthMinus8 != 0) return "10-bit input is not supported";
  return nullptr;
}


// Common body of both preset queries. The caller's record is filled in place, and only after all
// checks, so a refused query leaves its configuration untouched.
NVENCSTATUS presetQuery(Call& call, Global& g, void* encoder, GUID codecGuid, GUID presetGuid, int tuning, NV_ENC_PRESET_CONFIG* out) {
  call.record(out);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!out) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  // The client has to set two versions before the call, that of the outer record and that of the
  // configuration nested in it.
  if (out->version != NV_ENC_PRESET_CONFIG_VER || out->presetCfg.version != NV_ENC_CONFIG_VER)
    return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  Codec codec;
  if (!codecOf(codecGuid, &codec)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "codec");
  const int preset = presetIndex(presetGuid);
  // An index of 0 means that the GUID matched no preset.
  if (!preset) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "preset");
  // Tuning 0, the undefined one, passes because the older query has no tuning argument and sends
  // 0. getEncodePresetConfigEx turns it away before coming here.
  if (tuning < 0 || tuning >= NV_ENC_TUNING_INFO_COUNT) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "tuning");
  fillPreset(codec, preset, tuning, out->presetCfg);
  return call.done(NV_ENC_SUCCESS);
}

// Count and list queries both take their answer from these arrays, so a new entry shows up in
// both. A codec added here also needs codecOf, settingsOf and makeBackend to know it.
const GUID kCodecs[] = {NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID};
// These are the same three formats that registerResource accepts. The two lists have to change
// together, or a client is offered a format it cannot register.
const NV_ENC_BUFFER_FORMAT kInputFormats[] = {NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_BUFFER_FORMAT_YV12,
                                              NV_ENC_BUFFER_FORMAT_IYUV};
const GUID kPresets[] = {NV_ENC_PRESET_P1_GUID, NV_ENC_PRESET_P2_GUID, NV_ENC_PRESET_P3_GUID, NV_ENC_PRESET_P4_GUID,
                         NV_ENC_PRESET_P5_GUID, NV_ENC_PRESET_P6_GUID, NV_ENC_PRESET_P7_GUID};

// The count queries: a session and somewhere to write.
NVENCSTATUS countAnswer(Call& call, Global& g, void* encoder, uint32_t* count, size_t n) {
  // The count is written only for a valid session and a non-null pointer; after a refusal the
  // caller's variable keeps its old value.
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!count) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null count");
  *count = static_cast<uint32_t>(n);
  return call.done(NV_ENC_SUCCESS);
}

// The list queries: as many entries as the client has room for.
template <class T, size_t N>
NVENCSTATUS listAnswer(Call& call, Global& g, void* encoder, const T (&all)[N], T* out, uint32_t size,
                       uint32_t* count) {
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!out || !count) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null argument");
  // A short array is not an error. With room for 3 of the 7 presets, 3 are copied and the count
  // says 3, so the count is what was written and not what exists.
  const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(N));
  std::copy_n(all, n, out);
  *count = n;
  return call.done(NV_ENC_SUCCESS);
}

// The text is a constant, the same for any session, and the caller must not free it.
const char* NVENCAPI getLastErrorString(void*) { return "see the stand-in's trace (QARVO_SIM_NVENC_TRACE)"; }

}  // namespace

NVENCSTATUS openEncodeSession(Call& call, Global&, void*, uint32_t, void**) {
  call.encoder(nullptr);  // the argument is a device, not a session
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "use nvEncOpenEncodeSessionEx");
}

// The client's pointer is written only on success. From then on the session is a plain heap object
// that lives until destroyEncoder deletes it.
NVENCSTATUS openEncodeSessionEx(Call& call, Global& g, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** encoder) {
  call.record(p);
  if (!p || !encoder) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null argument");
  if (p->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  // The API version carries its major number in the low byte and its minor number in the top byte.
  // The next line repacks them to compare with maxVersion: 12.1 arrives as 0x0100000C and becomes
  // (12 << 4) | 1 = 193. A major number below 11 is refused whatever the maximum.
  const uint32_t major = p->apiVersion & 0xff, minor = (p->apiVersion >> 24) & 0xff;
  if (((major << 4) | minor) > g.maxVersion || major < 11) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "API version");
  if (raw(p->deviceType) != NV_ENC_DEVICE_TYPE_CUDA) return call.refuse(NV_ENC_ERR_UNSUPPORTED_DEVICE, "only CUDA devices");
  if (!simcuda_context_valid(static_cast<CUcontext>(p->device))) return call.refuse(NV_ENC_ERR_INVALID_DEVICE, "not a live CUDA context");
  Session* s = new Session;
  s->ctx = static_cast<CUcontext>(p->device);
  g.sessions.insert(s);
  // This remembers the newest session only. destroyEncoder clears it when that very session goes
  // and does not fall back to an older one.
  g.last = s;
  g.counters.sessions++;
  *encoder = s;
  call.handle(s);
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS getEncodeGUIDCount(Call& call, Global& g, void* encoder, uint32_t* count) {
  return countAnswer(call, g, encoder, count, std::size(kCodecs));
}

NVENCSTATUS getEncodeGUIDs(Call& call, Global& g, void* encoder, GUID* guids, uint32_t size, uint32_t* count) {
  return listAnswer(call, g, encoder, kCodecs, guids, size, count);
}

// No profile list is offered: the client names the profile it wants.
NVENCSTATUS getEncodeProfileGUIDCount(Call& call, Global& g, void* encoder, GUID, uint32_t* count) {
  return countAnswer(call, g, encoder, count, 0);
}

// Since the count is 0, this can share the count answer: it writes 0 and leaves the client's array
// alone.
NVENCSTATUS getEncodeProfileGUIDs(Call& call, Global& g, void* encoder, GUID, GUID*, uint32_t, uint32_t* count) {
  return countAnswer(call, g, encoder, count, 0);
}

// The codec argument is ignored, so H.264 and HEVC get the same formats.
NVENCSTATUS getInputFormatCount(Call& call, Global& g, void* encoder, GUID, uint32_t* count) {
  return countAnswer(call, g, encoder, count, std::size(kInputFormats));
}

NVENCSTATUS getInputFormats(Call& call, Global& g, void* encoder, GUID, NV_ENC_BUFFER_FORMAT* formats, uint32_t size,
                            uint32_t* count) {
  return listAnswer(call, g, encoder, kInputFormats, formats, size, count);
}

NVENCSTATUS getEncodeCaps(Call& call, Global& g, void* encoder, GUID codecGuid, NV_ENC_CAPS_PARAM* caps, int* value) {
  call.record(caps);
  if (!session(g, encoder)) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!caps || !value) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null argument");
  if (caps->version != NV_ENC_CAPS_PARAM_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  Codec codec;
  if (!codecOf(codecGuid, &codec)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "codec");
  const uint32_t query = raw(caps->capsToQuery);
  // A number outside the known range is an error, whereas a known capability without a case below
  // is answered with 0 and success.
  if (query >= NV_ENC_CAPS_EXPOSED_COUNT) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "unknown capability");
  switch (static_cast<NV_ENC_CAPS>(query)) {
    // The same flag decides in initializeEncoder whether asynchronous mode is accepted, so the
    // answer and the behaviour agree.
    case NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT: *value = g.asyncSupport; break;
    case NV_ENC_CAPS_NUM_MAX_BFRAMES: *value = 4; break;
    case NV_ENC_CAPS_WIDTH_MAX:
    case NV_ENC_CAPS_HEIGHT_MAX: *value = static_cast<int>(kMaxSize); break;
    case NV_ENC_CAPS_WIDTH_MIN:
    // The minimum of 16 is repeated in the size checks of initializeEncoder and
    // reconfigureEncoder; change them together.
    case NV_ENC_CAPS_HEIGHT_MIN: *value = 16; break;
    case NV_ENC_CAPS_SUPPORT_LOOKAHEAD:
    case NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE:
    case NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE:
    case NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE: *value = 1; break;
    case NV_ENC_CAPS_SUPPORT_10BIT_ENCODE:
    case NV_ENC_CAPS_SUPPORT_YUV444_ENCODE:
    case NV_ENC_CAPS_SUPPORT_MEONLY_MODE: *value = 0; break;
    default:
      *value = 0;
  }
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS getEncodePresetCount(Call& call, Global& g, void* encoder, GUID, uint32_t* count) {
  return countAnswer(call, g, encoder, count, std::size(kPresets));
}

NVENCSTATUS getEncodePresetGUIDs(Call& call, Global& g, void* encoder, GUID, GUID* guids, uint32_t size, uint32_t* count) {
  return listAnswer(call, g, encoder, kPresets, guids, size, count);
}

NVENCSTATUS getEncodePresetConfig(Call& call, Global& g, void* encoder, GUID codecGuid, GUID presetGuid, NV_ENC_PRESET_CONFIG* out) {
  return presetQuery(call, g, encoder, codecGuid, presetGuid, 0, out);
}

NVENCSTATUS getEncodePresetConfigEx(Call& call, Global& g, void* encoder, GUID codecGuid, GUID presetGuid, NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* out) {
  // presetQuery would let the undefined value through, so it is stopped here. The record is noted
  // by hand because presetQuery, which normally does that, is not reached.
  if (tuning == NV_ENC_TUNING_INFO_UNDEFINED) {
    call.record(out);
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "tuning undefined");
  }
  return presetQuery(call, g, encoder, codecGuid, presetGuid, tuning, out);
}

// Checks everything it can before it touches the session, then lets the backend decide. The
// session counts as initialised only once the backend has opened, and a second successful call is
// impossible.
NVENCSTATUS initializeEncoder(Call& call, Global& g, void* encoder, NV_ENC_INITIALIZE_PARAMS* p) {
  call.record(p);
  // The configuration is noted before any check, so a refused call still leaves its arguments on
  // record.
  if (p) call.config(p->encodeConfig);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!p) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  if (p->version != NV_ENC_INITIALIZE_PARAMS_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  if (s->initialized) return call.refuse(NV_ENC_ERR_INVALID_CALL, "session already initialised");
  Codec codec;
  if (!codecOf(p->encodeGUID, &codec)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "codec");
  const int preset = presetIndex(p->presetGUID);
  if (!preset) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "preset");
  if (p->encodeWidth < 16 || p->encodeHeight < 16 || p->encodeWidth > kMaxSize || p->encodeHeight > kMaxSize)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "encode size");
  // A maximum of 0 means not given and passes. A given one must cover the encode size: 1280 with
  // an encode width of 1920 is refused.
  if ((p->maxEncodeWidth && p->maxEncodeWidth < p->encodeWidth) ||
      (p->maxEncodeHeight && p->maxEncodeHeight < p->encodeHeight) || p->maxEncodeWidth > kMaxSize ||
      p->maxEncodeHeight > kMaxSize)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "maximum encode size");
  if (p->frameRateNum == 0 || p->frameRateDen == 0) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "frame rate");
  if (p->enablePTD != 1) return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "picture types are decided here (enablePTD 1)");
  if (p->enableMEOnlyMode || p->enableOutputInVidmem) return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "mode");
  if (p->enableEncodeAsync && !g.asyncSupport) return call.refuse(NV_ENC_ERR_UNSUPPORTED_PARAM, "asynchronous mode not supported");
  if (raw(p->tuningInfo) >= NV_ENC_TUNING_INFO_COUNT) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "tuning");
  NV_ENC_CONFIG cfg;
  // Without a configuration from the client, the preset and tuning supply one. Either way the
  // result goes through badConfig below.
  if (p->encodeConfig) {
    cfg = *p->encodeConfig;
  } else {
    fillPreset(codec, preset, p->tuningInfo, cfg);
  }
  if (const char* why = badConfig(codec, cfg)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, why);

  s->codec = codec;
  s->init = *p;
  // The pointer leads to the client's memory, which need not outlive the call. The session's own
  // copy is in cfg, so the pointer is dropped.
  s->init.encodeConfig = nullptr;
  // A missing maximum becomes the encode size. Such a session can later be reconfigured to a
  // smaller size and back, but not beyond its first one.
  if (!s->init.maxEncodeWidth) s->init.maxEncodeWidth = p->encodeWidth;
  if (!s->init.maxEncodeHeight) s->init.maxEncodeHeight = p->encodeHeight;
  s->cfg = cfg;
  s->settings = settingsOf(codec, *p, cfg);
  s->backend = makeBackend(g, codec);
#ifdef SIM_NVENC_HAVE_X26X
  // Kept for reconfigureEncoder, which refuses a size change when a real encoder is at work.
  s->realBackend = chosenBackend(g) != SIM_NVENC_BACKEND_SYNTHETIC;
#endif
  std::string error;
  // After a refusal the backend is dropped and initialized stays false, so the client may try
  // again on the same session with other settings.
  if (!s->backend->open(s->settings, error)) {
    s->backend.reset();
    if (trace()) fprintf(stderr, "sim-nvenc: backend: %s\n", error.c_str());
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "backend refused the settings");
  }
  s->async = p->enableEncodeAsync != 0;
  s->initialized = true;
  g.counters.initialized++;
  // The thread starts last because it works on this session, whose backend and settings must be in
  // place by then. A synchronous session has no worker.
  if (s->async) s->worker = std::thread(workerLoop, s);
  return call.done(NV_ENC_SUCCESS);
}

// Changes a running session. The checks and the backend's consent come before any change to the
// stored settings, so a refusal leaves those as they were.
NVENCSTATUS reconfigureEncoder(Call& call, Global& g, void* encoder, NV_ENC_RECONFIGURE_PARAMS* r) {
  call.record(r);
  if (r) call.config(r->reInitEncodeParams.encodeConfig);
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  if (!r) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null record");
  if (r->version != NV_ENC_RECONFIGURE_PARAMS_VER || r->reInitEncodeParams.version != NV_ENC_INITIALIZE_PARAMS_VER)
    return call.refuse(NV_ENC_ERR_INVALID_VERSION, "record version");
  if (!s->initialized) return call.refuse(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "not initialised");
  const NV_ENC_INITIALIZE_PARAMS& p = r->reInitEncodeParams;
  if (!sameGuid(p.encodeGUID, s->init.encodeGUID)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "codec change");
  // Asynchronous mode is fixed at initialisation, where the worker is started or not, so it cannot
  // be switched here.
  if (p.enableEncodeAsync != s->init.enableEncodeAsync || p.enablePTD != s->init.enablePTD)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "mode change");
  // The ceiling is the session's stored maximum, not the one in the new record.
  if (p.encodeWidth < 16 || p.encodeHeight < 16 || p.encodeWidth > s->init.maxEncodeWidth ||
      p.encodeHeight > s->init.maxEncodeHeight)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "size beyond the maximum encode size");
  // A missing configuration means keep the current one, while the sizes and the frame rate still
  // come from the new record.
  NV_ENC_CONFIG cfg = p.encodeConfig ? *p.encodeConfig : s->cfg;
  if (const char* why = badConfig(s->codec, cfg)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, why);
  // Pictures may already be waiting in the backend under the old interval and depth. The synthetic
  // backend does not take over either value on reconfiguration, so a change is refused here.
  if (cfg.frameIntervalP != s->cfg.frameIntervalP || cfg.rcParams.lookaheadDepth != s->cfg.rcParams.lookaheadDepth)
    return call.refuse(NV_ENC_ERR_INVALID_PARAM, "GOP structure change");
  Settings next = settingsOf(s->codec, p, cfg);
  if ((next.width != s->settings.width || next.height != s->settings.height) && s->realBackend)
    return call.refuse(NV_ENC_ERR_UNSUPPORTED_PARAM, "size change with a real encoder");
  if (!s->backend->reconfigure(next)) return call.refuse(NV_ENC_ERR_INVALID_PARAM, "backend refused the settings");
  // The assignment below overwrites the maximum, so it is saved first and put back. A session
  // opened at 1920x1080 and reduced to 1280x720 can therefore return to 1920x1080.
  const uint32_t maxW = s->init.maxEncodeWidth, maxH = s->init.maxEncodeHeight;
  s->init = p;
  s->init.encodeConfig = nullptr;
  s->init.maxEncodeWidth = maxW;
  s->init.maxEncodeHeight = maxH;
  s->cfg = cfg;
  s->settings = next;
  // The request is only ever raised here. A later reconfiguration without the flag does not
  // withdraw it.
  if (r->forceIDR) s->forceIdrNext = true;
  return call.done(NV_ENC_SUCCESS);
}

// Destroys a session in any state, even with objects left, and gives back to the global counters
// everything it still held.
NVENCSTATUS destroyEncoder(Call& call, Global& g, void* encoder) {
  Session* s = session(g, encoder);
  if (!s) return call.refuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
  // The worker uses the session, so it has to stop before the objects are counted and the session
  // is deleted.
  stopWorker(g, s, call.lock);
  // Leftover objects do not fail the call; they are reported and added to leaksAtDestroy. Two
  // buffers and one registration add 3.
  const int64_t live = static_cast<int64_t>(s->buffers.size() + s->regs.size() + s->mapped.size() + s->events.size());
  if (live) {
    fprintf(stderr,
            "sim-nvenc: session destroyed with live objects: %zu bitstream buffers, %zu registrations, %zu mapped "
            "inputs, %zu events\n",
            s->buffers.size(), s->regs.size(), s->mapped.size(), s->events.size());
    g.counters.leaksAtDestroy += live;
  }
  // Locks and held frames have counters of their own, separate from the buffer count. A session
  // left with three buffers, one of them locked, takes 3 off bitstreamBuffers and 1 off locks.
  for (auto& b : s->buffers) {
    if (b.second->state == BufState::Locked) g.counters.locks--;
    if (b.second->state == BufState::Waiting) g.counters.heldFrames--;
  }
  g.counters.bitstreamBuffers -= static_cast<int64_t>(s->buffers.size());
  g.counters.registrations -= static_cast<int64_t>(s->regs.size());
  g.counters.mappings -= static_cast<int64_t>(s->mapped.size());
  g.counters.events -= static_cast<int64_t>(s->events.size());
  if (s->initialized) g.counters.initialized--;
  g.counters.sessions--;
  // The set and the newest-session pointer must let go of the session before it is deleted, or
  // they would keep a dangling pointer.
  g.sessions.erase(s);
  if (g.last == s) g.last = nullptr;
  s->magic = 0;
  delete s;
  // Threads waiting on the shared condition are woken after the session is gone, so they look
  // again at a state without it.
  g.cv.notify_all();
  return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS getEncodeStats(Call& call, Global&, void*, NV_ENC_STAT* p) {
  call.record(p);
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "statistics are not offered");
}

NVENCSTATUS invalidateRefFrames(Call& call, Global&, void*, uint64_t) {
  return call.refuse(NV_ENC_ERR_UNIMPLEMENTED, "reference invalidation is not offered");
}

namespace {

// The value has the packed form that openEncodeSessionEx compares with, major << 4 | minor, and
// not the layout of apiVersion.
NVENCSTATUS getMaxSupportedVersion(Call& call, Global& g, uint32_t* version) {
  if (!version) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null version");
  *version = g.maxVersion;
  return call.done(NV_ENC_SUCCESS);
}

// The client must set the list's version beforehand. A slot whose name is in emptySlots becomes
// null, as if the driver lacked that function; the rest get an Entry instantiated with the slot's
// name and the function that does the work.
NVENCSTATUS createInstance(Call& call, Global& g, NV_ENCODE_API_FUNCTION_LIST* list) {
  if (!list) return call.refuse(NV_ENC_ERR_INVALID_PTR, "null function list");
  if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return call.refuse(NV_ENC_ERR_INVALID_VERSION, "list version");
  // Each slot is named by its field, which is also the entry's name in the
  // journal and in failure injection.
#define SLOT(field, body) list->field = g.emptySlots.count(#field) ? nullptr : &Entry<#field, body>::fn
  SLOT(nvEncOpenEncodeSession, openEncodeSession);
  SLOT(nvEncGetEncodeGUIDCount, getEncodeGUIDCount);
  SLOT(nvEncGetEncodeProfileGUIDCount, getEncodeProfileGUIDCount);
  SLOT(nvEncGetEncodeProfileGUIDs, getEncodeProfileGUIDs);
  SLOT(nvEncGetEncodeGUIDs, getEncodeGUIDs);
  SLOT(nvEncGetInputFormatCount, getInputFormatCount);
  SLOT(nvEncGetInputFormats, getInputFormats);
  SLOT(nvEncGetEncodeCaps, getEncodeCaps);
  SLOT(nvEncGetEncodePresetCount, getEncodePresetCount);
  SLOT(nvEncGetEncodePresetGUIDs, getEncodePresetGUIDs);
  SLOT(nvEncGetEncodePresetConfig, getEncodePresetConfig);
  SLOT(nvEncInitializeEncoder, initializeEncoder);
  SLOT(nvEncCreateInputBuffer, createInputBuffer);
  SLOT(nvEncDestroyInputBuffer, destroyInputBuffer);
  SLOT(nvEncCreateBitstreamBuffer, createBitstreamBuffer);
  SLOT(nvEncDestroyBitstreamBuffer, destroyBitstreamBuffer);
  SLOT(nvEncEncodePicture, encodePicture);
  SLOT(nvEncLockBitstream, lockBitstream);
  SLOT(nvEncUnlockBitstream, unlockBitstream);
  SLOT(nvEncLockInputBuffer, lockInputBuffer);
  SLOT(nvEncUnlockInputBuffer, unlockInputBuffer);
  SLOT(nvEncGetEncodeStats, getEncodeStats);
  SLOT(nvEncGetSequenceParams, getSequenceParams);
  SLOT(nvEncRegisterAsyncEvent, registerAsyncEvent);
  SLOT(nvEncUnregisterAsyncEvent, unregisterAsyncEvent);
  SLOT(nvEncMapInputResource, mapInputResource);
  SLOT(nvEncUnmapInputResource, unmapInputResource);
  SLOT(nvEncDestroyEncoder, destroyEncoder);
  SLOT(nvEncInvalidateRefFrames, invalidateRefFrames);
  SLOT(nvEncOpenEncodeSessionEx, openEncodeSessionEx);
  SLOT(nvEncRegisterResource, registerResource);
  SLOT(nvEncUnregisterResource, unregisterResource);
  SLOT(nvEncReconfigureEncoder, reconfigureEncoder);
  SLOT(nvEncCreateMVBuffer, createMVBuffer);
  SLOT(nvEncDestroyMVBuffer, destroyMVBuffer);
  SLOT(nvEncRunMotionEstimationOnly, runMotionEstimationOnly);
  SLOT(nvEncSetIOCudaStreams, setIOCudaStreams);
  SLOT(nvEncGetEncodePresetConfigEx, getEncodePresetConfigEx);
  SLOT(nvEncGetSequenceParamEx, getSequenceParamEx);
#undef SLOT
  // This one is set by hand because it returns text and not a status, so it does not fit the
  // wrapper used for the other slots. It still honours emptySlots.
  list->nvEncGetLastErrorString = g.emptySlots.count("nvEncGetLastErrorString") ? nullptr : &getLastErrorString;
  return call.done(NV_ENC_SUCCESS);
}

}  // namespace

}  // namespace simnvenc

using namespace simnvenc;

// The two exports run through the same Entry wrapper as the table's slots, under their exported
// names.
QARVO_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  return Entry<"NvEncodeAPIGetMaxSupportedVersion", getMaxSupportedVersion>::fn(version);
}

QARVO_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  return Entry<"NvEncodeAPICreateInstance", createInstance>::fn(list);
}
