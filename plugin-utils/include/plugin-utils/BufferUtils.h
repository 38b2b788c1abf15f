#pragma once
// Big-endian integers in byte buffers, byte copies, text comparison and hex
// dumps. All offsets and lengths are 32-bit and index arithmetic wraps modulo
// 2^32, as the decoders' record readers expect.
//
// The plain readers trust the caller about the buffer's size. Input that comes
// from outside (configuration records, length-prefixed NAL units) goes through
// the *Checked forms, which take the buffer's length and refuse (return false,
// leave the result untouched) to read any byte outside [0, bufLen).

#include <cstdint>

#include "plugin-utils/namespace.h"

PLUGIN_UTILS_BEGIN

class BufferUtils {
public:
  BufferUtils() {}
  ~BufferUtils() {}

  static uint32_t bufferToInt(uint8_t* buf, uint32_t offset, uint32_t len);
  static int32_t bufferToIntSigned(uint8_t* buf, uint32_t offset, uint32_t len);
  static uint64_t bufferToLong(uint8_t* buf, uint32_t offset, uint32_t len);
  static int64_t bufferToLongSigned(uint8_t* buf, uint32_t offset, uint32_t len);
  static double bufferToDouble(uint8_t* buf, uint32_t offset);

  static void intToBuffer(int32_t value, uint8_t* buf, uint32_t offset, uint32_t len);
  static void intToBuffer(uint32_t value, uint8_t* buf, uint32_t offset, uint32_t len);
  static void longToBuffer(int64_t value, uint8_t* buf, uint32_t offset, uint32_t len);
  static void longToBuffer(uint64_t value, uint8_t* buf, uint32_t offset, uint32_t len);
  static void doubleToBuffer(double value, uint8_t* buf, uint32_t offset);

  static void arraycopy(uint8_t* src, uint32_t srcOffset, uint8_t* dst, uint32_t dstOffset, uint32_t len);

  // True when the first len characters of text equal buf[offset ..]; true for
  // len 0. The end of text before len characters counts as a mismatch, so text
  // shorter than len is never read past its terminator.
  static bool testBufferStr(const char* text, uint8_t* buf, uint32_t offset, uint32_t len);

  static void printBuffer(uint8_t* buf, uint32_t offset, uint32_t len);

  // Bounded readers: false when buf is null or [offset, offset + len) (or the
  // 8 bytes of a double) does not lie inside a buffer of bufLen bytes.
  static bool bufferToIntChecked(const uint8_t* buf, uint32_t bufLen, uint32_t offset, uint32_t len, uint32_t* out);
  static bool bufferToIntSignedChecked(const uint8_t* buf, uint32_t bufLen, uint32_t offset, uint32_t len, int32_t* out);
  static bool bufferToLongChecked(const uint8_t* buf, uint32_t bufLen, uint32_t offset, uint32_t len, uint64_t* out);
  static bool bufferToLongSignedChecked(const uint8_t* buf, uint32_t bufLen, uint32_t offset, uint32_t len, int64_t* out);
  static bool bufferToDoubleChecked(const uint8_t* buf, uint32_t bufLen, uint32_t offset, double* out);
  // false also when the bytes are out of range; otherwise as testBufferStr.
  static bool testBufferStrChecked(const char* text, const uint8_t* buf, uint32_t bufLen, uint32_t offset, uint32_t len);
  // true when [offset, offset + len) lies inside a buffer of bufLen bytes.
  static bool inBounds(uint32_t bufLen, uint32_t offset, uint32_t len);
};

PLUGIN_UTILS_END
