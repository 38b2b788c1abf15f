// The synthetic backend: NVENC's picture decisions and delays without real
// encoding. Pictures wait in the lookahead (when enabled), then get their type:
// IDR first and at each IDR period or on request, I at each GOP start, B
// between references (frameIntervalP - 1 of them), P otherwise. A B-frame is
// held until the next reference arrives; then the reference is coded and the
// held B-frames follow in display order, which is the coding order of NVENC.
// Each coded picture is a run of NAL units: AUD (when asked), parameter sets
// on IDR pictures (and when asked), a unit that names the picture and carries
// checksums of its three planes, and the picture.
//
// H.264 is a real stream (h264_writer.h): intra pictures of I_PCM macroblocks,
// so a decoder gives the input back exactly; P and B pictures of skipped
// macroblocks, so a P repeats its reference and a B is the rounded average of
// the references before and after it. I and P pictures are references, B
// pictures are not; two reference frames when there are B pictures, else one.
// The name unit is a user-data SEI. A new picture size starts an IDR picture.
// H.265 keeps placeholder units around the same text.
#include <cstdio>
#include <deque>
#include <string>

#include "backend.h"
#include "h264_writer.h"

namespace simnvenc {
namespace {

uint32_t fnv(const std::vector<uint8_t>& v) {
  uint32_t h = 2166136261u;
  for (uint8_t b : v) h = (h ^ b) * 16777619u;
  return h;
}

class Synthetic : public Backend {
 public:
  bool open(const Settings& s, std::string&) override {
    m_s = s;
    return true;
  }

  void submit(Picture&& p, std::vector<Coded>& out) override {
    m_lookahead.push_back(std::move(p));
    while (m_lookahead.size() > m_s.lookaheadDepth) {
      Picture next = std::move(m_lookahead.front());
      m_lookahead.pop_front();
      decide(std::move(next), out);
    }
  }

  void flush(std::vector<Coded>& out) override {
    while (!m_lookahead.empty()) {
      Picture next = std::move(m_lookahead.front());
      m_lookahead.pop_front();
      decide(std::move(next), out);
    }
    closeMiniGop(out);
  }

  bool reconfigure(const Settings& s) override {
    m_s.averageBitRate = s.averageBitRate;
    m_s.maxBitRate = s.maxBitRate;
    m_s.rcMode = s.rcMode;
    m_s.width = s.width;
    m_s.height = s.height;
    return true;
  }

  std::vector<uint8_t> headers() override {
    std::vector<uint8_t> b;
    parameterSets(b, m_s.width, m_s.height);
    return b;
  }

 private:
  // A picture with its place in display order since the last IDR picture.
  struct Held {
    Picture p;
    uint32_t poc = 0;
  };

  void decide(Picture&& p, std::vector<Coded>& out) {
    const uint32_t idrPeriod = m_s.idrPeriod ? m_s.idrPeriod : m_s.gopLength;
    // The stream's size changes only at an IDR picture, with new parameter sets.
    const bool newSize = m_s.codec == Codec::H264 && !m_first && (p.width != m_streamW || p.height != m_streamH);
    NV_ENC_PIC_TYPE type;
    if (m_first || p.forceIdr || newSize || (idrPeriod != NVENC_INFINITE_GOPLENGTH && m_sinceIdr >= idrPeriod)) {
      type = NV_ENC_PIC_TYPE_IDR;
      m_sinceIdr = 0;
    } else if (p.forceIntra ||
               (m_s.gopLength != NVENC_INFINITE_GOPLENGTH && m_s.gopLength > 0 && m_sinceIdr % m_s.gopLength == 0)) {
      type = NV_ENC_PIC_TYPE_I;
    } else if (m_s.frameIntervalP > 1 && m_sinceIdr % static_cast<uint32_t>(m_s.frameIntervalP) != 0) {
      type = NV_ENC_PIC_TYPE_B;
    } else {
      type = NV_ENC_PIC_TYPE_P;
    }
    m_first = false;
    Held h{std::move(p), 2 * (m_sinceIdr % (1u << (h264::kLog2MaxPocLsb - 1)))};
    m_sinceIdr++;
    if (type == NV_ENC_PIC_TYPE_B) {
      m_heldB.push_back(std::move(h));
      return;
    }
    if (type == NV_ENC_PIC_TYPE_IDR || type == NV_ENC_PIC_TYPE_I) {
      // The held B-frames may not refer across an intra picture: the last of
      // them becomes a P and closes the mini-GOP first.
      closeMiniGop(out);
      out.push_back(code(h, type));
      return;
    }
    out.push_back(code(h, type));
    for (Held& b : m_heldB) out.push_back(code(b, NV_ENC_PIC_TYPE_B));
    m_heldB.clear();
  }

  void closeMiniGop(std::vector<Coded>& out) {
    if (m_heldB.empty()) return;
    Held last = std::move(m_heldB.back());
    m_heldB.pop_back();
    out.push_back(code(last, NV_ENC_PIC_TYPE_P));
    for (Held& b : m_heldB) out.push_back(code(b, NV_ENC_PIC_TYPE_B));
    m_heldB.clear();
  }

  void nal(std::vector<uint8_t>& b, std::initializer_list<uint8_t> header, const std::string& payload) {
    const uint8_t sc[4] = {0, 0, 0, 1};
    b.insert(b.end(), sc, sc + 4);
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), payload.begin(), payload.end());
    b.push_back(0x80);  // stop bit
  }

  h264::Sequence sequence(uint32_t width, uint32_t height) const {
    h264::Sequence q;
    q.width = width;
    q.height = height;
    q.frameRateNum = m_s.frameRateNum;
    q.frameRateDen = m_s.frameRateDen;
    const bool bFrames = m_s.frameIntervalP > 1;
    q.maxRefFrames = bFrames ? 2 : 1;
    q.reorderFrames = bFrames ? 1 : 0;  // B pictures wait for one later reference
    return q;
  }

  void parameterSets(std::vector<uint8_t>& b, uint32_t width, uint32_t height) {
    if (m_s.codec == Codec::H264) {
      h264::appendSps(b, sequence(width, height));
      h264::appendPps(b);
      return;
    }
    char text[64];
    snprintf(text, sizeof(text), "SIM %ux%u", width, height);
    nal(b, {0x40, 0x01}, "SIM");
    nal(b, {0x42, 0x01}, text);
    nal(b, {0x44, 0x01}, "SIM");
  }

  Coded code(const Held& h, NV_ENC_PIC_TYPE type) {
    const Picture& p = h.p;
    Coded c;
    c.id = p.id;
    c.type = type;
    c.outputTimeStamp = p.inputTimeStamp;
    c.outputDuration = p.inputDuration;
    c.frameIdx = p.frameIdx;
    const uint8_t primary = type == NV_ENC_PIC_TYPE_B ? 2 : (type == NV_ENC_PIC_TYPE_P ? 1 : 0);
    std::vector<uint8_t>& b = c.bytes;
    const bool idr = type == NV_ENC_PIC_TYPE_IDR;
    if (idr) {
      m_streamW = p.width;
      m_streamH = p.height;
    }
    if (m_s.outputAud) {
      if (m_s.codec == Codec::H264) {
        h264::appendAud(b, primary);
      } else {
        const uint8_t sc[7] = {0, 0, 0, 1, 0x46, 0x01, static_cast<uint8_t>((primary << 5) | 0x10)};
        b.insert(b.end(), sc, sc + 7);
      }
    }
    if (idr || p.outputSpsPps || (m_s.repeatSpsPps && type == NV_ENC_PIC_TYPE_I))
      parameterSets(b, m_streamW, m_streamH);
    char text[160];
    const char* name = idr ? "IDR" : type == NV_ENC_PIC_TYPE_I ? "I" : type == NV_ENC_PIC_TYPE_P ? "P" : "B";
    snprintf(text, sizeof(text), "frame=%u type=%s ts=%llu size=%ux%u y=%08x u=%08x v=%08x", p.frameIdx, name,
             static_cast<unsigned long long>(p.inputTimeStamp), p.width, p.height, fnv(p.y), fnv(p.u), fnv(p.v));
    if (m_s.codec != Codec::H264) {
      uint8_t header = idr ? 0x26 : 0x02;
      nal(b, {header, 0x01}, text);
      return c;
    }
    h264::appendTextSei(b, text);
    // Reference pictures count frame_num up from the IDR picture; a B picture
    // (no reference) carries the number the next reference will have.
    h264::Slice slice;
    slice.idr = idr;
    slice.pocLsb = h.poc;
    if (idr) {
      m_prevRefFrameNum = 0;
      slice.frameNum = 0;
      slice.idrPicId = m_idrPicId;
      m_idrPicId = (m_idrPicId + 1) % 65536;
    } else {
      slice.frameNum = (m_prevRefFrameNum + 1) % (1u << h264::kLog2MaxFrameNum);
    }
    const h264::Sequence seq = sequence(m_streamW, m_streamH);
    if (idr || type == NV_ENC_PIC_TYPE_I) {
      slice.type = h264::SliceType::I;
      slice.nalRefIdc = idr ? 3 : 2;
      h264::Planes planes{p.width, p.height, p.y.data(), p.u.data(), p.v.data()};
      h264::appendPcmSlice(b, seq, slice, planes);
    } else {
      slice.type = type == NV_ENC_PIC_TYPE_B ? h264::SliceType::B : h264::SliceType::P;
      slice.nalRefIdc = type == NV_ENC_PIC_TYPE_B ? 0 : 2;
      h264::appendSkipSlice(b, seq, slice);
    }
    if (slice.nalRefIdc && !idr) m_prevRefFrameNum = slice.frameNum;
    return c;
  }

  Settings m_s;
  bool m_first = true;
  uint32_t m_sinceIdr = 0;
  std::deque<Picture> m_lookahead;
  std::vector<Held> m_heldB;
  uint32_t m_streamW = 0, m_streamH = 0;  // size of the stream's current parameter sets
  uint32_t m_prevRefFrameNum = 0;
  uint32_t m_idrPicId = 0;
};

}  // namespace

std::unique_ptr<Backend> makeSynthetic() { return std::make_unique<Synthetic>(); }

}  // namespace simnvenc
