// Helpers of the U30 decoder plug-in tests: byte builders for length-prefixed
// units and configuration records, small hand-built parameter sets, and an
// instance fixture over the scripted decoder table.
#ifndef U30_TEST_U30D_SUPPORT_H
#define U30_TEST_U30D_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "VideoDecoderH26XU30Plugin.h"
#include "fake_decoder.h"
#include "test_support.h"

namespace u30d_test {

using bytes = std::vector<uint8_t>;

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A NAL unit behind its start code.
inline bytes sc(const bytes& nal) { return cat({{0, 0, 0, 1}, nal}); }

// Big-endian value of `size` bytes.
inline bytes be(uint64_t value, unsigned size) {
  bytes out;
  for (unsigned k = size; k-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
  return out;
}

// NAL units behind lengthSize-byte lengths.
inline bytes lp(unsigned lengthSize, std::initializer_list<bytes> nals) {
  bytes out;
  for (const bytes& n : nals) out = cat({out, be(n.size(), lengthSize), n});
  return out;
}

// AVC decoder configuration record with the given units.
inline bytes avcRecord(unsigned lengthSize, const std::vector<bytes>& spsList, const std::vector<bytes>& ppsList) {
  bytes out = {1, 0x42, 0xC0, 0x1E, static_cast<uint8_t>(0xFC | (lengthSize - 1)),
               static_cast<uint8_t>(0xE0 | spsList.size())};
  for (const bytes& s : spsList) out = cat({out, be(s.size(), 2), s});
  out.push_back(static_cast<uint8_t>(ppsList.size()));
  for (const bytes& p : ppsList) out = cat({out, be(p.size(), 2), p});
  return out;
}

struct HevcArray {
  uint8_t type;
  std::vector<bytes> units;
};

// HEVC decoder configuration record: 22 bytes of fields, then the arrays.
inline bytes hevcRecord(const std::vector<HevcArray>& arrays) {
  bytes out = {1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x5D, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F};
  out.push_back(static_cast<uint8_t>(arrays.size()));
  for (const HevcArray& a : arrays) {
    out.push_back(static_cast<uint8_t>(0x80 | a.type));
    out = cat({out, be(a.units.size(), 2)});
    for (const bytes& u : a.units) out = cat({out, be(u.size(), 2), u});
  }
  return out;
}

// A baseline H.264 SPS: the picture in macroblocks, a bottom crop (in 2-row
// units), and VUI timing when numUnitsInTick is not 0.
inline bytes h264Sps(uint32_t widthMbs, uint32_t heightMbs, uint32_t cropBottom, uint32_t numUnitsInTick = 0,
                     uint32_t timeScale = 0, bool vui = true) {
  xvcu_test::bit_writer w;
  w.u(8, 0x67);
  w.u(8, 66);
  w.u(8, 0xC0);
  w.u(8, 40);
  w.ue(0);  // seq_parameter_set_id
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // pic_order_cnt_type
  w.ue(1);  // max_num_ref_frames
  w.u(1, 0);
  w.ue(widthMbs - 1);
  w.ue(heightMbs - 1);
  w.u(1, 1);  // frame_mbs_only_flag
  w.u(1, 1);  // direct_8x8_inference_flag
  w.u(1, cropBottom != 0);
  if (cropBottom) {
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(cropBottom);
  }
  w.u(1, vui);
  if (vui) {
    w.u(1, 0);  // aspect_ratio_info_present_flag
    w.u(1, 0);  // overscan_info_present_flag
    w.u(1, 0);  // video_signal_type_present_flag
    w.u(1, 0);  // chroma_loc_info_present_flag
    w.u(1, numUnitsInTick != 0);
    if (numUnitsInTick) {
      w.u(32, numUnitsInTick);
      w.u(32, timeScale);
      w.u(1, 1);
    }
    w.u(1, 0);  // nal_hrd_parameters_present_flag
    w.u(1, 0);  // vcl_hrd_parameters_present_flag
    w.u(1, 0);  // pic_struct_present_flag
    w.u(1, 0);  // bitstream_restriction_flag
  }
  return w.nal();
}

inline const bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

// The instance under test over a fresh scripted table.
class DecoderInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    u30_fake::Decoders::get().reset();
    u30_fake::FrameRegistry::get().reset();
    ASSERT_EQ(u30d_qarvoVideoDecoder_create(&handle), 0);
  }
  void TearDown() override {
    if (handle) {
      EXPECT_EQ(u30d_qarvoVideoDecoder_destroy(handle), 0);
    }
    EXPECT_EQ(u30_fake::FrameRegistry::get().bad_releases, 0u) << "a frame handle was released twice";
    EXPECT_EQ(u30_fake::Decoders::get().bad_destroys, 0u);
    EXPECT_EQ(u30_fake::Decoders::get().aliveCount(), 0u) << "a decoder table was never destroyed";
  }
  u30_decode_session* s() { return static_cast<u30_decode_session*>(handle); }
  u30_fake::FakeDecoder* dec() { return u30_fake::Decoders::last(); }

  // Reservation id, codec and format as the host sets them.
  void configure(int64_t codec, PluginVideoFourCC fourcc) {
    ASSERT_EQ(u30d_qarvoVideoDecoder_setGPUID(handle, 0), 0);
    ASSERT_EQ(u30d_qarvoVideoDecoder_setParameterValueLong(handle, U30DecoderParameterId_Codec, codec), 0);
    ASSERT_EQ(u30d_qarvoVideoDecoder_setParameterValueLong(handle, U30DecoderParameterId_FourCC, fourcc), 0);
  }
  // An H.264 instance started with a 64x48 stream and lengthSize-byte lengths.
  void startH264(PluginVideoFourCC fourcc, unsigned lengthSize = 4) {
    configure(PluginVideoCodecId_H264, fourcc);
    const bytes record = avcRecord(lengthSize, {h264Sps(4, 3, 0)}, {kPps});
    ASSERT_EQ(u30d_qarvoVideoDecoder_decodeCodecConfig(handle, record.data(), 0, static_cast<uint32_t>(record.size())),
              0);
    ASSERT_NE(dec(), nullptr);
    ASSERT_TRUE(dec()->initialized);
  }

  PluginVideoHandle handle = nullptr;
};

}  // namespace u30d_test

#endif
