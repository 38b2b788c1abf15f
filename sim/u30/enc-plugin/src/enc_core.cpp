// Settings text, its mapping onto x264 and x265, and the two encoders.
#include "enc_core.h"

#include <cstdint>
#include <x264.h>
#include <x265.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace u30sim_enc {
namespace {

// Removing the carriage return lets files with CRLF line ends parse the same way. The result is a
// view into the input and lives only as long as that text does; a blank input gives an empty view.
std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Typed access to the parsed settings. Each method returns false or null on failure after
// recording a message, so calls can be chained with || and the caller simply returns. It holds
// references, so the settings and the error string must outlive it.
class reader {
 public:
  reader(const settings_text& text, std::string& error) : m_text(text), m_error(error) {}

  // The pointer leads into the settings map and stays valid while the map is not changed. A
  // missing section and a missing key give the same message.
  const std::string* word(const char* section, const char* key) {
    auto s = m_text.find(section);
    if (s != m_text.end()) {
      auto k = s->second.find(key);
      if (k != s->second.end()) return &k->second;
    }
    fail(std::string("missing setting ") + section + "." + key);
    return nullptr;
  }

  // Accepts a word only if all of it is a decimal number, so "12k" is refused. out is written on
  // success only.
  bool integer(const char* section, const char* key, int64_t& out) {
    const std::string* w = word(section, key);
    if (w == nullptr) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old value would look like an
    // overflow here.
    errno = 0;
    long long v = std::strtoll(w->c_str(), &end, 10);
    // The empty test is needed on its own: for an empty word the end pointer already stands on the
    // terminator, which looks like success.
    if (w->empty() || *end != '\0' || errno == ERANGE) return fail(std::string("not a number: ") + key + " = " + *w);
    out = v;
    return true;
  }

  // Both bounds are inclusive and must fit in an int, since the cast relies on the range check.
  bool integer(const char* section, const char* key, int& out, int64_t lo, int64_t hi) {
    int64_t v = 0;
    if (!integer(section, key, v)) return false;
    if (v < lo || v > hi) return fail(std::string("out of range: ") + key + " = " + std::to_string(v));
    out = static_cast<int>(v);
    return true;
  }

  bool real(const char* section, const char* key, double& out) {
    const std::string* w = word(section, key);
    if (w == nullptr) return false;
    char* end = nullptr;
    double v = std::strtod(w->c_str(), &end);
    // strtod also reads "inf" and "nan" and returns infinity on overflow; the finite test refuses
    // all three.
    if (w->empty() || *end != '\0' || !std::isfinite(v)) return fail(std::string("not a number: ") + key + " = " + *w);
    out = v;
    return true;
  }

  // One of the given words; its index.
  bool choice(const char* section, const char* key, std::initializer_list<const char*> words, int& out) {
    const std::string* w = word(section, key);
    if (w == nullptr) return false;
    int i = 0;
    for (const char* candidate : words) {
      if (*w == candidate) {
        out = i;
        return true;
      }
      ++i;
    }
    return fail(std::string("unknown value: ") + key + " = " + *w);
  }

  bool fail(std::string text) {
    // The first message is kept, so a later failure cannot hide the original cause. Returning
    // false lets callers write return fail(...).
    if (m_error.empty()) m_error = std::move(text);
    return false;
  }

 private:
  const settings_text& m_text;
  std::string& m_error;
};

// "4.1" -> 41, "5" -> 50.
bool level_idc(const std::string& word, int& out) {
  int major = 0, minor = 0;
  char dot = 0;
  char rest = 0;
  // The count of converted fields tells the forms apart: "5" gives 1 and "4.1" gives 3. "4." gives
  // 2 and "4.1x" gives 4, so both are refused, the last field being there to catch trailing text.
  int n = std::sscanf(word.c_str(), "%d%c%d%c", &major, &dot, &minor, &rest);
  if (n == 1 && major > 0 && major < 10) {
    out = major * 10;
    return true;
  }
  if (n == 3 && dot == '.' && major > 0 && major < 10 && minor >= 0 && minor < 10) {
    out = major * 10 + minor;
    return true;
  }
  return false;
}

// Numeric codes as they are written into the video usability information of the stream.
struct colour_codes {
  int primaries, transfer, matrix;
};

// An unknown word is not an error; it gives the unspecified codes, which x265_core::open() takes
// as a sign to write no colour description.
colour_codes colour_of(const std::string& word) {
  if (word == "COLOUR_DESC_BT_709") return {1, 1, 1};
  if (word == "COLOUR_DESC_BT_470_NTSC") return {4, 4, 4};
  if (word == "COLOUR_DESC_BT_601_PAL") return {5, 6, 5};
  if (word == "COLOUR_DESC_BT_601_NTSC") return {6, 6, 6};
  if (word == "COLOUR_DESC_BT_2020") return {9, 14, 9};
  return {2, 2, 2};  // unspecified
}

// Sample aspect ratio that gives the display aspect w:h at this size.
void sample_aspect(const encoder_config& c, int& sar_w, int& sar_h) {
  sar_w = sar_h = 0;
  int64_t dw = 0, dh = 0;
  // 1 and 2 are positions in the AspectRatio word list in config_from_settings(); the other two
  // positions ask for no fixed ratio.
  if (c.aspect == 1) {
    dw = 4;
    dh = 3;
  } else if (c.aspect == 2) {
    dw = 16;
    dh = 9;
  } else {
    return;
  }
  int64_t n = dw * c.height;
  int64_t d = dh * c.width;
  int64_t g = std::gcd(n, d);
  n /= g;
  d /= g;
  // The stream stores each side in 16 bits. Halving both keeps the ratio approximately, and
  // rounding up keeps either side from reaching zero.
  while (n > 65535 || d > 65535) {
    n = (n + 1) / 2;
    d = (d + 1) / 2;
  }
  sar_w = static_cast<int>(n);
  sar_h = static_cast<int>(d);
}

// Relies on the profile names, where each intra profile accepted by config_from_settings()
// contains "_INTRA".
bool all_intra(const encoder_config& c) { return c.profile.find("_INTRA") != std::string::npos; }

// B-pictures need reordering, so both low-delay modes switch them off whatever num_b says, as do
// the intra profiles.
int bframes_of(const encoder_config& c) {
  if (all_intra(c) || c.gop == gop_mode::low_delay_p || c.gop == gop_mode::low_delay_b) return 0;
  return c.num_b;
}

class x264_core final : public encoder_core {
 public:
  explicit x264_core(const encoder_config& c) : encoder_core(c) {}
  ~x264_core() override {
    if (m_enc != nullptr) x264_encoder_close(m_enc);
  }

  // Translates the configuration into x264 parameters and opens the encoder. After a failure the
  // object can only be destroyed; encode() and drain() use the handle without testing it.
  bool open(std::string& error) {
    const encoder_config& c = m_config;
    x264_param_t p;
    if (x264_param_default_preset(&p, "superfast", nullptr) < 0) return fail(error, "x264 preset");
    p.i_csp = X264_CSP_I420;
    p.i_bitdepth = 8;
    p.i_width = c.width;
    p.i_height = c.height;
    p.i_fps_num = c.fps_num;
    p.i_fps_den = c.fps_den;
    // The timebase is the inverse of the frame rate, so one pts tick is one frame. That fits the
    // plain picture numbers that encode() hands over.
    p.i_timebase_num = c.fps_den;
    p.i_timebase_den = c.fps_num;
    p.b_vfr_input = 0;
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.i_lookahead_threads = 1;
    p.i_sync_lookahead = 0;
    // With one thread and no lookahead x264 holds back only what B-picture reordering needs.
    // Macroblock tree works on lookahead data and is turned off with it.
    p.rc.i_lookahead = 0;
    p.rc.b_mb_tree = 0;
    p.i_bframe = bframes_of(c);
    p.i_bframe_adaptive = X264_B_ADAPT_NONE;
    // A pyramid needs one B-picture to serve as reference for another, so it takes at least two in
    // a row.
    p.i_bframe_pyramid = c.gop == gop_mode::pyramidal && p.i_bframe >= 2 ? X264_B_PYRAMID_NORMAL : X264_B_PYRAMID_NONE;
    // Picture types are set one by one from picture_type(), so x264 must not add its own interval.
    // Intra refresh below is the exception.
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    // Intra pictures stay intra pictures: only the IDR period makes IDR pictures.
    p.i_keyint_min = 1 << 29;
    p.i_scenecut_threshold = 0;
    p.b_open_gop = 0;
    p.b_intra_refresh = c.gdr ? 1 : 0;
    // With intra refresh x264 uses the keyframe interval as the length of one refresh cycle, so
    // the GOP length goes here instead of producing intra pictures in picture_type().
    if (c.gdr && c.gop_length > 0) p.i_keyint_max = c.gop_length;
    p.b_annexb = 1;
    p.b_repeat_headers = 1;
    p.b_aud = 0;
    p.i_log_level = X264_LOG_NONE;
    p.i_level_idc = c.level_idc;
    p.i_slice_count = c.num_slices > 0 ? c.num_slices : 1;
    // Zero and negative values pass the settings check and mean no size limit.
    if (c.slice_size > 0) p.i_slice_max_size = c.slice_size;
    p.b_cabac = c.cabac ? 1 : 0;
    p.b_deblocking_filter = c.loop_filter ? 1 : 0;
    p.b_constrained_intra = c.constrained_intra ? 1 : 0;
    p.rc.i_aq_mode = c.qp_mode == qp_ctrl::automatic ? X264_AQ_VARIANCE : X264_AQ_NONE;
    sample_aspect(c, p.vui.i_sar_width, p.vui.i_sar_height);
    colour_codes colour = colour_of(c.colour);
    p.vui.i_colorprim = colour.primaries;
    p.vui.i_transfer = colour.transfer;
    p.vui.i_colmatrix = colour.matrix;
    p.rc.i_qp_min = c.min_qp;
    // A maximum below the minimum is raised to it: MinQP 30 with MaxQP 20 gives 30 to 30.
    // std::clamp below requires an ordered range.
    p.rc.i_qp_max = c.max_qp > c.min_qp ? c.max_qp : c.min_qp;
    if (c.rc == rate_mode::const_qp) {
      p.rc.i_rc_method = X264_RC_CQP;
      // A negative slice_qp means that no QP was given.
      int qp = c.slice_qp >= 0 ? c.slice_qp : 26;
      p.rc.i_qp_constant = std::clamp(qp, p.rc.i_qp_min, p.rc.i_qp_max);
    } else {
      p.rc.i_rc_method = X264_RC_ABR;
      // At least 1 kbit/s, because ABR cannot work with a rate of zero. Rates are in kbit/s
      // already and are capped before narrowing to int.
      const int64_t rate = c.bitrate_kbps > 0 ? c.bitrate_kbps : 1;
      p.rc.i_bitrate = static_cast<int>(std::min<int64_t>(rate, INT32_MAX));
      // Only VBR with a maximum above the average gets a higher peak; in the other modes the peak
      // equals the average.
      int64_t max_rate = c.rc == rate_mode::vbr && c.max_bitrate_kbps > rate ? c.max_bitrate_kbps : rate;
      p.rc.i_vbv_max_bitrate = static_cast<int>(std::min<int64_t>(max_rate, INT32_MAX));
      double cpb = c.cpb_seconds > 0 ? c.cpb_seconds : 1.0;
      // The buffer is given in seconds at the peak rate: 0.5 s at 8000 kbit/s is 4000 kbit. The
      // cap is applied while the value is still a double, since converting one too large for int
      // is undefined.
      p.rc.i_vbv_buffer_size = static_cast<int>(std::min<double>(cpb * static_cast<double>(max_rate), INT32_MAX));
      if (p.rc.i_vbv_buffer_size < 1) p.rc.i_vbv_buffer_size = 1;
      // x264 takes the starting fill as a fraction of the buffer, so a delay of 0.5 s in a 2 s
      // buffer gives 0.25. A delay that is not positive or exceeds the buffer gives 0.9.
      p.rc.f_vbv_buffer_init =
          c.initial_delay_seconds > 0 && c.initial_delay_seconds <= cpb ? static_cast<float>(c.initial_delay_seconds / cpb)
                                                                         : 0.9f;
      // CBR signalling needs a peak equal to the average. The choice of max_rate above guarantees
      // that in each mode but VBR, hence the exclusion.
      if (c.filler && c.rc != rate_mode::vbr) {
        p.rc.b_filler = 1;
        p.i_nal_hrd = X264_NAL_HRD_CBR;
      }
    }
    const char* profile = "baseline";
    // Tells whether the profile allows scaling matrices, which H.264 has only from High upwards.
    // Baseline ends in the last branch and clears it.
    bool high = true;
    if (c.profile == "AVC_MAIN") {
      profile = "main";
      high = false;
    } else if (c.profile == "AVC_HIGH") {
      profile = "high";
    } else if (c.profile == "AVC_HIGH10" || c.profile == "AVC_HIGH10_INTRA") {
      profile = "high10";
    } else if (c.profile == "AVC_HIGH_422" || c.profile == "AVC_HIGH_422_INTRA") {
      profile = "high422";
    } else {
      high = false;
    }
    if (c.default_scaling && high) p.i_cqm_preset = X264_CQM_JVT;
    // Applied after all other settings because it removes what the profile forbids: baseline drops
    // CABAC and B-pictures even when the configuration asks for them.
    if (x264_param_apply_profile(&p, profile) < 0) return fail(error, std::string("x264 profile ") + profile);
    m_enc = x264_encoder_open(&p);
    if (m_enc == nullptr) return fail(error, "x264_encoder_open");
    return true;
  }

  bool encode(const uint8_t* luma, int luma_stride, const uint8_t* chroma, int chroma_stride, uint64_t pts) override {
    x264_picture_t in;
    x264_picture_init(&in);
    // x264 accepts interleaved chroma for a 4:2:0 stream, so the input is passed on without the
    // splitting that x265_core has to do.
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // The picture structure has no const pointers, but the encoder only reads from the planes.
    in.img.plane[0] = const_cast<uint8_t*>(luma);
    in.img.plane[1] = const_cast<uint8_t*>(chroma);
    in.img.i_stride[0] = luma_stride;
    in.img.i_stride[1] = chroma_stride;
    // Has to come before the pts is computed: the call advances m_count, and m_count - 1 is then
    // the number of this picture.
    int type = picture_type();
    in.i_type = type == 2 ? X264_TYPE_IDR : type == 1 ? X264_TYPE_I : X264_TYPE_AUTO;
    in.i_pts = static_cast<int64_t>(m_count - 1);
    // Stored before run(), which may return this very picture. The caller's 64-bit pts is kept
    // aside and never reaches the encoder.
    m_pts[in.i_pts] = pts;
    return run(&in);
  }

  bool drain() override {
    // A call that produces no unit still counts as success, so the loop goes on until x264 holds
    // no more frames or reports an error.
    while (x264_encoder_delayed_frames(m_enc) > 0)
      if (!run(nullptr)) return false;
    return true;
  }

 private:
  static bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
  }

  // One encoder call, with null meaning drain. Zero bytes is a normal result while pictures are
  // delayed; only a negative size is a failure.
  bool run(x264_picture_t* in) {
    x264_nal_t* nal = nullptr;
    int n = 0;
    x264_picture_t out;
    x264_picture_init(&out);
    int size = x264_encoder_encode(m_enc, &nal, &n, in, &out);
    if (size < 0) return false;
    if (size == 0) return true;
    std::vector<uint8_t> bytes;
    // Upper bound: each NAL unit grows by at most the four bytes of a start code.
    bytes.reserve(static_cast<size_t>(size) + 4 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) append_with_long_start_code(bytes, nal[i].p_payload, static_cast<size_t>(nal[i].i_payload));
    auto it = m_pts.find(out.i_pts);
    // A picture number without an entry gives a pts of 0 rather than dropping the unit.
    uint64_t pts = it != m_pts.end() ? it->second : 0;
    if (it != m_pts.end()) m_pts.erase(it);
    push(std::move(bytes), pts, out.b_keyframe && out.i_type == X264_TYPE_IDR);
    return true;
  }

  x264_t* m_enc = nullptr;
  // Caller's pts by picture number, for pictures still inside the encoder.
  std::map<int64_t, uint64_t> m_pts;
};

class x265_core final : public encoder_core {
 public:
  explicit x265_core(const encoder_config& c) : encoder_core(c) {}
  ~x265_core() override {
    // The encoder goes first, then its parameters. Either may be null after a failed open().
    if (m_enc != nullptr) x265_encoder_close(m_enc);
    if (m_param != nullptr) x265_param_free(m_param);
  }

  bool open(std::string& error) {
    const encoder_config& c = m_config;
    m_param = x265_param_alloc();
    if (m_param == nullptr) return fail(error, "x265_param_alloc");
    x265_param* p = m_param;
    if (x265_param_default_preset(p, "ultrafast", nullptr) < 0) return fail(error, "x265 preset");
    p->internalCsp = X265_CSP_I420;
    p->internalBitDepth = 8;
    p->sourceWidth = c.width;
    p->sourceHeight = c.height;
    p->fpsNum = c.fps_num;
    p->fpsDenom = c.fps_den;
    p->bframes = bframes_of(c);
    p->bBPyramid = c.gop == gop_mode::pyramidal && p->bframes >= 2 ? 1 : 0;
    p->bFrameAdaptive = X265_B_ADAPT_NONE;
    // x265 demands a lookahead longer than the run of B-pictures, so three of them need a depth of
    // 4. Without B-pictures it is 0, which avoids the delay.
    p->lookaheadDepth = p->bframes > 0 ? p->bframes + 1 : 0;
    p->frameNumThreads = 1;
    p->bEnableWavefront = 0;
    p->numaPools = "none";
    // Both limits are far beyond normal stream lengths, so IDR and intra pictures come from
    // picture_type() and not from x265's own interval.
    p->keyframeMax = 1 << 30;
    p->keyframeMin = 1 << 29;
    p->scenecutThreshold = 0;
    p->bOpenGOP = 0;
    p->bIntraRefresh = c.gdr ? 1 : 0;
    p->bRepeatHeaders = 1;
    p->bAnnexB = 1;
    p->bEnableAccessUnitDelimiters = 0;
    // The presence of the variable is enough to turn logging on; its value is not looked at.
    p->logLevel = getenv("U30SIM_X265_LOG") ? X265_LOG_DEBUG : X265_LOG_NONE;
    p->bEmitInfoSEI = 0;
    // x265 enforces a level by rate control; with a constant QP it picks the level itself.
    p->levelIdc = c.rc == rate_mode::const_qp ? 0 : c.level_idc;
    p->bHighTier = c.high_tier ? 1 : 0;
    p->maxSlices = static_cast<unsigned>(c.num_slices > 0 ? c.num_slices : 1);
    p->bEnableLoopFilter = c.loop_filter ? 1 : 0;
    p->bEnableConstrainedIntra = c.constrained_intra ? 1 : 0;
    p->scalingLists = c.default_scaling ? "default" : nullptr;
    p->rc.aqMode = c.qp_mode == qp_ctrl::automatic ? X265_AQ_VARIANCE : X265_AQ_NONE;
    p->rc.cuTree = 0;
    int sar_w = 0, sar_h = 0;
    sample_aspect(c, sar_w, sar_h);
    // The ratio is written only if there is one; 0:0 from sample_aspect() leaves the stream
    // without it.
    if (sar_w > 0) {
      p->vui.aspectRatioIdc = X265_EXTENDED_SAR;
      p->vui.sarWidth = sar_w;
      p->vui.sarHeight = sar_h;
    }
    colour_codes colour = colour_of(c.colour);
    // 2 is the unspecified code, in which case the description is left out altogether.
    if (colour.primaries != 2) {
      p->vui.bEnableVideoSignalTypePresentFlag = 1;
      p->vui.bEnableColorDescriptionPresentFlag = 1;
      p->vui.colorPrimaries = colour.primaries;
      p->vui.transferCharacteristics = colour.transfer;
      p->vui.matrixCoeffs = colour.matrix;
    }
    p->rc.qpMin = c.min_qp;
    // Raised to the minimum when lower, as std::clamp below needs an ordered range.
    p->rc.qpMax = c.max_qp > c.min_qp ? c.max_qp : c.min_qp;
    if (c.rc == rate_mode::const_qp) {
      p->rc.rateControlMode = X265_RC_CQP;
      p->rc.qp = std::clamp(c.slice_qp >= 0 ? c.slice_qp : 28, p->rc.qpMin, p->rc.qpMax);
    } else {
      p->rc.rateControlMode = X265_RC_ABR;
      const int64_t rate = c.bitrate_kbps > 0 ? c.bitrate_kbps : 1;
      p->rc.bitrate = static_cast<int>(std::min<int64_t>(rate, INT32_MAX));
      int64_t max_rate = c.rc == rate_mode::vbr && c.max_bitrate_kbps > rate ? c.max_bitrate_kbps : rate;
      p->rc.vbvMaxBitrate = static_cast<int>(std::min<int64_t>(max_rate, INT32_MAX));
      double cpb = c.cpb_seconds > 0 ? c.cpb_seconds : 1.0;
      // Seconds times peak rate, held between 1 and INT32_MAX before the conversion to int.
      p->rc.vbvBufferSize = static_cast<int>(std::max(1.0, std::min<double>(cpb * static_cast<double>(max_rate), INT32_MAX)));
      p->rc.vbvBufferInit = c.initial_delay_seconds > 0 && c.initial_delay_seconds <= cpb ? c.initial_delay_seconds / cpb : 0.9;
    }
    // Profiles beyond 8-bit 4:2:0 are coded as the nearest one this input allows.
    const char* profile = all_intra(c) ? "main-intra" : "main";
    if (x265_param_apply_profile(p, profile) < 0) return fail(error, std::string("x265 profile ") + profile);
    m_enc = x265_encoder_open(p);
    if (m_enc == nullptr) return fail(error, "x265_encoder_open");
    const size_t luma = static_cast<size_t>(c.width) * c.height;
    const size_t chroma = static_cast<size_t>((c.width + 1) / 2) * ((c.height + 1) / 2);
    // One buffer holds Y, U and V in a row, with chroma sizes rounded up for odd dimensions.
    // 1920x1080 needs 2073600 + 2 * 518400 = 3110400 bytes. encode() computes the same layout, so
    // the two must change together.
    m_planes.resize(luma + 2 * chroma);
    return true;
  }

  // Copies the NV12 input into the planar buffer, because x265 takes 4:2:0 as three separate
  // planes. The buffer can be reused for the next picture since x265 makes its own copy during the
  // call.
  bool encode(const uint8_t* luma, int luma_stride, const uint8_t* chroma, int chroma_stride, uint64_t pts) override {
    const int w = m_config.width, h = m_config.height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* y = m_planes.data();
    uint8_t* u = y + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    // Row by row, because the source stride may be wider than the picture while the target is
    // packed. The offset is computed as a signed value.
    for (int r = 0; r < h; ++r) std::memcpy(y + static_cast<size_t>(r) * w, luma + static_cast<ptrdiff_t>(r) * luma_stride, w);
    for (int r = 0; r < ch; ++r) {
      const uint8_t* src = chroma + static_cast<ptrdiff_t>(r) * chroma_stride;
      for (int x = 0; x < cw; ++x) {
        // U sits at the even bytes and V at the odd ones. Each row reads 2 * cw bytes, so a width
        // of 5 needs 6 chroma bytes.
        u[static_cast<size_t>(r) * cw + x] = src[2 * x];
        v[static_cast<size_t>(r) * cw + x] = src[2 * x + 1];
      }
    }
    x265_picture in;
    x265_picture_init(m_param, &in);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = 8;
    in.planes[0] = y;
    in.planes[1] = u;
    in.planes[2] = v;
    in.stride[0] = w;
    in.stride[1] = cw;
    in.stride[2] = cw;
    // Called before m_count - 1 is used as the pts, because it advances the counter.
    int type = picture_type();
    in.sliceType = type == 2 ? X265_TYPE_IDR : type == 1 ? X265_TYPE_I : X265_TYPE_AUTO;
    in.pts = static_cast<int64_t>(m_count - 1);
    m_pts[in.pts] = pts;
    return run(&in);
  }

  bool drain() override {
    // x265 is drained until each stored pts has been claimed or a call returns no unit. The guard
    // only bounds the loop.
    for (int guard = 0; guard < 100000 && !m_pts.empty(); ++guard) {
      int r = run_once(nullptr);
      if (r < 0) return false;
      if (r == 0) break;
    }
    return true;
  }

 private:
  static bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
  }

  bool run(x265_picture* in) { return run_once(in) >= 0; }

  // 1 with a unit, 0 without, -1 on failure.
  int run_once(x265_picture* in) {
    x265_nal* nal = nullptr;
    uint32_t n = 0;
    x265_picture out;
    x265_picture_init(m_param, &out);
    int r = x265_encoder_encode(m_enc, &nal, &n, in, &out);
    if (r < 0) return -1;
    if (r == 0 || n == 0) return 0;
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < n; ++i) append_with_long_start_code(bytes, nal[i].payload, nal[i].sizeBytes);
    auto it = m_pts.find(out.pts);
    // As in x264_core, a picture number without an entry gives a pts of 0.
    uint64_t pts = it != m_pts.end() ? it->second : 0;
    if (it != m_pts.end()) m_pts.erase(it);
    push(std::move(bytes), pts, out.sliceType == X265_TYPE_IDR);
    return 1;
  }

  x265_param* m_param = nullptr;
  x265_encoder* m_enc = nullptr;
  std::map<int64_t, uint64_t> m_pts;
  std::vector<uint8_t> m_planes;
};

}  // namespace

// Reads [section] headers and key = value lines, skipping blank ones. It stops at the first bad
// line and names its number, counted from 1; out then still holds what was read before it.
bool parse_settings(std::string_view text, settings_text& out, std::string& error) {
  out.clear();
  std::string section;
  bool in_section = false;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // Without a further newline the rest becomes empty, so a last line with no line end is still
    // handled and the loop finishes.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_no;
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        error = "line " + std::to_string(line_no) + ": malformed section";
        return false;
      }
      section = std::string(trim(line.substr(1, line.size() - 2)));
      // Creates the section even if no key follows. A section that appears again continues the
      // earlier one.
      out[section];
      in_section = true;
      continue;
    }
    // Only the first equals sign splits, so "a = b = c" gives the key "a" and the value "b = c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      error = "line " + std::to_string(line_no) + ": not a key = value line";
      return false;
    }
    std::string key(trim(line.substr(0, eq)));
    std::string value(trim(line.substr(eq + 1)));
    // An empty value is let through here; the typed readers refuse it later where a number or a
    // known word is needed.
    if (!in_section || key.empty()) {
      error = "line " + std::to_string(line_no) + (in_section ? ": empty key" : ": setting outside a section");
      return false;
    }
    // emplace does not overwrite, so a key repeated within a section is reported instead of
    // silently replacing the first value.
    if (!out[section].emplace(key, value).second) {
      error = "line " + std::to_string(line_no) + ": " + key + " given twice";
      return false;
    }
  }
  return true;
}

// Every setting read here is mandatory, apart from those tied to the other codec, and keys it does
// not know are ignored. The values collect in a local object, so out is untouched on failure.
bool config_from_settings(const settings_text& text, bool hevc, int width, int height, encoder_config& out,
                          std::string& error) {
  // reader keeps the first message it finds, so an old text in error would hide the new one.
  error.clear();
  reader r(text, error);
  encoder_config c;
  c.hevc = hevc;
  int choice = 0;
  if (!r.integer("INPUT", "Width", c.width, 1, 16384) || !r.integer("INPUT", "Height", c.height, 1, 16384)) return false;
  // The encoder is sized from these settings while the pictures come from the session, so the two
  // sizes must agree.
  if (c.width != width || c.height != height)
    return r.fail("settings size " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                  " differs from the session's " + std::to_string(width) + "x" + std::to_string(height));
  if (!r.choice("RATE_CONTROL", "RateCtrlMode", {"CONST_QP", "CBR", "VBR", "LOW_LATENCY"}, choice)) return false;
  // The word list above must keep the order of the enum, as the index is cast directly. The same
  // holds for gop_mode and qp_ctrl below.
  c.rc = static_cast<rate_mode>(choice);
  const std::string* rate = r.word("RATE_CONTROL", "FrameRate");
  if (rate == nullptr) return false;
  {
    unsigned num = 0, den = 0;
    char rest = 0;
    // Exactly two conversions are wanted: "60000/1001" passes, "30" gives one, and "30/1x" gives
    // three because the last field catches trailing text.
    if (std::sscanf(rate->c_str(), "%u/%u%c", &num, &den, &rest) != 2 || num == 0 || den == 0)
      return r.fail("malformed FrameRate = " + *rate);
    c.fps_num = num;
    c.fps_den = den;
  }
  // No range is checked here; the open() methods raise the rate to at least 1 and cap it to an
  // int.
  if (!r.integer("RATE_CONTROL", "BitRate", c.bitrate_kbps) || !r.integer("RATE_CONTROL", "MaxBitRate", c.max_bitrate_kbps))
    return false;
  const std::string* qp = r.word("RATE_CONTROL", "SliceQP");
  if (qp == nullptr) return false;
  // AUTO leaves slice_qp at its default; any other word must be a number from 0 to 51.
  if (*qp != "AUTO" && !r.integer("RATE_CONTROL", "SliceQP", c.slice_qp, 0, 51)) return false;
  if (!r.integer("RATE_CONTROL", "MaxQP", c.max_qp, 0, 51) || !r.integer("RATE_CONTROL", "MinQP", c.min_qp, 0, 51) ||
      !r.real("RATE_CONTROL", "CPBSize", c.cpb_seconds) || !r.real("RATE_CONTROL", "InitialDelay", c.initial_delay_seconds))
    return false;
  if (!r.choice("GOP", "GopCtrlMode", {"DEFAULT_GOP", "PYRAMIDAL_GOP", "LOW_DELAY_P", "LOW_DELAY_B"}, choice)) return false;
  c.gop = static_cast<gop_mode>(choice);
  if (!r.choice("GOP", "Gop.GdrMode", {"DISABLE", "GDR_VERTICAL", "GDR_HORIZONTAL"}, choice)) return false;
  // Both refresh directions end up as the same flag, since the encoders only have intra refresh on
  // or off.
  c.gdr = choice != 0;
  // A FreqIDR of -1 or 0 means no periodic IDR, as picture_type() acts only on positive values.
  if (!r.integer("GOP", "Gop.Length", c.gop_length, 0, 1 << 30) || !r.integer("GOP", "Gop.NumB", c.num_b, 0, 16) ||
      !r.integer("GOP", "Gop.FreqIDR", c.freq_idr, -1, 1 << 30))
    return false;
  const std::string* profile = r.word("SETTINGS", "Profile");
  if (profile == nullptr) return false;
  static const char* const avc[] = {"AVC_BASELINE", "AVC_MAIN", "AVC_HIGH", "AVC_HIGH10", "AVC_HIGH10_INTRA",
                                    "AVC_HIGH_422", "AVC_HIGH_422_INTRA"};
  static const char* const hev[] = {"HEVC_MAIN", "HEVC_MAIN_INTRA", "HEVC_MAIN10", "HEVC_MAIN10_INTRA",
                                    "HEVC_MAIN_422", "HEVC_MAIN_422_10", "HEVC_MAIN_422_10_INTRA"};
  bool known = false;
  const char* const* words = hevc ? hev : avc;
  // Both lists have seven entries and the loop depends on it; adding a profile to one means
  // changing the bound and the other list too.
  for (int i = 0; i < 7; ++i) known = known || *profile == words[i];
  if (!known) return r.fail("unknown value: Profile = " + *profile);
  c.profile = *profile;
  const std::string* level = r.word("SETTINGS", "Level");
  if (level == nullptr) return false;
  if (!level_idc(*level, c.level_idc)) return r.fail("unknown value: Level = " + *level);
  if (hevc) {
    // The tier exists only in H.265, so H.264 settings may leave it out.
    if (!r.choice("SETTINGS", "Tier", {"MAIN_TIER", "HIGH_TIER"}, choice)) return false;
    c.high_tier = choice == 1;
  }
  const std::string* chroma = r.word("SETTINGS", "ChromaMode");
  if (chroma == nullptr) return false;
  if (*chroma != "CHROMA_4_2_0") return r.fail("the stand-in codes 4:2:0 only: ChromaMode = " + *chroma);
  if (!r.integer("SETTINGS", "BitDepth", c.bit_depth, 0, 16)) return false;
  if (c.bit_depth != 8) return r.fail("the stand-in codes 8-bit video only: BitDepth = " + std::to_string(c.bit_depth));
  if (!r.integer("SETTINGS", "NumSlices", c.num_slices, 0, 1 << 16)) return false;
  if (!r.choice("SETTINGS", "QPCtrlMode", {"UNIFORM_QP", "AUTO_QP", "LOAD_QP | RELATIVE_QP"}, choice)) return false;
  c.qp_mode = static_cast<qp_ctrl>(choice);
  if (!r.integer("SETTINGS", "SliceSize", c.slice_size, INT32_MIN, INT32_MAX)) return false;
  if (hevc && !r.choice("SETTINGS", "DependentSlice", {"FALSE", "TRUE"}, choice)) return false;
  if (!r.choice("SETTINGS", "EnableFillerData", {"DISABLE", "ENABLE"}, choice)) return false;
  c.filler = choice == 1;
  // The index is stored as it is, and sample_aspect() tests it for 1 and 2.
  if (!r.choice("SETTINGS", "AspectRatio", {"ASPECT_RATIO_AUTO", "ASPECT_RATIO_4_3", "ASPECT_RATIO_16_9", "ASPECT_RATIO_NONE"},
                c.aspect))
    return false;
  // Not checked against a list: an unknown description later becomes unspecified in colour_of().
  const std::string* colour = r.word("SETTINGS", "ColourDescription");
  if (colour == nullptr) return false;
  c.colour = *colour;
  if (!r.choice("SETTINGS", "ScalingList", {"FLAT", "DEFAULT"}, choice)) return false;
  c.default_scaling = choice == 1;
  if (!hevc) {
    if (!r.choice("SETTINGS", "EntropyMode", {"MODE_CAVLC", "MODE_CABAC"}, choice)) return false;
    c.cabac = choice == 1;
  }
  if (!r.choice("SETTINGS", "LoopFilter", {"DISABLE", "ENABLE"}, choice)) return false;
  c.loop_filter = choice == 1;
  if (!r.choice("SETTINGS", "ConstrainedIntraPred", {"DISABLE", "ENABLE"}, choice)) return false;
  c.constrained_intra = choice == 1;
  // These words are only validated; the configuration does not carry them on.
  if (!r.choice("SETTINGS", "LambdaCtrlMode", {"DEFAULT_LDA", "LOAD_LDA"}, choice) ||
      !r.choice("SETTINGS", "CacheLevel2", {"DISABLE", "ENABLE"}, choice))
    return false;
  int cores = 0;
  if (!r.integer("SETTINGS", "NumCore", cores, 0, 4)) return false;
  // Reached only when each check has passed.
  out = c;
  return true;
}

// Returns null with error set when the encoder cannot be opened. The half-built object is
// destroyed on that path, and its destructor releases what had been allocated.
std::unique_ptr<encoder_core> encoder_core::open(const encoder_config& config, std::string& error) {
  if (config.hevc) {
    auto core = std::make_unique<x265_core>(config);
    if (!core->open(error)) return nullptr;
    return core;
  }
  auto core = std::make_unique<x264_core>(config);
  if (!core->open(error)) return nullptr;
  return core;
}

// Gives 2 for an IDR, 1 for an intra picture and 0 to let the encoder decide. It must be called
// once per picture, since it counts them. With FreqIDR 60 and a GOP length of 30, picture 30 is
// intra and picture 60 an IDR.
int encoder_core::picture_type() {
  const uint64_t i = m_count++;
  // The first picture has to be an IDR for decoding to start, and with an intra profile each
  // picture becomes one.
  if (i == 0 || all_intra(m_config)) return 2;
  // Tested before the GOP length so that a picture due for both becomes the IDR.
  if (m_config.freq_idr > 0 && i % static_cast<uint64_t>(m_config.freq_idr) == 0) return 2;
  // With gradual refresh the GOP length sets the refresh cycle, so no full intra pictures are
  // inserted.
  if (!m_config.gdr && m_config.gop_length > 0 && i % static_cast<uint64_t>(m_config.gop_length) == 0) return 1;
  return 0;
}

// Hands out units in the order they were queued. false means nothing is ready yet and leaves out
// unchanged.
bool encoder_core::pop(coded_unit& out) {
  if (m_units.empty()) return false;
  out = std::move(m_units.front());
  m_units.pop_front();
  return true;
}

// Encoders mix three-byte and four-byte start codes; this writes the four-byte form in each case.
// 00 00 01 67 becomes 00 00 00 01 67, and a payload without a start code just gets one in front.
void append_with_long_start_code(std::vector<uint8_t>& out, const uint8_t* payload, size_t size) {
  size_t skip = 0;
  // The size is tested before the bytes, so a short payload is never read past its end.
  if (size >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 1)
    skip = 4;
  else if (size >= 3 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1)
    skip = 3;
  static const uint8_t start[4] = {0, 0, 0, 1};
  out.insert(out.end(), start, start + 4);
  out.insert(out.end(), payload + skip, payload + size);
}

}  // namespace u30sim_enc
