/*
 * Checks the object helper and its cache mainly by counting the view requests that reach a
 * ChainDouble: a hit leaves the count alone and a fetch adds one. Expiry is tested on a clock
 * moved by hand, so hours pass without waiting, while time-outs and service delays run in real
 * time. The last two tests spawn tasks and rely on the service's delay to make calls overlap.
 */
#include "vesk_meta_lib/helper.h"

#include <gtest/gtest.h>

#include <atomic>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_base_meta/testing/fixtures.h"
#include "vesk_meta_lib/testing/chain_double.h"

namespace vesk_meta_lib {
namespace {

using vesk_base_meta::testing::saved_device;
using vesk_base_meta::testing::test_device;
using vesk_base_meta::testing::test_key;
using testing::ChainDouble;
using Kind = ChainDouble::Kind;
using Fault = ChainDouble::Fault;
using namespace std::chrono_literals;

template <class T>
ZarvyResult<T> run_r(Task<ZarvyResult<T>> t) {
  auto r = vesk_runtime::block_on(std::move(t));
  if (!r.has_value()) return r.error();
  return std::move(r).value();
}

// The client is initialised from chain.url(), so `chain` has to be declared before it.
struct Fixture : ::testing::Test {
  ChainDouble chain;
  MetaClient client = MetaClient::create(chain.url());
  vesk_base::testing::ManualClock clock;  // a clock the test moves by hand

  // The seed picks both the key and the device, so different seeds give the tests different
  // objects.
  ObjectId put_device(uint8_t seed) { return chain.put_desc(saved_device(test_device(test_key(seed), seed))); }
  size_t views() const { return chain.count(Kind::View); }
};

using ObjectCacheTest = Fixture;

// The second call is answered from the cached "no such object". After exactly one hour the entry
// counts as expired, so the third call asks the chain again.
TEST_F(ObjectCacheTest, MissingObjectIsCachedAsNone) {
  MetaClientHelperWithObjectCache cache(1h, 16, clock);
  for (int i = 0; i < 2; ++i) {
    auto r = run_r(cache.get_object_raw(client, ObjectId()));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(views(), 1u);
  clock.advance(1h);
  (void)run_r(cache.get_object_raw(client, ObjectId()));
  EXPECT_EQ(views(), 2u);
}

// At 9 s the entry still answers; one more second reaches the 10 s limit and the next call
// fetches. Clearing then drops that new entry although its time has not run out, which makes the
// third request.
TEST_F(ObjectCacheTest, HitUntilTheTimeToLiveEndsThenFetchAgain) {
  const ObjectId id = put_device(1);
  MetaClientHelperWithObjectCache cache(10s, 16, clock);
  auto first = run_r(cache.get_object_raw(client, id));
  ASSERT_TRUE(first.has_value() && first->has_value());
  clock.advance(9s);
  auto second = run_r(cache.get_object_raw(client, id));
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(views(), 1u);
  clock.advance(1s);
  (void)run_r(cache.get_object_raw(client, id));
  EXPECT_EQ(views(), 2u);
  (void)vesk_runtime::block_on(cache.clear_cache());
  (void)run_r(cache.get_object_raw(client, id));
  EXPECT_EQ(views(), 3u);
}

// Sixteen ids fill the cache with 16 requests. ids[16] makes the 17th and pushes out ids[0], the
// oldest insertion, although it was read just before. ids[1] is still a hit at 17, and ids[0] has
// to be fetched again, making 18.
TEST_F(ObjectCacheTest, SeventeenthIdDropsTheFirstEvenIfRead) {
  MetaClientHelperWithObjectCache cache(1h, 16, clock);
  std::vector<ObjectId> ids;
  for (uint8_t i = 1; i <= 17; ++i) ids.push_back(put_device(i));
  for (size_t i = 0; i < 16; ++i) (void)run_r(cache.get_object_raw(client, ids[i]));
  (void)run_r(cache.get_object_raw(client, ids[0]));  // a read does not renew
  EXPECT_EQ(views(), 16u);
  (void)run_r(cache.get_object_raw(client, ids[16]));
  (void)run_r(cache.get_object_raw(client, ids[1]));
  EXPECT_EQ(views(), 17u);
  (void)run_r(cache.get_object_raw(client, ids[0]));
  EXPECT_EQ(views(), 18u);
}

TEST_F(ObjectCacheTest, ObjectOfAnotherIdIsRefusedAndNotCached) {
  const auto other = test_device(test_key(9), 9);
  const ObjectId other_id = *other.desc.calculate_id();
  const ObjectId asked = put_device(1);
  // Puts a valid device under the id of another, so decoding succeeds and only the id comparison
  // can refuse it.
  chain.put_raw(asked, *other.to_vec());
  MetaClientHelperWithObjectCache cache(1h, 16, clock);
  for (int i = 0; i < 2; ++i) {
    auto r = run_r(cache.get_object_raw(client, asked));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::Unmatch);
    EXPECT_NE(r.error().msg().find("expected=" + asked.to_string() + ", got=" + other_id.to_string()), std::string::npos);
  }
  // Two calls, two requests: the refusal left no entry behind.
  EXPECT_EQ(views(), 2u);
}

TEST_F(ObjectCacheTest, BytesThatAreNoObjectAreInvalidFormat) {
  chain.put_raw(ObjectId(), Bytes{1, 2, 3});
  auto r = run_r(MetaClientHelper::get_object(client, ObjectId()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat);
}

// Decoding reads the device and leaves the three extra bytes over, so the id still matches. The
// cache must return the whole answer, since it keeps the bytes as received and does not encode the
// object again.
TEST_F(ObjectCacheTest, ExtraBytesAfterTheObjectAreKept) {
  const auto dev = test_device(test_key(3), 3);
  const ObjectId id = *dev.desc.calculate_id();
  Bytes raw = *dev.to_vec();
  raw.insert(raw.end(), {7, 7, 7});
  chain.put_raw(id, raw);
  auto direct = run_r(MetaClientHelper::get_object(client, id));
  ASSERT_TRUE(direct.has_value() && direct->has_value());
  EXPECT_EQ(*(*direct)->first.calculate_id(), id);
  MetaClientHelperWithObjectCache cache(1h, 16, clock);
  EXPECT_EQ(**run_r(cache.get_object_raw(client, id)), raw);
}

TEST_F(ObjectCacheTest, TimeOutFailsWithItsCodeAndIsNotCached) {
  const ObjectId id = put_device(1);
  chain.set_fault(Fault::Silent);
  // Only this client is bounded; without a time-out, the call to the silent service would not end.
  const MetaClient bounded = MetaClient::create(chain.url()).with_timeout(300ms);
  MetaClientHelperWithObjectCache cache(1h, 16, clock);
  auto r = run_r(cache.get_object_raw(bounded, id));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
  // The helper puts the object's id in front of the client's own error and keeps the code.
  EXPECT_EQ(r.error().msg(), "load object from meta chain failed! obj=" + id.to_string() +
                                 " err=" + ZarvyError(ZarvyErrorCode::Timeout, "meta request timeout!").to_string());
  chain.set_fault(Fault::None);
  auto again = run_r(cache.get_object_raw(bounded, id));
  EXPECT_TRUE(again.has_value());
  // The silent request counts as the first view and the retry as the second, so the failure was
  // not cached.
  EXPECT_EQ(views(), 2u);
}

// Two misses on one id: one request when the fetch answers, two when it fails.
TEST_F(ObjectCacheTest, ConcurrentMissesOnOneIdShareTheFetch) {
  const ObjectId id = put_device(1);
  // The delay keeps the first fetch open long enough for the second task to arrive and find it in
  // flight.
  chain.set_delay(300ms);
  for (bool fail : {false, true}) {
    chain.reset_counts();
    chain.set_fault(fail ? Fault::ChainError : Fault::None);
    // A new cache for each round, since the entry from the successful round would answer the
    // failing one without a request.
    MetaClientHelperWithObjectCache cache(1h, 16, clock);
    auto both = vesk_runtime::block_on([&]() -> Task<ZarvyResult<int>> {
      auto a = vesk_runtime::spawn(cache.get_object_raw(client, id));
      auto b = vesk_runtime::spawn(cache.get_object_raw(client, id));
      auto ra = co_await a.join();
      auto rb = co_await b.join();
      auto found = [](const auto& j) { return j.has_value() && j->has_value() ? 1 : 0; };
      co_return found(ra) + found(rb);
    }());
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(*both, fail ? 0 : 2);
    // After a success the waiter takes the cached entry, so one request serves both. After a
    // failure it finds no entry and sends its own, which makes two.
    EXPECT_EQ(views(), fail ? 2u : 1u);
  }
}

// A miss waiting on a slow service does not hold up a hit on another id.
TEST_F(ObjectCacheTest, HitIsNotBlockedBySlowMissOnAnotherId) {
  const ObjectId cached = put_device(1);
  const ObjectId slow = put_device(2);
  MetaClientHelperWithObjectCache cache(1h, 16, clock);
  // Fills the entry before the delay is set. This is the first view, so the loop below waits for
  // the second, which is the slow miss.
  ASSERT_TRUE(run_r(cache.get_object_raw(client, cached)).has_value());
  chain.set_delay(std::chrono::milliseconds(3000));
  auto r = vesk_runtime::block_on([&]() -> Task<ZarvyResult<bool>> {
    auto miss = vesk_runtime::spawn(cache.get_object_raw(client, slow));
    while (chain.count(Kind::View) < 2) co_await vesk_runtime::sleep(5ms);  // the miss is at the service
    auto hit = co_await cache.get_object_raw(client, cached);
    // Sampled before the join: the miss must still be running when the hit returns, otherwise the
    // hit may simply have waited for it.
    const bool miss_pending = !miss.is_finished();
    (void)co_await miss.join();
    co_return hit.has_value() && miss_pending;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace vesk_meta_lib
