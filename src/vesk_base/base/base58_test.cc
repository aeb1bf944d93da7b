/*
 * Checks the Base58 encoder and decoder against each other and against fixed texts. Known pairs
 * are run in both directions, so an error shared by the two sides can't hide behind a clean round
 * trip. Seeded random bytes then cover other lengths and zero runs, and the fault cases compare
 * the whole message. The last test calls the span decoder directly, where the caller's buffer sets
 * the limit.
 */
#include "vesk_base/base/base58.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vesk_base {
namespace {

// Takes two hex digits per byte, so "0000ff" gives 00 00 ff; a last unpaired digit is ignored.
Bytes from_hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Base58Test, KnownTexts) {
  struct Case {
    std::string_view hex;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"00000000000000000000", "1111111111"},
      {"0000ff", "115Q"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = from_hex(c.hex);
    EXPECT_EQ(base58_encode(bytes), c.text);
    auto back = base58_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, bytes) << c.text;
  }
}

TEST(Base58Test, IdSizedValuesAndRandomRoundTrip) {
  EXPECT_EQ(base58_encode(Bytes(32, 0)), std::string(32, '1'));
  // 2^256 - 1 lies between 58^43 and 58^44, hence 44 digits, one below the bound of 32 * 138 / 100
  // + 1 = 45.
  EXPECT_EQ(base58_encode(Bytes(32, 0xff)).size(), 44u);
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    Bytes b(rng() % 100);
    // About a quarter of the bytes are forced to zero so that leading and inner zero runs turn up
    // often.
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    const std::string t = base58_encode(b);
    EXPECT_LE(t.size(), base58_max_encoded_len(b.size()));
    auto back = base58_decode(t);
    ASSERT_TRUE(back.has_value()) << t;
    EXPECT_EQ(*back, b) << t;
  }
}

TEST(Base58Test, Faults) {
  struct Case {
    std::string text;
    std::string_view fault;
  };
  // Positions count from the start of the text, leading "1"s included, so "1I" reports 1. The run
  // of "1"s fails before any digit is read, and the million "z"s fail as soon as the number
  // outgrows the buffer.
  const Case cases[] = {
      {"0", "InvalidBase58Character('0', 0)"},
      {"abO", "InvalidBase58Character('O', 2)"},
      {"1I", "InvalidBase58Character('I', 1)"},
      {"xl", "InvalidBase58Character('l', 1)"},
      {"ab c", "InvalidBase58Character(' ', 2)"},
      {"a\xc3\xa9", "InvalidBase58Character('\\xc3', 1)"},
      {std::string(kBase58MaxDecodedBytes + 1, '1'), "InvalidBase58Length"},
      {std::string(1000000, 'z'), "InvalidBase58Length"},
  };
  for (const auto& c : cases) {
    auto r = base58_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.fault;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat);
    EXPECT_EQ(r.error().msg(), c.fault);
  }
  // The limit is the output's size, so exactly full succeeds.
  EXPECT_TRUE(base58_decode(std::string(kBase58MaxDecodedBytes, '1')).has_value());
}

TEST(Base58Test, DecodeToRespectsOutputSize) {
  const Bytes b = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::string t = base58_encode(b);
  std::array<uint8_t, 10> exact{};
  auto n = base58_decode_to(t, exact);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(Bytes(exact.begin(), exact.end()), b);
  // The leading zero byte takes one of the nine places, leaving eight for a number that needs
  // nine.
  std::array<uint8_t, 9> small{};
  auto r = base58_decode_to(t, small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "InvalidBase58Length");
}

}  // namespace
}  // namespace vesk_base
