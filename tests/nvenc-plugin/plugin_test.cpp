// The plug-in's exports called directly: the parameter table and what NVENC
// receives at initialise, version gate, life cycle, bitrate updates, and the
// failure paths of set-up and submission.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include "NvEncoder/NvEncoderCuda.h"
#include "plugin_fixture.h"

namespace nvenc_plugin_detail {
// A plain global of the plug-in, shared by every test in the process. A test that replaces it has
// to put the saved pointer back, or later creates get the replacement.
extern void* (*allocateInstance)(size_t);
}

namespace nvenc_test {
namespace {

// GUID has no comparison operator in C++. Its fields (4 + 2 + 2 + 8 bytes) leave no padding, so
// comparing the raw bytes compares exactly the values.
bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Borrowed pointers into one journalled initialise call. The configuration comes from the journal
// entry's own config record, not through the encodeConfig pointer inside the initialise
// parameters.
struct Received {
  const NV_ENC_INITIALIZE_PARAMS* init;
  const NV_ENC_CONFIG* cfg;
};
using Field = std::function<int64_t(const Received&)>;

// One row of the table: what the host sets, what NVENC must receive for it, and what the getter
// must then return. The two checks are independent, so a row can use either alone: an empty field
// skips the first, readId 0 the second.
struct ParameterCase {
  const char* what;
  // Id and value pairs, set in this order after the defaults and before applyParameters.
  std::vector<std::pair<int32_t, int64_t>> set;
  int codec;
  Field field;             // the field NVENC received at initialise (empty: none to check)
  int64_t want;
  int32_t readId;          // 0: no read-back check
  int64_t wantRead;        // kUntouched: the getter writes nothing
};
// Put into the output variable before a read, so a getter that stores nothing can be told from one
// that stores 0 or -1. As wantRead it means the call returns 0 and leaves the variable alone.
constexpr int64_t kUntouched = 0x5A5A5A5A5A5A5A5A;

// encodeCodecConfig is a union, so the accessor has to match the codec of the row: this one with
// codec 7, hevc() with codec 12. The wrong one would read the other codec's bits without any
// error.
const NV_ENC_CONFIG_H264& h264(const Received& r) { return r.cfg->encodeCodecConfig.h264Config; }
const NV_ENC_CONFIG_HEVC& hevc(const Received& r) { return r.cfg->encodeCodecConfig.hevcConfig; }

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParameterCase. It makes a failure show the row's text instead of a dump of the struct's bytes.
void PrintTo(const ParameterCase& c, std::ostream* os) { *os << c.what; }

// PluginTest is already a ::testing::Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class ParameterTable : public PluginTest, public ::testing::WithParamInterface<ParameterCase> {};

// Each row runs on a new instance from SetUp: configure, defaults, the row's own values, apply,
// one frame, then the journal and the getter are compared with the row.
TEST_P(ParameterTable, ReachesNvencAndReadsBack) {
  const ParameterCase& c = GetParam();
  configure(c.codec);
  // The rows that expect profile 3 without setting it rest on this call. Without it the H.264
  // profile at initialise is baseline, as DefaultsAtInitialise checks.
  qarvoVideoEncoder_setDefaults(h, 3, 0);
  for (auto [id, value] : c.set) qarvoVideoEncoder_setParameterValueLong(h, id, value);
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  // applyParameters does not initialise NVENC; the first frame does. Without this frame the
  // journal would hold no nvEncInitializeEncoder record to look at.
  feed(100, 0);
  const SimNvencCall* init = lastCall("nvEncInitializeEncoder");
  ASSERT_NE(init, nullptr);
  ASSERT_EQ(init->status, 0) << c.what;
  Received r{static_cast<const NV_ENC_INITIALIZE_PARAMS*>(init->record), static_cast<const NV_ENC_CONFIG*>(init->config)};
  ASSERT_NE(r.cfg, nullptr);
  // A row that passes nullptr for the field gives an empty std::function, which tests false here.
  // Calling it would throw std::bad_function_call.
  if (c.field) {
    EXPECT_EQ(c.field(r), c.want) << c.what;
  }
  if (c.readId) {
    // The getter returns 0 whether or not it stores a value, so only this starting value shows
    // which of the two happened.
    int64_t read = kUntouched;
    EXPECT_EQ(qarvoVideoEncoder_getParameterValueLong(h, c.readId, &read), 0);
    EXPECT_EQ(read, c.wantRead) << c.what;
  }
}

// Turns an expression over r into a Field. The cast widens unsigned 32-bit fields without a sign:
// an infinite GOP compares as 0xFFFFFFFF, not as -1. The (void)r keeps expressions that do not use
// r free of warnings.
#define F(expr) [](const Received& r) -> int64_t { (void)r; return int64_t(expr); }

// Some rows pack two fields into one number. Slice count 4 wants 304, which is sliceMode 3 * 100 +
// sliceModeData 4; two B-frames want 30, which is frameIntervalP 3 * 10 + weighted prediction 0;
// min QP wants 110, the enable flag 1 * 100 + QP 10. Read-backs follow the width and sign of the
// live field: preset -1 comes back as 0xFFFFFFFF, profile -1 as -1, and AQ strength 0x13 as 3
// because four bits are kept.
INSTANTIATE_TEST_SUITE_P(
    Parameters, ParameterTable,
    ::testing::Values(
        ParameterCase{"preset 0 is P3", {{70000, 0}}, 7, F(sameGuid(r.init->presetGUID, NV_ENC_PRESET_P3_GUID)), 1, 70000, 0},
        ParameterCase{"preset 8 is P3", {{70000, 8}}, 7, F(sameGuid(r.init->presetGUID, NV_ENC_PRESET_P3_GUID)), 1, 70000, 8},
        ParameterCase{"preset -1 is P3", {{70000, -1}}, 7, F(sameGuid(r.init->presetGUID, NV_ENC_PRESET_P3_GUID)), 1, 70000, 0xFFFFFFFF},
        ParameterCase{"preset 7", {{70000, 7}}, 7, F(sameGuid(r.init->presetGUID, NV_ENC_PRESET_P7_GUID)), 1, 70000, 7},
        ParameterCase{"profile 5 is high", {{70001, 5}}, 7, F(sameGuid(r.cfg->profileGUID, NV_ENC_H264_PROFILE_HIGH_GUID)), 1, 70001, 5},
        ParameterCase{"profile 2 is main", {{70001, 2}}, 7, F(sameGuid(r.cfg->profileGUID, NV_ENC_H264_PROFILE_MAIN_GUID)), 1, 70001, 2},
        ParameterCase{"default profile 3 is main", {}, 7, F(sameGuid(r.cfg->profileGUID, NV_ENC_H264_PROFILE_MAIN_GUID)), 1, 70001, 3},
        ParameterCase{"profile -1 autoselects", {{70001, -1}}, 7, F(sameGuid(r.cfg->profileGUID, NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID)), 1, 70001, -1},
        ParameterCase{"H.265 ignores the profile", {{70001, 5}}, 12, F(sameGuid(r.cfg->profileGUID, NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID)), 1, 70001, 3},
        ParameterCase{"level", {{70002, 41}}, 7, F(h264(r).level), 41, 70002, 41},
        ParameterCase{"H.265 level", {{70002, 120}}, 12, F(hevc(r).level), 120, 70002, 120},
        ParameterCase{"rate control", {{70003, 2}}, 7, F(r.cfg->rcParams.rateControlMode), 2, 70003, 2},
        ParameterCase{"average sets the default maximum", {{70004, 5000000}}, 7, F(r.cfg->rcParams.maxBitRate), 5500000, 70004, 5000000},
        ParameterCase{"explicit maximum", {{70004, 5000000}, {70005, 6000000}}, 7, F(r.cfg->rcParams.maxBitRate), 6000000, 70005, 6000000},
        ParameterCase{"explicit maximum is narrowed", {{70005, 0x100000010}}, 7, F(r.cfg->rcParams.maxBitRate), 0x10, 70005, 0x10},
        ParameterCase{"default maximum saturates", {{70004, 0xFFFFFFFF}}, 7, F(r.cfg->rcParams.maxBitRate), 0xFFFFFFFF, 70004, 0xFFFFFFFF},
        ParameterCase{"vbv size", {{70006, 123456}}, 7, F(r.cfg->rcParams.vbvBufferSize), 123456, 70006, 123456},
        ParameterCase{"initial QP flag from bit 0", {{70008, 3}}, 7, F(r.cfg->rcParams.enableInitialRCQP), 1, 70008, 1},
        ParameterCase{"initial QP intra", {{70009, 22}}, 7, F(r.cfg->rcParams.initialRCQP.qpIntra), 22, 70009, 22},
        ParameterCase{"GOP length", {{70012, 60}}, 7, F(r.cfg->gopLength), 60, 70012, 60},
        ParameterCase{"infinite GOP by default", {}, 7, F(r.cfg->gopLength), 0xFFFFFFFF, 70012, 0xFFFFFFFF},
        ParameterCase{"slice count", {{70014, 4}}, 7, F(h264(r).sliceMode * 100 + h264(r).sliceModeData), 304, 70014, 4},
        ParameterCase{"slice mode without data is ignored", {{70047, 1}}, 7, F(h264(r).sliceMode == 3), 0, 0, 0},
        ParameterCase{"negative slice mode writes nothing", {{70047, -1}, {70048, 8}, {70014, 4}}, 7, F(h264(r).sliceModeData == 8 || h264(r).sliceMode == 3), 0, 0, 0},
        ParameterCase{"slice mode 2 hides the count", {{70047, 2}, {70048, 2}}, 7, F(h264(r).sliceMode * 100 + h264(r).sliceModeData), 202, 70014, kUntouched},
        ParameterCase{"H.265 slice count", {{70014, 2}}, 12, F(hevc(r).sliceMode * 100 + hevc(r).sliceModeData), 302, 70048, 2},
        ParameterCase{"frame field mode", {{70015, 2}}, 7, F(r.cfg->frameFieldMode), 2, 70015, 2},
        ParameterCase{"two B-frames", {{70017, 2}}, 7, F(r.cfg->frameIntervalP * 10 + r.init->enableWeightedPrediction), 30, 70017, 2},
        ParameterCase{"negative B-frames", {{70017, -5}}, 7, F(r.cfg->frameIntervalP), 1, 70017, 0},
        ParameterCase{"frameIntervalP replaces B-frames", {{70017, 2}, {70051, 1}}, 7, F(r.cfg->frameIntervalP), 1, 70051, 1},
        ParameterCase{"PTD", {{70018, 1}}, 7, F(r.init->enablePTD), 1, 70018, 1},
        ParameterCase{"byte 70021 keeps its low byte", {{70021, 0x1FF}}, 7, nullptr, 0, 70021, 0xFF},
        ParameterCase{"byte 70021 starts at 1", {}, 7, nullptr, 0, 70021, 1},
        ParameterCase{"min QP", {{70022, 1}, {70023, 10}}, 7, F(r.cfg->rcParams.enableMinQP * 100 + r.cfg->rcParams.minQP.qpIntra), 110, 70023, 10},
        ParameterCase{"max QP inter B", {{70029, 40}}, 7, F(r.cfg->rcParams.maxQP.qpInterB), 40, 70029, 40},
        ParameterCase{"const QP inter P", {{70032, 27}}, 7, F(r.cfg->rcParams.constQP.qpInterP), 27, 70032, 27},
        ParameterCase{"AQ", {{70034, 1}}, 7, F(r.cfg->rcParams.enableAQ), 1, 70034, 1},
        ParameterCase{"zero reorder delay", {{70039, 1}}, 7, F(r.cfg->rcParams.zeroReorderDelay), 1, 70039, 1},
        ParameterCase{"AQ strength keeps 4 bits", {{70042, 0x13}}, 7, F(r.cfg->rcParams.aqStrength), 3, 70042, 3},
        ParameterCase{"target quality keeps 8 bits", {{70043, 0x133}}, 7, F(r.cfg->rcParams.targetQuality), 0x33, 70043, 0x33},
        ParameterCase{"lookahead keeps 16 bits", {{70045, 0x10004}}, 7, F(r.cfg->rcParams.lookaheadDepth), 4, 70045, 4},
        ParameterCase{"reference frames", {{70046, 3}}, 7, F(h264(r).maxNumRefFrames), 3, 70046, 3},
        ParameterCase{"H.265 reference frames", {{70046, 3}}, 12, F(hevc(r).maxNumRefFramesInDPB), 3, 70046, 3},
        ParameterCase{"tuning", {{70049, 2}}, 7, F(r.init->tuningInfo), 2, 70049, 2},
        ParameterCase{"IDR period", {{70052, 30}}, 7, F(h264(r).idrPeriod), 30, 70052, 30},
        ParameterCase{"IDR period 0 by default", {}, 12, F(hevc(r).idrPeriod), 0, 70052, 0},
        ParameterCase{"picture timing SEI", {{70054, 1}}, 7, F(h264(r).outputPictureTimingSEI), 1, 70054, 1},
        ParameterCase{"AUD can be switched off", {{70055, 0}}, 7, F(h264(r).outputAUD), 0, 70055, 0},
        ParameterCase{"AUD on by default", {}, 12, F(hevc(r).outputAUD), 1, 70055, 1},
        ParameterCase{"B-frames as reference clamps to 1", {{70056, 2}}, 7, F(h264(r).useBFramesAsRef), 1, 70056, 1},
        ParameterCase{"B-frames as reference clamps to 0", {{70056, -1}}, 12, F(hevc(r).useBFramesAsRef), 0, 70056, 0},
        ParameterCase{"ids without a field", {{70016, 9}, {70020, 9}, {70030, 9}}, 7, nullptr, 0, 70030, kUntouched}),
    [](const ::testing::TestParamInfo<ParameterCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "preset -1
      // is P3" becomes "preset__1_is_P3". The names must also be unique: two rows whose texts
      // differ only in punctuation would collide.
      std::string n;
      // The cast matters because isalnum is undefined for negative values other than EOF, which a
      // plain char can hold.
      for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

// Unlike the table, this test never calls setDefaults, so it shows what the plug-in chooses when
// the host gives only context, size, rate, bitrate and codec.
TEST_F(PluginTest, DefaultsAtInitialise) {
  configure(7, 64, 32, 30, 2000000);
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  // The duration exists as soon as applyParameters returns, before any frame. At 30 frames per
  // second a frame lasts 33.3 ms and 34 is expected.
  EXPECT_EQ(instance()->reorder->frameDuration(), 34u);
  feed(0, 0);
  const SimNvencCall* init = lastCall("nvEncInitializeEncoder");
  ASSERT_NE(init, nullptr);
  auto* p = static_cast<const NV_ENC_INITIALIZE_PARAMS*>(init->record);
  auto* cfg = static_cast<const NV_ENC_CONFIG*>(init->config);
  EXPECT_TRUE(sameGuid(p->encodeGUID, NV_ENC_CODEC_H264_GUID));
  EXPECT_TRUE(sameGuid(p->presetGUID, NV_ENC_PRESET_P3_GUID));
  EXPECT_TRUE(sameGuid(cfg->profileGUID, NV_ENC_H264_PROFILE_BASELINE_GUID));
  EXPECT_EQ(p->encodeWidth, 64u);
  EXPECT_EQ(p->encodeHeight, 32u);
  EXPECT_EQ(p->frameRateNum, 30u);
  EXPECT_EQ(p->frameRateDen, 1u);
  EXPECT_EQ(cfg->gopLength, 0xFFFFFFFFu);
  EXPECT_EQ(cfg->encodeCodecConfig.h264Config.idrPeriod, 0u);
  EXPECT_EQ(cfg->encodeCodecConfig.h264Config.outputAUD, 1u);
  EXPECT_EQ(cfg->frameFieldMode, 1);
  EXPECT_EQ(cfg->rcParams.rateControlMode, 1);
  EXPECT_EQ(cfg->rcParams.averageBitRate, 2000000u);
  // With no explicit maximum it is 110% of the average: 2000000 gives 2200000.
  EXPECT_EQ(cfg->rcParams.maxBitRate, 2200000u);
  EXPECT_EQ(cfg->frameIntervalP, 1);
  EXPECT_EQ(cfg->encodeCodecConfig.h264Config.useBFramesAsRef, 0);
}

// Checks the fraction given to NVENC and the frame duration given to the reordering. Rates that
// are zero, negative, infinite, not a number or too large are not refused: apply still returns 0
// and 30/1 is used.
TEST_F(PluginTest, FrameRateFractionAndDuration) {
  struct Case {
    double fps;
    uint32_t num, den;
    // The expected values are the milliseconds per frame, rounded to the nearest, plus one: 25 fps
    // gives 40 + 1 = 41, and 60000/1001 gives 16.68, so 17 + 1 = 18.
    uint64_t duration;
  } cases[] = {{29.97, 30000, 1001, 34}, {25, 25, 1, 41}, {59.94, 60000, 1001, 18},
               // unusable rates keep 30/1 and its duration
               {0, 30, 1, 34}, {-25, 30, 1, 34}, {std::numeric_limits<double>::infinity(), 30, 1, 34},
               {std::numeric_limits<double>::quiet_NaN(), 30, 1, 34}, {1e12, 30, 1, 34}};
  for (const Case& c : cases) {
    // Every rate needs an instance of its own, because a second applyParameters on an applied one
    // is refused and would leave the first rate in place.
    PluginVideoHandle e = nullptr;
    ASSERT_EQ(qarvoVideoEncoder_create(&e), 0);
    PluginVideoCUDAContext cc{ctx, nullptr, 0};
    qarvoVideoEncoder_setCUDAContext(e, &cc);
    qarvoVideoEncoder_setFrameSize(e, 64, 32);
    qarvoVideoEncoder_setFrameRate(e, c.fps);
    qarvoVideoEncoder_setCodecAndVersion(e, 7, 0);
    ASSERT_EQ(qarvoVideoEncoder_applyParameters(e), 0);
    auto* inst = static_cast<VideoEncoderNVENCInstance*>(e);
    EXPECT_EQ(inst->initializeParams.frameRateNum, c.num) << c.fps;
    EXPECT_EQ(inst->initializeParams.frameRateDen, c.den) << c.fps;
    EXPECT_EQ(inst->reorder->frameDuration(), c.duration) << c.fps;
    qarvoVideoEncoder_destroy(e);
  }
}

// The double setter does not convert the number. Its 64 bits are stored as an integer and then
// narrowed like any other value, so 2.0 does not become mode 2.
TEST_F(PluginTest, DoubleParametersArriveAsTheirBitPattern) {
  configure();
  qarvoVideoEncoder_setParameterValueDouble(h, 70003, 2.0);  // 0x4000000000000000: low 32 bits 0
  qarvoVideoEncoder_setParameterValueDouble(h, 70012, 1.5);  // 0x3FF8000000000000
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  // Starting at -1 makes the zeros below proof that the getter wrote them. They also differ from
  // the defaults, which are mode 1 and GOP length 0xFFFFFFFF.
  int64_t mode = -1, gop = -1;
  qarvoVideoEncoder_getParameterValueLong(h, 70003, &mode);
  qarvoVideoEncoder_getParameterValueLong(h, 70012, &gop);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(gop, 0);
}

// The values set by id are applied after the plug-in's own forced settings, and 70051 after 70017.
// Moving that pass earlier would let the forced IDR period and AUD win over the host's choice.
TEST_F(PluginTest, TablePassRunsLast) {
  configure();
  qarvoVideoEncoder_setParameterValueLong(h, 70052, 25);  // replaces the forced IDR period 0
  qarvoVideoEncoder_setParameterValueLong(h, 70055, 0);   // replaces the forced AUD
  qarvoVideoEncoder_setParameterValueLong(h, 70017, 3);
  qarvoVideoEncoder_setParameterValueLong(h, 70051, 2);   // replaces what 70017 gave
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  // No frame is fed, so nothing has reached NVENC yet. The instance's own records are read instead
  // of the journal.
  const NV_ENC_CONFIG& cfg = instance()->encodeConfig;
  EXPECT_EQ(cfg.encodeCodecConfig.h264Config.idrPeriod, 25u);
  EXPECT_EQ(cfg.encodeCodecConfig.h264Config.outputAUD, 0u);
  // 70017 = 3 alone would give 3 + 1 = 4; 70051 then overwrites it with 2.
  EXPECT_EQ(cfg.frameIntervalP, 2);
  EXPECT_EQ(instance()->initializeParams.enableWeightedPrediction, 0u);
}

// Unknown ids are not an error for the setter and the getter, which both return 0. Only the result
// of getParameterValueType tells them apart: 0 for an id outside the table, 1 for one inside.
TEST_F(PluginTest, IdsOutsideTheTable) {
  for (int32_t id : {69999, 70057, 0, -1}) {
    // Starts at a value other than 0, so the expectation below shows that the type is written even
    // for an unknown id.
    int32_t type = 7;
    EXPECT_EQ(qarvoVideoEncoder_getParameterValueType(h, id, &type), 0) << id;
    EXPECT_EQ(type, 0);
    EXPECT_EQ(qarvoVideoEncoder_setParameterValueLong(h, id, 5), 0);
    int64_t v = kUntouched;
    EXPECT_EQ(qarvoVideoEncoder_getParameterValueLong(h, id, &v), 0);
    EXPECT_EQ(v, kUntouched);
  }
  // Both ends of the range, and 70030, which is inside it but has no field: its type query still
  // answers 1, although reading its value stores nothing.
  for (int32_t id : {70000, 70030, 70056}) {
    int32_t type = 7;
    EXPECT_EQ(qarvoVideoEncoder_getParameterValueType(h, id, &type), 1) << id;
    EXPECT_EQ(type, 0);
    // The type pointer is optional; with null only the result is given.
    EXPECT_EQ(qarvoVideoEncoder_getParameterValueType(h, id, nullptr), 1) << id;
  }
  // Before applyParameters the live records hold zeros.
  int64_t v = -1;
  qarvoVideoEncoder_getParameterValueLong(h, 70004, &v);
  EXPECT_EQ(v, 0);
}

// The getter reads the live records, not the values waiting to be applied. After apply a new value
// is stored but changes nothing the getter shows, so the mode stays at its default of 1.
TEST_F(PluginTest, SettersAfterApplyOnlyStore) {
  configure();
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  qarvoVideoEncoder_setParameterValueLong(h, 70003, 2);
  int64_t mode = -1;
  qarvoVideoEncoder_getParameterValueLong(h, 70003, &mode);
  EXPECT_EQ(mode, 1);
}

// ---------------------------------------------------------------- version gate

TEST_F(PluginTest, VersionGate) {
  // The driver version is packed in one byte, major in the high four bits and minor in the low
  // four: 0xC1 is 12.1 and 0xB1 is 11.1. Equal or newer than 12.0 passes.
  struct Case {
    uint32_t driver;
    int result;
    const char* line;
  } cases[] = {
      {0xC1, 0, "INFO: VideoEncoderH26XNVENC12Plugin.getVersion: targetVersion:12.0 driverVersion:12.1\n"},
      {0xC0, 0, "INFO: VideoEncoderH26XNVENC12Plugin.getVersion: targetVersion:12.0 driverVersion:12.0\n"},
      {0xB1, -1, "INFO: VideoEncoderH26XNVENC12Plugin.getVersion: targetVersion:12.0 driverVersion:11.1\n"},
  };
  for (const Case& c : cases) {
    simnvenc_set_max_version(c.driver);
    uint32_t major = 0, minor = 0;
    ::testing::internal::CaptureStdout();
    // The version can be asked for without an instance, so the handle is null here.
    EXPECT_EQ(qarvoVideoEncoder_getVersion(nullptr, 0, &major, &minor), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    // Major and minor are checked for the refused driver too: they are filled in even when the
    // result is -1.
    EXPECT_EQ(major, (c.driver >> 4) & 15);
    EXPECT_EQ(minor, c.driver & 15);
  }
}

// A driver that is too old makes applyParameters log and return 0, not fail. The host sees
// success, so later frames must be taken without an encoder and give no output.
TEST_F(PluginTest, OldDriverCreatesNoEncoder) {
  simnvenc_set_max_version(0xB1);
  configure();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "INFO: VideoEncoderH26XNVENC12Plugin.applyParameters: targetVersion:12.0 driverVersion:11.1\n"
            "ERROR: VideoEncoderH26XNVENC12Plugin.applyParameters: Bad version: targetVersion:12.0 driverVersion:11.1\n");
  EXPECT_EQ(instance()->encoder, nullptr);
  feed(0, 0);
  EXPECT_TRUE(host.all.empty());
  // The version is checked before any session is opened, so there is nothing to close on this
  // path.
  EXPECT_EQ(simnvenc_journal_count("nvEncOpenEncodeSessionEx"), 0u);
}

TEST_F(PluginTest, FailingVersionQueryThrowsFromTheExport) {
  // One arming has to serve both halves of this test, so the last argument is 1. Where it is 0 in
  // the other tests, the call fails once and works again afterwards.
  simnvenc_fail_call("NvEncodeAPIGetMaxSupportedVersion", 1, NV_ENC_ERR_INVALID_PTR, 1);
  // A try block instead of EXPECT_THROW, because the error code and the text are checked as well.
  // FAIL() ends the test if nothing is thrown.
  try {
    uint32_t a, b;
    qarvoVideoEncoder_getVersion(nullptr, 0, &a, &b);
    FAIL() << "no exception";
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_INVALID_PTR);
    // The text carries the position of the failing call in the plug-in's source, so moving that
    // code changes what is expected here and in the second half below.
    EXPECT_STREQ(e.what(),
                 "qarvoVideoEncoder_getVersion : NvEncodeAPIGetMaxSupportedVersion(&version) returned error 6 at "
                 "VideoEncoderH26XNVENC12Plugin.cpp:145\n");
  }
  configure();
  try {
    qarvoVideoEncoder_applyParameters(h);
    FAIL() << "no exception";
  } catch (const NVENCException& e) {
    EXPECT_STREQ(e.what(),
                 "qarvoVideoEncoder_applyParameters : NvEncodeAPIGetMaxSupportedVersion(&version) returned error 6 "
                 "at VideoEncoderH26XNVENC12Plugin.cpp:424\n");
  }
  EXPECT_EQ(instance()->encoder, nullptr);
}

// Only the size is set, so the context is still missing at apply. As with an old driver this is
// logged and reported as 0, and no encoder is made.
TEST_F(PluginTest, NoContextNoEncoder) {
  qarvoVideoEncoder_setFrameSize(h, 64, 32);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR: VideoEncoderH26XNVENC12Plugin.applyParameters: No context\n");
  EXPECT_EQ(instance()->encoder, nullptr);
}

TEST_F(PluginTest, FailedDefaultConfigurationLeavesNoEncoderAndCanBeAppliedAgain) {
  configure();
  simnvenc_set_empty_slot("nvEncGetEncodePresetConfigEx");  // NVENC cannot give a default configuration
  // The default configuration is fetched during applyParameters, so this failure comes out of
  // apply itself and not out of the first frame.
  EXPECT_THROW(qarvoVideoEncoder_applyParameters(h), NVENCException);
  EXPECT_EQ(instance()->encoder, nullptr);
  SimNvencCounters c{};
  simnvenc_counters(&c);
  EXPECT_EQ(c.sessions, 0);  // the session opened for the configuration is closed again
  SimCudaCounters cc{};
  simcuda_counters(&cc);
  EXPECT_EQ(cc.stackDepth, 0);
  // A later apply on a working driver builds the encoder and encodes.
  simnvenc_reset();
  // The reset before this line also drops the backend choice, so it is made again as in SetUp.
  simnvenc_set_backend(SIM_NVENC_BACKEND_SYNTHETIC);
  // The same handle is applied again. A failed apply must not count as applied, or this call would
  // be refused like the one in SecondApplyKeepsTheFirstEncoder.
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  ASSERT_NE(instance()->encoder, nullptr);
  for (int i = 0; i < 6; ++i) feed(i * 33, i);
  // Output runs three frames behind input, so six frames give three packets. The other packet
  // counts in these tests follow the same rule.
  EXPECT_EQ(host.all.size(), 3u);
}

// A repeated apply is logged and ignored with result 0. Building a second encoder would open a
// second session and lose the one already in use.
TEST_F(PluginTest, SecondApplyKeepsTheFirstEncoder) {
  configure();
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  NvEncoderCuda* first = instance()->encoder;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR: VideoEncoderH26XNVENC12Plugin.applyParameters: Already applied\n");
  EXPECT_EQ(instance()->encoder, first);
  EXPECT_EQ(simnvenc_journal_count("nvEncOpenEncodeSessionEx"), 1u);
}

TEST_F(PluginTest, RefusedStreamsOnlyWarn) {
  configure();
  // Creating a stream needs a current context, and the shared one is kept popped. It is popped
  // again below because TearDown expects an empty context stack.
  ASSERT_EQ(cuCtxPushCurrent(ctx), CUDA_SUCCESS);
  CUstream stream = nullptr;
  ASSERT_EQ(cuStreamCreate(&stream, 0), CUDA_SUCCESS);
  CUcontext popped = nullptr;
  cuCtxPopCurrent(&popped);
  PluginVideoCUDAContext c{ctx, stream, 7};
  qarvoVideoEncoder_setCUDAContext(h, &c);
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  // The streams are handed to NVENC while the first frame sets the encoder up, so arming the
  // failure after apply is early enough.
  simnvenc_fail_call("nvEncSetIOCudaStreams", 1, NV_ENC_ERR_INVALID_PARAM, 0);
  ::testing::internal::CaptureStdout();
  feed(0, 0);
  const std::string log = ::testing::internal::GetCapturedStdout();
  // rfind with position 0 looks only at the start of the string, so this checks the beginning of
  // the log and leaves the error text after it open.
  EXPECT_EQ(log.rfind("*********** WARN: SetIOCudaStreams: ", 0), 0u) << log;
  for (int i = 1; i < 6; ++i) feed(i * 33, i);
  // All six frames count, the first included: the refusal cost neither the set-up nor a frame.
  EXPECT_EQ(host.all.size(), 3u);
  // The encoder was given the stream, so it goes first and the stream after it. Clearing h keeps
  // TearDown from destroying the instance a second time.
  qarvoVideoEncoder_destroy(h);
  h = nullptr;
  cuCtxPushCurrent(ctx);
  cuStreamDestroy(stream);
  cuCtxPopCurrent(&popped);
}

// ---------------------------------------------------------------- frames

TEST_F(PluginTest, WhatTheFrameRecordAsksFor) {
  configure();
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  Picture p = makePicture(64, 32, 0);
  std::vector<uint8_t> f = hostFrame(p, 64);
  PluginVideoEncoderInput in{};
  in.stride = 64;
  in.width = 64;
  in.height = 32;
  in.pts = 700;
  // The flag and a device pointer are both given, but in.data stays null. Such a frame is dropped
  // with result 0, and neither a picture nor a timestamp may be queued for it.
  in.flags = PLUGIN_VIDEO_ENCODER_INPUT_FLAG_GPU;
  in.devicePtr = 0x1000;  // never looked at: the host pointer is null
  in.deviceWidth = 64;
  in.deviceHeight = 32;
  host.reset();
  EXPECT_EQ(qarvoVideoEncoder_addFrame3(h, &in, &host.out), 0);
  EXPECT_EQ(simnvenc_journal_count("nvEncEncodePicture"), 0u);
  // A timestamp left here would have no packet to go with and would shift the pairing of every
  // later one.
  EXPECT_TRUE(instance()->timestamps->queue.empty());
  EXPECT_EQ(simnvenc_journal_count("nvEncInitializeEncoder"), 1u);  // the set-up still ran

  // The GPU flag without a device pointer takes the host frame; a key-frame
  // request other than 1 asks for nothing.
  in.data = f.data();
  in.devicePtr = 0;
  struct Case {
    uint32_t keyFrame;
    uint32_t flags;
  } cases[] = {{0, 0}, {2, 0}, {1, NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS}, {0xFFFFFFFF, 0}};
  // Only the exact value 1 asks for a key frame; 2 and 0xFFFFFFFF do not, so the field is not
  // treated as a plain true or false.
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    in.keyFrame = cases[i].keyFrame;
    in.pts = 1000 + i * 40;
    host.reset();
    EXPECT_EQ(qarvoVideoEncoder_addFrame3(h, &in, &host.out), 0);
    host.collect();
    const SimNvencCall* c = lastCall("nvEncEncodePicture");
    ASSERT_NE(c, nullptr);
    auto* pic = static_cast<const NV_ENC_PIC_PARAMS*>(c->record);
    EXPECT_EQ(pic->encodePicFlags, cases[i].flags) << "request " << cases[i].keyFrame;
    // Indexes start at 0 here, which shows that the dropped frame before the loop did not use one
    // up. The count of 4 after the loop says the same.
    EXPECT_EQ(pic->frameIdx, i);
    EXPECT_EQ(pic->inputTimeStamp, uint64_t(in.pts));
  }
  EXPECT_EQ(instance()->framesSubmitted, 4u);
}

// ---------------------------------------------------------------- life cycle

TEST_F(PluginTest, CreateAndDestroyLogLines) {
  // The fixture's own instance was created before the capture began, so a second one is needed to
  // see the create line.
  PluginVideoHandle e = nullptr;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(qarvoVideoEncoder_create(&e), 0);
  EXPECT_EQ(qarvoVideoEncoder_setGPUID(e, 3), 0);
  EXPECT_EQ(qarvoVideoEncoder_setCodecAndVersion(e, 12, 1), 0);
  EXPECT_EQ(qarvoVideoEncoder_destroy(e), 0);
  // Destroying null is allowed and returns 0, unlike the other exports that take a handle, which
  // answer -1. It also logs, which is why the destroy line is expected twice.
  EXPECT_EQ(qarvoVideoEncoder_destroy(nullptr), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "INFO: VideoEncoderH26XNVENC12Plugin.create\n"
            "INFO: VideoEncoderH26XNVENC12Plugin.setGPUID: 3\n"
            "INFO: VideoEncoderH26XNVENC12Plugin.setCodecAndVersion: codec:12 codecVersion:1\n"
            "INFO: VideoEncoderH26XNVENC12Plugin.destroy\n"
            "INFO: VideoEncoderH26XNVENC12Plugin.destroy\n");
}

TEST_F(PluginTest, DestroyInEveryState) {
  // The order matters: the steps below compare with >=, so each stage does everything the earlier
  // ones do. FailedSetUp comes last to run the frames of Running with a failure armed.
  enum Stage { Created, Configured, Applied, Running, FailedSetUp };
  for (Stage stage : {Created, Configured, Applied, Running, FailedSetUp}) {
    PluginVideoHandle e = nullptr;
    ASSERT_EQ(qarvoVideoEncoder_create(&e), 0);
    if (stage >= Configured) {
      PluginVideoCUDAContext cc{ctx, nullptr, 0};
      qarvoVideoEncoder_setCUDAContext(e, &cc);
      qarvoVideoEncoder_setFrameSize(e, 64, 32);
      qarvoVideoEncoder_setCodecAndVersion(e, 7, 0);
    }
    if (stage >= Applied) {
      ASSERT_EQ(qarvoVideoEncoder_applyParameters(e), 0);
    }
    // Armed after apply, because NVENC is initialised by the first frame. Only that frame fails;
    // the later ones set up again.
    if (stage == FailedSetUp) simnvenc_fail_call("nvEncInitializeEncoder", 1, NV_ENC_ERR_INVALID_PARAM, 0);
    if (stage >= Running) {
      Picture p = makePicture(64, 32, 0);
      auto f = hostFrame(p, 64);
      PluginVideoEncoderInput in{};
      in.data = f.data();
      in.stride = 64;
      in.width = 64;
      in.height = 32;
      PluginVideoEncoderOutput out{};
      out.capacity = 20;
      for (int i = 0; i < 6; ++i) {
        in.pts = i * 33;
        try {
          qarvoVideoEncoder_addFrame3(e, &in, &out);
        } catch (const NVENCException&) {
          // An exception is accepted in the failing stage only; in Running it fails the test.
          EXPECT_EQ(stage, FailedSetUp);
        }
      }
      for (uint32_t i = 0; i < out.count; ++i) std::free(out.frames[i].data);
    }
    EXPECT_EQ(qarvoVideoEncoder_destroy(e), 0);
    SimNvencCounters c{};
    simnvenc_counters(&c);
    EXPECT_EQ(c.sessions, 0) << stage;
    SimCudaCounters cc{};
    simcuda_counters(&cc);
    EXPECT_EQ(cc.allocations, 0) << stage;
    EXPECT_EQ(cc.stackDepth, 0) << stage;
    // Keeps a failure that was armed but not used from reaching the next stage.
    simnvenc_clear_failures();
  }
}

TEST_F(PluginTest, CreateWithoutMemoryStoresNull) {
  auto saved = nvenc_plugin_detail::allocateInstance;
  nvenc_plugin_detail::allocateInstance = [](size_t) -> void* { return nullptr; };
  // Starts as a non-null value, so the null seen below must have been stored by the failed create.
  PluginVideoHandle e = reinterpret_cast<PluginVideoHandle>(0x1);
  const int result = qarvoVideoEncoder_create(&e);
  // Restored before anything is checked, so a failing expectation cannot leave the replacement in
  // place for later tests.
  nvenc_plugin_detail::allocateInstance = saved;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(e, nullptr);
  // Every export refuses the null handle instead of dereferencing it.
  PluginVideoCUDAContext cc{ctx, nullptr, 0};
  int64_t v = 0;
  EXPECT_EQ(qarvoVideoEncoder_setAllocator(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qarvoVideoEncoder_setAllocator2(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qarvoVideoEncoder_setCUDAContext(nullptr, &cc), -1);
  EXPECT_EQ(qarvoVideoEncoder_setFrameSize(nullptr, 1, 1), -1);
  EXPECT_EQ(qarvoVideoEncoder_setFrameRate(nullptr, 30), -1);
  EXPECT_EQ(qarvoVideoEncoder_setBitrate(nullptr, 1), -1);
  EXPECT_EQ(qarvoVideoEncoder_updateBitrate(nullptr, 1), -1);
  EXPECT_EQ(qarvoVideoEncoder_setDefaults(nullptr, 1, 1), -1);
  EXPECT_EQ(qarvoVideoEncoder_setParameterValueLong(nullptr, 70000, 1), -1);
  EXPECT_EQ(qarvoVideoEncoder_setParameterValueDouble(nullptr, 70000, 1), -1);
  EXPECT_EQ(qarvoVideoEncoder_getParameterValueLong(nullptr, 70000, &v), -1);
  EXPECT_EQ(qarvoVideoEncoder_getParameterValueType(nullptr, 70000, nullptr), -1);
  EXPECT_EQ(qarvoVideoEncoder_applyParameters(nullptr), -1);
  // With all three pointers null the handle has to be refused before the input or the output is
  // looked at.
  EXPECT_EQ(qarvoVideoEncoder_addFrame3(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qarvoVideoEncoder_create(nullptr), -1);
}

// ---------------------------------------------------------------- bitrate

TEST_F(PluginTest, UpdateBitrateBeforeApplyChangesTheDefault) {
  configure();
  qarvoVideoEncoder_updateBitrate(h, 3000000);
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  int64_t avg = 0;
  qarvoVideoEncoder_getParameterValueLong(h, 70004, &avg);
  EXPECT_EQ(avg, 3000000);
  // Between apply and the first frame it is only stored.
  qarvoVideoEncoder_updateBitrate(h, 1000000);
  qarvoVideoEncoder_getParameterValueLong(h, 70004, &avg);
  EXPECT_EQ(avg, 3000000);
  // NVENC is not initialised until a frame arrives, so there is nothing to reconfigure yet.
  EXPECT_EQ(simnvenc_journal_count("nvEncReconfigureEncoder"), 0u);
}

TEST_F(PluginTest, UpdateBitrateAfterTheFirstFrameReconfigures) {
  configure();
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  feed(0, 0);
  struct Case {
    // The maximum follows the new average: 110% of 4000000 is 4400000. For 4294967295 it would
    // pass 32 bits and is held at the same value. The log prints both as signed numbers, hence the
    // -1.
    uint32_t bitrate, max;
    const char* line;
  } cases[] = {
      {4000000, 4400000, "INFO: VideoEncoderH26XNVENC12Plugin.updateBitrate: averageBitRate:4000000 maxBitRate:4400000\n"},
      // 110% of the largest value saturates instead of wrapping below the average
      {4294967295u, 4294967295u, "INFO: VideoEncoderH26XNVENC12Plugin.updateBitrate: averageBitRate:-1 maxBitRate:-1\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(qarvoVideoEncoder_updateBitrate(h, c.bitrate), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    // The journal is searched from its end, so this is the call made in this round and not the one
    // before.
    const SimNvencCall* r = lastCall("nvEncReconfigureEncoder");
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->config, nullptr);
    auto* cfg = static_cast<const NV_ENC_CONFIG*>(r->config);
    EXPECT_EQ(cfg->rcParams.averageBitRate, c.bitrate);
    EXPECT_EQ(cfg->rcParams.maxBitRate, c.max);
    auto* rp = static_cast<const NV_ENC_RECONFIGURE_PARAMS*>(r->record);
    // A rate change must not restart the stream: no encoder reset and no forced IDR.
    EXPECT_EQ(rp->resetEncoder, 0u);
    EXPECT_EQ(rp->forceIDR, 0u);
  }
}

// The new rates may be kept only once NVENC has accepted them. Otherwise the getter would report
// rates the encoder does not run at.
TEST_F(PluginTest, FailedReconfigureKeepsTheOldRates) {
  configure();
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  feed(0, 0);
  simnvenc_fail_call("nvEncReconfigureEncoder", 1, NV_ENC_ERR_INVALID_PARAM, 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(qarvoVideoEncoder_updateBitrate(h, 9000000), -1);  // no exception reaches the host
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.rfind("ERROR: VideoEncoderH26XNVENC12Plugin.updateBitrate: ", 0), 0u) << log;
  int64_t avg = 0, max = 0;
  qarvoVideoEncoder_getParameterValueLong(h, 70004, &avg);
  qarvoVideoEncoder_getParameterValueLong(h, 70005, &max);
  EXPECT_EQ(avg, 2000000);
  EXPECT_EQ(max, 2200000);
  // The bitrate stored for the host's setting must be unchanged too, not just the live
  // configuration.
  EXPECT_EQ(instance()->bitrate, 2000000u);
}

// ---------------------------------------------------------------- failure paths

TEST_F(PluginTest, HalfBuiltSetUpIsTornDownAndRetriedClean) {
  configure();
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  // The second bitstream buffer fails: NVENC is initialised, the ring half built.
  simnvenc_fail_call("nvEncCreateBitstreamBuffer", 2, NV_ENC_ERR_OUT_OF_MEMORY, 0);
  // The exception leaves feed before host.collect, so the failed frame adds nothing to host.all.
  EXPECT_THROW(feed(0, 0), NVENCException);
  SimNvencCounters c{};
  simnvenc_counters(&c);
  // The half-built set-up has to be undone completely. A bitstream buffer or an initialised
  // session left over would be counted twice or misused when the next frame starts again.
  EXPECT_EQ(c.initialized, 0);
  EXPECT_EQ(c.bitstreamBuffers, 0);
  SimCudaCounters cc{};
  simcuda_counters(&cc);
  EXPECT_EQ(cc.stackDepth, 0);
  // The next frame sets up again from scratch and encodes.
  for (int i = 1; i < 8; ++i) feed(i * 33, i);
  simnvenc_counters(&c);
  EXPECT_EQ(c.initialized, 1);
  EXPECT_EQ(c.bitstreamBuffers, 4);
  EXPECT_EQ(c.misuse, 0);
  // Seven frames are accepted after the failed one, and with three still inside the encoder four
  // packets are out.
  EXPECT_EQ(host.all.size(), 4u);
}

// Here the failure comes before any buffer exists. The failed frame is not kept for later: five
// accepted frames give two packets.
TEST_F(PluginTest, SetUpFailingBeforeInitialiseRetries) {
  configure();
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  simnvenc_fail_call("nvEncInitializeEncoder", 1, NV_ENC_ERR_INVALID_PARAM, 0);
  EXPECT_THROW(feed(0, 0), NVENCException);
  for (int i = 1; i < 6; ++i) feed(i * 33, i);
  EXPECT_EQ(host.all.size(), 2u);
}

// The timestamp is queued for a picture that NVENC then refuses, so it must be taken out again. If
// 1099 stayed, the packet of 1132 would be paired with it and every later offset would be wrong.
TEST_F(PluginTest, RefusedSubmissionGivesItsTimestampBack) {
  configure();
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  for (int i = 0; i < 3; ++i) feed(1000 + i * 33, i);
  simnvenc_fail_call("nvEncEncodePicture", 1, NV_ENC_ERR_GENERIC, 0);
  EXPECT_THROW(feed(1099, 3), NVENCException);
  for (int i = 4; i < 12; ++i) feed(1000 + i * 33, i);
  ASSERT_GE(host.all.size(), 6u);
  for (auto& f : host.all) EXPECT_EQ(f.ptsOffset, 0) << "dts " << f.dts;  // no B-frames: DTS is the PTS
}

TEST_F(PluginTest, FailedCopyPopsTheContextAndQueuesNothing) {
  configure();
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  for (int i = 0; i < 4; ++i) feed(i * 50, i);
  // Fails the copy of the host frame into the input buffer, a step made with the CUDA context
  // pushed and before the picture is submitted.
  simcuda_fail_call("cuMemcpy2D_v2", 1, CUDA_ERROR_INVALID_VALUE, 0);
  EXPECT_THROW(feed(4 * 50, 4), NVENCException);
  SimCudaCounters cc{};
  simcuda_counters(&cc);
  // The exception must pass through the pop, or the host's thread would be left with the plug-in's
  // context current.
  EXPECT_EQ(cc.stackDepth, 0);
  for (int i = 5; i < 10; ++i) feed(i * 50, i);
  // Four frames before the failure and five after it are accepted: nine, less the three still
  // inside.
  ASSERT_EQ(host.all.size(), 6u);
  for (auto& f : host.all) EXPECT_EQ(f.ptsOffset, 0) << "dts " << f.dts;
}

// Here the picture was accepted and its packet is lost on the way out, so its timestamp has to go
// with it. Left in the queue, it would be given to the next packet.
TEST_F(PluginTest, LostPacketsTakeTheirTimestampsAlong) {
  configure();
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  for (int i = 0; i < 5; ++i) feed(i * 40, i);
  // The unlock fails after the packet was read: the packet is lost with the exception.
  simnvenc_fail_call("nvEncUnlockBitstream", 1, NV_ENC_ERR_GENERIC, 0);
  EXPECT_THROW(feed(5 * 40, 5), NVENCException);
  // The failed feed threw before collecting, so this is the number of packets from before the
  // loss. The loop below checks only those that came after it.
  const size_t before = host.all.size();
  for (int i = 6; i < 14; ++i) feed(i * 40, i);
  ASSERT_GT(host.all.size(), before);
  for (size_t i = before; i < host.all.size(); ++i) EXPECT_EQ(host.all[i].ptsOffset, 0) << "dts " << host.all[i].dts;
}

// A setFrameSize after applyParameters only stores its value: frames are
// checked against the size the encoder was applied with, in both directions.
TEST_F(PluginTest, LateFrameSizeLeavesTheAppliedSize) {
  // The applied size, which the later setFrameSize calls must not change.
  configure(7, 64, 32);
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  feed(0, 0);
  ASSERT_EQ(simnvenc_journal_count("nvEncEncodePicture"), 1u);

  // Smaller: frames of the applied size are still taken.
  qarvoVideoEncoder_setFrameSize(h, 32, 16);
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(feed(40, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(simnvenc_journal_count("nvEncEncodePicture"), 2u);

  // Larger: a frame bigger than the input buffers is refused with the error
  // line, before any copy; nothing leaves addFrame3.
  qarvoVideoEncoder_setFrameSize(h, 128, 64);
  // feed builds its frames from these two fixture members, not from the plug-in's size, so they
  // are changed to make a frame that is really 128x64.
  width = 128;
  height = 64;
  // Both the plain and the asynchronous copy are counted, so the check holds whichever of them the
  // plug-in uses for a host frame.
  const uint64_t copies = simcuda_call_count("cuMemcpy2D_v2") + simcuda_call_count("cuMemcpy2DAsync_v2");
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(feed(80, 2));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ERROR: VideoEncoderH26XNVENC12Plugin.addFrame3: Unsupported host frame: width:128 height:64 stride:128 "
            "encoder:64x32\n");
  EXPECT_EQ(simnvenc_journal_count("nvEncEncodePicture"), 2u);
  EXPECT_EQ(simcuda_call_count("cuMemcpy2D_v2") + simcuda_call_count("cuMemcpy2DAsync_v2"), copies);

  // And the encoder goes on with frames of its size.
  width = 64;
  height = 32;
  feed(120, 3);
  EXPECT_EQ(simnvenc_journal_count("nvEncEncodePicture"), 3u);
}

// 70017 is a count of B-frames from the host: any 64-bit value gives a
// frameIntervalP inside its 32-bit field, computed without overflow.
TEST_F(PluginTest, BFrameCountIsKeptInsideFrameIntervalP) {
  // The largest frameIntervalP. The field is the count plus one, so a count equal to this limit
  // already has to be clamped.
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  struct Case {
    int64_t n;
    int32_t frameIntervalP;
    uint32_t weightedPrediction;  // cleared by a positive count
  } cases[] = {
      {std::numeric_limits<int64_t>::max(), int32_t(kMax32), 0},
      {kMax32, int32_t(kMax32), 0},
      {kMax32 - 1, int32_t(kMax32), 0},
      {kMax32 - 2, int32_t(kMax32 - 1), 0},
      {4, 5, 0},
      {0, 1, 1},
      {std::numeric_limits<int64_t>::min(), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    VideoEncoderNVENCInstance* inst = instance();
    // Set to 1 for each case, so a 0 afterwards shows that a positive count cleared it and a 1
    // that other counts left it alone.
    inst->initializeParams.enableWeightedPrediction = 1;
    ASSERT_EQ(qarvoVideoEncoder_setParameterValueLong(h, 70017, c.n), 0);
    // The step is called directly, without context, apply or frames. That is why one instance can
    // serve all cases, with each stored count replacing the one before.
    applyParameters_BFrames(inst);
    // Negative counts are taken as 0 and give 1; 4 gives 5; 2147483646 gives exactly 2147483647,
    // and anything larger stays there. Adding one to the largest 64-bit value before clamping
    // would overflow.
    EXPECT_EQ(inst->encodeConfig.frameIntervalP, c.frameIntervalP);
    EXPECT_EQ(inst->initializeParams.enableWeightedPrediction, c.weightedPrediction);
    int64_t read = 0;
    qarvoVideoEncoder_getParameterValueLong(h, 70017, &read);
    // The getter derives the count from the live frameIntervalP, so a clamped value does not come
    // back as it was set: the largest 64-bit count reads 2147483646.
    EXPECT_EQ(read, int64_t{c.frameIntervalP} - 1);
  }
}

}  // namespace
}  // namespace nvenc_test
