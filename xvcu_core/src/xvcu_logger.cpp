/*
 * Builds one text line per log call, stores it as a message and, when console output is on, prints
 * it. log_message joins the optional colour code, severity tag, optional time, optional bare file
 * name, function, line number and text in that order, and the stored and the printed text are the
 * same string. The clock and the print lock are shared by the whole process, while the output
 * options belong to a single logger, so set_clock changes the time source of all loggers at once.
 */
#include "xvcu_logger.h"

#include <time.h>

#include <atomic>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>

namespace {

const char* const level_string[5] = {"DEBUG ", "INFO ", "WARN ", "ERROR ", "FATAL "};
// Row 0 starts a colour and row 1 resets it; the columns follow the order of level_string. The
// last level has empty strings, so it prints uncoloured even with colour on.
const char* const ansi_color[2][5] = {
    {"\x1b[1;37;104m", "\x1b[97;43m", "\x1b[1;93;105m", "\x1b[30;41m", ""},
    {"\x1b[0m", "\x1b[0m", "\x1b[0m", "\x1b[0m", ""},
};

timeval wall_clock() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return now;
}

std::atomic<xvcu_logger::clock_function> current_clock{wall_clock};

// Loggers of different sessions print from different threads: one line at a
// time, so lines never interleave.
std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

// Accepts both slash kinds: "src/a.cpp" gives "a.cpp", and a name without a separator comes back
// unchanged.
std::string cut_file_name(const std::string& file) {
  size_t cut = file.find_last_of("/\\");
  return cut == std::string::npos ? file : file.substr(cut + 1);
}

}  // namespace

xvcu_message::xvcu_message(log_severity in_severity, std::string in_file_name, std::string in_function_name,
                           std::string in_log_message, int32_t in_function_line, timeval in_log_time)
    : severity(in_severity),
      file_name(std::move(in_file_name)),
      function_name(std::move(in_function_name)),
      log_message(std::move(in_log_message)),
      function_line(in_function_line),
      log_time(in_log_time) {}

xvcu_logger::xvcu_logger(bool in_is_console, bool in_islog_file, uint32_t in_max_message,
                         log_severity in_severity_level, bool in_is_show_time, bool in_is_colorization)
    : is_console(in_is_console),
      is_log_file(in_islog_file),
      is_colorization(in_is_colorization),
      is_show_time(in_is_show_time),
      max_message(in_max_message),
      severity_level(in_severity_level) {}

xvcu_logger::~xvcu_logger() = default;
xvcu_logger::xvcu_logger(xvcu_logger&&) noexcept = default;
xvcu_logger& xvcu_logger::operator=(xvcu_logger&&) noexcept = default;

// Returns the previous clock so that a caller can put it back later; passing null restores
// wall_clock, so the stored pointer can be called without a test.
xvcu_logger::clock_function xvcu_logger::set_clock(clock_function clock) {
  return current_clock.exchange(clock != nullptr ? clock : wall_clock);
}

void xvcu_logger::log_message(log_severity level, const std::string& file, const std::string& func_name,
                              int32_t lineno, const std::string& message) noexcept {
  // The level indexes five-entry tables below, so a larger value is treated as fatal.
  if (level > fatal) level = fatal;
  try {
    std::ostringstream line;
    if (is_colorization) line << ansi_color[0][level];
    line << level_string[level];
    // Stays zero when times are off, and the stored message then carries that zero time.
    timeval stamp{};
    if (is_show_time) {
      stamp = current_clock.load()();
      time_t seconds = stamp.tv_sec;
      tm local{};
      localtime_r(&seconds, &local);
      char hms[16];
      strftime(hms, sizeof hms, "%H:%M:%S", &local);
      // Four digits in units of 100 microseconds: tv_usec 123456 gives 1234. The clamps hold that
      // width for a replaced clock that returns an odd tv_usec.
      long tenths = static_cast<long>(static_cast<double>(stamp.tv_usec) / 100.0);
      if (tenths < 0) tenths = 0;
      if (tenths > 9999) tenths = 9999;
      line << hms << "." << std::setw(4) << std::setfill('0') << tenths << std::setfill(' ') << " ";
    }
    std::string file_name = cut_file_name(file);
    if (is_log_file) line << file_name << ", ";
    line << func_name << ":" << lineno << " - " << message;
    if (is_colorization) line << ansi_color[1][level];
    line << "\n";
    if (line.fail()) return;  // a stream that ran out of memory holds a partial line
    std::string text = line.str();

    if (log_list.size() > max_message) log_list.pop_front();
    log_list.push_back(std::make_shared<xvcu_message>(level, file_name, func_name, text, lineno, stamp));

    if (is_console) {
      // The lock covers the printing alone; log_list has already been changed by this point.
      std::lock_guard<std::mutex> lock(output_mutex());
      if (!is_colorization && (level == error || level == fatal))
        std::cerr << text << std::flush;
      else
        std::cout << text << std::flush;
    }
  } catch (...) {
    // A line that cannot be built is dropped; logging never fails its caller.
  }
}
