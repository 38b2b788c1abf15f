/*
 * Turns the bytes of an H.265 video or sequence parameter set into a header record and, on
 * request, a text listing of the syntax elements read. Both public functions go through run_parse,
 * which sets up the bit reader and the dump, runs parse_vps or parse_sps on a new record and hands
 * that record over only on success. The parsers read in stream order and call helpers for nested
 * structures. All of them advance one shared reader, and earlier values decide which later
 * elements exist, so reads cannot be reordered, added or dropped on their own. Ranges are checked
 * through require, and a failed check ends the parse.
 */
#include <memory>

#include "xvcu_core_parser.h"
#include "xvcu_parser_common.h"

using xvcu_parse::require;

namespace {

using dump = xvcu_parse::dump;

// Reads n bits and narrows them to a byte, so n must not exceed 8: the upper bits of a wider field
// would be lost. Wider fields call bits.u directly and cast to a type that holds them.
uint8_t u8(DecGetBits& bits, uint8_t n) { return static_cast<uint8_t>(bits.u(n)); }

// True if at least one of the listed bit positions is set. Position j stands for compatibility
// flag j only because profile_part stores the first flag it reads in bit 0. Positions must lie in
// 0 to 31, since a larger shift of a 32-bit value is undefined.
bool any_flag(uint32_t flags, std::initializer_list<int> which) {
  for (int j : which)
    if (flags & (uint32_t{1} << j)) return true;
  return false;
}
// Counterpart of any_flag for a plain number. The profile tests use the two together, so a branch
// is taken either for the profile_idc itself or for a compatibility flag with the same number.
bool is_one_of(uint32_t idc, std::initializer_list<int> which) {
  for (int j : which)
    if (idc == static_cast<uint32_t>(j)) return true;
  return false;
}

// Writes bit 31 first, so the flag that was read first, held in bit 0, becomes the rightmost
// character. With flags 1 and 2 set the value is 6 and the text is 29 zeros followed by 110.
std::string binary32(uint32_t flags) {
  std::string text;
  for (int j = 31; j >= 0; --j) text += (flags >> j) & 1 ? '1' : '0';
  return text;
}

// Consumes the 16 header bits (1 + 6 + 6 + 3) so that the parameter set body starts at the right
// bit. The values go to the dump alone: none is stored or compared, so the NAL type is not checked
// against the kind of set being parsed. The reads are call arguments and therefore happen even
// when the dump is off.
void nal_header(DecGetBits& bits, dump& d) {
  d.line("forbidden_zero_bit :    ", bits.u(1));
  d.line("nal_unit_type :         ", bits.u(6));
  d.line("nuh_layer_id :          ", bits.u(6));
  d.line("nuh_temporal_id_plus1 : ", bits.u(3));
}

// The profile part shared by the general and the sub-layer syntax.
struct profile_fields {
  // The record keeps the general fields as single members and the sub-layer fields as arrays, so
  // pointers let one reader fill either. Both users initialise this struct by position, and many
  // neighbours share the type uint8_t*; a swapped pair would still compile and store values in the
  // wrong members. Change the order here and in both initialisers together.
  uint8_t *profile_space, *tier_flag, *profile_idc;
  uint32_t* compatibility;
  uint8_t *progressive, *interlaced, *non_packed, *frame_only;
  uint8_t* constraint[9];  // max_12bit .. lower_bit_rate, in record order
  uint8_t* max_14bit;
  uint64_t *reserved_33, *reserved_34;
  uint8_t* reserved_7;
  uint64_t *reserved_35, *reserved_43;
  uint8_t *inbld, *reserved_bit;
};

// index is "" for the general part and "[i]" for sub-layer i.
void profile_part(DecGetBits& bits, const profile_fields& f, const std::string& prefix, const std::string& index,
                  dump& d) {
  *f.profile_space = u8(bits, 2);
  // The value is dumped from the record after being stored, so the listing shows what the caller
  // will find there.
  d.line(prefix + "profile_space" + index + " : ", *f.profile_space);
  *f.tier_flag = u8(bits, 1);
  // The general part uses fixed labels with extra padding for a few elements, which joining
  // prefix, name and index would not give. The prefix text is what tells the two cases apart, so
  // it must stay exactly "general_".
  d.line(prefix == "general_" ? "general_tier_flag :     " : prefix + "tier_flag" + index + " : ", *f.tier_flag);
  *f.profile_idc = u8(bits, 5);
  d.line(prefix == "general_" ? "general_profile_idc :   " : prefix + "profile_idc" + index + " : ", *f.profile_idc);
  // The first flag in the stream goes to bit 0, the second to bit 1 and so on. Reading the 32 bits
  // as one number would give the reverse order and break each any_flag test below.
  uint32_t flags = 0;
  for (int j = 0; j < 32; ++j) flags |= static_cast<uint32_t>(bits.u(1)) << j;
  *f.compatibility = flags;
  if (d.on())
    d.raw((prefix == "general_" ? std::string("general_profile_compatibility_flag :   ")
                                : std::string("sub_layer_profile_compatibility_flag : ")) +
          binary32(flags) + "\n");
  *f.progressive = u8(bits, 1);
  d.line(prefix + "progressive_source_flag" + index + " : ", *f.progressive);
  *f.interlaced = u8(bits, 1);
  d.line(prefix + "interlaced_source_flag" + index + " : ", *f.interlaced);
  *f.non_packed = u8(bits, 1);
  d.line(prefix + "non_packed_constraint_flag" + index + " : ", *f.non_packed);
  *f.frame_only = u8(bits, 1);
  d.line(prefix + "frame_only_constraint_flag" + index + " : ", *f.frame_only);

  // The next 43 bits have several layouts, chosen by profile, and every branch must consume
  // exactly 43: 9 + 1 + 33, 9 + 34, 7 + 1 + 35, or 43 reserved. With the 2 + 1 + 5 + 32 + 4 bits
  // before them and the single bit after them the profile part is 88 bits long. A branch of
  // another length would shift everything that follows.
  const uint32_t idc = *f.profile_idc;
  // Stream order, and the same order as the constraint pointers, since one index k selects both
  // the label and the destination.
  static const char* const names[9] = {"max_12bit_constraint_flag",      "max_10bit_constraint_flag",
                                       "max_8bit_constraint_flag",       "max_422chroma_constraint_flag",
                                       "max_420chroma_constraint_flag",  "max_monochrome_constraint_flag",
                                       "intra_constraint_flag",          "one_picture_only_constraint_flag",
                                       "lower_bit_rate_constraint_flag"};
  // Profiles 4 to 11 carry the nine constraint flags. A stream with another profile_idc gets here
  // too if it sets one of the compatibility flags 4 to 11; profile_idc 1 with flag 4 set is an
  // example.
  if ((idc >= 4 && idc <= 11) || any_flag(flags, {4, 5, 6, 7, 8, 9, 10, 11})) {
    for (int k = 0; k < 9; ++k) {
      *f.constraint[k] = u8(bits, 1);
      std::string label = prefix + names[k] + index + " : ";
      if (prefix == "general_" && k == 2) label = "general_max_8bit_constraint_flag  : ";
      d.line(label, *f.constraint[k]);
    }
    // Nested choice within the same layout: profiles 5, 9, 10 and 11 use one more bit for the
    // 14-bit flag and so have 33 reserved bits, the others 34. Either way 34 bits are consumed.
    if (is_one_of(idc, {5, 9, 10, 11}) || any_flag(flags, {5, 9, 10, 11})) {
      *f.max_14bit = u8(bits, 1);
      d.line(prefix + "max_14bit_constraint_flag" + index + " : ", *f.max_14bit);
      *f.reserved_33 = bits.u(33);
      d.line(prefix + "reserved_zero_33bits" + index + " : ", *f.reserved_33);
    } else {
      *f.reserved_34 = bits.u(34);
      d.line(prefix + "reserved_zero_34bits" + index + " : ", *f.reserved_34);
    }
  } else if (idc == 2 || any_flag(flags, {2})) {
    *f.reserved_7 = u8(bits, 7);
    // Profile 2 alone leaves the place of the first seven constraint flags reserved. The eighth
    // flag, one_picture_only, keeps its position, which is why it goes to constraint[7] below.
    d.line(prefix + "reserved_zero_7bits" + index + " : ", *f.reserved_7);
    *f.constraint[7] = u8(bits, 1);
    d.line(prefix + "one_picture_only_constraint_flag" + index + " : ", *f.constraint[7]);
    *f.reserved_35 = bits.u(35);
    d.line(prefix + "reserved_zero_35bits" + index + " : ", *f.reserved_35);
  } else {
    *f.reserved_43 = bits.u(43);
    // No known layout applies, so the whole 43-bit block is kept as one number. The constraint
    // members keep the values of the new record.
    d.line(prefix + "reserved_zero_43bits" + index + " : ", *f.reserved_43);
  }
  // One bit is read in both cases; the profile only decides whether it is stored and listed as
  // inbld_flag or as a reserved bit. The list differs from the ones above, so the two choices are
  // independent: profile 1 takes the 43-bit reserved branch and still has an inbld_flag.
  if (is_one_of(idc, {1, 2, 3, 4, 5, 9, 11}) || any_flag(flags, {1, 2, 3, 4, 5, 9, 11})) {
    *f.inbld = u8(bits, 1);
    d.line(prefix + "inbld_flag" + index + " : ", *f.inbld);
  } else {
    *f.reserved_bit = u8(bits, 1);
    d.line(prefix + "reserved_zero_bit" + index + " : ", *f.reserved_bit);
  }
}

// Fills the general part first, then the sub-layers below the highest one. max_sub_layers_minus1
// indexes the arrays of p and must be checked beforehand; both callers limit it to 6. The highest
// sub-layer has no entry of its own, as the general part describes it.
void profile_tier_level(DecGetBits& bits, profile_tier_param& p, uint32_t max_sub_layers_minus1, dump& d) {
  // The order follows the declaration of profile_fields, with the nine constraint flags from
  // max_12bit to lower_bit_rate in the inner braces.
  profile_fields general{&p.general_profile_space,
                         &p.general_tier_flag,
                         &p.general_profile_idc,
                         &p.general_profile_compatibility_flag,
                         &p.general_progressive_source_flag,
                         &p.general_interlaced_source_flag,
                         &p.general_non_packed_constraint_flag,
                         &p.general_frame_only_constraint_flag,
                         {&p.general_max_12bit_constraint_flag, &p.general_max_10bit_constraint_flag,
                          &p.general_max_8bit_constraint_flag, &p.general_max_422chroma_constraint_flag,
                          &p.general_max_420chroma_constraint_flag, &p.general_max_monochrome_constraint_flag,
                          &p.general_intra_constraint_flag, &p.general_one_picture_only_constraint_flag,
                          &p.general_lower_bit_rate_constraint_flag},
                         &p.general_max_14bit_constraint_flag,
                         &p.general_reserved_zero_33bits,
                         &p.general_reserved_zero_34bits,
                         &p.general_reserved_zero_7bits,
                         &p.general_reserved_zero_35bits,
                         &p.general_reserved_zero_43bits,
                         &p.general_inbld_flag,
                         &p.general_reserved_zero_bit};
  profile_part(bits, general, "general_", "", d);
  // The general level is present in any case, while the level of a sub-layer further down depends
  // on its own flag.
  p.general_level_idc = u8(bits, 8);
  d.line("general_level_idc : ", p.general_level_idc);

  // The present flags of all sub-layers come as one block ahead of the sub-layer data, so they are
  // stored here and acted on in a second loop. The two loops cannot be merged.
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    p.sub_layer_profile_present_flag[i] = u8(bits, 1);
    d.indexed("sub_layer_profile_present_flag", i, p.sub_layer_profile_present_flag[i]);
    p.sub_layer_level_present_flag[i] = u8(bits, 1);
    d.indexed("sub_layer_level_present_flag", i, p.sub_layer_level_present_flag[i]);
  }
  // Pads the flag block to eight 2-bit entries. With max_sub_layers_minus1 at 2 there are two flag
  // pairs and six reserved pairs, i = 2 to 7, 16 bits in total. With 0 the block is absent
  // altogether, padding included.
  if (max_sub_layers_minus1 > 0) {
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) {
      p.reserved_zero_2bits[i] = u8(bits, 2);
      d.indexed("reserved_zero_2bits", i, p.reserved_zero_2bits[i]);
    }
  }
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    // Profile and level are independent: a sub-layer may have both, one or neither. What is absent
    // keeps the values of the new record and is not copied from the general part.
    if (p.sub_layer_profile_present_flag[i]) {
      // Receives the 7-bit field through the uint8_t pointer that profile_fields expects and is
      // copied into the record after the call. It starts at 0 because profile_part writes it in
      // just one of its branches, and the copy is made in each case.
      uint8_t reserved_7 = 0;
      profile_fields sub{&p.sub_layer_profile_space[i],
                         &p.sub_layer_tier_flag[i],
                         &p.sub_layer_profile_idc[i],
                         &p.sub_layer_profile_compatibility_flag[i],
                         &p.sub_layer_progressive_source_flag[i],
                         &p.sub_layer_interlaced_source_flag[i],
                         &p.sub_layer_non_packed_constraint_flag[i],
                         &p.sub_layer_frame_only_constraint_flag[i],
                         {&p.sub_layer_max_12bit_constraint_flag[i], &p.sub_layer_max_10bit_constraint_flag[i],
                          &p.sub_layer_max_8bit_constraint_flag[i], &p.sub_layer_max_422chroma_constraint_flag[i],
                          &p.sub_layer_max_420chroma_constraint_flag[i],
                          &p.sub_layer_max_monochrome_constraint_flag[i], &p.sub_layer_intra_constraint_flag[i],
                          &p.sub_layer_one_picture_only_constraint_flag[i],
                          &p.sub_layer_lower_bit_rate_constraint_flag[i]},
                         &p.sub_layer_max_14bit_constraint_flag[i],
                         &p.sub_layer_reserved_zero_33bits[i],
                         &p.sub_layer_reserved_zero_34bits[i],
                         &reserved_7,
                         &p.sub_layer_reserved_zero_35bits[i],
                         &p.sub_layer_reserved_zero_43bits[i],
                         &p.sub_layer_inbld_flag[i],
                         &p.sub_layer_reserved_zero_bit[i]};
      // The index becomes part of each label, so the entries of sub-layer 1 end in "[1]" in the
      // dump.
      profile_part(bits, sub, "sub_layer_", "[" + std::to_string(i) + "]", d);
      p.sub_layer_reserved_zero_7bits[i] = reserved_7;
    }
    if (p.sub_layer_level_present_flag[i]) {
      p.sub_layer_level_idc[i] = u8(bits, 8);
      d.indexed("sub_layer_level_idc", i, p.sub_layer_level_idc[i]);
    }
  }
}

// Reads the scaling matrices, one list for each pair of size and matrix number. A list is either
// marked as predicted, with a reference distance, or sent as differences between neighbouring
// coefficients, which are summed into ScalingList.
void scaling_list_datas(DecGetBits& bits, scaling_list_data& list, dump& d) {
  for (uint32_t size_id = 0; size_id < 4; ++size_id) {
    // The largest size has only matrices 0 and 3, hence the step of 3; the smaller sizes have all
    // six.
    for (uint32_t matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
      list.scaling_list_pred_mode_flag[size_id][matrix_id] = u8(bits, 1);
      d.indexed2("scaling_list_pred_mode_flag", size_id, matrix_id,
                 list.scaling_list_pred_mode_flag[size_id][matrix_id]);
      if (!list.scaling_list_pred_mode_flag[size_id][matrix_id]) {
        uint64_t delta = bits.ue();
        // The distance counts back to an earlier matrix of the same size, so it cannot exceed the
        // number of matrices before this one. At size 3 it counts in steps of three matrices:
        // matrix 3 allows 0 or 1, matrix 0 only 0. The check also makes the cast to a byte
        // lossless.
        require(delta <= (size_id == 3 ? matrix_id / 3 : matrix_id));
        list.scaling_list_pred_matrix_id_delta[size_id][matrix_id] = static_cast<uint8_t>(delta);
        d.indexed2("scaling_list_pred_matrix_id_delta", size_id, matrix_id,
                   list.scaling_list_pred_matrix_id_delta[size_id][matrix_id]);
        continue;
      }
      // Start value for the running sum when no DC coefficient is sent: a first difference of 8
      // gives a first coefficient of 16.
      int64_t next_coef = 8;
      // Gives 16 for size 0 and 64 for size 1. Sizes 2 and 3 would give 256 and 1024 but are
      // capped, since at most 64 coefficients are sent for a matrix.
      const uint32_t coef_num = std::min<uint32_t>(64, 1u << (4 + 2 * size_id));
      // Only the two larger sizes carry a DC value, so its array starts at size_id - 2. The range
      // -7 to 247 puts the actual DC value, dc + 8, between 1 and 255.
      if (size_id > 1) {
        int64_t dc = bits.se();
        require(dc >= -7 && dc <= 247);
        list.scaling_list_dc_coef_minus8[size_id - 2][matrix_id] = static_cast<uint8_t>(dc);
        d.indexed2("scaling_list_dc_coef_minus8", size_id - 2, matrix_id,
                   list.scaling_list_dc_coef_minus8[size_id - 2][matrix_id]);
        // Uses the signed dc, not the stored byte. For dc = -7 the sum starts at 1, whereas the
        // byte would hold 249.
        next_coef = dc + 8;
      }
      for (uint32_t i = 0; i < coef_num; ++i) {
        int64_t delta = bits.se();
        require(delta >= -128 && delta <= 127);
        // Holds the differences of one list at a time: the array has no size or matrix index, so
        // the next list overwrites it. The lasting result is in ScalingList.
        list.scaling_list_delta_coef[i] = static_cast<int16_t>(delta);
        d.indexed3("scaling_list_delta_coef", size_id, matrix_id, i, list.scaling_list_delta_coef[i]);
        // Keeps the coefficient in 0 to 255 with wrap-around. Adding 256 first keeps the left side
        // of % from being negative: 8 with a difference of -10 gives 254, and 250 with a
        // difference of 10 gives 4.
        next_coef = (next_coef + delta + 256) % 256;
        list.ScalingList[size_id][matrix_id][i] = static_cast<uint16_t>(next_coef);
      }
    }
  }
}

// Equations 7-61 and 7-62: the lists of a set predicted from set ref.
void update_num_delta_pocs(std::vector<std::shared_ptr<st_ref_pic_set>>& sets, uint32_t idx, uint32_t max_pics) {
  // Each candidate is an entry of the reference set shifted by delta_rps, or delta_rps itself for
  // the reference set's own picture. With ref lists {-1, -3} and {2}, delta_rps -1 and all
  // candidates kept, the negative list becomes {-1, -2, -4} and the positive list {1}. A candidate
  // that lands on 0 is the current picture and enters neither list, as both comparisons are
  // strict.
  st_ref_pic_set& rps = *sets[idx];
  // The distance is at least 1, so a set does not refer to itself. It must not exceed idx, and the
  // referenced set must already be complete, its derived lists included.
  const st_ref_pic_set& ref = *sets[idx - (rps.delta_idx_minus1 + 1)];
  // The sign flag turns 1 - 2 * sign into 1 or -1, so sign 1 with abs_delta_rps_minus1 = 4 gives
  // -5.
  const int16_t delta_rps =
      static_cast<int16_t>((1 - 2 * rps.delta_rps_sign) * (static_cast<int32_t>(rps.abs_delta_rps_minus1) + 1));
  // The flags are indexed in the order of the reference set: first its negative entries, then its
  // positive ones from num_negative_pics on, and last, at num_delta_pocs, the reference picture
  // itself.
  const int32_t ref_num_delta = ref.num_delta_pocs;
  uint32_t i = 0;
  // The first limit keeps the set within the allowed number of pictures, the second keeps the
  // write inside the vector.
  auto push0 = [&](int16_t dpoc, uint8_t used) {
    require(i < max_pics && i < rps.delta_poc_s0.size());
    rps.delta_poc_s0[i] = dpoc;
    rps.used_by_curr_pic_s0[i++] = used;
  };
  // The negative list must run from the nearest picture to the farthest. Shifted positive entries
  // that fell below 0 are the nearest, and walking them backwards yields the one closest to 0
  // first. Then comes delta_rps itself, then the shifted negative entries in their own order.
  for (int32_t j = ref.num_positive_pics - 1; j >= 0; --j) {
    int16_t dpoc = static_cast<int16_t>(ref.delta_poc_s1[j] + delta_rps);
    if (dpoc < 0 && rps.use_delta_flag[ref.num_negative_pics + j])
      push0(dpoc, rps.used_by_curr_pic_flag[ref.num_negative_pics + j]);
  }
  if (delta_rps < 0 && rps.use_delta_flag[ref_num_delta]) push0(delta_rps, rps.used_by_curr_pic_flag[ref_num_delta]);
  for (int32_t j = 0; j < ref.num_negative_pics; ++j) {
    int16_t dpoc = static_cast<int16_t>(ref.delta_poc_s0[j] + delta_rps);
    if (dpoc < 0 && rps.use_delta_flag[j]) push0(dpoc, rps.used_by_curr_pic_flag[j]);
  }
  // Must be set before the positive list is built, because push1 counts these entries towards
  // max_pics.
  rps.num_negative_pics = static_cast<uint16_t>(i);

  // Mirror image of the negative list: shifted negative entries that rose above 0, taken
  // backwards, then delta_rps, then the shifted positive entries. The same flag indexes apply.
  i = 0;
  auto push1 = [&](int16_t dpoc, uint8_t used) {
    // Here the limit covers both lists together: with max_pics at 4 and three negative entries, a
    // second positive one is refused.
    require(rps.num_negative_pics + i < max_pics && i < rps.delta_poc_s1.size());
    rps.delta_poc_s1[i] = dpoc;
    rps.used_by_curr_pic_s1[i++] = used;
  };
  for (int32_t j = ref.num_negative_pics - 1; j >= 0; --j) {
    int16_t dpoc = static_cast<int16_t>(ref.delta_poc_s0[j] + delta_rps);
    if (dpoc > 0 && rps.use_delta_flag[j]) push1(dpoc, rps.used_by_curr_pic_flag[j]);
  }
  if (delta_rps > 0 && rps.use_delta_flag[ref_num_delta]) push1(delta_rps, rps.used_by_curr_pic_flag[ref_num_delta]);
  for (int32_t j = 0; j < ref.num_positive_pics; ++j) {
    int16_t dpoc = static_cast<int16_t>(ref.delta_poc_s1[j] + delta_rps);
    if (dpoc > 0 && rps.use_delta_flag[ref.num_negative_pics + j])
      push1(dpoc, rps.used_by_curr_pic_flag[ref.num_negative_pics + j]);
  }
  rps.num_positive_pics = static_cast<uint16_t>(i);
  // The next set may use this one as its reference and then reads num_delta_pocs + 1 flag groups,
  // so the total has to match the lists just built.
  rps.num_delta_pocs = rps.num_negative_pics + rps.num_positive_pics;
}

// max_pics: sps_max_dec_pic_buffering_minus1 of the highest sub-layer plus
// one would be the DPB; a set lists at most max_dec_pic_buffering_minus1 pictures.
void st_ref_pic_sets(DecGetBits& bits, std::vector<std::shared_ptr<st_ref_pic_set>>& sets, uint32_t num_sets,
                     uint32_t idx, uint32_t max_pics, dump& d) {
  // sets[idx] must already point to a new set, and the sets before it must be parsed. The set is
  // either predicted from an earlier one or listed explicitly; both ways end with the same derived
  // members filled: delta_poc_s0, delta_poc_s1, the used flags and the counts.
  st_ref_pic_set& rps = *sets[idx];
  // Set 0 has no earlier set to be predicted from, so the flag is not in the stream for it.
  if (idx != 0) {
    rps.inter_ref_pic_set_prediction_flag = u8(bits, 1);
    d.line("inter_ref_pic_set_prediction_flag : ", rps.inter_ref_pic_set_prediction_flag);
  }
  if (rps.inter_ref_pic_set_prediction_flag) {
    // Only a set placed after the num_sets listed ones names its reference. Within the list the
    // reference is the set directly before, for which delta_idx_minus1 = 0 gives idx - 1.
    if (idx == num_sets) {
      uint64_t delta_idx_minus1 = bits.ue();
      // Keeps the reference index from going below 0: at idx = 3 the values 0 to 2 select sets 2
      // to 0.
      require(delta_idx_minus1 < idx);
      rps.delta_idx_minus1 = static_cast<uint16_t>(delta_idx_minus1);
      d.line("delta_idx_minus1 : ", rps.delta_idx_minus1);
    } else {
      rps.delta_idx_minus1 = 0;
    }
    rps.delta_rps_sign = u8(bits, 1);
    d.line("delta_rps_sign : ", rps.delta_rps_sign);
    uint64_t abs_delta = bits.ue();
    require(abs_delta <= 32767);
    rps.abs_delta_rps_minus1 = static_cast<uint16_t>(abs_delta);
    d.line("abs_delta_rps_minus1 : ", rps.abs_delta_rps_minus1);
    const st_ref_pic_set& ref = *sets[idx - (rps.delta_idx_minus1 + 1)];
    // Runs one step past the last entry, since the flag at num_delta_pocs belongs to the reference
    // picture itself.
    for (int32_t j = 0; j <= ref.num_delta_pocs; ++j) {
      rps.used_by_curr_pic_flag[j] = u8(bits, 1);
      // Each candidate ends in one of three states: used by the current picture (1), kept but not
      // used by it (0 then 1), or dropped (0 then 0). The second bit is sent only when the first
      // is 0, so for a used candidate it has to be filled in as 1 or the candidate would be
      // dropped.
      if (!rps.used_by_curr_pic_flag[j]) {
        rps.use_delta_flag[j] = u8(bits, 1);
        d.indexed("use_delta_flag", static_cast<uint32_t>(j), rps.use_delta_flag[j]);
      } else {
        rps.use_delta_flag[j] = 1;
      }
    }
    update_num_delta_pocs(sets, idx, max_pics);
    return;
  }
  // Explicit form: both counts come first, followed by the negative and then the positive entries.
  uint64_t negative = bits.ue();
  require(negative <= max_pics);
  rps.num_negative_pics = static_cast<uint16_t>(negative);
  d.line("num_negative_pics : ", rps.num_negative_pics);
  uint64_t positive = bits.ue();
  // The two lists share one limit. The subtraction cannot wrap because negative was checked
  // against max_pics just before; with max_pics at 4 and 3 negative pictures at most 1 positive
  // one remains.
  require(positive <= max_pics - negative);
  rps.num_positive_pics = static_cast<uint16_t>(positive);
  d.line("num_positive_pics : ", rps.num_positive_pics);
  rps.num_delta_pocs = static_cast<int32_t>(negative + positive);
  // Each entry is sent as its distance to the previous one, minus 1. The values 0 and 1 give steps
  // of 1 and 2 and so the differences -1 and -3, which puts the nearest picture first.
  for (uint32_t i = 0; i < negative; ++i) {
    uint64_t minus1 = bits.ue();
    require(minus1 <= 32767);
    rps.delta_poc_s0_minus1[i] = static_cast<uint16_t>(minus1);
    d.indexed("delta_poc_s0_minus1", i, rps.delta_poc_s0_minus1[i]);
    rps.used_by_curr_pic_s0_flag[i] = u8(bits, 1);
    d.indexed("used_by_curr_pic_s0_flag", i, rps.used_by_curr_pic_s0_flag[i]);
    // Copied so that users of the set, including a later set predicted from it, find the flags in
    // the same place whether this one was explicit or predicted.
    rps.used_by_curr_pic_s0[i] = rps.used_by_curr_pic_s0_flag[i];
    // Picture order differences are kept in 16 bits.
    const int16_t step = static_cast<int16_t>(rps.delta_poc_s0_minus1[i] + 1);
    rps.delta_poc_s0[i] = static_cast<int16_t>(i == 0 ? -step : rps.delta_poc_s0[i - 1] - step);
  }
  // Same scheme counting upwards: the values 0 and 1 give the differences 1 and 3.
  for (uint32_t i = 0; i < positive; ++i) {
    uint64_t minus1 = bits.ue();
    require(minus1 <= 32767);
    rps.delta_poc_s1_minus1[i] = static_cast<uint16_t>(minus1);
    d.indexed("delta_poc_s1_minus1", i, rps.delta_poc_s1_minus1[i]);
    rps.used_by_curr_pic_s1_flag[i] = u8(bits, 1);
    d.indexed("used_by_curr_pic_s1_flag", i, rps.used_by_curr_pic_s1_flag[i]);
    rps.used_by_curr_pic_s1[i] = rps.used_by_curr_pic_s1_flag[i];
    const int16_t step = static_cast<int16_t>(rps.delta_poc_s1_minus1[i] + 1);
    rps.delta_poc_s1[i] = static_cast<int16_t>(i == 0 ? step : rps.delta_poc_s1[i - 1] + step);
  }
}

// Without common information nothing is read and the record stays as it was passed in. The VUI
// parser calls this with true.
void hrd_parameters_h265(DecGetBits& bits, hrd_parameter_h265& hrd, bool common_inf_present, dump& d) {
  if (!common_inf_present) return;
  hrd.nal_hrd_parameters_present_flag = u8(bits, 1);
  d.line("nal_hrd_parameters_present_flag : ", hrd.nal_hrd_parameters_present_flag);
  hrd.vcl_hrd_parameters_present_flag = u8(bits, 1);
  d.line("vcl_hrd_parameters_present_flag : ", hrd.vcl_hrd_parameters_present_flag);
  // All further elements here depend on at least one of the two HRD kinds being present, so with
  // both flags 0 the reader must stay where it is.
  if (!hrd.nal_hrd_parameters_present_flag && !hrd.vcl_hrd_parameters_present_flag) return;
  hrd.sub_pic_hrd_params_present_flag = u8(bits, 1);
  d.line("sub_pic_hrd_params_present_flag : ", hrd.sub_pic_hrd_params_present_flag);
  if (hrd.sub_pic_hrd_params_present_flag) {
    hrd.tick_divisor_minus2 = u8(bits, 8);
    d.line("tick_divisor_minus2 : ", hrd.tick_divisor_minus2);
    hrd.du_cpb_removal_delay_increment_length_minus1 = u8(bits, 5);
    d.line("du_cpb_removal_delay_increment_length_minus1 : ", hrd.du_cpb_removal_delay_increment_length_minus1);
    hrd.sub_pic_cpb_params_in_pic_timing_sei_flag = u8(bits, 1);
    d.line("sub_pic_cpb_params_in_pic_timing_sei_flag : ", hrd.sub_pic_cpb_params_in_pic_timing_sei_flag);
    hrd.dpb_output_delay_du_length_minus1 = u8(bits, 5);
    d.line("dpb_output_delay_du_length_minus1 : ", hrd.dpb_output_delay_du_length_minus1);
  }
  hrd.bit_rate_scale = u8(bits, 4);
  d.line("bit_rate_scale : ", hrd.bit_rate_scale);
  hrd.cpb_size_scale = u8(bits, 4);
  d.line("cpb_size_scale : ", hrd.cpb_size_scale);
  // Second element group tied to the sub-picture flag. It cannot join the first, because the two
  // scale fields lie between them in the stream.
  if (hrd.sub_pic_hrd_params_present_flag) {
    hrd.cpb_size_du_scale = u8(bits, 4);
    d.line("cpb_size_du_scale : ", hrd.cpb_size_du_scale);
  }
  hrd.initial_cpb_removal_delay_length_minus1 = u8(bits, 5);
  d.line("initial_cpb_removal_delay_length_minus1 : ", hrd.initial_cpb_removal_delay_length_minus1);
  hrd.au_cpb_removal_delay_length_minus1 = u8(bits, 5);
  d.line("au_cpb_removal_delay_length_minus1 : ", hrd.au_cpb_removal_delay_length_minus1);
  hrd.dpb_output_delay_length_minus1 = u8(bits, 5);
  d.line("dpb_output_delay_length_minus1 : ", hrd.dpb_output_delay_length_minus1);
}

// Reads the optional display and timing hints. Most groups start with a present flag; when it is 0
// no bits follow for that group, and its members keep the values of the new record.
void vui_parameters_h265(DecGetBits& bits, vui_parameter_h265& vui, dump& d) {
  vui.aspect_ratio_info_present_flag = u8(bits, 1);
  d.line("aspect_ratio_info_present_flag : ", vui.aspect_ratio_info_present_flag);
  if (vui.aspect_ratio_info_present_flag) {
    vui.aspect_ratio_idc = u8(bits, 8);
    d.line("aspect_ratio_idc : ", vui.aspect_ratio_idc);
    // The code 255 means the sample aspect ratio is not one of the table entries but follows as an
    // explicit width and height of 16 bits each.
    if (vui.aspect_ratio_idc == 255) {
      vui.sar_width = static_cast<uint16_t>(bits.u(16));
      d.line("sar_width : ", vui.sar_width);
      vui.sar_height = static_cast<uint16_t>(bits.u(16));
      d.line("sar_height : ", vui.sar_height);
    }
  }
  vui.overscan_info_present_flag = u8(bits, 1);
  d.line("overscan_info_present_flag : ", vui.overscan_info_present_flag);
  if (vui.overscan_info_present_flag) {
    vui.overscan_appropriate_flag = u8(bits, 1);
    d.line("overscan_appropriate_flag : ", vui.overscan_appropriate_flag);
  }
  vui.video_signal_type_present_flag = u8(bits, 1);
  d.line("video_signal_type_present_flag : ", vui.video_signal_type_present_flag);
  if (vui.video_signal_type_present_flag) {
    vui.video_format = u8(bits, 3);
    d.line("video_format : ", vui.video_format);
    vui.video_full_range_flag = u8(bits, 1);
    d.line("video_full_range_flag : ", vui.video_full_range_flag);
    vui.colour_description_present_flag = u8(bits, 1);
    d.line("colour_description_present_flag : ", vui.colour_description_present_flag);
    // Nested inside the signal type group: the three colour codes can exist only if both present
    // flags are set.
    if (vui.colour_description_present_flag) {
      vui.colour_primaries = u8(bits, 8);
      d.line("colour_primaries : ", vui.colour_primaries);
      vui.transfer_characteristics = u8(bits, 8);
      d.line("transfer_characteristics : ", vui.transfer_characteristics);
      vui.matrix_coefficients = u8(bits, 8);
      d.line("matrix_coefficients : ", vui.matrix_coefficients);
    }
  }
  vui.chroma_loc_info_present_flag = u8(bits, 1);
  d.line("chroma_loc_info_present_flag : ", vui.chroma_loc_info_present_flag);
  if (vui.chroma_loc_info_present_flag) {
    vui.chroma_sample_loc_type_top_field = static_cast<uint8_t>(bits.ue());
    d.line("chroma_sample_loc_type_top_field : ", vui.chroma_sample_loc_type_top_field);
    vui.chroma_sample_loc_type_bottom_field = static_cast<uint8_t>(bits.ue());
    d.line("chroma_sample_loc_type_bottom_field : ", vui.chroma_sample_loc_type_bottom_field);
  }
  vui.neutral_chroma_indication_flag = u8(bits, 1);
  d.line("neutral_chroma_indication_flag : ", vui.neutral_chroma_indication_flag);
  vui.field_seq_flag = u8(bits, 1);
  d.line("field_seq_flag : ", vui.field_seq_flag);
  vui.frame_field_info_present_flag = u8(bits, 1);
  d.line("frame_field_info_present_flag : ", vui.frame_field_info_present_flag);
  vui.default_display_window_flag = u8(bits, 1);
  d.line("default_display_window_flag : ", vui.default_display_window_flag);
  if (vui.default_display_window_flag) {
    vui.def_disp_win_left_offset = static_cast<uint16_t>(bits.ue());
    vui.def_disp_win_right_offset = static_cast<uint16_t>(bits.ue());
    vui.def_disp_win_top_offset = static_cast<uint16_t>(bits.ue());
    vui.def_disp_win_bottom_offset = static_cast<uint16_t>(bits.ue());
  }
  vui.vui_timing_info_present_flag = u8(bits, 1);
  d.line("vui_param->timing_info_present_flag : ", vui.vui_timing_info_present_flag);
  if (vui.vui_timing_info_present_flag) {
    vui.vui_num_units_in_tick = static_cast<uint32_t>(bits.u(32));
    d.line("vui_num_units_in_tick : ", vui.vui_num_units_in_tick);
    vui.vui_time_scale = static_cast<uint32_t>(bits.u(32));
    d.line("vui_time_scale : ", vui.vui_time_scale);
    vui.vui_poc_proportional_to_timing_flag = u8(bits, 1);
    d.line("vui_poc_proportional_to_timing_flag : ", vui.vui_poc_proportional_to_timing_flag);
    if (vui.vui_poc_proportional_to_timing_flag) vui.vui_num_ticks_poc_diff_one_minus1 = static_cast<uint32_t>(bits.ue());
    vui.vui_hrd_parameters_present_flag = u8(bits, 1);
    d.line("vui_hrd_parameters_present_flag : ", vui.vui_hrd_parameters_present_flag);
    if (vui.vui_hrd_parameters_present_flag) {
      // Allocated only when the stream carries HRD data, so users of the record must check the
      // flag or the pointer before they follow it.
      vui.hrd_param = std::make_unique<hrd_parameter_h265>();
      hrd_parameters_h265(bits, *vui.hrd_param, true, d);
    }
  }
}

// Reads a video parameter set into v, which has to be a new record: layer_id_included_flag is
// built by OR, and skipped elements are not reset.
void parse_vps(DecGetBits& bits, h265_vps_header& v, dump& d) {
  nal_header(bits, d);
  v.vps_video_parameter_set_id = u8(bits, 4);
  d.line("vps_video_parameter_set_id1 : ", v.vps_video_parameter_set_id);
  v.vps_base_layer_internal_flag = u8(bits, 1);
  d.line("vps_base_layer_internal_flag1 : ", v.vps_base_layer_internal_flag);
  v.vps_base_layer_available_flag = u8(bits, 1);
  d.line("vps_base_layer_available_flag1 : ", v.vps_base_layer_available_flag);
  v.vps_max_layers_minus1 = u8(bits, 6);
  d.line("vps_max_layers_minus11 : ", v.vps_max_layers_minus1);
  v.vps_max_sub_layers_minus1 = u8(bits, 3);
  d.line("vps_max_sub_layers_minus11 : ", v.vps_max_sub_layers_minus1);
  // The loops below and in profile_tier_level use this value as an array index, and the 3-bit
  // field could hold 7. The check comes after the dump call, so the refused value still appears in
  // the listing.
  require(v.vps_max_sub_layers_minus1 <= 6);
  v.vps_temporal_id_nesting_flag = u8(bits, 1);
  d.line("vps_temporal_id_nesting_flag1 : ", v.vps_temporal_id_nesting_flag);
  v.vps_reserved_0xffff_16bits = static_cast<uint16_t>(bits.u(16));
  d.line("vps_reserved_0xffff_16bits1 : ", v.vps_reserved_0xffff_16bits);
  profile_tier_level(bits, v.profile_tier, v.vps_max_sub_layers_minus1, d);
  v.vps_sub_layer_ordering_info_present_flag = u8(bits, 1);
  d.line("vps_sub_layer_ordering_info_present_flag : ", v.vps_sub_layer_ordering_info_present_flag);
  // With the flag at 0 only one set of values is sent, and it is stored at the highest sub-layer.
  // With vps_max_sub_layers_minus1 = 2 the loop then runs for i = 2 alone, and entries 0 and 1
  // keep the values of the new record, so use the highest index when the flag is 0.
  for (uint32_t i = v.vps_sub_layer_ordering_info_present_flag ? 0 : v.vps_max_sub_layers_minus1;
       i <= v.vps_max_sub_layers_minus1; ++i) {
    v.vps_max_dec_pic_buffering_minus1[i] = static_cast<uint16_t>(bits.ue());
    d.indexed("vps_max_dec_pic_buffering_minus1", i, v.vps_max_dec_pic_buffering_minus1[i]);
    v.vps_max_num_reorder_pics[i] = static_cast<uint16_t>(bits.ue());
    d.indexed("vps_max_num_reorder_pics", i, v.vps_max_num_reorder_pics[i]);
    v.vps_max_latency_increase_plus1[i] = static_cast<uint16_t>(bits.ue());
    d.indexed("vps_max_latency_increase_plus1", i, v.vps_max_latency_increase_plus1[i]);
  }
  v.vps_max_layer_id = u8(bits, 6);
  d.line("vps_max_layer_id : ", v.vps_max_layer_id);
  uint64_t layer_sets_minus1 = bits.ue();
  // Checked on the 64-bit value, before the cast: 65537 would otherwise shrink to 1 and pass. The
  // value also bounds the index into layer_id_included_flag.
  require(layer_sets_minus1 <= 1023);
  v.vps_num_layer_sets_minus1 = static_cast<uint16_t>(layer_sets_minus1);
  d.line("vps_num_layer_sets_minus1 : ", v.vps_num_layer_sets_minus1);
  // Starts at 1 because no flags are sent for layer set 0.
  for (uint32_t i = 1; i <= layer_sets_minus1; ++i) {
    // Past the end every flag reads as 0, which the record already holds:
    // up to 65,536 reads (and dump lines) of nothing are skipped.
    if (bits.at_end()) break;
    for (uint32_t j = 0; j <= v.vps_max_layer_id; ++j) {
      // Kept in 64 bits because j can reach 63, the largest value of the 6-bit vps_max_layer_id;
      // shifting a 32-bit value that far would be undefined. Bit j of the mask stands for layer j,
      // so layers 0 and 2 give 5.
      uint64_t flag = bits.u(1);
      v.layer_id_included_flag[i] |= flag << j;
      d.indexed2("layer_id_included_flag", i, j, flag);
    }
  }
  v.vps_timing_info_present_flag = u8(bits, 1);
  d.line("vps_timing_info_present_flag : ", v.vps_timing_info_present_flag);
  if (v.vps_timing_info_present_flag) {
    v.vps_num_units_in_tick = static_cast<uint32_t>(bits.u(32));
    d.line("vps_num_units_in_tick : ", v.vps_num_units_in_tick);
    v.vps_time_scale = static_cast<uint32_t>(bits.u(32));
    d.line("vps_time_scale : ", v.vps_time_scale);
    v.vps_poc_proportional_to_timing_flag = u8(bits, 1);
    d.line("vps_poc_proportional_to_timing_flag : ", v.vps_poc_proportional_to_timing_flag);
    if (v.vps_poc_proportional_to_timing_flag) {
      v.vps_num_ticks_poc_diff_one_minus1 = static_cast<uint32_t>(bits.ue());
      d.line("vps_num_ticks_poc_diff_one_minus1 : ", v.vps_num_ticks_poc_diff_one_minus1);
    }
    v.vps_num_hrd_parameters = static_cast<uint16_t>(bits.ue());
    d.line("vps_num_hrd_parameters : ", v.vps_num_hrd_parameters);
  }
}

// Reads a sequence parameter set into a new record. Several values read early size or limit later
// ones: the sub-layer count, the POC length, the block sizes and the DPB size each return further
// down, so their checks must stay ahead of those uses.
void parse_sps(DecGetBits& bits, h265_sps_header& s, dump& d) {
  nal_header(bits, d);
  s.sps_video_parameter_set_id = u8(bits, 4);
  d.line("sps_video_parameter_set_id : ", s.sps_video_parameter_set_id);
  s.sps_max_sub_layers_minus1 = u8(bits, 3);
  d.line("sps_max_sub_layers_minus1 : ", s.sps_max_sub_layers_minus1);
  // Bounds the sub-layer arrays used by profile_tier_level, by the ordering loop and by the lookup
  // of max_pics.
  require(s.sps_max_sub_layers_minus1 <= 6);
  s.sps_temporal_id_nesting_flag = u8(bits, 1);
  d.line("sps_temporal_id_nesting_flag : ", s.sps_temporal_id_nesting_flag);
  profile_tier_level(bits, s.profile_tier, s.sps_max_sub_layers_minus1, d);

  uint64_t sps_id = bits.ue();
  require(sps_id <= 15);
  s.sps_seq_parameter_set_id = static_cast<uint32_t>(sps_id);
  d.line("sps_seq_parameter_set_id : ", s.sps_seq_parameter_set_id);
  uint64_t chroma = bits.ue();
  require(chroma <= 3);
  s.chroma_format_idc = static_cast<uint32_t>(chroma);
  d.line("chroma_format_idc : ", s.chroma_format_idc);
  // Separate colour planes are possible only with full-resolution chroma, format 3, so the bit is
  // absent for the other formats.
  if (chroma == 3) {
    s.separate_colour_plane_flag = u8(bits, 1);
    d.line("separate_colour_plane_flag : ", s.separate_colour_plane_flag);
  }
  uint64_t width = bits.ue();
  require(width > 0 && width <= xvcu_max_luma_dimension);
  s.pic_width_in_luma_samples = static_cast<uint32_t>(width);
  d.line("pic_width_in_luma_samples : ", s.pic_width_in_luma_samples);
  uint64_t height = bits.ue();
  // Besides each side, the area has its own limit, so two sides that are both allowed can still be
  // refused together. The product is formed in 64 bits and only after both sides have passed their
  // limits.
  require(height > 0 && height <= xvcu_max_luma_dimension && width * height <= xvcu_max_luma_picture_size);
  s.pic_height_in_luma_samples = static_cast<uint32_t>(height);
  d.line("pic_height_in_luma_samples : ", s.pic_height_in_luma_samples);
  s.conformance_window_flag = u8(bits, 1);
  d.line("conformance_window_flag : ", s.conformance_window_flag);
  if (s.conformance_window_flag) {
    s.conf_win_left_offset = static_cast<uint32_t>(bits.ue());
    d.line("conf_win_left_offset : ", s.conf_win_left_offset);
    s.conf_win_right_offset = static_cast<uint32_t>(bits.ue());
    d.line("conf_win_right_offset : ", s.conf_win_right_offset);
    s.conf_win_top_offset = static_cast<uint32_t>(bits.ue());
    d.line("conf_win_top_offset : ", s.conf_win_top_offset);
    s.conf_win_bottom_offset = static_cast<uint32_t>(bits.ue());
    d.line("conf_win_bottom_offset : ", s.conf_win_bottom_offset);
  }
  uint64_t depth_luma = bits.ue();
  // Allows bit depths from 8 to 16.
  require(depth_luma <= 8);
  s.bit_depth_luma_minus8 = static_cast<uint32_t>(depth_luma);
  d.line("bit_depth_luma_minus8 : ", s.bit_depth_luma_minus8);
  uint64_t depth_chroma = bits.ue();
  require(depth_chroma <= 8);
  s.bit_depth_chroma_minus8 = static_cast<uint32_t>(depth_chroma);
  d.line("bit_depth_chroma_minus8 : ", s.bit_depth_chroma_minus8);
  uint64_t poc_lsb = bits.ue();
  // The POC length is poc_lsb + 4, thus 4 to 16 bits. The long-term entries further down read that
  // many bits and store them in 16, which relies on this limit.
  require(poc_lsb <= 12);
  s.log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint32_t>(poc_lsb);
  d.line("log2_max_pic_order_cnt_lsb_minus4 : ", s.log2_max_pic_order_cnt_lsb_minus4);

  s.sps_sub_layer_ordering_info_present_flag = u8(bits, 1);
  d.line("sps_sub_layer_ordering_info_present_flag : ", s.sps_sub_layer_ordering_info_present_flag);
  // As in the VPS, a flag of 0 means only the highest sub-layer has values. That entry is filled
  // in either case, which is why max_pics is taken from it later.
  for (uint32_t i = s.sps_sub_layer_ordering_info_present_flag ? 0 : s.sps_max_sub_layers_minus1;
       i <= s.sps_max_sub_layers_minus1; ++i) {
    uint64_t buffering = bits.ue();
    require(buffering <= 15);  // the largest DPB holds 16 pictures
    s.sps_max_dec_pic_buffering_minus1[i] = static_cast<uint16_t>(buffering);
    d.indexed("ps_max_dec_pic_buffering_minus1", i, s.sps_max_dec_pic_buffering_minus1[i]);
    s.sps_max_num_reorder_pics[i] = static_cast<uint16_t>(bits.ue());
    d.indexed("ps_max_num_reorder_pics", i, s.sps_max_num_reorder_pics[i]);
    s.sps_max_latency_increase_plus1[i] = static_cast<uint16_t>(bits.ue());
    d.indexed("ps_max_latency_increase_plus1", i, s.sps_max_latency_increase_plus1[i]);
  }

  // All four sizes are read before being checked or dumped, because the checks relate them to each
  // other. They are base 2 logarithms.
  uint64_t min_cb_minus3 = bits.ue();
  uint64_t diff_cb = bits.ue();
  uint64_t min_tb_minus2 = bits.ue();
  uint64_t diff_tb = bits.ue();
  const uint64_t min_cb = min_cb_minus3 + 3;
  const uint64_t ctb = min_cb + diff_cb;
  const uint64_t min_tb = min_tb_minus2 + 2;
  // Coding tree blocks may be 16, 32 or 64 samples wide (4 to 6). A min_cb_minus3 of 0 with
  // diff_cb 3 gives blocks from 8 to 64; with diff_cb 0 the tree block would be 8 wide and is
  // refused.
  require(min_cb_minus3 <= 3 && diff_cb <= 3 && ctb >= 4 && ctb <= 6);
  // The smallest transform block must be smaller than the smallest coding block, and the largest
  // may exceed neither the coding tree block nor 32 samples (5). With ctb = 6 and min_tb = 2,
  // diff_tb can be at most 3.
  require(min_tb < min_cb && diff_tb <= 3 && min_tb + diff_tb <= std::min<uint64_t>(ctb, 5));
  s.log2_min_luma_coding_block_size_minus3 = static_cast<uint16_t>(min_cb_minus3);
  s.log2_diff_max_min_luma_coding_block_size = static_cast<uint16_t>(diff_cb);
  s.log2_min_luma_transform_block_size_minus2 = static_cast<uint16_t>(min_tb_minus2);
  s.log2_diff_max_min_luma_transform_block_size = static_cast<uint16_t>(diff_tb);
  d.line("log2_min_luma_coding_block_size_minus3 : ", s.log2_min_luma_coding_block_size_minus3);
  d.line("log2_diff_max_min_luma_coding_block_size : ", s.log2_diff_max_min_luma_coding_block_size);
  d.line("log2_min_luma_transform_block_size_minus2 : ", s.log2_min_luma_transform_block_size_minus2);
  d.line("log2_diff_max_min_luma_transform_block_size : ", s.log2_diff_max_min_luma_transform_block_size);
  uint64_t depth_inter = bits.ue();
  uint64_t depth_intra = bits.ue();
  // A transform tree cannot be split more often than there are sizes between the tree block and
  // the smallest transform block: 64 down to 4 allows 6 - 2 = 4 levels. The subtraction cannot
  // wrap, since min_tb < min_cb <= ctb was checked above.
  require(depth_inter <= ctb - min_tb && depth_intra <= ctb - min_tb);
  s.max_transform_hierarchy_depth_inter = static_cast<uint16_t>(depth_inter);
  d.line("max_transform_hierarchy_depth_inter : ", s.max_transform_hierarchy_depth_inter);
  s.max_transform_hierarchy_depth_intra = static_cast<uint16_t>(depth_intra);
  d.line("max_transform_hierarchy_depth_intra : ", s.max_transform_hierarchy_depth_intra);

  s.scaling_list_enabled_flag = u8(bits, 1);
  d.line("scaling_list_enabled_flag : ", s.scaling_list_enabled_flag);
  // Scaling can be enabled without lists in this set. The scaling_list pointer is created only
  // when list data follows, so the enabled flag alone does not mean it may be followed.
  if (s.scaling_list_enabled_flag) {
    s.sps_scaling_list_data_present_flag = u8(bits, 1);
    d.line("sps_scaling_list_data_present_flag : ", s.sps_scaling_list_data_present_flag);
    if (s.sps_scaling_list_data_present_flag) {
      s.scaling_list = std::make_unique<scaling_list_data>();
      scaling_list_datas(bits, *s.scaling_list, d);
    }
  }
  s.amp_enabled_flag = u8(bits, 1);
  d.line("amp_enabled_flag : ", s.amp_enabled_flag);
  s.sample_adaptive_offset_enabled_flag = u8(bits, 1);
  d.line("sample_adaptive_offset_enabled_flag : ", s.sample_adaptive_offset_enabled_flag);
  s.pcm_enabled_flag = u8(bits, 1);
  d.line("pcm_enabled_flag : ", s.pcm_enabled_flag);
  if (s.pcm_enabled_flag) {
    s.pcm_sample_bit_depth_luma_minus1 = static_cast<uint16_t>(bits.u(4));
    d.line("pcm_sample_bit_depth_luma_minus1 : ", s.pcm_sample_bit_depth_luma_minus1);
    s.pcm_sample_bit_depth_chroma_minus1 = static_cast<uint16_t>(bits.u(4));
    d.line("pcm_sample_bit_depth_chroma_minus1 : ", s.pcm_sample_bit_depth_chroma_minus1);
    uint64_t min_pcm_minus3 = bits.ue();
    uint64_t diff_pcm = bits.ue();
    // PCM blocks may be 8 to 32 samples wide (3 to 5). With min_pcm_minus3 = 1 the smallest is 16
    // and diff_pcm can be 0 or 1.
    require(min_pcm_minus3 + 3 <= 5 && min_pcm_minus3 + 3 + diff_pcm <= 5);
    s.log2_min_pcm_luma_coding_block_size_minus3 = static_cast<uint16_t>(min_pcm_minus3);
    d.line("log2_min_pcm_luma_coding_block_size_minus3 : ", s.log2_min_pcm_luma_coding_block_size_minus3);
    s.log2_diff_max_min_pcm_luma_coding_block_size = static_cast<uint16_t>(diff_pcm);
    d.line("log2_diff_max_min_pcm_luma_coding_block_size : ", s.log2_diff_max_min_pcm_luma_coding_block_size);
    s.pcm_loop_filter_disabled_flag = u8(bits, 1);
    d.line("pcm_loop_filter_disabled_flag : ", s.pcm_loop_filter_disabled_flag);
  }

  uint64_t num_sets = bits.ue();
  // Bounds the index into ref_picture_set and makes the cast to 16 bits lossless.
  require(num_sets <= 64);
  s.num_short_term_ref_pic_sets = static_cast<uint16_t>(num_sets);
  d.line("num_short_term_ref_pic_sets : ", s.num_short_term_ref_pic_sets);
  // The entry of the highest sub-layer is the one that is filled whatever the ordering flag says.
  // It is at most 15, which keeps the lists of a set well within their 32 entries.
  const uint32_t max_pics = s.sps_max_dec_pic_buffering_minus1[s.sps_max_sub_layers_minus1];
  for (uint32_t idx = 0; idx < num_sets; ++idx) {
    if (d.on()) d.raw("short_term_ref_pic_sets[" + std::to_string(idx) + "]" + std::to_string(idx) + "\n");
    // Each set is created just before it is parsed, in ascending order, because a predicted set
    // reads the finished lists of the one before it.
    s.ref_picture_set[idx] = std::make_shared<st_ref_pic_set>();
    st_ref_pic_sets(bits, s.ref_picture_set, static_cast<uint32_t>(num_sets), idx, max_pics, d);
  }

  s.long_term_ref_pics_present_flag = u8(bits, 1);
  d.line("long_term_ref_pics_present_flag : ", s.long_term_ref_pics_present_flag);
  if (s.long_term_ref_pics_present_flag) {
    uint64_t num_lt = bits.ue();
    require(num_lt <= 32);
    s.num_long_term_ref_pics_sps = static_cast<uint16_t>(num_lt);
    d.line("num_long_term_ref_pics_sps : ", s.num_long_term_ref_pics_sps);
    for (uint32_t i = 0; i < num_lt; ++i) {
      // The width follows from the POC length read earlier: poc_lsb = 4 means 8 bits for each
      // entry. A wrong width would shift everything after it.
      s.lt_ref_pic_poc_lsb_sps[i] = static_cast<uint16_t>(bits.u(static_cast<uint8_t>(poc_lsb + 4)));
      d.indexed("lt_ref_pic_poc_lsb_sps", i, s.lt_ref_pic_poc_lsb_sps[i]);
      s.used_by_curr_pic_lt_sps_flag[i] = static_cast<uint16_t>(bits.u(1));
      d.indexed("used_by_curr_pic_lt_sps_flag", i, s.used_by_curr_pic_lt_sps_flag[i]);
    }
  }
  s.sps_temporal_mvp_enabled_flag = u8(bits, 1);
  d.line("sps_temporal_mvp_enabled_flag : ", s.sps_temporal_mvp_enabled_flag);
  s.strong_intra_smoothing_enabled_flag = u8(bits, 1);
  d.line("strong_intra_smoothing_enabled_flag : ", s.strong_intra_smoothing_enabled_flag);
  s.vui_parameters_present_flag = u8(bits, 1);
  d.line("vui_parameters_present_flag : ", s.vui_parameters_present_flag);
  if (s.vui_parameters_present_flag) {
    // Created only when the flag is set, so users of the record must check before following the
    // pointer.
    s.vui_param = std::make_unique<vui_parameter_h265>();
    vui_parameters_h265(bits, *s.vui_param, d);
  }
}

// Common frame of both public functions. Parse fills a record of its own, which is moved to *out
// only when everything succeeded; after a failure the caller's record is unchanged. Bad arguments
// and exceptions alike come back as false, so no exception leaves this function.
template <typename Header, typename Parse>
bool run_parse(uint8_t* buf, uint32_t size, Header* out, std::string& text, Parse parse) {
  if (buf == nullptr || size == 0 || out == nullptr) return false;
  try {
    // text is input and output: an empty string asks for a listing, any other content turns the
    // dump off. This must be read before text is overwritten below.
    const bool want_dump = text.empty();
    dump d(want_dump, xvcu_parse::value_style::natural);
    // A new record for each call, so elements absent from this stream cannot show values from an
    // earlier parse.
    Header fresh;
    DecGetBits bits(buf, buf + size);
    bool ok = true;
    // Inner handler for range failures only. It lets the code go on to hand over the text
    // collected so far, which shows where the parse stopped. Other exceptions go to the outer
    // handler and skip that step.
    try {
      parse(bits, fresh, d);
    } catch (const xvcu_parse::out_of_range&) {
      ok = false;
    }
    // Assigned before the result is judged, so the caller gets the listing for a failed parse too.
    text = d.text();
    // Finishing without an exception is not enough: the reader and the dump keep error states of
    // their own, which are asked here, once, instead of after each read.
    if (!ok || bits.has_error() || !d.good()) return false;
    *out = std::move(fresh);
    return true;
  } catch (...) {
    // Covers whatever the inner handler does not, such as a failed allocation while a record or
    // the text is built.
    return false;
  }
}

}  // namespace

// Every list gets its full 32 entries at once, so the parsers write by index and do not grow them.
// Sets parsed from an SPS hold at most 15 pictures, and the prediction flags need one entry more,
// 16. use_delta_flag starts at 1, the value that applies when the flag is not sent.
st_ref_pic_set::st_ref_pic_set()
    : used_by_curr_pic_flag(32, 0), use_delta_flag(32, 1), delta_poc_s0_minus1(32, 0),
      used_by_curr_pic_s0_flag(32, 0), delta_poc_s1_minus1(32, 0), used_by_curr_pic_s1_flag(32, 0),
      delta_poc_s0(32, 0), delta_poc_s1(32, 0), used_by_curr_pic_s0(32, 0), used_by_curr_pic_s1(32, 0) {}
hrd_parameter_h265::hrd_parameter_h265() = default;
vui_parameter_h265::vui_parameter_h265() = default;

// size is in bytes, and the data must begin with the NAL header. Pass an empty vps_string to get
// the listing; a string still filled from an earlier call switches it off. Returns false for a
// null pointer, a size of 0 or a failed parse, and *h265_vps then keeps its old content.
bool h265_parse_vps(uint8_t* pucBuf, uint32_t size, h265_vps_header* h265_vps, std::string& vps_string) {
  return run_parse(pucBuf, size, h265_vps, vps_string,
                   [](DecGetBits& bits, h265_vps_header& v, dump& d) { parse_vps(bits, v, d); });
}

// Same contract as h265_parse_vps, for a sequence parameter set. On success the record takes
// ownership of the nested scaling list and VUI data, and optional parts that the stream did not
// carry have no object behind their pointers.
bool h265_parse_sps(uint8_t* pucBuf, uint32_t size, h265_sps_header* h265_sps, std::string& sps_string) {
  return run_parse(pucBuf, size, h265_sps, sps_string,
                   [](DecGetBits& bits, h265_sps_header& s, dump& d) { parse_sps(bits, s, d); });
}
