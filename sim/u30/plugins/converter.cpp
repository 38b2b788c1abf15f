// The resource manager's converter plug-in (xrm/plugin/libxmaPropsTOjson.so):
// writes a session's properties as the JSON request text that the resource
// manager's device plug-ins read. The text is bounded by the plug-in
// parameter buffer it is written into (XRM_MAX_PLUGIN_FUNC_PARAM_LEN).
#include <u30/xma.h>
#include <u30/xrm.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The rate goes out as its two integers, not as a quotient, so 30000/1001 stays exact as
// {"num":30000,"den":1001}. A zero denominator passes through unchecked.
std::string fraction(const XmaFraction& f) {
  return "{\"num\":" + std::to_string(f.numerator) + ",\"den\":" + std::to_string(f.denominator) + "}";
}

std::string port(int32_t width, int32_t height, const XmaFraction& rate) {
  return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
         ",\"frame-rate\":" + fraction(rate) + "}";
}

// `resolution` must already be JSON text, since it goes in unquoted. Nothing is escaped; to_json
// passes a `kind` only after matching it with one of its four literals.
std::string request(const std::string& kind, const std::string& resolution) {
  return "{\"request\":{\"name\":\"" + kind + "\",\"request_id\":1,\"parameters\":{\"resolution\":" + resolution +
         "}}}";
}

// `kind` alone decides which record type `props` is cast to, so the caller must pair the two
// correctly. Null props or an unmatched kind gives "{}", which the exported function still reports
// as success.
std::string to_json(void* props, const std::string& kind) {
  if (props == nullptr) return "{}";
  if (kind == "DECODER") {
    auto* p = static_cast<const XmaDecoderProperties*>(props);
    return request(kind, "{\"input\":" + port(p->width, p->height, p->framerate) + "}");
  }
  if (kind == "ENCODER") {
    auto* p = static_cast<const XmaEncoderProperties*>(props);
    return request(kind, "{\"input\":" + port(p->width, p->height, p->framerate) + "}");
  }
  if (kind == "LOOKAHEAD") {
    auto* p = static_cast<const XmaFilterProperties*>(props);
    return request(kind, "{\"input\":" + port(p->input.width, p->input.height, p->input.framerate) + "}");
  }
  if (kind == "SCALER") {
    auto* p = static_cast<const XmaScalerProperties*>(props);
    std::string text = "{\"input\":" + port(p->input.width, p->input.height, p->input.framerate) + ",\"output\":[";
    // The count bounds the reads of output[], so it is clamped first: -1 becomes 0 and gives an
    // empty list.
    int32_t outputs = p->num_outputs < 0 ? 0 : (p->num_outputs > MAX_SCALER_OUTPUTS ? MAX_SCALER_OUTPUTS : p->num_outputs);
    for (int32_t i = 0; i < outputs; ++i) {
      if (i > 0) text += ",";
      text += port(p->output[i].width, p->output[i].height, p->output[i].framerate);
    }
    return request(kind, text + "]}");
  }
  return "{}";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t convertXmaPropsToJson(void* props, const char* funcName,
                                                                                char* jsonJob) {
  if (jsonJob == nullptr) return -1;
  try {
    std::string text = to_json(props, funcName ? funcName : "");
    // At most the limit less one byte is copied, which keeps room for the terminator; longer text
    // is cut there.
    size_t n = text.size() < XRM_MAX_PLUGIN_FUNC_PARAM_LEN - 1 ? text.size() : XRM_MAX_PLUGIN_FUNC_PARAM_LEN - 1;
    std::memcpy(jsonJob, text.data(), n);
    jsonJob[n] = '\0';
    return 0;
  } catch (...) {
    // No exception may cross the C interface, so a failed allocation ends here with -1 and a
    // terminated, empty buffer.
    jsonJob[0] = '\0';
    return -1;
  }
}
