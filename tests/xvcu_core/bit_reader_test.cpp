// The parameter-set bit reader: vectors, long zero runs, and random data
// against the reference reader.
#include <gtest/gtest.h>

#include <random>

#include "reference_reader.h"
#include "xvcu_core_parser.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes rbsp(const bytes& in) {
  DecGetBits bits(in.data(), in.data() + in.size());
  return bytes(bits.rbsp_begin(), bits.rbsp_end());
}

TEST(BitReader, EmulationPrevention) {
  struct {
    bytes in, out;
  } cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}},
      {{0, 0, 3, 4}, {0, 0, 3, 4}},
      {{0, 0, 3}, {0, 0}},
      {{0, 0, 0, 3, 1}, {0, 0, 0, 3, 1}},
      {{0, 0, 3, 0, 0, 3, 2}, {0, 0, 0, 0, 2}},
      {{0, 0, 3, 0xff}, {0, 0, 3, 0xff}},
      {{5, 0, 0, 3, 3}, {5, 0, 0, 3}},
      {{}, {}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(rbsp(c.in), c.out);
    EXPECT_EQ(xvcu_ref::to_rbsp(c.in.data(), c.in.size()), c.out);
  }
}

TEST(BitReader, FixedAndExpGolombReads) {
  bytes a = {0xA0};
  DecGetBits b(a.data(), a.data() + 1);
  EXPECT_EQ(b.u(3), 5u);
  EXPECT_EQ(b.u(5), 0u);
  EXPECT_EQ(b.u(1), 0u);  // past the end
  EXPECT_EQ(b.u(0), 0u);

  struct {
    bytes in;
    uint64_t ue;
    int64_t se;
  } codes[] = {
      {{0x80, 0xff}, 0, 0},   // 1
      {{0x40, 0xff}, 1, 1},   // 010
      {{0x60, 0xff}, 2, -1},  // 011
      {{0x38, 0xff}, 6, -3},  // 00111
      {{0x20, 0xff}, 3, 2},   // 00100
  };
  for (auto& c : codes) {
    DecGetBits u(c.in.data(), c.in.data() + c.in.size());
    EXPECT_EQ(u.ue(), c.ue);
    DecGetBits s(c.in.data(), c.in.data() + c.in.size());
    EXPECT_EQ(s.se(), c.se);
  }
  bytes zeros = {0, 0x0f};
  DecGetBits z(zeros.data(), zeros.data() + 2);
  EXPECT_EQ(z.u(12), 0u);
  EXPECT_EQ(z.u(16), 0xf000u);  // 4 bits left, then 12 zero bits
  bytes only_zero = {0, 0x00};
  DecGetBits e(only_zero.data(), only_zero.data() + 2);
  EXPECT_EQ(e.ue(), 0u);
  EXPECT_FALSE(e.has_error());
}

TEST(BitReader, LongPrefixesAndWideReads) {
  // 17 leading zeros: the suffix (17 bits, value 1) is read in pieces.
  bytes v17 = {0x00, 0x00, 0x40, 0x00, 0x20, 0xff};
  DecGetBits r(v17.data(), v17.data() + v17.size());
  EXPECT_EQ(r.ue(), uint64_t{1} << 17);
  EXPECT_EQ(xvcu_ref::reader(v17.data(), v17.size()).ue(), uint64_t{1} << 17);
  // 31 zeros are allowed, 32 are not: the read gives 0 and an error.
  bytes z31 = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0xff};
  DecGetBits ok(z31.data(), z31.data() + z31.size());
  EXPECT_EQ(ok.ue(), uint64_t{1} << 31);
  EXPECT_FALSE(ok.has_error());
  bytes z40 = {0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  DecGetBits bad(z40.data(), z40.data() + z40.size());
  EXPECT_EQ(bad.ue(), 0u);
  EXPECT_TRUE(bad.has_error());
  DecGetBits bad_se(z40.data(), z40.data() + z40.size());
  EXPECT_EQ(bad_se.se(), 0);
  EXPECT_TRUE(bad_se.has_error());
  // 64-bit and wider reads at the end never shift by 64 or more (UBSan checks).
  bytes one = {0xff};
  DecGetBits w(one.data(), one.data() + 1);
  EXPECT_EQ(w.u(64), 0xffull << 56);
  EXPECT_EQ(w.u(64), 0u);
  DecGetBits x(one.data(), one.data() + 1);
  EXPECT_EQ(x.u(200), 0u);  // the 8 bits shifted out of a 64-bit result
}

TEST(BitReader, RandomDataAgreesWithTheReferenceReader) {
  std::mt19937 rng(20261226);
  for (int round = 0; round < 3000; ++round) {
    bytes data(rng() % 48);
    for (auto& b : data) {
      // Plenty of zeros and threes so that escapes and long prefixes occur.
      uint32_t pick = rng() % 8;
      b = pick < 3 ? 0 : pick == 3 ? 3 : pick == 4 ? static_cast<uint8_t>(rng() % 4) : static_cast<uint8_t>(rng());
    }
    DecGetBits bits(data.data(), data.data() + data.size());
    xvcu_ref::reader ref(data.data(), data.size());
    ASSERT_EQ(bytes(bits.rbsp_begin(), bits.rbsp_end()), ref.bytes());
    for (int op = 0; op < 40; ++op) {
      switch (rng() % 3) {
        case 0: {
          uint8_t n = static_cast<uint8_t>(rng() % 70);
          ASSERT_EQ(bits.u(n), ref.u(n)) << round << " u(" << int(n) << ")";
          break;
        }
        case 1:
          ASSERT_EQ(bits.ue(), ref.ue()) << round;
          break;
        default:
          ASSERT_EQ(bits.se(), ref.se()) << round;
      }
      ASSERT_EQ(bits.has_error(), ref.error());
    }
  }
}

}  // namespace
