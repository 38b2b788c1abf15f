// Shared pieces of the parameter-set parsers: the range check that ends a
// parse and the optional text dump.
#ifndef XVCU_PARSER_COMMON_H
#define XVCU_PARSER_COMMON_H

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

namespace xvcu_parse {

// Thrown inside a parser when a value lies outside the standard's range;
// caught at the parser's entry point, never beyond it.
struct out_of_range {};

inline void require(bool condition) {
  if (!condition) throw out_of_range{};
}

// How dumped values print: H.264 prints every value as an unsigned 32-bit
// number; H.265 prints unsigned numbers, its signed 16-bit deltas signed.
enum class value_style { unsigned32, natural };

class dump {
 public:
  dump(bool on, value_style style) : on_(on), style_(style) {}
  bool on() const { return on_; }

  template <typename T>
  void line(const std::string& label, T value) {
    if (!on_) return;
    out_ << label;
    value_text(value);
    out_ << "\n";
  }
  template <typename T>
  void indexed(const std::string& name, uint64_t i, T value) {
    if (!on_) return;
    out_ << name << "[" << i << "] : ";
    value_text(value);
    out_ << "\n";
  }
  template <typename T>
  void indexed2(const std::string& name, uint64_t i, uint64_t j, T value) {
    if (!on_) return;
    out_ << name << "[" << i << "][" << j << "] : ";
    value_text(value);
    out_ << "\n";
  }
  template <typename T>
  void indexed3(const std::string& name, uint64_t i, uint64_t j, uint64_t k, T value) {
    if (!on_) return;
    out_ << name << "[" << i << "][" << j << "][" << k << "] : ";
    value_text(value);
    out_ << "\n";
  }
  void raw(const std::string& text) {
    if (on_) out_ << text;
  }
  std::string text() const { return on_ ? out_.str() : std::string(); }
  // False when the stream ran out of memory and the text is incomplete.
  bool good() const { return !on_ || !out_.fail(); }

 private:
  template <typename T>
  void value_text(T value) {
    if (style_ == value_style::unsigned32) {
      out_ << static_cast<uint32_t>(value);
    } else if constexpr (std::is_same_v<T, int16_t>) {
      out_ << value;
    } else {
      out_ << static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
    }
  }
  bool on_;
  value_style style_;
  std::ostringstream out_;
};

}  // namespace xvcu_parse

#endif
