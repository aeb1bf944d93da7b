// The device cache with a manual clock: which map answers, expiry counted from the last use,
// the checks that keep forged devices out, and the outer cache behind it.
#include "vesk_wuq/finder/device_cache.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/signer_util.h"
#include "vesk_base/objects/object_signer.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using std::chrono::seconds;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

// Signs a copy, so the caller's `t.device` stays as it was for the cases that need it unsigned.
Device signed_device(const TestDevice& t) {
  Device d = t.device;
  EXPECT_TRUE(vesk_base::sign_and_set_named_object(*t.signer, d, vesk_base::SignatureSource::ref_index(0)));
  return d;
}

// The cache owns its handle and adds through a fresh clone each time, so the records live in
// `Shared`: every clone writes to the same one, and the test reads it from outside.
class FakeOuter : public OuterDeviceCache {
 public:
  struct Shared {
    std::map<DeviceId, Device> held;
    std::vector<DeviceId> added;
    int gets = 0;
  };
  explicit FakeOuter(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void add(const DeviceId& id, Device d) override {
    s_->added.push_back(id);
    s_->held.insert_or_assign(id, std::move(d));
  }
  void get(const DeviceId& id, std::function<void(std::optional<Device>)> done) override {
    ++s_->gets;
    auto it = s_->held.find(id);
    // Answers before `get` returns, so a test can check the result on the next line and let its
    // callback capture locals by reference.
    done(it == s_->held.end() ? std::nullopt : std::optional<Device>(it->second));
  }
  std::unique_ptr<OuterDeviceCache> clone_cache() const override { return std::make_unique<FakeOuter>(s_); }

 private:
  std::shared_ptr<Shared> s_;
};

// `clock` comes before `cache`, which keeps a reference to it and so must be destroyed first. No
// key store is passed, so learnt devices count as confirmed and go straight to the main map.
struct Fixture {
  vesk_base::testing::ManualClock clock;
  std::shared_ptr<FakeOuter::Shared> outer = std::make_shared<FakeOuter::Shared>();
  DeviceCache cache{DeviceCacheConfig{}, clock, std::make_unique<FakeOuter>(outer)};
};

TEST(DeviceCacheTest, RefusesDevicesThatAreNotWhatTheyClaim) {
  TestDevice a = secp_device(1), b = secp_device(2);
  Device unsigned_a = a.device;
  Device forged = signed_device(a);  // a's signature over a body later changed by someone else
  forged.mut_connect_info()->endpoints.clear();
  Device bodiless = signed_device(a);
  bodiless.body.reset();
  Device signed_by_other = a.device;
  // The signature itself is good, but `add` verifies it under the public key in a's description,
  // not b's.
  ASSERT_TRUE(vesk_base::sign_and_set_named_object(*b.signer, signed_by_other, vesk_base::SignatureSource::ref_index(0)));

  struct Case {
    const char* name;
    // Properly signed by b, so only the comparison with a's id can refuse it.
    Device device;
  } cases[] = {{"other id", signed_device(b)},
               {"unsigned body", unsigned_a},
               {"body changed after signing", forged},
               {"no body", bodiless},
               {"signed by another key", signed_by_other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache for each case, so nothing let in by one can affect the next.
    Fixture f;
    vesk_base::log::ScopedCapture capture;
    EXPECT_FALSE(f.cache.add(a.id, c.device));
    EXPECT_FALSE(f.cache.get_inner(a.id).has_value());
    // A refused device must not reach the outer cache either.
    EXPECT_TRUE(f.outer->added.empty());
  }
  // A wrong id is logged with both ids; static devices are checked for their id too.
  Fixture f;
  vesk_base::log::ScopedCapture capture;
  // `b.device` is unsigned, which `add_static` accepts, so the refusal comes from the id alone.
  EXPECT_FALSE(f.cache.add_static(a.id, b.device));
  auto errors = capture.sink().messages(vesk_base::log::Level::Error, "vesk_wuq::finder::device_cache");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "add device but unmatch device_id! param_id=" + a.id.to_string() +
                           ", calc_id=" + b.id.to_string());
  EXPECT_EQ(f.cache.static_len(), 0u);
}

TEST(DeviceCacheTest, StaticEntryWinsAndSurvivesRemoval) {
  Fixture f;
  TestDevice a = secp_device(1);
  Device configured = a.device;  // configuration may hand in an unsigned device
  Device learnt = signed_device(a);
  learnt.mut_connect_info()->name = "learnt";
  // The new name changes the body, so the earlier signature no longer covers it and `add` would
  // refuse the device without this one.
  ASSERT_TRUE(vesk_base::sign_and_set_named_object(*a.signer, learnt, vesk_base::SignatureSource::ref_index(0)));
  ASSERT_TRUE(f.cache.add_static(a.id, configured));
  ASSERT_TRUE(f.cache.add(a.id, learnt));
  EXPECT_EQ(f.cache.get_inner(a.id)->name(), configured.name());
  f.cache.remove_inner(a.id);
  EXPECT_EQ(f.cache.dynamic_len(), 0u);
  ASSERT_TRUE(f.cache.get_inner(a.id).has_value());
  EXPECT_EQ(f.cache.get_inner(a.id)->name(), configured.name());
  f.cache.remove_inner(secp_device(9).id);  // unknown: nothing happens
  EXPECT_EQ(f.cache.static_len(), 1u);
  // One from `add_static` and one from `add`; the removals send nothing to the outer cache.
  EXPECT_EQ(f.outer->added.size(), 2u);
}

TEST(DeviceCacheTest, DynamicEntryLivesFromItsLastUse) {
  Fixture f;
  TestDevice used = secp_device(1), idle = secp_device(2), fixed = secp_device(3);
  ASSERT_TRUE(f.cache.add(used.id, signed_device(used)));
  ASSERT_TRUE(f.cache.add(idle.id, signed_device(idle)));
  ASSERT_TRUE(f.cache.add_static(fixed.id, fixed.device));
  // Each lookup renews `used`, which so outlives the 300 s expiry by far, while `idle` was last
  // touched at 0 s and is gone when asked for at 600 s.
  for (int minute = 0; minute < 10; ++minute) {
    f.clock.advance(seconds(60));
    EXPECT_TRUE(f.cache.get_inner(used.id).has_value()) << minute;
  }
  EXPECT_FALSE(f.cache.get_inner(idle.id).has_value());
  EXPECT_TRUE(f.cache.get_inner(fixed.id).has_value());
  // The last renewal was at 600 s, so this lookup at 899 s still hits and starts the count again;
  // at 1199 s, exactly 300 s later, the entry has expired.
  f.clock.advance(seconds(299));
  EXPECT_TRUE(f.cache.get_inner(used.id).has_value());
  f.clock.advance(seconds(300));
  EXPECT_FALSE(f.cache.get_inner(used.id).has_value());
}

TEST(DeviceCacheTest, FullDynamicMapDropsTheLeastRecentlyUsed) {
  vesk_base::testing::ManualClock clock;
  DeviceCacheConfig config;
  config.capacity = 2;
  DeviceCache cache(config, clock);
  TestDevice a = secp_device(1), b = secp_device(2), c = secp_device(3);
  ASSERT_TRUE(cache.add(a.id, signed_device(a)));
  // The steps give each use its own time. Only 2 s pass in all, so b can be missing at the end
  // only because it was pushed out, not because it expired.
  clock.advance(seconds(1));
  ASSERT_TRUE(cache.add(b.id, signed_device(b)));
  clock.advance(seconds(1));
  ASSERT_TRUE(cache.get_inner(a.id).has_value());  // a is now the most recently used
  ASSERT_TRUE(cache.add(c.id, signed_device(c)));
  EXPECT_TRUE(cache.get_inner(a.id).has_value());
  EXPECT_FALSE(cache.get_inner(b.id).has_value());
  EXPECT_TRUE(cache.get_inner(c.id).has_value());
}

// Learnt devices whose tunnel no box under a stored key has confirmed share a room of their own:
// a crowd of them pushes out only each other, oldest first, and a device confirmed meanwhile
// moves to the main map instead of going. Expired ones go at the owner's sweep, unasked for.
TEST(DeviceCacheTest, UnconfirmedDevicesShareARoomOfTheirOwn) {
  vesk_base::testing::ManualClock clock;
  TestDevice local = secp_device(9);
  Keystore keys(local.key, local.device, local.signer, KeystoreConfig{}, clock);
  DeviceCacheConfig config;
  // The unconfirmed share is the smaller of 4096 and the capacity, so here each of the two learnt
  // maps holds up to 6.
  config.capacity = 6;
  DeviceCache cache(config, clock, nullptr, &keys);
  // Plays the arrival of a box: stores a random key for the device, then finds it by its hash for
  // the clock's current minute (system seconds / 60, so 125 s is minute 2). A failed ASSERT leaves
  // only this lambda, and the test runs on.
  auto confirm = [&](const TestDevice& d) {
    const MixAesKey k{AesKey::random(), AesKey::random()};
    keys.add_key(k, d.id);
    const auto minute = std::chrono::duration_cast<seconds>(clock.system_now().time_since_epoch()).count() / 60;
    ASSERT_TRUE(keys.get_key_by_mix_hash(k.mix_key.mix_hash(static_cast<uint64_t>(minute)), true, true));
  };
  TestDevice peer = secp_device(1), later = secp_device(2);
  ASSERT_TRUE(cache.add(peer.id, signed_device(peer)));  // learnt from its handshake
  EXPECT_EQ(cache.unconfirmed_len(), 1u);
  confirm(peer);  // its next box came
  confirm(later);
  ASSERT_TRUE(cache.add(later.id, signed_device(later)));  // confirmed already: the main map
  std::vector<TestDevice> strangers;
  for (uint8_t i = 0; i < 20; ++i) {
    strangers.push_back(secp_device(static_cast<uint8_t>(20 + i)));
    // The peer and strangers 0 to 4 fill the room of 6. Stranger 5 finds the peer oldest but
    // confirmed by now, so the peer moves to the main map and frees a place; from stranger 6 on,
    // each arrival pushes out the oldest stranger.
    ASSERT_TRUE(cache.add(strangers.back().id, signed_device(strangers.back())));
    EXPECT_LE(cache.unconfirmed_len(), 6u);
  }
  EXPECT_TRUE(cache.get_inner(peer.id).has_value());
  EXPECT_TRUE(cache.get_inner(later.id).has_value());
  for (size_t i = 0; i < strangers.size(); ++i) {
    // Of the 20 strangers the last 6 remain, indexes 14 to 19.
    EXPECT_EQ(cache.get_inner(strangers[i].id).has_value(), i >= strangers.size() - 6) << i;
  }
  // Six strangers plus `peer` and `later`: the total may pass the capacity of 6 because each map
  // is bounded by itself.
  EXPECT_EQ(cache.dynamic_len(), 8u);
  clock.advance(seconds(301));
  // The count includes expired entries until something drops them, so the zero below shows that
  // the sweep did it with no lookup in between.
  cache.sweep();
  EXPECT_EQ(cache.dynamic_len(), 0u);
}

TEST(DeviceCacheTest, OuterCacheAnswersMissesEveryTimeUnstored) {
  Fixture f;
  TestDevice a = secp_device(1);
  // Put straight into the outer cache's records, so the device cache has never seen this device.
  f.outer->held.emplace(a.id, a.device);
  for (int i = 1; i <= 2; ++i) {
    std::optional<Device> got;
    f.cache.get(a.id, [&](std::optional<Device> d) { got = std::move(d); });
    ASSERT_TRUE(got.has_value());
    // A second request reaching the outer cache shows that the first answer was not kept.
    EXPECT_EQ(f.outer->gets, i);
  }
  EXPECT_FALSE(f.cache.get_inner(a.id).has_value());
  // Without this flag the test would pass even if `done` never ran, since the check inside it
  // would be skipped.
  bool called = false;
  f.cache.get(secp_device(2).id, [&](std::optional<Device> d) {
    called = true;
    EXPECT_FALSE(d.has_value());
  });
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace vesk_wuq
