/*
 * Checks that logged_error records the caller's file and line, and that the error comes back even
 * when logging is off.
 */
#include "vesk_base/base/logged_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vesk_base/base/log.h"

namespace vesk_base {
namespace {

// Keeps the source place too, which the capturing sink leaves out.
struct PlaceSink : log::Sink {
  struct Seen {
    log::Level level;
    std::string target, message, file;
    uint32_t line;
  };
  std::vector<Seen> seen;
  void write(const log::Record& r) noexcept override {
    seen.push_back({r.level, std::string(r.target), std::string(r.message), std::string(r.file), r.line});
  }
};

TEST(LoggedError, LogsAtTheCallersPlaceAndReturnsTheError) {
  auto sink = std::make_shared<PlaceSink>();
  auto previous = log::set_sink(sink);
  const log::Level level = log::max_level();
  log::set_max_level(log::Level::Error);
  // The call must stay on the very next line, because the default line argument is taken at the
  // call site.
  const uint32_t line = __LINE__ + 1;
  ZarvyError e = logged_error("vesk_base::x", ZarvyErrorCode::NotFound, "no such thing: a");
  log::set_max_level(log::Level::Off);
  ZarvyError quiet = logged_error("vesk_base::x", ZarvyErrorCode::Failed, "unlogged");
  // Level and sink are restored ahead of the checks, so a failing assertion cannot leave them
  // changed for later tests.
  log::set_max_level(level);
  log::set_sink(previous);

  EXPECT_EQ(e.code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(e.msg(), "no such thing: a");
  EXPECT_EQ(quiet.msg(), "unlogged");
  // Stops the test here on a wrong count, before seen[0] is indexed.
  ASSERT_EQ(sink->seen.size(), 1u);
  EXPECT_EQ(sink->seen[0].level, log::Level::Error);
  EXPECT_EQ(sink->seen[0].target, "vesk_base::x");
  EXPECT_EQ(sink->seen[0].message, "no such thing: a");
  EXPECT_EQ(sink->seen[0].file, __FILE__);
  EXPECT_EQ(sink->seen[0].line, line);
}

}  // namespace
}  // namespace vesk_base
