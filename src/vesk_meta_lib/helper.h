// Reading named objects back from the chain: MetaClientHelper::get_object fetches an object's
// stored bytes, decodes them as any named object and accepts them only when the decoded
// object's id is the id asked for; MetaClientHelperWithObjectCache keeps the bytes per id (and
// the chain's "no such object") for a time-to-live, up to a capacity.
//
//   MetaClientHelperWithObjectCache cache(std::chrono::hours(4), 16);
//   VESK_CO_TRY(std::optional<Bytes> raw, co_await cache.get_object_raw(client, id));
//
// A miss fetches without blocking the cache: hits and misses on other ids go on meanwhile,
// while a second caller for the id being fetched waits for that fetch and takes its entry
// (after a failed fetch it fetches itself). Failures are never cached.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "vesk_base/base/clock.h"
#include "vesk_base/objects/any_named_object.h"
#include "vesk_meta_lib/client.h"

namespace vesk_meta_lib {

struct MetaClientObjectItem {
  // The bytes exactly as the chain returned them; none when the chain has no such object.
  std::optional<Bytes> object_raw;
  std::optional<Bytes> into_object_raw() const { return object_raw; }
};

struct MetaClientHelper {
  // None when the chain has no object of that id; InvalidFormat for bytes that are no object;
  // Unmatch for an object whose id is another; any other client failure with its own code.
  static Task<ZarvyResult<std::optional<std::pair<vesk_base::AnyNamedObject, Bytes>>>> get_object(
      const MetaClient& client, ObjectId id);
};

class MetaClientHelperWithObjectCache {
 public:
  // `clock` measures the time-to-live (the real clock unless a test gives its own); it outlives
  // the cache.
  MetaClientHelperWithObjectCache(std::chrono::steady_clock::duration ttl, size_t capacity,
                                  const vesk_base::Clock& clock = vesk_base::real_clock());
  ~MetaClientHelperWithObjectCache();

  // The cached bytes or none, else MetaClientHelper::get_object's answer, which is cached.
  // The holder must outlive the call.
  Task<ZarvyResult<std::optional<Bytes>>> get_object_raw(const MetaClient& client, ObjectId id);
  Task<void> clear_cache();

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace vesk_meta_lib
