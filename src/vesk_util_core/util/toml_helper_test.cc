/*
 * Feeds small TOML documents to the readers and compares values, error codes and message texts.
 * The integer table also captures the log and checks that a failure was logged once with the
 * error's own text. The escaping test works in both directions: it compares the escaped body, then
 * lets the TOML parser read it back.
 */
#include "vesk_util_core/util/toml_helper.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"

namespace vesk_util {
namespace {

using vesk_base::ZarvyErrorCode;

// Throws on malformed TOML, so a mistyped row fails the test instead of being taken for a decoding
// error.
toml::table parse(std::string_view text) { return toml::parse(text); }

// Each row: a TOML value under key v, and the expected value or error prefix.
struct IntCase {
  const char* toml;
  bool ok;
  uint64_t value;
  const char* error_prefix;
};

TEST(TomlHelper, DecodeToInt64) {
  // The largest uint64 appears only as a string, because a TOML integer is signed 64-bit and
  // cannot hold it. The rows ' 7' and '+' show that blanks are not skipped and that a sign needs a
  // digit after it.
  const IntCase cases[] = {
      {"v = 10485760", true, 10485760, ""},
      {"v = '10485760'", true, 10485760, ""},
      {"v = '+7'", true, 7, ""},
      {"v = '18446744073709551615'", true, 18446744073709551615ull, ""},
      {"v = '-7'", false, 0, "parse toml string to int error: value=-7, "},
      {"v = '7.5'", false, 0, "parse toml string to int error: value=7.5, "},
      {"v = ''", false, 0, "parse toml string to int error: value=, "},
      {"v = ' 7'", false, 0, "parse toml string to int error: value= 7, "},
      {"v = '+'", false, 0, "parse toml string to int error: value=+, "},
      {"v = -1", false, 0, "parse toml integer to int error: value=-1, "},
      {"v = 1.0", false, 0, "invalid toml field, except string or integer: 1.0"},
      {"v = true", false, 0, "invalid toml field, except string or integer: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    // Opened anew for each row, so the exact comparison below concerns this row's message alone.
    vesk_base::log::ScopedCapture capture;
    auto t = parse(c.toml);
    auto r = TomlHelper::decode_to_int<uint64_t>(*t.get("v"));
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
      continue;
    }
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat);
    // rfind with position 0 can match only at the start, which makes this a starts-with test; the
    // message is printed when it fails.
    EXPECT_EQ(r.error().msg().rfind(c.error_prefix, 0), 0u) << r.error().msg();
    EXPECT_EQ(capture.sink().messages(vesk_base::log::Level::Warn, "vesk_util::util::toml_helper"),
              std::vector<std::string>{r.error().msg()});
  }
}

TEST(TomlHelper, DecodeToInt32Range) {
  // 4294967295 is the largest uint32 and 4294967296 one more; b and c take the integer and the
  // string path to the same limit.
  auto t = parse("a = 4294967295\nb = 4294967296\nc = '4294967296'\n");
  EXPECT_EQ(*TomlHelper::decode_to_int<uint32_t>(*t.get("a")), 4294967295u);
  auto b = TomlHelper::decode_to_int<uint32_t>(*t.get("b"));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().msg().rfind("parse toml integer to int error: value=4294967296, ", 0), 0u);
  auto c = TomlHelper::decode_to_int<uint32_t>(*t.get("c"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().msg().rfind("parse toml string to int error: value=4294967296, ", 0), 0u);
}

TEST(TomlHelper, StringFieldAndBoolean) {
  auto t = parse("s = 'x'\nn = 5\nb = false\nbs = 'true'\n[sub]\ninner = 'y'\n");
  EXPECT_EQ(*TomlHelper::decode_string_field(t, "s"), "x");

  auto n = TomlHelper::decode_string_field(t, "n");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().code(), ZarvyErrorCode::InvalidFormat);
  EXPECT_EQ(n.error().msg(), "invalid toml field, except string: 5");

  // The key exists only inside [sub], so this also shows that the lookup does not descend into
  // nested tables.
  auto missing = TomlHelper::decode_string_field(t, "inner");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "field not found: inner");

  EXPECT_EQ(*TomlHelper::decode_from_boolean(*t.get("b")), false);
  // The string 'true' is not converted: only a TOML boolean is accepted.
  auto bs = TomlHelper::decode_from_boolean(*t.get("bs"));
  ASSERT_FALSE(bs.has_value());
  EXPECT_EQ(bs.error().msg().rfind("invalid toml field, except bool: ", 0), 0u);
}

TEST(TomlHelper, BasicStringBodyReadsBackAsItsText) {
  struct Case {
    std::string text;
    std::string body;
  };
  // The row with the NUL byte passes its length, 3, because a plain literal would end at the NUL
  // and give an empty text.
  const Case cases[] = {
      {"", ""},
      {"plain /path", "plain /path"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001F"},
      {"del\x7f!", "del\\u007F!"},
      {"\xc3\xbcn\xc3\xaf \xe2\x82\xac", "\xc3\xbcn\xc3\xaf \xe2\x82\xac"},  // UTF-8 is copied
      {"'single' ${x}", "'single' ${x}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(toml_basic_string_body(c.text), c.body);
    // Parsing the body between quotes proves that the escapes are valid TOML and lose nothing.
    auto t = parse("v = \"" + c.body + "\"");
    EXPECT_EQ(t["v"].value<std::string>(), c.text);
  }
}

}  // namespace
}  // namespace vesk_util
