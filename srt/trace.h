// One-line messages to standard output, each flushed at once.
#ifndef QARVO_SRT_TRACE_H
#define QARVO_SRT_TRACE_H

#include <cstdio>
#include <string_view>

namespace qarvo::srt {

// The precision bounds the print to the view, which need not end in a null character. The text is
// never the format, so a % in it prints as it is.
inline void writeLine(std::string_view text) {
  std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}

inline void writeLine(std::string_view text, long long value) {
  std::printf("%.*s%lld\n", static_cast<int>(text.size()), text.data(), value);
  std::fflush(stdout);
}

// Also takes e.what(), which converts to a view.
inline void writeLine(std::string_view text, std::string_view tail) {
  std::printf("%.*s%.*s\n", static_cast<int>(text.size()), text.data(),
              static_cast<int>(tail.size()), tail.data());
  std::fflush(stdout);
}

}  // namespace qarvo::srt

#endif
