/*
 * Encrypts one batch of records on the calling thread and a few workers started at first need.
 * encrypt links a Batch from its own stack into a list, wakes helpers and then works on it too.
 * Threads claim chunk numbers from an atomic counter, and each number fixes its own input and
 * output ranges, so no two write the same bytes. mu_ guards the list and the helper counts;
 * encrypt returns only once its batch is unlinked and the last helper has left, which keeps the
 * stack memory valid.
 */
#include "vesk_wuq/stream/tcp/record_pool.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/thread_state.h"
#include "vesk_wuq/stream/tcp/record.h"

namespace vesk_wuq {
namespace {

constexpr const char* kTarget = "vesk_wuq::stream::tcp::record_pool";

}  // namespace

// A batch on its caller's stack; everything but the counters is fixed once it is queued.
struct RecordCipherPool::Batch {
  const AesKey* key = nullptr;
  size_t max_record = 0;
  ByteSpan data;
  MutByteSpan out;
  size_t records = 0;
  size_t chunk = 0;
  size_t chunks = 0;
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  // Under the pool's lock.
  Batch* link = nullptr;
  bool queued = false;
  size_t helpers = 0;
  std::condition_variable helped;

  // Takes chunks until none is left.
  void work(vesk_base::AesCbcCipher& cipher) {
    const size_t full_slot = record_slot(max_record);
    for (;;) {
      // Relaxed order is enough, as the counter only hands out numbers; the caller sees the
      // helpers' output through mu_, which each takes when it leaves.
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= chunks) return;
      // With 204000 bytes, a max_record of 2048 and chunks of 16 there are 100 records in 7
      // chunks. Chunk 6 covers records 96 to 99: plaintext from 196608 to the end, output from
      // 198336.
      const size_t first = i * chunk, end = std::min(records, first + chunk);
      const size_t plain_end = end == records ? data.size() : end * max_record;
      const size_t out_end = end == records ? out.size() : end * full_slot;
      const MutByteSpan slots = out.subspan(first * full_slot, out_end - first * full_slot);
      auto n = internal::encrypt_records(cipher, max_record,
                                         data.subspan(first * max_record, plain_end - first * max_record), slots);
      // A chunk that does not fill its slots exactly would leave a gap in the byte stream, so it
      // fails the batch. The other chunks still run.
      if (!n || *n != slots.size()) ok.store(false, std::memory_order_relaxed);
    }
  }
};

namespace internal {

ZarvyResult<size_t> encrypt_records(vesk_base::AesCbcCipher& cipher, size_t max_record, ByteSpan data,
                                    MutByteSpan out) {
  size_t at = 0;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), max_record);
    if (out.size() - at < record_slot(n)) return ZarvyError(ZarvyErrorCode::OutOfLimit, "record buffer");
    VESK_TRY(size_t l, cipher.encrypt(data.first(n), out.subspan(at + 2, record_slot(n) - 2)));
    out[at] = static_cast<uint8_t>(l >> 8);
    out[at + 1] = static_cast<uint8_t>(l);
    at += 2 + l;
    data = data.subspan(n);
  }
  return at;
}

}  // namespace internal

RecordCipherPool::RecordCipherPool(size_t workers, vesk_base::Executor& executor)
    : workers_(std::min(workers, kMaxWorkers)), executor_(executor) {}

// The lock is released before the threads are waited for, because a worker needs it to see stop_.
RecordCipherPool::~RecordCipherPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  threads_.clear();  // each waits for its worker
}

// Fewer than 4 cores give 0 workers, 8 give 2, and 12 or more give 3.
size_t RecordCipherPool::workers_for(unsigned cores) { return std::min<size_t>(3, cores / 4); }

size_t RecordCipherPool::threads_started() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void RecordCipherPool::unlink_locked(Batch& batch) {
  // Both the caller and each helper unlink the batch, so every call after the first must do
  // nothing.
  if (!batch.queued) return;
  for (Batch** at = &head_; *at != nullptr; at = &(*at)->link) {
    if (*at == &batch) {
      *at = batch.link;
      break;
    }
  }
  batch.link = nullptr;
  batch.queued = false;
}

void RecordCipherPool::worker_loop() {
  std::optional<vesk_base::AesCbcCipher> cipher;
  AesKey cipher_key;
  for (;;) {
    Batch* batch;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return stop_ || head_ != nullptr; });
      if (stop_) break;
      batch = head_;
      // Counted under the same lock that found the batch, so encrypt cannot return before this
      // worker is done with it.
      ++batch->helpers;
    }
    // The cipher is kept between batches and rebuilt only when the key's value changes.
    if (!cipher || !(cipher_key == *batch->key)) {
      cipher.emplace(*batch->key, vesk_base::AesCbcCipher::Direction::Encrypt);
      cipher_key = *batch->key;
    }
    batch->work(*cipher);
    std::lock_guard lock(mu_);
    // No chunk is left: the next worker to wake must not find it.
    unlink_locked(*batch);
    // The batch lives on its caller's stack and may be gone once the lock is let go with no
    // helper left, so it is told under the lock.
    if (--batch->helpers == 0) batch->helped.notify_one();
  }
  cipher.reset();
  cipher_key = AesKey();
  vesk_base::release_crypto_thread_state();
}

bool RecordCipherPool::encrypt(const AesKey& key, uint16_t max_record, vesk_base::AesCbcCipher& own, ByteSpan data,
                               MutByteSpan out, size_t chunk) {
  Batch batch;
  batch.key = &key;
  batch.max_record = max_record;
  batch.data = data;
  batch.out = out;
  batch.records = (data.size() + max_record - 1) / max_record;
  batch.chunk = std::max<size_t>(chunk, 1);
  batch.chunks = (batch.records + batch.chunk - 1) / batch.chunk;
  // The caller takes a share itself: 64 records in chunks of 16 make 4 chunks and at most 3
  // helpers. A single chunk needs none and never touches the lock.
  const size_t helpers = std::min(workers_, batch.chunks > 0 ? batch.chunks - 1 : 0);
  if (helpers > 0) {
    {
      std::lock_guard lock(mu_);
      // Workers start with the first batch that wants help. If not one could be started, the list
      // stays empty and the next such batch tries again.
      if (threads_.empty()) {
        VESK_LOG_DEBUG(kTarget, "starting {} record cipher workers", workers_);
        threads_.reserve(workers_);
        for (size_t i = 0; i < workers_; ++i) {
          auto job = executor_.start([this] { worker_loop(); });
          if (!job) break;  // the caller and the workers it got do the batch
          threads_.push_back(std::move(job));
        }
      }
      Batch** tail = &head_;
      while (*tail != nullptr) tail = &(*tail)->link;
      *tail = &batch;
      batch.queued = true;
    }
    for (size_t i = 0; i < helpers; ++i) work_.notify_one();
  }
  // The caller does not wait for helpers to arrive, so the batch completes even if no worker
  // wakes.
  batch.work(own);
  if (helpers > 0) {
    std::unique_lock lock(mu_);
    // Unlinking comes before the wait, so no new helper can join and the count can only fall.
    unlink_locked(batch);
    batch.helped.wait(lock, [&] { return batch.helpers == 0; });
  }
  return batch.ok.load(std::memory_order_relaxed);
}

}  // namespace vesk_wuq
