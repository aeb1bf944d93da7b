#include "vesk_debug/log/log_filter.h"

#include <gtest/gtest.h>

namespace vesk_debug::log_internal {
namespace {

TEST(LogFilter, LevelsByLongestModulePrefix) {
  auto f = Filter::parse(" warn , vesk_wuq=debug,vesk_wuq::tunnel=TRACE,noisy=off/needle");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->pattern, "needle");
  struct Case {
    std::string_view target;
    LogLevel level;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"vesk_wuq", LogLevel::Debug},
           {"vesk_wuq::stack", LogLevel::Debug},
           {"vesk_wuq::tunnel::container", LogLevel::Trace},
           {"vesk_wuqx", LogLevel::Warn},  // a name matches whole path segments only
           {"noisy::a", LogLevel::Off},
           {"other", LogLevel::Warn},
       }) {
    EXPECT_EQ(f->level_for(c.target), c.level) << c.target;
  }
  // Without an unnamed directive, unnamed targets are off; a bare module name means trace.
  auto only = Filter::parse("vesk_util");
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->level_for("vesk_util::x"), LogLevel::Trace);
  EXPECT_EQ(only->level_for("vesk_base"), LogLevel::Off);
}

TEST(LogFilter, RefusedTexts) {
  for (std::string_view text : {"", ",,", "/pattern", "a=loud", "=info"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vesk_debug::log_internal
