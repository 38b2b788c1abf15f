// The logger of every U30 component: one text line per message with a level
// word, an optional local time stamp, optional ANSI colours, the function and
// line, printed to standard output or standard error, and a bounded history.
// Callers test get_severity() before they format a message.
#ifndef XVCU_LOGGER_H
#define XVCU_LOGGER_H

#include <sys/time.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "xvcu_core_api.h"

enum log_severity : uint32_t { debug = 0, info = 1, warn = 2, error = 3, fatal = 4 };

struct XVCU_CORE_API xvcu_message {
  xvcu_message(log_severity in_severity, std::string in_file_name, std::string in_function_name,
               std::string in_log_message, int32_t in_function_line, timeval in_log_time);
  const log_severity severity;
  const std::string file_name;
  const std::string function_name;
  const std::string log_message;
  const int32_t function_line;
  const timeval log_time;
};

class XVCU_CORE_API xvcu_logger {
 public:
  // The clock the time stamps read; tests replace it to get fixed stamps.
  using clock_function = timeval (*)();

  xvcu_logger(bool in_is_console, bool in_islog_file, uint32_t in_max_message,
              log_severity in_severity_level, bool in_is_show_time, bool in_is_colorization);
  ~xvcu_logger();
  xvcu_logger(xvcu_logger&&) noexcept;
  xvcu_logger& operator=(xvcu_logger&&) noexcept;
  xvcu_logger(const xvcu_logger&) = delete;
  xvcu_logger& operator=(const xvcu_logger&) = delete;

  // Never throws: a message that cannot be built is dropped.
  template <log_severity level>
  void log(const std::string& message, const char* file, const char* function, uint32_t line) noexcept {
    try {
      log_message(level, file ? std::string(file) : std::string(), function ? std::string(function) : std::string(),
                  static_cast<int32_t>(line), message);
    } catch (...) {
    }
  }

  log_severity get_severity() const { return severity_level; }
  std::list<std::shared_ptr<xvcu_message>>& get_message() { return log_list; }
  void set_console(bool in_is_console) { is_console = in_is_console; }

  // Replaces the process-wide clock (null restores the wall clock); returns
  // the previous one.
  static clock_function set_clock(clock_function clock);

 private:
  // Never throws: a message that cannot be formatted or recorded is dropped.
  void log_message(log_severity level, const std::string& file, const std::string& func_name, int32_t lineno,
                   const std::string& message) noexcept;

  bool is_console;
  bool is_log_file;
  bool is_colorization;
  bool is_show_time;
  uint32_t max_message;
  log_severity severity_level;
  std::list<std::shared_ptr<xvcu_message>> log_list;
};

#endif
