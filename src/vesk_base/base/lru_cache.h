// An expiring cache of at most `capacity` entries, each living `ttl` after its insertion.
// `peek` neither renews nor reorders an entry; `get` renews it as if it were inserted again.
// Entries leave oldest first, when they expire or when a newer insertion needs the room. Not
// thread-safe; the owner locks.
//
//   ExpiringLruCache<ObjectId, Bytes> cache(std::chrono::hours(4), 16);
//   cache.insert(id, bytes, now);
//   if (const Bytes* b = cache.peek(id, now)) ...
//   if (Bytes* b = cache.get(id, now)) ...           // lives `ttl` from now on
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <utility>

namespace vesk_base {

template <class K, class V, class Clock = std::chrono::steady_clock>
class ExpiringLruCache {
 public:
  using TimePoint = typename Clock::time_point;
  using Duration = typename Clock::duration;

  ExpiringLruCache(Duration ttl, size_t capacity) : ttl_(ttl), capacity_(capacity) {}

  // Drops every entry inserted `ttl` or longer before `now`; returns how many went.
  size_t remove_expired(TimePoint now) {
    size_t n = 0;
    while (!order_.empty() && now - order_.front().inserted >= ttl_) {
      index_.erase(order_.front().key);
      order_.pop_front();
      ++n;
    }
    return n;
  }

  // The key of the entry that leaves next (the oldest), expired or not; nullptr when empty.
  const K* oldest() const { return order_.empty() ? nullptr : &order_.front().key; }

  // The live entry for `key`, unchanged in its place; nullptr when absent or expired.
  const V* peek(const K& key, TimePoint now) const {
    auto it = index_.find(key);
    if (it == index_.end() || now - it->second->inserted >= ttl_) return nullptr;
    return &it->second->value;
  }

  // Drops expired entries, then the oldest ones while the cache is full, then inserts (a key
  // already held is replaced and becomes the newest).
  void insert(K key, V value, TimePoint now) {
    remove_expired(now);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    if (capacity_ == 0) return;
    while (order_.size() >= capacity_) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Entry{key, std::move(value), now});
    index_.emplace(std::move(key), std::prev(order_.end()));
  }

  // Drops expired entries, then renews the live entry for `key` (newest again, its time to live
  // counted from `now`); nullptr when absent. `now` never goes back between calls.
  V* get(const K& key, TimePoint now) {
    remove_expired(now);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second);
    it->second->inserted = now;
    return &it->second->value;
  }

  // Drops the entry for `key`, if any.
  void erase(const K& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }

  void clear() {
    index_.clear();
    order_.clear();
  }
  size_t size() const { return order_.size(); }

 private:
  struct Entry {
    K key;
    V value;
    TimePoint inserted;
  };
  Duration ttl_;
  size_t capacity_;
  std::list<Entry> order_;  // oldest insertion first
  std::map<K, typename std::list<Entry>::iterator> index_;
};

}  // namespace vesk_base
