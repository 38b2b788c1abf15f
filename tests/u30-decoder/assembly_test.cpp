// Access-unit assembly: the host's length-prefixed units, flattened into
// start-code form with the delimiter and stored parameter sets the device
// decoder needs, compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VideoDecoderHelper.h"
#include "u30d_support.h"

namespace {

using u30d::VideoDecoderHelper;
using u30d_test::be;
using u30d_test::bytes;
using u30d_test::cat;
using u30d_test::lp;
using u30d_test::sc;

// H.264 units.
const bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA};
const bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
// Differs from kSps, so the expected bytes show whether the unit's own SPS or the stored one came
// out. kSps5b does the same for H.265.
const bytes kOwnSps = {0x67, 0x64, 0x00, 0x28, 0xAC};
// Its second byte matches none of the inserted delimiters below, so a delimiter that came with the
// unit can be told from one the helper added.
const bytes kAud = {0x09, 0xF0};
const bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x21};
const bytes kSlice = {0x41, 0x9A, 0x02, 0x0C};
// These three already carry their start code, so the cases use them bare, while the units above go
// through sc().
const bytes kAudKey = {0, 0, 0, 1, 0x09, 0x10}, kAudP = {0, 0, 0, 1, 0x09, 0x30}, kAudB = {0, 0, 0, 1, 0x09, 0x50};
// H.265 units.
const bytes kVps5 = {0x40, 0x01, 0x0C, 0x01, 0xFF};
const bytes kSps5 = {0x42, 0x01, 0x01, 0x01, 0x60};
const bytes kPps5 = {0x44, 0x01, 0xC1, 0x72, 0xB4};
const bytes kSps5b = {0x42, 0x01, 0x01, 0x02, 0x70};
const bytes kAud5 = {0x46, 0x01, 0x50};
const bytes kIdr5 = {0x26, 0x01, 0xAF, 0x06};
const bytes kTrail5 = {0x02, 0x01, 0xD0, 0x09};

struct AssemblyCase {
  std::string name;
  bool hevc;
  unsigned lengthSize;  // 0: no configuration record read yet
  bytes unit;
  uint32_t frameType;
  bytes expected;  // flattened; empty: nothing loaded
};

// Makes gtest name a failing case instead of dumping the struct's bytes.
void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.name; }

// Stores the parameter sets by reading a real configuration record, which also sets the length
// size. With 0 the helper stays as constructed. An ASSERT that fails here leaves this function but
// not the calling test, which goes on to its own checks.
void loadSets(VideoDecoderHelper& h, bool hevc, unsigned lengthSize) {
  if (lengthSize == 0) return;
  if (hevc) {
    const bytes rec = u30d_test::hevcRecord({{32, {kVps5}}, {33, {kSps5}}, {34, {kPps5}}});
    ASSERT_EQ(h.loadH265CodecConfig(rec.data(), 0, static_cast<uint32_t>(rec.size())), 0);
  } else {
    const bytes rec = u30d_test::avcRecord(lengthSize, {kSps}, {kPps});
    ASSERT_EQ(h.loadH264CodecConfig(rec.data(), 0, static_cast<uint32_t>(rec.size())), 0);
  }
  // hevcRecord is given no length size, and the H.265 cases expect 4, so a case with another size
  // would fail here.
  ASSERT_EQ(h.getNalLengthSize(), lengthSize);
}

// Copies the bytes out, because the pointer leads into memory the helper manages. An empty result
// stands both for a refused call and for a null pointer, which is how the cases write "nothing
// loaded".
bytes flatten(VideoDecoderHelper& h) {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  if (h.getLoadedFrame(&data, &size, nullptr, nullptr) != 0 || !data) return {};
  return bytes(data, data + size);
}

class Assembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(Assembly, FlattensToExpectedBytes) {
  const AssemblyCase& c = GetParam();
  VideoDecoderHelper h;
  loadSets(h, c.hevc, c.lengthSize);
  // A byte before and after the unit: the walk must use offset and len only.
  const bytes host = cat({{0xEE}, c.unit, {0x00, 0x00, 0x01, 0x65}});
  // The unit starts at offset 1, after the 0xEE byte. The load call returns the flattened size,
  // start codes and inserted units included, and 0 when there is nothing to load.
  const uint32_t n = c.hevc ? h.loadH265Frame(host.data(), 1, static_cast<uint32_t>(c.unit.size()), 1234, c.frameType)
                            : h.loadH264Frame(host.data(), 1, static_cast<uint32_t>(c.unit.size()), 1234, c.frameType);
  EXPECT_EQ(n, c.expected.size());
  EXPECT_EQ(h.isFrameLoaded(), !c.expected.empty());
  EXPECT_EQ(flatten(h), c.expected);
  if (!c.expected.empty()) {
    uint64_t tc = 0;
    // No case uses frame type 99 or timecode 0, so an output left unwritten cannot pass. The null
    // pointers in the next call show that a caller may ask for part of the outputs.
    uint32_t type = 99;
    ASSERT_EQ(h.getLoadedFrame(nullptr, nullptr, &tc, &type), 0);
    EXPECT_EQ(tc, 1234u);
    EXPECT_EQ(type, c.frameType);
  }
}

// One good unit, then a length of 16 with two bytes behind it. It must stay below kSlice, since
// constants in a source file are built from top to bottom.
const bytes kOverlong = cat({lp(4, {kSlice}), be(0x10, 4), {0x41, 0x9A}});

// The frame type argument decides what is added, not the units: an IDR passed as type 2 gets no
// stored sets. With type 1, a stored set goes in if the unit lacks its own, even ahead of an SPS
// the unit brought. H.264 also gets a delimiter unless the unit leads with one, so an empty unit
// still yields six bytes, while an empty H.265 unit yields nothing. On wrapping: from position 0,
// 4 + 0xFFFFFFFC is 2^32, which is 0 in 32 bits, and the walk would be back at its start.
INSTANTIATE_TEST_SUITE_P(
    Units, Assembly,
    ::testing::Values(
        AssemblyCase{"h264_p_frame_gets_p_delimiter", false, 4, lp(4, {kSlice}), 2, cat({kAudP, sc(kSlice)})},
        AssemblyCase{"h264_b_frame_gets_b_delimiter", false, 4, lp(4, {kSlice}), 3, cat({kAudB, sc(kSlice)})},
        AssemblyCase{"h264_type_0_gets_p_delimiter", false, 4, lp(4, {kSlice}), 0, cat({kAudP, sc(kSlice)})},
        AssemblyCase{"h264_key_frame_gets_delimiter_and_both_sets", false, 4, lp(4, {kIdr}), 1,
                     cat({kAudKey, sc(kSps), sc(kPps), sc(kIdr)})},
        AssemblyCase{"h264_key_frame_with_own_sps_gets_stored_pps_only", false, 4, lp(4, {kOwnSps, kIdr}), 1,
                     cat({kAudKey, sc(kPps), sc(kOwnSps), sc(kIdr)})},
        AssemblyCase{"h264_key_frame_with_everything_is_left_alone", false, 4, lp(4, {kAud, kOwnSps, kPps, kIdr}), 1,
                     cat({sc(kAud), sc(kOwnSps), sc(kPps), sc(kIdr)})},
        // The stored sets go after the unit's own leading delimiter: a
        // delimiter must be the first unit of an access unit.
        AssemblyCase{"h264_sets_follow_own_leading_delimiter", false, 4, lp(4, {kAud, kIdr}), 1,
                     cat({sc(kAud), sc(kSps), sc(kPps), sc(kIdr)})},
        AssemblyCase{"h264_non_key_frame_gets_no_sets", false, 4, lp(4, {kIdr}), 2, cat({kAudP, sc(kIdr)})},
        AssemblyCase{"h264_length_size_1", false, 1, lp(1, {kSlice, kSlice}), 2, cat({kAudP, sc(kSlice), sc(kSlice)})},
        AssemblyCase{"h264_length_size_2", false, 2, lp(2, {kSlice, kIdr}), 2, cat({kAudP, sc(kSlice), sc(kIdr)})},
        AssemblyCase{"h264_length_size_3", false, 3, lp(3, {kSlice}), 2, cat({kAudP, sc(kSlice)})},
        AssemblyCase{"h264_second_length_past_the_end_keeps_the_first", false, 4, kOverlong, 2,
                     cat({kAudP, sc(kSlice)})},
        // Lengths near 2^32 must not wrap the position back into the buffer.
        AssemblyCase{"h264_length_0xFFFFFFFF_ends_the_walk", false, 4,
                     cat({lp(4, {kSlice}), be(0xFFFFFFFF, 4), kSlice}), 2, cat({kAudP, sc(kSlice)})},
        AssemblyCase{"h264_length_0xFFFFFFFC_ends_the_walk", false, 4, cat({be(0xFFFFFFFC, 4), kSlice}), 2, kAudP},
        AssemblyCase{"h264_length_0xFFFFFFFC_after_a_unit", false, 4,
                     cat({lp(4, {kSlice}), be(0xFFFFFFFC, 4), kSlice}), 2, cat({kAudP, sc(kSlice)})},
        AssemblyCase{"h264_zero_length_ends_the_walk", false, 4, cat({lp(4, {kSlice}), be(0, 4), lp(4, {kIdr})}), 2,
                     cat({kAudP, sc(kSlice)})},
        AssemblyCase{"h264_length_field_cut_short", false, 4, cat({lp(4, {kSlice}), {0, 0}}), 2,
                     cat({kAudP, sc(kSlice)})},
        AssemblyCase{"h264_empty_unit_is_the_delimiter", false, 4, {}, 2, kAudP},
        AssemblyCase{"h264_before_any_record_is_the_delimiter", false, 0, lp(4, {kSlice}), 2, kAudP},
        AssemblyCase{"h265_repeated_sps_dropped_nothing_inserted", true, 4, lp(4, {kVps5, kSps5, kPps5, kSps5b, kIdr5}),
                     1, cat({sc(kVps5), sc(kSps5), sc(kPps5), sc(kIdr5)})},
        AssemblyCase{"h265_key_frame_gets_stored_sets", true, 4, lp(4, {kIdr5}), 1,
                     cat({sc(kVps5), sc(kSps5), sc(kPps5), sc(kIdr5)})},
        AssemblyCase{"h265_key_frame_with_own_sps_gets_vps_and_pps", true, 4, lp(4, {kSps5b, kIdr5}), 1,
                     cat({sc(kVps5), sc(kPps5), sc(kSps5b), sc(kIdr5)})},
        AssemblyCase{"h265_sets_follow_own_leading_delimiter", true, 4, lp(4, {kAud5, kIdr5}), 1,
                     cat({sc(kAud5), sc(kVps5), sc(kSps5), sc(kPps5), sc(kIdr5)})},
        AssemblyCase{"h265_non_key_frame_gets_no_sets_nor_delimiter", true, 4, lp(4, {kTrail5}), 2, sc(kTrail5)},
        AssemblyCase{"h265_empty_unit_is_nothing", true, 4, {}, 2, {}},
        AssemblyCase{"h265_length_0xFFFFFFFC_ends_the_walk", true, 4,
                     cat({lp(4, {kTrail5}), be(0xFFFFFFFC, 4), kTrail5}), 2, sc(kTrail5)}),
    [](const ::testing::TestParamInfo<AssemblyCase>& info) { return info.param.name; });

// The floor is 40960 bytes, ten pages of 4096, and the 5004 bytes of the first unit fit in it. The
// second needs 45056, exactly eleven pages, and gets 49152, which is twelve: a size that fills its
// last page still gains one more.
TEST(AssemblyBuffer, GrowsInPagesFromAFloorAndIsReused) {
  VideoDecoderHelper h;
  // Set directly, without a record, so no stored sets exist. H.265 with frame type 2 gets no
  // delimiter either, which leaves the start code and the unit as the whole output.
  h.setNalLengthSize(4);
  bytes big(5000, 0x41);
  bytes unit = cat({be(big.size(), 4), big});
  ASSERT_GT(h.loadH265Frame(unit.data(), 0, static_cast<uint32_t>(unit.size()), 0, 2), 0u);
  EXPECT_EQ(flatten(h), sc(big));
  EXPECT_EQ(h.getFrameBufferCapacity(), 40960u);

  big.assign(45052, 0x02);  // 45056 bytes with the start code
  unit = cat({be(big.size(), 4), big});
  ASSERT_GT(h.loadH265Frame(unit.data(), 0, static_cast<uint32_t>(unit.size()), 0, 2), 0u);
  // Equal to this unit alone: a load replaces the one before it and does not append.
  EXPECT_EQ(flatten(h), sc(big));
  EXPECT_EQ(h.getFrameBufferCapacity(), 49152u);

  big.assign(100, 0x02);  // smaller again: the buffer keeps its size
  unit = cat({be(big.size(), 4), big});
  h.loadH265Frame(unit.data(), 0, static_cast<uint32_t>(unit.size()), 0, 2);
  EXPECT_EQ(flatten(h), sc(big));
  EXPECT_EQ(h.getFrameBufferCapacity(), 49152u);
}

TEST(AssemblyBuffer, NothingLoadedLeavesOutputsAlone) {
  VideoDecoderHelper h;
  // A marker that is compared but not dereferenced; with the 7 below it shows that a call
  // returning -1 wrote to neither output.
  uint8_t* data = reinterpret_cast<uint8_t*>(0x1);
  uint64_t size = 7;
  EXPECT_EQ(h.getLoadedFrame(&data, &size, nullptr, nullptr), -1);
  EXPECT_EQ(data, reinterpret_cast<uint8_t*>(0x1));
  EXPECT_EQ(size, 7u);
}

TEST(FrameTypes, TwoHundredTimecodesAreRememberedOldestGoesFirst) {
  VideoDecoderHelper h;
  // Types run 1, 2, 3, 1 and so on, so timecode 0 has type 1 and timecode 40 has type 2. No entry
  // is given 0, which the lookup returns for an unknown timecode.
  for (uint64_t t = 0; t < 200; ++t) h.putFrameTypeByTimecode(t * 40, 1 + t % 3);
  EXPECT_EQ(h.getFrameTypeByTimecode(0), 1u);
  h.putFrameTypeByTimecode(200 * 40, 2);
  EXPECT_EQ(h.getFrameTypeByTimecode(0), 0u) << "the 201st timecode evicts the first";
  EXPECT_EQ(h.getFrameTypeByTimecode(40), 2u);
  // Still 200 after the lookups above, so reading a type does not use it up; clearing it does.
  EXPECT_EQ(h.rememberedTimecodes(), 200u);
  h.clearFrameTypeByTimecode(40);
  EXPECT_EQ(h.getFrameTypeByTimecode(40), 0u);
  EXPECT_EQ(h.getFrameTypeByTimecode(123456), 0u);
}

TEST(FrameTypes, ARepeatedTimecodeIsErasedWithItsOlderOccurrence) {
  VideoDecoderHelper h;
  h.putFrameTypeByTimecode(7, 1);
  // 199 entries, which with the first 7 fill the list to its 200. The next put makes 7 both the
  // oldest and the newest entry, and evicting the oldest takes the type 3 just stored along with
  // it. A type therefore survives only if its timecode does not repeat within the window.
  for (uint64_t t = 100; t < 299; ++t) h.putFrameTypeByTimecode(t, 2);
  h.putFrameTypeByTimecode(7, 3);  // 201 entries listed: the old 7 goes, and the map entry with it
  EXPECT_EQ(h.getFrameTypeByTimecode(7), 0u);
}

}  // namespace
