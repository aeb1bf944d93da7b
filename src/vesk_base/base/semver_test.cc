/*
 * Checks parsing, printing, ordering and matching against tables of cases. The helper v turns a
 * text into a value where parsing must succeed, while the refusal tests call parse themselves to
 * inspect the error code and part of the message. Many assertions stream the row's input, so a
 * failure names it. The tests share no state and need no order.
 */
#include "vesk_base/base/semver.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk_base {
namespace {

// EXPECT is used because a fatal ASSERT returns without a value and would not compile here. After
// a failed parse the caller goes on with 0.0.0, so later mismatches may only follow from the first
// failure.
SemVer v(std::string_view text) {
  auto r = SemVer::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r.has_value() ? "" : r.error().msg());
  return r.has_value() ? *r : SemVer{};
}

TEST(SemVerTest, ParsesAndPrintsVersions) {
  struct Case {
    std::string_view text;
    uint64_t major, minor, patch;
    std::string_view pre, build;
  };
  // The 18446744073709551615 rows sit at the top of the 64-bit range, as a major number and as a
  // pre-release identifier. Build metadata may keep leading zeros, as in build.007.
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.2.3", 1, 2, 3, "", ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
      {"1.0.5+preview", 1, 0, 5, "", "preview"},
      {"1.0.0-x-y.0+build.007", 1, 0, 0, "x-y.0", "build.007"},
      {"18446744073709551615.0.1", UINT64_MAX, 0, 1, "", ""},
      {"1.0.0-18446744073709551615", 1, 0, 0, "18446744073709551615", ""},
  };
  for (const auto& c : cases) {
    SemVer got = v(c.text);
    EXPECT_EQ(got.major, c.major) << c.text;
    EXPECT_EQ(got.minor, c.minor) << c.text;
    EXPECT_EQ(got.patch, c.patch) << c.text;
    EXPECT_EQ(got.pre, c.pre) << c.text;
    EXPECT_EQ(got.build, c.build) << c.text;
    EXPECT_EQ(got.to_string(), c.text);
  }
}

TEST(SemVerTest, RefusesMalformedVersionsWithAClearMessage) {
  struct Case {
    // Owns its bytes because the last row is built at run time; a view of that temporary would
    // dangle once the array is initialised.
    std::string text;
    std::string_view message_part;
  };
  const Case cases[] = {
      {"", "empty"},
      {"1.2", "end of input"},
      {"1.0.0.3", "'.' at position 5"},
      {"01.2.3", "leading zero"},
      {"1.2.3-01", "leading zero"},
      {"1.2.3-", "empty identifier"},
      {"1.2.3-a..b", "empty identifier"},
      {"1.2.3+", "empty identifier"},
      {"1.2.3-a_b", "'_'"},
      {" 1.2.3", "' ' at position 0"},
      {"1.2.3 ", "' ' at position 5"},
      {"v1.2.3", "'v'"},
      {"latest-build", "'l'"},
      {"1.2.3\n", "byte 0x0a"},
      {"18446744073709551616.0.0", "does not fit 64 bits"},
      {"1.99999999999999999999.0", "does not fit 64 bits"},
      {"1.0.0-18446744073709551616", "does not fit 64 bits"},
      {"1.0.0-" + std::string(251, 'a'), "longer than the 256 allowed"},
  };
  for (const auto& c : cases) {
    auto r = SemVer::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat) << c.text;
    EXPECT_NE(r.error().msg().find(c.message_part), std::string::npos) << c.text << " -> " << r.error().msg();
  }
  // Exactly at the limit still parses.
  EXPECT_TRUE(SemVer::parse("1.0.0-" + std::string(250, 'a')).has_value());
}

TEST(SemVerTest, PrecedenceFollowsTheStandard) {
  // The standard's own example chain, each lower than the next.
  const std::vector<std::string_view> ordered = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0",
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      // The index order is the expected order, so all pairs are checked both ways and each version
      // against itself. For beta.2 and beta.11 the indexes 4 and 5 expect less, which a plain text
      // comparison would get wrong.
      EXPECT_EQ(precedence(v(ordered[i]), v(ordered[j])), i <=> j) << ordered[i] << " vs " << ordered[j];
    }
  }
  // Equivalent in precedence is not equal: the two differ in build metadata, which operator== does
  // compare.
  EXPECT_EQ(precedence(v("1.0.0+a"), v("1.0.0+b")), std::weak_ordering::equivalent);
  EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(precedence(v("1.0.0-2"), v("1.0.0-10")), std::weak_ordering::less);
  EXPECT_EQ(precedence(v("1.0.0-999"), v("1.0.0-a")), std::weak_ordering::less);
}

TEST(SemVerTest, RequirementsMatch) {
  struct Case {
    std::string_view req;
    std::string_view version;
    bool matches;
  };
  // In the pre-release rows the range and the opt-in rule are separate. 1.1.0-beta lies below
  // 1.1.0, so <1.1.0 holds as a range and only the missing opt-in refuses it. One comparator opts
  // in for the whole list: <1.1.0-rc admits 1.1.0-beta although >=1.0.0 names no pre-release.
  const Case cases[] = {
      // Exact and partial exact.
      {"=1.2.3", "1.2.3", true}, {"=1.2.3", "1.2.4", false}, {"=1.2", "1.2.9", true},
      {"=1.2", "1.3.0", false}, {"=1", "1.9.9", true}, {"=1.2.3-beta", "1.2.3-beta", true},
      {"=1.2.3", "1.2.3+build", true},
      // Greater and less, full and partial.
      {">1.2.3", "1.2.4", true}, {">1.2.3", "1.2.3", false}, {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true}, {">1", "1.9.0", false}, {">1", "2.0.0", true},
      {">=1.2.3", "1.2.3", true}, {">=1.2", "1.2.0", true}, {">=1.2", "1.1.9", false},
      {"<1.2.3", "1.2.2", true}, {"<1.2.3", "1.2.3", false}, {"<1.2", "1.1.9", true},
      {"<1.2", "1.2.0", false}, {"<=1.2", "1.2.9", true}, {"<=1.2", "1.3.0", false},
      {"<=1", "1.99.0", true}, {"<=1", "2.0.0", false}, {"<=1.2.3", "1.2.3", true},
      // Tilde.
      {"~1.2.3", "1.2.9", true}, {"~1.2.3", "1.2.2", false}, {"~1.2.3", "1.3.0", false},
      {"~1.2", "1.2.0", true}, {"~1", "1.9.0", true}, {"~1", "2.0.0", false},
      // Caret, explicit and implied.
      {"^1.2.3", "1.9.9", true}, {"^1.2.3", "1.2.2", false}, {"^1.2.3", "2.0.0", false},
      {"^0.2.3", "0.2.9", true}, {"^0.2.3", "0.3.0", false}, {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false}, {"^0.0", "0.0.7", true}, {"^0.0", "0.1.0", false},
      {"^0", "0.9.0", true}, {"^1.0", "1.0.2", true}, {"1.2", "1.5.0", true}, {"1.2", "2.0.0", false},
      {"0.2", "0.2.5", true}, {"0.2", "0.3.0", false},
      // Wildcards.
      {"*", "0.0.0", true}, {"*", "99.1.2", true}, {"x", "1.0.0", true}, {"1.*", "1.7.0", true},
      {"1.x", "2.0.0", false}, {"1.2.X", "1.2.7", true}, {"1.2.*", "1.3.0", false},
      {">=1.*", "1.0.0", true}, {"=1.*.*", "1.4.4", true}, {">=*", "3.0.0", true},
      // Comma lists: every comparator must hold.
      {">=1.2, <1.5", "1.4.9", true}, {">=1.2, <1.5", "1.5.0", false}, {">= 1.2.0 ,< 2", "1.9.0", true},
      {">1.0.0,<1.0.0", "1.0.0", false},
      // The pre-release opt-in rule.
      {"*", "1.1.0-beta", false}, {"^1.0", "1.1.0-beta", false}, {">=1.1.0-beta", "1.1.0-beta", true},
      {">=1.1.0-beta", "1.1.0", true}, {">=1.1.0-beta", "1.1.0-rc.1", true}, {">=1.1.0-beta", "1.1.0-alpha", false},
      {">=1.1.0-beta", "1.2.0-beta", false}, {"<1.1.0", "1.1.0-beta", false},
      {">=1.0.0, <1.1.0-rc", "1.1.0-beta", true}, {"^1.1.0-beta", "1.1.5", true}, {"~1.1.0-beta", "1.1.0-beta.2", true},
  };
  for (const auto& c : cases) {
    auto req = SemVerReq::parse(c.req);
    // The message calls error() only when the assertion fails, since the macro evaluates streamed
    // operands on that branch alone.
    ASSERT_TRUE(req.has_value()) << c.req << ": " << req.error().msg();
    EXPECT_EQ(req->matches(v(c.version)), c.matches) << c.req << " on " << c.version;
  }
}

TEST(SemVerTest, RefusesMalformedRequirements) {
  struct Case {
    std::string text;
    std::string_view message_part;
  };
  // The row of 1025 digits would overflow as a number too, so expecting the length message fixes
  // that the length is checked first. Both >* and <* are refused, though >=* is accepted in the
  // matching test.
  const Case cases[] = {
      {"", "empty"},
      {"  ", "empty"},
      {">>1", "'>' at position 1"},
      {"1.2.3.4", "'.'"},
      {"1.*.3", "after a wildcard"},
      {"*.1", "after a wildcard"},
      {"1.2-beta", "all three version numbers"},
      {">*", "cannot take a wildcard"},
      {"<*", "cannot take a wildcard"},
      {">=1.2,", "end of input"},
      {">=1.2 <2", "comma"},
      {"^01.2", "leading zero"},
      {"1.0 || 2.0", "comma"},
      {"99999999999999999999", "does not fit 64 bits"},
      {std::string(1025, '1'), "longer than the 1024 allowed"},
  };
  for (const auto& c : cases) {
    auto r = SemVerReq::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat) << c.text;
    EXPECT_NE(r.error().msg().find(c.message_part), std::string::npos) << c.text << " -> " << r.error().msg();
  }
  // One comparator plus 32 more makes 33, one over the limit. The text is only 65 bytes, so the
  // length limit cannot be what refuses it, and repeated comparators count each time.
  std::string many = "1";
  for (int i = 0; i < 32; ++i) many += ",1";
  auto r = SemVerReq::parse(many);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().msg().find("more than 32 comparators"), std::string::npos);
}

TEST(SemVerTest, RequirementTextRoundTrips) {
  // The second column is the normal form: an implied operator is written out, wild parts and build
  // metadata are dropped, and spacing is made uniform.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1.2", "^1.2"}, {">= 1.2.3-rc.1 , <2", ">=1.2.3-rc.1, <2"}, {"x", "*"}, {"=1.*", "=1"}, {"1.2.x", "=1.2"},
      {"~0.1.2+meta", "~0.1.2"}, {"<=3.x.x", "<=3"},
  };
  for (const auto& [text, printed] : cases) {
    auto req = SemVerReq::parse(text);
    ASSERT_TRUE(req.has_value()) << text;
    EXPECT_EQ(req->to_string(), printed);
    // Reading the printed text again shows that it keeps its meaning. If 1.2.x were printed as a
    // bare 1.2, it would come back as ^1.2 and also take 1.5.0.
    auto again = SemVerReq::parse(req->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *req);
  }
}

TEST(SemVerTest, FixSemverDropsTheThirdOfFourNumbers) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1.0.0.51", "1.0.51"},
      {"2.3.4.5-beta-1", "2.3.5-beta-1"},
      {"1.0.0.5+preview", "1.0.5+preview"},
      {"1.2.3", "1.2.3"},
      {"1.2", "1.2"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"a.b.c.d", "a.b.d"},
      {"1.2.3-4.5.6.7", "1.2.3-4.5.6.7"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SemVerHelper::fix_semver(in), out) << in;
}

}  // namespace
}  // namespace vesk_base
