// A minimal H.264 writer for the synthetic backend: Main-profile parameter
// sets, intra slices of I_PCM macroblocks (the decoder gives the samples back
// exactly) and P or B slices whose macroblocks are all skipped. CAVLC, one
// slice per picture, frames only, deblocking off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simnvenc::h264 {

// Writes bits most significant first; Exp-Golomb codes as in the standard's
// clause 9.1.
class BitWriter {
 public:
  void u(uint32_t bits, uint32_t value);
  void ue(uint32_t value);
  void se(int32_t value);
  void flag(bool b) { u(1, b ? 1 : 0); }
  bool aligned() const { return m_bits == 0; }
  void alignZero();                          // zero bits up to the next byte
  void bytes(const uint8_t* p, size_t n);    // aligned writers only
  void trailing();                           // rbsp_trailing_bits
  std::vector<uint8_t>& data() { return m_out; }

 private:
  std::vector<uint8_t> m_out;
  uint32_t m_acc = 0;  // pending bits, right-aligned
  uint32_t m_bits = 0;
};

// Appends a start code, the NAL header and the payload with emulation
// prevention bytes.
void appendNal(std::vector<uint8_t>& out, uint8_t header, const std::vector<uint8_t>& rbsp);

struct Sequence {
  uint32_t width = 0, height = 0;            // display size
  uint32_t frameRateNum = 0, frameRateDen = 0;
  uint32_t maxRefFrames = 1;
  uint32_t reorderFrames = 0;                // pictures a B waits for
};

enum class SliceType { P = 0, B = 1, I = 2 };

struct Slice {
  SliceType type = SliceType::I;
  bool idr = false;
  uint8_t nalRefIdc = 0;
  uint32_t frameNum = 0;   // below 2^kLog2MaxFrameNum
  uint32_t idrPicId = 0;
  uint32_t pocLsb = 0;     // below 2^kLog2MaxPocLsb
};

constexpr uint32_t kLog2MaxFrameNum = 16;
constexpr uint32_t kLog2MaxPocLsb = 16;

void appendSps(std::vector<uint8_t>& out, const Sequence& seq);
void appendPps(std::vector<uint8_t>& out);
// primary_pic_type: 0 intra only, 1 intra and P, 2 intra, P and B.
void appendAud(std::vector<uint8_t>& out, uint32_t primaryPicType);
// user_data_unregistered SEI carrying a text.
void appendTextSei(std::vector<uint8_t>& out, const std::string& text);

// Planes of the picture as the stand-in holds them: 4:2:0, tight strides
// (width and (width + 1) / 2). Samples past the picture's edge repeat the
// last column and row.
struct Planes {
  uint32_t width = 0, height = 0;
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
};

void appendPcmSlice(std::vector<uint8_t>& out, const Sequence& seq, const Slice& slice, const Planes& picture);
void appendSkipSlice(std::vector<uint8_t>& out, const Sequence& seq, const Slice& slice);

}  // namespace simnvenc::h264
