/*
 * Runs the serial and the random collection reader over a five-pack archive written to a temporary
 * folder. Each test loads the archive's index and hands its object_files, together with the data
 * folder, to the readers, driving their coroutines with block_on. No key is passed, so entry
 * contents are compared directly with the fixture's text. One id sits in two packs and one pack is
 * empty, which makes list order and the step across an empty pack visible in the results.
 */
#include "vesk_backup/object_pack/roll/reader.h"

#include <gtest/gtest.h>

#include "vesk_backup/archive/index.h"
#include "vesk_backup/testing/archive_fixture.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_backup {
namespace {

using vesk_base::ObjectId;
using vesk_base::ZarvyErrorCode;
using vesk_runtime::block_on;
namespace t = vesk_backup::testing;

class PackSetTest : public vesk_util::TempDirTest {
 protected:
  // Five object packs: p0 {1,2}, p1 {3, and 9 "first"}, p2 {4} (removed when `drop_third`), p3
  // empty, p4 {5, and 9 "second"}.
  ObjectArchiveIndex write(bool drop_third) {
    t::FixtureArchive a;
    a.folder = dir_ / "a";
    a.device = t::device_id(1);
    auto e = [](uint8_t n, std::string s) { return t::object_entry(t::object_id(n), std::move(s)); };
    a.object_packs = {{"p0.zip", "zipfile", {e(1, "one"), e(2, "two")}},
                      {"p1.zip", "zipfile", {e(3, "three"), e(9, "first")}},
                      {"p2.zip", "zipfile", {e(4, "four")}},
                      {"p3.zip", "zipfile", {}},
                      {"p4.zip", "zipfile", {e(5, "five"), e(9, "second")}}};
    EXPECT_TRUE(t::write_archive(a));
    // The pack is removed after the archive is written, so the index still lists p2.zip and loads
    // well; the gap shows only when a reader opens that pack.
    if (drop_third) std::filesystem::remove(dir_ / "a" / "data" / "p2.zip");
    auto index = block_on(ObjectArchiveIndexHelper::load(dir_ / "a"));
    EXPECT_TRUE(index.has_value());
    return *index;
  }
  std::filesystem::path data() const { return dir_ / "a" / "data"; }
};

// Dereferences the entry's buffer, so it fits only entries that are held in memory.
std::string text(ObjectPackInnerFile& f) { return std::string(f.data.buffer()->begin(), f.data.buffer()->end()); }

TEST_F(PackSetTest, SerialWalkGoesPackAfterPackAndStartsAgainOnReset) {
  ObjectArchiveIndex index = write(false);
  ObjectPackSerializeReader walk(data(), index.object_files, std::nullopt);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> seen;
    for (;;) {
      auto next = block_on(walk.next_data());
      ASSERT_TRUE(next.has_value()) << next.error().to_string();
      if (!*next) break;
      seen.push_back(text((*next)->second));
    }
    // The empty p3 does not end the walk, and id 9 comes twice because a walk drops no duplicates.
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three", "first", "four", "five", "second"}));
    EXPECT_FALSE(block_on(walk.next_data())->has_value());  // stays at the end
    walk.reset();
  }
}

TEST_F(PackSetTest, AMissingPackStopsTheWalkForGoodAndFailsTheRandomOpen) {
  ObjectArchiveIndex index = write(true);
  ObjectPackSerializeReader walk(data(), index.object_files, std::nullopt);
  // p0 and p1 hold two entries each, so calls 0 to 3 succeed and the fifth is the first that needs
  // p2.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(block_on(walk.next_data())->has_value()) << i;
  // The failed pack stays the next one: no repeated call may skip to p3 or p4.
  for (int i = 0; i < 3; ++i) {
    auto next = block_on(walk.next_data());
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().code(), ZarvyErrorCode::IoError);
    EXPECT_NE(next.error().msg().find("p2.zip"), std::string::npos);
  }
  ObjectPackRandomReader random(data(), index.object_files, std::nullopt);
  auto opened = block_on(random.open());
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().msg().find("p2.zip"), std::string::npos);
}

TEST_F(PackSetTest, LookupsAskThePacksInListOrder) {
  ObjectArchiveIndex index = write(false);
  ObjectPackRandomReader random(data(), index.object_files, std::nullopt);
  ASSERT_TRUE(block_on(random.open()).has_value());
  auto nine = block_on(random.get_data(t::object_id(9)));
  ASSERT_TRUE(nine.has_value() && nine->has_value());
  EXPECT_EQ(text(**nine), "first");
  auto five = block_on(random.get_data(t::object_id(5)));
  ASSERT_TRUE(five.has_value() && five->has_value());
  EXPECT_EQ(text(**five), "five");
  // An id in no pack is a successful result without a value, not an error.
  EXPECT_FALSE(block_on(random.get_data(t::object_id(42)))->has_value());

  // With no packs, open has nothing to fail on, and lookup and walk both answer none.
  ObjectPackRandomReader empty(data(), {}, std::nullopt);
  ASSERT_TRUE(block_on(empty.open()).has_value());
  EXPECT_FALSE(block_on(empty.get_data(t::object_id(1)))->has_value());
  ObjectPackSerializeReader none(data(), {}, std::nullopt);
  EXPECT_FALSE(block_on(none.next_data())->has_value());
}

TEST_F(PackSetTest, APackNameThatLeavesTheFolderIsRefused) {
  ObjectArchiveIndex index = write(false);
  // Joined onto the data folder, this name would lead to its parent; both readers must answer
  // InvalidData.
  index.object_files[0].name = "../index";
  ObjectPackSerializeReader walk(data(), index.object_files, std::nullopt);
  auto next = block_on(walk.next_data());
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().code(), ZarvyErrorCode::InvalidData);
  ObjectPackRandomReader random(data(), index.object_files, std::nullopt);
  EXPECT_EQ(block_on(random.open()).error().code(), ZarvyErrorCode::InvalidData);
}

}  // namespace
}  // namespace vesk_backup
