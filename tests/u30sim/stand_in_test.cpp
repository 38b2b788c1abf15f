// The U30 card stand-in itself: the resource manager's reservations,
// answers and capacity model, strict releases, the converter, the media
// API's dispatch of every session kind to the plug-in named by path, frame
// and handle checks, and the one meaning of the failure arguments.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <u30/xrm.h>
#include <u30/xvbm.h>

#include <functional>

#include "u30_test_env.h"

namespace {

using namespace u30t;

class ResourceManager : public ::testing::Test {
 protected:
  void SetUp() override { reset_card(); }
  void TearDown() override { u30sim_xrm_reset(); }

  static xrmCuListPropertyV2 decoder_request(int32_t load, uint64_t pool) {
    xrmCuListPropertyV2 request = {};
    std::strcpy(request.cuProps[0].kernelName, "decoder");
    std::strcpy(request.cuProps[0].kernelAlias, "DECODER_MPSOC");
    request.cuProps[0].requestLoad = load << 8;
    request.cuProps[0].poolId = pool;
    std::strcpy(request.cuProps[1].kernelName, "kernel_vcu_decoder");
    request.cuProps[1].requestLoad = 1000000 << 8;
    request.cuProps[1].poolId = pool;
    request.cuNum = 2;
    return request;
  }
};

// A unit holds 1000000 << 8 of load: four requests of 250000 fit on the one
// decoder unit, a fifth is refused and takes nothing; a release makes room.
TEST_F(ResourceManager, LoadBeyondCapacityIsRefused) {
  xrmContext ctx = xrmCreateContext(1);
  ASSERT_NE(ctx, nullptr);
  xrmCuListPropertyV2 request = decoder_request(250000, reservation);
  xrmCuListResourceV2 held[5] = {};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(xrmCuListAllocV2(ctx, &request, &held[i]), 0) << i;
    EXPECT_EQ(held[i].cuResources[0].channelId, i);
    EXPECT_EQ(held[i].cuResources[1].cuId, 1 + i) << "each session takes a whole hardware unit";
  }
  EXPECT_EQ(u30sim_xrm_unit_load("decoder", 0, 0), int64_t{1000000} << 8);
  EXPECT_NE(xrmCuListAllocV2(ctx, &request, &held[4]), 0);
  EXPECT_EQ(u30sim_xrm_units_allocated(), 8u) << "a refused list takes nothing";
  EXPECT_TRUE(xrmCuListReleaseV2(ctx, &held[1]));
  EXPECT_EQ(xrmCuListAllocV2(ctx, &request, &held[4]), 0);
  for (int i : {0, 2, 3, 4}) EXPECT_TRUE(xrmCuListReleaseV2(ctx, &held[i]));
  EXPECT_EQ(u30sim_xrm_units_allocated(), 0u);
  EXPECT_EQ(xrmDestroyContext(ctx), 0);
  EXPECT_EQ(u30sim_xrm_misuse_count(), 0u);
}

// Releases must match allocations of the same context: a double release, a
// release through another context and a destroyed context are refused and
// reported; a context destroyed with units still held gives them back.
TEST_F(ResourceManager, ReleasesAreStrict) {
  xrmContext ctx = xrmCreateContext(1);
  xrmContext other = xrmCreateContext(1);
  xrmCuPropertyV2 unit = {};
  std::strcpy(unit.kernelName, "scaler");
  unit.requestLoad = 1000 << 8;
  unit.poolId = reservation;
  xrmCuResourceV2 res = {};
  ASSERT_EQ(xrmCuAllocV2(ctx, &unit, &res), 0);
  EXPECT_FALSE(xrmCuReleaseV2(other, &res));
  EXPECT_TRUE(xrmCuReleaseV2(ctx, &res));
  EXPECT_FALSE(xrmCuReleaseV2(ctx, &res)) << "double release";
  EXPECT_EQ(u30sim_xrm_misuse_count(), 2u);
  ASSERT_EQ(xrmCuAllocV2(ctx, &unit, &res), 0);
  EXPECT_EQ(xrmDestroyContext(ctx), 0);
  EXPECT_EQ(u30sim_xrm_misuse_count(), 3u) << text_of(u30sim_xrm_last_misuse);
  EXPECT_EQ(u30sim_xrm_units_allocated(), 0u);
  EXPECT_NE(xrmDestroyContext(ctx), 0) << "a destroyed context is unknown";
  EXPECT_EQ(xrmDestroyContext(other), 0);
  EXPECT_EQ(xrmCreateContext(2), nullptr) << "only version 1 exists";
}

// Reservations decide the device image, the device and where units come
// from; kernels and answers are whatever the test defines.
TEST_F(ResourceManager, ReservationsKernelsAndAnswersAreTheTests) {
  xrmContext ctx = xrmCreateContext(1);
  xrmCuPoolResource pool = {};
  EXPECT_NE(xrmReservationQuery(ctx, 9, &pool), 0);
  ASSERT_EQ(u30sim_xrm_define_reservation(9, "/images/other.xclbin", 1), 0);
  ASSERT_EQ(xrmReservationQuery(ctx, 9, &pool), 0);
  EXPECT_STREQ(pool.cuResources[0].xclbinFileName, "/images/other.xclbin");
  EXPECT_EQ(pool.cuResources[0].deviceId, 1);
  xrmCuListPropertyV2 request = decoder_request(1, 9);
  xrmCuListResourceV2 res = {};
  EXPECT_NE(xrmCuListAllocV2(ctx, &request, &res), 0) << "device 1 has no kernels yet";
  ASSERT_EQ(u30sim_xrm_define_kernel("decoder", "DECODER_MPSOC", "", 1, 1, 100), 0);
  ASSERT_EQ(u30sim_xrm_define_kernel("kernel_vcu_decoder", "", "xma_plugins/x.so", 1, 1, 1000000 << 8), 0);
  EXPECT_NE(xrmCuListAllocV2(ctx, &request, &res), 0) << "a capacity of 100 takes no load of 256";
  request.cuProps[0].requestLoad = 100;
  ASSERT_EQ(xrmCuListAllocV2(ctx, &request, &res), 0);
  EXPECT_EQ(res.cuResources[0].deviceId, 1);
  EXPECT_EQ(std::string(res.cuResources[1].kernelPluginFileName), std::string(U30SIM_ROOT) + "/xma_plugins/x.so");
  EXPECT_TRUE(xrmCuListReleaseV2(ctx, &res));
  xrmPluginFuncParam param = {};
  std::strcpy(param.input, "{\"x\":1}");
  ASSERT_EQ(xrmExecPluginFunc(ctx, "xrmU30EncPlugin", 0, &param), 0);
  EXPECT_STREQ(param.output, "250000 250000 250000");
  u30sim_xrm_set_plugin_answer("xrmU30EncPlugin", "3 7 12", 0);
  u30sim_xrm_set_plugin_answer("xrmU30DecPlugin", nullptr, -2);
  ASSERT_EQ(xrmExecPluginFunc(ctx, "xrmU30EncPlugin", 0, &param), 0);
  EXPECT_STREQ(param.output, "3 7 12");
  std::strcpy(param.output, "untouched");
  EXPECT_EQ(xrmExecPluginFunc(ctx, "xrmU30DecPlugin", 0, &param), -2);
  EXPECT_STREQ(param.output, "untouched");
  EXPECT_EQ(text_of([](char* out, size_t cap) { return u30sim_xrm_last_plugin_input("xrmU30EncPlugin", out, cap); }),
            "{\"x\":1}");
  EXPECT_EQ(xrmDestroyContext(ctx), 0);
  EXPECT_EQ(u30sim_xrm_misuse_count(), 0u);
}

// The converter writes JSON for the four kinds, "{}" for anything else,
// within its buffer.
TEST(Converter, WritesEachKindWithinItsBuffer) {
  void* handle = dlopen(U30SIM_ROOT "/xrm/plugin/libxmaPropsTOjson.so", RTLD_NOW);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto convert = reinterpret_cast<convertXmaPropsToJson_fn>(dlsym(handle, "convertXmaPropsToJson"));
  ASSERT_NE(convert, nullptr);
  std::vector<char> out(XRM_MAX_PLUGIN_FUNC_PARAM_LEN + 16, '#');
  XmaScalerProperties scaler = {};
  scaler.input = {XMA_VCU_NV12_FMT_TYPE, 8, 1920, 1080, {30, 1}, 2048, 0, 0, {}};
  scaler.num_outputs = 1000;  // beyond the record: eight are written
  convert(&scaler, "SCALER", out.data());
  std::string text(out.data());
  EXPECT_NE(text.find("\"name\":\"SCALER\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"width\":1920,\"height\":1080,\"frame-rate\":{\"num\":30,\"den\":1}"), std::string::npos);
  EXPECT_LT(text.size(), size_t{XRM_MAX_PLUGIN_FUNC_PARAM_LEN});
  for (size_t i = XRM_MAX_PLUGIN_FUNC_PARAM_LEN; i < out.size(); ++i) EXPECT_EQ(out[i], '#');
  XmaDecoderProperties decoder = {};
  decoder.width = 640;
  convert(&decoder, "DECODER", out.data());
  EXPECT_NE(std::string(out.data()).find("\"name\":\"DECODER\""), std::string::npos);
  convert(&decoder, "NOTHING", out.data());
  EXPECT_STREQ(out.data(), "{}");
  convert(nullptr, "DECODER", out.data());
  EXPECT_STREQ(out.data(), "{}");
  dlclose(handle);
}

class MediaApi : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_card();
    XmaXclbinParameter image = {U30SIM_XCLBIN, 0};
    if (!u30sim_xma_started()) {
      ASSERT_EQ(xma_initialize(&image, 1), 0);
    }
  }
};

// One dispatch for the four kinds: a session goes to the plug-in named in
// its properties, which must serve that kind.
TEST_F(MediaApi, SessionsOfEveryKindGoToThePluginLoadedByPath) {
  XmaEncoderProperties enc = {};
  enc.plugin_lib = TEST_ENCODER_PLUGIN;
  XmaEncoderSession* encoder = xma_enc_session_create(&enc);
  ASSERT_NE(encoder, nullptr) << xma_journal();
  XmaFrame frame = {};
  frame.pts = 77;
  EXPECT_EQ(xma_enc_session_send_frame(encoder, &frame), 0);
  XmaDataBuffer data = {};
  int32_t size = 0;
  EXPECT_EQ(xma_enc_session_recv_data(encoder, &data, &size), 0);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(data.pts, 77);
  EXPECT_EQ(xma_enc_session_recv_data(encoder, &data, &size), XMA_TRY_AGAIN);

  XmaFilterProperties filter = {};
  filter.plugin_lib = TEST_FILTER_PLUGIN;
  XmaFilterSession* lookahead = xma_filter_session_create(&filter);
  ASSERT_NE(lookahead, nullptr);
  EXPECT_EQ(xma_filter_session_send_frame(lookahead, &frame), 0);
  XmaFrame got = {};
  EXPECT_EQ(xma_filter_session_recv_frame(lookahead, &got), 0);
  EXPECT_EQ(got.pts, 77u);
  EXPECT_EQ(u30sim_xma_sessions_open(U30SIM_ENCODER), 1u);
  EXPECT_EQ(u30sim_xma_sessions_open(U30SIM_FILTER), 1u);

  // The wrong kind, a missing file, a library that is not a plug-in.
  XmaDecoderProperties dec = {};
  dec.plugin_lib = TEST_ENCODER_PLUGIN;
  EXPECT_EQ(xma_dec_session_create(&dec), nullptr);
  enc.plugin_lib = "/nonexistent/libplugin.so";
  EXPECT_EQ(xma_enc_session_create(&enc), nullptr);
  enc.plugin_lib = U30SIM_ROOT "/xrm/plugin/libxmaPropsTOjson.so";
  EXPECT_EQ(xma_enc_session_create(&enc), nullptr);
  EXPECT_EQ(u30sim_xma_sessions_created(U30SIM_ENCODER), 1u);

  // A handle of one kind is not one of another.
  EXPECT_EQ(xma_filter_session_send_frame(reinterpret_cast<XmaFilterSession*>(encoder), &frame), XMA_ERROR);
  EXPECT_EQ(u30sim_xma_misuse_count(), 1u);
  EXPECT_EQ(xma_enc_session_destroy(encoder), 0);
  EXPECT_EQ(xma_enc_session_destroy(encoder), XMA_ERROR) << "destroyed twice";
  EXPECT_EQ(xma_filter_session_destroy(lookahead), 0);
  EXPECT_EQ(u30sim_xma_misuse_count(), 2u);
  EXPECT_EQ(u30sim_xma_sessions_open(U30SIM_ENCODER), 0u);
}

TEST_F(MediaApi, FramesOverHostPlanesAreCheckedOnFree) {
  uint8_t luma[64], chroma[32];
  void* planes[3] = {luma, chroma, nullptr};
  XmaFrameProperties props = {XMA_VCU_NV12_FMT_TYPE, 8, 8, {8, 8, 0}, 8};
  XmaFrame* frame = xma_frame_from_buffers_clone(&props, planes);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->data[0].buffer, luma);
  EXPECT_EQ(frame->data[1].buffer, chroma);
  EXPECT_EQ(frame->data[1].buffer_type, XMA_HOST_BUFFER_TYPE);
  EXPECT_EQ(u30sim_xma_frames_outstanding(), 1u);
  EXPECT_EQ(xma_frame_get_side_data(frame, XMA_FRAME_HDR), nullptr);
  xma_frame_free(frame);
  EXPECT_EQ(u30sim_xma_frames_outstanding(), 0u);
  XmaFrame mine = {};
  xma_frame_free(&mine);
  EXPECT_EQ(u30sim_xma_misuse_count(), 1u) << "a frame the media API did not make";
  EXPECT_EQ(xma_side_data_inc_ref(nullptr), XMA_ERROR);
}

// fail(call, nth, result, sticky) means the same in the three libraries: the
// nth call from now fails with the result, sticky keeps failing, nth 0 is
// refused as misuse.
TEST(FailureArguments, MeanTheSameInEveryLibrary) {
  reset_card();
  struct lib {
    const char* name;
    void (*fail)(const char*, uint32_t, int64_t, int32_t);
    void (*clear)();
    uint64_t (*misuse)();
    std::function<int64_t()> call;  // the result of one call of the armed entry
  };
  void* pool = u30sim_xvbm_pool_create(64, 64, 8, 1);
  void* buffer = u30sim_xvbm_buffer_alloc(pool);
  xrmContext ctx = xrmCreateContext(1);
  lib libs[] = {
      {"xrmReservationQuery", u30sim_xrm_fail, u30sim_xrm_clear_failures, u30sim_xrm_misuse_count,
       [&] {
         xrmCuPoolResource p = {};
         return static_cast<int64_t>(xrmReservationQuery(ctx, reservation, &p));
       }},
      {"xma_frame_planes_get", u30sim_xma_fail, u30sim_xma_clear_failures, u30sim_xma_misuse_count,
       [] {
         XmaFrameProperties p = {XMA_VCU_NV12_FMT_TYPE, 8, 8, {}, 8};
         return static_cast<int64_t>(xma_frame_planes_get(&p));
       }},
      {"xvbm_buffer_pool_entry_free", u30sim_xvbm_fail, u30sim_xvbm_clear_failures, u30sim_xvbm_misuse_count,
       [&] {
         xvbm_buffer_refcnt_inc(buffer);
         int32_t r = xvbm_buffer_pool_entry_free(buffer);
         if (r != 0) xvbm_buffer_pool_entry_free(buffer);  // the failed call released nothing
         return static_cast<int64_t>(r);
       }},
  };
  for (const lib& l : libs) {
    SCOPED_TRACE(l.name);
    const int64_t normal = l.call();
    l.fail(l.name, 2, -42, 0);
    EXPECT_EQ(l.call(), normal);
    EXPECT_EQ(l.call(), -42);
    EXPECT_EQ(l.call(), normal);
    l.fail(l.name, 1, -43, 1);
    EXPECT_EQ(l.call(), -43);
    EXPECT_EQ(l.call(), -43);
    l.clear();
    EXPECT_EQ(l.call(), normal);
    const uint64_t misuse = l.misuse();
    l.fail(l.name, 0, -44, 0);
    EXPECT_EQ(l.misuse(), misuse + 1);
    EXPECT_EQ(l.call(), normal);
  }
  EXPECT_EQ(xvbm_buffer_pool_entry_free(buffer), 0);
  EXPECT_EQ(xrmDestroyContext(ctx), 0);
  u30sim_xvbm_pool_destroy(pool);
}

}  // namespace
