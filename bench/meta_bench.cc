// links: vesk_meta_lib vesk_meta_lib_testing
// The chain-service data model and client against their peers, in one run:
// - decoding a block of 1,000 transactions, against a plain copy of the same bytes (MB/s), with
//   the allocations per transaction;
// - get_desc round trips against the chain-service double on loopback, against libcurl posting
//   the same request bytes to the same double (each on a fresh connection, as the client does);
// - a cache hit while a miss on another id waits on a slow double, against an uncontended hit of
//   the same cache (the goal is a ratio of at least 0.5: no more than twice as slow).
#include "alloc_counter.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "vesk_base/base/hex.h"
#include "vesk_base/crypto/signer_util.h"
#include "vesk_base/objects/object_signer.h"
#include "vesk_base_meta/block/block.h"
#include "vesk_base_meta/testing/fixtures.h"
#include "vesk_meta_lib/client.h"
#include "vesk_meta_lib/helper.h"
#include "vesk_meta_lib/testing/chain_double.h"

namespace {

using namespace vesk_base_meta;
using vesk_base::Bytes;
using vesk_base::ObjectId;
using vesk_meta_lib::MetaClient;
using vesk_meta_lib::MetaClientHelperWithObjectCache;
using vesk_meta_lib::testing::ChainDouble;
using vesk_runtime::Task;

constexpr size_t kTxs = 1000;

// Builds one encoded block with kTxs signed transactions. Each one carries the full encoded device
// object as its data, so the block size and the decoding work grow with both kTxs and the size of
// that object.
Bytes make_block() {
  const auto key = testing::test_key(1);
  const auto dev = testing::test_device(key, 1);
  const auto saved = testing::saved_device(dev);
  const Bytes data = *saved.to_vec();
  vesk_base::RsaCPUObjectSigner signer(key.public_key(), key);
  BlockBodyV3 body;
  for (size_t i = 0; i < kTxs; ++i) {
    CreateDescTx create{0, std::nullopt, 0, *saved.hash(), 0};
    // The first argument runs from 1 to 1000, so no two transactions are equal even though caller,
    // body and data repeat.
    MetaTx tx = MetaTxTrait::create(int64_t(i + 1), vesk_base::TxCaller::id(*dev.desc.calculate_id()), 0, 10, 10,
                                    MetaTxBody{MetaTxBody::Value(std::in_place_index<MetaTxBody::kCreateDesc>, create)},
                                    data)
                    .build();
    (void)vesk_base::sign_and_set_named_object(signer, tx, vesk_base::SignatureSource::ref_index(0));
    body.transactions.push_back(std::move(tx));
    // One receipt is pushed for each transaction, which keeps the two lists the same length.
    body.receipts.push_back(Receipt{0, 10, {}, std::nullopt, std::nullopt});
  }
  BlockDescContentV2 v2;
  v2.number = 7;
  // The in_place_index numbers count from zero and must match the alternative being stored: index
  // 1 takes the V2 description, index 2 the V3 body. A new alternative put in front of them would
  // shift both.
  Block block = vesk_base::NamedObjectBuilder<BlockDescContent, BlockBody>(
                    BlockDescContent{BlockDescContent::Value(std::in_place_index<1>, v2)},
                    BlockBody{BlockBody::Value(std::in_place_index<2>, std::move(body))})
                    .build();
  return *block.to_vec();
}

// The block is made and signed once, on first use. Both decode cases fetch it before their timed
// loop, so neither one times the signing.
const Bytes& block_bytes() {
  static const Bytes b = make_block();
  return b;
}

void BM_BlockDecode_ours(benchmark::State& state) {
  const Bytes& bytes = block_bytes();
  // Read before the loop, so what building the block allocated is left out of the difference taken
  // below.
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = Block::raw_decode(bytes);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
  // The difference is divided by kTxs here and by the iteration count through kAvgIterations. For
  // example, 50,000 allocations over 10 iterations give 50,000 / 1000 / 10 = 5 per transaction.
  state.counters["allocs_per_tx"] = benchmark::Counter(
      double(g_allocs.load() - before) / double(kTxs), benchmark::Counter::kAvgIterations);
  state.counters["block_bytes"] = double(bytes.size());
}
BENCHMARK(BM_BlockDecode_ours)->Name("BM_BlockDecode/ours");

void BM_BlockDecode_peer(benchmark::State& state) {
  state.SetLabel("peer: a plain copy of the same block bytes");
  const Bytes& bytes = block_bytes();
  // Allocated once outside the loop, so the peer measures the copy alone. ClobberMemory makes the
  // compiler treat the written bytes as read, or it could drop the memcpy.
  Bytes copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BlockDecode_peer)->Name("BM_BlockDecode/peer");

// ---- get_desc over loopback -------------------------------------------------------------------

struct Chain {
  ChainDouble chain;
  // Needs the double's URL, so it must stay declared after chain: members are initialised in
  // declaration order.
  MetaClient client = MetaClient::create(chain.url());
  ObjectId id;
  std::string view_hex;
  Chain() {
    id = chain.put_desc(testing::saved_device(testing::test_device(testing::test_key(2), 2)));
    // The client builds the request here without sending it, and its body, read up to 1 MiB, is
    // kept. The libcurl case posts these bytes, so both sides ask the double the same question.
    auto req = client.get_desc_request(id);
    auto body = vesk_runtime::block_on(req->body.read_all(1 << 20));
    view_hex.assign(body->begin(), body->end());
  }
};
// Made on first use and never deleted, so the double and the request bytes stay valid for every
// benchmark that borrows them.
Chain& chain() {
  static Chain* c = new Chain();
  return *c;
}

// Round trips per timed iteration. Both get_desc cases use it, and the item counts multiply by it,
// so 10 iterations report 500 items.
constexpr int kBatch = 50;

// Runs the requests one after another and ends at the first error. The client is held by reference
// across each co_await, so the caller must keep it alive until the task ends; block_on in the
// caller does that.
Task<vesk_base::ZarvyResult<int>> get_desc_batch(const MetaClient& client, ObjectId id) {
  for (int i = 0; i < kBatch; ++i) {
    auto r = co_await client.get_desc(id);
    if (!r) co_return r.error();
  }
  co_return kBatch;
}

void BM_GetDesc_ours(benchmark::State& state) {
  Chain& c = chain();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = vesk_runtime::block_on(get_desc_batch(c.client, c.id));
    if (!r.has_value()) state.SkipWithError("get_desc failed");
    // The case is registered with UseManualTime, so the reported time is what is passed here, and
    // each iteration has to set it.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_GetDesc_ours)->Name("BM_GetDesc/ours")->UseManualTime();

// libcurl takes a return value other than the number of bytes offered as a write error and ends
// the transfer, so the full size * n is returned. Without a callback the answers would go to
// stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_GetDesc_peer(benchmark::State& state) {
  state.SetLabel("peer: libcurl posting the same request bytes to the same double, a fresh connection each");
  Chain& c = chain();
  CURL* curl = curl_easy_init();
  const std::string url = c.chain.url() + "view";
  curl_slist* headers = curl_slist_append(nullptr, "content-type: text/plain;charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer and does not copy the bytes. They belong to the shared Chain, which
  // outlives the handle.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, c.view_hex.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(c.view_hex.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  // FRESH_CONNECT stops a request from taking a cached connection and FORBID_REUSE closes it
  // afterwards. Without them libcurl would keep the connection alive and save the peer the
  // connects that the client pays for.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_GetDesc_peer)->Name("BM_GetDesc/peer")->UseManualTime();

// ---- Cache hits beside a slow miss ------------------------------------------------------------

constexpr int kHits = 1000;

// Looks up one id kHits times in sequence. A lookup can succeed and still hold no object, so the
// inner optional is checked too: an empty answer ends the batch as an error and is not counted as
// a hit.
Task<vesk_base::ZarvyResult<int>> hit_batch(MetaClientHelperWithObjectCache& cache, const MetaClient& client,
                                            ObjectId id) {
  for (int i = 0; i < kHits; ++i) {
    auto r = co_await cache.get_object_raw(client, id);
    if (!r || !r->has_value()) co_return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::Failed, "no hit");
  }
  co_return kHits;
}

// Asks the slow double for one id after another, each awaited before the next, so this task has at
// most one request open. The flag is looked at only between requests, so stopping takes until the
// current one is answered.
Task<void> keep_missing(MetaClientHelperWithObjectCache& cache, const MetaClient& slow, std::atomic<bool>& stop) {
  uint8_t n = 0;
  while (!stop.load()) {
    ObjectId::Array a{};
    // Every byte of the id is n, so the ids go 01 01..., 02 02... and change each round, with n
    // wrapping to 0 after 255.
    a.fill(++n);
    (void)co_await cache.get_object_raw(slow, ObjectId(a));
  }
}

void cache_hits(benchmark::State& state, bool contended) {
  if (!contended) state.SetLabel("peer: an uncontended hit of the same cache");
  Chain& c = chain();
  // Each run has its own cache. The lookup right after this fetches c.id from the fast double, so
  // the timed loop finds it already stored.
  MetaClientHelperWithObjectCache cache(std::chrono::hours(1), 256);
  (void)vesk_runtime::block_on(cache.get_object_raw(c.client, c.id));
  // Made in the uncontended case as well, so the two cases differ only in the background task.
  ChainDouble slow_chain;
  slow_chain.set_delay(std::chrono::milliseconds(20));
  const MetaClient slow = MetaClient::create(slow_chain.url());
  std::atomic<bool> stop{false};
  std::optional<vesk_runtime::JoinHandle<void>> misses;
  if (contended) {
    // The wait that follows holds the timed loop back until the slow double has counted a view
    // request, so the hits are measured once the misses have really begun.
    misses = vesk_runtime::spawn(keep_missing(cache, slow, stop));
    while (slow_chain.count(ChainDouble::Kind::View) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = vesk_runtime::block_on(hit_batch(cache, c.client, c.id));
    if (!r.has_value()) state.SkipWithError("hit failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kHits);
  // The flag must be set before the wait, or the task would never end. The wait must come before
  // the return, because the task holds references to cache, slow and stop, which are locals here.
  stop.store(true);
  if (misses) (void)misses->wait();
}

void BM_CacheHitBesideSlowMiss_ours(benchmark::State& state) { cache_hits(state, true); }
void BM_CacheHitBesideSlowMiss_peer(benchmark::State& state) { cache_hits(state, false); }
BENCHMARK(BM_CacheHitBesideSlowMiss_ours)->Name("BM_CacheHitBesideSlowMiss/ours")->UseManualTime();
BENCHMARK(BM_CacheHitBesideSlowMiss_peer)->Name("BM_CacheHitBesideSlowMiss/peer")->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
