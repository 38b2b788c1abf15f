// Hand-built H.264 and H.265 parameter sets for the parser tests: a
// configuration record per set, written with the bit writer.
#ifndef XVCU_TEST_PARAMETER_SETS_H
#define XVCU_TEST_PARAMETER_SETS_H

#include <cstdint>
#include <vector>

#include "test_support.h"

namespace xvcu_test {

// Builds H.264 SPS and H.265 VPS and SPS units bit by bit from configuration records, so that a
// test can change one field and keep the defaults for the rest. Each make function writes the
// fields in syntax order into its own bit_writer and returns the result of nal(). The HRD and
// profile helpers append to the caller's writer and therefore must be called exactly where their
// part belongs. Fields carry no names in the stream, so one write of the wrong width or in the
// wrong place shifts everything after it. Several loops are capped while the count written before
// them is not, so a test can announce a huge count without a huge unit.
struct h264_sps_config {
  uint8_t header = 0x67;
  uint64_t profile = 100, reserved2 = 0, level = 40, sps_id = 0, chroma = 1, depth_luma = 0, depth_chroma = 0;
  bool scaling = false;
  int64_t first_delta = 1;  // the first delta_scale of each list
  uint64_t log2_frame = 0, poc_type = 0, poc_lsb = 2, cycle = 0;
  int64_t offset_non_ref = -1, offset_tb = 2;
  // In macroblocks of 16: (119 + 1) * 16 = 1920 wide and (67 + 1) * 16 = 1088 high. The default
  // crop_b of 4 takes off 4 * 2 = 8 rows in 4:2:0, which leaves 1080.
  uint64_t ref_frames = 4, width_mbs_minus1 = 119, height_map_units_minus1 = 67;
  bool frame_mbs_only = true, crop = true;
  uint64_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 4;
  bool vui = false, hrd = false;
  uint64_t cpb_cnt_minus1 = 0;
  bool invalid_code_for_sps_id = false;  // 32 leading zeros instead of the id
};

inline void h264_hrd(bit_writer& w, uint64_t cpb) {
  w.ue(cpb);
  w.u(4, 2);
  w.u(4, 3);
  // The count is stored minus one, hence <=. Rates, sizes and the alternating flag differ by
  // entry, so a mixed-up index shows.
  for (uint64_t i = 0; i <= cpb && i < 40; ++i) {
    w.ue(1000 + i);
    w.ue(2000 + i);
    w.u(1, i & 1);
  }
  // Four different lengths, so that a parser which swaps two of them is caught.
  w.u(5, 23);
  w.u(5, 22);
  w.u(5, 21);
  w.u(5, 24);
}

inline std::vector<uint8_t> make_h264_sps(const h264_sps_config& c) {
  bit_writer w;
  w.u(8, c.header);
  w.u(8, c.profile);
  w.u(6, 0b101000);
  w.u(2, c.reserved2);
  w.u(8, c.level);
  // An Exp-Golomb code with 32 leading zeros, one more than the reader accepts, followed by its
  // 32-bit suffix.
  if (c.invalid_code_for_sps_id) {
    w.u(32, 0);
    w.u(1, 1);
    w.u(32, 0);
  } else {
    w.ue(c.sps_id);
  }
  // Only these profiles carry the chroma, bit depth and scaling fields. For another one, such as
  // 77, writing them would shift the rest of the set.
  const uint64_t set[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(set), std::end(set), c.profile) != std::end(set)) {
    w.ue(c.chroma);
    if (c.chroma == 3) w.u(1, 0);
    w.ue(c.depth_luma);
    w.ue(c.depth_chroma);
    w.u(1, 0);
    w.u(1, c.scaling);
    if (c.scaling) {
      // 4:4:4 has 12 lists, other formats 8; the first six are 4x4 with 16 entries, the rest 8x8
      // with 64.
      for (int i = 0; i < (c.chroma == 3 ? 12 : 8); ++i) {
        w.u(1, 1);
        int64_t last = 8;
        for (int j = 0; j < (i < 6 ? 16 : 64); ++j) {
          int64_t delta = j == 0 ? c.first_delta : (j % 2 ? -1 : 1);
          w.se(delta);
          // Follows the decoder's running value, which starts at 8. A first delta of 1 gives 9,
          // then the list alternates between 8 and 9; a first delta of -8 gives 0, which ends the
          // list, so no further delta may be written.
          int64_t next = (last + delta + 256) % 256;
          if (next == 0) break;
          last = next;
        }
      }
    }
  }
  w.ue(c.log2_frame);
  w.ue(c.poc_type);
  // Type 2 has no fields of its own, so neither branch writes anything.
  if (c.poc_type == 0) w.ue(c.poc_lsb);
  if (c.poc_type == 1) {
    w.u(1, 0);
    w.se(c.offset_non_ref);
    w.se(c.offset_tb);
    w.ue(c.cycle);
    // The offsets run from -100 upwards, so long cycles cover both signs; a cycle of 3 gives -100,
    // -99 and -98.
    for (uint64_t i = 0; i < c.cycle && i < 300; ++i) w.se(static_cast<int64_t>(i) - 100);
  }
  w.ue(c.ref_frames);
  w.u(1, 0);
  w.ue(c.width_mbs_minus1);
  w.ue(c.height_map_units_minus1);
  w.u(1, c.frame_mbs_only);
  if (!c.frame_mbs_only) w.u(1, 1);
  w.u(1, 1);
  w.u(1, c.crop);
  if (c.crop) {
    w.ue(c.crop_l);
    w.ue(c.crop_r);
    w.ue(c.crop_t);
    w.ue(c.crop_b);
  }
  w.u(1, c.vui);
  if (c.vui) {
    w.u(1, 1);
    // 255 announces an explicit sample aspect ratio, so the two 16-bit values, 17:11, must follow.
    w.u(8, 255);
    w.u(16, 17);
    w.u(16, 11);
    w.u(1, 0);
    w.u(1, 1);
    w.u(3, 5);
    w.u(1, 0);
    w.u(1, 1);
    w.u(8, 1);
    w.u(8, 1);
    w.u(8, 1);
    w.u(1, 1);
    w.ue(1);
    w.ue(1);
    w.u(1, 1);
    // 1001 units at a scale of 60000; an H.264 frame lasts two ticks, so this is 60000 / 2002,
    // about 29.97 frames a second.
    w.u(32, 1001);
    w.u(32, 60000);
    w.u(1, 1);
    w.u(1, c.hrd);
    if (c.hrd) h264_hrd(w, c.cpb_cnt_minus1);
    w.u(1, c.hrd);
    if (c.hrd) h264_hrd(w, c.cpb_cnt_minus1);
    // The low delay flag exists only when at least one of the two HRD parts does.
    if (c.hrd) w.u(1, 1);
    w.u(1, 0);
    w.u(1, 1);
    w.u(1, 1);
    for (uint64_t v : {2, 1, 16, 15, 2, 4}) w.ue(v);
  }
  return w.nal();
}

struct h265_profile_config {
  uint64_t idc = 1;
  uint32_t compat = 0x6;          // flags 1 and 2
  uint64_t rest43 = 0;            // the 43 bits after the four source flags
  uint64_t inbld = 0;
  uint64_t level = 93;
};

inline void h265_profile_part(bit_writer& w, const h265_profile_config& p) {
  w.u(2, 0);
  w.u(1, 0);
  w.u(5, p.idc);
  // Bit j of compat is flag j, and flag 0 goes first. Writing the value as one 32-bit number would
  // reverse the order.
  for (int j = 0; j < 32; ++j) w.u(1, (p.compat >> j) & 1);
  w.u(1, 1);
  w.u(1, 0);
  w.u(1, 0);
  w.u(1, 1);
  w.u(43, p.rest43);
  w.u(1, p.inbld);
}

inline void h265_ptl(bit_writer& w, const h265_profile_config& p, uint64_t max_sub) {
  h265_profile_part(w, p);
  w.u(8, p.level);
  // Announces a profile and a level for each sub-layer, so the loop below has to write both.
  for (uint64_t i = 0; i < max_sub; ++i) {
    w.u(1, 1);
    w.u(1, 1);
  }
  // With any sub-layers at all, the flag pairs are padded to eight: for max_sub = 2, two real
  // pairs and six of zeros.
  if (max_sub > 0)
    for (uint64_t i = max_sub; i < 8; ++i) w.u(2, 0);
  for (uint64_t i = 0; i < max_sub; ++i) {
    h265_profile_config sub = p;
    // Sub-layer levels of 60, 61 and so on differ from the general 93, so a parser that mixes them
    // up is noticed.
    sub.level = 60 + i;
    h265_profile_part(w, sub);
    w.u(8, sub.level);
  }
}

struct h265_vps_config {
  uint64_t max_sub = 0, reserved16 = 0xffff, max_layer_id = 0, layer_sets_minus1 = 0;
  bool timing = true;
  h265_profile_config profile;
};

inline std::vector<uint8_t> make_h265_vps(const h265_vps_config& c) {
  bit_writer w;
  // The two-byte NAL unit header; its type is 0x40 >> 1 = 32, a VPS. The SPS below starts with
  // 0x42, type 33.
  w.u(16, 0x4001);
  w.u(4, 0);
  w.u(1, 1);
  w.u(1, 1);
  w.u(6, 0);
  w.u(3, c.max_sub);
  w.u(1, 1);
  w.u(16, c.reserved16);
  // The 3-bit field can announce 7 sub-layers, but at most 6 are written here.
  h265_ptl(w, c.profile, c.max_sub > 6 ? 6 : c.max_sub);
  w.u(1, 1);
  for (uint64_t i = 0; i <= c.max_sub; ++i) {
    w.ue(4 + i);
    w.ue(2);
    w.ue(5);
  }
  w.u(6, c.max_layer_id);
  w.ue(c.layer_sets_minus1);
  // Set 0 is implied and not coded, so the loop starts at 1; each further set has max_layer_id + 1
  // flags.
  for (uint64_t i = 1; i <= c.layer_sets_minus1 && i < 1100; ++i)
    for (uint64_t j = 0; j <= c.max_layer_id; ++j) w.u(1, (i + j) % 3 == 0);
  w.u(1, c.timing);
  if (c.timing) {
    w.u(32, 1);
    w.u(32, 50);
    w.u(1, 1);
    w.ue(7);
    w.ue(0);
  }
  w.u(1, 0);
  return w.nal();
}

struct h265_rps_config {
  bool predicted = false;
  uint64_t sign = 0, abs_minus1 = 0;  // predicted sets
  std::vector<uint64_t> s0_minus1, s1_minus1;
};

struct h265_sps_config {
  uint64_t max_sub = 0, sps_id = 0, chroma = 1, width = 1920, height = 1080;
  bool conformance = true;
  // The depths are stored minus 8, so 2 means 10 bits; poc_lsb is stored minus 4, so 4 means 8
  // bits.
  uint64_t depth_luma = 2, depth_chroma = 2, poc_lsb = 4, max_dec = 4;
  uint64_t min_cb = 0, diff_cb = 3, min_tb = 0, diff_tb = 3;
  bool scaling = false;
  uint64_t pred_delta = 0;     // scaling_list_pred_matrix_id_delta of list (1, 1)
  int64_t big_delta = 1;       // the first scaling_list_delta_coef of list (0, 0)
  bool pcm = false;
  std::vector<h265_rps_config> sets;
  uint64_t long_term = 0;
  bool vui = false, vui_hrd = false;
  h265_profile_config profile;
};

inline std::vector<uint8_t> make_h265_sps(const h265_sps_config& c) {
  bit_writer w;
  w.u(16, 0x4201);
  w.u(4, 0);
  w.u(3, c.max_sub);
  w.u(1, 1);
  h265_ptl(w, c.profile, c.max_sub > 6 ? 6 : c.max_sub);
  w.ue(c.sps_id);
  w.ue(c.chroma);
  if (c.chroma == 3) w.u(1, 0);
  w.ue(c.width);
  w.ue(c.height);
  w.u(1, c.conformance);
  // A bottom offset of 4 cuts 8 rows in 4:2:0, so the default height of 1080 is shown as 1072.
  if (c.conformance) {
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(4);
  }
  w.ue(c.depth_luma);
  w.ue(c.depth_chroma);
  w.ue(c.poc_lsb);
  w.u(1, 1);
  for (uint64_t i = 0; i <= c.max_sub && i < 8; ++i) {
    w.ue(c.max_dec);
    w.ue(2);
    w.ue(0);
  }
  w.ue(c.min_cb);
  w.ue(c.diff_cb);
  w.ue(c.min_tb);
  w.ue(c.diff_tb);
  w.ue(1);
  w.ue(1);
  w.u(1, c.scaling);
  if (c.scaling) {
    w.u(1, 1);
    for (int size_id = 0; size_id < 4; ++size_id) {
      // The 32x32 size has just two lists, numbered 0 and 3, hence the step of 3.
      for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
        const bool predicted = size_id == 1 && matrix_id == 1;
        w.u(1, !predicted);
        if (predicted) {
          w.ue(c.pred_delta);
          continue;
        }
        if (size_id > 1) w.se(8);  // dc = 16
        // 16 entries for 4x4 and 64 for 8x8; the larger sizes also code 64 and add the separate dc
        // value above.
        const int coefs = std::min(64, 1 << (4 + 2 * size_id));
        for (int i = 0; i < coefs; ++i) w.se(size_id == 0 && matrix_id == 0 && i == 0 ? c.big_delta : (i % 2 ? 1 : -1));
      }
    }
  }
  w.u(1, 1);
  w.u(1, 1);
  w.u(1, c.pcm);
  if (c.pcm) {
    w.u(4, 7);
    w.u(4, 7);
    w.ue(0);
    w.ue(1);
    w.u(1, 1);
  }
  w.ue(c.sets.size());
  for (size_t idx = 0; idx < c.sets.size(); ++idx) {
    const h265_rps_config& s = c.sets[idx];
    // The first set has no set before it, so its flag is not coded and it must not be marked as
    // predicted.
    if (idx != 0) w.u(1, s.predicted);
    if (s.predicted) {
      w.u(1, s.sign);
      w.ue(s.abs_minus1);
      // Every reference picture of the set before it is used.
      const h265_rps_config& ref = c.sets[idx - 1];
      // One flag more than the earlier set has pictures: two in s0 and one in s1 give four. The
      // count comes from its vectors, so that set must list its pictures there.
      for (size_t j = 0; j <= ref.s0_minus1.size() + ref.s1_minus1.size(); ++j) w.u(1, 1);
      continue;
    }
    w.ue(s.s0_minus1.size());
    w.ue(s.s1_minus1.size());
    for (uint64_t d : s.s0_minus1) {
      w.ue(d);
      w.u(1, 1);
    }
    for (uint64_t d : s.s1_minus1) {
      w.ue(d);
      w.u(1, 0);
    }
  }
  w.u(1, c.long_term > 0);
  if (c.long_term > 0) {
    w.ue(c.long_term);
    for (uint64_t i = 0; i < c.long_term && i < 40; ++i) {
      // The width must match the picture order count field announced earlier: poc_lsb = 4 gives 8
      // bits, which holds the largest value written, 139.
      w.u(static_cast<unsigned>(c.poc_lsb + 4), 100 + i);
      w.u(1, i & 1);
    }
  }
  w.u(1, 1);
  w.u(1, 0);
  w.u(1, c.vui);
  if (c.vui) {
    w.u(1, 1);
    w.u(8, 255);
    w.u(16, 4);
    w.u(16, 3);
    w.u(1, 0);
    w.u(1, 1);
    w.u(3, 5);
    w.u(1, 1);
    w.u(1, 1);
    w.u(8, 9);
    w.u(8, 16);
    w.u(8, 9);
    w.u(1, 1);
    w.ue(2);
    w.ue(2);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 1);  // default display window
    for (uint64_t v : {1, 2, 3, 4}) w.ue(v);
    w.u(1, 1);
    w.u(32, 1);
    w.u(32, 50);
    w.u(1, 1);
    w.ue(9);  // consumed before the HRD flag
    w.u(1, c.vui_hrd);
    if (c.vui_hrd) {
      w.u(1, 1);
      w.u(1, 0);
      w.u(1, 1);
      // These four fields, and the 4-bit one after the two scales, are present because the
      // sub-picture flag just above is 1.
      w.u(8, 99);
      w.u(5, 7);
      w.u(1, 1);
      w.u(5, 6);
      w.u(4, 3);
      w.u(4, 5);
      w.u(4, 2);
      w.u(5, 23);
      w.u(5, 15);
      w.u(5, 4);
      w.u(1, 1);  // the sub-layer part, not read
    }
    w.u(1, 0);
  }
  w.u(1, 0);
  return w.nal();
}

}  // namespace xvcu_test

#endif
