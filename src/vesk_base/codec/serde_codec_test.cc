/*
 * Checks that a value's string form survives JSON and TOML and that refusals carry the expected
 * error text. A small port type gets its JSON functions from the macro, so library conversions run
 * through its parser and printer. The visitor's own readers are then called directly, where a
 * refusal comes back as an error result instead of an exception.
 */
#include "vesk_base/codec/serde_codec.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "vesk_base/crypto/hash.h"

namespace vesk_base {
namespace {

// A small value with a text parser, given its JSON string form the way id types get theirs.
struct Port {
  uint16_t value = 0;
  static ZarvyResult<Port> from_str(std::string_view s) {
    // Digits only and at most five of them, so std::stoul below can't throw: "-1" stops here,
    // while "99999" passes and is refused by the range check.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) {
      return ZarvyError(ZarvyErrorCode::InvalidFormat, "bad port");
    }
    unsigned v = std::stoul(std::string(s));
    if (v > 65535) return ZarvyError(ZarvyErrorCode::InvalidFormat, "bad port");
    return Port{static_cast<uint16_t>(v)};
  }
  std::string to_string() const { return std::to_string(value); }
  friend bool operator==(const Port&, const Port&) = default;
};
// Placed in Port's own namespace so argument-dependent lookup finds the generated functions.
VESK_JSON_STRING_FORM(Port)

TEST(StringForm, JsonRoundTripThroughTheLibrary) {
  nlohmann::json j = {{"port", Port{8050}}};
  EXPECT_EQ(j.dump(), R"({"port":"8050"})");
  EXPECT_EQ(j.at("port").get<Port>(), Port{8050});
  // ordered_json is a separate type from json, so this goes through the macro's other pair of
  // overloads.
  nlohmann::ordered_json oj = Port{7};
  EXPECT_EQ(oj.get<Port>(), Port{7});
}

TEST(StringForm, LibraryReaderFailsWithTheFixedTexts) {
  auto j = nlohmann::json::parse(R"({"a": 5, "b": "x1"})");
  try {
    (void)j.at("a").get<Port>();
    FAIL() << "a number was accepted";
  } catch (const nlohmann::json::type_error& e) {
    // A substring search, because nlohmann puts its own exception prefix before the message.
    EXPECT_NE(std::string(e.what()).find("invalid type: number, expected encoded string value error"),
              std::string::npos)
        << e.what();
  }
  try {
    (void)j.at("b").get<Port>();
    FAIL() << "a bad string was accepted";
  } catch (const nlohmann::json::other_error& e) {
    EXPECT_NE(std::string(e.what()).find("invalid string value: x1, err: (InvalidFormat, bad port, None)"),
              std::string::npos)
        << e.what();
  }
}

TEST(StringForm, ReadJsonWithoutExceptions) {
  auto number = TStringVisitor<HashValue>::read_json(nlohmann::json(5));
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_NE(number.error().msg().find("encoded string value error"), std::string::npos);
  for (const nlohmann::json& j : {nlohmann::json(nullptr), nlohmann::json::array(), nlohmann::json(true)}) {
    EXPECT_FALSE(TStringVisitor<HashValue>::read_json(j).has_value()) << j.dump();
  }

  auto bad = TStringVisitor<HashValue>::read_json(nlohmann::json("xyz"));
  ASSERT_FALSE(bad.has_value());
  // Taken from the parser itself, so the check covers the wrapping and not HashValue's wording.
  std::string parser_error = HashValue::from_str("xyz").error().to_string();
  EXPECT_EQ(bad.error().msg(), "invalid string value: xyz, " + parser_error);

  HashValue h = HashValue::from_str(std::string(64, 'a')).value();
  nlohmann::json written = h.to_string();
  EXPECT_EQ(TStringVisitor<HashValue>::read_json(written).value(), h);
}

TEST(StringForm, ReadToml) {
  auto doc = toml::parse(R"(id = "42"
n = 42
bad = "-1")");
  EXPECT_EQ(TStringVisitor<Port>::read_toml(*doc.get("id")).value(), Port{42});
  auto n = TStringVisitor<Port>::read_toml(*doc.get("n"));
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().msg().find("encoded string value error"), std::string::npos);
  // "-1" is a TOML string, so it passes the kind check that stops n and is refused by from_str.
  auto bad = TStringVisitor<Port>::read_toml(*doc.get("bad"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().msg(), "invalid string value: -1, err: (InvalidFormat, bad port, None)");
}

}  // namespace
}  // namespace vesk_base
