/*
 * Converts integers and doubles to and from big-endian bytes at an offset in a buffer, copies,
 * compares and dumps byte ranges, and implements the recursive lock. Two templates do the integer
 * work, and the double functions pass their 64-bit pattern through them. The plain functions leave
 * bounds to the caller. The Checked variants test pointers and range first, then use the same
 * code, and write their output only on success.
 */
#include "plugin-utils/BufferUtils.h"
#include "plugin-utils/ConcurrentLock.h"

#include <cstdio>
#include <cstring>

PLUGIN_UTILS_BEGIN

namespace {

// Shifts the value left by one byte and adds the next, so 01 02 with len 2 gives 258. A len of 0
// gives 0, a short len is zero-extended, and a len above sizeof(T) keeps just the last sizeof(T)
// bytes because earlier ones are shifted out.
template <typename T>
T readBigEndian(const uint8_t* buf, uint32_t offset, uint32_t len) {
  T v = 0;
  for (uint32_t k = 0; k < len; ++k) {
    v = static_cast<T>((v << 8) | buf[static_cast<uint32_t>(offset + k)]);
  }
  return v;
}

// Stores the low n bytes of value, highest first: 0x01020304 with len 2 writes 03 04.
template <typename T>
void writeBigEndian(T value, uint8_t* buf, uint32_t offset, uint32_t len) {
  // The cap keeps the shift below the width of T. A longer len is not padded; bytes after the
  // first sizeof(T) stay as they were.
  const uint32_t n = len < sizeof(T) ? len : static_cast<uint32_t>(sizeof(T));
  for (uint32_t k = 0; k < n; ++k) {
    buf[static_cast<uint32_t>(offset + k)] = static_cast<uint8_t>(value >> (8 * (n - 1 - k)));
  }
}

}  // namespace

uint32_t BufferUtils::bufferToInt(uint8_t* buf, uint32_t offset, uint32_t len) {
  return readBigEndian<uint32_t>(buf, offset, len);
}

// The sign comes from bit 31 alone, so FF FF with len 2 gives 65535, while four FF bytes give -1.
int32_t BufferUtils::bufferToIntSigned(uint8_t* buf, uint32_t offset, uint32_t len) {
  return static_cast<int32_t>(readBigEndian<uint32_t>(buf, offset, len));
}

uint64_t BufferUtils::bufferToLong(uint8_t* buf, uint32_t offset, uint32_t len) {
  return readBigEndian<uint64_t>(buf, offset, len);
}

int64_t BufferUtils::bufferToLongSigned(uint8_t* buf, uint32_t offset, uint32_t len) {
  return static_cast<int64_t>(readBigEndian<uint64_t>(buf, offset, len));
}

double BufferUtils::bufferToDouble(uint8_t* buf, uint32_t offset) {
  const uint64_t bits = readBigEndian<uint64_t>(buf, offset, 8);
  double d;
  // Copying the bits avoids an aliasing cast; 3F F0 followed by six zero bytes becomes 1.0.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Going through unsigned keeps the two's complement bytes: -2 with len 2 writes FF FE.
void BufferUtils::intToBuffer(int32_t value, uint8_t* buf, uint32_t offset, uint32_t len) {
  writeBigEndian<uint32_t>(static_cast<uint32_t>(value), buf, offset, len);
}

void BufferUtils::intToBuffer(uint32_t value, uint8_t* buf, uint32_t offset, uint32_t len) {
  writeBigEndian<uint32_t>(value, buf, offset, len);
}

void BufferUtils::longToBuffer(int64_t value, uint8_t* buf, uint32_t offset, uint32_t len) {
  writeBigEndian<uint64_t>(static_cast<uint64_t>(value), buf, offset, len);
}

void BufferUtils::longToBuffer(uint64_t value, uint8_t* buf, uint32_t offset, uint32_t len) {
  writeBigEndian<uint64_t>(value, buf, offset, len);
}

void BufferUtils::doubleToBuffer(double value, uint8_t* buf, uint32_t offset) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  writeBigEndian<uint64_t>(bits, buf, offset, 8);
}

// The ranges must not overlap, as memcpy requires.
void BufferUtils::arraycopy(uint8_t* src, uint32_t srcOffset, uint8_t* dst, uint32_t dstOffset, uint32_t len) {
  if (len == 0) return;
  std::memcpy(dst + dstOffset, src + srcOffset, len);
}

// A prefix test: text may be longer than len, so "ftypisom" with len 4 matches the bytes of
// "ftyp". A len of 0 matches.
bool BufferUtils::testBufferStr(const char* text, uint8_t* buf, uint32_t offset, uint32_t len) {
  for (uint32_t k = 0; k < len; ++k) {
    const uint8_t c = static_cast<uint8_t>(text[k]);
    if (c == 0) return false;  // text ends before len characters
    if (c != buf[static_cast<uint32_t>(offset + k)]) return false;
  }
  return true;
}

void BufferUtils::printBuffer(uint8_t* buf, uint32_t offset, uint32_t len) {
  // Each line holds at most 16 * 3 + 1 hex characters and 16 + 1 characters.
  char hex[256] = {0};
  char chars[256] = {0};
  size_t hexLen = 0;
  size_t charLen = 0;
  static const char digits[] = "0123456789abcdef";
  // Caps the dump at 20480 bytes, or 1280 full lines.
  const uint32_t n = len < 20480u ? len : 20480u;
  int inLine = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t b = buf[static_cast<uint32_t>(offset + k)];
    hex[hexLen++] = digits[b >> 4];
    hex[hexLen++] = digits[b & 0xF];
    hex[hexLen++] = ' ';
    chars[charLen++] = (b >= 33 && b <= 127) ? static_cast<char>(b) : '.';
    ++inLine;
    if (inLine == 8) {
      hex[hexLen++] = ' ';
      chars[charLen++] = ' ';
    }
    if (inLine == 16) {
      hex[hexLen] = 0;
      chars[charLen] = 0;
      std::printf("%s  %s\n", hex, chars);
      hexLen = charLen = 0;
      inLine = 0;
    }
  }
  // Prints the unfinished last line. When n is a multiple of 16, zero included, this line holds
  // just the separator spaces.
  hex[hexLen] = 0;
  chars[charLen] = 0;
  std::printf("%s  %s\n", hex, chars);
}

// The sum is made in 64 bits: offset 0xFFFFFFFF with len 2 would wrap to 1 in 32 bits and pass.
bool BufferUtils::inBounds(uint32_t bufLen, uint32_t offset, uint32_t len) {
  return static_cast<uint64_t>(offset) + len <= bufLen;
}

bool BufferUtils::bufferToIntChecked(const uint8_t* buf, uint32_t bufLen, uint32_t offset, uint32_t len,
                                     uint32_t* out) {
  // A null buf is accepted when len is 0, and the result is then 0.
  if (!out || (len && !buf) || !inBounds(bufLen, offset, len)) return false;
  *out = readBigEndian<uint32_t>(buf, offset, len);
  return true;
}

bool BufferUtils::bufferToIntSignedChecked(const uint8_t* buf, uint32_t bufLen, uint32_t offset, uint32_t len,
                                           int32_t* out) {
  uint32_t v;
  // v is set only when the inner call returns true, so it is not read after a failure.
  if (!out || !bufferToIntChecked(buf, bufLen, offset, len, &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool BufferUtils::bufferToLongChecked(const uint8_t* buf, uint32_t bufLen, uint32_t offset, uint32_t len,
                                      uint64_t* out) {
  if (!out || (len && !buf) || !inBounds(bufLen, offset, len)) return false;
  *out = readBigEndian<uint64_t>(buf, offset, len);
  return true;
}

bool BufferUtils::bufferToLongSignedChecked(const uint8_t* buf, uint32_t bufLen, uint32_t offset, uint32_t len,
                                            int64_t* out) {
  uint64_t v;
  if (!out || !bufferToLongChecked(buf, bufLen, offset, len, &v)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool BufferUtils::bufferToDoubleChecked(const uint8_t* buf, uint32_t bufLen, uint32_t offset, double* out) {
  uint64_t bits;
  // The length is fixed at 8, so a null buf is refused here.
  if (!out || !bufferToLongChecked(buf, bufLen, offset, 8, &bits)) return false;
  std::memcpy(out, &bits, sizeof bits);
  return true;
}

bool BufferUtils::testBufferStrChecked(const char* text, const uint8_t* buf, uint32_t bufLen, uint32_t offset,
                                       uint32_t len) {
  if (len == 0) return true;
  if (!text || !buf || !inBounds(bufLen, offset, len)) return false;
  // The cast is needed for the parameter type only; testBufferStr just reads buf.
  return testBufferStr(text, const_cast<uint8_t*>(buf), offset, len);
}

// The recursive type must be in attr_ before the mutex is initialised from it; a default mutex
// does not promise that its owner can lock again.
ConcurrentLockWindows::ConcurrentLockWindows() {
  pthread_mutexattr_init(&attr_);
  pthread_mutexattr_settype(&attr_, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr_);
}

// No thread may still hold the mutex, since POSIX leaves destroying a locked one undefined.
ConcurrentLockWindows::~ConcurrentLockWindows() {
  pthread_mutex_destroy(&mutex_);
  pthread_mutexattr_destroy(&attr_);
}

int ConcurrentLockWindows::lock() { return pthread_mutex_lock(&mutex_); }

int ConcurrentLockWindows::unlock() { return pthread_mutex_unlock(&mutex_); }

PLUGIN_UTILS_END
