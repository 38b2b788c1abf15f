// Access-unit splitting on hand-built units (real units from x264 and x265
// are in the stream tests).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "xvcu_core_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// The buffer pointers in units refer to the heap copy that split() frees on return, so a test may
// read lengths, types and indices but must not follow the pointers.
struct split_result {
  H26xUtilsFrameNALUnits units;
  bool ok;
  std::vector<size_t> offsets;  // of each unit in the buffer
};

// Splits a heap copy of exactly the unit's size, so that a read past it shows under ASan.
split_result split(const bytes& in, bool hevc, bool rewrite, bytes* out = nullptr) {
  // An empty input still gets a one-byte block, so the splitter is handed a real pointer together
  // with length 0.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size() ? in.size() : 1]);
  std::copy(in.begin(), in.end(), copy.get());
  split_result r{};
  const uint32_t len = static_cast<uint32_t>(in.size());
  r.ok = hevc ? h265_frame_to_nals(copy.get(), len, r.units, rewrite) : h264_frame_to_nals(copy.get(), len, r.units, rewrite);
  // The offsets have to be taken here, while the copy that the pointers refer to is still alive.
  for (auto& u : r.units.nalUnits) r.offsets.push_back(static_cast<size_t>(u.buffer - copy.get()));
  if (out) out->assign(copy.get(), copy.get() + in.size());
  return r;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const bytes sc4 = {0, 0, 0, 1};
const bytes sc3 = {0, 0, 1};

TEST(Split, H264DelimiterParameterSetsAndIdrSlice) {
  bytes au = cat({sc4, {0x09, 0x10}, sc4, {0x67, 0x64, 0x00, 0x1f}, sc4, {0x68, 0xee, 0x3c}, sc4, {0x65, 0x88, 0x84, 0x21}});
  auto r = split(au, false, false);
  ASSERT_EQ(r.units.nalUnits.size(), 4u);
  EXPECT_EQ(r.units.codecType, 1u);
  // The indices are positions in nalUnits; -1 means that no such unit was classified, as for the
  // VPS, which H.264 does not have.
  EXPECT_EQ(r.units.audIndex, 0);
  EXPECT_EQ(r.units.spsIndex, 1);
  EXPECT_EQ(r.units.ppsIndex, 2);
  EXPECT_EQ(r.units.sliceIndex, 3);
  EXPECT_EQ(r.units.vpsIndex, -1);
  EXPECT_EQ(r.units.frameType, 1u);
  // The total leaves out the four 4-byte start codes: 29 - 16 = 13 = 2 + 4 + 3 + 4.
  EXPECT_EQ(r.units.totalSize, au.size() - 16);
  EXPECT_EQ((std::vector<uint32_t>{2, 4, 3, 4}), (std::vector<uint32_t>{r.units.nalUnits[0].len, r.units.nalUnits[1].len,
                                                                       r.units.nalUnits[2].len, r.units.nalUnits[3].len}));
  EXPECT_EQ(r.units.nalUnits[1].nalType, 7u);
}

// The picture type sits in the top three bits of the byte after the delimiter's header: 0x10, 0x30
// and 0x50 hold 0, 1 and 2 and give frame types 1, 2 and 3. Without a delimiter the type is 2.
TEST(Split, FrameTypeFromTheDelimiter) {
  struct {
    bool hevc;
    bytes au;
    uint32_t frame_type;
  } cases[] = {
      {false, cat({sc4, {0x09, 0x50}, sc4, {0x41, 0x9a, 0x00}}), 3},
      {false, cat({sc4, {0x09, 0x30}, sc4, {0x41, 0x9a, 0x00}}), 2},
      {false, cat({sc4, {0x09, 0x10}, sc4, {0x41, 0x9a, 0x00}}), 1},
      {false, cat({sc4, {0x41, 0x9a, 0x00, 0x11}}), 2},
      {false, cat({sc4, {0x09, 0x50}, sc4, {0x65, 0x88, 0x00}}), 1},  // an IDR slice wins
      {false, cat({sc4, {0x09, 0x77}, sc4, {0x41, 0x9a, 0x00}}), 2},  // unknown byte: unchanged
      {true, cat({sc4, {0x46, 0x01, 0x50}, sc4, {0x02, 0x01, 0xd0}}), 3},
      {true, cat({sc4, {0x46, 0x01, 0x10}, sc4, {0x26, 0x01, 0xaf}}), 1},  // IDR_W_RADL
  };
  for (auto& c : cases) {
    auto r = split(c.au, c.hevc, false);
    EXPECT_EQ(r.units.frameType, c.frame_type);
    // The delimiter is type 9 in H.264 (0x09 & 0x1f) and type 35 in H.265 (0x46 >> 1).
    const uint32_t first = r.units.nalUnits.at(0).nalType;
    EXPECT_EQ(r.units.audIndex, first == 9 || first == 35 ? 0 : -1);
  }
}

TEST(Split, H265KindsAndACraThatDoesNotEndTheClassification) {
  // H.265 keeps the type in bits 1 to 6 of the first header byte, so these units have types 32,
  // 33, 34, 21, 39 and 1.
  bytes au = cat({sc4, {0x40, 0x01, 0x0c}, sc4, {0x42, 0x01, 0x01}, sc4, {0x44, 0x01, 0xc1}, sc3, {0x2a, 0x01, 0xaf},
                  sc4, {0x4e, 0x01, 0x05}, sc4, {0x02, 0x01, 0xd0, 0x11}});
  auto r = split(au, true, false);
  ASSERT_EQ(r.units.nalUnits.size(), 6u);
  EXPECT_EQ(r.units.codecType, 2u);
  EXPECT_EQ(r.units.vpsIndex, 0);
  EXPECT_EQ(r.units.spsIndex, 1);
  EXPECT_EQ(r.units.ppsIndex, 2);
  EXPECT_EQ(r.units.nalUnits[3].nalType, 21u);  // CRA: listed only
  EXPECT_EQ(r.units.sliceIndex, 5);
  EXPECT_EQ(r.units.nalUnits[4].nalType, 39u);
}

TEST(Split, EveryUnitAfterTheFirstSliceHasItsOwnLength) {
  // Two slices, a suffix SEI and a trailing 1-byte unit: all listed, the
  // classification kept as of the first slice.
  bytes au = cat({sc4, {0x09, 0x30}, sc4, {0x41, 0x9a, 0x01}, sc3, {0x41, 0x9a, 0x02, 0x03}, sc4, {0x67, 0x42},
                  sc4, {0x06, 0x05, 0x01}, sc3, {0x0b}});
  auto r = split(au, false, false);
  ASSERT_EQ(r.units.nalUnits.size(), 6u);
  EXPECT_EQ(r.units.sliceIndex, 1);
  EXPECT_EQ(r.units.spsIndex, -1);  // an SPS after the first slice is not classified
  std::vector<uint32_t> lens;
  for (auto& u : r.units.nalUnits) lens.push_back(u.len);
  EXPECT_EQ(lens, (std::vector<uint32_t>{2, 3, 4, 2, 3, 1}));
  EXPECT_EQ(r.units.totalSize, 15u);
}

TEST(Split, ShortBuffersAndBuffersWithoutStartCodes) {
  // At n = 5 the buffer holds a whole start code, a slice header byte and one more byte, and still
  // no unit is expected. The six-byte delimiter in the next test is long enough to be split.
  for (size_t n = 0; n <= 5; ++n) {
    const bytes full = {0, 0, 1, 0x65, 0x88};
    const bytes au(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    for (bool hevc : {false, true}) {
      auto r = split(au, hevc, true);
      EXPECT_TRUE(r.units.nalUnits.empty()) << n;
      EXPECT_EQ(r.units.totalSize, 0u);
      EXPECT_EQ(r.units.frameType, 2u);
    }
  }
  // Finding no start code counts as success with an empty list, not as an error.
  auto none = split(bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, false, true);
  EXPECT_TRUE(none.units.nalUnits.empty());
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(h264_frame_to_nals(nullptr, 100, none.units, false));
}

TEST(Split, AnH265DelimiterAtTheEndIsNotReadPastTheBuffer) {
  // The picture-type byte would lie one past the end.
  auto r = split(bytes{0, 0, 0, 1, 0x46, 0x01}, true, false);
  ASSERT_EQ(r.units.nalUnits.size(), 1u);
  EXPECT_EQ(r.units.audIndex, 0);
  EXPECT_EQ(r.units.frameType, 2u);
  EXPECT_EQ(r.units.nalUnits[0].len, 2u);
  // The byte after the buffer says "B picture": it must not be read.
  for (bool hevc : {false, true}) {
    // The length passed is one less than the storage, so ASan would not notice a read of the last
    // byte. That byte is 0x50 instead, which would turn the frame type from 2 into 3.
    bytes storage = hevc ? bytes{0, 0, 0, 1, 0x46, 0x01, 0x50} : bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x09, 0x50};
    H26xUtilsFrameNALUnits units;
    const uint32_t len = static_cast<uint32_t>(storage.size() - 1);
    ASSERT_TRUE(hevc ? h265_frame_to_nals(storage.data(), len, units, false)
                     : h264_frame_to_nals(storage.data(), len, units, false));
    EXPECT_GE(units.audIndex, 0) << hevc;
    EXPECT_EQ(units.frameType, 2u) << hevc;
  }
}

TEST(Split, RewriteTurnsFourByteStartCodesIntoLengths) {
  bytes au = cat({sc4, {0x46, 0x01, 0x50}, sc4, {0x02, 0x01, 0xd0, 0x11}, sc4, {0x02, 0x01, 0x40}, sc4, {0x50, 0x01, 0x99}});
  bytes out;
  auto r = split(au, true, true, &out);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.units.nalUnits.size(), 4u);
  // Each big-endian length takes the place of its 4-byte start code, so the buffer keeps its size
  // and no payload byte moves.
  EXPECT_EQ(out, cat({{0, 0, 0, 3, 0x46, 0x01, 0x50}, {0, 0, 0, 4, 0x02, 0x01, 0xd0, 0x11}, {0, 0, 0, 3, 0x02, 0x01, 0x40},
                      {0, 0, 0, 3, 0x50, 0x01, 0x99}}));
}

TEST(Split, RewriteBehindAThreeByteStartCodeFailsAndWritesNothing) {
  // A 3-byte start code has no room for a 4-byte length. In the third unit it comes after two
  // 4-byte codes, so a splitter that rewrote each code as it went would already have changed the
  // buffer before it failed.
  for (auto& au : {cat({sc3, {0x09, 0x10}, sc4, {0x65, 0x88, 0x84}}), cat({sc4, {0x09, 0x10}, sc3, {0x65, 0x88, 0x84}}),
                   cat({sc4, {0x09, 0x10}, sc4, {0x65, 0x88}, sc3, {0x41, 0x88, 0x01}})}) {
    bytes out;
    auto r = split(au, false, true, &out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(out, au);
    EXPECT_FALSE(r.units.nalUnits.empty());  // the list is still there
  }
}

TEST(Split, WriteLength) {
  uint8_t buffer[6] = {9, 9, 9, 9, 9, 7};
  // The pointer is that of the unit's first byte, and the length goes into the four bytes before
  // it; the bytes from the pointer on stay as they were.
  nal_write_length(buffer + 4, 0x01020304);
  EXPECT_EQ(bytes(buffer, buffer + 6), (bytes{1, 2, 3, 4, 9, 7}));
}

}  // namespace
