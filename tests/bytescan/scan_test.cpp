// The shared zero-pair scan in each of its forms, and the packager's and the
// splitter's start-code rules built on it, against the scans they replace,
// on hostile buffers; then the packager's output over the same buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "VideoEncoderProcessFrames.h"
#include "bytescan/zero_pairs.h"
#include "hostile_buffers.h"
#include "reference_scans.h"

namespace {

using namespace scan_test;
// One form of a scan: Fn is its function type.
template <typename Fn>
struct Form {
  const char* name;
  Fn* run;
  bool needsAvx2;
};

template <typename Fn>
bool usable(const Form<Fn>& f) {
  return !f.needsAvx2 || bytescan::detail::avx2Usable();
}

const Form<size_t(const uint8_t*, size_t, size_t)> kForms[] = {
    {"bytewise", bytescan::detail::findZeroPairBytewise, false},
    {"memchr", bytescan::detail::findZeroPairMemchr, false},
    {"AVX2", bytescan::detail::findZeroPairAvx2, true},
    {"chosen", bytescan::findZeroPair, false},
};

// Every `from` of short buffers; a spread of them in long ones.
std::vector<size_t> starts(size_t n) {
  std::vector<size_t> out;
  const size_t step = n <= 1300 ? 1 : 61;
  for (size_t f = 0; f <= n + 1; f += step) out.push_back(f);
  out.push_back(n > 0 ? n - 1 : 0);
  return out;
}

// check(form, bytes, n, from) for every usable form, hostile buffer and start,
// over the whole buffer and one byte less (a scan stops at n); the first
// fatal failure ends the walk.
template <typename Forms, typename Check>
void forEveryFormAndRange(const Forms& forms, Check check) {
  for (const Named& b : hostileBuffers()) {
    SCOPED_TRACE(b.name);
    Exact e(b.data);
    for (const auto& f : forms) {
      if (!usable(f)) continue;
      for (size_t from : starts(e.size())) {
        for (size_t n : {e.size(), e.size() > 0 ? e.size() - 1 : 0}) {
          check(f, e.data(), n, from);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(ZeroPairScan, EveryFormFindsThePairTheDefinitionFinds) {
  forEveryFormAndRange(kForms, [](const auto& f, const uint8_t* p, size_t n, size_t from) {
    ASSERT_EQ(f.run(p, n, from), scan_reference::zeroPair(p, n, from))
        << f.name << " form, range " << n << ", from " << from;
  });
}

const Form<size_t(uint8_t*, const uint8_t*, size_t, size_t)> kCopyForms[] = {
    {"bytewise", bytescan::detail::copyToZeroPairBytewise, false},
    {"chunked", bytescan::detail::copyToZeroPairChunked, false},
    {"AVX2", bytescan::detail::copyToZeroPairAvx2, true},
    {"chosen", bytescan::copyToZeroPair, false},
};

// A destination with guard bytes on both sides, placed at any offset from a
// 32-byte boundary. After a copy it must hold the source's first `must`
// bytes; the next ones, up to `may`, either the source's bytes or untouched
// fill; and every other byte untouched.
class Guarded {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kFill = 0xA5;
  Guarded(size_t capacity, size_t misalign) : mem_(capacity + 2 * kGuard + 32, kFill), at_(kGuard + misalign % 32) {}
  uint8_t* data() { return mem_.data() + at_; }
  // Empty when right, else what is wrong.
  std::string check(const uint8_t* source, size_t must, size_t may) const {
    for (size_t i = 0; i < mem_.size(); ++i) {
      const bool inside = i >= at_ && i < at_ + may;
      const bool ok = inside ? mem_[i] == source[i - at_] || (i >= at_ + must && mem_[i] == kFill) : mem_[i] == kFill;
      if (!ok)
        return std::string(inside ? "copied byte " : "guard byte ") + std::to_string(static_cast<long>(i - at_)) +
               " differs";
    }
    return {};
  }

 private:
  bytes mem_;
  size_t at_;
};

// The pairs of kForms' scans, with the bytes before them copied (and perhaps
// more of the range, never past it), for every start and a shorter range;
// the destination at a changing offset.
TEST(ZeroPairCopy, EveryFormFindsTheDefinitionsPairCopiesTheBytesBeforeItAndNothingPastTheRange) {
  forEveryFormAndRange(kCopyForms, [](const auto& f, const uint8_t* p, size_t n, size_t from) {
    const size_t want = scan_reference::zeroPair(p, n, from);
    // The positions before the pair; all of them (to n - 2) without one.
    const size_t copied = from + 1 < n ? (want < n ? want : n - 1) - from : 0;
    Guarded dst(n, from * 7 + n);
    ASSERT_EQ(f.run(dst.data(), p, n, from), want) << f.name << " form, range " << n << ", from " << from;
    const std::string wrong = dst.check(p + from, copied, from + 1 < n ? n - 1 - from : 0);
    ASSERT_TRUE(wrong.empty()) << f.name << " form, range " << n << ", from " << from << ": " << wrong;
  });
}

// Long slice-like data, where the AVX2 form goes 256 positions a round and the
// chunked one crosses its chunks: one pair at many places, including each
// side of every round, step and chunk boundary near it, at several starts.
TEST(ZeroPairCopy, PairsAcrossRoundAndChunkBoundariesOfLongRanges) {
  Rng rng(0x5EED);
  const size_t n = 3 * bytescan::detail::kCopyChunk + 300;
  const bytes base = nonZeroBytes(rng, n);
  std::vector<size_t> places;
  for (size_t edge : {size_t{256}, size_t{512}, size_t{4096}, bytescan::detail::kCopyChunk,
                      2 * bytescan::detail::kCopyChunk + 1, n - 40})
    for (size_t d = 0; d < 70; ++d) places.push_back(edge - 35 + d);
  places.push_back(n - 2);
  for (size_t at : places) {
    bytes b = base;
    put(b, at, {0, 0});
    Exact e(b);
    for (size_t from : {size_t{0}, size_t{1}, size_t{31}, size_t{33}, size_t{200}}) {
      for (const auto& f : kCopyForms) {
        if (!usable(f)) continue;
        Guarded dst(n, at + from);
        ASSERT_EQ(f.run(dst.data(), e.data(), n, from), at) << f.name << ", pair at " << at << ", from " << from;
        const std::string wrong = dst.check(e.data() + from, at - from, n - 1 - from);
        ASSERT_TRUE(wrong.empty()) << f.name << ", pair at " << at << ", from " << from << ": " << wrong;
      }
    }
  }
  // No pair at all: everything to n - 1 is copied.
  Exact e(base);
  for (const auto& f : kCopyForms) {
    if (!usable(f)) continue;
    Guarded dst(n, 5);
    ASSERT_EQ(f.run(dst.data(), e.data(), n, 3), n) << f.name;
    ASSERT_EQ(dst.check(e.data() + 3, n - 4, n - 4), "") << f.name;
  }
}

// The packager's rule and its copying form.
TEST(StartCodeScan, PackagerRuleEqualsTheMemchrScan) {
  for (const Named& b : hostileBuffers()) {
    SCOPED_TRACE(b.name);
    Exact e(b.data);
    const size_t n = e.size();
    if (n < 3) continue;
    // The packager's own bound (length - 5) and the largest it may read to.
    for (size_t end : {n > 5 ? n - 5 : 0, n - 3}) {
      for (size_t from : starts(end)) {
        if (from > end) continue;
        const size_t want = scan_reference::fourByteStartCode(e.data(), end, from);
        ASSERT_EQ(bytescan::findFourByteStartCode(e.data(), end, from), want) << "end " << end << ", from " << from;
        // The copying form: the same code, the bytes before it copied and
        // nothing written from end on.
        Guarded dst(end, from * 3 + end);
        ASSERT_EQ(bytescan::copyToFourByteStartCode(dst.data(), e.data(), end, from), want)
            << "copying, end " << end << ", from " << from;
        const std::string wrong = dst.check(e.data() + from, want - from, end - from);
        ASSERT_TRUE(wrong.empty()) << "copying, end " << end << ", from " << from << ": " << wrong;
      }
    }
    EXPECT_EQ(scan_reference::walkPackager(e.data(), n, bytescan::findFourByteStartCode),
              scan_reference::walkPackager(e.data(), n, scan_reference::fourByteStartCode));
  }
}

TEST(StartCodeScan, SplitterRuleEqualsTheMemchrScan) {
  for (const Named& b : hostileBuffers()) {
    SCOPED_TRACE(b.name);
    Exact e(b.data);
    const size_t n = e.size();
    for (size_t from : starts(n)) {
      if (from + 3 >= n) continue;
      const bytescan::StartCode got = bytescan::findStartCode(e.data(), n, from);
      const bytescan::StartCode want = scan_reference::startCode(e.data(), n, from);
      ASSERT_TRUE(got == want) << "from " << from << ": " << got.pos << "/" << got.size << ", want " << want.pos
                               << "/" << want.size;
    }
    EXPECT_TRUE(scan_reference::walkSplitter(e.data(), n, bytescan::findStartCode) ==
                scan_reference::walkSplitter(e.data(), n, scan_reference::startCode));
  }
}

// A host allocator handing out blocks of exactly the asked size (ASan sees a
// write past them), filled with a guard byte.
struct ExactHost {
  static constexpr uint8_t kFill = 0x5C;
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  std::vector<uint32_t> sizes;
  static uint64_t alloc(void* o, uint32_t size) {
    auto* h = static_cast<ExactHost*>(o);
    h->blocks.emplace_back(new uint8_t[size]);
    std::fill(h->blocks.back().get(), h->blocks.back().get() + size, kFill);
    h->sizes.push_back(size);
    return h->blocks.size();
  }
  static uint8_t* lock(void* o, uint64_t handle) { return static_cast<ExactHost*>(o)->blocks[handle - 1].get(); }
  static void release(void*, uint64_t, void*) {}
};

TEST(StartCodeScan, PackagerOutputIsTheReferenceScansUnits) {
  for (const Named& b : hostileBuffers()) {
    SCOPED_TRACE(b.name);
    Exact e(b.data);
    VideoEncoderProcessFrames packager;
    PluginVideoEncoderOutput out{};
    out.capacity = 1;
    packager.processFrame(e.data(), static_cast<uint32_t>(e.size()), 7, 0, 0, 2, &out);
    ASSERT_EQ(out.count, 1u);
    const bytes got(out.frames[0].data, out.frames[0].data + out.frames[0].size);
    std::free(out.frames[0].data);
    EXPECT_EQ(got, scan_reference::packaged(b.data.data(), b.data.size()));
  }
}

TEST(StartCodeScan, PackagerWritesNothingPastItsOutputInTheHostsBuffer) {
  for (const Named& b : hostileBuffers()) {
    SCOPED_TRACE(b.name);
    Exact e(b.data);
    VideoEncoderProcessFrames packager;
    ExactHost host;
    packager.setAllocator(&host, ExactHost::alloc, ExactHost::lock, ExactHost::release);
    PluginVideoEncoderOutput out{};
    out.capacity = 1;
    packager.processFrame(e.data(), static_cast<uint32_t>(e.size()), 7, 0, 0, 2, &out);
    ASSERT_EQ(out.count, 1u);
    const bytes want = scan_reference::packaged(b.data.data(), b.data.size());
    ASSERT_EQ(bytes(out.frames[0].data, out.frames[0].data + out.frames[0].size), want);
    const uint8_t* block = host.blocks.at(0).get();
    for (size_t i = want.size(); i < host.sizes.at(0); ++i)
      ASSERT_EQ(block[i], ExactHost::kFill) << "byte " << i << " past the output of " << want.size();
  }
}

}  // namespace
