/*
 * Checks that a record above the maximum level leaves its arguments unevaluated.
 */
#include "vesk_base/base/log.h"

#include <gtest/gtest.h>

namespace vesk_base::log {
namespace {

TEST(Log, DisabledRecordIsNotFormatted) {
  ScopedCapture capture(Level::Warn);
  int formatted = 0;
  // The comma expression counts evaluations and yields 1 as the text.
  VESK_LOG_INFO("t", "{}", (++formatted, 1));
  EXPECT_EQ(formatted, 0);
  VESK_LOG_WARN("t", "{}", (++formatted, 1));
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(capture.sink().messages(Level::Warn, "t"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace vesk_base::log
