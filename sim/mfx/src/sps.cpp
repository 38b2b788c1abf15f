/*
 * Turns one H.264 SPS NAL unit into an H264Sps. The payload is first copied without its emulation
 * prevention bytes, then read bit by bit through a cursor that only moves forward. Many elements
 * have variable length, so each must be read in syntax order even when its value is dropped; a
 * skipped read would shift everything after it. The first failed read or range check ends the
 * parse with an element's name, and the caller's struct is written only once the last read has
 * succeeded.
 */
#include "sps.h"

#include <vector>

namespace mfxsim {
namespace {

class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> rbsp) : data_(std::move(rbsp)) {}
  // Bits come most significant first: at pos_ 10 this reads byte 1 shifted right by 5. At the end
  // of the data it returns false and leaves both *v and the cursor alone.
  bool bit(uint32_t* v) {
    if (pos_ >= data_.size() * 8) return false;
    *v = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return true;
  }
  // Reading zero bits succeeds with 0, which ue() relies on for the one-bit code "1". n may be at
  // most 32, the width of r.
  bool bits(int n, uint32_t* v) {
    uint32_t r = 0;
    for (int i = 0; i < n; ++i) {
      uint32_t b;
      if (!bit(&b)) return false;
      r = (r << 1) | b;
    }
    *v = r;
    return true;
  }
  // Unsigned Exp-Golomb: count the zeros before the first 1, then read that many more bits. For
  // 00101, zeros is 2 and rest is 1, so the value is 4 - 1 + 1 = 4.
  bool ue(uint32_t* v) {
    int zeros = 0;
    uint32_t b = 0;
    for (;;) {
      if (!bit(&b)) return false;
      if (b) break;
      // With at most 31 zeros the largest result is 2^32 - 2, which still fits in *v.
      if (++zeros > 31) return false;
    }
    uint32_t rest = 0;
    if (!bits(zeros, &rest)) return false;
    *v = uint32_t((uint64_t(1) << zeros) - 1 + rest);
    return true;
  }
  // Maps the unsigned code to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2.
  bool se(int32_t* v) {
    uint32_t u;
    if (!ue(&u)) return false;
    *v = (u & 1) ? int32_t((u + 1) / 2) : -int32_t(u / 2);
    return true;
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// Consumes one scaling list without keeping it. Once next becomes 0 the stream holds no more
// deltas for this list, so the loop stops reading: a first delta of -8 gives (8 - 8 + 256) % 256 =
// 0 and ends it after one code.
bool skipScalingList(BitReader& br, int size) {
  int32_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int32_t delta;
      if (!br.se(&delta) || delta < -128 || delta > 127) return false;
      // Adding 256 keeps the operand of % non-negative, as last is at least 1 and delta at least
      // -128.
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

const uint16_t kSar[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                              {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                              {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

}  // namespace

bool parseSps(const uint8_t* nal, size_t size, H264Sps* out, std::string* error) {
  auto fail = [&](const char* what) {
    *error = what;
    return false;
  };
  // Four bytes are the header plus the three fixed bytes for profile, constraint flags and level.
  if (size < 4 || (nal[0] & 0x1F) != 7) return fail("nal_unit_type");
  std::vector<uint8_t> rbsp;
  rbsp.reserve(size);
  int zeros = 0;
  for (size_t i = 1; i < size; ++i) {
    // A 3 after two zeros is dropped, so 00 00 03 01 becomes 00 00 01. The zero count restarts
    // there, since the dropped byte breaks the run.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  BitReader br(std::move(rbsp));
  H264Sps s;
  uint32_t v, id;
  if (!br.bits(8, &s.profile_idc)) return fail("profile_idc");
  if (!br.bits(8, &v)) return fail("constraint_flags");
  if (!br.bits(8, &s.level_idc)) return fail("level_idc");
  if (!br.ue(&id) || id > 31) return fail("seq_parameter_set_id");
  // Only these profiles carry the chroma, bit depth and scaling elements. For others nothing is
  // read here and chroma_format_idc keeps its default of 1 (4:2:0).
  switch (s.profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
      if (!br.ue(&s.chroma_format_idc) || s.chroma_format_idc > 3) return fail("chroma_format_idc");
      if (s.chroma_format_idc == 3 && !br.bit(&v)) return fail("separate_colour_plane_flag");
      uint32_t depthLuma, depthChroma;
      if (!br.ue(&depthLuma) || depthLuma > 6) return fail("bit_depth_luma_minus8");
      if (!br.ue(&depthChroma) || depthChroma > 6) return fail("bit_depth_chroma_minus8");
      // Depths up to 6 are valid syntax, but only 8-bit video is accepted.
      if (depthLuma != 0 || depthChroma != 0) return fail("bit_depth_luma_minus8");
      if (!br.bit(&v)) return fail("qpprime_y_zero_transform_bypass_flag");
      uint32_t matrix;
      if (!br.bit(&matrix)) return fail("seq_scaling_matrix_present_flag");
      if (matrix) {
        const int lists = s.chroma_format_idc != 3 ? 8 : 12;
        for (int i = 0; i < lists; ++i) {
          uint32_t present;
          if (!br.bit(&present)) return fail("seq_scaling_list_present_flag");
          // The first six lists are 4x4 (16 entries), the rest 8x8 (64 entries).
          if (present && !skipScalingList(br, i < 6 ? 16 : 64)) return fail("delta_scale");
        }
      }
      break;
    }
    default: break;
  }
  if (!br.ue(&v) || v > 12) return fail("log2_max_frame_num_minus4");
  uint32_t pocType;
  if (!br.ue(&pocType) || pocType > 2) return fail("pic_order_cnt_type");
  if (pocType == 0) {
    if (!br.ue(&v) || v > 12) return fail("log2_max_pic_order_cnt_lsb_minus4");
  } else if (pocType == 1) {
    int32_t sv;
    uint32_t cycle;
    if (!br.bit(&v)) return fail("delta_pic_order_always_zero_flag");
    if (!br.se(&sv)) return fail("offset_for_non_ref_pic");
    if (!br.se(&sv)) return fail("offset_for_top_to_bottom_field");
    if (!br.ue(&cycle) || cycle > 255) return fail("num_ref_frames_in_pic_order_cnt_cycle");
    for (uint32_t i = 0; i < cycle; ++i)
      if (!br.se(&sv)) return fail("offset_for_ref_frame");
  }
  if (!br.ue(&s.max_num_ref_frames) || s.max_num_ref_frames > 16) return fail("max_num_ref_frames");
  if (!br.bit(&v)) return fail("gaps_in_frame_num_value_allowed_flag");
  uint32_t wMbs, hMapUnits, frameMbsOnly;
  if (!br.ue(&wMbs) || wMbs > 1023) return fail("pic_width_in_mbs_minus1");
  if (!br.ue(&hMapUnits) || hMapUnits > 1023) return fail("pic_height_in_map_units_minus1");
  if (!br.bit(&frameMbsOnly)) return fail("frame_mbs_only_flag");
  s.frame_mbs_only_flag = frameMbsOnly != 0;
  if (!frameMbsOnly && !br.bit(&v)) return fail("mb_adaptive_frame_field_flag");
  if (!br.bit(&v)) return fail("direct_8x8_inference_flag");
  s.width = (wMbs + 1) * 16;
  // When frame_mbs_only_flag is 0 a map unit covers two macroblock rows: hMapUnits 33 gives 2 * 34
  // * 16 = 1088 lines.
  s.height = (2 - frameMbsOnly) * (hMapUnits + 1) * 16;
  uint32_t cropping;
  if (!br.bit(&cropping)) return fail("frame_cropping_flag");
  if (cropping) {
    uint32_t l, r, t, b;
    if (!br.ue(&l) || !br.ue(&r) || !br.ue(&t) || !br.ue(&b)) return fail("frame_crop_offset");
    // Crop offsets are coded in chroma sample units, doubled vertically when fields are possible.
    // For progressive 4:2:0, cy is 2, so a bottom offset of 4 crops 8 lines and 1088 becomes 1080.
    const uint32_t cx = s.chroma_format_idc == 0 || s.chroma_format_idc == 3 ? 1 : 2;
    const uint32_t cy = (s.chroma_format_idc == 1 ? 2 : 1) * (2 - frameMbsOnly);
    if (uint64_t(l + r) * cx >= s.width || uint64_t(t + b) * cy >= s.height) return fail("frame_crop_offset");
    s.crop_left = l * cx;
    s.crop_right = r * cx;
    s.crop_top = t * cy;
    s.crop_bottom = b * cy;
  }
  uint32_t vui;
  if (!br.bit(&vui)) return fail("vui_parameters_present_flag");
  if (vui) {
    uint32_t present;
    if (!br.bit(&present)) return fail("aspect_ratio_info_present_flag");
    if (present) {
      uint32_t idc;
      if (!br.bits(8, &idc)) return fail("aspect_ratio_idc");
      // 255 means the ratio follows explicitly. Values from 17 to 254 leave the width and height
      // at 0.
      if (idc == 255) {
        if (!br.bits(16, &s.sar_width) || !br.bits(16, &s.sar_height)) return fail("sar_width");
      } else if (idc < 17) {
        s.sar_width = kSar[idc][0];
        s.sar_height = kSar[idc][1];
      }
    }
    if (!br.bit(&present)) return fail("overscan_info_present_flag");
    if (present && !br.bit(&v)) return fail("overscan_appropriate_flag");
    if (!br.bit(&present)) return fail("video_signal_type_present_flag");
    if (present) {
      uint32_t colour;
      if (!br.bits(4, &v) || !br.bit(&colour)) return fail("video_format");
      if (colour && !br.bits(24, &v)) return fail("colour_primaries");
    }
    if (!br.bit(&present)) return fail("chroma_loc_info_present_flag");
    if (present && (!br.ue(&v) || !br.ue(&v))) return fail("chroma_sample_loc_type");
    if (!br.bit(&present)) return fail("timing_info_present_flag");
    // The timing fields are the last ones H264Sps needs, so the rest of the VUI is left unread.
    if (present) {
      if (!br.bits(32, &s.num_units_in_tick) || !br.bits(32, &s.time_scale)) return fail("time_scale");
    }
  }
  *out = s;
  return true;
}

}  // namespace mfxsim
