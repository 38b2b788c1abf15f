// What vcu-encoder, vcu-decoder and vcu-scaler share: the debug variable and
// the session loggers, the logging convention of the session messages, the
// boundary guard of the table slots, and the slot-to-member pattern. Built as
// the static library `vcu-frame`, linked into each codec library (hidden).
#ifndef XVCU_LIB_FRAME_H
#define XVCU_LIB_FRAME_H

#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "xvcu_logger.h"

namespace xvcu_frame {

// The value of a debug variable (XILINX_DECODER_DEBUG, ...): -1 when absent;
// otherwise its base-10 value as std::stoi reads it (leading blanks, a sign,
// trailing text ignored), 0 when it holds no number or one beyond int. With
// `announce`, "<variable> environment set" is written to standard output
// when the variable is present.
int32_t read_debug_env(const char* variable, bool announce) noexcept;

// Console on, no file, 32 messages, `info`; time and colour as asked.
xvcu_logger session_logger(bool time_and_colour);
// Console on, no file, 32 messages, `debug`, time and colour on.
xvcu_logger debug_logger();

// Whether a variable is present in the environment (any value, empty included).
bool env_present(const char* variable) noexcept;

// Runs a slot body; any exception becomes `failure` (the libraries' generic -1).
template <class Body>
int32_t guarded(int32_t failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

// The table slot of a member: casts the table (first base of the object)
// back to the object and calls the member with the remaining arguments.
template <class Object, class Table, class... Args>
int32_t call_member(Table* table, int32_t (Object::*member)(Args...), Args... args) noexcept {
  if (table == nullptr) return -1;
  Object* object = static_cast<Object*>(table);
  return guarded(-1, [&] { return (object->*member)(args...); });
}

}  // namespace xvcu_frame

// Session message of `level`, built only when the logger lets it through;
// text is a stream expression. A message that cannot be built is dropped.
#define XVCU_LOG(logger, level, file, text)                                  \
  do {                                                                        \
    if ((logger).get_severity() <= (level)) {                                 \
      try {                                                                   \
        std::ostringstream xvcu_line_;                                        \
        xvcu_line_ << text;                                                   \
        (logger).template log<level>(xvcu_line_.str(), file, __func__, __LINE__); \
      } catch (...) {                                                         \
      }                                                                       \
    }                                                                         \
  } while (0)

// A diagnostic line written only while the logger is at `debug`, whatever
// its own level.
#define XVCU_LOG_DEBUG_ONLY(logger, level, file, text)        \
  do {                                                        \
    if ((logger).get_severity() == debug) XVCU_LOG(logger, level, file, text); \
  } while (0)

#endif
