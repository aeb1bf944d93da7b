// The key store with a clock the tests move: the ±15-minute window of mix hashes, expiry and
// refresh, confirmation, reset, eviction and the purge of outdated index entries.
#include "vesk_wuq/history/keystore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/key_ops.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

struct MovingClock {
  vesk_base::testing::ManualClock clock;
  MovingClock() { clock.set_system_now(std::chrono::system_clock::time_point(seconds(1'800'000'000))); }
  void advance(std::chrono::seconds d) { clock.advance(d); }
  uint64_t minute() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<seconds>(clock.system_now().time_since_epoch()).count()) / 60;
  }
};

struct Fixture {
  TestDevice local = secp_device(1, 1);
  MovingClock clock;
  Keystore store;
  explicit Fixture(KeystoreConfig c = {})
      : store(local.key, local.device, local.signer, c, clock.clock) {}
};

MixAesKey random_key() { return MixAesKey{AesKey::random(), AesKey::random()}; }

TEST(Keystore, MixHashWindow) {
  Fixture f;
  const DeviceId remote = secp_device(2, 2).id;
  MixAesKey key = random_key();
  f.store.add_key(key, remote);
  const uint64_t m = f.clock.minute();
  for (int64_t d = -15; d <= 15; ++d) {
    EXPECT_TRUE(f.store.get_key_by_mix_hash(key.mix_key.mix_hash(m + d), false, false).has_value()) << d;
  }
  EXPECT_FALSE(f.store.get_key_by_mix_hash(key.mix_key.mix_hash(m + 16), false, false).has_value());
  EXPECT_FALSE(f.store.get_key_by_mix_hash(key.mix_key.mix_hash(m - 16), false, false).has_value());
  // The unsalted hash shows a key in logs; it names nothing on the wire.
  EXPECT_FALSE(f.store.get_key_by_mix_hash(key.mix_key.mix_hash(), false, false).has_value());
  // A lookup a minute later extends the window.
  f.clock.advance(minutes(1));
  ASSERT_TRUE(f.store.get_key_by_mix_hash(key.mix_key.mix_hash(m), false, false).has_value());
  EXPECT_TRUE(f.store.get_key_by_mix_hash(key.mix_key.mix_hash(m + 16), false, false).has_value());
}

TEST(Keystore, SearchOfTheUseListsFindsKeysWhoseWindowMoved) {
  Fixture f;
  const DeviceId remote = secp_device(2, 2).id;
  MixAesKey key = random_key();
  f.store.add_key(key, remote);
  f.clock.advance(minutes(3));  // within active_time; m+18 is not indexed yet
  auto found = f.store.get_key_by_mix_hash(key.mix_key.mix_hash(f.clock.minute() + 15), true, false);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->peerid, remote);
}

TEST(Keystore, ReceivedKeysAndCreatedKeys) {
  Fixture f;
  TestDevice remote = secp_device(2, 2);
  MixAesKey key = random_key();
  f.store.add_key(key, remote.id);
  f.store.add_key(key, remote.id);
  EXPECT_EQ(f.store.use_len(), 1u);
  auto got = f.store.get_key_by_remote(remote.id, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->key, key);
  EXPECT_EQ(got->encrypted.state, EncryptedKey::State::None);

  TestDevice other = secp_device(3, 3);
  auto made = f.store.create_key(other.device, true);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->encrypted.is_unconfirmed());
  EXPECT_EQ(made->encrypted.bytes.size(), 33u);
  auto again = f.store.create_key(other.device, true);
  EXPECT_EQ(again->key, made->key);
  // Never confirmed by the remote-side lookups.
  EXPECT_TRUE(f.store.get_key_by_remote(other.id, true)->encrypted.is_unconfirmed());
  // A box under it confirms it.
  auto seen = f.store.get_key_by_mix_hash(made->key.mix_key.mix_hash(f.clock.minute()), true, true);
  EXPECT_EQ(seen->encrypted.state, EncryptedKey::State::Confirmed);
  EXPECT_EQ(f.store.get_key_by_remote(other.id, false)->encrypted.state, EncryptedKey::State::Confirmed);
  // The remote forgot us: back to Unconfirmed; keys it sent us are dropped.
  f.store.add_key(random_key(), other.id);
  f.store.reset_peer(other.id);
  auto reset = f.store.get_key_by_remote(other.id, false);
  ASSERT_TRUE(reset.has_value());
  EXPECT_TRUE(reset->encrypted.is_unconfirmed());
  EXPECT_EQ(reset->key, made->key);
  f.store.reset_peer(remote.id);
  EXPECT_FALSE(f.store.get_key_by_remote(remote.id, false).has_value());
}

TEST(Keystore, ExpiryAndRefresh) {
  Fixture f;
  TestDevice remote = secp_device(2, 2);
  auto made = f.store.create_key(remote.device, true);
  f.clock.advance(seconds(299));
  EXPECT_EQ(f.store.create_key(remote.device, false)->key, made->key);
  // Uses less than a minute apart leave the expiry alone; without update nothing moves it.
  f.clock.advance(seconds(2));
  auto fresh = f.store.create_key(remote.device, true);
  EXPECT_NE(fresh->key, made->key);
  // A refreshed key lives active_time past its last use.
  f.clock.advance(seconds(200));
  ASSERT_TRUE(f.store.get_key_by_remote(remote.id, true).has_value());
  f.clock.advance(seconds(250));
  EXPECT_EQ(f.store.get_key_by_remote(remote.id, false)->key, fresh->key);
  f.clock.advance(seconds(60));
  EXPECT_FALSE(f.store.get_key_by_remote(remote.id, false).has_value());
}

TEST(Keystore, EvictionKeepsTheStoreBounded) {
  struct Case {
    uint32_t capacity;
    size_t max_kept;
  };
  for (Case c : {Case{8, 10}, Case{3, 3}, Case{1, 1}, Case{0, 1}}) {
    Fixture f(KeystoreConfig{seconds(300), c.capacity});
    const DeviceId remote = secp_device(2, 2).id;
    for (int i = 0; i < 40; ++i) {
      f.store.add_key(random_key(), remote);
      EXPECT_LE(f.store.use_len(), c.max_kept) << c.capacity;
    }
    EXPECT_GT(f.store.use_len(), 0u);
    // Evicted keys leave the index too.
    EXPECT_LE(f.store.index_len(), (c.max_kept + 1) * 31);
  }
}

// A tunnel's key (a box came under it after it was stored) outlasts any number of strangers'
// keys, which make the room among themselves in the order they always did, oldest first; once
// its tunnel has been silent for the active time it is a stranger's again.
TEST(Keystore, KeysOfLiveTunnelsOutlastAFloodOfStrangersKeys) {
  Fixture f(KeystoreConfig{seconds(300), 8});  // evicts 2 at 10
  const DeviceId known = secp_device(2, 2).id;
  const MixAesKey known_key = random_key();
  f.store.add_key(known_key, known);
  ASSERT_TRUE(f.store.get_key_by_mix_hash(known_key.mix_key.mix_hash(f.clock.minute()), true, true));
  std::vector<DeviceId> strangers;
  for (uint32_t i = 0; i < 40; ++i) {
    strangers.push_back(secp_device(3, 100 + i).id);
    f.store.add_key(random_key(), strangers.back());
    ASSERT_TRUE(f.store.get_key_by_remote(known, false).has_value()) << "after stranger " << i;
    EXPECT_LE(f.store.use_len(), 10u);
  }
  // The strangers still held are the latest ones, as many as the capacity leaves.
  const size_t held = f.store.use_len() - 1;
  EXPECT_GE(held, 7u);
  for (size_t i = 0; i < strangers.size(); ++i) {
    EXPECT_EQ(f.store.get_key_by_remote(strangers[i], false).has_value(), i >= strangers.size() - held) << i;
  }
  ASSERT_TRUE(f.store.get_key_by_mix_hash(known_key.mix_key.mix_hash(f.clock.minute()), false, true));

  // Silent for its active time, the tunnel's key goes like any other.
  f.clock.advance(seconds(301));
  for (uint32_t i = 0; i < 20; ++i) f.store.add_key(random_key(), secp_device(3, 200 + i).id);
  EXPECT_FALSE(f.store.get_key_by_mix_hash(known_key.mix_key.mix_hash(f.clock.minute()), false, false));
}

// What strangers' first boxes leave (keys no box came under since) goes once expired, without a
// lookup of them: a few times per active time, whatever the store is asked. A tunnel's key stays
// past its expiry as the store always kept keys, found again by its mix hash.
TEST(Keystore, StrangersKeysGoOnceExpiredWithoutALookupOfThem) {
  Fixture f;
  const DeviceId used = secp_device(2, 2).id, quiet = secp_device(2, 3).id;
  const MixAesKey used_key = random_key(), quiet_key = random_key();
  for (const auto& [id, key] : {std::pair{used, used_key}, std::pair{quiet, quiet_key}}) {
    f.store.add_key(key, id);
    ASSERT_TRUE(f.store.get_key_by_mix_hash(key.mix_key.mix_hash(f.clock.minute()), true, true));
  }
  for (uint32_t i = 0; i < 200; ++i) f.store.add_key(random_key(), secp_device(3, 100 + i).id);
  EXPECT_EQ(f.store.use_len(), 202u);
  f.clock.advance(seconds(200));
  ASSERT_TRUE(f.store.get_key_by_mix_hash(used_key.mix_key.mix_hash(f.clock.minute()), true, true));
  f.clock.advance(seconds(150));
  // Any question will do: here one about a device the store never heard of.
  EXPECT_FALSE(f.store.get_key_by_remote(secp_device(4, 4).id, false).has_value());
  EXPECT_EQ(f.store.use_len(), 2u);
  // The two tunnels' names, and the used one's outdated names that wait for the usual purge.
  EXPECT_LE(f.store.index_len(), 2u * 31 + 6);
  EXPECT_TRUE(f.store.get_key_by_mix_hash(quiet_key.mix_key.mix_hash(f.clock.minute()), true, true));
}

TEST(Keystore, OutdatedHashesArePurgedInOneBatch) {
  Fixture f(KeystoreConfig{seconds(100000), 1});  // purge from 40 index entries
  const DeviceId remote = secp_device(2, 2).id;
  MixAesKey key = random_key();
  f.store.add_key(key, remote);
  EXPECT_EQ(f.store.index_len(), 31u);
  f.clock.advance(minutes(20));
  ASSERT_TRUE(f.store.get_key_by_mix_hash(key.mix_key.mix_hash(f.clock.minute() - 5), false, false));
  // 20 new minutes indexed, the 20 oldest waiting for the purge.
  EXPECT_EQ(f.store.index_len(), 51u);
  f.store.add_key(key, remote);  // an addition runs the purge
  EXPECT_EQ(f.store.index_len(), 31u);
  EXPECT_FALSE(f.store.get_key_by_mix_hash(key.mix_key.mix_hash(f.clock.minute() - 16), false, false));
}

TEST(Keystore, ConcurrentUseWhileTheClockMoves) {
  // The clock moves at most ten minutes in all, inside the window; keys neither expire nor are
  // evicted (eviction has its own test), so every lookup of a key just added must find it.
  Fixture f(KeystoreConfig{seconds(3600), 10000});
  std::vector<TestDevice> remotes;
  for (uint8_t i = 0; i < 4; ++i) remotes.push_back(secp_device(static_cast<uint8_t>(10 + i), i));
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < remotes.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        MixAesKey key = random_key();
        f.store.add_key(key, remotes[t].id);
        if (f.store.get_key_by_mix_hash(key.mix_key.mix_hash(f.clock.minute()), true, true)) found++;
        (void)f.store.get_key_by_remote(remotes[t].id, true);
      }
    });
  }
  std::thread mover([&] {
    for (int step = 0; step < 600 && !stop; ++step) {
      f.clock.advance(seconds(1));
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  mover.join();
  EXPECT_EQ(found.load(), 800);
  EXPECT_EQ(f.store.use_len(), 800u);
}

// A sealed key that comes again (a call's payload, then the greeting under the same key; a
// greeting resent) opens to the same key without a second private operation, for both key kinds;
// another sealed key is opened on its own, and a broken one fails every time.
std::atomic<int> g_opens{0};
TEST(Keystore, ASealedKeySeenLatelyOpensWithoutAPrivateOperation) {
  for (bool rsa : {false, true}) {
    SCOPED_TRACE(rsa ? "rsa" : "secp256k1");
    TestDevice local = rsa ? testing::rsa_device(1024, 2) : secp_device(3, 2);
    MovingClock clock;
    Keystore store(local.key, local.device, local.signer, {}, clock.clock);
    auto first = local.device.desc.public_key.gen_aeskey_and_encrypt();
    auto other = local.device.desc.public_key.gen_aeskey_and_encrypt();
    ASSERT_TRUE(first && other);
    vesk_base::set_key_op_observer([](vesk_base::KeyOp op, const vesk_base::PublicKey*, const vesk_base::PrivateKey*) {
      if (op == vesk_base::KeyOp::Open) ++g_opens;
    });
    g_opens = 0;
    auto open = [&](const Bytes& sealed, const Bytes& after) -> std::optional<Bytes> {
      Bytes input = sealed;
      input.insert(input.end(), after.begin(), after.end());
      uint8_t out[AesKey::kLen];
      auto r = store.open_sealed_key(input, MutByteSpan(out));
      if (!r) return std::nullopt;
      EXPECT_EQ(Bytes(r->first.begin(), r->first.end()), after) << "the rest after the sealed key";
      return Bytes(out, out + r->second);
    };
    const Bytes want(first->first.as_slice().begin(), first->first.as_slice().end());
    EXPECT_EQ(open(first->second, {1, 2}), want);
    EXPECT_EQ(open(first->second, {3}), want);
    EXPECT_EQ(g_opens.load(), 1);
    const Bytes other_key(other->first.as_slice().begin(), other->first.as_slice().end());
    EXPECT_EQ(open(other->second, {}), other_key);
    EXPECT_EQ(g_opens.load(), 2);
    // All ones: above every RSA modulus, and no point's prefix.
    const Bytes broken(first->second.size(), 0xFF);
    EXPECT_EQ(open(broken, {}), std::nullopt);
    EXPECT_EQ(open(broken, {}), std::nullopt);
    const int before = g_opens.load();
    EXPECT_EQ(open(first->second, {}), want);
    EXPECT_EQ(g_opens.load(), before);
    vesk_base::set_key_op_observer(nullptr);
  }
}

// Private-key work asked for by strangers: counted per one-second window, whole and per source
// (an IPv6 /64 as one), refused past either without touching the key, with one line a second.
TEST(Keystore, PrivateKeyWorkForStrangersIsBudgetedPerSecondAndPerSource) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
  TestDevice local = secp_device(3, 2);
  MovingClock clock;
  KeystoreConfig config;
  config.stranger_opens_per_second = 6;
  config.stranger_opens_per_source = 2;
  Keystore store(local.key, local.device, local.signer, config, clock.clock);
  vesk_base::set_key_op_observer([](vesk_base::KeyOp op, const vesk_base::PublicKey*, const vesk_base::PrivateKey*) {
    if (op == vesk_base::KeyOp::Open) ++g_opens;
  });
  g_opens = 0;
  // Each try a fresh sealed key: the store's memory of opened keys never answers.
  auto open = [&](const vesk_base::IpAddr& from) {
    auto sealed = local.device.desc.public_key.gen_aeskey_and_encrypt();
    EXPECT_TRUE(sealed.has_value());
    uint8_t out[AesKey::kLen];
    auto r = store.open_sealed_key(sealed->second, MutByteSpan(out), &from);
    return r ? ZarvyErrorCode::Ok : r.error().code();
  };
  const auto a = vesk_base::IpAddr::v4({10, 0, 0, 1}), b = vesk_base::IpAddr::v4({10, 0, 0, 2});
  const auto v6a = *vesk_base::IpAddr::parse("2001:db8::1"), v6b = *vesk_base::IpAddr::parse("2001:db8::ffff");
  struct Try {
    vesk_base::IpAddr from;
    ZarvyErrorCode want;
  } tries[] = {
      {a, ZarvyErrorCode::Ok},       {a, ZarvyErrorCode::Ok},     {a, ZarvyErrorCode::Reject},  // a's share
      {b, ZarvyErrorCode::Ok},       {v6a, ZarvyErrorCode::Ok},   {v6b, ZarvyErrorCode::Ok},    // one /64
      {v6b, ZarvyErrorCode::Reject}, {b, ZarvyErrorCode::Ok},                                   // the whole
      {vesk_base::IpAddr::v4({10, 0, 0, 3}), ZarvyErrorCode::Reject},
  };
  for (const auto& t : tries) EXPECT_EQ(open(t.from), t.want) << t.from.to_string();
  EXPECT_EQ(g_opens.load(), 6);
  auto lines = capture.sink().records();
  ASSERT_EQ(lines.size(), 1u) << "one line for the three refused";
  EXPECT_NE(lines[0].message.find("keystore drop box of an unknown device from 10.0.0.1"), std::string::npos);
  // The next second has a budget of its own; its first refusal says how many went unlogged.
  clock.advance(seconds(1));
  EXPECT_EQ(open(a), ZarvyErrorCode::Ok);
  EXPECT_EQ(open(a), ZarvyErrorCode::Ok);
  EXPECT_EQ(open(a), ZarvyErrorCode::Reject);
  lines = capture.sink().records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].message.find("(2 more dropped)"), std::string::npos) << lines[1].message;
  vesk_base::set_key_op_observer(nullptr);
}

// A source that a live tunnel's boxes come from is no stranger: with the whole budget spent by
// others, its sealed keys still open, up to its own share a second; a source whose key only
// carried its first box is a stranger, and so is a tunnel's once silent for the active time.
TEST(Keystore, SourcesOfLiveTunnelsAreNotCountedAgainstTheStrangersBudget) {
  TestDevice local = secp_device(3, 2);
  MovingClock clock;
  KeystoreConfig config;
  config.stranger_opens_per_second = 4;
  config.stranger_opens_per_source = 2;
  Keystore store(local.key, local.device, local.signer, config, clock.clock);
  auto open = [&](const vesk_base::IpAddr& from) {
    auto sealed = local.device.desc.public_key.gen_aeskey_and_encrypt();
    uint8_t out[AesKey::kLen];
    return store.open_sealed_key(sealed->second, MutByteSpan(out), &from).has_value();
  };
  const auto peer = vesk_base::IpAddr::v4({10, 0, 1, 1}), quiet = vesk_base::IpAddr::v4({10, 0, 1, 2});
  const MixAesKey peer_key = random_key(), quiet_key = random_key();
  store.add_key(peer_key, secp_device(4, 4).id);
  store.add_key(quiet_key, secp_device(4, 5).id);
  // The peer's tunnel carries boxes; the quiet one's key came with its first box only.
  ASSERT_TRUE(store.get_key_by_mix_hash(peer_key.mix_key.mix_hash(clock.minute()), true, true, &peer));
  clock.advance(seconds(1));
  for (uint8_t i = 0; i < 4; ++i) EXPECT_TRUE(open(vesk_base::IpAddr::v4({10, 0, 2, i})));  // the whole spent
  EXPECT_FALSE(open(quiet));
  EXPECT_TRUE(open(peer));
  EXPECT_TRUE(open(peer));
  EXPECT_FALSE(open(peer)) << "its own share a second still holds";
  clock.advance(seconds(301));
  for (uint8_t i = 0; i < 4; ++i) EXPECT_TRUE(open(vesk_base::IpAddr::v4({10, 0, 3, i})));
  EXPECT_FALSE(open(peer)) << "silent for the active time: a stranger again";
}

}  // namespace
}  // namespace vesk_wuq
