#include "vesk_base/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk_base {
namespace {

// Each white space kind at either end, next to what is not white space or not well-formed.
TEST(Text, TrimUnicodeWhiteSpace) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t x y \r\n", "x y"},
      {"\xC2\x85x\xC2\xA0", "x"},                                  // NEL, no-break space
      {"\xE1\x9A\x80x\xE2\x80\x80", "x"},                          // ogham space mark, en quad
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},              // hair space, line and paragraph separators
      {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},              // narrow no-break, math space, ideographic
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xC2\xA1x", "\xC2\xA1x"},
      // Not well-formed: kept, and the trim stops there.
      {"\xE2\x80"
       "A",
       "\xE2\x80"
       "A"},                       // a lead whose next byte is no continuation
      {" \x85 x", "\x85 x"},       // a lone continuation byte
      {"x\xE2\x80", "x\xE2\x80"},  // cut short at the end
      {"x \xC2", "x \xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_unicode_ws(c.in), c.out);
  }
}

TEST(Text, TrimBySetReplaceAndLowerCase) {
  EXPECT_EQ(trim_ascii_ws("\v\f x \r\n"), "x");
  EXPECT_EQ(trim_ascii_ws("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII
  EXPECT_EQ(trim_chars("\"'a'\"", "\"'"), "a");
  EXPECT_EQ(trim_chars("\"\"", "\""), "");
  EXPECT_EQ(trim_chars("\tab ", " "), "\tab");

  const struct {
    std::string text, from, to, out;
  } cases[] = {
      {"${a}-${a}", "${a}", "x", "x-x"}, {"aaa", "a", "aa", "aaaaaa"},  // replaced text is not searched again
      {"aaaa", "aa", "b", "bb"},         {"abc", "", "x", "abc"},       // an empty pattern changes nothing
      {"abc", "d", "x", "abc"},
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    replace_all(t, c.from, c.to);
    EXPECT_EQ(t, c.out) << c.text << " " << c.from;
  }

  EXPECT_EQ(to_lower_ascii("AbZ-09\xC3\x89"), "abz-09\xC3\x89");
}

}  // namespace
}  // namespace vesk_base
