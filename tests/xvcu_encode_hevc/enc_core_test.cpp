// The encoding core of the card stand-in's encoder plug-in: the settings
// text read strictly, its words reaching x264 and x265 (judged by what
// libavcodec reads back from the stream), and the coded units' form.
#include <gtest/gtest.h>

#include <ostream>

#include <map>
#include <set>
#include <string>

#include "enc_core.h"
#include "picture_support.h"

using namespace u30sim_enc;

namespace {

// A settings text as the encoder library writes it, with some lines replaced.
std::string settings(bool hevc, int w, int h, const std::map<std::string, std::string>& replace = {}) {
  // The order of this list matters: a bracketed key such as [INPUT] opens a section, and the pairs
  // after it belong to that section until the next bracketed key. The empty value beside a section
  // key is never written.
  std::vector<std::pair<std::string, std::string>> lines = {
      {"[INPUT]", ""},           {"Width", std::to_string(w)},   {"Height", std::to_string(h)},
      {"[RATE_CONTROL]", ""},    {"RateCtrlMode", "CONST_QP"},   {"FrameRate", "25/1"},
      {"BitRate", "1000"},       {"MaxBitRate", "2000"},         {"SliceQP", "26"},
      {"MaxQP", "51"},           {"MinQP", "0"},                 {"CPBSize", "2.000000"},
      {"InitialDelay", "1.000000"}, {"[GOP]", ""},               {"GopCtrlMode", "DEFAULT_GOP"},
      {"Gop.GdrMode", "DISABLE"}, {"Gop.Length", "30"},          {"Gop.NumB", "0"},
      {"Gop.FreqIDR", "30"},     {"[SETTINGS]", ""},             {"Profile", hevc ? "HEVC_MAIN" : "AVC_HIGH"},
      {"Level", hevc ? "4.1" : "4.1"}};
  // Tier and DependentSlice go only into the HEVC text and EntropyMode only into the H.264 text.
  // Each is pushed in sequence rather than at the end, so the lines keep one fixed order for each
  // codec.
  if (hevc) lines.push_back({"Tier", "MAIN_TIER"});
  std::vector<std::pair<std::string, std::string>> rest = {
      {"ChromaMode", "CHROMA_4_2_0"}, {"BitDepth", "8"},          {"NumSlices", "1"},
      {"QPCtrlMode", "UNIFORM_QP"},   {"SliceSize", "0"}};
  lines.insert(lines.end(), rest.begin(), rest.end());
  if (hevc) lines.push_back({"DependentSlice", "FALSE"});
  rest = {{"EnableFillerData", "DISABLE"}, {"AspectRatio", "ASPECT_RATIO_AUTO"},
          {"ColourDescription", "COLOUR_DESC_UNSPECIFIED"}, {"ScalingList", "FLAT"}};
  lines.insert(lines.end(), rest.begin(), rest.end());
  if (!hevc) lines.push_back({"EntropyMode", "MODE_CABAC"});
  rest = {{"LoopFilter", "ENABLE"}, {"ConstrainedIntraPred", "DISABLE"}, {"LambdaCtrlMode", "DEFAULT_LDA"},
          {"CacheLevel2", "ENABLE"}, {"NumCore", "0"}};
  lines.insert(lines.end(), rest.begin(), rest.end());
  std::string text;
  for (auto& [key, value] : lines) {
    if (key[0] == '[') {
      text += key + "\n";
      continue;
    }
    // Replacements change values and never add lines: a key in `replace` that matches no line is
    // silently ignored, leaving the default text. Keys are matched without their section, which
    // works because no key occurs twice in the list. For example, {"Gop.NumB", "2"} turns
    // "Gop.NumB = 0" into "Gop.NumB = 2".
    auto r = replace.find(key);
    text += key + " = " + (r != replace.end() ? r->second : value) + "\n";
  }
  return text;
}

// Takes a text that must be valid through both steps, parsing and conversion. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value; after a failure the
// caller still gets a config, but the test is already marked as failed. The w and h given here
// must equal Width and Height in the text, or the conversion refuses it.
encoder_config config_of(const std::string& text, bool hevc, int w, int h) {
  settings_text parsed;
  std::string error;
  EXPECT_TRUE(parse_settings(text, parsed, error)) << error;
  encoder_config c;
  EXPECT_TRUE(config_from_settings(parsed, hevc, w, h, c, error)) << error;
  return c;
}

// `units` keeps the order in which the core gave them out, which is decode order, while `sources`
// is in input order. A unit's pts is its frame number, so sources[u.pts] is the picture it was
// coded from.
struct run_result {
  std::vector<coded_unit> units;
  std::vector<enc_test::nv12> sources;
};

// Feeds `frames` generated pictures to a fresh core, with the frame index as pts, and collects the
// coded units. If the core does not open, the result is empty, so callers check the number of
// units before they use them.
run_result encode_frames(const encoder_config& c, int frames) {
  run_result r;
  std::string error;
  auto core = encoder_core::open(c, error);
  EXPECT_NE(core, nullptr) << error;
  if (!core) return r;
  for (int i = 0; i < frames; ++i) {
    r.sources.push_back(enc_test::pattern(c.width, c.height, i, c.width + 32));
    const auto& p = r.sources.back();
    EXPECT_TRUE(core->encode(p.luma.data(), p.luma_stride, p.chroma.data(), p.chroma_stride, static_cast<uint64_t>(i)));
  }
  // Units are collected only after the drain, because an encoder that reorders pictures holds some
  // back until it knows that no more input will come. Popping without the drain could leave the
  // last frames out.
  EXPECT_TRUE(core->drain());
  coded_unit u;
  while (core->pop(u)) r.units.push_back(std::move(u));
  return r;
}

// `reason` is a piece of the expected error text. Checking it as well as the refusal makes sure
// that each text fails for its own defect and not for some other one.
TEST(EncCoreSettings, MalformedTextsAreRefused) {
  struct bad {
    const char* name;
    const char* text;
    const char* reason;
  };
  const bad cases[] = {
      {"outside a section", "Width = 64\n", "outside a section"},
      {"no equals sign", "[INPUT]\nWidth 64\n", "not a key = value"},
      {"unclosed section", "[INPUT\nWidth = 64\n", "malformed section"},
      {"key twice", "[INPUT]\nWidth = 64\nWidth = 64\n", "given twice"},
      {"empty key", "[INPUT]\n = 64\n", "empty key"},
  };
  for (const bad& c : cases) {
    settings_text parsed;
    std::string error;
    EXPECT_FALSE(parse_settings(c.text, parsed, error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
  settings_text parsed;
  std::string error;
  // The accepted text gathers the allowed looseness: blank lines, spaces around key and value, and
  // a last line with no newline. Spaces inside a value are kept, and the same key may stand in two
  // sections because duplicates count only within one.
  ASSERT_TRUE(parse_settings("\n[A]\n  k  =  LOAD_QP | RELATIVE_QP  \n\n[B]\nk = 1", parsed, error)) << error;
  EXPECT_EQ(parsed["A"]["k"], "LOAD_QP | RELATIVE_QP");
  EXPECT_EQ(parsed["B"]["k"], "1");
}

// Each case spoils one value of a valid 64x64 H.264 text. Parsing has to succeed, since judging
// values is the job of config_from_settings. Some values are wrong only in context: HEVC_MAIN is
// unknown here because the session is H.264, and Width 128 is refused because the session is 64
// wide.
TEST(EncCoreSettings, ValuesTheStandInCannotCodeAreRefused) {
  struct bad {
    const char* key;
    const char* value;
    const char* reason;
  };
  const bad cases[] = {
      {"Width", "128", "differs from the session"},   {"BitDepth", "10", "8-bit"},
      {"RateCtrlMode", "CQP", "unknown value"},       {"FrameRate", "25", "malformed FrameRate"},
      {"FrameRate", "25/0", "malformed FrameRate"},  {"SliceQP", "52", "out of range"},
      {"Level", "x", "unknown value: Level"},        {"Profile", "HEVC_MAIN", "unknown value: Profile"},
      {"Gop.NumB", "-1", "out of range"},            {"ChromaMode", "CHROMA_4_2_2", "4:2:0"},
      {"CPBSize", "two", "not a number"},
  };
  for (const bad& c : cases) {
    settings_text parsed;
    std::string error;
    ASSERT_TRUE(parse_settings(settings(false, 64, 64, {{c.key, c.value}}), parsed, error));
    encoder_config out;
    EXPECT_FALSE(config_from_settings(parsed, false, 64, 64, out, error)) << c.key;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.key << ": " << error;
  }
  settings_text parsed;
  std::string error;
  ASSERT_TRUE(parse_settings(settings(false, 64, 64), parsed, error));
  // The key is erased from the parsed form because settings() can only replace values. A setting
  // that is absent must be refused by its section and name, not filled in with a default.
  parsed["SETTINGS"].erase("LoopFilter");
  encoder_config out;
  EXPECT_FALSE(config_from_settings(parsed, false, 64, 64, out, error));
  EXPECT_NE(error.find("missing setting SETTINGS.LoopFilter"), std::string::npos) << error;
}

struct shape {
  const char* name;
  bool hevc;
  int width, height, b_frames;
  const char* gop;
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const shape& c, std::ostream* os) { *os << c.name; }


class EncCoreStream : public ::testing::TestWithParam<shape> {};

// Every frame gives one unit; the first is an IDR picture with its parameter
// sets; every NAL unit sits behind a 4-byte start code; libavcodec decodes
// every picture close to its source; the decode order never runs further
// ahead of presentation than the GOP's reorder depth allows.
TEST_P(EncCoreStream, DecodesToTheSourcePictures) {
  const shape& s = GetParam();
  encoder_config c = config_of(
      settings(s.hevc, s.width, s.height, {{"Gop.NumB", std::to_string(s.b_frames)}, {"GopCtrlMode", s.gop}}), s.hevc,
      s.width, s.height);
  const int frames = 24;
  run_result r = encode_frames(c, frames);
  ASSERT_EQ(r.units.size(), static_cast<size_t>(frames));

  enc_test::decoder dec(s.hevc);
  // Set before the first unit is sent, so that the sources are there for the psnr checked below.
  // The decoder holds only a pointer, so `r` has to outlive its use.
  dec.sources = &r.sources;
  std::set<uint64_t> seen;
  bool reordered = false;
  // How many places a unit may come late in decode order. With two B-frames the order can be 0, 3,
  // 1, 2: picture 1 is at k = 2, and 1 + 1 >= 2 holds with depth 1. A pyramid of three can give 0,
  // 4, 2, 1, 3: picture 1 is at k = 3, which needs depth 2.
  const int depth = std::string(s.gop) == "PYRAMIDAL_GOP" ? 2 : (s.b_frames > 0 ? 1 : 0);
  for (size_t k = 0; k < r.units.size(); ++k) {
    const coded_unit& u = r.units[k];
    auto nals = enc_test::nal_units(u.bytes.data(), u.bytes.size(), s.hevc);
    ASSERT_FALSE(nals.empty());
    // The offset is that of the NAL unit after its start code, so 4 means that the start code is
    // at byte 0 and nothing comes before it.
    EXPECT_EQ(nals[0].offset, 4u) << "unit " << k << " starts with its first NAL";
    for (auto& n : nals) EXPECT_EQ(n.start_code, 4) << "unit " << k << " NAL type " << n.type;
    if (k == 0) {
      std::set<int> types;
      for (auto& n : nals) types.insert(n.type);
      if (s.hevc) {
        // HEVC types 32, 33 and 34 are the video, sequence and picture parameter sets; 19 and 20
        // are the two kinds of IDR slice, and either will do.
        EXPECT_TRUE(types.count(32) && types.count(33) && types.count(34));
        EXPECT_TRUE(types.count(19) || types.count(20));
      } else {
        // H.264 types 7 and 8 are the sequence and picture parameter sets, and 5 is an IDR slice.
        EXPECT_TRUE(types.count(7) && types.count(8) && types.count(5));
      }
      EXPECT_TRUE(u.idr);
      EXPECT_EQ(u.pts, 0u);
    }
    EXPECT_TRUE(seen.insert(u.pts).second) << "pts " << u.pts << " twice";
    if (u.pts != k) reordered = true;
    // A unit may be decoded once the input `depth` frames before it in decode order is shown.
    EXPECT_GE(static_cast<int64_t>(u.pts) + depth, static_cast<int64_t>(k)) << "unit " << k;
    ASSERT_TRUE(dec.send(u.bytes.data(), u.bytes.size(), static_cast<int64_t>(u.pts), static_cast<int64_t>(k)));
  }
  ASSERT_TRUE(dec.finish());
  // B-frames must really change the order, or the reordering shapes would prove nothing.
  // LOW_DELAY_P is the exception: its shape asks for three B-frames, yet the units must come out
  // in input order.
  EXPECT_EQ(reordered, s.b_frames > 0 && std::string(s.gop) != "LOW_DELAY_P");
  ASSERT_EQ(dec.pictures.size(), static_cast<size_t>(frames));
  for (auto& p : dec.pictures) {
    EXPECT_EQ(p.width, s.width);
    EXPECT_GT(p.psnr, 30.0) << "picture " << p.pts;
  }
}

// The shape's name becomes part of the test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, EncCoreStream,
    ::testing::Values(shape{"h264_64x64", false, 64, 64, 0, "DEFAULT_GOP"},
                      shape{"h264_320x240_b2", false, 320, 240, 2, "DEFAULT_GOP"},
                      shape{"h264_320x240_pyramid3", false, 320, 240, 3, "PYRAMIDAL_GOP"},
                      shape{"hevc_64x64", true, 64, 64, 0, "DEFAULT_GOP"},
                      shape{"hevc_320x240_b2", true, 320, 240, 2, "DEFAULT_GOP"},
                      shape{"h264_low_delay_p", false, 64, 64, 3, "LOW_DELAY_P"}),
    [](const ::testing::TestParamInfo<shape>& i) { return std::string(i.param.name); });

// The IDR period, for both encoders: IDR pictures exactly there.
TEST(EncCoreGop, IdrPeriod) {
  // The two periods differ on purpose. With 21 frames, IDR pictures are due at pts 0, 10 and 20
  // only; an encoder that took Gop.Length for the IDR period would also put them at 5 and 15 and
  // fail.
  for (bool hevc : {false, true}) {
    encoder_config c = config_of(settings(hevc, 64, 64, {{"Gop.Length", "5"}, {"Gop.FreqIDR", "10"}}), hevc, 64, 64);
    run_result r = encode_frames(c, 21);
    ASSERT_EQ(r.units.size(), 21u);
    for (auto& u : r.units) EXPECT_EQ(u.idr, u.pts % 10 == 0) << (hevc ? "hevc" : "h264") << " pts " << u.pts;
  }
}

// Settings words as the decoder of the stream reads them back.
struct mapping {
  const char* name;
  bool hevc;
  const char* key;
  const char* value;
  // sar_den is compared only when sar_num is not negative, so rows that leave the aspect ratio
  // unchecked simply hold 0 there.
  int profile, level, primaries, sar_num, sar_den;  // -1: not checked
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const mapping& c, std::ostream* os) { *os << c.name; }


class EncCoreMapping : public ::testing::TestWithParam<mapping> {};

TEST_P(EncCoreMapping, ReachesTheStream) {
  const mapping& m = GetParam();
  // Under rate control: x265 sets the level itself for a constant QP.
  encoder_config c =
      config_of(settings(m.hevc, 320, 240, {{m.key, m.value}, {"RateCtrlMode", "VBR"}}), m.hevc, 320, 240);
  run_result r = encode_frames(c, 3);
  ASSERT_FALSE(r.units.empty());
  enc_test::decoder dec(m.hevc);
  // The decode time is 0 for every unit because this test reads only what the stream's headers
  // say, not its timing.
  for (auto& u : r.units) ASSERT_TRUE(dec.send(u.bytes.data(), u.bytes.size(), static_cast<int64_t>(u.pts), 0));
  ASSERT_TRUE(dec.finish());
  AVCodecContext* ctx = dec.context();
  if (m.profile >= 0) {
    EXPECT_EQ(ctx->profile, m.profile);
  }
  if (m.level >= 0) {
    EXPECT_EQ(ctx->level, m.level);
  }
  if (m.primaries >= 0) {
    EXPECT_EQ(dec.color_primaries, m.primaries);
  }
  if (m.sar_num >= 0) {
    EXPECT_EQ(dec.sar.num, m.sar_num);
    EXPECT_EQ(dec.sar.den, m.sar_den);
  }
}

// Expected values use the stream's own scales. H.264 levels are coded times 10 (3.1 is 31) and
// HEVC levels times 30 (5 is 150). The sample aspect ratio depends on the 320x240 picture, which
// is already 4:3: showing it as 16:9 needs samples of (16/9) / (4/3) = 4/3, and as 4:3 needs 1/1.
INSTANTIATE_TEST_SUITE_P(
    Words, EncCoreMapping,
    ::testing::Values(mapping{"avc_baseline", false, "Profile", "AVC_BASELINE", FF_PROFILE_H264_CONSTRAINED_BASELINE, -1, -1, -1, 0},
                      mapping{"avc_main", false, "Profile", "AVC_MAIN", FF_PROFILE_H264_MAIN, -1, -1, -1, 0},
                      mapping{"avc_high", false, "Profile", "AVC_HIGH", FF_PROFILE_H264_HIGH, -1, -1, -1, 0},
                      mapping{"avc_level_3_1", false, "Level", "3.1", -1, 31, -1, -1, 0},
                      mapping{"hevc_level_5", true, "Level", "5", -1, 150, -1, -1, 0},
                      mapping{"hevc_main", true, "Profile", "HEVC_MAIN", FF_PROFILE_HEVC_MAIN, -1, -1, -1, 0},
                      mapping{"avc_bt709", false, "ColourDescription", "COLOUR_DESC_BT_709", -1, -1, 1, -1, 0},
                      mapping{"avc_bt601_pal", false, "ColourDescription", "COLOUR_DESC_BT_601_PAL", -1, -1, 5, -1, 0},
                      mapping{"hevc_bt2020", true, "ColourDescription", "COLOUR_DESC_BT_2020", -1, -1, 9, -1, 0},
                      mapping{"avc_16_9", false, "AspectRatio", "ASPECT_RATIO_16_9", -1, -1, -1, 4, 3},
                      mapping{"hevc_4_3", true, "AspectRatio", "ASPECT_RATIO_4_3", -1, -1, -1, 1, 1}),
    [](const ::testing::TestParamInfo<mapping>& i) { return std::string(i.param.name); });

// Rate control: the bit rate asked for steers the size of the stream.
TEST(EncCoreRate, CbrFollowsTheBitRate) {
  // The maximum is set to the same rate as the target, so the stream has no room above it.
  auto bytes_at = [](int kbps) {
    encoder_config c = config_of(settings(false, 320, 240, {{"RateCtrlMode", "CBR"}, {"BitRate", std::to_string(kbps)},
                                                            {"MaxBitRate", std::to_string(kbps)}}),
                                 false, 320, 240);
    run_result r = encode_frames(c, 50);
    size_t total = 0;
    for (auto& u : r.units) total += u.bytes.size();
    return total;
  };
  // Fifty frames at 25 per second last two seconds, so the targets are about 25,000 and 200,000
  // bytes, a ratio of 8. Asking only for more than 3 leaves room for headers and for imprecise
  // rate control on so short a clip.
  size_t low = bytes_at(100), high = bytes_at(800);
  EXPECT_GT(high, low * 3) << low << " vs " << high;
}

}  // namespace
