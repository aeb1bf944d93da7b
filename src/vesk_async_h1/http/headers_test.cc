#include "vesk_async_h1/http/headers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk_async_h1 {
namespace {

using Listing = std::vector<std::pair<std::string, std::vector<std::string>>>;

Listing listing(const Headers& h) {
  Listing out;
  for (const Headers::Entry& e : h.entries()) out.emplace_back(e.name, e.values);
  return out;
}

std::optional<std::string> first(const Headers& h, std::string_view name) {
  const std::string* v = h.first(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

TEST(Headers, NamesInLowerCaseInFirstInsertionOrderWithValuesInOrder) {
  Headers h;
  h.append("Content-Type", "text/plain");
  h.append("X-Many", "1");
  h.append("x-many", "2");
  h.insert("HOST", "a");
  h.append("X-MANY", "3");
  EXPECT_EQ(listing(h), (Listing{{"content-type", {"text/plain"}}, {"x-many", {"1", "2", "3"}}, {"host", {"a"}}}));
  EXPECT_EQ(first(h, "x-Many"), "1");
  EXPECT_EQ(*h.last("X-many"), "3");
  ASSERT_NE(h.get_all("x-many"), nullptr);
  EXPECT_EQ(h.get_all("x-many")->size(), 3u);

  h.insert("x-many", "only");
  EXPECT_EQ(*h.get_all("x-many"), std::vector<std::string>{"only"});
  EXPECT_TRUE(h.remove("Content-TYPE"));
  EXPECT_FALSE(h.remove("content-type"));
  EXPECT_EQ(listing(h), (Listing{{"x-many", {"only"}}, {"host", {"a"}}}));
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.first("content-type"), nullptr);
  EXPECT_FALSE(h.contains("content-type"));

  // A name added after a removal goes last, whatever storage it reuses.
  h.append("content-type", "x");
  EXPECT_EQ(listing(h), (Listing{{"x-many", {"only"}}, {"host", {"a"}}, {"content-type", {"x"}}}));
}

// Maps reuse the storage of maps that went before them on the thread: nothing of an earlier
// map may show through, neither names, nor values, nor extra values of a name.
// Texts past the bound of what is kept (600 bytes here) are freed when their map goes, while the
// map's other storage is kept.
TEST(Headers, AMapMadeAfterOthersWentHoldsOnlyItsOwnEntries) {
  for (const size_t value_len : {300, 600}) {
    SCOPED_TRACE(value_len);
    const std::string long_value(value_len, 'v');
    for (int round = 0; round < 3; ++round) {
      std::vector<Headers> gone(20);
      for (Headers& g : gone) {
        for (int i = 0; i < 10; ++i) g.append("Vesk-Remote-Device-" + std::to_string(i), long_value);
        g.append("vesk-remote-device-0", "second");
        g.append("vesk-remote-device-0", "third");
        g.remove("vesk-remote-device-5");
      }
    }
    Headers h;
    EXPECT_TRUE(h.empty());
    EXPECT_TRUE(h.entries().empty());
    h.insert("vesk-remote-device-0", "127.0.0.1");
    h.append("Host", "x");
    EXPECT_EQ(listing(h), (Listing{{"vesk-remote-device-0", {"127.0.0.1"}}, {"host", {"x"}}}));
    EXPECT_EQ(h.first("vesk-remote-device-1"), nullptr);

    Headers g;
    g.append("a", "1");
    g.append("a", "2");
    g.remove("a");
    g.append("a", "3");
    EXPECT_EQ(*g.get_all("a"), std::vector<std::string>{"3"});
  }
}

// Every byte value at every place of every length up to past four words: the check reads words,
// short texts in overlapping pieces.
TEST(Headers, IsAsciiSeesEveryByteAtEveryPlace) {
  EXPECT_TRUE(Headers::is_ascii(""));
  EXPECT_TRUE(Headers::is_ascii(std::string_view()));
  for (size_t len = 1; len <= 41; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (int v = 0; v < 256; ++v) {
        std::string text(len, '\x7f');
        text[at] = char(v);
        ASSERT_EQ(Headers::is_ascii(text), v < 0x80) << len << " " << at << " " << v;
      }
    }
  }
}

// Names are lowered and compared a word at a time, with short names and the last word of a
// long one loaded in overlapping pieces: every byte value at every place of every length
// must lower and compare as one byte at a time would, and a difference anywhere must show.
TEST(Headers, CaseRulesHoldForEveryByteAtEveryPlace) {
  auto lower1 = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
  for (size_t len = 1; len <= 19; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (int v = 0; v < 256; ++v) {
        std::string name(len, 'k');
        name[at] = char(v);
        std::string want = name;
        want[at] = lower1(name[at]);
        ASSERT_EQ(to_lower(name), want) << len << " " << at << " " << v;
        ASSERT_TRUE(eq_ignore_case(name, want)) << len << " " << at << " " << v;
        std::string other = want;
        other[at] = char(v ^ 0x01);
        const bool same = lower1(other[at]) == want[at];
        ASSERT_EQ(eq_ignore_case(name, other), same) << len << " " << at << " " << v;
        Headers h;
        h.append("a-name-longer-than-any-here", "1");
        h.insert(name, "x");
        ASSERT_NE(h.first(want), nullptr) << len << " " << at << " " << v;
        ASSERT_EQ(h.first(other) != nullptr, same) << len << " " << at << " " << v;
      }
    }
  }
  EXPECT_TRUE(eq_ignore_case("", ""));
  EXPECT_FALSE(eq_ignore_case("Host", "Hos"));
  // Neighbours of the letters are not letters: '@' '[' '`' '{' and bytes with the top bit.
  EXPECT_FALSE(eq_ignore_case("@[`{\xC1\xDA", "`{@[\xE1\xFA"));
}

TEST(Headers, CopiesAndMovesCarryTheEntries) {
  Headers h;
  h.append("A", "1");
  h.append("b", "2");
  h.append("a", "3");
  h.append("c", "4");
  h.remove("b");

  Headers copy = h;
  EXPECT_EQ(listing(copy), listing(h));
  Headers assigned;
  assigned.append("old", "x");
  assigned = h;
  EXPECT_EQ(listing(assigned), listing(h));

  Headers moved = std::move(copy);
  EXPECT_EQ(listing(moved), listing(h));
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from maps are empty
  copy.append("new", "1");
  EXPECT_EQ(listing(copy), (Listing{{"new", {"1"}}}));

  assigned = std::move(moved);
  EXPECT_EQ(listing(assigned), (Listing{{"a", {"1", "3"}}, {"c", {"4"}}}));
}

}  // namespace
}  // namespace vesk_async_h1
