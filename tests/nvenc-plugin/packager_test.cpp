// The packager: start-code packets in, length-prefixed entries in the host's
// output record out, with the host's allocator callbacks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "VideoEncoderProcessFrames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Puts a start code in front of a payload, four bytes long unless threeByte asks for the short
// form.
Bytes unit(std::initializer_list<int> v, bool threeByte = false) {
  Bytes b = threeByte ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
  b.insert(b.end(), v.begin(), v.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Builds the expected output: each payload behind its length as four big-endian bytes, so five
// bytes are preceded by 0, 0, 0, 5. The prefix is as long as a four-byte start code, so replacing
// one by the other keeps the size.
Bytes lengthPrefixed(std::initializer_list<Bytes> payloads) {
  Bytes out;
  for (auto& p : payloads) {
    uint32_t n = static_cast<uint32_t>(p.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A host allocator that hands out numbered heap buffers and records every call.
struct HostAllocator {
  // Owns every buffer handed out, by handle, until the allocator itself goes away.
  std::map<uint64_t, uint8_t*> buffers;
  // Handles start at 1, so 0 is never given out.
  uint64_t next = 1;
  int allocs = 0, locks = 0, releases = 0;
  // Makes lock return null while alloc keeps working, which separates a failed lock from a failed
  // allocation.
  bool lockFails = false;
  std::vector<uint32_t> sizes;

  // The callbacks are static and get the allocator back through the opaque pointer that was
  // registered with setAllocator.
  static uint64_t alloc(void* o, uint32_t size) {
    auto* a = static_cast<HostAllocator*>(o);
    ++a->allocs;
    a->sizes.push_back(size);
    uint64_t h = a->next++;
    a->buffers[h] = static_cast<uint8_t*>(std::malloc(size));
    return h;
  }
  static uint8_t* lock(void* o, uint64_t h) {
    auto* a = static_cast<HostAllocator*>(o);
    ++a->locks;
    // at() throws for a handle that alloc never gave out, so a wrong handle cannot pass unnoticed.
    return a->lockFails ? nullptr : a->buffers.at(h);
  }
  // Checks that the pointer belongs to the handle and counts the call, but frees nothing. The
  // tests read the entries after the packager has released them, so the memory has to last until
  // the destructor.
  static void release(void* o, uint64_t h, void* p) {
    auto* a = static_cast<HostAllocator*>(o);
    ++a->releases;
    EXPECT_EQ(a->buffers.at(h), p);
  }
  ~HostAllocator() {
    for (auto& [h, p] : buffers) std::free(p);
  }
};

// A packager wired to the recording allocator, with one output record that keeps collecting
// entries until a test sets its count back to zero.
struct Packager : ::testing::Test {
  VideoEncoderProcessFrames packager;
  HostAllocator host;
  PluginVideoEncoderOutput out{};
  void SetUp() override {
    packager.setAllocator(&host, HostAllocator::alloc, HostAllocator::lock, HostAllocator::release);
    out.capacity = 20;
  }
  // The packet goes in on a heap block of exactly its size, so any overread fails under ASan.
  void feed(const Bytes& packet, uint32_t codec = 7, uint64_t pts = 100, uint64_t dts = 100, uint32_t type = 2) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[packet.size() ? packet.size() : 1]);
    if (!packet.empty()) std::memcpy(copy.get(), packet.data(), packet.size());
    // The copy is gone when feed returns, so whatever a test reads from an entry later must lie in
    // the entry's own buffer.
    packager.processFrame(copy.get(), static_cast<uint32_t>(packet.size()), codec, pts, dts, type, &out);
  }
  Bytes entry(uint32_t i) const { return Bytes(out.frames[i].data, out.frames[i].data + out.frames[i].size); }
};

TEST_F(Packager, StartCodesBecomeLengthsAndLeadingBytesAreDropped) {
  const Bytes aud{0x09, 0x10}, sps{0x67, 0x42, 0x00, 0x1f, 0xe9}, pps{0x68, 0xce, 0x38, 0x80},
      idr{0x65, 0x88, 0x84, 0x00, 0x33, 0x00, 0x00, 0x01, 0x02};  // a 3-byte code inside a slice is no boundary
  const Bytes packet = cat({{0xde, 0xad}, unit({0x09, 0x10}), unit({0x67, 0x42, 0x00, 0x1f, 0xe9}),
                            unit({0x68, 0xce, 0x38, 0x80}), unit({0x65, 0x88, 0x84, 0x00, 0x33, 0x00, 0x00, 0x01, 0x02})});
  feed(packet, 7, 133, 100, 1);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(entry(0), lengthPrefixed({aud, sps, pps, idr}));
  // Four-byte lengths replace four-byte start codes, so only the two leading bytes are missing: 38
  // becomes 36.
  EXPECT_EQ(out.frames[0].size, packet.size() - 2);
  EXPECT_EQ(out.frames[0].frameType, 1u);
  EXPECT_EQ(out.frames[0].dts, 100);
  // The entry stores the presentation time relative to the decoding time: 133 - 100 = 33.
  EXPECT_EQ(out.frames[0].ptsOffset, 33);
  // The request is made from the packet size before anything is dropped, plus 256 bytes of room:
  // 38 + 256 = 294.
  EXPECT_EQ(host.sizes, std::vector<uint32_t>{static_cast<uint32_t>(packet.size()) + 256});
  EXPECT_EQ(host.releases, 1);
}

TEST_F(Packager, PacketsWithoutAFourByteStartCodeOrTooShortGiveEmptyEntries) {
  const Bytes cases[] = {
      unit({0x65, 0x88, 0x84, 0x00, 0x33}, true),  // 3-byte start codes only
      unit({0x09}),                                 // exactly 5 bytes
      {}, {0}, {0, 0}, {0, 0, 0}, {0, 0, 0, 1},     // shorter than a unit
  };
  for (const Bytes& c : cases) feed(c);
  ASSERT_EQ(out.count, std::size(cases));
  // Such a packet still takes an entry, with size 0, and still counts as a packet, so entries and
  // packets stay in step.
  for (uint32_t i = 0; i < out.count; ++i) EXPECT_EQ(out.frames[i].size, 0u) << i;
  EXPECT_EQ(packager.packets(), std::size(cases));
}

TEST_F(Packager, NegativePresentationOffset) {
  feed(unit({0x41, 1, 2}), 7, 90, 100);
  // The offset is signed: 90 - 100 must come out as -10 and not wrap around.
  EXPECT_EQ(out.frames[0].ptsOffset, -10);
}

TEST_F(Packager, CapacityBoundsTheRecord) {
  struct Case {
    uint32_t capacity;
    uint32_t packets;
    // The smaller of the capacity and 20: capacity 1 takes one of three packets, and 0xFFFFFFFF
    // takes 20 of 22.
    uint32_t appended;
  } cases[] = {{0, 1, 0}, {1, 3, 1}, {20, 21, 20}, {25, 25, 20}, {0xFFFFFFFF, 22, 20}};
  for (const Case& c : cases) {
    PluginVideoEncoderOutput rec{};
    rec.capacity = c.capacity;
    // The allocator is shared by all cases, so each one counts from where the last one ended.
    const int releasesBefore = host.releases;
    const Bytes p = unit({0x41, 1, 2, 3});
    for (uint32_t i = 0; i < c.packets; ++i)
      packager.processFrame(const_cast<uint8_t*>(p.data()), static_cast<uint32_t>(p.size()), 7, 1, 1, 2, &rec);
    EXPECT_EQ(rec.count, c.appended) << "capacity " << c.capacity;
    EXPECT_EQ(rec.capacity, c.capacity);  // the record's own 20 entries are never overrun
    // Every buffer goes back to the host, appended or not.
    EXPECT_EQ(host.releases - releasesBefore, static_cast<int>(c.packets));
  }
}

// Without a pointer there is nothing to write to and nothing to release: the packet is dropped
// after the allocation, and the count stays at zero.
TEST_F(Packager, NullLockAppendsNothingAndReleasesNothing) {
  host.lockFails = true;
  feed(unit({0x41, 1, 2, 3}));
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(host.allocs, 1);
  EXPECT_EQ(host.releases, 0);
}

TEST(PackagerWithoutAllocator, AppendedBuffersBelongToTheHostOthersAreFreed) {
  VideoEncoderProcessFrames packager;
  PluginVideoEncoderOutput out{};
  out.capacity = 1;
  const Bytes p = unit({0x41, 9, 8, 7});
  for (int i = 0; i < 3; ++i)  // two of these do not fit: the sanitizer's leak check sees them freed
    packager.processFrame(const_cast<uint8_t*>(p.data()), static_cast<uint32_t>(p.size()), 7, 5, 5, 2, &out);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(Bytes(out.frames[0].data, out.frames[0].data + out.frames[0].size), lengthPrefixed({{0x41, 9, 8, 7}}));
  // Without allocator callbacks the entry's buffer comes from malloc, so whoever holds the record
  // gives it back with free.
  std::free(out.frames[0].data);
}

TEST_F(Packager, MultiSliceAfterManySingleSlicePacketsComesOutWhole) {
  // 101 single-slice packets (AUD, slice, SEI) and then one with two slices and
  // a trailing SEI: every unit keeps its own length, whatever came before.
  const Bytes single = cat({unit({0x09, 0x30}), unit({0x41, 0x9a, 0x01}), unit({0x06, 0x05, 0x01})});
  for (int i = 0; i < 101; ++i) {
    // Lets the next packet use entry 0 again. Without it the record would be full after 20 packets
    // and entry 0 would keep showing the first one.
    out.count = 0;
    feed(single);
    ASSERT_EQ(entry(0), lengthPrefixed({{0x09, 0x30}, {0x41, 0x9a, 0x01}, {0x06, 0x05, 0x01}})) << "packet " << i;
  }
  out.count = 0;
  feed(cat({unit({0x09, 0x30}), unit({0x41, 0x9a, 0x01}), unit({0x41, 0x9b, 0x02}), unit({0x06, 0x05, 0x01})}));
  EXPECT_EQ(entry(0), lengthPrefixed({{0x09, 0x30}, {0x41, 0x9a, 0x01}, {0x41, 0x9b, 0x02}, {0x06, 0x05, 0x01}}));
  // Only the last packet counts here. The delimiter and the SEI in the single-slice packets do not
  // make them multi-unit.
  EXPECT_EQ(packager.multiUnitPackets(), 1u);
  EXPECT_EQ(packager.packets(), 102u);
}

TEST_F(Packager, H265UnitTypesDecideWhatCountsAsASlice) {
  // Header byte carries the type in bits 1..6: TRAIL_R 1, IDR_W_RADL 19, CRA 21.
  struct Case {
    int type;
    bool vcl;
  } cases[] = {{0, true}, {1, true}, {19, true}, {20, true}, {21, false}, {32, false}, {35, false}};
  for (const Case& c : cases) {
    const uint64_t before = packager.multiUnitPackets();
    // Moves the type into place and leaves the lowest bit zero: type 19 gives 38, or 0x26.
    const int h = c.type << 1;
    out.count = 0;
    // Two units of the same type follow a delimiter, so the counter rises exactly when that type
    // counts as a slice.
    feed(cat({unit({0x46, 0x01, 0x50}), unit({h, 0x01, 0xaf}), unit({h, 0x01, 0xbf})}), 12);
    EXPECT_EQ(packager.multiUnitPackets() - before, c.vcl ? 1u : 0u) << "type " << c.type;
    // The type affects only the counter; the bytes are framed the same way in either case.
    EXPECT_EQ(entry(0), lengthPrefixed({{0x46, 0x01, 0x50}, {uint8_t(h), 0x01, 0xaf}, {uint8_t(h), 0x01, 0xbf}}));
  }
}

}  // namespace
