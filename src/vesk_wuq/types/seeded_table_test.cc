// The seeded table against std::map under random inserts, replacements and erases: runs that
// wrap around the array's end and erases inside long runs are where open addressing goes wrong.
#include "vesk_wuq/types/seeded_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "vesk_base/crypto/aes.h"

namespace vesk_wuq {
namespace {

using vesk_base::KeyMixHash;

KeyMixHash key_of(uint64_t n) {
  KeyMixHash::Array a{};
  std::memcpy(a.data(), &n, sizeof(n));
  return KeyMixHash(a);
}

uint64_t number_of(const KeyMixHash& k) {
  uint64_t n = 0;
  std::memcpy(&n, k.data(), sizeof(n));
  return n;
}

// Every key of the space is where the reference says, and nothing else is there.
void expect_same(SeededTable<KeyMixHash, std::shared_ptr<uint64_t>>& table,
                 const std::map<uint64_t, uint64_t>& reference, uint64_t space) {
  ASSERT_EQ(table.size(), reference.size());
  for (uint64_t k = 0; k < space; ++k) {
    auto* got = table.find(key_of(k));
    auto want = reference.find(k);
    if (want == reference.end()) {
      ASSERT_EQ(got, nullptr) << "key " << k;
    } else {
      ASSERT_NE(got, nullptr) << "key " << k;
      ASSERT_EQ(**got, want->second) << "key " << k;
    }
  }
  size_t seen = 0;
  table.for_each([&](const KeyMixHash&, const std::shared_ptr<uint64_t>&) { ++seen; });
  EXPECT_EQ(seen, reference.size());
}

TEST(SeededTableTest, RandomInsertsAndErasesAgreeWithAMapAndTheArrayShrinksAgain) {
  struct Case {
    uint64_t space;  // distinct keys
    double erase_share;
  };
  for (const Case c : {Case{8, 0.5}, Case{300, 0.3}, Case{300, 0.7}, Case{5000, 0.45}}) {
    SCOPED_TRACE(c.space);
    SeededTable<KeyMixHash, std::shared_ptr<uint64_t>> table;
    std::map<uint64_t, uint64_t> reference;
    std::mt19937_64 rng(c.space);
    std::weak_ptr<uint64_t> some_value;
    for (uint64_t op = 0; op < c.space * 40; ++op) {
      const uint64_t k = rng() % c.space;
      if (std::uniform_real_distribution<double>(0, 1)(rng) < c.erase_share) {
        EXPECT_EQ(table.erase(key_of(k)), reference.erase(k) == 1);
      } else {
        table[key_of(k)] = std::make_shared<uint64_t>(op);
        reference[k] = op;
        if (op % 97 == 0) some_value = table[key_of(k)];
      }
      if (op % (c.space * 4) == 0) expect_same(table, reference, c.space);
    }
    expect_same(table, reference, c.space);
    const size_t grown = table.capacity();
    for (uint64_t k = 0; k < c.space; ++k) table.erase(key_of(k));
    EXPECT_TRUE(table.empty());
    EXPECT_LE(table.capacity(), 16u) << "grown to " << grown;
    // An erased value is released, not kept in a free slot.
    EXPECT_TRUE(some_value.expired());
  }
}

TEST(SeededTableTest, AMovedTableTakesTheEntriesAndLeavesAnEmptyOne) {
  SeededTable<KeyMixHash, int> from;
  for (uint64_t k = 0; k < 100; ++k) from[key_of(k)] = static_cast<int>(k);
  SeededTable<KeyMixHash, int> to(std::move(from));
  EXPECT_EQ(to.size(), 100u);
  ASSERT_NE(to.find(key_of(42)), nullptr);
  EXPECT_EQ(*to.find(key_of(42)), 42);
  // NOLINTNEXTLINE(bugprone-use-after-move): what is left must be usable
  EXPECT_EQ(from.find(key_of(42)), nullptr);
  from[key_of(7)] = 7;
  EXPECT_EQ(from.size(), 1u);
}

TEST(SeededTableTest, TwoTablesPlaceTheSameKeysApart) {
  // A peer that finds keys sharing a position in one table has learnt nothing about another.
  SeededTable<KeyMixHash, int> a, b;
  for (uint64_t k = 0; k < 1000; ++k) {
    a[key_of(k)] = 1;
    b[key_of(k)] = 1;
  }
  std::vector<uint64_t> order_a, order_b;
  a.for_each([&](const KeyMixHash& k, int) { order_a.push_back(number_of(k)); });
  b.for_each([&](const KeyMixHash& k, int) { order_b.push_back(number_of(k)); });
  EXPECT_EQ(order_a.size(), 1000u);
  EXPECT_NE(order_a, order_b);
}

}  // namespace
}  // namespace vesk_wuq
