#include "vesk_async_h1/internal/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk_async_h1::internal {
namespace {

// Where each text stops being UTF-8, and what replacing each bad byte by U+FFFD makes of it:
// the edges of every row of the well-formed sequences' table, cut short and run on.
TEST(Utf8, FirstBadSequenceAndLossyForm) {
  constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string bytes;
    std::optional<size_t> bad_at;
    std::string lossy;
  };
  const std::string r(R);
  const std::vector<Case> cases = {
      {"", std::nullopt, ""},
      {"plain ascii text longer than a word", std::nullopt, "plain ascii text longer than a word"},
      {"\x7F", std::nullopt, "\x7F"},
      {"\xC2\x80\xDF\xBF", std::nullopt, "\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xE0\xBF\xBF", std::nullopt, "\xE0\xA0\x80\xE0\xBF\xBF"},
      {"\xE1\x80\x80\xEC\xBF\xBF\xEE\x80\x80\xEF\xBF\xBF", std::nullopt, "\xE1\x80\x80\xEC\xBF\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"\xED\x80\x80\xED\x9F\xBF", std::nullopt, "\xED\x80\x80\xED\x9F\xBF"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", std::nullopt, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"\xF1\x80\x80\x80\xF3\xBF\xBF\xBF", std::nullopt, "\xF1\x80\x80\x80\xF3\xBF\xBF\xBF"},
      // Overlong forms, surrogates, past U+10FFFF, bytes that never occur.
      {"ab\xC0\xAF", 2, "ab" + r + r},
      {"\xC1\xBF", 0, r + r},
      {"x\xE0\x9F\xBF", 1, "x" + r + r + r},
      {"\xED\xA0\x80", 0, r + r + r},
      {"\xF0\x8F\xBF\xBF", 0, r + r + r + r},
      {"\xF4\x90\x80\x80", 0, r + r + r + r},
      {"\xF5\x80", 0, r + r},
      {"12345678\xFF", 8, "12345678" + r},
      // A lone continuation byte, a lead byte followed by no continuation, sequences cut short.
      {"a\x80z", 1, "a" + r + "z"},
      {"\xC3z", 0, r + "z"},
      {"\xE2\x82", 0, r + r},
      {"ok \xF0\x9F\x98", 3, "ok " + r + r + r},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98", 4, "\xF0\x9F\x98\x80" + r + r + r},
      {"\xE2\x82\xAC\xE2\x82" "A", 3, "\xE2\x82\xAC" + r + r + "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8_error_at(c.bytes), c.bad_at);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
  EXPECT_EQ(utf8_error("a\x80").msg(), "invalid utf-8 sequence at index 1");
}

}  // namespace
}  // namespace vesk_async_h1::internal
