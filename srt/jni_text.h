// Text across the Java boundary. Java strings are UTF-16; the SRT library and
// every other SRT peer speak standard UTF-8 (not the JVM's modified UTF-8, which
// writes characters outside the basic plane as two encoded surrogates).
#ifndef QARVO_SRT_JNI_TEXT_H
#define QARVO_SRT_JNI_TEXT_H

#include <jni.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qarvo::srt {

// UTF-16 to standard UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8FromUtf16(const jchar* units, std::size_t count);

// Strict standard UTF-8 to UTF-16: nullopt for overlong forms, surrogates,
// values above U+10FFFF and truncated or stray bytes.
std::optional<std::u16string> utf16FromUtf8(std::string_view bytes);

// The same decoding that replaces each bad sequence with U+FFFD.
std::u16string utf16FromUtf8Lenient(std::string_view bytes);

// A Java string as standard UTF-8, cut at its first zero byte; null gives "".
std::string utf8FromJava(JNIEnv* env, jstring s);

// A Java string's units, low 8 bits each, as bytes; null gives "".
std::string latin1FromJava(JNIEnv* env, jstring s);

jstring javaFromLatin1(JNIEnv* env, std::string_view bytes);
jstring javaFromUtf16(JNIEnv* env, const std::u16string& text);

}  // namespace qarvo::srt

#endif
