// The plug-in loaded by path through the reference host's loader and driven as
// the transcoder host drives it, with x264/x265 (or the synthetic encoder)
// behind the NVENC stand-in. Every stream is judged by libavcodec.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "qarvo/host/plugin_library.h"
#include "qarvo/plugin_video_encoder.h"
#include "sim_cuda/control.h"
#include "sim_nvenc/control.h"
#include "host_context.h"
#include "test_frames.h"

namespace nvenc_test {
namespace {

using qarvo::host::PluginLibrary;

// The plug-in's exports as the host resolves them.
struct Api {
  // Each require throws if its export is missing, so building an Api also proves that the plug-in
  // has every entry point listed here. The signatures are written by hand and a symbol carries no
  // type, so they must match the plug-in's declarations exactly.
  explicit Api(const PluginLibrary& lib)
      : create(lib.require<int (*)(PluginVideoHandle*)>("qarvoVideoEncoder_create")),
        destroy(lib.require<int (*)(PluginVideoHandle)>("qarvoVideoEncoder_destroy")),
        setAllocator2(lib.require<int (*)(PluginVideoHandle, void*, PluginVideoAllocFunc, PluginVideoFreeFunc,
                                          PluginVideoLockFunc, PluginVideoReleaseFunc)>("qarvoVideoEncoder_setAllocator2")),
        setCUDAContext(lib.require<int (*)(PluginVideoHandle, const PluginVideoCUDAContext*)>(
            "qarvoVideoEncoder_setCUDAContext")),
        setFrameSize(lib.require<int (*)(PluginVideoHandle, uint32_t, uint32_t)>("qarvoVideoEncoder_setFrameSize")),
        setFrameRate(lib.require<int (*)(PluginVideoHandle, double)>("qarvoVideoEncoder_setFrameRate")),
        setBitrate(lib.require<int (*)(PluginVideoHandle, uint32_t)>("qarvoVideoEncoder_setBitrate")),
        setCodecAndVersion(lib.require<int (*)(PluginVideoHandle, int32_t, int32_t)>(
            "qarvoVideoEncoder_setCodecAndVersion")),
        setParameterValueLong(lib.require<int (*)(PluginVideoHandle, int32_t, int64_t)>(
            "qarvoVideoEncoder_setParameterValueLong")),
        applyParameters(lib.require<int (*)(PluginVideoHandle)>("qarvoVideoEncoder_applyParameters")),
        addFrame3(lib.require<int (*)(PluginVideoHandle, const PluginVideoEncoderInput*, PluginVideoEncoderOutput*)>(
            "qarvoVideoEncoder_addFrame3")) {}
  int (*create)(PluginVideoHandle*);
  int (*destroy)(PluginVideoHandle);
  int (*setAllocator2)(PluginVideoHandle, void*, PluginVideoAllocFunc, PluginVideoFreeFunc, PluginVideoLockFunc,
                       PluginVideoReleaseFunc);
  int (*setCUDAContext)(PluginVideoHandle, const PluginVideoCUDAContext*);
  int (*setFrameSize)(PluginVideoHandle, uint32_t, uint32_t);
  int (*setFrameRate)(PluginVideoHandle, double);
  int (*setBitrate)(PluginVideoHandle, uint32_t);
  int (*setCodecAndVersion)(PluginVideoHandle, int32_t, int32_t);
  int (*setParameterValueLong)(PluginVideoHandle, int32_t, int64_t);
  int (*applyParameters)(PluginVideoHandle);
  int (*addFrame3)(PluginVideoHandle, const PluginVideoEncoderInput*, PluginVideoEncoderOutput*);
};

// The static loads the library on the first call and lives until the process ends, so the function
// pointers taken from it outlast every Encoder.
const PluginLibrary& plugin() {
  static PluginLibrary lib(NVENC_PLUGIN_PATH);
  return lib;
}

// The host's allocator: numbered buffers, each locked at most once at a time
// and freed exactly once.
struct HostAllocator {
  // Map nodes stay put when others are inserted, so a pointer given by lock stays good while later
  // buffers are allocated. Entries last as long as the allocator does.
  std::map<uint64_t, std::vector<uint8_t>> buffers;
  // Handles start at 1, so 0 never names a buffer.
  uint64_t next = 1;
  // Locks minus releases over all buffers together; Encoder::add expects it back at 0 after each
  // call.
  int locked = 0;
  static uint64_t alloc(void* o, uint32_t size) {
    auto* a = static_cast<HostAllocator*>(o);
    a->buffers[a->next].resize(size);
    return a->next++;
  }
  static uint8_t* lock(void* o, uint64_t handle) {
    auto* a = static_cast<HostAllocator*>(o);
    ++a->locked;
    // at() throws on a handle that alloc never gave out, where operator[] would quietly make an
    // empty buffer.
    return a->buffers.at(handle).data();
  }
  static void release(void* o, uint64_t, void*) { --static_cast<HostAllocator*>(o)->locked; }
  static void free(void*, void*) {}
};

struct Packet {
  std::vector<uint8_t> bytes;  // length-prefixed, copied out of the host's buffer
  // The tests read 1 as a key frame and 3 as a B picture.
  uint32_t type;
  int64_t dts, pts;
};

// Codec 7 is decoded as H.264 and 12 as H.265. The parameters are id and value pairs, set in list
// order.
struct Stream {
  int codec = 7;
  uint32_t width = 128, height = 96;
  double fps = 30;
  std::vector<std::pair<int32_t, int64_t>> parameters;
};


// Makes the host's context current for the stand-in's memory calls.
struct Current {
  // Push and pop are tied to a scope, so the context stack is restored even when a failed ASSERT
  // leaves the test early.
  Current() { cuCtxPushCurrent(hostCudaContext()); }
  ~Current() {
    CUcontext popped = nullptr;
    cuCtxPopCurrent(&popped);
  }
};

class Encoder {
 public:
  // Makes the CUDA stream, hands over allocator and context, sets the format and applies it last,
  // so the object is ready for add. The checks are EXPECT because gtest's ASSERT macros return
  // from the function and don't compile in a constructor.
  explicit Encoder(const Stream& s) : api_(plugin()), s_(s) {
    // A stream belongs to the context current when it is made.
    EXPECT_EQ(cuCtxPushCurrent(hostCudaContext()), CUDA_SUCCESS);
    EXPECT_EQ(cuStreamCreate(&stream_, 0), CUDA_SUCCESS);
    // The context is popped again at once, so the plug-in calls below don't run under a context
    // that the test left current.
    CUcontext popped = nullptr;
    cuCtxPopCurrent(&popped);
    EXPECT_EQ(api_.create(&h_), 0);
    // The plug-in is given the address of alloc_, so an Encoder must stay where it was built until
    // destroy has run.
    api_.setAllocator2(h_, &alloc_, HostAllocator::alloc, HostAllocator::free, HostAllocator::lock,
                       HostAllocator::release);
    PluginVideoCUDAContext c{hostCudaContext(), stream_, 0};
    api_.setCUDAContext(h_, &c);
    api_.setFrameSize(h_, s.width, s.height);
    api_.setFrameRate(h_, s.fps);
    api_.setBitrate(h_, 4000000);
    api_.setCodecAndVersion(h_, s.codec, 0);
    // These come after the fixed settings and before applyParameters, which takes them all
    // together.
    for (auto [id, v] : s.parameters) api_.setParameterValueLong(h_, id, v);
    EXPECT_EQ(api_.applyParameters(h_), 0);
  }
  ~Encoder() {
    // The plug-in goes first, while the stream and the allocator it was given still exist. alloc_
    // is a member, so it outlives this whole body.
    api_.destroy(h_);
    cuCtxPushCurrent(hostCudaContext());
    cuStreamDestroy(stream_);
    CUcontext popped = nullptr;
    cuCtxPopCurrent(&popped);
  }

  // One frame in; returns the entries that came out.
  std::vector<Packet> add(const PluginVideoEncoderInput& in) {
    // The struct starts zeroed and states how many entries fit; the plug-in reports how many it
    // filled in count, which may be none while frames are held back.
    PluginVideoEncoderOutput out{};
    out.capacity = PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES;
    // Zero is expected for every frame, refused ones included: a refusal shows in the log and the
    // counters, not in the result.
    EXPECT_EQ(api_.addFrame3(h_, &in, &out), 0);
    EXPECT_EQ(alloc_.locked, 0);
    std::vector<Packet> got;
    for (uint32_t i = 0; i < out.count; ++i) {
      const auto& f = out.frames[i];
      // The output carries the PTS as a distance from the DTS. With DTS 1000 and offset 33 the
      // packet's PTS is 1033; offset 0 means both are equal.
      got.push_back({std::vector<uint8_t>(f.data, f.data + f.size), f.frameType, f.dts, f.dts + f.ptsOffset});
    }
    packets.insert(packets.end(), got.begin(), got.end());
    return got;
  }

  // Wraps a host picture, with stride in bytes per luma row. The flags stay 0, which marks the
  // frame as host memory and not device memory.
  std::vector<Packet> addHost(const std::vector<uint8_t>& frame, uint32_t stride, uint32_t w, uint32_t hgt,
                              int64_t pts, uint32_t key = 0) {
    PluginVideoEncoderInput in{};
    // The input struct takes a pointer to non-const data.
    // OneHostFrameFeedsTwoInstancesAndStaysUnchanged checks that the plug-in doesn't write through
    // it.
    in.data = const_cast<uint8_t*>(frame.data());
    in.stride = stride;
    in.width = w;
    in.height = hgt;
    in.pts = pts;
    in.keyFrame = key;
    return add(in);
  }

  // Everything that came out so far, in output order, which is decode order; the tests judge the
  // stream from this list.
  std::vector<Packet> packets;

 private:
  Api api_;
  Stream s_;
  PluginVideoHandle h_ = nullptr;
  CUstream stream_ = nullptr;
  HostAllocator alloc_;
};

// Decodes length-prefixed access units with libavcodec; frames by PTS.
std::map<int64_t, Picture> decode(int codec, const std::vector<Packet>& packets) {
  const AVCodec* dec = avcodec_find_decoder(codec == 12 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  EXPECT_NE(dec, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  // With several threads libavcodec may decode frames in parallel and hand them out later; one
  // thread keeps the order of work simple.
  ctx->thread_count = 1;
  EXPECT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::map<int64_t, Picture> out;
  // Takes pictures until the decoder wants more input or has reached its end. Other errors end the
  // loop too, and then show as missing pictures.
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      Picture p;
      p.width = frame->width;
      p.height = frame->height;
      // Chroma is half size in both directions, rounded up: a width of 127 gives 64 chroma
      // columns.
      const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
      // linesize may exceed the width because of padding, so rows are copied one at a time and the
      // Picture ends up tightly packed.
      for (int r = 0; r < p.height; ++r)
        p.y.insert(p.y.end(), frame->data[0] + r * frame->linesize[0], frame->data[0] + r * frame->linesize[0] + p.width);
      for (int r = 0; r < ch; ++r) {
        p.u.insert(p.u.end(), frame->data[1] + r * frame->linesize[1], frame->data[1] + r * frame->linesize[1] + cw);
        p.v.insert(p.v.end(), frame->data[2] + r * frame->linesize[2], frame->data[2] + r * frame->linesize[2] + cw);
      }
      // The decoder carries each packet's PTS to its picture, even when B pictures make the output
      // order differ from the packet order.
      out[frame->pts] = std::move(p);
    }
  };
  for (const Packet& p : packets) {
    // Length prefixes become start codes of the same size.
    std::vector<uint8_t> annexB = p.bytes;
    // Each prefix is a big-endian length. For 00 00 00 05 at pos 0, n is 5, the prefix becomes 00
    // 00 00 01 and pos moves to 9. A length running past the packet fails the check below and ends
    // the loop.
    for (size_t pos = 0; pos + 4 <= annexB.size();) {
      const uint32_t n = uint32_t(annexB[pos]) << 24 | uint32_t(annexB[pos + 1]) << 16 | uint32_t(annexB[pos + 2]) << 8 |
                         annexB[pos + 3];
      annexB[pos] = annexB[pos + 1] = annexB[pos + 2] = 0;
      annexB[pos + 3] = 1;
      pos += 4 + size_t(n);
      EXPECT_LE(pos, annexB.size());
    }
    // av_new_packet adds the zeroed padding behind the data that libavcodec's readers need, which
    // the vector's own memory lacks.
    av_new_packet(pkt, int(annexB.size()));
    std::memcpy(pkt->data, annexB.data(), annexB.size());
    pkt->pts = p.pts;
    pkt->dts = p.dts;
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    // Emptying the decoder after each packet keeps it from refusing the next one because of
    // pictures nobody fetched.
    drain();
  }
  // A null packet starts the flush. Without it, pictures held for reordering would never come out
  // and the count would fall short.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

struct PlanePsnr {
  double y, u, v;
};
// Row lengths come from each picture's own width, but the area compared is that of want, so the
// caller must have checked that the sizes agree.
PlanePsnr compare(const Picture& want, const Picture& got) {
  const int cw = (want.width + 1) / 2, ch = (want.height + 1) / 2;
  return {psnr(want.y.data(), want.width, got.y.data(), got.width, want.width, want.height),
          psnr(want.u.data(), cw, got.u.data(), (got.width + 1) / 2, cw, ch),
          psnr(want.v.data(), cw, got.v.data(), (got.width + 1) / 2, cw, ch)};
}

// In dB. Encoding is lossy, so pictures are compared by closeness and not byte for byte.
constexpr double kMinPsnr = 30.0;

// Draws each expected picture again from the index stored under its PTS, so a right picture with a
// wrong timestamp fails as well. A failed ASSERT leaves only this helper, not the test that called
// it.
void expectFaithful(const Stream& s, const std::vector<Packet>& packets, const std::map<int64_t, int>& indexByPts,
                    size_t wantFrames) {
  auto decoded = decode(s.codec, packets);
  ASSERT_EQ(decoded.size(), wantFrames);
  for (auto& [pts, pic] : decoded) {
    // Checked before at(), which would throw on an unknown PTS.
    ASSERT_TRUE(indexByPts.count(pts)) << pts;
    ASSERT_EQ(pic.width, int(s.width));
    ASSERT_EQ(pic.height, int(s.height));
    const PlanePsnr q = compare(makePicture(int(s.width), int(s.height), indexByPts.at(pts)), pic);
    EXPECT_GT(q.y, kMinPsnr) << "pts " << pts;
    EXPECT_GT(q.u, kMinPsnr) << "pts " << pts;
    EXPECT_GT(q.v, kMinPsnr) << "pts " << pts;
  }
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    simnvenc_reset();
    simcuda_reset();
  }
  void TearDown() override {
    // TearDown runs after the test body's locals are gone, so every Encoder has been destroyed by
    // now and the session count can be 0.
    SimNvencCounters c{};
    simnvenc_counters(&c);
    EXPECT_EQ(c.sessions, 0);
    EXPECT_EQ(c.leaksAtDestroy, 0);
    EXPECT_EQ(c.misuse, 0);
    SimCudaCounters cc{};
    simcuda_counters(&cc);
    EXPECT_EQ(cc.misuse, 0u);
  }
};

struct RoadCase {
  const char* what;
  int codec;
  bool device;
  uint32_t stride;  // host frames: bytes per luma row
};

// gtest finds this by argument type and prints the name in place of the struct's raw bytes.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.what; }

class Road : public EndToEnd, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(Road, DecodesToTheInputPictures) {
  const RoadCase& rc = GetParam();
  Stream s;
  s.codec = rc.codec;
  const int frames = 24;
  std::map<int64_t, int> byPts;
  {
    Encoder enc(s);
    // One device buffer takes every picture in turn. A plug-in that still read from it after add
    // had returned would encode a later picture under an earlier PTS and fail the comparison.
    CUdeviceptr dev = 0;
    // Wider than the 128-pixel rows, so code that took the width for the pitch would shear the
    // picture.
    const uint32_t pitch = 160;
    if (rc.device) {
      Current current;
      // 160 * 96 * 2 is 30720 bytes, more than the 23040 that a 4:2:0 picture needs at this pitch.
      ASSERT_EQ(cuMemAlloc(&dev, size_t(pitch) * s.height * 2), CUDA_SUCCESS);
    }
    for (int i = 0; i < frames; ++i) {
      const int64_t pts = 1000 + i * 33;
      byPts[pts] = i;
      const Picture p = makePicture(int(s.width), int(s.height), i);
      // A key frame is asked for in mid-stream, at PTS 1000 + 12 * 33 = 1396, since the first
      // packet is one anyway.
      const uint32_t key = i == 12 ? 1 : 0;
      if (rc.device) {
        const auto layout = deviceLayout(p, int(pitch));
        {
          Current current;
          ASSERT_EQ(cuMemcpyHtoD(dev, layout.data(), layout.size()), CUDA_SUCCESS);
        }
        // Far too small for a picture: the pixels have to come from devicePtr, and a host copy
        // would run off these 16 bytes.
        std::vector<uint8_t> hostStub(16);
        PluginVideoEncoderInput in{};
        in.data = hostStub.data();
        in.pts = pts;
        in.keyFrame = key;
        in.flags = PLUGIN_VIDEO_ENCODER_INPUT_FLAG_GPU;
        in.devicePtr = dev;
        in.deviceWidth = s.width;
        in.deviceHeight = s.height;
        in.devicePitch = pitch;
        enc.add(in);
      } else {
        enc.addHost(hostFrame(p, int(rc.stride)), rc.stride, s.width, s.height, pts, key);
      }
    }
    if (rc.device) {
      Current current;
      cuMemFree(dev);
    }
    // The ring holds the last three frames back; destroy discards them.
    ASSERT_EQ(enc.packets.size(), size_t(frames - 3));
    EXPECT_EQ(enc.packets.front().type, 1u);
    // Starts false, so a missing packet for frame 12 fails just as one of the wrong type does.
    bool keyAt12 = false;
    for (const Packet& p : enc.packets) {
      EXPECT_EQ(p.dts, p.pts);  // no B-frames
      if (p.pts == 1000 + 12 * 33) keyAt12 = p.type == 1;
    }
    EXPECT_TRUE(keyAt12) << "key-frame request";
    expectFaithful(s, enc.packets, byPts, frames - 3);
  }
}

// The lambda's result becomes part of the test name, so each what must be unique and use only
// letters, digits and underscores. The device cases don't use stride and leave it 0.
INSTANTIATE_TEST_SUITE_P(Roads, Road,
                         ::testing::Values(RoadCase{"h264_host", 7, false, 128}, RoadCase{"h264_host_wide_stride", 7, false, 192},
                                           RoadCase{"h265_host", 12, false, 128}, RoadCase{"h264_device", 7, true, 0},
                                           RoadCase{"h265_device", 12, true, 0}),
                         [](const auto& info) { return std::string(info.param.what); });

// fps is what the plug-in is told, while num and den produce the timestamps it actually gets,
// rounded to whole milliseconds.
struct TimestampCase {
  const char* what;
  int codec;
  int64_t bFrames;
  double fps;
  int64_t num, den;  // PTS of frame i: round(i * 1000 * den / num)
  int64_t first;
};

void PrintTo(const TimestampCase& c, std::ostream* os) { *os << c.what; }

class DecodeTimestamps : public EndToEnd, public ::testing::WithParamInterface<TimestampCase> {};

TEST_P(DecodeTimestamps, IncreaseAndNeverPassThePresentation) {
  const TimestampCase& tc = GetParam();
  Stream s;
  s.codec = tc.codec;
  s.fps = tc.fps;
  s.parameters = {{70017, tc.bFrames}};
  const int frames = 40;
  std::map<int64_t, int> byPts;
  Encoder enc(s);
  for (int i = 0; i < frames; ++i) {
    // Adding num / 2 rounds to the nearest millisecond. At 30000/1001 from 1000 the frames fall at
    // 1000, 1033, 1067 and 1100, so the steps are uneven, as in a real source.
    const int64_t pts = tc.first + (int64_t(i) * 1000 * tc.den + tc.num / 2) / tc.num;
    byPts[pts] = i;
    enc.addHost(hostFrame(makePicture(int(s.width), int(s.height), i), int(s.width)), s.width, s.width, s.height, pts);
  }
  // B pictures change how many frames are held back, so only a lower bound is checked: more than
  // 20 of the 40 must be out.
  ASSERT_GT(enc.packets.size(), size_t(frames / 2));
  bool sawB = false;
  for (size_t i = 0; i < enc.packets.size(); ++i) {
    const Packet& p = enc.packets[i];
    EXPECT_LE(p.dts, p.pts) << "packet " << i;
    if (i > 0) {
      // Strictly less: two packets with the same DTS fail too.
      EXPECT_LT(enc.packets[i - 1].dts, p.dts) << "packet " << i;
    }
    if (tc.bFrames == 0) {
      EXPECT_EQ(p.dts, p.pts);
    }
    sawB |= p.type == 3;
  }
  // The stand-in's x265 encodes without B pictures; its x264 places them as asked.
  EXPECT_EQ(sawB, tc.bFrames > 0 && tc.codec == 7);
  // A packet refers only to ones before it in decode order, so those already out decode without
  // the ones still held, and each must yield a picture.
  expectFaithful(s, enc.packets, byPts, enc.packets.size());
}

// The H.265 case asks for two B pictures and gets none, so the timestamp rules are also tried
// where the expected reordering doesn't happen.
INSTANTIATE_TEST_SUITE_P(
    Timestamps, DecodeTimestamps,
    ::testing::Values(TimestampCase{"h264_no_b", 7, 0, 30, 30, 1, 500}, TimestampCase{"h264_b2_ntsc30", 7, 2, 29.97, 30000, 1001, 1000},
                      TimestampCase{"h264_b2_ntsc60", 7, 2, 59.94, 60000, 1001, 1000},
                      TimestampCase{"h264_b3_from_zero", 7, 3, 29.97, 30000, 1001, 0},
                      TimestampCase{"h265_b2_ntsc60_from_zero", 12, 2, 59.94, 60000, 1001, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(EndToEnd, OneHostFrameFeedsTwoInstancesAndStaysUnchanged) {
  Stream s;
  const int frames = 8;
  // The host's frames live in read-only pages: any write into them faults.
  std::vector<std::pair<uint8_t*, size_t>> pages;
  std::map<int64_t, int> byPts;
  Encoder a(s), b(s);
  for (int i = 0; i < frames; ++i) {
    const auto bytes = hostFrame(makePicture(int(s.width), int(s.height), i), int(s.width));
    // mprotect works on whole pages, so the length is rounded up: 18432 bytes for 128x96 become 5
    // pages, 20480 bytes.
    const size_t len = (bytes.size() + 4095) / 4096 * 4096;
    // Mapped writable first so that the picture can be copied in; write access is taken away
    // before either encoder sees it.
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    std::memcpy(m, bytes.data(), bytes.size());
    ASSERT_EQ(mprotect(m, len, PROT_READ), 0);
    pages.push_back({static_cast<uint8_t*>(m), len});
    PluginVideoEncoderInput in{};
    in.data = static_cast<uint8_t*>(m);
    in.stride = s.width;
    in.width = s.width;
    in.height = s.height;
    in.pts = i * 33;
    byPts[in.pts] = i;
    a.add(in);
    b.add(in);
    EXPECT_EQ(std::memcmp(m, bytes.data(), bytes.size()), 0);
  }
  expectFaithful(s, a.packets, byPts, frames - 3);
  expectFaithful(s, b.packets, byPts, frames - 3);
  // The pages stay mapped until all frames are in and both streams are judged, so a late read of
  // an earlier frame would not fault.
  for (auto [p, len] : pages) munmap(p, len);
}

struct RefusedCase {
  const char* what;
  bool device;
  uint32_t width, height, stride;  // stride: host stride or device pitch
  // Searched for as a substring of the log, so some cases give only the start of the message and
  // leave out the stride or pitch.
  const char* line;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

class RefusedFrames : public EndToEnd, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFrames, NeverReachTheEncoder) {
  const RefusedCase& rc = GetParam();
  Stream s;  // 128x96
  Encoder enc(s);
  SimNvencCounters before{};
  // A good frame goes first, so the refusal meets a running encoder and the counter read next
  // already includes the set-up.
  enc.addHost(hostFrame(makePicture(128, 96, 0), 128), 128, 128, 96, 0);  // sets the encoder up
  simnvenc_counters(&before);
  // The host buffer holds exactly what the frame's geometry says (rows of
  // `stride`, chroma rows of half of it): a copy past it faults under ASan.
  const size_t bytes = size_t(rc.stride) * rc.height + 2 * size_t(rc.stride / 2) * (rc.height / 2);
  // For stride_below_width this is 64 * 96 + 2 * 32 * 48 = 9216 bytes, half of the 18432 that a
  // copy of 128-byte rows would read.
  std::vector<uint8_t> frame(bytes, 0x80);
  CUdeviceptr dev = 0;
  PluginVideoEncoderInput in{};
  in.data = frame.data();
  in.pts = 33;
  if (rc.device) {
    Current current;
    // Sized by the larger of pitch and width: for pitch 100 that is 128 * 96 * 2 = 24576 bytes, so
    // the buffer also covers rows of the full width.
    ASSERT_EQ(cuMemAlloc(&dev, size_t(rc.stride > rc.width ? rc.stride : rc.width) * rc.height * 2), CUDA_SUCCESS);
    in.flags = PLUGIN_VIDEO_ENCODER_INPUT_FLAG_GPU;
    in.devicePtr = dev;
    in.deviceWidth = rc.width;
    in.deviceHeight = rc.height;
    in.devicePitch = rc.stride;
  } else {
    in.stride = rc.stride;
    in.width = rc.width;
    in.height = rc.height;
  }
  ::testing::internal::CaptureStdout();
  // Only this call runs while stdout is captured, so the expected line must come from the refused
  // frame.
  enc.add(in);
  const std::string log = ::testing::internal::GetCapturedStdout();
  if (dev) {
    Current current;
    cuMemFree(dev);
  }
  EXPECT_NE(log.find(rc.line), std::string::npos) << log;
  SimNvencCounters after{};
  simnvenc_counters(&after);
  EXPECT_EQ(after.framesEncoded, before.framesEncoded);
  // The refused frame left no timestamp behind: later packets keep DTS = PTS.
  for (int i = 2; i < 8; ++i) enc.addHost(hostFrame(makePicture(128, 96, i), 128), 128, 128, 96, i * 33);
  // The refused frame had PTS 33. Were it still queued, it could surface as DTS 33 on the packet
  // with PTS 66 and shift those after it.
  for (const Packet& p : enc.packets) EXPECT_EQ(p.dts, p.pts);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedFrames,
    ::testing::Values(
        RefusedCase{"odd_height", false, 128, 95, 128, "Unsupported host frame: width:128 height:95 stride:128"},
        RefusedCase{"odd_stride", false, 127, 96, 127, "Unsupported host frame: width:127 height:96 stride:127"},
        RefusedCase{"stride_below_width", false, 128, 96, 64, "Unsupported host frame: width:128 height:96 stride:64"},
        RefusedCase{"host_wider_than_encoder", false, 256, 96, 256, "Unsupported host frame: width:256 height:96"},
        RefusedCase{"host_taller_than_encoder", false, 128, 192, 128, "Unsupported host frame: width:128 height:192"},
        RefusedCase{"device_pitch_below_width", true, 128, 96, 100, "Unsupported device frame: width:128 height:96 pitch:100"},
        RefusedCase{"device_larger_than_encoder", true, 256, 96, 256, "Unsupported device frame: width:256 height:96"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace nvenc_test
