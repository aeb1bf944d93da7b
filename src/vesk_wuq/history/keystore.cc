#include "vesk_wuq/history/keystore.h"

#include <openssl/crypto.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk_base/base/log.h"
#include "vesk_base/base/log_limiter.h"
#include "vesk_debug/check/reenter_mutex.h"
#include "vesk_wuq/types/seeded_table.h"
#include "vesk_wuq/types/source_key.h"

namespace vesk_wuq {

template <>
struct SeededKeyBytes<DeviceId> {
  static std::span<const uint8_t, vesk_base::ObjectId::kLen> of(const DeviceId& id) {
    return std::span<const uint8_t, vesk_base::ObjectId::kLen>(id.object_id().data(), vesk_base::ObjectId::kLen);
  }
};

namespace {

constexpr std::string_view kTarget = "vesk_wuq::history::keystore";
using TimePoint = std::chrono::system_clock::time_point;

// A key's wire names for consecutive minutes, oldest first: the minutes within 15 of now, so
// never more than 31, kept in place (a flood of strangers' keys would otherwise hold a
// separate allocation each).
class MinuteHashes {
 public:
  static constexpr size_t kMax = 31;

  bool empty() const { return count_ == 0; }
  uint64_t front_minute() const { return first_minute_; }
  uint64_t back_minute() const { return first_minute_ + count_ - 1; }
  const KeyMixHash& front() const { return ring_[head_]; }
  void pop_front() {
    head_ = static_cast<uint8_t>((head_ + 1) % kMax);
    ++first_minute_;
    --count_;
  }
  // `minute` follows the last one held (any, when none is).
  void push_back(const KeyMixHash& hash, uint64_t minute) {
    if (count_ == 0) first_minute_ = minute;
    ring_[(head_ + count_) % kMax] = hash;
    ++count_;
  }
  bool full() const { return count_ == kMax; }
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < count_; ++i) f(ring_[(head_ + i) % kMax]);
  }

 private:
  std::array<KeyMixHash, kMax> ring_;
  uint64_t first_minute_ = 0;
  uint8_t head_ = 0;
  uint8_t count_ = 0;
};

struct KeyInfo {
  MixAesKey key;
  EncryptedKey encrypted;
  TimePoint expire_time;
  TimePoint last_access;
  DeviceId peerid;

  // The refresh rule: confirm when asked; move the expiry to `e` when that shortens it, when it
  // has passed, or when it gains at least a minute or more than the time left. Uses less than
  // a minute apart leave it alone.
  void update(bool confirmed, TimePoint e, TimePoint now) {
    if (confirmed && encrypted.is_unconfirmed()) encrypted.state = EncryptedKey::State::Confirmed;
    if (e < expire_time || expire_time < now || e - expire_time >= std::chrono::seconds(60) ||
        expire_time - now < e - expire_time) {
      expire_time = e;
    }
  }
};

struct Entry {
  KeyMixHash unsalted_hash;
  MinuteHashes hashes;
  KeyInfo info;
  bool evicted = false;
  // A box came under the key after it was stored: the remote holds it and uses it, so it is a
  // tunnel's key, not only a stranger's first box.
  bool proven = false;
  // The source its boxes came from when last told to the strangers' budget, and when: a source
  // is told once a second, not with every box.
  SourceKey noted_source{};
  TimePoint noted_at{};
  // Where the index reaches the entry, and by how many of its names (outdated ones included,
  // until they are purged): the entry stays indexed while any name is.
  uint32_t index_slot = 0;
  uint32_t index_names = 0;
};
using EntryPtr = std::shared_ptr<Entry>;

FoundKey found(const Entry& e) { return FoundKey{e.info.key, e.info.encrypted, e.info.peerid}; }

}  // namespace

struct KeyManager {
  KeystoreConfig config;
  SeededTable<DeviceId, std::vector<EntryPtr>> peer_keys;
  // Each wire name to a slot of `indexed`: four bytes a name where a pointer would take
  // sixteen, and a key has 31 names. Slot 0 is never used.
  SeededTable<KeyMixHash, uint32_t> mix_hash_keys;
  std::vector<EntryPtr> indexed{EntryPtr()};
  std::vector<uint32_t> free_slots;
  std::deque<EntryPtr> latest_use;  // most recent first
  uint64_t latest_minute = 0;
  std::deque<EntryPtr> earlier_use;
  std::vector<KeyMixHash> outdated_hashes;
  // A flood of fresh identities adds a key each: their line is written once a second.
  std::unique_ptr<vesk_base::LogLimiter> add_log = std::make_unique<vesk_base::LogLimiter>();

  uint32_t capacity() const { return std::max<uint32_t>(config.capacity, 1); }

  EntryPtr index_find(const KeyMixHash& h) const {
    const uint32_t* slot = mix_hash_keys.find(h);
    return slot ? indexed[*slot] : EntryPtr();
  }
  void release_name(uint32_t slot) {
    Entry& e = *indexed[slot];
    if (--e.index_names > 0) return;
    e.index_slot = 0;
    indexed[slot].reset();
    free_slots.push_back(slot);
  }
  // `h` names `e` from now on, whatever it named before.
  void index_put(const KeyMixHash& h, const EntryPtr& e) {
    uint32_t& slot = mix_hash_keys[h];
    if (slot != 0 && indexed[slot] == e) return;
    if (slot != 0) release_name(slot);
    if (e->index_slot == 0) {
      if (free_slots.empty()) {
        e->index_slot = static_cast<uint32_t>(indexed.size());
        indexed.push_back(e);
      } else {
        e->index_slot = free_slots.back();
        free_slots.pop_back();
        indexed[e->index_slot] = e;
      }
    }
    ++e->index_names;
    slot = e->index_slot;
  }
  void index_erase(const KeyMixHash& h) {
    const uint32_t* found = mix_hash_keys.find(h);
    if (!found) return;
    const uint32_t slot = *found;
    mix_hash_keys.erase(h);
    release_name(slot);
  }

  // Indexes the entry's hashes for the minutes within 15 of `m`; returns the hashes added.
  std::vector<KeyMixHash> rehash(const EntryPtr& e, uint64_t m) {
    const uint64_t start = m >= 15 ? m - 15 : 0;
    const uint64_t end = m + 15;
    while (!e->hashes.empty() && e->hashes.front_minute() < start) {
      outdated_hashes.push_back(e->hashes.front());
      e->hashes.pop_front();
    }
    uint64_t next = e->hashes.empty() ? start : std::max(e->hashes.back_minute() + 1, start);
    std::vector<KeyMixHash> added;
    // The held minutes all lie within 15 of `m` now, or all after it when the clock went back;
    // either way at most 31 are held.
    for (uint64_t minute = next; minute <= end && !e->hashes.full(); ++minute) {
      KeyMixHash h = e->info.key.mix_key.mix_hash(minute);
      e->hashes.push_back(h, minute);
      index_put(h, e);
      added.push_back(h);
    }
    return added;
  }

  void check_mixhash_capacity() {
    if (mix_hash_keys.size() < static_cast<size_t>(capacity()) * 40) return;
    for (const auto& h : outdated_hashes) index_erase(h);
    outdated_hashes.clear();
    outdated_hashes.shrink_to_fit();
  }

  void unindex(const Entry& e) {
    auto drop = [&](const KeyMixHash& h) {
      const uint32_t* found = mix_hash_keys.find(h);
      if (found && indexed[*found].get() == &e) index_erase(h);
    };
    e.hashes.for_each(drop);
    drop(e.unsalted_hash);
  }

  void evict(const EntryPtr& e) {
    if (e->evicted) return;
    e->evicted = true;
    unindex(*e);
    auto* list = peer_keys.find(e->info.peerid);
    if (!list) return;
    std::erase_if(*list, [&](const EntryPtr& o) { return o->info.key.mix_key == e->info.key.mix_key; });
    if (list->empty()) peer_keys.erase(e->info.peerid);
  }

  void put_latest_front(const EntryPtr& e, uint64_t m) {
    if (latest_use.empty()) latest_minute = m;
    latest_use.push_front(e);
  }
  void put_latest_back(const EntryPtr& e, uint64_t m) {
    if (latest_use.empty()) latest_minute = m;
    latest_use.push_back(e);
  }

  void add_key(const MixAesKey& key, const DeviceId& remote, EncryptedKey encrypted, TimePoint now, uint64_t m,
               vesk_base::SteadyTime steady) {
    const TimePoint expire = now + config.active_time;
    auto& list = peer_keys[remote];
    EntryPtr entry;
    if (!encrypted.is_unconfirmed()) {
      for (const auto& e : list) {
        if (e->info.key.mix_key == key.mix_key) {
          entry = e;
          break;
        }
      }
      if (entry) {
        entry->info.last_access = now;
        entry->info.update(false, expire, now);
      }
    }
    if (!entry) {
      const KeyMixHash unsalted = key.mix_key.mix_hash();
      const bool confirmed = !encrypted.is_unconfirmed();
      uint64_t held = 0;
      if (add_log->allow(steady, held)) {
        VESK_LOG_INFO(kTarget, "keystore add remote key remote={} key={} confirmed={} ({} more not logged)",
                      remote.to_string(), unsalted.to_string(), confirmed, held);
      }
      VESK_LOG_TRACE(kTarget, "create new key mix-hash: {}, remote: {}, key: {}", unsalted.to_string(),
                     remote.to_string(), unsalted.to_string());
      entry = std::make_shared<Entry>(Entry{unsalted, {}, KeyInfo{key, std::move(encrypted), expire, now, remote}});
      list.push_back(entry);
      put_latest_front(entry, m);
      // The unsalted hash names the key in logs only: it is never indexed as a wire name.
    }
    rehash(entry, m);
    check_mixhash_capacity();
    make_room(now);
  }

  // A key in use by a tunnel: a box came under it within its active time.
  static bool live(const Entry& e, TimePoint now) { return e.proven && now < e.info.expire_time; }

  // Eviction: a quarter of the capacity at once, and at least one key even for a tiny store,
  // so remote exchanges can never grow it without bound. Anyone can make keys at the rate of
  // the strangers' budget, so the keys of live tunnels go last: the others leave first, in the
  // lists' order (the back of the earlier list, then the back of the latest), and live keys
  // only when no other is left, in the same order.
  void make_room(TimePoint now) {
    const size_t cap = capacity();
    const size_t limit = std::max(cap * 5 / 4, cap + 1);
    if (latest_use.size() + earlier_use.size() < limit) return;
    size_t n = limit - cap;
    for (bool take_live : {false, true}) {
      n = evict_from_back(earlier_use, n, take_live, now);
      n = evict_from_back(latest_use, n, take_live, now);
    }
  }
  // Evicts up to `n` keys from the back of `list` (live ones too when `take_live`); returns how
  // many are still to go.
  size_t evict_from_back(std::deque<EntryPtr>& list, size_t n, bool take_live, TimePoint now) {
    if (n == 0) return 0;
    for (auto it = list.rbegin(); it != list.rend() && n > 0; ++it) {
      if (!take_live && live(**it, now)) continue;
      evict(*it);
      --n;
    }
    std::erase_if(list, [](const EntryPtr& e) { return e->evicted; });
    return n;
  }

  // Drops every key that expired and never carried a box after it was stored (what strangers'
  // first boxes leave), with the outdated names that still reach it: such keys are otherwise
  // met only by a lookup or an eviction, which a quiet store may never make. Keys of tunnels
  // stay until met, as every key does. Returns how many went.
  size_t sweep(TimePoint now) {
    size_t gone = 0;
    for (auto* list : {&latest_use, &earlier_use}) {
      std::erase_if(*list, [&](const EntryPtr& e) {
        if (!e->evicted && (e->proven || now < e->info.expire_time)) return false;
        evict(e);
        ++gone;
        return true;
      });
    }
    if (gone == 0) return 0;
    std::erase_if(outdated_hashes, [&](const KeyMixHash& h) {
      const uint32_t* slot = mix_hash_keys.find(h);
      if (slot && !indexed[*slot]->evicted) return false;
      index_erase(h);
      return true;
    });
    return gone;
  }

  std::optional<FoundKey> find_by_peerid(const DeviceId& remote, bool update_expire, TimePoint now) {
    auto* found_list = peer_keys.find(remote);
    if (!found_list || found_list->empty()) return std::nullopt;
    auto& list = *found_list;
    EntryPtr candidate = list.front();
    for (const auto& e : list) {
      if (now < e->info.expire_time && e->info.last_access > candidate->info.last_access) candidate = e;
    }
    // In place: this runs on every send towards the remote.
    std::erase_if(list, [&](const EntryPtr& e) {
      if (now < e->info.expire_time) return false;
      unindex(*e);
      return true;
    });
    const bool candidate_expired = now >= candidate->info.expire_time;
    if (list.empty()) peer_keys.erase(remote);
    if (candidate_expired) return std::nullopt;
    candidate->info.last_access = now;
    const TimePoint e = update_expire ? now + config.active_time : candidate->info.expire_time;
    candidate->info.update(false, e, now);
    return found(*candidate);
  }

  // `hit`, when given, is set to the entry found (or null).
  std::optional<FoundKey> get_by_mix_hash(const KeyMixHash& hash, bool update_expire, bool confirmed, TimePoint now,
                                          uint64_t m, Entry** hit = nullptr) {
    EntryPtr result;
    if (EntryPtr found_entry = index_find(hash)) {
      result = std::move(found_entry);
      rehash(result, m);
    } else {
      if (latest_minute != m) {
        for (auto& e : earlier_use) latest_use.push_back(std::move(e));
        earlier_use = std::move(latest_use);
        latest_use.clear();
      }
      while (!earlier_use.empty()) {
        EntryPtr e = std::move(earlier_use.front());
        earlier_use.pop_front();
        if (e->evicted || e->info.expire_time <= now) continue;
        auto added = rehash(e, m);
        if (std::find(added.begin(), added.end(), hash) != added.end()) {
          put_latest_front(e, m);
          result = std::move(e);
          break;
        }
        put_latest_back(e, m);
      }
      check_mixhash_capacity();
      if (!result) {
        VESK_LOG_TRACE(kTarget, "found by mix-hash: {} failed.", hash.to_string());
        return std::nullopt;
      }
    }
    VESK_LOG_TRACE(kTarget, "found by mix-hash: {}", hash.to_string());
    if (confirmed) result->proven = true;
    if (hit) *hit = result.get();
    result->info.last_access = now;
    const TimePoint e = update_expire ? now + config.active_time : result->info.expire_time;
    result->info.update(confirmed, e, now);
    return found(*result);
  }

  void reset_peer(const DeviceId& remote) {
    VESK_LOG_INFO(kTarget, "keystore reset peer {}", remote.to_string());
    auto* list = peer_keys.find(remote);
    if (!list) return;
    std::erase_if(*list, [&](const EntryPtr& e) {
      if (e->info.encrypted.state == EncryptedKey::State::None) {
        VESK_LOG_INFO(kTarget, "keystore drop key remote={} key={}", remote.to_string(), e->unsalted_hash.to_string());
        return true;
      }
      VESK_LOG_INFO(kTarget, "keystore reset key remote={} key={}", remote.to_string(), e->unsalted_hash.to_string());
      e->info.encrypted.state = EncryptedKey::State::Unconfirmed;
      return false;
    });
  }
};

namespace {
// A sealed key opened lately: the sealed bytes and what they opened to.
struct OpenedKey {
  Bytes sealed;
  std::array<uint8_t, 64> key{};  // longer than any AES key
  size_t len = 0;
  OpenedKey() = default;
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  ~OpenedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};
// Enough for the set-ups a device has under way at once.
constexpr size_t kOpenedKeys = 32;

// The private-key openings granted to strangers in the current one-second window, whole and
// per source. Only sources that were granted one are listed, so the list never outgrows the
// budget of a second.
class StrangerBudget {
 public:
  StrangerBudget(uint32_t per_second, uint32_t per_source) : per_second_(per_second), per_source_(per_source) {}

  uint32_t per_second() const { return per_second_; }
  uint32_t per_source() const { return per_source_; }

  // Takes one opening from the window of `now`; false when the whole or the source's is spent.
  // A source a live tunnel's box came from since `known_since` spends only its own share.
  bool admit(const vesk_base::IpAddr* source, vesk_base::SteadyTime now, TimePoint known_since) {
    std::lock_guard lock(mutex_);
    if (now >= window_end_) {
      window_end_ = now + std::chrono::seconds(1);
      granted_ = 0;
      sources_.clear();
    }
    // Nothing known counts as one source of its own.
    const SourceKey key = source ? source_key(*source) : SourceKey{};
    const auto k = source ? known_.find(key) : known_.end();
    const bool known = k != known_.end() && k->second >= known_since;
    if (!known && granted_ >= per_second_) return false;
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s.first == key; });
    if (it == sources_.end()) {
      sources_.emplace_back(key, 0);
      it = sources_.end() - 1;
    }
    if (it->second >= per_source_) return false;
    ++it->second;
    if (!known) ++granted_;
    return true;
  }

  // Remembers `key` as a source of a live tunnel's boxes at `now`. At most `cap` are held:
  // when full, those not heard from since `stale_before` go, and past that a new one is not
  // taken (it takes a box under a stored key to be told here, so the list is small).
  void note_known(const SourceKey& key, TimePoint now, TimePoint stale_before, size_t cap) {
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(key); it != known_.end()) {
      it->second = now;
      return;
    }
    if (known_.size() >= cap) std::erase_if(known_, [&](const auto& e) { return e.second < stale_before; });
    if (known_.size() < cap) known_.emplace(key, now);
  }

 private:
  const uint32_t per_second_;
  const uint32_t per_source_;
  std::mutex mutex_;
  vesk_base::SteadyTime window_end_{};
  uint32_t granted_ = 0;
  std::vector<std::pair<SourceKey, uint32_t>> sources_;
  struct SourceHash {
    size_t operator()(const SourceKey& k) const noexcept {
      return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    }
  };
  std::unordered_map<SourceKey, TimePoint, SourceHash> known_;
};

}  // namespace

struct Keystore::Inner {
  vesk_base::PrivateKey private_key;
  Device local_device;
  std::shared_ptr<const vesk_base::Signer> signer;
  const vesk_base::Clock& clock;
  mutable vesk_debug::ReenterCheckedMutex<KeyManager> manager;
  mutable std::mutex opened_mutex;
  mutable std::deque<std::unique_ptr<OpenedKey>> opened;  // the latest first
  mutable StrangerBudget stranger_budget;
  mutable vesk_base::LogLimiter stranger_log;

  Inner(vesk_base::PrivateKey k, Device d, std::shared_ptr<const vesk_base::Signer> s, KeystoreConfig c, const vesk_base::Clock& cl)
      : private_key(std::move(k)), local_device(std::move(d)), signer(std::move(s)), clock(cl),
        manager([&] {
          KeyManager m;
          m.config = c;
          return m;
        }()),
        stranger_budget(c.stranger_opens_per_second, c.stranger_opens_per_source),
        sweep_interval(std::max<TimePoint::duration>(std::chrono::seconds(1), c.active_time / 10)),
        active_time(c.active_time) {}

  std::pair<TimePoint, uint64_t> now() const {
    TimePoint t = clock.system_now();
    sweep_if_due(t);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return {t, secs > 0 ? static_cast<uint64_t>(secs) / 60 : 0};
  }

  // The sweep of strangers' expired keys, a few times per active time whatever the store is
  // asked; what it frees goes back to the system once it is a crowd, or a flood would leave the
  // process large for good. Takes the lock itself: callers hold none.
  void sweep_if_due(TimePoint now) const {
    const int64_t t = now.time_since_epoch().count();
    int64_t due = next_sweep.load(std::memory_order_relaxed);
    if (t < due || !next_sweep.compare_exchange_strong(due, t + sweep_interval.count(), std::memory_order_relaxed)) {
      return;
    }
    size_t gone = 0;
    {
      auto g = manager.lock().unwrap();
      gone = g->sweep(now);
    }
#ifdef __GLIBC__
    if (gone >= kTrimAfter) (void)::malloc_trim(0);
#endif
  }
  static constexpr size_t kTrimAfter = 256;
  const TimePoint::duration sweep_interval;
  const std::chrono::seconds active_time;
  mutable std::atomic<int64_t> next_sweep{0};
};

Keystore::Keystore(vesk_base::PrivateKey private_key, Device local_device,
                   std::shared_ptr<const vesk_base::Signer> signer, KeystoreConfig config, const vesk_base::Clock& clock)
    : inner_(std::make_shared<Inner>(std::move(private_key), std::move(local_device), std::move(signer), config,
                                     clock)) {}

const vesk_base::PrivateKey& Keystore::private_key() const { return inner_->private_key; }

ZarvyResult<std::pair<ByteSpan, size_t>> Keystore::open_sealed_key(ByteSpan input, MutByteSpan out,
                                                                    const vesk_base::IpAddr* source) const {
  {
    std::lock_guard lock(inner_->opened_mutex);
    for (const auto& o : inner_->opened) {
      if (input.size() < o->sealed.size() || std::memcmp(input.data(), o->sealed.data(), o->sealed.size()) != 0) {
        continue;
      }
      if (out.size() < o->len) break;  // the key itself says what is wrong
      std::memcpy(out.data(), o->key.data(), o->len);
      return std::pair<ByteSpan, size_t>(input.subspan(o->sealed.size()), o->len);
    }
  }
  const TimePoint known_since = inner_->clock.system_now() - inner_->active_time;
  if (!inner_->stranger_budget.admit(source, inner_->clock.now(), known_since)) {
    uint64_t held = 0;
    if (inner_->stranger_log.allow(inner_->clock.now(), held)) {
      VESK_LOG_WARN(kTarget,
                    "keystore drop box of an unknown device from {}: over {} private-key openings a second, "
                    "{} a source ({} more dropped)",
                    source ? source->to_string() : std::string("?"),
                    inner_->stranger_budget.per_second(), inner_->stranger_budget.per_source(), held);
    }
    return ZarvyError(ZarvyErrorCode::Reject, "too many keys to open from unknown devices");
  }
  VESK_TRY(auto opened, inner_->private_key.decrypt_aeskey(input, out));
  if (opened.second <= std::tuple_size_v<decltype(OpenedKey::key)>) {
    auto o = std::make_unique<OpenedKey>();
    const size_t sealed_len = input.size() - opened.first.size();
    o->sealed.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(sealed_len));
    std::memcpy(o->key.data(), out.data(), opened.second);
    o->len = opened.second;
    std::lock_guard lock(inner_->opened_mutex);
    inner_->opened.push_front(std::move(o));
    if (inner_->opened.size() > kOpenedKeys) inner_->opened.pop_back();
  }
  return opened;
}
const Device& Keystore::local_device() const { return inner_->local_device; }
const vesk_base::Signer& Keystore::signer() const { return *inner_->signer; }

const vesk_base::Clock& Keystore::clock() const { return inner_->clock; }

std::optional<FoundKey> Keystore::get_key_by_remote(const DeviceId& remote, bool update_expire) const {
  auto [now, m] = inner_->now();
  auto g = inner_->manager.lock().unwrap();
  return g->find_by_peerid(remote, update_expire, now);
}

ZarvyResult<FoundKey> Keystore::create_key(const Device& remote_device, bool update_expire) const {
  VESK_TRY(DeviceId remote, remote_device.desc_device_id());
  auto [now, m] = inner_->now();
  auto g = inner_->manager.lock().unwrap();
  if (auto f = g->find_by_peerid(remote, update_expire, now)) return *f;
  VESK_TRY(auto sealed, remote_device.desc.public_key.gen_aeskey_and_encrypt());
  if (sealed.second.empty()) {
    return ZarvyError(ZarvyErrorCode::Failed, "encrypting a new key for the remote gave no bytes");
  }
  MixAesKey key{sealed.first, AesKey::random()};
  g->add_key(key, remote, EncryptedKey::unconfirmed(sealed.second), now, m, inner_->clock.now());
  return FoundKey{key, EncryptedKey::unconfirmed(std::move(sealed.second)), remote};
}

std::optional<FoundKey> Keystore::get_key_by_mix_hash(const KeyMixHash& hash, bool update_expire, bool confirmed,
                                                      const vesk_base::IpAddr* source) const {
  auto [now, m] = inner_->now();
  auto g = inner_->manager.lock().unwrap();
  Entry* hit = nullptr;
  std::optional<FoundKey> found = g->get_by_mix_hash(hash, update_expire, confirmed, now, m, &hit);
  if (hit && hit->proven && confirmed && source) {
    const SourceKey key = source_key(*source);
    if (key != hit->noted_source || now - hit->noted_at >= std::chrono::seconds(1)) {
      hit->noted_source = key;
      hit->noted_at = now;
      inner_->stranger_budget.note_known(key, now, now - inner_->active_time, g->capacity());
    }
  }
  return found;
}

void Keystore::add_key(const MixAesKey& key, const DeviceId& remote) const {
  auto [now, m] = inner_->now();
  auto g = inner_->manager.lock().unwrap();
  g->add_key(key, remote, EncryptedKey::none(), now, m, inner_->clock.now());
}

void Keystore::reset_peer(const DeviceId& remote) const {
  auto g = inner_->manager.lock().unwrap();
  g->reset_peer(remote);
}

bool Keystore::live_remote(const DeviceId& remote) const {
  const TimePoint now = inner_->clock.system_now();
  auto g = inner_->manager.lock().unwrap();
  const auto* list = g->peer_keys.find(remote);
  return list && std::any_of(list->begin(), list->end(), [&](const EntryPtr& e) { return KeyManager::live(*e, now); });
}

size_t Keystore::index_len() const { return inner_->manager.lock().unwrap()->mix_hash_keys.size(); }
size_t Keystore::use_len() const {
  auto g = inner_->manager.lock().unwrap();
  return g->latest_use.size() + g->earlier_use.size();
}

}  // namespace vesk_wuq
