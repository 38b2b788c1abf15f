// The encoding core of the card stand-in's encoder plug-in: the settings
// text the encoder library sends (sections and key = value lines), read into
// an encoder configuration, and x264 (H.264) or x265 (HEVC) behind one small
// interface that takes NV12 pictures and hands out access units in decode
// order, every NAL unit behind a 4-byte start code.
#ifndef U30SIM_ENC_CORE_H
#define U30SIM_ENC_CORE_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace u30sim_enc {

// Sections by name, each a map of key to value (both trimmed).
using settings_text = std::map<std::string, std::map<std::string, std::string>>;

// False with a reason for a line that is neither a section, a key = value
// line nor blank, a key outside any section or a key given twice.
bool parse_settings(std::string_view text, settings_text& out, std::string& error);

enum class rate_mode { const_qp, cbr, vbr, low_latency };
enum class gop_mode { default_gop, pyramidal, low_delay_p, low_delay_b };
enum class qp_ctrl { uniform, automatic, load_relative };

struct encoder_config {
  bool hevc = false;
  int width = 0;
  int height = 0;
  uint32_t fps_num = 30;
  uint32_t fps_den = 1;
  int bit_depth = 8;
  rate_mode rc = rate_mode::const_qp;
  int64_t bitrate_kbps = 0;
  int64_t max_bitrate_kbps = 0;
  int slice_qp = -1;  // -1: automatic
  int min_qp = 0;
  int max_qp = 51;
  double cpb_seconds = 0;
  double initial_delay_seconds = 0;
  gop_mode gop = gop_mode::default_gop;
  bool gdr = false;
  int gop_length = 0;  // intra period; 0: the first picture only
  int num_b = 0;
  int freq_idr = -1;   // IDR period; -1 or 0: the first picture only
  std::string profile; // the settings word
  int level_idc = 0;   // 10 x the level
  bool high_tier = false;
  int num_slices = 1;
  qp_ctrl qp_mode = qp_ctrl::uniform;
  int slice_size = 0;
  bool filler = false;
  int aspect = 0;      // 0 auto, 1 4:3, 2 16:9, 3 none
  std::string colour;  // the settings word
  bool default_scaling = false;
  bool cabac = true;
  bool loop_filter = true;
  bool constrained_intra = false;
};

// The configuration a text describes for a session of the given codec and
// size; false with a reason for a missing or malformed setting, a size that
// differs from the session's, or a value the stand-in cannot encode.
bool config_from_settings(const settings_text& text, bool hevc, int width, int height, encoder_config& out,
                          std::string& error);

struct coded_unit {
  std::vector<uint8_t> bytes;
  uint64_t pts = 0;
  bool idr = false;
};

class encoder_core {
 public:
  // Null with a reason when the encoder cannot be opened with this configuration.
  static std::unique_ptr<encoder_core> open(const encoder_config& config, std::string& error);
  virtual ~encoder_core() = default;

  // One NV12 picture of the configured size; its coded unit comes out later,
  // in decode order.
  virtual bool encode(const uint8_t* luma, int luma_stride, const uint8_t* chroma, int chroma_stride,
                      uint64_t pts) = 0;
  // Codes every picture still held back.
  virtual bool drain() = 0;

  bool pop(coded_unit& out);
  size_t pending() const { return m_units.size(); }

 protected:
  explicit encoder_core(const encoder_config& config) : m_config(config) {}
  // The picture type the GOP asks for at this picture: 2 IDR, 1 intra, 0 free.
  int picture_type();
  void push(std::vector<uint8_t>&& bytes, uint64_t pts, bool idr) { m_units.push_back({std::move(bytes), pts, idr}); }

  encoder_config m_config;
  uint64_t m_count = 0;

 private:
  std::deque<coded_unit> m_units;
};

// NAL units as the encoders hand them (each behind its own 3- or 4-byte
// start code) appended behind 4-byte start codes.
void append_with_long_start_code(std::vector<uint8_t>& out, const uint8_t* payload, size_t size);

}  // namespace u30sim_enc

#endif
