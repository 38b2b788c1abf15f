// The real-encoder backends: x264 for H.264 (B-frames allowed, without a
// B-pyramid so the reorder depth stays one frame) and x265 for H.265 (without
// B-frames, lookahead or frame threads: it codes each picture as it arrives).
// IDR decisions (first picture, IDR period, requests) are the stand-in's; the
// encoders are told to take them.
#include <cstdint>
#include <x264.h>
#include <x265.h>

#include <cstring>
#include <map>

#include "backend.h"
#include "sim_nvenc/x264_settings.h"

namespace simnvenc {
namespace {

// The flag is tested before the type so it wins over it; a type that matches none of the tests is
// reported as P.
NV_ENC_PIC_TYPE fromX264(int t, bool idr) {
  if (idr || t == X264_TYPE_IDR) return NV_ENC_PIC_TYPE_IDR;
  if (t == X264_TYPE_I || t == X264_TYPE_KEYFRAME) return NV_ENC_PIC_TYPE_I;
  if (t == X264_TYPE_B || t == X264_TYPE_BREF) return NV_ENC_PIC_TYPE_B;
  return NV_ENC_PIC_TYPE_P;
}

// Indices 1 to 7 select an entry, so 5 gives names[4], "veryfast". Anything outside that range, 0
// included, falls back to names[2], "superfast", which keeps the array access in bounds.
const char* x264Preset(uint32_t p) {
  static const char* names[] = {"ultrafast", "ultrafast", "superfast", "superfast", "veryfast", "veryfast", "faster"};
  return names[(p >= 1 && p <= 7) ? p - 1 : 2];
}

// Shared IDR decision of both encoders.
struct IdrRule {
  bool first = true;
  uint32_t since = 0;
  // Must run exactly once per submitted picture, because it advances the counter as well as
  // answering. With a period of 30, picture 0 is an IDR and leaves since at 1; picture 30 arrives
  // with since at 30 and is the next one. A forced IDR restarts the count from itself.
  bool take(const Settings& s, bool forced) {
    // An IDR period of 0 means the GOP length is used. If that is the infinite value, only the
    // first picture and requests give an IDR.
    const uint32_t period = s.idrPeriod ? s.idrPeriod : s.gopLength;
    bool idr = first || forced || (period != NVENC_INFINITE_GOPLENGTH && since >= period);
    first = false;
    if (idr) since = 0;
    since++;
    return idr;
  }
};

// What the caller sent along with a picture, kept until its coded unit comes out of the encoder.
struct Meta {
  uint64_t id, ts, duration;
  uint32_t frameIdx;
  bool spspps;
};

// Inserts the parameter sets behind a leading AUD when a picture asks for them
// and the encoder did not put them there.
std::vector<uint8_t> withHeaders(const std::vector<uint8_t>& coded, const std::vector<uint8_t>& headers, bool hevc) {
  auto nals = splitNals(coded.data(), coded.size());
  // H.264 keeps the type in the low five bits of the first byte, so 0x67 gives 7. H.265 keeps it
  // in six bits above the lowest one, so 0x42 gives 33. Callers must rule out an empty NAL unit
  // first.
  auto typeOf = [&](const std::vector<uint8_t>& n) { return hevc ? (n[0] >> 1) & 0x3f : n[0] & 0x1f; };
  const int spsType = hevc ? 33 : 7, audType = hevc ? 35 : 9;
  for (auto& n : nals)
    if (!n.empty() && typeOf(n) == spsType) return coded;
  std::vector<uint8_t> out;
  const uint8_t sc[4] = {0, 0, 0, 1};
  size_t i = 0;
  // An access unit delimiter has to stay the first NAL unit of its picture, so it is written
  // before the headers and the loop below starts after it.
  if (!nals.empty() && !nals[0].empty() && typeOf(nals[0]) == audType) {
    out.insert(out.end(), sc, sc + 4);
    out.insert(out.end(), nals[0].begin(), nals[0].end());
    i = 1;
  }
  out.insert(out.end(), headers.begin(), headers.end());
  for (; i < nals.size(); ++i) {
    out.insert(out.end(), sc, sc + 4);
    out.insert(out.end(), nals[i].begin(), nals[i].end());
  }
  return out;
}

class X264 : public Backend {
 public:
  ~X264() override {
    // The handle is still null when open() was not called or failed.
    if (m_enc) x264_encoder_close(m_enc);
  }

  // The order matters: the preset fills the whole structure, the settings and rate control then
  // overwrite parts of it, and the profile comes last so that it can restrict the result.
  bool open(const Settings& s, std::string& error) override {
    m_s = s;
    x264_param_t& p = m_param;
    if (x264_param_default_preset(&p, x264Preset(s.presetIndex), nullptr) < 0) {
      error = "x264 preset";
      return false;
    }
    // A zero in the frame rate is replaced, giving 30/1 when both parts are missing.
    // frameIntervalP is the distance between P-pictures, so 3 means two B-frames, and 0 or 1 means
    // none.
    applyX264Settings(p, static_cast<int>(s.width), static_cast<int>(s.height),
                      s.frameRateNum ? static_cast<int>(s.frameRateNum) : 30,
                      s.frameRateDen ? static_cast<int>(s.frameRateDen) : 1,
                      s.frameIntervalP > 1 ? static_cast<int>(s.frameIntervalP) - 1 : 0, s.outputAud);
    setRate(p, s);
    if (x264_param_apply_profile(&p, "high") < 0) {
      error = "x264 profile";
      return false;
    }
    m_enc = x264_encoder_open(&p);
    if (!m_enc) {
      error = "x264_encoder_open";
      return false;
    }
    return true;
  }

  void submit(Picture&& pic, std::vector<Coded>& out) override {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    // The planes are only borrowed: x264 copies the picture during the encode call, so pic may die
    // when submit() returns.
    in.img.plane[0] = pic.y.data();
    in.img.plane[1] = pic.u.data();
    in.img.plane[2] = pic.v.data();
    in.img.i_stride[0] = static_cast<int>(pic.width);
    // Chroma rows are half as wide, rounded up: a width of 1279 gives 640.
    in.img.i_stride[1] = static_cast<int>((pic.width + 1) / 2);
    in.img.i_stride[2] = static_cast<int>((pic.width + 1) / 2);
    const bool idr = m_idr.take(m_s, pic.forceIdr);
    // An IDR decision outranks a plain intra request. With neither, x264 picks the type itself.
    in.i_type = idr ? X264_TYPE_IDR : (pic.forceIntra ? X264_TYPE_I : X264_TYPE_AUTO);
    // The encoder sees a running number instead of the caller's timestamp. It is unique, and it
    // comes back on the output picture, so encode() can find the metadata even after B-frame
    // reordering.
    in.i_pts = static_cast<int64_t>(m_next);
    // The entry must exist before encode() runs, since the same call may already return this
    // picture.
    m_meta[m_next++] = Meta{pic.id, pic.inputTimeStamp, pic.inputDuration, pic.frameIdx, pic.outputSpsPps};
    encode(&in, out);
  }

  void flush(std::vector<Coded>& out) override {
    // A null input makes x264 give up its delayed frames. The delayed count decides when to stop,
    // so one call without output does not end the loop early.
    while (x264_encoder_delayed_frames(m_enc) > 0) {
      size_t before = out.size();
      encode(nullptr, out);
      if (out.size() == before && x264_encoder_delayed_frames(m_enc) <= 0) break;
    }
  }

  bool reconfigure(const Settings& s) override {
    x264_param_t p;
    // Starting from the encoder's current parameters keeps everything but the rate control fields
    // as it is. m_s keeps its old GOP values too, so the IDR rhythm does not change here.
    x264_encoder_parameters(m_enc, &p);
    setRate(p, s);
    m_s.averageBitRate = s.averageBitRate;
    m_s.maxBitRate = s.maxBitRate;
    return x264_encoder_reconfig(m_enc, &p) == 0;
  }

  std::vector<uint8_t> headers() override {
    x264_nal_t* nal = nullptr;
    int n = 0;
    std::vector<uint8_t> b;
    if (x264_encoder_headers(m_enc, &nal, &n) < 0) return b;
    for (int i = 0; i < n; ++i) {
      int type = nal[i].i_type;
      // x264 also returns an SEI unit with its headers; only the parameter sets are kept. On
      // failure the result is empty.
      if (type == NAL_SPS || type == NAL_PPS) b.insert(b.end(), nal[i].p_payload, nal[i].p_payload + nal[i].i_payload);
    }
    return normaliseStartCodes(b.data(), b.size());
  }

 private:
  // Shared by open() and reconfigure(). The settings are in bits per second and x264 wants
  // kilobits, hence the divisions by 1000.
  static void setRate(x264_param_t& p, const Settings& s) {
    if (s.rcMode == NV_ENC_PARAMS_RC_CONSTQP) {
      p.rc.i_rc_method = X264_RC_CQP;
      // A P-picture QP of 0 counts as not set and becomes 23.
      p.rc.i_qp_constant = static_cast<int>(s.constQP.qpInterP ? s.constQP.qpInterP : 23);
    } else {
      p.rc.i_rc_method = X264_RC_ABR;
      const uint32_t avg = s.averageBitRate ? s.averageBitRate : 5000000;
      p.rc.i_bitrate = static_cast<int>(avg / 1000);
      // The buffer model is set up for CBR or when a maximum rate is given. CBR without a maximum
      // uses the average as its peak. Without a buffer size, two seconds of the average are taken:
      // 5000000 bit/s gives 10000 kbit.
      if (s.rcMode == NV_ENC_PARAMS_RC_CBR || s.maxBitRate) {
        p.rc.i_vbv_max_bitrate = static_cast<int>((s.maxBitRate ? s.maxBitRate : avg) / 1000);
        p.rc.i_vbv_buffer_size = static_cast<int>((s.vbvBufferSize ? s.vbvBufferSize : 2 * avg) / 1000);
      }
    }
  }

  void encode(x264_picture_t* in, std::vector<Coded>& out) {
    x264_nal_t* nal = nullptr;
    int n = 0;
    x264_picture_t pic_out;
    int size = x264_encoder_encode(m_enc, &nal, &n, in, &pic_out);
    // Zero means x264 is holding the picture back for now, and a negative size is an error; either
    // way nothing is added to out.
    if (size <= 0) return;
    auto it = m_meta.find(static_cast<uint64_t>(pic_out.i_pts));
    if (it == m_meta.end()) return;
    Coded c;
    c.id = it->second.id;
    c.outputTimeStamp = it->second.ts;
    c.outputDuration = it->second.duration;
    c.frameIdx = it->second.frameIdx;
    c.type = fromX264(pic_out.i_type, pic_out.b_keyframe && pic_out.i_type == X264_TYPE_IDR);
    // The payloads of one call lie back to back.
    c.bytes = normaliseStartCodes(nal[0].p_payload, static_cast<size_t>(size));
    // headers() calls into the encoder again, so it has to follow the copy of the payload above,
    // which points into x264's own memory.
    if (it->second.spspps) c.bytes = withHeaders(c.bytes, headers(), false);
    // Erased only after the last use of the iterator. This keeps the map down to the pictures
    // still inside the encoder.
    m_meta.erase(it);
    out.push_back(std::move(c));
  }

  Settings m_s;
  x264_param_t m_param{};
  x264_t* m_enc = nullptr;
  IdrRule m_idr;
  // Number of the next picture, used both as its pts and as its key in m_meta.
  uint64_t m_next = 0;
  std::map<uint64_t, Meta> m_meta;
};

class X265 : public Backend {
 public:
  ~X265() override {
    // The encoder is closed before its parameters are freed. Both tests are needed because open()
    // can fail after allocating only the first of them.
    if (m_enc) x265_encoder_close(m_enc);
    if (m_param) x265_param_free(m_param);
  }

  bool open(const Settings& s, std::string& error) override {
    m_s = s;
    m_param = x265_param_alloc();
    if (!m_param) {
      error = "x265_param_alloc";
      return false;
    }
    if (x265_param_default_preset(m_param, "ultrafast", "zerolatency") < 0) {
      error = "x265 preset";
      return false;
    }
    x265_param* p = m_param;
    p->internalCsp = X265_CSP_I420;
    p->sourceWidth = static_cast<int>(s.width);
    p->sourceHeight = static_cast<int>(s.height);
    p->fpsNum = s.frameRateNum ? s.frameRateNum : 30;
    p->fpsDenom = s.frameRateDen ? s.frameRateDen : 1;
    p->bframes = 0;
    p->lookaheadDepth = 0;
    p->frameNumThreads = 1;
    p->bEnableWavefront = 0;
    // Together with the disabled scene cut detection, this huge interval keeps x265 from placing
    // keyframes on its own, leaving them to the slice type set in submit().
    p->keyframeMax = (1 << 30);
    p->keyframeMin = 1;
    p->scenecutThreshold = 0;
    p->bOpenGOP = 0;
    // The parameter sets already come with each keyframe, so withHeaders() has work to do only
    // when they are requested on another picture.
    p->bRepeatHeaders = 1;
    p->bAnnexB = 1;
    p->bEnableAccessUnitDelimiters = s.outputAud ? 1 : 0;
    p->logLevel = X265_LOG_NONE;
    p->bEmitInfoSEI = 0;
    // With wavefront off as well, no worker thread pool is needed.
    p->numaPools = "none";
    setRate(p, s);
    m_enc = x265_encoder_open(p);
    if (!m_enc) {
      error = "x265_encoder_open";
      return false;
    }
    return true;
  }

  void submit(Picture&& pic, std::vector<Coded>& out) override {
    x265_picture in;
    x265_picture_init(m_param, &in);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = 8;
    // As with x264, the planes are copied within the encode call and need not outlive it.
    in.planes[0] = pic.y.data();
    in.planes[1] = pic.u.data();
    in.planes[2] = pic.v.data();
    in.stride[0] = static_cast<int>(pic.width);
    in.stride[1] = static_cast<int>((pic.width + 1) / 2);
    in.stride[2] = static_cast<int>((pic.width + 1) / 2);
    const bool idr = m_idr.take(m_s, pic.forceIdr);
    in.sliceType = idr ? X265_TYPE_IDR : (pic.forceIntra ? X265_TYPE_I : X265_TYPE_AUTO);
    in.pts = static_cast<int64_t>(m_next);
    m_meta[m_next++] = Meta{pic.id, pic.inputTimeStamp, pic.inputDuration, pic.frameIdx, pic.outputSpsPps};
    encode(&in, out);
  }

  void flush(std::vector<Coded>& out) override {
    // Ends when all metadata has been claimed or when a call yields nothing. The guard bounds the
    // loop at 1000 calls.
    for (int guard = 0; guard < 1000 && !m_meta.empty(); ++guard) {
      size_t before = out.size();
      encode(nullptr, out);
      if (out.size() == before) break;
    }
  }

  bool reconfigure(const Settings& s) override {
    // Changes the stored parameters in place; the same structure is also used to initialise every
    // picture.
    setRate(m_param, s);
    m_s.averageBitRate = s.averageBitRate;
    m_s.maxBitRate = s.maxBitRate;
    return x265_encoder_reconfig(m_enc, m_param) >= 0;
  }

  std::vector<uint8_t> headers() override {
    x265_nal* nal = nullptr;
    uint32_t n = 0;
    std::vector<uint8_t> b;
    if (x265_encoder_headers(m_enc, &nal, &n) < 0) return b;
    for (uint32_t i = 0; i < n; ++i)
      if (nal[i].type == NAL_UNIT_VPS || nal[i].type == NAL_UNIT_SPS || nal[i].type == NAL_UNIT_PPS)
        b.insert(b.end(), nal[i].payload, nal[i].payload + nal[i].sizeBytes);
    return normaliseStartCodes(b.data(), b.size());
  }

 private:
  // Same rules and units as the x264 version, except that a missing constant QP becomes 28.
  static void setRate(x265_param* p, const Settings& s) {
    if (s.rcMode == NV_ENC_PARAMS_RC_CONSTQP) {
      p->rc.rateControlMode = X265_RC_CQP;
      p->rc.qp = static_cast<int>(s.constQP.qpInterP ? s.constQP.qpInterP : 28);
    } else {
      p->rc.rateControlMode = X265_RC_ABR;
      const uint32_t avg = s.averageBitRate ? s.averageBitRate : 5000000;
      p->rc.bitrate = static_cast<int>(avg / 1000);
      if (s.rcMode == NV_ENC_PARAMS_RC_CBR || s.maxBitRate) {
        p->rc.vbvMaxBitrate = static_cast<int>((s.maxBitRate ? s.maxBitRate : avg) / 1000);
        p->rc.vbvBufferSize = static_cast<int>((s.vbvBufferSize ? s.vbvBufferSize : 2 * avg) / 1000);
      }
    }
  }

  void encode(x265_picture* in, std::vector<Coded>& out) {
    x265_nal* nal = nullptr;
    uint32_t n = 0;
    x265_picture pic_out;
    x265_picture_init(m_param, &pic_out);
    int r = x265_encoder_encode(m_enc, &nal, &n, in, &pic_out);
    // Zero means no picture is ready and a negative value is an error; neither adds to out.
    if (r <= 0 || n == 0) return;
    auto it = m_meta.find(static_cast<uint64_t>(pic_out.pts));
    if (it == m_meta.end()) return;
    std::vector<uint8_t> raw;
    // The units are joined into one buffer first, because normaliseStartCodes takes a single
    // contiguous range.
    for (uint32_t i = 0; i < n; ++i) raw.insert(raw.end(), nal[i].payload, nal[i].payload + nal[i].sizeBytes);
    Coded c;
    c.id = it->second.id;
    c.outputTimeStamp = it->second.ts;
    c.outputDuration = it->second.duration;
    c.frameIdx = it->second.frameIdx;
    switch (pic_out.sliceType) {
      case X265_TYPE_IDR: c.type = NV_ENC_PIC_TYPE_IDR; break;
      case X265_TYPE_I: c.type = NV_ENC_PIC_TYPE_I; break;
      case X265_TYPE_B:
      case X265_TYPE_BREF: c.type = NV_ENC_PIC_TYPE_B; break;
      default: c.type = NV_ENC_PIC_TYPE_P; break;
    }
    c.bytes = normaliseStartCodes(raw.data(), raw.size());
    if (it->second.spspps) c.bytes = withHeaders(c.bytes, headers(), true);
    m_meta.erase(it);
    out.push_back(std::move(c));
  }

  Settings m_s;
  x265_param* m_param = nullptr;
  x265_encoder* m_enc = nullptr;
  IdrRule m_idr;
  uint64_t m_next = 0;
  std::map<uint64_t, Meta> m_meta;
};

}  // namespace

// The object comes back unopened. open() must succeed before any other call, since the other
// methods use the encoder handle without testing it.
std::unique_ptr<Backend> makeX264() { return std::make_unique<X264>(); }
std::unique_ptr<Backend> makeX265() { return std::make_unique<X265>(); }

}  // namespace simnvenc
