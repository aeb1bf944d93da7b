/*
 * Checks base36 conversion through fixed pairs in both directions, round trips of 32-byte values
 * and rejected input. Leading zero bytes get special attention, since a plain number conversion
 * would lose them.
 */
#include "vesk_base/base/base36.h"

#include <gtest/gtest.h>

namespace vesk_base {
namespace {

TEST(Base36, FixedVectorsBothWays) {
  struct Case {
    std::string_view text;
    Bytes bytes;
  };
  // "a" and "0a" are the same number but different byte strings, so both are listed.
  const Case cases[] = {
      {"", {}},
      {"0a", {0x00, 0x0A}},
      {"00a", {0x00, 0x00, 0x0A}},
      {"00", {0x00, 0x00}},
      {"a", {0x0A}},
      {"74", {0x01, 0x00}},           // 256 = 7*36 + 4
      {"0zz", {0x00, 0x05, 0x0F}},    // 1295 = 35*36 + 35
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(to_base36(c.bytes), c.text);
    auto decoded = from_base36(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base36, CapitalsDecodeLikeSmallLetters) {
  EXPECT_EQ(from_base36("A").value(), Bytes{0x0A});
  EXPECT_EQ(from_base36("0ZZ").value(), from_base36("0zz").value());
}

TEST(Base36, RoundTripsThirtyTwoBytesWithLeadingZeros) {
  Bytes id(32);
  // After three zero bytes the values run from 234 down to 38, so none of them adds another
  // leading zero.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i < 3 ? 0 : 0xFF - i * 7);
  std::string text = to_base36(id);
  EXPECT_EQ(text.substr(0, 3), "000");
  EXPECT_NE(text[3], '0');
  EXPECT_EQ(from_base36(text).value(), id);
  Bytes max(32, 0xFF);
  // 256 bits at about 5.17 bits per digit come to 49.5, so the largest value needs 50 digits.
  EXPECT_EQ(to_base36(max).size(), 50u);
  EXPECT_EQ(from_base36(to_base36(max)).value(), max);
}

TEST(Base36, CharactersOutsideTheAlphabetFail) {
  // The explicit length keeps the NUL in the last case.
  const std::string_view bads[] = {"-1", "1 2", "ab_c", "\xC3\xA9", std::string_view("1\0", 2)};
  for (std::string_view bad : bads) {
    auto r = from_base36(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat);
    EXPECT_EQ(r.error().msg().rfind("convert string to base36 error! " + std::string(bad) + ", ", 0), 0u)
        << r.error().msg();
  }
}

}  // namespace
}  // namespace vesk_base
