// What the encoder library decides before it touches the card: the checks
// and adjustments of the parameters, the settings text for H.264 and HEVC,
// the key-frame test and the decode timestamps.
#include <gtest/gtest.h>

#include <ostream>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "enc_test_support.h"

namespace {

// A context holding the record, with a quiet logger that keeps its history.
struct context {
  explicit context(const xvcu_encode_param& p, log_severity level = info) {
    // Assigning through the base reference replaces only the parameter part of the context; its
    // other members keep their initial values.
    static_cast<xvcu_encode_param&>(ctx) = p;
    ctx.logger = xvcu_logger(false, false, 64, level, false, false);
    // The codec follows from the profile alone, which relies on the HEVC profiles being numbered
    // from hevc_main upwards. A test must therefore set the profile before it builds the context.
    ctx.codec_id = p.profile >= hevc_main ? hevc_codec : h264_codec;
  }
  mpsoc_vcu_enc_ctx_1 ctx;
};

// ---- settings text

const char* k_h264_golden =
    "[INPUT]\n"
    "Width = 1920\n"
    "Height = 1080\n"
    "[RATE_CONTROL]\n"
    "RateCtrlMode = CBR\n"
    "FrameRate = 30000/1001\n"
    "BitRate = 5000\n"
    "MaxBitRate = 7500\n"
    "SliceQP = AUTO\n"
    "MaxQP = 51\n"
    "MinQP = 20\n"
    "CPBSize = 2.000000\n"
    "InitialDelay = 1.000000\n"
    "[GOP]\n"
    "GopCtrlMode = DEFAULT_GOP\n"
    "Gop.GdrMode = DISABLE\n"
    "Gop.Length = 120\n"
    "Gop.NumB = 2\n"
    "Gop.FreqIDR = 120\n"
    "[SETTINGS]\n"
    "Profile = AVC_HIGH\n"
    "Level = 4.1\n"
    "ChromaMode = CHROMA_4_2_0\n"
    "BitDepth = 8\n"
    "NumSlices = 1\n"
    "QPCtrlMode = LOAD_QP | RELATIVE_QP\n"
    "SliceSize = 0\n"
    "EnableFillerData = DISABLE\n"
    "AspectRatio = ASPECT_RATIO_AUTO\n"
    "ColourDescription = COLOUR_DESC_BT_709\n"
    "ScalingList = FLAT\n"
    "EntropyMode = MODE_CABAC\n"
    "LoopFilter = ENABLE\n"
    "ConstrainedIntraPred = DISABLE\n"
    "LambdaCtrlMode = DEFAULT_LDA\n"
    "CacheLevel2 = ENABLE\n"
    "NumCore = 0\n";

// The record behind the golden text. Rates are given in bits per second and printed in thousands,
// so 5000000 becomes "BitRate = 5000" and 7500000 becomes "MaxBitRate = 7500". Fields not set here
// come from valid_param, such as slice_qp -1, which prints as AUTO. Changing a value here means
// changing the golden text with it.
xvcu_encode_param golden_param() {
  xvcu_encode_param p = enc_test::valid_param(false, 1920, 1080);
  p.framerate = {30000, 1001};
  p.bit_rate = 5000000;
  p.max_bitrate = 7500000;
  p.min_qp = 20;
  p.gop_size = 120;
  p.b_frames = 2;
  p.periodicity_idr = 120;
  p.profile = h264_high;
  p.level = h264_level_4_1;
  p.qp_mode = 2;
  p.colorspace = bt_709;
  return p;
}

TEST(EncSettingsText, H264Golden) {
  context c(golden_param());
  fill_options_file_h264(&c.ctx);
  // The whole text is compared, so the order of the sections, the spacing and the final newline
  // are all part of what is fixed.
  EXPECT_STREQ(c.ctx.enc_options, k_h264_golden);
}

// The expected text is the H.264 one with three replacements, so the test states only where the
// two codecs differ and a change to a shared line needs one edit.
TEST(EncSettingsText, HevcGoldenHasTierAndDependentSliceAndNoEntropy) {
  xvcu_encode_param p = golden_param();
  p.profile = hevc_main_10;
  p.level = hevc_level_5_1;
  p.tier = 1;
  p.dependent_slice = 1;
  // In the H.264 text this value would print MODE_CAVLC; here the line has to be missing
  // altogether.
  p.entropy_mode = 0;
  context c(p);
  fill_options_file_hevc(&c.ctx);
  std::string expected = k_h264_golden;
  // Changes the first occurrence only. If the wanted piece is not in the text, the ASSERT records
  // the failure and leaves just this lambda, so the test goes on to the final comparison with that
  // piece unreplaced.
  auto replace = [&](const std::string& from, const std::string& to) {
    size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace("Profile = AVC_HIGH\nLevel = 4.1\n", "Profile = HEVC_MAIN10\nLevel = 5.1\nTier = HIGH_TIER\n");
  replace("SliceSize = 0\n", "SliceSize = 0\nDependentSlice = TRUE\n");
  replace("EntropyMode = MODE_CABAC\n", "");
  EXPECT_EQ(std::string(c.ctx.enc_options), expected);
}

// The HEVC text is logged at info, the H.264 text only at debug.
TEST(EncSettingsText, WhichTextIsLogged) {
  for (log_severity level : {info, debug}) {
    context h264(golden_param(), level);
    fill_options_file_h264(&h264.ctx);
    // Looks in the logger's history and not in enc_options, because the text is produced at both
    // levels and only its logging depends on the level.
    bool logged = enc_test::all_messages(h264.ctx).find("H264 Parameters:") != std::string::npos;
    EXPECT_EQ(logged, level == debug);
    xvcu_encode_param p = golden_param();
    p.profile = hevc_main;
    p.level = hevc_level_4;
    context hevc(p, level);
    fill_options_file_hevc(&hevc.ctx);
    std::string text = enc_test::all_messages(hevc.ctx);
    // The match runs from the pool id through the heading into the first settings lines, so it
    // ties the logged text to this session's reservation (1, from valid_param) and picture size.
    EXPECT_NE(text.find("PoolId = 1, Encoder (1920, 1080)  HEVC Parameters:\n[INPUT]\nWidth = 1920\n"), std::string::npos)
        << text;
  }
}

// Returns what follows "key = " on the first line that starts with the key. The match is anchored
// at the line's start, so "BitRate" does not pick up "MaxBitRate = 7500".
std::string line_of(const char* text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test;
  // the 3 skips the " = " between key and value.
  while (std::getline(in, line))
    if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
  // No row of the table expects this text, so a missing line fails the comparison and shows up
  // plainly in its output.
  return "(no line)";
}

// One row changes the golden record through `set` and names the settings line to look at and the
// value expected there. `hevc` selects both the starting profile and the function that writes the
// text.
struct word_case {
  const char* name;
  bool hevc;
  std::function<void(xvcu_encode_param&)> set;
  const char* key;
  const char* word;
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const word_case& c, std::ostream* os) { *os << c.name; }


class EncSettingsWords : public ::testing::TestWithParam<word_case> {};

TEST_P(EncSettingsWords, MapsTheField) {
  const word_case& w = GetParam();
  xvcu_encode_param p = golden_param();
  // HEVC rows first get an HEVC profile and level, since the golden record holds H.264 ones. This
  // comes before `set`, so a row may still choose its own profile or level, as hevc_main_intra
  // does.
  if (w.hevc) {
    p.profile = hevc_main;
    p.level = hevc_level_4;
  }
  // Has to run before the context is built: the context takes a copy of the record and derives its
  // codec from it, so a later change to `p` would have no effect.
  w.set(p);
  context c(p);
  if (w.hevc)
    fill_options_file_hevc(&c.ctx);
  else
    fill_options_file_h264(&c.ctx);
  EXPECT_EQ(line_of(c.ctx.enc_options, w.key), w.word);
}

// Wraps statements in a lambda that captures nothing. It is variadic because braces do not shield
// commas from the preprocessor: `p.framerate = {-1, 1}` would otherwise count as two macro
// arguments.
#define SET(...) [](xvcu_encode_param& p) { __VA_ARGS__; }
// Besides the plain mappings, the rows pin what happens to values without a word of their own:
// they fall back to a fixed one, such as rate control 9 to CONST_QP or H.264 level 2.3 to "1". Bit
// rates are divided by 1000 towards zero, so 1999 gives 1, 999 gives 0 and -1999 gives -1, and
// 9000000000 shows that the result is not cut to 32 bits. A frame rate of -1 prints as unsigned,
// 4294967295.
const word_case k_words[] = {
    {"rc_const_qp", false, SET(p.control_rate = 0), "RateCtrlMode", "CONST_QP"},
    {"rc_vbr", false, SET(p.control_rate = 2), "RateCtrlMode", "VBR"},
    {"rc_low_latency", false, SET(p.control_rate = 3), "RateCtrlMode", "LOW_LATENCY"},
    {"rc_other", false, SET(p.control_rate = 9), "RateCtrlMode", "CONST_QP"},
    {"bitrate_999", false, SET(p.bit_rate = 999), "BitRate", "0"},
    {"bitrate_1999", false, SET(p.bit_rate = 1999), "BitRate", "1"},
    {"bitrate_64bit", false, SET(p.bit_rate = 9000000000000LL), "BitRate", "9000000000"},
    {"bitrate_negative_truncates_to_zero", false, SET(p.bit_rate = -1999), "BitRate", "-1"},
    {"max_bitrate", false, SET(p.max_bitrate = 35000000), "MaxBitRate", "35000"},
    {"slice_qp_value", false, SET(p.slice_qp = 0), "SliceQP", "0"},
    {"framerate_unsigned", false, SET(p.framerate = {-1, 1}), "FrameRate", "4294967295/1"},
    {"gop_pyramid", false, SET(p.gop_mode = 1), "GopCtrlMode", "PYRAMIDAL_GOP"},
    {"gop_low_delay_p", false, SET(p.gop_mode = 2), "GopCtrlMode", "LOW_DELAY_P"},
    {"gop_low_delay_b", false, SET(p.gop_mode = 3), "GopCtrlMode", "LOW_DELAY_B"},
    {"gop_other", false, SET(p.gop_mode = 4), "GopCtrlMode", "DEFAULT_GOP"},
    {"gdr_vertical", false, SET(p.gdr_mode = 1), "Gop.GdrMode", "GDR_VERTICAL"},
    {"gdr_horizontal", false, SET(p.gdr_mode = 2), "Gop.GdrMode", "GDR_HORIZONTAL"},
    {"gdr_other", false, SET(p.gdr_mode = -1), "Gop.GdrMode", "DISABLE"},
    {"avc_baseline", false, SET(p.profile = h264_baseline), "Profile", "AVC_BASELINE"},
    {"avc_constrained_baseline", false, SET(p.profile = h264_constrained_baseline), "Profile", "AVC_BASELINE"},
    {"avc_main", false, SET(p.profile = h264_main), "Profile", "AVC_MAIN"},
    {"avc_extended", false, SET(p.profile = h264_extended), "Profile", "AVC_BASELINE"},
    {"avc_high10", false, SET(p.profile = h264_high_10), "Profile", "AVC_HIGH10"},
    {"avc_high10_intra", false, SET(p.profile = h264_high_10_intra), "Profile", "AVC_HIGH10_INTRA"},
    {"avc_multiview", false, SET(p.profile = h264_multiviewer_high), "Profile", "AVC_BASELINE"},
    {"avc_422", false, SET(p.profile = h264_422), "Profile", "AVC_HIGH_422"},
    {"avc_422_intra", false, SET(p.profile = h264_422_intra), "Profile", "AVC_HIGH_422_INTRA"},
    {"avc_level_1", false, SET(p.level = h264_level_1), "Level", "1"},
    {"avc_level_1_3", false, SET(p.level = h264_level_1_3), "Level", "1.3"},
    {"avc_level_2_2", false, SET(p.level = h264_level_2_2), "Level", "2.2"},
    {"avc_level_2_3_absent", false, SET(p.level = h264_level_2_3), "Level", "1"},
    {"avc_level_3", false, SET(p.level = h264_level_3), "Level", "3"},
    {"avc_level_3_2", false, SET(p.level = h264_level_3_2), "Level", "3.2"},
    {"avc_level_3_3_absent", false, SET(p.level = h264_level_3_3), "Level", "1"},
    {"avc_level_4", false, SET(p.level = h264_level_4), "Level", "4"},
    {"avc_level_4_2", false, SET(p.level = h264_level_4_2), "Level", "4.2"},
    {"avc_level_5_2", false, SET(p.level = h264_level_5_2), "Level", "5.2"},
    {"hevc_main_intra", true, SET(p.profile = hevc_main_intra), "Profile", "HEVC_MAIN_INTRA"},
    {"hevc_main10_intra", true, SET(p.profile = hevc_main_10_intra), "Profile", "HEVC_MAIN10_INTRA"},
    {"hevc_main_422", true, SET(p.profile = hevc_main_422), "Profile", "HEVC_MAIN_422"},
    {"hevc_main_422_10", true, SET(p.profile = hevc_main_422_10), "Profile", "HEVC_MAIN_422_10"},
    {"hevc_main_422_intra", true, SET(p.profile = hevc_main_422_intra), "Profile", "HEVC_MAIN_422_10_INTRA"},
    {"hevc_level_1", true, SET(p.level = hevc_level_1), "Level", "1"},
    {"hevc_level_2_1", true, SET(p.level = hevc_level_2_1), "Level", "2.1"},
    {"hevc_level_3_1", true, SET(p.level = hevc_level_3_1), "Level", "3.1"},
    {"hevc_level_5", true, SET(p.level = hevc_level_5), "Level", "5"},
    {"hevc_tier_main", true, SET(p.tier = 2), "Tier", "MAIN_TIER"},
    {"hevc_dependent_other", true, SET(p.dependent_slice = 2), "DependentSlice", "FALSE"},
    {"qp_uniform", false, SET(p.qp_mode = 0), "QPCtrlMode", "UNIFORM_QP"},
    {"qp_auto", false, SET(p.qp_mode = 1), "QPCtrlMode", "AUTO_QP"},
    {"qp_other", false, SET(p.qp_mode = 3), "QPCtrlMode", "UNIFORM_QP"},
    {"filler_on", false, SET(p.filler_data = 1), "EnableFillerData", "ENABLE"},
    {"filler_other", false, SET(p.filler_data = 2), "EnableFillerData", "DISABLE"},
    {"aspect_4_3", false, SET(p.aspect_ratio = 1), "AspectRatio", "ASPECT_RATIO_4_3"},
    {"aspect_16_9", false, SET(p.aspect_ratio = 2), "AspectRatio", "ASPECT_RATIO_16_9"},
    {"aspect_none", false, SET(p.aspect_ratio = 3), "AspectRatio", "ASPECT_RATIO_NONE"},
    {"aspect_other", false, SET(p.aspect_ratio = 4), "AspectRatio", "ASPECT_RATIO_AUTO"},
    {"colour_unspecified", false, SET(p.colorspace = unspecified), "ColourDescription", "COLOUR_DESC_UNSPECIFIED"},
    {"colour_470", false, SET(p.colorspace = bt_470_ntsc), "ColourDescription", "COLOUR_DESC_BT_470_NTSC"},
    {"colour_170m", false, SET(p.colorspace = smpte_170m), "ColourDescription", "COLOUR_DESC_BT_601_PAL"},
    {"colour_240m", false, SET(p.colorspace = smpte_240m), "ColourDescription", "COLOUR_DESC_BT_601_NTSC"},
    {"colour_2020_ncl", false, SET(p.colorspace = bt_2020_ncl), "ColourDescription", "COLOUR_DESC_BT_2020"},
    {"colour_2020_cl", true, SET(p.colorspace = bt_2020_cl), "ColourDescription", "COLOUR_DESC_BT_2020"},
    {"colour_reserved", false, SET(p.colorspace = reserved), "ColourDescription", "COLOUR_DESC_RESERVED"},
    {"colour_other", false, SET(p.colorspace = static_cast<xvcu_color_space>(8)), "ColourDescription",
     "COLOUR_DESC_UNSPECIFIED"},
    {"scaling_default", false, SET(p.scaling_list = 1), "ScalingList", "DEFAULT"},
    {"scaling_other", false, SET(p.scaling_list = 2), "ScalingList", "FLAT"},
    {"entropy_cavlc", false, SET(p.entropy_mode = 0), "EntropyMode", "MODE_CAVLC"},
    {"entropy_other", false, SET(p.entropy_mode = 5), "EntropyMode", "MODE_CABAC"},
    {"loop_filter_off", false, SET(p.loop_filter = 0), "LoopFilter", "DISABLE"},
    {"loop_filter_other", false, SET(p.loop_filter = 7), "LoopFilter", "ENABLE"},
    {"intra_pred_on", false, SET(p.constrained_intra_pred = 1), "ConstrainedIntraPred", "ENABLE"},
    {"intra_pred_other", false, SET(p.constrained_intra_pred = 2), "ConstrainedIntraPred", "DISABLE"},
    {"lambda_file_h264", false, SET(p.lambda_file = const_cast<char*>("lambda.txt")), "LambdaCtrlMode", "LOAD_LDA"},
    {"lambda_file_hevc", true, SET(p.lambda_file = const_cast<char*>("lambda.txt")), "LambdaCtrlMode", "LOAD_LDA"},
    {"cache_off", false, SET(p.prefetch_buffer = 0), "CacheLevel2", "DISABLE"},
    {"cache_other", false, SET(p.prefetch_buffer = 3), "CacheLevel2", "ENABLE"},
    {"bit_depth", false, SET(p.bitdepth = 10), "BitDepth", "10"},
    {"cores", false, SET(p.cores = 4), "NumCore", "4"},
};
#undef SET

// Each row's name becomes part of the test's name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fields, EncSettingsWords, ::testing::ValuesIn(k_words),
                         [](const ::testing::TestParamInfo<word_case>& i) { return std::string(i.param.name); });

TEST(EncSettingsText, HevcHasNoEntropyLineWhateverTheMode) {
  // In the H.264 text these two modes give MODE_CAVLC and MODE_CABAC, so both would leave a trace
  // if the HEVC writer printed the mode.
  for (int mode : {0, 1}) {
    xvcu_encode_param p = golden_param();
    p.profile = hevc_main;
    p.level = hevc_level_4;
    p.entropy_mode = mode;
    context c(p);
    fill_options_file_hevc(&c.ctx);
    EXPECT_EQ(std::string(c.ctx.enc_options).find("Entropy"), std::string::npos);
  }
}

// Every number at the extreme of its type: the text ends whole, well under the field.
TEST(EncSettingsText, AllExtremesFitTheField) {
  for (bool hevc : {false, true}) {
    xvcu_encode_param p = golden_param();
    p.profile = hevc ? hevc_main : h264_high;
    p.level = hevc ? hevc_level_4 : h264_level_4;
    // INT32_MIN is the longest a 32-bit number can print: "-2147483648" takes 11 characters.
    p.width = p.height = p.slice_qp = p.max_qp = p.min_qp = p.gop_size = p.b_frames = p.periodicity_idr = INT32_MIN;
    p.bitdepth = p.num_slices = p.slice_size = p.cores = INT32_MIN;
    p.bit_rate = p.max_bitrate = INT64_MIN;
    // The largest negative double. In the golden text's form with six decimals it takes 317
    // characters: a sign, 309 digits, the point and 6 decimals. The two fields together thus need
    // 634, far more than any other line.
    p.cpb_size = p.initial_delay = -1.7976931348623157e308;
    p.framerate = {-1, -1};
    // This mode and the colour and aspect values below print words as long as any their fields
    // have in the table above, for example "LOAD_QP | RELATIVE_QP".
    p.qp_mode = 2;
    p.colorspace = bt_470_ntsc;
    p.aspect_ratio = 2;
    // Replaces the profile set above with the one that prints the longest name for its codec:
    // HEVC_MAIN_422_10_INTRA or AVC_HIGH_422_INTRA.
    p.profile = hevc ? hevc_main_422_intra : h264_422_intra;
    context c(p);
    if (hevc)
      fill_options_file_hevc(&c.ctx);
    else
      fill_options_file_h264(&c.ctx);
    std::string text = c.ctx.enc_options;
    EXPECT_LT(text.size(), 2047u);
    // NumCore is the last line of the text, so finding it complete, with a newline as the last
    // character, shows that nothing was cut off.
    EXPECT_NE(text.find("NumCore = -2147483648\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
  }
}

// ---- validation and adjustment

struct check_case {
  const char* name;
  // Applied to valid_param, which passes every check, so a failure comes from what the row
  // changed.
  std::function<void(xvcu_encode_param&)> set;
  // The result of validation or, when that returns 0, of the adjustment step that follows.
  int32_t result;
  const char* message;  // a substring of the last logged line, or "" for none
  // Expectations on the adjusted context, run after both steps; null where the row has nothing to
  // look at.
  std::function<void(const mpsoc_vcu_enc_ctx_1&)> after;
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }


class EncParameterChecks : public ::testing::TestWithParam<check_case> {};

TEST_P(EncParameterChecks, FirstFailureAndAdjustedValues) {
  const check_case& k = GetParam();
  xvcu_encode_param p = enc_test::valid_param();
  k.set(p);
  context c(p);
  int32_t r = xlnx_enc_validate_arguments(&c.ctx);
  // The adjustment runs only on a record that passed validation, so `r` holds the first failure. A
  // row does not say which of the two steps refused it.
  if (r == 0) r = xlnx_enc_update_props(&c.ctx);
  EXPECT_EQ(r, k.result);
  // An empty message skips this check; it does not demand that nothing was logged.
  if (*k.message) {
    // Only the newest message is searched, so a row that causes several lines has to name the last
    // one.
    EXPECT_NE(enc_test::last_message(c.ctx).find(k.message), std::string::npos) << enc_test::last_message(c.ctx);
  }
  if (k.after) k.after(c.ctx);
}

// Defined again because the first table undefines it at its end; here a row may hold several
// statements separated by semicolons.
#define SET(...) [](xvcu_encode_param& p) { __VA_ARGS__; }
// The expectations see the context as a const `c`, so they can read the adjusted values but not
// change them.
#define AFTER(...) [](const mpsoc_vcu_enc_ctx_1& c) { __VA_ARGS__; }
// Row intra_period_first breaks three fields and expects the intra period message, which fixes
// that check ahead of the others. Many rows sit just past a limit: 1001 for the GOP, 35000001 for
// the maximum bit rate, 21 for the lookahead. The passing rows pin the adjustments: an IDR period
// of -1 becomes the GOP size, 30, but stays -1 when that size is 0. B-frames of -1 become 2 with
// dynamic GOP and 0 without it, and a lookahead of 0 becomes 5 under dynamic GOP.
const check_case k_checks[] = {
    {"valid", SET((void)p), 0, "", AFTER(EXPECT_EQ(c.periodicity_idr, 30))},
    {"intra_period_first", SET(p.gop_size = -1; p.cores = 5; p.control_rate = 9), -1,
     "PoolId = 1, Invalid intra period -1", nullptr},
    {"intra_period_high", SET(p.gop_size = 1001), -1, ", Invalid intra period 1001", nullptr},
    {"rate_control", SET(p.control_rate = 4), -1, ", Invalid rate control mode 4", nullptr},
    {"max_bitrate_zero", SET(p.max_bitrate = 0), -1, ", Invalid max btirate 0", nullptr},
    {"max_bitrate_high", SET(p.max_bitrate = 35000001), -1, ", Invalid max btirate 35000001", nullptr},
    {"slice_qp", SET(p.slice_qp = -2), -1, ", Invalid slice qp -2", nullptr},
    {"min_qp", SET(p.min_qp = 52), -1, ", Invalid min qp 52", nullptr},
    {"max_qp", SET(p.max_qp = -1), -1, ", Invalid max qp -1", nullptr},
    {"qp_mode", SET(p.qp_mode = 3), -1, ", Invalid qp mode 3", nullptr},
    {"idr_period", SET(p.periodicity_idr = -2), -1, ", Invalid IDR period -2", nullptr},
    {"b_frames_default_gop", SET(p.b_frames = 5), -1, ", Invalid number of B frames 5 for GOP mode 0", nullptr},
    {"b_frames_pyramid", SET(p.gop_mode = 1; p.b_frames = 4), -1, ", Invalid number of B frames 4 for GOP mode 1",
     nullptr},
    {"b_frames_pyramid_15", SET(p.gop_mode = 1; p.b_frames = 15), 0, "", nullptr},
    {"b_frames_low_delay_unchecked", SET(p.gop_mode = 2; p.b_frames = 9), 0, "", nullptr},
    {"aspect", SET(p.aspect_ratio = 4), -1, ", Invalid aspect ratio 4", nullptr},
    {"scaling_list", SET(p.scaling_list = 2), -1, ", Invalid scaling list value 2", nullptr},
    {"la_depth", SET(p.lookahead_depth = 21), -1, ", Invalid LA depth 21", nullptr},
    {"temporal_aq", SET(p.temporal_aq = 2), -1, ", Invalid temporal aq value 2", nullptr},
    {"spatial_aq", SET(p.spatial_aq = -1), -1, ", Invalid spatial aq value -1", nullptr},
    {"spatial_aq_gain", SET(p.spatial_aq_gain = 101), -1, ", Invalid spatial aq gain 101", nullptr},
    {"cores_high", SET(p.cores = 5), -1, ", Invalid number of cores 5", nullptr},
    {"cores_low", SET(p.cores = -1), -1, ", Invalid number of cores -1", nullptr},
    {"tune_metrics", SET(p.tune_metrics = 2), -1, ", Invalid value for Tune metrics 2", nullptr},
    {"la_depth_above_gop", SET(p.lookahead_depth = 8; p.gop_size = 5), -1,
     ", LA Depth (8) cannot be more than GOP size (5) or IDR period (-1)", nullptr},
    {"la_depth_above_gop_zero", SET(p.lookahead_depth = 8; p.gop_size = 0), -1, ", LA Depth (8) cannot be more than GOP",
     nullptr},
    {"la_depth_above_idr", SET(p.lookahead_depth = 8; p.periodicity_idr = 4), -1, "or IDR period (4)", nullptr},
    {"resolution", SET(p.width = 3844), -1, ", Input resolution 3844x240 exceeds maximum supported resolution 3840x2160",
     nullptr},
    {"resolution_area", SET(p.width = 3840; p.height = 2164), -1, "exceeds maximum supported resolution", nullptr},
    {"dynamic_gop_with_b_frames", SET(p.dynamic_gop = 1; p.b_frames = 2), -1,
     ", B-Frames set as 2, but dynamic GOP is enabled! Dynamic GOP cannot be enabled", nullptr},
    {"dynamic_gop_short_lookahead", SET(p.dynamic_gop = 1; p.b_frames = -1; p.lookahead_depth = 4), -1,
     ", Dynamic GOP enabled, but lookahead depth is 4! Lookahead depth must be at least 5 to run dynamic GOP!", nullptr},
    {"dynamic_gop_defaults", SET(p.dynamic_gop = 1; p.b_frames = -1; p.lookahead_depth = 0), 0, "",
     AFTER(EXPECT_EQ(c.lookahead_depth, 5); EXPECT_EQ(c.b_frames, 2); EXPECT_EQ(c.qp_mode, 2);
           EXPECT_EQ(c.min_qp, 20))},
    {"auto_b_frames", SET(p.b_frames = -1), 0, "", AFTER(EXPECT_EQ(c.b_frames, 0))},
    {"width_unaligned", SET(p.width = 1922), -1, ", Unsupported width 1922", nullptr},
    {"width_small", SET(p.width = 60), -1, ", Unsupported width 60", nullptr},
    {"height_unaligned", SET(p.height = 242), -1, ", Unsupported height 242", nullptr},
    {"lookahead_sets_qp_mode", SET(p.lookahead_depth = 10; p.spatial_aq = 1; p.temporal_aq = 1), 0,
     ", Setting IDR period to GOP size",
     AFTER(EXPECT_EQ(c.qp_mode, 2); EXPECT_EQ(c.spatial_aq, 1); EXPECT_EQ(c.temporal_aq, 1); EXPECT_EQ(c.min_qp, 20))},
    {"tune_metrics_wins", SET(p.lookahead_depth = 10; p.tune_metrics = 1; p.spatial_aq = 1; p.temporal_aq = 1;
                              p.scaling_list = 1; p.qp_mode = 1),
     0, "",
     AFTER(EXPECT_EQ(c.qp_mode, 0); EXPECT_EQ(c.spatial_aq, 0); EXPECT_EQ(c.temporal_aq, 0);
           EXPECT_EQ(c.scaling_list, 0))},
    {"no_lookahead_clears_aq", SET(p.spatial_aq = 1; p.temporal_aq = 1; p.min_qp = 0), 0, "",
     AFTER(EXPECT_EQ(c.spatial_aq, 0); EXPECT_EQ(c.temporal_aq, 0); EXPECT_EQ(c.min_qp, 0))},
    {"cbr_depth_1_keeps_rc", SET(p.lookahead_depth = 1; p.rate_control_mode = 0), 0, "",
     AFTER(EXPECT_EQ(c.rate_control_mode, 0))},
    {"cbr_depth_2_sets_rc", SET(p.lookahead_depth = 2; p.rate_control_mode = 0), 0, "",
     AFTER(EXPECT_EQ(c.rate_control_mode, 1))},
    {"idr_period_stays", SET(p.periodicity_idr = 7), 0, "", AFTER(EXPECT_EQ(c.periodicity_idr, 7))},
    {"idr_period_without_gop", SET(p.gop_size = 0), 0, "", AFTER(EXPECT_EQ(c.periodicity_idr, -1))},
};
#undef SET
#undef AFTER

INSTANTIATE_TEST_SUITE_P(Table, EncParameterChecks, ::testing::ValuesIn(k_checks),
                         [](const ::testing::TestParamInfo<check_case>& i) { return std::string(i.param.name); });

// ---- key frames

TEST(EncKeyFrame, IdrSlicesOnly) {
  // Each buffer goes to both readers, so a unit of one codec must also not pass for a key frame of
  // the other.
  struct unit {
    const char* name;
    std::vector<uint8_t> bytes;
    bool h264, hevc;
  };
  // H.264 keeps the unit type in the low five bits of the header byte: 0x65 gives 5, an IDR slice,
  // 0x41 gives 1 and 0x67 gives 7, a parameter set to be skipped. HEVC keeps it in the six bits
  // above the lowest: 0x26 gives 19 and 0x28 gives 20, the two IDR types, while 0x2a gives 21, a
  // CRA picture that does not count. The last two buffers end before any header byte follows the
  // start code.
  const unit units[] = {
      {"h264_idr", {0, 0, 0, 1, 0x65, 0x88}, true, false},
      {"h264_non_idr", {0, 0, 0, 1, 0x41, 0x9a}, false, false},
      {"h264_idr_after_sps", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}, true, false},
      {"hevc_idr_w_radl", {0, 0, 0, 1, 0x26, 0x01, 0xaf}, false, true},
      {"hevc_idr_n_lp", {0, 0, 0, 1, 0x28, 0x01, 0xaf}, false, true},
      {"hevc_cra", {0, 0, 0, 1, 0x2a, 0x01, 0xaf}, false, false},
      {"three_bytes", {0, 0, 1}, false, false},
      {"start_code_in_last_three", {0x11, 0, 0, 1}, false, false},
  };
  for (const unit& u : units) {
    EXPECT_EQ(xvcu_encode_is_h264_idr(u.bytes.data(), static_cast<int32_t>(u.bytes.size())), u.h264) << u.name;
    EXPECT_EQ(xvcu_encode_is_hevc_idr(u.bytes.data(), static_cast<int32_t>(u.bytes.size())), u.hevc) << u.name;
  }
  // A null pointer gives false even with a positive length, so the pointer is checked before any
  // byte is read.
  EXPECT_FALSE(xvcu_encode_is_h264_idr(nullptr, 10));
}

// ---- decode timestamps

// Decode order of a stream whose GOP repeats `b` B-frames between anchors,
// hierarchically (each middle frame before the halves around it) when `pyramid`.
std::vector<int> decode_order(int frames, int b, bool pyramid) {
  // The braces make a list with the single element 0, the first frame, and not an empty list.
  std::vector<int> order{0};
  // A std::function and not `auto`, because the lambda calls itself through the captured name.
  std::function<void(int, int)> split = [&](int lo, int hi) {  // frames strictly between lo and hi
    // Neighbouring frames have nothing between them. This ends the recursion and also covers a GOP
    // without B-frames.
    if (hi - lo < 2) return;
    if (!pyramid) {
      for (int i = lo + 1; i < hi; ++i) order.push_back(i);
      return;
    }
    // Rounds down. Between 0 and 4 the order is 2, 1, 3; between 0 and 6 it is 3, 1, 2, 4, 5,
    // where the left half holds two frames and so does the right.
    int mid = (lo + hi) / 2;
    order.push_back(mid);
    split(lo, mid);
    split(mid, hi);
  };
  // Each anchor is decoded before the B-frames that precede it in presentation. Only whole groups
  // are produced: with 14 frames and 3 B-frames the anchors are 4, 8 and 12, and frame 13 does not
  // appear.
  for (int anchor = 0; anchor + b + 1 < frames; anchor += b + 1) {
    order.push_back(anchor + b + 1);
    split(anchor, anchor + b + 1);
  }
  return order;
}

// A GOP shape with the reorder depth expected for it, which is the number of frames by which the
// decode timestamps must lead.
struct dts_case {
  const char* name;
  int gop_mode, b_frames, depth;
  bool minimal;  // the hierarchy below needs the whole lead (5 B-frames split 3 + 2 need one less)
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const dts_case& c, std::ostream* os) { *os << c.name; }


class EncDecodeTimestamps : public ::testing::TestWithParam<dts_case> {};

// dts of the k-th unit is the (k - d)-th input pts, the first d extrapolated
// back by the frame duration: increasing, never above the unit's pts, and
// with one frame less of lead some unit's dts would pass its pts.
TEST_P(EncDecodeTimestamps, FollowTheReorderDepth) {
  const dts_case& d = GetParam();
  EXPECT_EQ(xvcu_encode_reorder_depth(d.gop_mode, d.b_frames), d.depth);
  // Room for three whole groups and one frame more: 3 B-frames give 14 frames.
  const int frames = 2 + 3 * (d.b_frames + 1);
  // The low-delay GOPs code in presentation order.
  const bool low_delay = d.gop_mode >= 2;
  // Passing 0 B-frames makes every frame an anchor, so the low-delay rows decode as 0, 1, 2 and so
  // on, whatever their b_frames says.
  std::vector<int> order = decode_order(frames, low_delay ? 0 : d.b_frames, d.gop_mode == 1);
  // Builds a fresh context for each lead, because the recorded timestamps and the remaining lead
  // are state that the calls change.
  auto run = [&](int lead, bool& ok) {
    xvcu_encode_param p = enc_test::valid_param();
    context c(p);
    // Timestamps are recorded in presentation order, and all of them before the first unit comes
    // out.
    for (int i = 0; i < frames; ++i) xvcu_encode_record_pts(&c.ctx, 1000 + 33 * i);
    // Set directly, since no encoder is initialised here to work it out from the GOP.
    c.ctx.dts_lead = lead;
    std::vector<int64_t> dts;
    ok = true;
    for (int pts_index : order) {
      int64_t pts = 1000 + 33 * pts_index;
      int64_t value = pts;
      // The value goes in as the unit's pts and comes back as its dts.
      xvcu_encode_prepare_out_timestamp(&c.ctx, &value);
      // Equal neighbours fail as well: the dts must rise strictly, while it may equal the unit's
      // own pts.
      if (value > pts || (!dts.empty() && value <= dts.back())) ok = false;
      dts.push_back(value);
    }
    return dts;
  };
  bool ok = false;
  std::vector<int64_t> dts = run(d.depth, ok);
  EXPECT_TRUE(ok);
  // With depth 2 the first values are 934, 967 and 1000: two extrapolated back by 33, then the
  // first input pts. The cast keeps the difference signed, since k is smaller than the depth at
  // the start.
  for (size_t k = 0; k < dts.size(); ++k) EXPECT_EQ(dts[k], 1000 + 33 * (static_cast<int64_t>(k) - d.depth)) << k;
  // For pyramid_b3 the decode order starts 0, 4, 2, 1, so the fourth unit has pts 1033. A lead of
  // 2 gives it dts 1033, which just fits; a lead of 1 gives 1066, which is past it. Rows whose
  // hierarchy leaves a frame to spare are excluded.
  if (d.depth > 0 && d.minimal) {
    run(d.depth - 1, ok);
    EXPECT_FALSE(ok) << "one frame less of lead would do";
  }
}

// In the default GOP only the anchor jumps ahead, so the depth is 1 for 1 B-frame and for 4 alike.
// In a pyramid each further level adds one: 3, 7 and 15 B-frames need 2, 3 and 4.
INSTANTIATE_TEST_SUITE_P(Gops, EncDecodeTimestamps,
                         ::testing::Values(dts_case{"no_b_frames", 0, 0, 0, true}, dts_case{"default_b1", 0, 1, 1, true},
                                           dts_case{"default_b4", 0, 4, 1, true}, dts_case{"pyramid_b3", 1, 3, 2, true},
                                           dts_case{"pyramid_b5", 1, 5, 3, false}, dts_case{"pyramid_b7", 1, 7, 3, true},
                                           dts_case{"pyramid_b15", 1, 15, 4, true}, dts_case{"low_delay_p", 2, 3, 0, true},
                                           dts_case{"low_delay_b", 3, 3, 0, true}),
                         [](const ::testing::TestParamInfo<dts_case>& i) { return std::string(i.param.name); });

// A presentation timestamp of 0 is recorded like any other.
TEST(EncDecodeTimestamps, ZeroIsATimestamp) {
  context c(enc_test::valid_param());
  c.ctx.dts_lead = 1;
  for (int64_t pts : {0, 40, 80}) xvcu_encode_record_pts(&c.ctx, pts);
  // The first two recorded timestamps are kept here, and their difference serves as the frame
  // duration. Were 0 taken for "not set", 40 and 80 would land here instead.
  EXPECT_EQ(c.ctx.pts_0, 0);
  EXPECT_EQ(c.ctx.pts_1, 40);
  int64_t dts = 0;
  xvcu_encode_prepare_out_timestamp(&c.ctx, &dts);
  // The first pts less one frame duration: 0 - 40.
  EXPECT_EQ(dts, -40);
}

// With no timestamp recorded there is nothing to derive a dts from, so the caller's value comes
// back unchanged.
TEST(EncDecodeTimestamps, EmptyQueueKeepsThePts) {
  context c(enc_test::valid_param());
  int64_t dts = 1234;
  xvcu_encode_prepare_out_timestamp(&c.ctx, &dts);
  EXPECT_EQ(dts, 1234);
}

TEST(EncDecodeTimestamps, OverflowingExtrapolationWaits) {
  context c(enc_test::valid_param());
  c.ctx.dts_lead = 1;
  // The distance between these two timestamps does not fit in 64 signed bits, so no frame duration
  // can be formed from them.
  xvcu_encode_record_pts(&c.ctx, INT64_MIN + 10);
  xvcu_encode_record_pts(&c.ctx, INT64_MAX);
  int64_t dts = 7;
  xvcu_encode_prepare_out_timestamp(&c.ctx, &dts);
  EXPECT_EQ(dts, 7);
  // Neither the queue nor the lead has been used up, so the call leaves the state as it found it.
  EXPECT_EQ(c.ctx.pts_queue.size(), 2u);
  EXPECT_EQ(c.ctx.dts_lead, 1);
}

// The card reports 32 bits of the pts; the unit gets the in-flight 64-bit one.
TEST(EncDecodeTimestamps, CardPtsMapsBackToTheFullPts) {
  context c(enc_test::valid_param());
  // Above 2^32, so the low 32 bits differ from the full value: 5000000000 is reported as
  // 705032704.
  const int64_t base = 5000000000LL;
  for (int i = 0; i < 3; ++i) xvcu_encode_record_pts(&c.ctx, base + i);
  // Taken out of order, as units leave the encoder in decode order: the newest entry is found by
  // its low 32 bits while the older two are still waiting.
  EXPECT_EQ(xvcu_encode_take_inflight_pts(&c.ctx, static_cast<int32_t>(static_cast<uint32_t>(base + 2))), base + 2);
  EXPECT_EQ(xvcu_encode_take_inflight_pts(&c.ctx, static_cast<int32_t>(static_cast<uint32_t>(base))), base);
  // Each match removes its entry, so only base + 1 is left.
  EXPECT_EQ(c.ctx.pts_inflight.size(), 1u);
  EXPECT_EQ(xvcu_encode_take_inflight_pts(&c.ctx, -5), -5);  // none in flight: the card's value, sign-extended
}

}  // namespace
