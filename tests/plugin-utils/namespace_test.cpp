// The same source built inside the U30 decoder's namespace.
#include <gtest/gtest.h>

#include <type_traits>

#include "plugin-utils/BufferUtils.h"
#include "plugin-utils/ConcurrentLock.h"

TEST(PluginUtilsNamespace, ClassesLiveInU30d) {
  // A class outside u30d stops the build here instead of failing at run time.
  static_assert(std::is_class_v<u30d::BufferUtils>);
  static_assert(std::is_base_of_v<u30d::IConcurrentLock, u30d::ConcurrentLockWindows>);
  uint8_t buf[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  // Offset 0, length 4: the first byte, 0xDE, must land in the top eight bits.
  EXPECT_EQ(u30d::BufferUtils::bufferToInt(buf, 0, 4), 0xDEADBEEFu);
  u30d::ConcurrentLockWindows lock;
  EXPECT_EQ(lock.lock(), 0);
  EXPECT_EQ(lock.unlock(), 0);
}
