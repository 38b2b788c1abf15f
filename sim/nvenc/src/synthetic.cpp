// The synthetic backend: NVENC's picture decisions and delays without real
// encoding. Pictures wait in the lookahead (when enabled), then get their type:
// IDR first and at each IDR period or on request, I at each GOP start, B
// between references (frameIntervalP - 1 of them), P otherwise. A B-frame is
// held until the next reference arrives; then the reference is coded and the
// held B-frames follow in display order, which is the coding order of NVENC.
// Each coded picture is a run of NAL units: AUD (when asked), parameter sets
// on IDR pictures (and when asked), and one slice-like unit whose payload
// names the picture and carries checksums of its three planes.
#include <cstdio>
#include <deque>
#include <string>

#include "backend.h"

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
    parameterSets(b);
    return b;
  }

 private:
  void decide(Picture&& p, std::vector<Coded>& out) {
    const uint32_t idrPeriod = m_s.idrPeriod ? m_s.idrPeriod : m_s.gopLength;
    NV_ENC_PIC_TYPE type;
    if (m_first || p.forceIdr || (idrPeriod != NVENC_INFINITE_GOPLENGTH && m_sinceIdr >= idrPeriod)) {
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
    m_sinceIdr++;
    if (type == NV_ENC_PIC_TYPE_B) {
      m_heldB.push_back(std::move(p));
      return;
    }
    if (type == NV_ENC_PIC_TYPE_IDR || type == NV_ENC_PIC_TYPE_I) {
      // The held B-frames may not refer across an intra picture: the last of
      // them becomes a P and closes the mini-GOP first.
      closeMiniGop(out);
      out.push_back(code(p, type));
      return;
    }
    out.push_back(code(p, type));
    for (Picture& b : m_heldB) out.push_back(code(b, NV_ENC_PIC_TYPE_B));
    m_heldB.clear();
  }

  void closeMiniGop(std::vector<Coded>& out) {
    if (m_heldB.empty()) return;
    Picture last = std::move(m_heldB.back());
    m_heldB.pop_back();
    out.push_back(code(last, NV_ENC_PIC_TYPE_P));
    for (Picture& b : m_heldB) out.push_back(code(b, NV_ENC_PIC_TYPE_B));
    m_heldB.clear();
  }

  void nal(std::vector<uint8_t>& b, std::initializer_list<uint8_t> header, const std::string& payload) {
    const uint8_t sc[4] = {0, 0, 0, 1};
    b.insert(b.end(), sc, sc + 4);
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), payload.begin(), payload.end());
    b.push_back(0x80);  // stop bit
  }

  void parameterSets(std::vector<uint8_t>& b) {
    char text[64];
    snprintf(text, sizeof(text), "SIM %ux%u", m_s.width, m_s.height);
    if (m_s.codec == Codec::H264) {
      nal(b, {0x67}, text);
      nal(b, {0x68}, "SIM");
    } else {
      nal(b, {0x40, 0x01}, "SIM");
      nal(b, {0x42, 0x01}, text);
      nal(b, {0x44, 0x01}, "SIM");
    }
  }

  Coded code(const Picture& p, NV_ENC_PIC_TYPE type) {
    Coded c;
    c.id = p.id;
    c.type = type;
    c.outputTimeStamp = p.inputTimeStamp;
    c.outputDuration = p.inputDuration;
    c.frameIdx = p.frameIdx;
    const uint8_t primary = type == NV_ENC_PIC_TYPE_B ? 2 : (type == NV_ENC_PIC_TYPE_P ? 1 : 0);
    std::vector<uint8_t>& b = c.bytes;
    if (m_s.outputAud) {
      if (m_s.codec == Codec::H264) {
        const uint8_t sc[6] = {0, 0, 0, 1, 0x09, static_cast<uint8_t>((primary << 5) | 0x10)};
        b.insert(b.end(), sc, sc + 6);
      } else {
        const uint8_t sc[7] = {0, 0, 0, 1, 0x46, 0x01, static_cast<uint8_t>((primary << 5) | 0x10)};
        b.insert(b.end(), sc, sc + 7);
      }
    }
    if (type == NV_ENC_PIC_TYPE_IDR || p.outputSpsPps || (m_s.repeatSpsPps && type == NV_ENC_PIC_TYPE_I))
      parameterSets(b);
    char text[160];
    const char* name = type == NV_ENC_PIC_TYPE_IDR ? "IDR" : type == NV_ENC_PIC_TYPE_I ? "I" : type == NV_ENC_PIC_TYPE_P ? "P" : "B";
    snprintf(text, sizeof(text), "frame=%u type=%s ts=%llu size=%ux%u y=%08x u=%08x v=%08x", p.frameIdx, name,
             static_cast<unsigned long long>(p.inputTimeStamp), p.width, p.height, fnv(p.y), fnv(p.u), fnv(p.v));
    if (m_s.codec == Codec::H264) {
      uint8_t header = type == NV_ENC_PIC_TYPE_IDR ? 0x65 : (type == NV_ENC_PIC_TYPE_B ? 0x01 : 0x41);
      nal(b, {header}, text);
    } else {
      uint8_t header = type == NV_ENC_PIC_TYPE_IDR ? 0x26 : 0x02;
      nal(b, {header, 0x01}, text);
    }
    return c;
  }

  Settings m_s;
  bool m_first = true;
  uint32_t m_sinceIdr = 0;
  std::deque<Picture> m_lookahead;
  std::vector<Picture> m_heldB;
};

}  // namespace

std::unique_ptr<Backend> makeSynthetic() { return std::make_unique<Synthetic>(); }

}  // namespace simnvenc
