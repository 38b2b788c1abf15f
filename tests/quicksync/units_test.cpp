// The plug-in's pieces without the runtime: addFrame, record bounds,
// updateDecodeInfo, the free-surface search, va_to_mfx_status, the
// allocators, and the boundary under allocation failure.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "LibVA.h"
#include "QuickSyncDecodeSession.h"
#include "QuickSyncUtils.h"
#include "SysMemAllocator.h"

// ---- allocation failure: every operator new of this binary can be failed ----

#include "../support/failing_allocator.h"

namespace {
// The nth allocation from now fails (0: the next one); -1 disarms.
void failAllocation(long n) {
  // Setting failed back to false means a test has to read the flag before it disarms with -1. n =
  // 0 gives a countdown of 1 (the next allocation fails), and -1 gives 0 (armed for nothing).
  failing_allocator::failed = false;
  failing_allocator::countdown = n + 1;
}
}  // namespace

extern "C" {
// C linkage carries no parameter types, so a signature here that differs from the plug-in's
// definition would still link. Change both together.
int32_t qarvoVideoDecoder_create(PluginVideoHandle* out);
int32_t qarvoVideoDecoder_destroy(PluginVideoHandle h);
int32_t qarvoVideoDecoder_addFrame(PluginVideoHandle h, const uint8_t* buf, uint32_t offset, uint32_t len,
                                   int64_t timecode, uint32_t frameType);
// len is the end index of the record within buf here, whereas addFrame takes the number of bytes
// after offset. With offset 5 and a 24-byte record, len is 29.
int32_t qarvoVideoDecoder_decodeCodecConfig(PluginVideoHandle h, const uint8_t* buf, uint32_t offset, uint32_t len);
bool qarvoVideoDecoder_isFrameDone(PluginVideoHandle h);
int32_t qarvoVideoDecoder_decode(PluginVideoHandle h, uint32_t* flags);
int32_t qarvoVideoDecoder_initialize(PluginVideoHandle h);
int32_t qarvoVideoDecoder_getParameterValueType(PluginVideoHandle h, int32_t id, int32_t* type);
int32_t qarvoVideoDecoder_setParameterValueLong(PluginVideoHandle h, int32_t id, int64_t value);
int32_t qarvoVideoDecoder_getParameterValueLong(PluginVideoHandle h, int32_t id, int64_t* value);
int32_t qarvoVideoDecoder_setParameterValuesLong(PluginVideoHandle h, int32_t id, const int64_t* values, int32_t count);
int32_t qarvoVideoDecoder_getParameterValuesLong(PluginVideoHandle h, int32_t id, int64_t* values, int32_t* count);
}

namespace {

using Bytes = std::vector<uint8_t>;

// Makes a malloc block of exactly b.size() bytes, so a read past the copy leaves the block and a
// sanitizer sees it. b must not be empty, because malloc(0) may return null. The caller owns the
// block: the addFrame test frees it, while Bare stores its blocks in the session.
uint8_t* owned(const Bytes& b) {
  auto* p = static_cast<uint8_t*>(std::malloc(b.size()));
  std::memcpy(p, b.data(), b.size());
  return p;
}

// A session as create leaves it, without a Media SDK session.
struct Bare {
  QuickSyncDecodeSession* s = new QuickSyncDecodeSession;
  Bare() {
    s->startCode = owned({0, 0, 0, 1});
    s->audKey = owned({0, 0, 0, 1, 9, 0x10});
    s->audB = owned({0, 0, 0, 1, 9, 0x50});
    s->audOther = owned({0, 0, 0, 1, 9, 0x30});
  }
  // Pieces may still be queued when this runs, so tests that free a unit's buffer themselves clear
  // pendingPieces first and leave no piece pointing at freed memory.
  ~Bare() { qarvoVideoDecoder_destroy(s); }
  // Optional, because a test without stored sets sees only delimiters and unit bytes in the queue.
  // The stored lengths count the four start code bytes: 4 + 2 = 6.
  void storeParameterSets() {
    s->sps = owned({0, 0, 0, 1, 0x67, 0xAA});
    s->spsLength = 6;
    s->pps = owned({0, 0, 0, 1, 0x68, 0xBB});
    s->ppsLength = 6;
  }
  // Joins the queued pieces into one byte string, so a test compares the stream and not where it
  // is split. Pieces hold pointers, so the buffers passed to addFrame must still exist when this
  // is called.
  Bytes pending() const {
    Bytes b;
    for (const BitstreamPiece& p : s->pendingPieces) b.insert(b.end(), p.data, p.data + p.length);
    return b;
  }
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// These repeat by value the bytes that Bare and storeParameterSets put into the session. The
// expected queues are built from them, so a change on one side needs the same change on the other.
const Bytes kStart = {0, 0, 0, 1};
const Bytes kAudKey = {0, 0, 0, 1, 9, 0x10}, kAudB = {0, 0, 0, 1, 9, 0x50}, kAudOther = {0, 0, 0, 1, 9, 0x30};
const Bytes kSps = {0, 0, 0, 1, 0x67, 0xAA}, kPps = {0, 0, 0, 1, 0x68, 0xBB};

}  // namespace

// ---- addFrame ----

struct AddCase {
  const char* name;
  uint32_t lengthSize;
  Bytes unit;
  // Picks what goes in front of the unit: 1 queues audKey and the stored parameter sets, 3 queues
  // audB, and 2 queues audOther.
  uint32_t frameType;
  // A result of -1 doesn't mean an empty queue: the delimiter and the NAL units before the bad one
  // stay, so queued is checked for refused units as well.
  int32_t result;
  Bytes queued;  // every pending byte, in order
};

// gtest finds this overload through the namespace of AddCase and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class AddFrame : public testing::TestWithParam<AddCase> {};

TEST_P(AddFrame, QueuesStartCodeFormWithDelimiterAndParameterSets) {
  const AddCase& c = GetParam();
  Bare b;
  b.storeParameterSets();
  b.s->nalLengthSize = c.lengthSize;
  // An exact-size copy, so a read past the unit is an overread.
  Bytes unit = c.unit;
  // An empty unit has no block to copy, so the call below gets some other non-null pointer with
  // length 0. That way the case exercises an empty unit and not a null buffer.
  uint8_t* buf = unit.empty() ? nullptr : owned(unit);
  EXPECT_EQ(c.result, qarvoVideoDecoder_addFrame(b.s, buf ? buf : reinterpret_cast<const uint8_t*>(""), 0,
                                                 uint32_t(unit.size()), 40, c.frameType));
  EXPECT_EQ(c.queued, b.pending());
  // Must be an ASSERT, since front() and std::next on an empty queue are undefined.
  ASSERT_FALSE(b.s->pendingPieces.empty());
  // Only the first piece in the queue carries the frame type. Later ones hold 0 but still carry
  // the timecode of the call, 40.
  EXPECT_EQ(c.frameType, b.s->pendingPieces.front().frameType);
  for (auto it = std::next(b.s->pendingPieces.begin()); it != b.s->pendingPieces.end(); ++it) {
    EXPECT_EQ(0u, it->frameType);
    EXPECT_EQ(40, it->timecode);
  }
  // The queued pieces point into buf, so they go before it is freed. b outlives buf and runs
  // destroy at the end of the scope.
  b.s->pendingPieces.clear();
  std::free(buf);
}

// In key_with_own_sps the unit brings its own SPS (0x67), so the stored one is left out, while the
// stored PPS is still queued ahead of the unit. In own_delimiter_key the unit starts with 0x09, so
// no delimiter is added. In overlong the prefix says 9 with 2 bytes left: the result is -1 and
// only the delimiter stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddFrame,
    testing::Values(
        AddCase{"empty_key", 4, {}, 1, 0, cat({kAudKey, kSps, kPps})},
        AddCase{"empty_b", 4, {}, 3, 0, kAudB},
        AddCase{"p_slice", 4, {0, 0, 0, 2, 0x41, 0x9A}, 2, 0, cat({kAudOther, kStart, {0x41, 0x9A}})},
        AddCase{"key_with_own_sps", 4, {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x65, 0x88}, 1, 0,
                cat({kAudKey, kPps, kStart, {0x67, 1}, kStart, {0x65, 0x88}})},
        AddCase{"own_delimiter_key", 2, {0, 2, 0x09, 0x10, 0, 2, 0x65, 0x88}, 1, 0,
                cat({kSps, kPps, kStart, {0x09, 0x10}, kStart, {0x65, 0x88}})},
        AddCase{"filler_dropped", 1, {2, 0x0C, 0xFF, 2, 0x41, 0x9A}, 2, 0, cat({kAudOther, kStart, {0x41, 0x9A}})},
        AddCase{"zero_length_keeps_earlier", 3, {0, 0, 2, 0x41, 0x9A, 0, 0, 0}, 2, -1,
                cat({kAudOther, kStart, {0x41, 0x9A}})},
        AddCase{"overlong", 4, {0, 0, 0, 9, 0x41, 0x9A}, 2, -1, kAudOther},
        AddCase{"prefix_past_end", 4, {0, 0, 0, 2, 0x41, 0x9A, 0, 0}, 2, -1, cat({kAudOther, kStart, {0x41, 0x9A}})}),
    [](const testing::TestParamInfo<AddCase>& i) { return std::string(i.param.name); });

// A unit whose offset + len passes 2^32. Only the unit's own bytes are
// mapped, inside a reserved region of 2^32 bytes and two pages from buf; the
// first page of the region, where a position wrapped to 32 bits would land,
// is mapped too and holds zeros, so a wrapped read shows as a zero length.
constexpr uint64_t kFourGiB = uint64_t(1) << 32;

class FarUnit : public testing::Test {
 protected:
  // PROT_NONE with MAP_NORESERVE takes address space but no memory, and a touch outside the pages
  // opened later faults. The units used here end within the first page after 2^32, so the last
  // page stays closed behind them.
  void SetUp() override {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    size_ = size_t(kFourGiB) + 2 * page_;
    void* p = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "no address space for the reserved region";
    base_ = static_cast<uint8_t*>(p);
    ASSERT_EQ(0, mprotect(base_, page_, PROT_READ | PROT_WRITE));
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when base_ is still null.
    if (base_) munmap(base_, size_);
  }
  // Places bytes at buf + offset and maps the pages they cover.
  void place(uint32_t offset, const Bytes& bytes) {
    // Rounds down to a page start and the end up to the next one, as mprotect needs. With
    // 4096-byte pages, offset 2^32 - 6 and 13 bytes, it opens 2^32 - 4096 up to 2^32 + 4096, two
    // pages. The sums are done in 64 bits so that they don't wrap.
    const uint64_t first = uint64_t(offset) / page_ * page_;
    const uint64_t end = (uint64_t(offset) + bytes.size() + page_ - 1) / page_ * page_;
    ASSERT_LE(end, size_);
    ASSERT_EQ(0, mprotect(base_ + first, size_t(end - first), PROT_READ | PROT_WRITE));
    std::memcpy(base_ + offset, bytes.data(), bytes.size());
  }
  uint8_t* base_ = nullptr;
  size_t page_ = 0, size_ = 0;
};

struct FarCase {
  const char* name;
  uint32_t offset;
  Bytes unit;
  int32_t result;
  Bytes queued;
};
void PrintTo(const FarCase& c, std::ostream* os) { *os << c.name; }
class AddFrameFar : public FarUnit, public testing::WithParamInterface<FarCase> {};

TEST_P(AddFrameFar, PositionsAreTakenFromTheUnitInSixtyFourBits) {
  const FarCase& c = GetParam();
  place(c.offset, c.unit);
  Bare b;
  // nalLengthSize is left as the session sets it, and the units carry four-byte prefixes, so these
  // cases depend on that default being 4. No parameter sets are stored, so only a delimiter comes
  // first.
  EXPECT_EQ(c.result, qarvoVideoDecoder_addFrame(b.s, base_, c.offset, uint32_t(c.unit.size()), 0, 2));
  EXPECT_EQ(c.queued, b.pending());
  for (const BitstreamPiece& p : b.s->pendingPieces) {
    // The session's own pieces are told apart by address, not by content. Any other piece has to
    // lie wholly within the unit, which also shows that addFrame queues pointers into the caller's
    // buffer and not copies.
    const bool ours = p.data == b.s->startCode || p.data == b.s->audOther;
    if (!ours) {
      EXPECT_GE(p.data, base_ + c.offset) << "a piece taken from outside the unit";
      EXPECT_LE(p.data + p.length, base_ + c.offset + c.unit.size()) << "a piece taken from outside the unit";
    }
  }
  b.s->pendingPieces.clear();
}

// kNalA is six bytes, so at offset 2^32 - 6 the prefix of kNalB starts at exactly 2^32. The
// payloads differ in content and length, so reading one NAL unit twice would show.
const Bytes kNalA = {0, 0, 0, 2, 0x41, 0x9A}, kNalB = {0, 0, 0, 3, 0x41, 0x9B, 0x77};

// At offset 2^32 - 2 the first prefix has two bytes below 2^32 and two above. A position kept in
// 32 bits would go on at the start of the region, read zeros there and end with -1 instead of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddFrameFar,
    testing::Values(
        // The second length prefix lies at 2^32 and beyond.
        FarCase{"second_prefix_past_4gib", uint32_t(kFourGiB - 6), cat({kNalA, kNalB}), 0,
                cat({kAudOther, kStart, {0x41, 0x9A}, kStart, {0x41, 0x9B, 0x77}})},
        // The first prefix straddles 2^32.
        FarCase{"prefix_across_4gib", uint32_t(kFourGiB - 2), cat({kNalA, kNalB}), 0,
                cat({kAudOther, kStart, {0x41, 0x9A}, kStart, {0x41, 0x9B, 0x77}})},
        // A length that runs past offset + len is refused; what came before stays.
        FarCase{"length_past_the_unit", uint32_t(kFourGiB - 6), cat({kNalA, {0, 0, 0, 9, 0x41}}), -1,
                cat({kAudOther, kStart, {0x41, 0x9A}})},
        FarCase{"prefix_past_the_unit", uint32_t(kFourGiB - 6), cat({kNalA, {0, 0}}), -1,
                cat({kAudOther, kStart, {0x41, 0x9A}})}),
    [](const testing::TestParamInfo<FarCase>& i) { return std::string(i.param.name); });

// Every length prefix of a unit cut short at every byte: the call refuses
// the cut unit or takes the units before the cut, and reads nothing past it
// (the copy is of exact size, so the sanitizer sees an overread).
TEST(AddFrameTruncated, EveryCutIsRefusedWithoutReadingPastIt) {
  // Three NAL units with payloads of 2, 3 and 1 bytes, written with four-byte prefixes and
  // re-wrapped below for each prefix size.
  const Bytes unit = cat({{0, 0, 0, 2, 0x09, 0x30}, {0, 0, 0, 3, 0x41, 0x9A, 0x01}, {0, 0, 0, 1, 0x0C}});
  for (uint32_t lengthSize : {1u, 2u, 3u, 4u}) {
    // The same NAL units behind prefixes of this size.
    Bytes u;
    for (size_t p = 0; p < unit.size();) {
      // Only the lowest prefix byte is read, which holds as long as each payload is shorter than
      // 256 bytes.
      const uint32_t n = unit[p + 3];
      // Writes the length big-endian: for size 3 and n = 2 it pushes 0, 0, 2.
      for (uint32_t k = lengthSize; k-- > 0;) u.push_back(k == 0 ? uint8_t(n) : 0);
      u.insert(u.end(), unit.begin() + long(p) + 4, unit.begin() + long(p) + 4 + n);
      p += 4 + n;
    }
    for (size_t cut = 0; cut <= u.size(); ++cut) {
      Bare b;
      b.s->nalLengthSize = lengthSize;
      // A cut at 0 still gets a one-byte block, so the pointer is not null and the case tests an
      // empty unit.
      uint8_t* copy = static_cast<uint8_t*>(std::malloc(cut ? cut : 1));
      std::memcpy(copy, u.data(), cut);
      const int32_t r = qarvoVideoDecoder_addFrame(b.s, copy, 0, uint32_t(cut), 0, 2);
      // A cut that falls between NAL units leaves a valid shorter unit. With prefix size 4 the
      // units end at 6, 13 and 18 (the full size), so cuts at 0, 6, 13 and 18 return 0 and the
      // other cuts return -1.
      const bool whole = cut == 0 || cut == u.size() || cut == lengthSize + 2 || cut == 2 * lengthSize + 5;
      EXPECT_EQ(whole ? 0 : -1, r) << "prefix size " << lengthSize << ", cut at " << cut;
      b.s->pendingPieces.clear();
      std::free(copy);
    }
  }
}

// ---- parameter entries ----

TEST(ParameterValueType, LongForEveryIdOneForTheDeinterlaceId) {
  // The answer doesn't depend on the instance, so a null handle is accepted. The return value
  // tells whether the id is known (1 for id 0), while the type is written for unknown ids too.
  EXPECT_EQ(1, qarvoVideoDecoder_getParameterValueType(nullptr, 0, nullptr)) << "a null type pointer is not written";
  for (int32_t id : {0, 5, -1, 70000}) {
    // 77 is no expected answer, so a 0 afterwards proves that the call wrote it.
    int32_t type = 77;
    EXPECT_EQ(id == 0 ? 1 : 0, qarvoVideoDecoder_getParameterValueType(nullptr, id, &type)) << "id " << id;
    EXPECT_EQ(0, type) << "id " << id << ": a 64-bit integer";
  }
}

struct LongCase {
  const char* name;
  int32_t id;
  int64_t value;
  bool before;  // deinterlace before the call
  bool after;
};
void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }
class ParameterValueLong : public testing::TestWithParam<LongCase> {};

TEST_P(ParameterValueLong, LowThirtyTwoBitsOfTheDeinterlaceIdDecide) {
  const LongCase& c = GetParam();
  Bare b;
  b.s->deinterlace = c.before;
  EXPECT_EQ(0, qarvoVideoDecoder_setParameterValueLong(b.s, c.id, c.value));
  EXPECT_EQ(c.after, b.s->deinterlace);
  // 99 can't come from a flag that is 0 or 1, so finding it afterwards proves that an unknown id
  // left the output alone, although the call still returns 0.
  int64_t v = 99;
  EXPECT_EQ(0, qarvoVideoDecoder_getParameterValueLong(b.s, c.id, &v));
  EXPECT_EQ(c.id == 0 ? int64_t(c.after) : 99, v) << "other ids write nothing";
  EXPECT_EQ(0, qarvoVideoDecoder_getParameterValueLong(b.s, c.id, nullptr));
}

// 2^32 has 32 zero low bits and turns the flag off although the value is not zero; 2^32 + 1 and -1
// have low bits set and turn it on. Cases with an unknown id keep whichever state was there
// before.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterValueLong,
    testing::Values(LongCase{"one", 0, 1, false, true}, LongCase{"zero", 0, 0, true, false},
                    LongCase{"two_to_the_32", 0, int64_t(1) << 32, true, false},
                    LongCase{"two_to_the_32_plus_one", 0, (int64_t(1) << 32) | 1, false, true},
                    LongCase{"minus_one", 0, -1, false, true}, LongCase{"unknown_id_on", 5, 1, false, false},
                    LongCase{"unknown_id_off", 5, 0, true, true}, LongCase{"negative_id", -1, 1, false, false}),
    [](const testing::TestParamInfo<LongCase>& i) { return std::string(i.param.name); });

TEST(ParameterValuesLong, ReadNothingAndReportNone) {
  Bare b;
  // A null array with count 5 must return 0, so the pointer may not be followed.
  EXPECT_EQ(0, qarvoVideoDecoder_setParameterValuesLong(b.s, 0, nullptr, 5));
  const int64_t values[2] = {1, 1};
  EXPECT_EQ(0, qarvoVideoDecoder_setParameterValuesLong(b.s, 0, values, 2));
  // The two ones passed for id 0 would have turned the flag on if the call had used them.
  EXPECT_FALSE(b.s->deinterlace);
  int32_t count = 7;
  EXPECT_EQ(0, qarvoVideoDecoder_getParameterValuesLong(b.s, 0, nullptr, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(0, qarvoVideoDecoder_getParameterValuesLong(b.s, 0, nullptr, nullptr));
}

TEST(AddFrameOrder, FirstPieceCarriesTheLatestCallsType) {
  Bare b;
  const Bytes p = {0, 0, 0, 2, 0x41, 0x9A};
  qarvoVideoDecoder_addFrame(b.s, p.data(), 0, uint32_t(p.size()), 0, 2);
  qarvoVideoDecoder_addFrame(b.s, p.data(), 0, uint32_t(p.size()), 40, 3);
  // The second call appends its bytes behind the first call's, yet overwrites the type on the
  // front piece, from 2 to 3. The delimiters keep to their own calls: audOther first, then audB.
  EXPECT_EQ(3u, b.s->pendingPieces.front().frameType);
  EXPECT_EQ(cat({kAudOther, kStart, {0x41, 0x9A}, kAudB, kStart, {0x41, 0x9A}}), b.pending());
}

TEST(AddFrameBoundary, AllocationFailuresNeverEscape) {
  // Every allocation of one call fails in turn: the call reports -1 and the
  // instance stays usable.
  const Bytes unit = {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 2, 0x41, 0x9A};
  // The limit of 12 need not match the number of allocations in a call. When n is beyond them
  // nothing fails, the failed flag stays false and the first result is not checked.
  for (long n = 0; n < 12; ++n) {
    Bare b;
    b.storeParameterSets();
    failAllocation(n);
    const int32_t r = qarvoVideoDecoder_addFrame(b.s, unit.data(), 0, uint32_t(unit.size()), 0, 1);
    // Has to be read before the disarming call, which resets it.
    const bool failed = failing_allocator::failed;
    failAllocation(-1);
    if (failed) {
      EXPECT_EQ(-1, r) << "allocation " << n;
    }
    // Runs on the same instance after the failure, whatever the first call left in the queue, and
    // must succeed.
    EXPECT_EQ(0, qarvoVideoDecoder_addFrame(b.s, unit.data(), 0, uint32_t(unit.size()), 0, 1));
  }
}

TEST(Initialize, AllocationFailuresReportTheirStepAndARetrySucceeds) {
  // The decoder object and the frame allocator's own buffer allocator come
  // from operator new: each failure gives its step (23 alone, or the frame
  // allocator's Init as a composite with 29), and the next call completes.
  bool sawMemory = false, sawAllocatorInit = false;
  for (long n = 0; n < 6; ++n) {
    Bare b;
    failAllocation(n);
    const int32_t r = qarvoVideoDecoder_initialize(b.s);
    // Disarmed before the checks, since gtest and the second initialize call allocate through the
    // same operator new.
    failAllocation(-1);
    sawMemory |= r == QuickSyncFailureStep_Memory;
    sawAllocatorInit |= r == quickSyncComposite(MFX_ERR_MEMORY_ALLOC, QuickSyncFailureStep_AllocatorInit);
    EXPECT_TRUE(r == 0 || r == QuickSyncFailureStep_Memory ||
                r == quickSyncComposite(MFX_ERR_MEMORY_ALLOC, QuickSyncFailureStep_AllocatorInit))
        << "allocation " << n << ": " << r;
    // initialized may be set only when the whole call succeeded, otherwise the retry below could
    // take a half-built session for a finished one.
    EXPECT_EQ(r == 0, b.s->initialized);
    // Also covers a second call on an instance that is already initialized, which returns 0 as
    // well.
    EXPECT_EQ(0, qarvoVideoDecoder_initialize(b.s));
    EXPECT_TRUE(b.s->initialized && b.s->decoder && b.s->frameAllocator && b.s->bitstream.Data);
  }
  // Without these two checks the loop would also pass if no allocation were ever hit.
  EXPECT_TRUE(sawMemory);
  EXPECT_TRUE(sawAllocatorInit);
}

TEST(Create, AllocationFailureStoresNullAndReportsTheMemoryStep) {
  // Starts as a non-null value, so the null seen at the end must have been stored by create.
  PluginVideoHandle h = reinterpret_cast<PluginVideoHandle>(0x1);
  failAllocation(0);
  EXPECT_EQ(QuickSyncFailureStep_Memory, qarvoVideoDecoder_create(&h));
  failAllocation(-1);
  EXPECT_EQ(nullptr, h);
}

// ---- codec configuration record ----

struct RecordCase {
  const char* name;
  Bytes record;
  uint32_t offset, len;  // len is the end index
  bool accepted;
  // The test sets 2 before the call. The value is the low two bits of the record's fifth byte plus
  // one: 0xFC gives 1, 0xFE gives 3 and 0xFF gives 4, even when the parameter sets are then
  // refused. A record of four bytes has no such byte and ends with 4.
  uint32_t lengthSize;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class Record : public testing::TestWithParam<RecordCase> {};

TEST_P(Record, BoundsDecideAcceptanceAndOnlyBytesBelowLenAreRead) {
  const RecordCase& c = GetParam();
  Bare b;
  // Sets up by hand the state that decoding the record relies on, without running initialize.
  b.s->initialized = true;
  b.s->decoder = new MFXVideoDECODE(nullptr);  // no session: calls fail after the parse
  b.s->bitstream.Data = static_cast<mfxU8*>(std::malloc(4096));
  b.s->bitstream.MaxLength = 4096;
  b.s->nalLengthSize = 2;
  // Exactly len bytes: a read at or past len is an overread.
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(c.len));
  std::memcpy(buf, c.record.data(), c.len);
  qarvoVideoDecoder_decodeCodecConfig(b.s, buf, c.offset, c.len);
  // Acceptance is read from the stored SPS and not from the return value, because without a Media
  // SDK session the decoder calls after the parse fail even for a good record. Bare leaves sps
  // null, so non-null means stored.
  EXPECT_EQ(c.accepted, b.s->sps != nullptr);
  EXPECT_EQ(c.lengthSize, b.s->nalLengthSize);
  std::free(buf);
}

namespace {
// version, profile, compat, level, length size byte, SPS count, SPS length, SPS, PPS count, PPS length, PPS
Bytes record(uint8_t lengthByte, uint16_t spsLen, uint8_t spsFill, uint16_t ppsLen, size_t ppsBytes) {
  // ppsLen is the length written into the record and ppsBytes the number of bytes that follow, so
  // the two can disagree. The total is 8 + spsLen + 3 + ppsBytes, for example 8 + 8 + 3 + 5 = 24.
  Bytes r = {1, 100, 0, 30, lengthByte, 0xE1, uint8_t(spsLen >> 8), uint8_t(spsLen)};
  r.insert(r.end(), spsLen ? spsLen : 0, spsFill);
  r.push_back(1);
  r.push_back(uint8_t(ppsLen >> 8));
  r.push_back(uint8_t(ppsLen));
  r.insert(r.end(), ppsBytes, 0x68);
  return r;
}
// Puts n filler bytes in front, so a parser that ignored the offset would start on 0xEE instead of
// the version byte.
Bytes prefixed(size_t n, Bytes r) {
  r.insert(r.begin(), n, 0xEE);
  return r;
}
}  // namespace

// In sps_past_end the SPS starts at index 8 and claims 20 bytes, which would end at 28, past len
// 20. In pps_past_end the PPS claims 6 bytes with 5 left. In pps_count_missing len ends right
// after the SPS, at 8 + 8 = 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, Record,
    testing::Values(
        RecordCase{"four_bytes", {1, 100, 0, 30}, 0, 4, false, 4},
        RecordCase{"sps8_pps5_exact", record(0xFF, 8, 0x67, 5, 5), 0, 24, true, 4},
        RecordCase{"length_size_1", record(0xFC, 8, 0x67, 5, 5), 0, 24, true, 1},
        RecordCase{"rejected_keeps_length_size", record(0xFD, 0, 0x67, 5, 5), 0, 16, false, 2},
        RecordCase{"sps_past_end", record(0xFF, 20, 0x67, 5, 0), 0, 20, false, 4},
        RecordCase{"pps_count_missing", record(0xFF, 8, 0x67, 5, 0), 0, 16, false, 4},
        RecordCase{"pps_past_end", record(0xFF, 8, 0x67, 6, 5), 0, 24, false, 4},
        RecordCase{"pps_zero", record(0xFF, 8, 0x67, 0, 0), 0, 19, false, 4},
        RecordCase{"offset_with_four_bytes_left", prefixed(3, {1, 100, 0, 30}), 3, 7, false, 4},
        RecordCase{"offset_accepted", prefixed(5, record(0xFE, 8, 0x67, 5, 5)), 5, 29, true, 3},
        RecordCase{"offset_past_len", record(0xFF, 8, 0x67, 5, 5), 30, 24, false, 4}),
    [](const testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.name); });

// ---- updateDecodeInfo, isFrameDone, GetFreeSurfaceIndex ----

TEST(UpdateDecodeInfo, RateSizesAndAspect) {
  Bare b;
  mfxFrameInfo& fi = b.s->decodeParams.mfx.FrameInfo;
  // The aspect is that of the pixels, so the display width is 1440 * 4 / 3 = 1920 while the frame
  // width stays 1440. The bitstream limit becomes 1440 * 1080 * 3 / 2 + 256 = 2333056 bytes.
  fi.CropW = 1440, fi.CropH = 1080, fi.AspectRatioW = 4, fi.AspectRatioH = 3;
  fi.FrameRateExtN = 30000, fi.FrameRateExtD = 1001;
  EXPECT_EQ(0, updateDecodeInfo(b.s));
  EXPECT_EQ(1920u, b.s->displayWidth);
  EXPECT_EQ(1080u, b.s->displayHeight);
  EXPECT_EQ(1440u, b.s->frameWidth);
  EXPECT_DOUBLE_EQ(30000.0 / 1001.0, b.s->frameRate);
  EXPECT_EQ(1440u * 1080 * 3 / 2 + 256, b.s->bitstream.MaxLength);
  // A zero denominator must give a rate of 0 instead of a division by zero.
  fi.FrameRateExtD = 0;
  updateDecodeInfo(b.s);
  EXPECT_EQ(0.0, b.s->frameRate);
}

TEST(UpdateDecodeInfo, SizeFromTheStreamIsComputedWideAndCapped) {
  Bare b;
  mfxFrameInfo& fi = b.s->decodeParams.mfx.FrameInfo;
  fi.CropW = 65535, fi.CropH = 65535;  // 6.4 GB in 64 bits, a small number in 32
  updateDecodeInfo(b.s);
  EXPECT_EQ(kMaxBitstreamBytes, b.s->bitstream.MaxLength);
}

TEST(IsFrameDone, UsedUpWhenNoBytesRemain) {
  Bare b;
  // DataLength counts the bytes from DataOffset on, so it alone decides. Comparing the two would
  // call this buffer used up, since 10 is more than 5.
  b.s->bitstream.DataOffset = 10;
  b.s->bitstream.DataLength = 5;  // five bytes still unread after the offset
  EXPECT_FALSE(qarvoVideoDecoder_isFrameDone(b.s));
  b.s->bitstream.DataLength = 0;
  EXPECT_TRUE(qarvoVideoDecoder_isFrameDone(b.s));
}

// 0xFFFF stands for no surface, and also answers a null array or a zero count. Locked is a
// counter, so any non-zero value, such as 2, means the surface is in use.
TEST(GetFreeSurfaceIndex, FirstUnlockedOrNone) {
  mfxFrameSurface1 s[3] = {};
  EXPECT_EQ(0xFFFF, GetFreeSurfaceIndex(nullptr, 3));
  EXPECT_EQ(0xFFFF, GetFreeSurfaceIndex(s, 0));
  s[0].Data.Locked = 1;
  EXPECT_EQ(1, GetFreeSurfaceIndex(s, 3));
  s[1].Data.Locked = 2;
  s[2].Data.Locked = 1;
  EXPECT_EQ(0xFFFF, GetFreeSurfaceIndex(s, 3));
}

// The unsupported codes don't form a range: 10 and 12 give MFX_ERR_UNSUPPORTED but 11 between them
// gives MFX_ERR_UNKNOWN, so the mapping can't be shortened to a comparison.
TEST(VaToMfxStatus, Table) {
  const std::pair<int, mfxStatus> table[] = {
      {0, MFX_ERR_NONE},           {1, MFX_ERR_UNKNOWN},          {2, MFX_ERR_MEMORY_ALLOC},
      {3, MFX_ERR_NOT_INITIALIZED}, {9, MFX_ERR_NOT_INITIALIZED}, {10, MFX_ERR_UNSUPPORTED},
      {11, MFX_ERR_UNKNOWN},       {12, MFX_ERR_UNSUPPORTED},     {15, MFX_ERR_UNSUPPORTED},
      {16, MFX_ERR_UNKNOWN},       {17, MFX_ERR_UNSUPPORTED},     {18, MFX_ERR_UNKNOWN},
      {19, MFX_ERR_UNSUPPORTED},   {20, MFX_ERR_UNKNOWN},         {-1, MFX_ERR_UNKNOWN}};
  for (const auto& [va, mfx] : table) EXPECT_EQ(mfx, va_to_mfx_status(va)) << "VA status " << va;
}

// ---- allocators ----

namespace {
mfxFrameAllocRequest nv12Request(mfxU16 w, mfxU16 h, mfxU16 n, mfxU16 type = 0x242) {
  mfxFrameAllocRequest r{};
  r.Info.FourCC = MFX_FOURCC_NV12;
  r.Info.Width = w;
  r.Info.Height = h;
  r.Info.CropW = w;
  r.Info.CropH = h;
  r.Type = type;
  // Minimum and suggested count are equal, so a single missing frame fails the request unless a
  // test lowers NumFrameMin.
  r.NumFrameMin = r.NumFrameSuggested = n;
  return r;
}

// A buffer allocator that counts live blocks and fails from a given call on.
class CountingBuffers : public SysMemBufferAllocator {
 public:
  int live = 0, allocs = 0, failFrom = -1;
  mfxStatus AllocBuffer(mfxU32 n, mfxU16 type, mfxMemId* mid) override {
    // The call count moves only while failFrom is set, because the && stops early at -1. With
    // failFrom 3, calls 0 to 2 succeed and later ones fail.
    if (failFrom >= 0 && allocs++ >= failFrom) return MFX_ERR_MEMORY_ALLOC;
    const mfxStatus st = SysMemBufferAllocator::AllocBuffer(n, type, mid);
    if (st == MFX_ERR_NONE) ++live;
    return st;
  }
  mfxStatus FreeBuffer(mfxMemId mid) override {
    const mfxStatus st = SysMemBufferAllocator::FreeBuffer(mid);
    // Only a free that the base class accepted lowers the count, so a refused second free can't
    // hide a leaked block.
    if (st == MFX_ERR_NONE) --live;
    return st;
  }
};
}  // namespace

TEST(SysMemFrameAllocator, Nv12LayoutPitchAndPlanes) {
  SysMemFrameAllocator a;
  ASSERT_EQ(MFX_ERR_NONE, a.Init(nullptr));
  // Width 720 is raised to a pitch of 736, the next multiple of 32, and 1080 rows become 1088.
  // Sizes that already fit, 1920 and 480, stay as they are.
  for (auto [w, h, pitch, rows] : {std::tuple{1920, 1080, 1920, 1088}, std::tuple{720, 480, 736, 480}}) {
    mfxFrameAllocRequest r = nv12Request(mfxU16(w), mfxU16(h), 2, 0x40 | MFX_MEMTYPE_FROM_DECODE);
    mfxFrameAllocResponse resp{};
    ASSERT_EQ(MFX_ERR_NONE, a.Alloc(a.pthis, &r, &resp));
    ASSERT_EQ(2, resp.NumFrameActual);
    mfxFrameData d{};
    ASSERT_EQ(MFX_ERR_NONE, a.Lock(a.pthis, resp.mids[0], &d));
    EXPECT_EQ(pitch, d.Pitch);
    // The chroma plane begins after the aligned rows, not after the picture height, and V sits one
    // byte after U because NV12 interleaves them.
    EXPECT_EQ(d.Y + size_t(pitch) * rows, d.UV);
    EXPECT_EQ(d.UV + 1, d.V);
    // The frame header lies directly before Y, so the alignment is checked at Y minus the header
    // size.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(d.Y - sysmem::kFrameHeader) % 32) << "data area 32-aligned";
    std::memset(d.Y, 1, size_t(pitch) * rows * 3 / 2);  // the whole frame is ours to write
    EXPECT_EQ(MFX_ERR_NONE, a.Free(a.pthis, &resp));
  }
}

TEST(SysMemFrameAllocator, DecoderRequestsOfOneCropSizeShareFrames) {
  SysMemFrameAllocator a;
  CountingBuffers buffers;
  SysMemAllocatorParams params;
  params.pBufferAllocator = &buffers;
  ASSERT_EQ(MFX_ERR_NONE, a.Init(&params));
  mfxFrameAllocRequest r = nv12Request(320, 240, 4);
  mfxFrameAllocResponse first{}, second{};
  ASSERT_EQ(MFX_ERR_NONE, a.Alloc(a.pthis, &r, &first));
  ASSERT_EQ(MFX_ERR_NONE, a.Alloc(a.pthis, &r, &second));
  // Both responses hold the same array, not equal copies, so four buffers serve both requests
  // instead of eight.
  EXPECT_EQ(first.mids, second.mids);
  EXPECT_EQ(4, buffers.live);
  mfxFrameAllocRequest more = nv12Request(320, 240, 5);
  mfxFrameAllocResponse third{};
  EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, a.Alloc(a.pthis, &more, &third)) << "more frames than the shared response holds";
  // Each successful Alloc counts as one reference, and the buffers go with the last Free. A third
  // Free no longer finds the response and is refused.
  EXPECT_EQ(MFX_ERR_NONE, a.Free(a.pthis, &first));
  EXPECT_EQ(4, buffers.live) << "one reference left";
  EXPECT_EQ(MFX_ERR_NONE, a.Free(a.pthis, &second));
  EXPECT_EQ(0, buffers.live);
  EXPECT_EQ(MFX_ERR_INVALID_HANDLE, a.Free(a.pthis, &second));
}

TEST(SysMemFrameAllocator, RefusalsAndForeignBlocks) {
  SysMemFrameAllocator a;
  ASSERT_EQ(MFX_ERR_NONE, a.Init(nullptr));
  mfxFrameAllocResponse resp{};
  mfxFrameAllocRequest video = nv12Request(64, 64, 1, MFX_MEMTYPE_FROM_DECODE);  // no system memory bit
  EXPECT_EQ(MFX_ERR_UNSUPPORTED, a.Alloc(a.pthis, &video, &resp));
  mfxFrameAllocRequest noSource = nv12Request(64, 64, 1, MFX_MEMTYPE_SYSTEM_MEMORY);
  EXPECT_EQ(MFX_ERR_UNSUPPORTED, a.Alloc(a.pthis, &noSource, &resp));
  mfxFrameAllocRequest zero = nv12Request(64, 64, 0);
  EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, a.Alloc(a.pthis, &zero, &resp));
  mfxFrameAllocRequest p010 = nv12Request(64, 64, 1, 0x240);
  p010.Info.FourCC = MFX_FOURCC_P010;
  EXPECT_EQ(MFX_ERR_UNSUPPORTED, a.Alloc(a.pthis, &p010, &resp));
  mfxFrameAllocRequest huge = nv12Request(65535, 65535, 1, 0x240);
  EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, a.Alloc(a.pthis, &huge, &resp)) << "a stream's size is capped before allocating";
  // A BUFF block that holds no frame.
  SysMemBufferAllocator raw;
  mfxMemId mid = nullptr;
  ASSERT_EQ(MFX_ERR_NONE, raw.AllocBuffer(256, MFX_MEMTYPE_SYSTEM_MEMORY, &mid));
  mfxFrameData d{};
  // The block is a valid buffer but was made without a frame header, so Lock has to recognise that
  // before it fills in any plane pointers.
  EXPECT_EQ(MFX_ERR_INVALID_HANDLE, a.Lock(a.pthis, mid, &d));
  // With both a foreign block and a null output, the null pointer is what gets reported.
  EXPECT_EQ(MFX_ERR_NULL_PTR, a.Lock(a.pthis, mid, nullptr));
  raw.FreeBuffer(mid);
  EXPECT_EQ(MFX_ERR_UNSUPPORTED, raw.AllocBuffer(16, MFX_MEMTYPE_FROM_DECODE, &mid));
}

TEST(SysMemFrameAllocator, TooFewFramesFreesTheOnesMade) {
  SysMemFrameAllocator a;
  CountingBuffers buffers;
  buffers.failFrom = 3;
  SysMemAllocatorParams params;
  params.pBufferAllocator = &buffers;
  ASSERT_EQ(MFX_ERR_NONE, a.Init(&params));
  mfxFrameAllocRequest r = nv12Request(64, 64, 5);
  mfxFrameAllocResponse resp{};
  // Three buffers are made before the fourth fails, and 3 is below the minimum of 5, so the
  // request fails and the three are given back.
  EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, a.Alloc(a.pthis, &r, &resp));
  EXPECT_EQ(0, buffers.live);
  // Fewer than suggested but not fewer than the minimum is a success.
  buffers.allocs = 0;
  r.NumFrameMin = 3;
  ASSERT_EQ(MFX_ERR_NONE, a.Alloc(a.pthis, &r, &resp));
  EXPECT_EQ(3, resp.NumFrameActual);
  a.Free(a.pthis, &resp);
  EXPECT_EQ(0, buffers.live);
}

TEST(MFXFrameAllocatorEntries, NullPthisIsRefused) {
  SysMemFrameAllocator a;
  mfxFrameAllocRequest r = nv12Request(64, 64, 1);
  mfxFrameAllocResponse resp{};
  mfxFrameData d{};
  // The entries receive the object as pthis and must check it before using it, hence one status
  // for all three whatever the other arguments are.
  EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, a.Alloc(nullptr, &r, &resp));
  EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, a.Lock(nullptr, nullptr, &d));
  EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, a.Free(nullptr, &resp));
  // With a valid pthis the same request gets past that check and reports the missing Init with a
  // different status.
  EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, a.Alloc(a.pthis, &r, &resp)) << "no buffer allocator before Init";
}
