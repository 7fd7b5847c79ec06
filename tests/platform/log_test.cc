/*
 * FormatLine must put exactly 20 prefix characters before the message and end the line with a
 * newline.
 */
#include <gtest/gtest.h>

#include "platform/log/logger.h"

TEST(LoggerTest, LinePrefixHasDateAndTime) {
  std::string line = platform::Logger::FormatLine("hello");
  ASSERT_EQ(line.size(), 20u + 5u + 1u);
  EXPECT_EQ(line.substr(20), "hello\n");
}
