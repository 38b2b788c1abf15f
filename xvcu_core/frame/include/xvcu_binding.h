// Binding a codec-library session to the card: the files below the device
// software root, the resource-manager context and reservation, the one-time
// device start, the load asked of the resource manager's device plug-in
// through the converter plug-in, and the compute-unit request records.
// Each step reports which step failed; the library maps that to its own
// status code and message text.
#ifndef XVCU_BINDING_H
#define XVCU_BINDING_H

#include <u30/xrm.h>

#include <cstdint>
#include <limits>
#include <string>

namespace xvcu_frame {

enum class bind_step : int32_t {
  ok = 0,
  card_plugin_missing,
  converter_missing,
  negative_reserve_id,
  no_context,
  reservation_query,
  device_start,
  converter_open,
  converter_symbol,
  plugin_call,
  load_unreadable,  // the answer holds no load number: the allocation is refused
};

struct bind_result {
  bind_step step = bind_step::ok;
  int32_t status = 0;   // the failing call's status (device start)
  std::string detail;   // the path or the loader's error text
  bool ok() const { return step == bind_step::ok; }
};

inline constexpr const char* converter_plugin_path = "/xrm/plugin/libxmaPropsTOjson.so";

// What one user of the binding asks for.
struct binding_kind {
  const char* card_plugin;    // relative to the device software root
  const char* kind_text;      // "DECODER", ... for the converter
  const char* device_plugin;  // "xrmU30DecPlugin", ...
  int32_t load_token;         // which blank-separated number of the answer is the load (0 = first)
  bool lazy;                  // the converter is opened with lazy binding
  bool zero_load_on_call_failure;  // a failed device-plug-in call gives load 0 instead of a failure
};

// Steps 1 to 6 of a session set-up: both paths resolved into the strings
// (written also on failure), the reservation id checked, an XRM context made
// into `xrm_ctx`, the reservation queried and the device started with the
// image of the reservation's first unit on `device_id`, or on the unit's
// device when `device_id` is negative. Nothing obtained is given back on failure.
bind_result bind_session(const binding_kind& kind, int32_t xrm_reserve_id, int32_t device_id,
                         std::string& xma_plugin_path, std::string& xmr_plugin_path, xrmContext& xrm_ctx) noexcept;

// Steps 2 to 7 of an allocation: the converter writes `props` as text for
// the kind, the device plug-in answers with loads, and *load takes the one
// the kind reads. An answer without that number gives `load_unreadable`.
bind_result request_load(const binding_kind& kind, const std::string& xmr_plugin_path, void* props,
                         xrmContext xrm_ctx, int32_t* load) noexcept;

// One unit of a request: names, devExcl false, requestLoad = load << 8 and
// the reservation id widened with its sign.
void fill_unit(xrmCuPropertyV2& unit, const char* kernel_name, const char* kernel_alias, int32_t load,
               int32_t xrm_reserve_id) noexcept;

// A load the resource manager answered is asked for shifted left by 8; a load
// whose request would not fit 32 bits is refused like an answer without one.
inline bool load_fits_request(int32_t load) noexcept {
  const int64_t request = static_cast<int64_t>(load) * 256;
  return request >= std::numeric_limits<int32_t>::min() && request <= std::numeric_limits<int32_t>::max();
}

// The load a second unit of the encoder and the decoder asks for: the whole unit.
inline constexpr int32_t whole_unit_load = 1000000;

// Reads the token-th blank-separated decimal number of text into *value
// (leading blanks and a sign allowed, reading stops at the first non-digit);
// false when that token is missing or holds no number in the int range.
bool parse_load(const char* text, size_t cap, int32_t token, int32_t* value) noexcept;

}  // namespace xvcu_frame

#endif
