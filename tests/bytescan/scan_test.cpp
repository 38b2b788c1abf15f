// The shared zero-pair scan in each of its forms, and the packager's and the
// splitter's start-code rules built on it, against the scans they replace,
// on hostile buffers; then the packager's output over the same buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "VideoEncoderProcessFrames.h"
#include "bytescan/zero_pairs.h"
#include "hostile_buffers.h"
#include "reference_scans.h"

namespace {

using namespace scan_test;
using ZeroPairScan = size_t (*)(const uint8_t*, size_t, size_t);

struct Form {
  const char* name;
  ZeroPairScan scan;
  bool needsAvx2;
};

const Form kForms[] = {
    {"bytewise", bytescan::detail::findZeroPairBytewise, false},
    {"memchr", bytescan::detail::findZeroPairMemchr, false},
    {"AVX2", bytescan::detail::findZeroPairAvx2, true},
    {"chosen", bytescan::findZeroPair, false},
};

bool usable(const Form& f) { return !f.needsAvx2 || bytescan::detail::avx2Usable(); }

// Every `from` of short buffers; a spread of them in long ones.
std::vector<size_t> starts(size_t n) {
  std::vector<size_t> out;
  const size_t step = n <= 1300 ? 1 : 61;
  for (size_t f = 0; f <= n + 1; f += step) out.push_back(f);
  out.push_back(n > 0 ? n - 1 : 0);
  return out;
}

TEST(ZeroPairScan, EveryFormFindsThePairTheDefinitionFinds) {
  for (const Named& b : hostileBuffers()) {
    SCOPED_TRACE(b.name);
    Exact e(b.data);
    for (const Form& f : kForms) {
      if (!usable(f)) continue;
      for (size_t from : starts(e.size())) {
        // Also shorter ranges of the same bytes: the scan stops at n.
        for (size_t n : {e.size(), e.size() > 0 ? e.size() - 1 : 0}) {
          ASSERT_EQ(f.scan(e.data(), n, from), scan_reference::zeroPair(e.data(), n, from))
              << f.name << " form, range " << n << ", from " << from;
        }
      }
    }
  }
}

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
        ASSERT_EQ(bytescan::findFourByteStartCode(e.data(), end, from),
                  scan_reference::fourByteStartCode(e.data(), end, from))
            << "end " << end << ", from " << from;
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

}  // namespace
