#include "vesk_base/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk_base {
namespace {

// Where each text stops being UTF-8, at every offset from a block boundary: the ASCII words and
// the eight-step blocks must find the same first bad byte as a walk byte by byte.
TEST(Utf8, ValidPrefixAtEveryOffset) {
  struct Case {
    std::string bytes;
    size_t bad_at;  // bytes.size() when valid
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"\x7F", 1},
      {"\xC2\x80\xDF\xBF", 4},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF", 9},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 8},
      {"ab\xC0\xAF", 2},        // overlong
      {"x\xE0\x9F\xBF", 1},     // overlong
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xF5\x80", 0},          // never a lead
      {"a\x80z", 1},            // lone continuation
      {"\xC3z", 0},             // lead without continuation
      {"ok \xF0\x9F\x98", 3},   // cut short by the end
      {"\xE2\x82\xAC\xE2\x82"
       "A",
       3},
  };
  for (const Case& c : cases) {
    for (size_t pad = 0; pad <= 17; ++pad) {
      const std::string text = std::string(pad, 'p') + c.bytes;
      SCOPED_TRACE(::testing::Message() << "pad " << pad << " text " << text);
      EXPECT_EQ(utf8_valid_prefix(text), pad + c.bad_at);
      EXPECT_EQ(is_valid_utf8(text), c.bad_at == c.bytes.size());
      const std::vector<uint8_t> bytes(text.begin(), text.end());
      EXPECT_EQ(is_valid_utf8(std::span<const uint8_t>(bytes)), c.bad_at == c.bytes.size());
    }
  }
}

TEST(Utf8, WalkSplitsValidStretchesFromBadBytes) {
  std::string out;
  utf8_walk(
      "a\x80\xC3\xA9\xE2\x82", [&](std::string_view valid) { out += "[" + std::string(valid) + "]"; },
      [&] { out += "!"; });
  EXPECT_EQ(out, "[a]![\xC3\xA9]![]![]");
}

}  // namespace
}  // namespace vesk_base
