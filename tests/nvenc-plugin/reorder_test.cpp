// The B-frame reorder queue: held runs, emitted decode timestamps, and that
// every entry it cannot hand on goes back through the host's free callback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "VideoEncoderReorderFrames.h"

namespace {

struct HostFree {
  std::vector<void*> freed;
  static void free(void* o, void* p) {
    static_cast<HostFree*>(o)->freed.push_back(p);
    std::free(p);
  }
};

PluginVideoEncoderOutputFrame entry(uint32_t type, int64_t dts) {
  PluginVideoEncoderOutputFrame e{};
  e.data = static_cast<uint8_t*>(std::malloc(8));
  e.size = 8;
  e.frameType = type;
  e.dts = dts;
  return e;
}

PluginVideoEncoderOutput record(std::initializer_list<PluginVideoEncoderOutputFrame> entries, uint32_t capacity = 20) {
  PluginVideoEncoderOutput out{};
  for (auto& e : entries) out.frames[out.count++] = e;
  out.capacity = capacity;
  return out;
}

void freeAll(PluginVideoEncoderOutput& out) {
  for (uint32_t i = 0; i < out.count; ++i) std::free(out.frames[i].data);
  out.count = 0;
}

TEST(ReorderFrames, DestructorFreesHeldEntriesThroughTheHost) {
  HostFree host;
  {
    VideoEncoderReorderFrames fresh;
    fresh.setFree(&host, HostFree::free);
  }
  EXPECT_TRUE(host.freed.empty());
  {
    VideoEncoderReorderFrames r;
    r.setFree(&host, HostFree::free);
    auto out = record({entry(1, 0), entry(2, 33), entry(3, 66)});
    r.reorderBFrames(1, &out);
    EXPECT_EQ(r.queued(), 2u);
    freeAll(out);
  }
  EXPECT_EQ(host.freed.size(), 2u);
}

TEST(ReorderFrames, FirstEntryMovesBackOneFrameDuration) {
  struct Case {
    int64_t dts, wantDts, wantOffset;
  } cases[] = {{20, 20, 0}, {100, 66, 34}, {34, 0, 34}};
  for (const Case& c : cases) {
    VideoEncoderReorderFrames r;
    auto out = record({entry(1, c.dts)});
    r.reorderBFrames(2, &out);
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(out.frames[0].dts, c.wantDts) << c.dts;
    EXPECT_EQ(out.frames[0].ptsOffset, c.wantOffset) << c.dts;
    freeAll(out);
  }
}

TEST(ReorderFrames, IPBPEmitsTheHeldRunAtTheSecondP) {
  VideoEncoderReorderFrames r;
  auto i = record({entry(1, 100)});
  r.reorderBFrames(1, &i);
  EXPECT_EQ(i.count, 1u);
  freeAll(i);
  for (auto [type, dts] : {std::pair{2u, 200}, std::pair{3u, 133}}) {
    auto o = record({entry(type, dts)});
    r.reorderBFrames(1, &o);
    EXPECT_EQ(o.count, 0u);
  }
  auto p2 = record({entry(2, 300)});
  r.reorderBFrames(1, &p2);
  ASSERT_EQ(p2.count, 2u);
  // P (held first) takes the last emitted DTS, B takes P's; offsets follow.
  EXPECT_EQ(p2.frames[0].frameType, 2u);
  EXPECT_EQ(p2.frames[0].dts, 66);
  EXPECT_EQ(p2.frames[0].ptsOffset, 133 - 66);
  EXPECT_EQ(p2.frames[1].frameType, 3u);
  EXPECT_EQ(p2.frames[1].dts, 200);
  EXPECT_EQ(p2.frames[1].ptsOffset, 133 - 200);
  EXPECT_EQ(r.queued(), 1u);
  freeAll(p2);
}

TEST(ReorderFrames, EntriesItCannotKeepGoBackToTheHost) {
  HostFree host;
  VideoEncoderReorderFrames r;
  r.setFree(&host, HostFree::free);
  auto first = record({entry(1, 0)});
  r.reorderBFrames(1, &first);
  freeAll(first);
  // 120 B entries: the queue holds 100, the other 20 must not leak.
  for (int call = 0; call < 6; ++call) {
    PluginVideoEncoderOutput o{};
    o.capacity = 20;
    for (int k = 0; k < 20; ++k) o.frames[o.count++] = entry(3, call * 20 + k);
    r.reorderBFrames(1, &o);
    EXPECT_EQ(o.count, 0u);
  }
  EXPECT_EQ(r.queued(), 100u);
  EXPECT_EQ(host.freed.size(), 20u);
  // A P entry that triggers the emission of 100 into a record of capacity 2:
  // two come out, 98 go back to the host, and so does the first P, which the
  // second P emits into the already full record.
  auto p = record({entry(2, 5000), entry(2, 5100)}, 2);
  r.reorderBFrames(1, &p);
  EXPECT_EQ(p.count, 2u);
  EXPECT_EQ(host.freed.size(), 20u + 98u + 1u);
  freeAll(p);
}

TEST(ReorderFrames, ArrayFormWritesBackAtMostCapacity) {
  VideoEncoderReorderFrames r;
  void* data[3];
  uint32_t sizes[3], types[3] = {1, 2, 2};
  uint64_t dts[3] = {100, 133, 166}, offsets[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    data[i] = std::malloc(4);
    sizes[i] = 4;
  }
  uint32_t count = 3;
  r.reorderBFrames(0, data, sizes, types, dts, offsets, &count, 1);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(dts[0], 66u);
  EXPECT_EQ(offsets[0], 34u);
  std::free(data[0]);
  // The rest is held (P after I) or was freed; nothing leaks at destruction.
}

}  // namespace
