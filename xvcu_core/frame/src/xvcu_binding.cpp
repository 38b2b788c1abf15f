/*
 * Prepares a codec session on the card and sizes its compute-unit requests. bind_session resolves
 * the plug-in paths, makes the context and starts the device; request_load then needs that context
 * and the converter path to ask a device plug-in for a load, which parse_load picks out of the
 * text answer. fill_unit writes a load and a reservation id into a request record. Failures come
 * back as a bind_result naming the step, and exceptions are caught at the two session calls, so
 * none crosses into the caller.
 */
#include "xvcu_binding.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "xvcu_core_util.h"
#include "xvcu_core_xma.h"

namespace xvcu_frame {

namespace {

bind_result failed(bind_step step, std::string detail = {}, int32_t status = 0) {
  bind_result result;
  result.step = step;
  result.status = status;
  try {
    result.detail = std::move(detail);
  } catch (...) {
  }
  return result;
}

// A copy of a fixed-size text field of the resource manager, always ended.
std::string field_text(const char* field, size_t cap) { return std::string(field, strnlen(field, cap)); }

}  // namespace

// Each step runs only when the one before it succeeded, so the returned step also tells how far
// the set-up got and whether xrm_ctx was assigned.
bind_result bind_session(const binding_kind& kind, int32_t xrm_reserve_id, int32_t device_id,
                         std::string& xma_plugin_path, std::string& xmr_plugin_path, xrmContext& xrm_ctx) noexcept {
  try {
    if (xvcu_merge_path(xma_plugin_path, kind.card_plugin) == static_cast<size_t>(-1))
      return failed(bind_step::card_plugin_missing, xma_plugin_path);
    if (xvcu_merge_path(xmr_plugin_path, converter_plugin_path) == static_cast<size_t>(-1))
      return failed(bind_step::converter_missing, xmr_plugin_path);
    if (xrm_reserve_id < 0) return failed(bind_step::negative_reserve_id);
    xrm_ctx = xrmCreateContext(1);
    if (xrm_ctx == nullptr) return failed(bind_step::no_context);
    // The pool record is large (64 units); it lives on the heap.
    auto pool = std::make_unique<xrmCuPoolResource>();
    std::memset(pool.get(), 0, sizeof(*pool));
    if (xrmReservationQuery(xrm_ctx, static_cast<uint64_t>(static_cast<int64_t>(xrm_reserve_id)), pool.get()) != 0)
      return failed(bind_step::reservation_query);
    // This string must outlive the device start below, because xclbin_name only points into its
    // storage.
    std::string image = field_text(pool->cuResources[0].xclbinFileName, sizeof(pool->cuResources[0].xclbinFileName));
    XmaXclbinParameter xclbin{};
    xclbin.xclbin_name = image.c_str();
    xclbin.device_id = device_id < 0 ? pool->cuResources[0].deviceId : device_id;
    int32_t status = xvcu_xma_initialize(&xclbin, 1, xrm_reserve_id);
    if (status != 0) return failed(bind_step::device_start, {}, status);
    return {};
  } catch (...) {
    return failed(bind_step::no_context);
  }
}

bool parse_load(const char* text, size_t cap, int32_t token, int32_t* value) noexcept {
  if (text == nullptr || value == nullptr || token < 0) return false;
  size_t end = strnlen(text, cap);
  size_t pos = 0;
  for (int32_t k = 0;; ++k) {
    while (pos < end && text[pos] == ' ') ++pos;
    if (pos >= end) return false;
    size_t start = pos;
    while (pos < end && text[pos] != ' ') ++pos;
    // Tokens before the wanted one are skipped whole: for "12 345 6" and token 1, k = 0 passes
    // "12" and k = 1 stops on "345".
    if (k < token) continue;
    // The token as its own ended text; strtol reads it as std::stoi would.
    char number[32];
    size_t len = pos - start < sizeof(number) - 1 ? pos - start : sizeof(number) - 1;
    std::memcpy(number, text + start, len);
    number[len] = '\0';
    char* stop = nullptr;
    errno = 0;
    long parsed = std::strtol(number, &stop, 10);
    // Where long is wider than int, strtol accepts values such as 3000000000 without ERANGE, so
    // the int range is checked separately. *value stays untouched on failure.
    if (stop == number || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    *value = static_cast<int32_t>(parsed);
    return true;
  }
}

bind_result request_load(const binding_kind& kind, const std::string& xmr_plugin_path, void* props,
                         xrmContext xrm_ctx, int32_t* load) noexcept {
  try {
    auto param = std::make_unique<xrmPluginFuncParam>();
    std::memset(param.get(), 0, sizeof(*param));
    void* handle = dlopen(xmr_plugin_path.c_str(), kind.lazy ? RTLD_LAZY : RTLD_NOW);
    if (handle == nullptr) return failed(bind_step::converter_open, xmr_plugin_path);
    // Clears any older loader error, so that the text read after dlsym belongs to this lookup.
    dlerror();
    auto convert = reinterpret_cast<convertXmaPropsToJson_fn>(dlsym(handle, "convertXmaPropsToJson"));
    const char* error = dlerror();
    if (convert == nullptr) {
      // Copied before dlclose, since a later loader call may overwrite the message.
      std::string text = error != nullptr ? error : "";
      dlclose(handle);
      return failed(bind_step::converter_symbol, text);
    }
    convert(props, kind.kind_text, param->input);
    // The converter is bounded by contract; the text is ended here whatever it wrote.
    param->input[sizeof(param->input) - 1] = '\0';
    // The converter can be unloaded here: its text already sits in param->input, which the device
    // plug-in reads next.
    dlclose(handle);
    int32_t value = 0;
    if (xrmExecPluginFunc(xrm_ctx, kind.device_plugin, 0, param.get()) != 0) {
      // With the flag set, value stays 0 and the call counts as a success. An answer that arrives
      // but can't be parsed is still refused.
      if (!kind.zero_load_on_call_failure) return failed(bind_step::plugin_call);
    } else if (!parse_load(param->output, sizeof(param->output), kind.load_token, &value)) {
      return failed(bind_step::load_unreadable, field_text(param->output, sizeof(param->output)));
    }
    *load = value;
    return {};
  } catch (...) {
    return failed(bind_step::plugin_call);
  }
}

void fill_unit(xrmCuPropertyV2& unit, const char* kernel_name, const char* kernel_alias, int32_t load,
               int32_t xrm_reserve_id) noexcept {
  // Copies at most size - 1 bytes and leaves the last one alone, so the caller must hand in a
  // record whose final byte is already zero.
  std::strncpy(unit.kernelName, kernel_name != nullptr ? kernel_name : "", sizeof(unit.kernelName) - 1);
  std::strncpy(unit.kernelAlias, kernel_alias != nullptr ? kernel_alias : "", sizeof(unit.kernelAlias) - 1);
  unit.devExcl = false;
  // Shifting as unsigned keeps a negative load well defined; 1000000 becomes 256000000, which
  // still fits in int32_t.
  unit.requestLoad = static_cast<int32_t>(static_cast<uint32_t>(load) << 8);
  unit.poolId = static_cast<uint64_t>(static_cast<int64_t>(xrm_reserve_id));
}

}  // namespace xvcu_frame
