/*
 * Converts text between UTF-16 and byte strings in both directions, with the Java functions at the
 * end built on plain converters. Both UTF-8 decoders share decodeOne and differ only in what they
 * do when it reports a bad sequence. The Java readers size a buffer from the string length, copy
 * the units into it, convert, and have it wiped on leaving. The Latin-1 pair maps units to bytes
 * one for one and bypasses the UTF-8 code.
 */
#include "jni_text.h"

#include <vector>

#include "secret_text.h"

namespace qarvo::srt {

namespace {

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // The lead byte carries the length mark and the top bits, later bytes six bits each: in the
    // three-byte branch U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void appendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // Inverse of the pairing in utf8FromUtf16: U+1F600 leaves 0xF600, giving D83D and DE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
  }
}

// Decodes one sequence at bytes[i]; returns its length, or 0 when it is bad.
std::size_t decodeOne(std::string_view bytes, std::size_t i, char32_t& c) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = b(i);
  std::size_t n;
  // Smallest value that needs this length; anything below it is an overlong form.
  char32_t min;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to n - 1 bytes past the lead.
  if (i + n > bytes.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  // C0 80 decodes to 0, below 0x80, and ED A0 80 to the surrogate D800, so both are refused.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string utf8FromUtf16(const jchar* units, std::size_t count) {
  std::string out;
  // Three bytes per unit is enough: a lone unit needs at most three, and a surrogate pair needs
  // four for two units.
  out.reserve(3 * count);  // no regrowth: no stray copies of a secret on the heap
  for (std::size_t i = 0; i < count; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Only this unit is replaced; the next is decoded on its own, so D800 0041 gives U+FFFD and
      // then A.
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::optional<std::u16string> utf16FromUtf8(std::string_view bytes) {
  std::u16string out;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c;
    std::size_t n = decodeOne(bytes, i, c);
    if (n == 0) return std::nullopt;
    appendUtf16(out, c);
    i += n;
  }
  return out;
}

std::u16string utf16FromUtf8Lenient(std::string_view bytes) {
  std::u16string out;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c;
    std::size_t n = decodeOne(bytes, i, c);
    if (n == 0) {
      c = 0xFFFD;
      // Skips one byte, not the announced length, so valid text after a broken lead survives: E2
      // 82 41 gives two U+FFFD and then A.
      n = 1;
    }
    appendUtf16(out, c);
    i += n;
  }
  return out;
}

std::string utf8FromJava(JNIEnv* env, jstring s) {
  if (!s) return {};
  const jsize length = env->GetStringLength(s);
  std::vector<jchar> units(static_cast<std::size_t>(length));
  ScopedWipe wipe(units);  // the text may be a passphrase
  if (length > 0) env->GetStringRegion(s, 0, length, units.data());
  std::string text = utf8FromUtf16(units.data(), units.size());
  std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

std::string latin1FromJava(JNIEnv* env, jstring s) {
  if (!s) return {};
  // The units are read into storage of our own, wiped afterwards (the text may
  // be a passphrase): the virtual machine's copy for GetStringChars would go
  // back to the heap as it was.
  const jsize length = env->GetStringLength(s);
  std::vector<jchar> units(static_cast<std::size_t>(length));
  ScopedWipe wipe(units);
  if (length > 0) env->GetStringRegion(s, 0, length, units.data());
  std::string text(static_cast<std::size_t>(length), '\0');
  // Units above 0xFF lose their high byte: U+20AC becomes AC.
  for (jsize i = 0; i < length; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>(units[static_cast<std::size_t>(i)] & 0xFF);
  return text;
}

jstring javaFromLatin1(JNIEnv* env, std::string_view bytes) {
  std::vector<jchar> units(bytes.size());
  // Without the unsigned cast, a signed char E9 would widen to FFE9 instead of 00E9.
  for (std::size_t i = 0; i < bytes.size(); ++i) units[i] = static_cast<unsigned char>(bytes[i]);
  // An empty vector's data() may be null, so NewString gets a real address with length 0.
  static const jchar none = 0;
  jstring s = env->NewString(units.empty() ? &none : units.data(), static_cast<jsize>(units.size()));
  wipeBytes(units.data(), units.size() * sizeof(jchar));  // the text may be a passphrase
  return s;
}

jstring javaFromUtf16(JNIEnv* env, const std::u16string& text) {
  static const jchar none = 0;
  const jchar* units = text.empty() ? &none : reinterpret_cast<const jchar*>(text.data());
  return env->NewString(units, static_cast<jsize>(text.size()));
}

}  // namespace qarvo::srt
