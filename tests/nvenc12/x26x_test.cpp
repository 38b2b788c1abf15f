// End to end with the real encoders behind the NVENC stand-in: frames with
// distinct U and V planes and a moving square, copied in from host and from
// device memory, encoded, and decoded by libavcodec.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <map>
#include <set>

#include "common.h"

namespace {

// Both sizes are even, so each chroma plane is exactly 176x144 and a packed IYUV frame takes 352 *
// 288 * 3 / 2 = 152064 bytes. The offsets used below, kW * kH for U and kW * kH * 5 / 4 for V,
// rest on that.
constexpr uint32_t kW = 352, kH = 288;
constexpr int kFrames = 30;
constexpr int kForcedIdr = 12;

// Distinct for each frame and invertible: the decoding side gets the frame number back as (ts -
// 90000) / 3000, so 126000 is frame 12. Change both together.
uint64_t stampOf(int i) { return 90000 + 3000 * uint64_t(i); }

// Each plane has its own stride because the decoder may pad its rows while the source is packed.
// Identical planes have no error to divide by and count as 99 dB. The 30 dB asked for below allows
// a mean squared error of about 65.
double psnr(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double d = double(a[y * aStride + x]) - double(b[y * bStride + x]);
      se += d * d;
    }
  double mse = se / (double(w) * h);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Road {
  const char* name;
  GUID codec;
  // Above 1 the encoder may place B frames between the others, and the test then insists on seeing
  // at least one; at 1 it insists on none.
  int32_t frameIntervalP;
  AVCodecID decoder;
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const Road& c, std::ostream* os) { *os << c.name; }


class Nvenc12RealEncoders : public Nvenc12StandIns, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    Nvenc12StandIns::SetUp();
    // Chosen after the base set-up, so nothing done there can replace it, and before a test body
    // creates its encoder.
    simnvenc_set_backend(SIM_NVENC_BACKEND_REAL);
  }
};

TEST_P(Nvenc12RealEncoders, DecodeToTheFramesSentWithTheirTimestamps) {
  const Road& road = GetParam();
  // These outlive the encoder's block: decoding starts after the encoder is destroyed and pairs
  // packet k with record k.
  Packets stream;
  Records records;
  {
    NvEncoderCuda enc(cuda.ctx, kW, kH, NV_ENC_BUFFER_FORMAT_IYUV);
    EncodeSetup s;
    s.defaults(enc, road.codec);
    s.config.frameIntervalP = road.frameIntervalP;
    ASSERT_EQ(cuCtxPushCurrent(cuda.ctx), CUDA_SUCCESS);
    enc.CreateEncoder(&s.params);
    ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);

    // A device frame of the host's own, for the frames that come from device memory.
    CUdeviceptr devFrame = 0;
    size_t devPitch = 0;
    ASSERT_EQ(cuCtxPushCurrent(cuda.ctx), CUDA_SUCCESS);
    // One and a half times the height holds all three planes: 288 luma rows at the full pitch,
    // then two planes of 144 rows at half the pitch, which take 72 full rows each.
    ASSERT_EQ(cuMemAllocPitch(&devFrame, &devPitch, kW, kH + kH / 2, 16), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);

    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> frame = makeFrame(kW, kH, i);
      const NvEncInputFrame* in = enc.GetNextInputFrame();
      ASSERT_NE(in, nullptr);
      // Even frames come from host memory and odd ones from device memory, so both copy paths feed
      // the same stream and a fault in either shows up as low PSNR on its frames.
      if (i % 2 == 0) {
        NvEncoderCuda::CopyToDeviceFrame(cuda.ctx, frame.data(), kW, reinterpret_cast<CUdeviceptr>(in->devicePtr),
                                         in->pitch, kW, kH, CU_MEMORYTYPE_HOST, in->bufferFormat, in->chromaOffsets,
                                         in->chromaPlaneCount);
      } else {
        // Upload as a host would: the planes packed at the device frame's pitch.
        std::vector<uint8_t> pitched(devPitch * (kH + kH / 2));
        for (uint32_t r = 0; r < kH; ++r) std::memcpy(&pitched[r * devPitch], &frame[size_t(r) * kW], kW);
        // The copy is told only the luma pitch, so the chroma rows have to sit at half of it. With
        // a pitch of 512, U starts at 512 * 288 = 147456 and V at 147456 + 256 * 144 = 184320.
        const size_t cp = devPitch / 2;
        for (uint32_t r = 0; r < kH / 2; ++r) {
          std::memcpy(&pitched[devPitch * kH + r * cp], &frame[kW * kH + r * (kW / 2)], kW / 2);
          std::memcpy(&pitched[devPitch * kH + cp * (kH / 2) + r * cp], &frame[kW * kH * 5 / 4 + r * (kW / 2)], kW / 2);
        }
        ASSERT_EQ(cuCtxPushCurrent(cuda.ctx), CUDA_SUCCESS);
        ASSERT_EQ(cuMemcpyHtoD(devFrame, pitched.data(), pitched.size()), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
        NvEncoderCuda::CopyToDeviceFrame(cuda.ctx, reinterpret_cast<void*>(devFrame), static_cast<uint32_t>(devPitch),
                                         reinterpret_cast<CUdeviceptr>(in->devicePtr), in->pitch, kW, kH,
                                         CU_MEMORYTYPE_DEVICE, in->bufferFormat, in->chromaOffsets,
                                         in->chromaPlaneCount);
      }
      // Cleared for each frame, so the flags set for the forced IDR do not carry over to the next
      // picture.
      NV_ENC_PIC_PARAMS pic = {};
      pic.version = NV_ENC_PIC_PARAMS_VER;
      pic.frameIdx = static_cast<uint32_t>(i);
      pic.inputTimeStamp = stampOf(i);
      if (i == kForcedIdr) pic.encodePicFlags = NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS;
      // A call may yield no packet while the encoder holds frames back for B frames. Whatever
      // comes out is appended to stream in coding order.
      Packets packets;
      enc.EncodeFrame(packets, records, &pic);
      stream.insert(stream.end(), packets.begin(), packets.end());
    }
    Packets packets;
    // Flushes the frames still held back; without it the counts checked below could fall short of
    // kFrames.
    enc.EndEncode(packets, records);
    stream.insert(stream.end(), packets.begin(), packets.end());
    ASSERT_EQ(cuCtxPushCurrent(cuda.ctx), CUDA_SUCCESS);
    ASSERT_EQ(cuMemFree(devFrame), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
    enc.DestroyEncoder();
  }
  ASSERT_EQ(stream.size(), size_t(kFrames));
  ASSERT_EQ(records.size(), size_t(kFrames));

  // Each packet opens with an access unit delimiter, and every NAL unit
  // follows a 4-byte start code.
  const uint8_t aud = road.decoder == AV_CODEC_ID_H264 ? 0x09 : 0x46;
  for (size_t k = 0; k < stream.size(); ++k) {
    const auto& p = stream[k];
    // Has to come before the comparison, which reads five bytes from the packet's start.
    ASSERT_GE(p.size(), 5u);
    // The fifth byte is the NAL header of the delimiter: type 9 in H.264, and type 35 shifted left
    // by one, 0x46, in HEVC.
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, aud})) << "packet " << k;
    for (size_t i = 0; i + 2 < p.size(); ++i)
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
        ASSERT_TRUE(i > 0 && p[i - 1] == 0) << "3-byte start code at " << i << " of packet " << k;
      }
  }

  // Every timestamp comes back once; the forced IDR is coded as one.
  std::set<uint64_t> stamps;
  bool sawB = false;
  for (const auto& r : records) {
    stamps.insert(r.outputTimeStamp);
    if (r.outputTimeStamp == stampOf(kForcedIdr)) {
      EXPECT_EQ(r.pictureType, NV_ENC_PIC_TYPE_IDR);
    }
    sawB |= r.pictureType == NV_ENC_PIC_TYPE_B;
  }
  // Thirty records with thirty different stamps leave no room for a duplicate; the first and last
  // stamps then fix the range.
  EXPECT_EQ(stamps.size(), size_t(kFrames));
  EXPECT_EQ(*stamps.begin(), stampOf(0));
  EXPECT_EQ(*stamps.rbegin(), stampOf(kFrames - 1));
  EXPECT_EQ(sawB, road.frameIntervalP > 1);
  EXPECT_EQ(records[0].pictureType, NV_ENC_PIC_TYPE_IDR);

  // Decode with libavcodec, each packet carrying its timestamp.
  const AVCodec* codec = avcodec_find_decoder(road.decoder);
  ASSERT_NE(codec, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* out = av_frame_alloc();
  std::map<uint64_t, bool> keyByStamp;
  int decoded = 0;
  // Takes frames until the decoder wants more input or has ended. Frames arrive in display order,
  // not packet order, so each finds its source picture through its timestamp. A decoding error
  // also ends the loop, and the count of decoded frames then falls short.
  auto drain = [&]() {
    while (avcodec_receive_frame(ctx, out) == 0) {
      const int64_t ts = out->pts;
      const int i = static_cast<int>((ts - 90000) / 3000);
      ASSERT_GE(i, 0);
      ASSERT_LT(i, kFrames);
      ASSERT_EQ(out->width, int(kW));
      ASSERT_EQ(out->height, int(kH));
      std::vector<uint8_t> src = makeFrame(kW, kH, i);
      const double y = psnr(out->data[0], out->linesize[0], src.data(), kW, kW, kH);
      const double u = psnr(out->data[1], out->linesize[1], src.data() + kW * kH, kW / 2, kW / 2, kH / 2);
      const double v = psnr(out->data[2], out->linesize[2], src.data() + kW * kH * 5 / 4, kW / 2, kW / 2, kH / 2);
      EXPECT_GT(y, 30.0) << "frame " << i;
      EXPECT_GT(u, 30.0) << "frame " << i;
      EXPECT_GT(v, 30.0) << "frame " << i;
      keyByStamp[uint64_t(ts)] = out->key_frame != 0;
      ++decoded;
      av_frame_unref(out);
    }
  };
  for (size_t k = 0; k < stream.size(); ++k) {
    pkt->data = stream[k].data();
    pkt->size = static_cast<int>(stream[k].size());
    pkt->pts = static_cast<int64_t>(records[k].outputTimeStamp);
    ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0) << "packet " << k;
    drain();
  }
  // A null packet starts draining, which releases the frames the decoder kept for reordering.
  ASSERT_EQ(avcodec_send_packet(ctx, nullptr), 0);
  drain();
  EXPECT_EQ(decoded, kFrames);
  EXPECT_TRUE(keyByStamp[stampOf(0)]);
  EXPECT_TRUE(keyByStamp[stampOf(kForcedIdr)]);
  // The frame after the forced IDR must not be a key frame, which shows the flag acted on one
  // picture only.
  EXPECT_FALSE(keyByStamp[stampOf(kForcedIdr + 1)]);
  av_frame_free(&out);
  // The packet merely borrowed the bytes of a vector in stream, which still owns them.
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

INSTANTIATE_TEST_SUITE_P(Roads, Nvenc12RealEncoders,
                         ::testing::Values(Road{"x264", NV_ENC_CODEC_H264_GUID, 1, AV_CODEC_ID_H264},
                                           Road{"x264WithBFrames", NV_ENC_CODEC_H264_GUID, 3, AV_CODEC_ID_H264},
                                           Road{"x265", NV_ENC_CODEC_HEVC_GUID, 1, AV_CODEC_ID_HEVC}),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

// The environment variable chooses the backend for a host in another process.
TEST(Nvenc12Backend, RealEncodersAreTheLinuxDefault) {
  simnvenc_reset();
  if (getenv("QARVO_SIM_NVENC_BACKEND")) GTEST_SKIP() << "backend chosen by the environment";
  EXPECT_EQ(simnvenc_backend(), SIM_NVENC_BACKEND_DEFAULT);
}

TEST(Nvenc12Backend, TheEnvironmentChoosesTheSyntheticBackend) {
  if (getenv("QARVO_SIM_NVENC_BACKEND")) GTEST_SKIP() << "backend chosen by the environment";
  setenv("QARVO_SIM_NVENC_BACKEND", "synthetic", 1);
  // The reset makes the library read the environment again, so it has to follow setenv. The same
  // pair at the end keeps the synthetic choice from reaching later tests.
  simnvenc_reset();
  EXPECT_EQ(simnvenc_backend(), SIM_NVENC_BACKEND_SYNTHETIC);
  simnvenc_set_backend(SIM_NVENC_BACKEND_REAL);  // the control interface wins
  EXPECT_EQ(simnvenc_backend(), SIM_NVENC_BACKEND_REAL);
  unsetenv("QARVO_SIM_NVENC_BACKEND");
  simnvenc_reset();
}

}  // namespace
