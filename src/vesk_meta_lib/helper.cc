/*
 * Fetches objects from the chain, checks that they are what was asked for, and caches their bytes
 * per id. A cache lookup and the claim on a fetch happen in one step under one mutex; the fetch
 * itself runs without it, marked by an async lock in the in-flight map. When the fetch ends, its
 * result is cached first, then the map entry goes, then the async lock opens, and waiters start
 * over from the lookup. That order is what lets them find either the entry or a free place to
 * fetch.
 */
#include "vesk_meta_lib/helper.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/lru_cache.h"
#include "vesk_runtime/async_mutex.h"

namespace vesk_meta_lib {

namespace {
constexpr const char* kTarget = "vesk_meta_lib::helper";
}

// Ends a fetch's place in the in-flight map however the fetch ends (a cancelled fetch
// included), before its lock lets the waiters look again.
struct FlightEnd {
  // A plain pointer: the coroutine that owns this FlightEnd holds the shared_ptr that keeps the
  // Inner alive.
  MetaClientHelperWithObjectCache::Inner* in;
  ObjectId id;
  std::shared_ptr<vesk_runtime::AsyncMutex> flight;
  ~FlightEnd();
};

Task<ZarvyResult<std::optional<std::pair<vesk_base::AnyNamedObject, Bytes>>>> MetaClientHelper::get_object(
    const MetaClient& client, ObjectId id) {
  auto raw = co_await client.get_raw_data(id);
  if (!raw) {
    // Absence is an answer, not a failure: returning none lets the cache keep it, whereas an error
    // would not be cached.
    if (raw.error().code() == ZarvyErrorCode::NotFound) {
      VESK_LOG_WARN(kTarget, "get object from meta chain but not found! obj={} err={}", id, raw.error().to_string());
      co_return std::nullopt;
    }
    std::string msg = fmt::format("load object from meta chain failed! obj={} err={}", id, raw.error().to_string());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    // The client's code is kept and only the text is extended, so callers can still tell a Timeout
    // from other failures.
    co_return ZarvyError(raw.error().code(), std::move(msg));
  }
  VESK_LOG_INFO(kTarget, "get object from meta success: {}", id);
  auto obj = vesk_base::AnyNamedObject::raw_decode(*raw);
  if (!obj) {
    std::string msg = fmt::format("invalid object format! obj={} err={}", id, obj.error().to_string());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::InvalidFormat, std::move(msg));
  }
  // An id that cannot be calculated counts as a mismatch too. Without this check, another object's
  // bytes could be cached under the id asked for.
  auto got = obj->first.calculate_id();
  if (!got || *got != id) {
    std::string msg = fmt::format("get object from meta but got unmatch object id! expected={}, got={}", id,
                                  got ? got->to_string() : got.error().to_string());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::Unmatch, std::move(msg));
  }
  // The bytes go back as received, including any that follow the decoded object.
  co_return std::make_optional(std::pair<vesk_base::AnyNamedObject, Bytes>(std::move(obj->first), std::move(*raw)));
}

struct MetaClientHelperWithObjectCache::Inner {
  Inner(std::chrono::steady_clock::duration ttl, size_t capacity, const vesk_base::Clock& c) : cache(ttl, capacity), clock(c) {}
  std::chrono::steady_clock::time_point now() const {
    return clock.now();
  }
  // Guards the cache and the fetches in flight; never held across a suspension.
  std::mutex mu;
  vesk_base::ExpiringLruCache<ObjectId, MetaClientObjectItem> cache;
  // One lock per id being fetched, held by its fetcher; others for the id wait on it.
  std::map<ObjectId, std::shared_ptr<vesk_runtime::AsyncMutex>> in_flight;
  const vesk_base::Clock& clock;
};

FlightEnd::~FlightEnd() {
  // Only the entry holding this very lock is erased, so the place of another fetch for the same id
  // would be left alone.
  if (!flight) return;
  std::lock_guard lock(in->mu);
  auto it = in->in_flight.find(id);
  if (it != in->in_flight.end() && it->second == flight) in->in_flight.erase(it);
}

MetaClientHelperWithObjectCache::MetaClientHelperWithObjectCache(std::chrono::steady_clock::duration ttl,
                                                                 size_t capacity, const vesk_base::Clock& clock)
    : inner_(std::make_shared<Inner>(ttl, capacity, clock)) {}

MetaClientHelperWithObjectCache::~MetaClientHelperWithObjectCache() = default;

Task<ZarvyResult<std::optional<Bytes>>> MetaClientHelperWithObjectCache::get_object_raw(const MetaClient& client,
                                                                                        ObjectId id) {
  // Held in the coroutine's frame, so the Inner outlives the suspensions below and the FlightEnd
  // that points into it.
  std::shared_ptr<Inner> in = inner_;
  for (;;) {
    std::shared_ptr<vesk_runtime::AsyncMutex> flight;
    std::optional<vesk_runtime::AsyncMutexGuard> fetching;
    {
      std::lock_guard lock(in->mu);
      const auto now = in->now();
      in->cache.remove_expired(now);
      // An entry whose bytes are none is a hit as well, and answers none without a request. The
      // bytes are copied while the mutex is held.
      if (const MetaClientObjectItem* hit = in->cache.peek(id, now)) co_return hit->into_object_raw();
      auto it = in->in_flight.find(id);
      if (it != in->in_flight.end()) {
        flight = it->second;
      } else {
        flight = std::make_shared<vesk_runtime::AsyncMutex>();
        fetching = flight->try_lock();  // a fresh lock: always free
        in->in_flight.emplace(id, flight);
      }
    }
    if (!fetching) {
      // Wait for the fetch of this id to end, then look again.
      (void)co_await flight->lock();
      // The guard just obtained was a temporary and is already released, so the next waiter can go
      // on too. After a failed fetch, the first to look finds no entry and becomes the fetcher.
      continue;
    }
    // Declared after `fetching`, so it is destroyed first: the map entry is gone before the async
    // lock opens. In the other order a waiter could find the finished fetch still listed.
    FlightEnd end{in.get(), id, flight};
    auto r = co_await MetaClientHelper::get_object(client, id);
    if (!r) co_return std::move(r).error();
    // Declared after `end`, so it unlocks before FlightEnd's destructor locks the same mutex,
    // which is not recursive.
    std::lock_guard lock(in->mu);
    MetaClientObjectItem item;
    if (r->has_value()) item.object_raw = std::move((*r)->second);
    std::optional<Bytes> out = item.object_raw;
    // The clock is read again, so the time-to-live runs from the answer and not from the start of
    // a slow fetch.
    in->cache.insert(id, std::move(item), in->now());
    co_return out;
  }
}

// Fetches in flight are not touched: one that ends after the clearing still inserts its result.
Task<void> MetaClientHelperWithObjectCache::clear_cache() {
  std::lock_guard lock(inner_->mu);
  inner_->cache.clear();
  co_return;
}

}  // namespace vesk_meta_lib
