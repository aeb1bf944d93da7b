// RecordCipherPool: a few threads that encrypt a large batch's records beside the thread that
// writes the batch. Every record starts again from the key's vector, so records are
// independent and a batch cut into chunks of whole records encrypts to the same bytes in any
// order, on any number of threads. The caller works through the chunks itself while every
// free worker helps, so it never waits on a worker that wakes late or serves another batch.
//
// One pool serves every connection of the process (the shell's, interface/tcp/stream_io.h):
// its workers, jobs of the executor it is given, start at the first batch that wants them, so
// small writes and idle connections cost no thread. Each worker keeps its own cipher, set up
// again when a batch comes under another key; a cipher is never used by two threads.
//
//   RecordCipherPool pool(RecordCipherPool::workers_for(cores), executor);
//   RecordEncoder enc(key, 2048, &pool);               // large batches go in parallel
//   size_t n = VESK_TRY(enc.encode(buffer, 0, data));  // the serial encoder's bytes
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk_base/base/executor.h"
#include "vesk_base/crypto/aes_cbc.h"
#include "vesk_wuq/types/types.h"

namespace vesk_wuq {

class RecordCipherPool {
 public:
  // The most workers a pool has.
  static constexpr size_t kMaxWorkers = 7;

  // `workers` (at most kMaxWorkers) jobs of `executor`, none started yet. 0: every batch is
  // serial. The executor outlives the pool.
  RecordCipherPool(size_t workers, vesk_base::Executor& executor);
  // Joins the workers; no batch may be under way.
  ~RecordCipherPool();
  RecordCipherPool(const RecordCipherPool&) = delete;
  RecordCipherPool& operator=(const RecordCipherPool&) = delete;

  // A quarter of the cores, at most 3: the writer, the kernel's sending and the receiver's
  // decryption want cores of their own.
  static size_t workers_for(unsigned cores);

  size_t workers() const { return workers_; }
  // 0 until a batch first used the workers, then the workers the executor gave (`workers()`
  // unless it ran short).
  size_t threads_started() const;

  // `data` cut into records of `max_record` bytes (the last one possibly shorter), encrypted
  // into `out`, which holds exactly their record slots. The records go in chunks of `chunk`
  // records, taken one at a time by the calling thread (with `own`) and by every worker that
  // is free to help, so a worker that wakes late or is busy with another batch only helps
  // less. Returns once every chunk is done; false if one did not fill its slots exactly.
  bool encrypt(const AesKey& key, uint16_t max_record, vesk_base::AesCbcCipher& own, ByteSpan data, MutByteSpan out,
               size_t chunk);

 private:
  struct Batch;

  void worker_loop();
  // Under the lock.
  void unlink_locked(Batch& batch);

  const size_t workers_;
  vesk_base::Executor& executor_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  Batch* head_ = nullptr;  // batches with chunks left, oldest first
  bool stop_ = false;
  std::vector<std::unique_ptr<vesk_base::Executor::Job>> threads_;
};

namespace internal {

// `data` cut into records of at most `max_record` bytes, each encrypted into `out` behind its
// 2-byte length. The bytes written; OutOfLimit when `out` cannot hold them.
ZarvyResult<size_t> encrypt_records(vesk_base::AesCbcCipher& cipher, size_t max_record, ByteSpan data, MutByteSpan out);

}  // namespace internal
}  // namespace vesk_wuq
