/*
 * Checks byte-level helpers and a recursive lock against results worked out by hand. Most tests
 * build a small byte vector, call one group of helpers on it and compare with literal bytes or
 * numbers, so a byte-order mistake shows on any host. Filler bytes around a written field reveal
 * writes outside it, and buffers allocated at their exact size reveal reads past the end. The
 * unchecked readers are pinned first and then serve as the reference for the checked ones. No test
 * shares state with another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin-utils/BufferUtils.h"
#include "plugin-utils/ConcurrentLock.h"

namespace {

// Takes int so that hex, decimal and character literals can be mixed in one list; each value keeps
// its low 8 bits.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Returns what printBuffer writes to stdout as a string. The vector is taken by value, so data()
// gives a writable pointer even when the caller passes a temporary.
std::string dump(std::vector<uint8_t> buf, uint32_t offset, uint32_t len) {
  testing::internal::CaptureStdout();
  BufferUtils::printBuffer(buf.data(), offset, len);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The offset is where the field starts and len is its byte count: offset 1, len 3 in {1, 2, 3, 4,
// 5} takes 2, 3, 4 and gives 0x020304. A zero length gives 0. With nine bytes the 64-bit result
// loses the first byte and the 32-bit one keeps only the last four.
TEST(BufferUtilsRead, BigEndianFieldsKeepTheLowBits) {
  struct Case {
    std::vector<uint8_t> buf;
    uint32_t offset, len;
    uint32_t asInt;
    uint64_t asLong;
  };
  const Case cases[] = {
      {bytes({1, 2, 3, 4, 5}), 0, 0, 0, 0},
      {bytes({1, 2, 3, 4, 5}), 0, 1, 0x01, 0x01},
      {bytes({1, 2, 3, 4, 5}), 1, 3, 0x020304, 0x020304},
      {bytes({1, 2, 3, 4, 5}), 0, 5, 0x02030405, 0x0102030405},  // the first byte is shifted out of 32 bits
      {bytes({0xFF, 0xFE}), 0, 2, 65534, 65534},
      {bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}), 0, 9, 0x06070809, 0x0203040506070809},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = c.buf;
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len);
    EXPECT_EQ(BufferUtils::bufferToInt(b.data(), c.offset, c.len), c.asInt);
    // The cast compares bit patterns, so one expected value per width serves both the signed and
    // the unsigned reader.
    EXPECT_EQ(static_cast<uint32_t>(BufferUtils::bufferToIntSigned(b.data(), c.offset, c.len)), c.asInt);
    EXPECT_EQ(BufferUtils::bufferToLong(b.data(), c.offset, c.len), c.asLong);
    EXPECT_EQ(static_cast<uint64_t>(BufferUtils::bufferToLongSigned(b.data(), c.offset, c.len)), c.asLong);
  }
}

// A sign appears only when the field fills the whole type. FF FE read as two bytes is 255 * 256 +
// 254 = 65534, not -2, while four FF bytes read as an int are -1.
TEST(BufferUtilsRead, SignedFormsDoNotSignExtendShortFields) {
  auto b = bytes({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(BufferUtils::bufferToIntSigned(b.data(), 0, 2), 65534);
  EXPECT_EQ(BufferUtils::bufferToIntSigned(b.data(), 2, 4), -1);
  EXPECT_EQ(BufferUtils::bufferToLongSigned(b.data(), 0, 2), 65534);
  EXPECT_EQ(BufferUtils::bufferToLongSigned(b.data(), 0, 8), static_cast<int64_t>(0xFFFEFFFFFFFFFFFFull));
}

// The length picks how many low bytes are kept: 0x11223344 with len 2 writes 33 44 at the offset.
// The 0xAA filler shows that nothing before or after the field changes.
TEST(BufferUtilsWrite, WritesTheLowBytesBigEndian) {
  struct Case {
    uint32_t len;
    std::vector<uint8_t> expectAt10;  // buf[10..15]
  };
  const Case cases[] = {
      {0, bytes({0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA})},
      {2, bytes({0x33, 0x44, 0xAA, 0xAA, 0xAA, 0xAA})},
      {4, bytes({0x11, 0x22, 0x33, 0x44, 0xAA, 0xAA})},
      {6, bytes({0x11, 0x22, 0x33, 0x44, 0xAA, 0xAA})},  // bytes beyond 4 are not written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    std::vector<uint8_t> u(16, 0xAA), s(16, 0xAA);
    BufferUtils::intToBuffer(uint32_t{0x11223344}, u.data(), 10, c.len);
    BufferUtils::intToBuffer(int32_t{0x11223344}, s.data(), 10, c.len);
    EXPECT_EQ(std::vector<uint8_t>(u.begin() + 10, u.end()), c.expectAt10);
    EXPECT_EQ(s, u);
    EXPECT_EQ(std::vector<uint8_t>(u.begin(), u.begin() + 10), std::vector<uint8_t>(10, 0xAA));
  }

  std::vector<uint8_t> l(12, 0xAA);
  // A length of 10 still writes eight bytes, at indexes 1 to 8; the filler at 0 and from 9 on
  // stays.
  BufferUtils::longToBuffer(uint64_t{0x0102030405060708}, l.data(), 1, 10);
  EXPECT_EQ(l, bytes({0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xAA, 0xAA}));
  // The low three bytes of -2 are FF FF FE. The 3 at index 3 is left from the write above and
  // shows that the field ends there.
  BufferUtils::longToBuffer(int64_t{-2}, l.data(), 0, 3);
  EXPECT_EQ(std::vector<uint8_t>(l.begin(), l.begin() + 4), bytes({0xFF, 0xFF, 0xFE, 3}));
}

TEST(BufferUtilsWrite, RoundTripsThroughTheReaders) {
  std::vector<uint8_t> b(16, 0);
  for (uint32_t len = 1; len <= 4; ++len) {
    BufferUtils::intToBuffer(uint32_t{0xCAFEBABE}, b.data(), 3, len);
    // Length 4 needs its own branch because shifting a 32-bit 1 by 32 is undefined. For len 2 the
    // mask is 0xFFFF and the expected value 0xBABE.
    const uint32_t mask = len == 4 ? 0xFFFFFFFFu : (1u << (8 * len)) - 1;
    EXPECT_EQ(BufferUtils::bufferToInt(b.data(), 3, len), 0xCAFEBABEu & mask) << len;
  }
  BufferUtils::longToBuffer(int64_t{-123456789012345}, b.data(), 5, 8);
  EXPECT_EQ(BufferUtils::bufferToLongSigned(b.data(), 5, 8), -123456789012345);
}

TEST(BufferUtilsDouble, BigEndianBitPattern) {
  std::vector<uint8_t> b(12, 0xAA);
  BufferUtils::doubleToBuffer(1.0, b.data(), 4);
  // 1.0 is 0x3FF0000000000000 in IEEE 754, stored with the sign and exponent bytes first.
  EXPECT_EQ(b, bytes({0xAA, 0xAA, 0xAA, 0xAA, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(BufferUtils::bufferToDouble(b.data(), 4), 1.0);
  for (double d : {-0.0, 3.141592653589793, -1e300, 5e-324}) {
    BufferUtils::doubleToBuffer(d, b.data(), 2);
    const double back = BufferUtils::bufferToDouble(b.data(), 2);
    // Compares bytes because == treats -0.0 and 0.0 as equal and would miss a lost sign bit.
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << d;
  }
}

TEST(BufferUtilsCopy, CopiesBetweenOffsets) {
  auto src = bytes({1, 2, 3, 4, 5, 6});
  std::vector<uint8_t> dst(6, 0);
  // The arguments are source, source offset, destination, destination offset and count: 3, 4, 5
  // from index 2 land at index 1.
  BufferUtils::arraycopy(src.data(), 2, dst.data(), 1, 3);
  EXPECT_EQ(dst, bytes({0, 3, 4, 5, 0, 0}));
  BufferUtils::arraycopy(src.data(), 0, dst.data(), 0, 0);
  EXPECT_EQ(dst, bytes({0, 3, 4, 5, 0, 0}));
}

// The length alone decides how much is compared: characters of the text after it are ignored, and
// a length of zero matches whatever the text is.
TEST(BufferUtilsText, ComparesTheFirstLenCharacters) {
  auto b = bytes({'x', 'x', 'x', 'x', 'a', 'v', 'c', 'C', 'h', 'v'});
  EXPECT_TRUE(BufferUtils::testBufferStr("avcC", b.data(), 4, 4));
  EXPECT_TRUE(BufferUtils::testBufferStr("avcCxyz", b.data(), 4, 4));
  EXPECT_FALSE(BufferUtils::testBufferStr("avcD", b.data(), 4, 4));
  EXPECT_FALSE(BufferUtils::testBufferStr("hvcC", b.data(), 4, 4));
  EXPECT_TRUE(BufferUtils::testBufferStr("anything", b.data(), 4, 0));
  EXPECT_TRUE(BufferUtils::testBufferStr("", b.data(), 4, 0));
}

// A text shorter than the compared length ends in a mismatch at its
// terminator, even when the buffer holds a zero there: the text is never read
// past its end (a heap copy of exactly its size lets ASan see any overread).
TEST(BufferUtilsText, EndOfTextIsAMismatch) {
  // Three bytes with the terminator, so the heap block ends right after it.
  const char text[] = "ab";
  auto heapText = std::make_unique<char[]>(sizeof text);
  std::memcpy(heapText.get(), text, sizeof text);
  auto b = bytes({'a', 'b', 0, 'c', 'd', 'e'});
  EXPECT_FALSE(BufferUtils::testBufferStr(heapText.get(), b.data(), 0, 6));
  EXPECT_FALSE(BufferUtils::testBufferStr(heapText.get(), b.data(), 0, 3));
  EXPECT_TRUE(BufferUtils::testBufferStr(heapText.get(), b.data(), 0, 2));
  EXPECT_FALSE(BufferUtils::testBufferStr("", b.data(), 2, 1));
}

// A read is accepted when the offset is at most the buffer size and len fits in what remains. With
// 8 bytes, offset 8 with len 0 passes but offset 9 with len 0 fails. Both cases with 0xFFFFFFFF
// would add up to 1 in 32 bits and look in range.
TEST(BufferUtilsChecked, RefuseToReadPastTheBuffer) {
  // Exactly sized heap buffer: any read past it is an ASan error.
  const std::vector<uint8_t> src = bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0});
  auto heap = std::make_unique<uint8_t[]>(src.size());
  std::memcpy(heap.get(), src.data(), src.size());
  const uint8_t* b = heap.get();
  const uint32_t n = static_cast<uint32_t>(src.size());

  struct Case {
    uint32_t offset, len;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, true},          {0, 4, true},          {4, 4, true},   {5, 4, false}, {8, 0, true},
      {8, 1, false},         {9, 0, false},         {0, 9, false},  {7, 1, true},
      {0xFFFFFFFFu, 2, false},  // offset + len wraps in 32 bits
      {2, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len);
    uint32_t i = 0xDEAD;
    int32_t si = 0;
    uint64_t l = 0;
    int64_t sl = 0;
    EXPECT_EQ(BufferUtils::bufferToIntChecked(b, n, c.offset, c.len, &i), c.ok);
    EXPECT_EQ(BufferUtils::bufferToIntSignedChecked(b, n, c.offset, c.len, &si), c.ok);
    EXPECT_EQ(BufferUtils::bufferToLongChecked(b, n, c.offset, c.len, &l), c.ok);
    EXPECT_EQ(BufferUtils::bufferToLongSignedChecked(b, n, c.offset, c.len, &sl), c.ok);
    if (c.ok) {
      std::vector<uint8_t> copy = src;
      EXPECT_EQ(i, BufferUtils::bufferToInt(copy.data(), c.offset, c.len));
      EXPECT_EQ(l, BufferUtils::bufferToLong(copy.data(), c.offset, c.len));
    } else {
      EXPECT_EQ(i, 0xDEADu) << "a refused read leaves the result alone";
    }
  }
  double d = 0;
  EXPECT_TRUE(BufferUtils::bufferToDoubleChecked(b, n, 0, &d));
  // A double needs eight bytes, so offset 1 in eight bytes, or a size of 7, is one byte short.
  EXPECT_FALSE(BufferUtils::bufferToDoubleChecked(b, n, 1, &d));
  EXPECT_FALSE(BufferUtils::bufferToDoubleChecked(b, 7, 0, &d));
  uint32_t v = 0;
  EXPECT_FALSE(BufferUtils::bufferToIntChecked(nullptr, 4, 0, 4, &v));
  EXPECT_FALSE(BufferUtils::bufferToIntChecked(b, n, 0, 4, nullptr));

  EXPECT_TRUE(BufferUtils::testBufferStrChecked("\x56\x78", b, n, 2, 2));
  // The first byte matches, but the second lies past the end, so the compare is refused.
  EXPECT_FALSE(BufferUtils::testBufferStrChecked("\xF0\x01", b, n, 7, 2));
  // A zero length matches even at an offset beyond the buffer, unlike the numeric readers, which
  // refuse offset 9 with len 0.
  EXPECT_TRUE(BufferUtils::testBufferStrChecked("any", b, n, 100, 0));
}

TEST(BufferUtilsDump, OneShortLine) {
  EXPECT_EQ(dump(bytes({0x41, 0x00, 0x7E, 0x20}), 0, 4), "41 00 7e 20   A.~.\n");
}

// An extra space after the eighth byte splits both the hex and the text column. A line that is not
// full gets no padding, so its text follows the hex directly. 0x80 and 0xFF print as dots, but
// 0x7F is passed through as it is.
TEST(BufferUtilsDump, FullLinesGroupsAndTrailingLine) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>('a' + i));
  b.push_back(0x80);
  b.push_back(0x7F);
  b.push_back(0xFF);
  const std::string full =
      "61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70   abcdefgh ijklmnop\n";
  EXPECT_EQ(dump(b, 0, 16), full + "  \n");  // a multiple of 16 ends with an empty line
  EXPECT_EQ(dump(b, 0, 19), full + "80 7f ff   .\x7f.\n");
  EXPECT_EQ(dump(b, 0, 0), "  \n");
  EXPECT_EQ(dump(b, 16, 1), "80   .\n");
}

TEST(BufferUtilsDump, StopsAfter20480Bytes) {
  std::vector<uint8_t> b(20480 + 64, 0x41);
  const std::string out = dump(b, 0, static_cast<uint32_t>(b.size()));
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  // 20480 bytes make 1280 full lines, plus the closing line that follows a multiple of 16. Without
  // the cap the 20544 bytes would give 1285.
  EXPECT_EQ(lines, 20480u / 16 + 1);
}

TEST(ConcurrentLock, RecursiveAndSerialising) {
  ConcurrentLockWindows lock;
  IConcurrentLock& iface = lock;
  EXPECT_EQ(iface.lock(), 0);
  EXPECT_EQ(iface.lock(), 0);  // the owner may lock again
  EXPECT_EQ(iface.unlock(), 0);
  EXPECT_EQ(iface.unlock(), 0);

  // A plain long, so the lock is its only protection: 4 threads times 2000 rounds give 8000 only
  // if no increment is lost. Each round locks twice to exercise recursion under contention as
  // well.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.lock();
        lock.lock();
        ++counter;
        lock.unlock();
        lock.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

// Deleting through the interface pointer is defined only while IConcurrentLock has a virtual
// destructor.
TEST(ConcurrentLock, DestroysThroughTheInterface) {
  std::unique_ptr<IConcurrentLock> lock = std::make_unique<ConcurrentLockWindows>();
  EXPECT_EQ(lock->lock(), 0);
  EXPECT_EQ(lock->unlock(), 0);
}

}  // namespace
