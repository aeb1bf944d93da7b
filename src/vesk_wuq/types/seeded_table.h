// A hash table for keys a stranger chooses (key hashes, device ids): one array of slots, open
// addressing with linear probing, positions mixed with a secret per-table seed.
//
// Two reasons it exists beside std::unordered_map. A flood of strangers adds tens of thousands
// of entries whose node-per-entry allocations land between the flood's short-lived objects, so
// the pages they pin stay resident long after the rest is freed; here the entries live in one
// array that shrinks again as they go. And the standard hash of bytes takes no seed, so a peer
// can grind keys that share a bucket; here a position depends on a seed the peer never sees.
//
//   SeededTable<KeyMixHash, EntryPtr> index;
//   index[hash] = entry;                       // inserts or replaces
//   if (EntryPtr* e = index.find(hash)) ...;
//   index.erase(hash);
//
// Keys give their bytes through `data()` and `kLen` (the fixed-byte types do), or through a
// specialization of SeededKeyBytes. Pointers into the table hold only until the next insert or
// erase.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <span>
#include <utility>

#include "vesk_base/crypto/random.h"

namespace vesk_wuq {

template <class K>
struct SeededKeyBytes {
  static std::span<const uint8_t, K::kLen> of(const K& key) { return std::span<const uint8_t, K::kLen>(key.data(), K::kLen); }
};

template <class K, class V>
class SeededTable {
 public:
  SeededTable() {
    std::span<uint8_t> seed(reinterpret_cast<uint8_t*>(&seed_), sizeof(seed_));
    vesk_base::fill_random(seed);
  }
  // A table moved from is empty.
  SeededTable(SeededTable&& o) noexcept
      : slots_(std::move(o.slots_)), used_(std::move(o.used_)), capacity_(std::exchange(o.capacity_, 0)),
        size_(std::exchange(o.size_, 0)), seed_(o.seed_) {}
  SeededTable& operator=(SeededTable&& o) noexcept {
    slots_ = std::move(o.slots_);
    used_ = std::move(o.used_);
    capacity_ = std::exchange(o.capacity_, 0);
    size_ = std::exchange(o.size_, 0);
    seed_ = o.seed_;
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots held: what the table costs, for tests and diagnostics.
  size_t capacity() const { return capacity_; }

  V* find(const K& key) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = next(i)) {
      if (!used_[i]) return nullptr;
      if (slots_[i].key() == key) return &slots_[i].value;
    }
  }
  const V* find(const K& key) const { return const_cast<SeededTable*>(this)->find(key); }

  // The value of `key`, made default when it is not there.
  V& operator[](const K& key) {
    if ((size_ + 1) * 4 > capacity_ * 3) resize(capacity_ == 0 ? kMinCapacity : capacity_ * 2);
    size_t i = home(key);
    for (; used_[i]; i = next(i)) {
      if (slots_[i].key() == key) return slots_[i].value;
    }
    used_[i] = 1;
    slots_[i].set_key(key);
    ++size_;
    return slots_[i].value;
  }

  bool erase(const K& key) {
    if (size_ == 0) return false;
    size_t i = home(key);
    for (;; i = next(i)) {
      if (!used_[i]) return false;
      if (slots_[i].key() == key) break;
    }
    // Backward shift: later entries of the run move into the hole when that brings them no
    // further from home, so lookups never need tombstones.
    for (size_t j = next(i);; j = next(j)) {
      if (!used_[j]) break;
      Slot& s = slots_[j];
      const size_t h = home(s.key());
      // s may fill the hole at i unless its home lies cyclically within (i, j].
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i].set_key(s.key());
      slots_[i].value = std::move(s.value);
      i = j;
    }
    used_[i] = 0;
    slots_[i].value = V{};
    --size_;
    if (capacity_ > kMinCapacity && size_ * 8 < capacity_) resize(capacity_ / 2);
    return true;
  }

  template <class F>
  void for_each(F&& f) {
    for (size_t i = 0; i < capacity_; ++i) {
      if (used_[i]) f(slots_[i].key(), slots_[i].value);
    }
  }

 private:
  static constexpr size_t kMinCapacity = 16;

  // Keys need no default: a slot's key is made when the slot is taken.
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_destructible_v<K>);
  struct Slot {
    alignas(K) unsigned char raw[sizeof(K)];
    V value{};
    const K& key() const { return *std::launder(reinterpret_cast<const K*>(raw)); }
    void set_key(const K& k) { ::new (static_cast<void*>(raw)) K(k); }
  };

  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
  size_t home(const K& key) const {
    const auto bytes = SeededKeyBytes<K>::of(key);
    uint64_t h = seed_;
    for (size_t at = 0; at < bytes.size(); at += 8) {
      uint64_t word = 0;
      std::memcpy(&word, bytes.data() + at, std::min<size_t>(8, bytes.size() - at));
      h = mix(h ^ word);
    }
    return static_cast<size_t>(h) & (capacity_ - 1);
  }
  size_t next(size_t i) const { return (i + 1) & (capacity_ - 1); }

  void resize(size_t capacity) {
    std::unique_ptr<Slot[]> old = std::move(slots_);
    std::unique_ptr<uint8_t[]> old_used = std::move(used_);
    const size_t old_capacity = capacity_;
    slots_ = std::make_unique<Slot[]>(capacity);
    used_ = std::make_unique<uint8_t[]>(capacity);  // zeroed
    capacity_ = capacity;
    for (size_t i = 0; i < old_capacity; ++i) {
      if (!old_used[i]) continue;
      size_t j = home(old[i].key());
      while (used_[j]) j = next(j);
      used_[j] = 1;
      slots_[j].set_key(old[i].key());
      slots_[j].value = std::move(old[i].value);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<uint8_t[]> used_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  uint64_t seed_ = 0;
};

}  // namespace vesk_wuq
