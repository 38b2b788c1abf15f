/*
 * Builds H.264 NAL units and appends them to the caller's vector. Most payloads are written field
 * by field into a fresh BitWriter, closed with trailing bits and passed to appendNal, which adds
 * the framing; the text SEI is byte-aligned and skips the bit writer. No state is kept between
 * calls, so the order of units is up to the caller. The parameter sets fix the field widths and
 * optional syntax that sliceHeader relies on, so a change in one needs a matching change in the
 * other.
 */
#include "h264_writer.h"

#include <algorithm>
#include <cstring>

namespace simnvenc::h264 {

// Fewer than 8 bits are pending on entry, and at most 8 are added per turn. With 101 pending, u(8,
// 77) makes the accumulator 1357, emits 1357 >> 3 = 169 and leaves 101 pending.
void BitWriter::u(uint32_t bits, uint32_t value) {
  // Whole bytes at a time keep the accumulator below 32 bits.
  while (bits > 0) {
    const uint32_t take = std::min(bits, 8u);
    bits -= take;
    m_acc = (m_acc << take) | ((value >> bits) & ((1u << take) - 1));
    m_bits += take;
    while (m_bits >= 8) {
      m_bits -= 8;
      m_out.push_back(static_cast<uint8_t>(m_acc >> m_bits));
    }
    // Drops the bits already emitted, so that they cannot pile up in later shifts.
    m_acc &= (1u << m_bits) - 1;
  }
}

// Writes value + 1 in binary, preceded by one zero for each bit after its leading one. For 4, v =
// 5 and len = 2, giving 00 101.
void BitWriter::ue(uint32_t value) {
  const uint64_t v = uint64_t(value) + 1;
  uint32_t len = 0;
  while ((v >> len) > 1) ++len;
  u(len, 0);
  u(len + 1, static_cast<uint32_t>(v));  // len + 1 <= 32: the top bit is the marker
}

// Maps signed values to unsigned codes by alternating signs: 1, -1, 2, -2 become 1, 2, 3, 4, and 0
// stays 0.
void BitWriter::se(int32_t value) {
  ue(value > 0 ? static_cast<uint32_t>(2 * int64_t(value) - 1) : static_cast<uint32_t>(-2 * int64_t(value)));
}

void BitWriter::alignZero() {
  if (m_bits) u(8 - m_bits, 0);
}

// Bypasses the accumulator, so bits still pending would come out after these bytes instead of
// before them.
void BitWriter::bytes(const uint8_t* p, size_t n) { m_out.insert(m_out.end(), p, p + n); }

// An aligned writer gains a whole byte, 0x80. The last byte is therefore never zero.
void BitWriter::trailing() {
  u(1, 1);
  alignZero();
}

void appendNal(std::vector<uint8_t>& out, uint8_t header, const std::vector<uint8_t>& rbsp) {
  // Only an estimate of the escape bytes; the vector still grows if the payload needs more.
  out.reserve(out.size() + rbsp.size() + rbsp.size() / 64 + 8);
  const uint8_t sc[4] = {0, 0, 0, 1};
  out.insert(out.end(), sc, sc + 4);
  out.push_back(header);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // Keeps start-code patterns out of the payload: 00 00 01 becomes 00 00 03 01. The count
    // restarts after the inserted byte, and the current byte is then counted, so 00 00 00 00
    // becomes 00 00 03 00 00.
    if (zeros == 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // A NAL unit must not end in a zero byte.
  if (!rbsp.empty() && rbsp.back() == 0) out.push_back(3);
}

namespace {

// Rounds up to whole macroblocks: 1080 rows need 68.
uint32_t mbs(uint32_t samples) { return (samples + 15) / 16; }

// The lowest level whose frame size limit holds the picture.
uint32_t levelFor(uint32_t mbCount) {
  // Must stay in ascending order, because the first match wins. 1920x1080 has 120 * 68 = 8160
  // macroblocks and gets 40. Frame rate and bit rate play no part.
  static const struct { uint32_t idc, maxFs; } levels[] = {
      {30, 1620}, {31, 3600}, {32, 5120}, {40, 8192}, {50, 22080}, {51, 36864}, {60, 139264}};
  for (const auto& l : levels)
    if (mbCount <= l.maxFs) return l.idc;
  return 62;
}

}  // namespace

void appendSps(std::vector<uint8_t>& out, const Sequence& seq) {
  BitWriter w;
  const uint32_t mbW = mbs(seq.width), mbH = mbs(seq.height);
  w.u(8, 77);    // Main
  w.u(8, 0x40);  // constraint_set1_flag
  w.u(8, levelFor(mbW * mbH));
  w.ue(0);  // seq_parameter_set_id
  // The syntax stores the width minus 4, so 16 is written as 12. sliceHeader writes frame_num and
  // the POC bits with these same constants.
  w.ue(kLog2MaxFrameNum - 4);
  w.ue(0);  // pic_order_cnt_type
  w.ue(kLog2MaxPocLsb - 4);
  w.ue(seq.maxRefFrames);
  w.flag(false);  // gaps_in_frame_num_value_allowed_flag
  w.ue(mbW - 1);
  w.ue(mbH - 1);
  w.flag(true);  // frame_mbs_only_flag
  w.flag(true);  // direct_8x8_inference_flag
  // For 4:2:0 frames, cropping counts in steps of two luma samples. A height of 1080 is coded as
  // 1088, so cropBottom is (1088 - 1080) / 2 = 4.
  const uint32_t cropRight = (mbW * 16 - seq.width) / 2, cropBottom = (mbH * 16 - seq.height) / 2;
  w.flag(cropRight || cropBottom);
  if (cropRight || cropBottom) {
    w.ue(0);
    w.ue(cropRight);
    w.ue(0);
    w.ue(cropBottom);
  }
  w.flag(true);   // vui_parameters_present_flag
  w.flag(false);  // aspect_ratio_info_present_flag
  w.flag(false);  // overscan_info_present_flag
  w.flag(false);  // video_signal_type_present_flag
  w.flag(false);  // chroma_loc_info_present_flag
  // Both timing fields must be nonzero, and the upper limit keeps the doubled numerator within 32
  // bits. A rate of 30000/1001 is written as 1001 and 60000.
  const bool timing = seq.frameRateNum > 0 && seq.frameRateDen > 0 && seq.frameRateNum <= 0x7fffffffu;
  w.flag(timing);
  if (timing) {
    w.u(32, seq.frameRateDen);      // num_units_in_tick
    w.u(32, 2 * seq.frameRateNum);  // time_scale: two ticks per frame
    w.flag(true);                   // fixed_frame_rate_flag
  }
  w.flag(false);  // nal_hrd_parameters_present_flag
  w.flag(false);  // vcl_hrd_parameters_present_flag
  w.flag(false);  // pic_struct_present_flag
  w.flag(true);   // bitstream_restriction_flag
  w.flag(true);   // motion_vectors_over_pic_boundaries_flag
  w.ue(0);        // max_bytes_per_pic_denom: no limit
  w.ue(0);        // max_bits_per_mb_denom: no limit (a PCM macroblock is 3 kbit)
  w.ue(15);       // log2_max_mv_length_horizontal
  w.ue(15);       // log2_max_mv_length_vertical
  w.ue(seq.reorderFrames);
  w.ue(seq.maxRefFrames);  // max_dec_frame_buffering
  w.trailing();
  // 0x67 combines nal_ref_idc 3 with type 7, a sequence parameter set.
  appendNal(out, 0x67, w.data());
}

void appendPps(std::vector<uint8_t>& out) {
  BitWriter w;
  w.ue(0);        // pic_parameter_set_id
  w.ue(0);        // seq_parameter_set_id
  w.flag(false);  // entropy_coding_mode_flag: CAVLC
  w.flag(false);  // bottom_field_pic_order_in_frame_present_flag
  w.ue(0);        // num_slice_groups_minus1
  w.ue(0);        // num_ref_idx_l0_default_active_minus1
  w.ue(0);        // num_ref_idx_l1_default_active_minus1
  w.flag(false);  // weighted_pred_flag
  w.u(2, 0);      // weighted_bipred_idc: the default average
  w.se(0);        // pic_init_qp_minus26
  w.se(0);        // pic_init_qs_minus26
  w.se(0);        // chroma_qp_index_offset
  // This flag is what puts disable_deblocking_filter_idc in the slice header, where sliceHeader
  // sets it to 1.
  w.flag(true);   // deblocking_filter_control_present_flag
  w.flag(false);  // constrained_intra_pred_flag
  w.flag(false);  // redundant_pic_cnt_present_flag
  w.trailing();
  appendNal(out, 0x68, w.data());
}

void appendAud(std::vector<uint8_t>& out, uint32_t primaryPicType) {
  BitWriter w;
  // Three type bits, the stop bit and four zeros fill one byte: type 2 gives 0x50.
  w.u(3, primaryPicType);
  w.trailing();
  appendNal(out, 0x09, w.data());
}

void appendTextSei(std::vector<uint8_t>& out, const std::string& text) {
  static const char uuid[17] = "qarvo-sim-nvenc!";
  std::vector<uint8_t> rbsp;
  rbsp.push_back(5);  // user_data_unregistered
  size_t size = 16 + text.size();
  // The size is coded as a run of 0xff bytes plus a remainder below 255. A 300-byte text has size
  // 316, written as ff 3d; a size of exactly 255 becomes ff 00.
  for (; size >= 255; size -= 255) rbsp.push_back(0xff);
  rbsp.push_back(static_cast<uint8_t>(size));
  // Copies 16 bytes, leaving out the literal's terminating null.
  rbsp.insert(rbsp.end(), uuid, uuid + 16);
  rbsp.insert(rbsp.end(), text.begin(), text.end());
  rbsp.push_back(0x80);
  appendNal(out, 0x06, rbsp);
}

namespace {

void sliceHeader(BitWriter& w, const Slice& s) {
  w.ue(0);  // first_mb_in_slice
  // Adding 5 turns the enum values into 5 for P, 6 for B and 7 for I, so the enum's numbers must
  // not change.
  w.ue(static_cast<uint32_t>(s.type) + 5);  // every slice of the picture has this type
  w.ue(0);  // pic_parameter_set_id
  w.u(kLog2MaxFrameNum, s.frameNum);
  if (s.idr) w.ue(s.idrPicId);
  w.u(kLog2MaxPocLsb, s.pocLsb);
  if (s.type == SliceType::B) w.flag(true);  // direct_spatial_mv_pred_flag
  if (s.type != SliceType::I) {
    w.flag(false);                              // num_ref_idx_active_override_flag
    w.flag(false);                              // ref_pic_list_modification_flag_l0
    if (s.type == SliceType::B) w.flag(false);  // ref_pic_list_modification_flag_l1
  }
  // Reference marking is present only for reference pictures; writing it for others would shift
  // all later fields.
  if (s.nalRefIdc) {
    if (s.idr) {
      w.flag(false);  // no_output_of_prior_pics_flag
      w.flag(false);  // long_term_reference_flag
    } else {
      w.flag(false);  // adaptive_ref_pic_marking_mode_flag: sliding window
    }
  }
  w.se(0);  // slice_qp_delta
  w.ue(1);  // disable_deblocking_filter_idc: off
}

uint8_t nalHeader(const Slice& s) {
  // An IDR slice with nalRefIdc 3 gives 0x65, a non-reference slice 0x01.
  return static_cast<uint8_t>((s.nalRefIdc & 3) << 5 | (s.idr ? 5 : 1));
}

// Copies a block of a plane, repeating the last column and row past its edge.
void block(uint8_t* dst, const uint8_t* plane, uint32_t pw, uint32_t ph, uint32_t x0, uint32_t y0, uint32_t n) {
  // Both pw and ph must be at least 1, or the subtraction wraps. With 1080 rows, the last luma
  // blocks start at row 1072 and their rows 1080 to 1087 repeat row 1079.
  for (uint32_t r = 0; r < n; ++r) {
    const uint8_t* row = plane + size_t(std::min(y0 + r, ph - 1)) * pw;
    if (x0 + n <= pw) {
      std::memcpy(dst + r * n, row + x0, n);
    } else {
      for (uint32_t c = 0; c < n; ++c) dst[r * n + c] = row[std::min(x0 + c, pw - 1)];
    }
  }
}

}  // namespace

void appendPcmSlice(std::vector<uint8_t>& out, const Sequence& seq, const Slice& slice, const Planes& p) {
  BitWriter w;
  const uint32_t mbW = mbs(seq.width), mbH = mbs(seq.height);
  w.data().reserve(size_t(mbW) * mbH * 386 + 32);
  sliceHeader(w, slice);
  const uint32_t cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  uint8_t samples[384];
  for (uint32_t my = 0; my < mbH; ++my)
    for (uint32_t mx = 0; mx < mbW; ++mx) {
      w.ue(slice.type == SliceType::I ? 25 : slice.type == SliceType::P ? 30 : 48);  // I_PCM
      w.alignZero();                                                                   // pcm_alignment_zero_bit
      // The sample buffer holds 256 luma bytes, then 64 for U and 64 for V, the order in which
      // I_PCM carries them.
      block(samples, p.y, p.width, p.height, mx * 16, my * 16, 16);
      block(samples + 256, p.u, cw, ch, mx * 8, my * 8, 8);
      block(samples + 320, p.v, cw, ch, mx * 8, my * 8, 8);
      w.bytes(samples, sizeof(samples));
    }
  w.trailing();
  appendNal(out, nalHeader(slice), w.data());
}

void appendSkipSlice(std::vector<uint8_t>& out, const Sequence& seq, const Slice& slice) {
  BitWriter w;
  sliceHeader(w, slice);
  w.ue(mbs(seq.width) * mbs(seq.height));  // mb_skip_run: the whole picture
  w.trailing();
  appendNal(out, nalHeader(slice), w.data());
}

}  // namespace simnvenc::h264
