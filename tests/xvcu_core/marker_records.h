// Parse records filled with marker values, for the promise every parser
// keeps: a parse that fails leaves the caller's record as it was.
//
// The markers are parses of hand-built sets whose values no stream of these
// tests has (ids 31 and 15, odd small sizes), so a parser that wrote into the
// caller's record before failing would leave a trace. "As it was" is the
// record's object representation: its scalars, and the buffers its vectors
// and owned parts point at.
#ifndef XVCU_TEST_MARKER_RECORDS_H
#define XVCU_TEST_MARKER_RECORDS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parameter_sets.h"
#include "xvcu_core_parser.h"

namespace xvcu_test {

template <typename Record>
std::vector<unsigned char> object_bytes(const Record& r) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&r);
  return {p, p + sizeof r};
}

// Parses a marker set into r; it must parse.
template <typename Record, typename Parse>
void parse_marker(std::vector<uint8_t> nal, Parse parse, Record& r) {
  std::string dump = "false";
  ASSERT_TRUE(parse(nal.data(), static_cast<uint32_t>(nal.size()), &r, dump)) << "the marker set";
}

inline void fill_marker(h264_sps_header& r) {
  h264_sps_config c;
  c.sps_id = 31;
  c.profile = 77;
  c.ref_frames = 1;
  c.width_mbs_minus1 = 10;
  c.height_map_units_minus1 = 6;
  c.crop = false;
  c.vui = c.hrd = true;
  c.poc_type = 1;
  c.cycle = 3;
  parse_marker(make_h264_sps(c), h264_parse_sps, r);
}

inline void fill_marker(h265_vps_header& r) {
  h265_vps_config c;
  c.max_sub = 2;
  c.max_layer_id = 3;
  c.layer_sets_minus1 = 2;
  parse_marker(make_h265_vps(c), h265_parse_vps, r);
}

inline void fill_marker(h265_sps_header& r) {
  h265_sps_config c;
  c.sps_id = 15;
  c.width = 200;
  c.height = 136;
  c.poc_lsb = 7;
  c.max_dec = 2;
  c.vui = true;
  c.sets = {{false, 0, 0, {2}, {}}};
  parse_marker(make_h265_sps(c), h265_parse_sps, r);
}

// Parses data[0..n) into a marker-filled record; when the parse fails the
// record must be unchanged. Returns what the parse said.
template <typename Record, typename Parse>
bool parse_over_marker(Parse parse, uint8_t* data, size_t n, std::string& dump) {
  Record record;
  fill_marker(record);
  const std::vector<unsigned char> before = object_bytes(record);
  const bool ok = parse(data, static_cast<uint32_t>(n), &record, dump);
  if (!ok) {
    EXPECT_EQ(object_bytes(record), before) << "a failed parse of " << n << " bytes changed the record";
  }
  return ok;
}

}  // namespace xvcu_test

#endif
