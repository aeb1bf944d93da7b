#include "vesk_wuq/stream/tcp/record_pool.h"

#include <algorithm>
#include <array>
#include <optional>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/thread_state.h"
#include "vesk_wuq/stream/tcp/record.h"

namespace vesk_wuq {
namespace {

constexpr const char* kTarget = "vesk_wuq::stream::tcp::record_pool";

bool run_on(vesk_base::AesCbcCipher& cipher, size_t max_record, const RecordCipherPool::Run& run) {
  auto n = internal::encrypt_records(cipher, max_record, run.data, run.out);
  return n && *n == run.out.size();
}

}  // namespace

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

RecordCipherPool::RecordCipherPool(size_t workers) : workers_(std::min(workers, kMaxWorkers)) {}

RecordCipherPool::~RecordCipherPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

RecordCipherPool& RecordCipherPool::shared() {
  // Leaked on purpose: a connection's writer may still encrypt while statics are destroyed.
  static RecordCipherPool* pool = new RecordCipherPool(workers_for(std::thread::hardware_concurrency()));
  return *pool;
}

size_t RecordCipherPool::workers_for(unsigned cores) { return std::min<size_t>(3, cores / 4); }

size_t RecordCipherPool::threads_started() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void RecordCipherPool::start_locked() {
  started_ = true;
  VESK_LOG_DEBUG(kTarget, "starting {} record cipher workers", workers_);
  threads_.reserve(workers_);
  for (size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { worker_loop(); });
}

RecordCipherPool::Task* RecordCipherPool::take_locked(const Group* group) {
  for (Task** link = &head_; *link != nullptr; link = &(*link)->next) {
    Task* t = *link;
    if (group == nullptr || t->group == group) {
      *link = t->next;
      t->next = nullptr;
      return t;
    }
  }
  return nullptr;
}

void RecordCipherPool::finish(Task& task, bool ok) {
  std::lock_guard lock(mu_);
  Group& g = *task.group;
  if (!ok) g.ok = false;
  // The group lives on its caller's stack: it may be gone once `left` reads 0 and the lock
  // is let go, so it is told under the lock.
  if (--g.left == 0) g.done.notify_one();
}

void RecordCipherPool::worker_loop() {
  std::optional<vesk_base::AesCbcCipher> cipher;
  AesKey cipher_key;
  for (;;) {
    Task* task;
    const AesKey* key;
    uint16_t max_record;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return stop_ || head_ != nullptr; });
      if (stop_) break;
      task = take_locked(nullptr);
      key = task->group->key;
      max_record = task->group->max_record;
    }
    if (!cipher || !(cipher_key == *key)) {
      cipher.emplace(*key, vesk_base::AesCbcCipher::Direction::Encrypt);
      cipher_key = *key;
    }
    finish(*task, run_on(*cipher, max_record, *task->run));
  }
  cipher.reset();
  cipher_key = AesKey();
  vesk_base::release_crypto_thread_state();
}

bool RecordCipherPool::encrypt(const AesKey& key, uint16_t max_record, vesk_base::AesCbcCipher& own,
                               std::span<const Run> runs) {
  if (runs.empty()) return true;
  const size_t queued = std::min(runs.size() - 1, workers_);
  if (queued == 0) {
    bool ok = true;
    for (const Run& r : runs) ok = run_on(own, max_record, r) && ok;
    return ok;
  }
  // Runs past what the workers can take at once stay with the caller; the rest are queued.
  std::array<Task, kMaxWorkers> tasks;
  Group group;
  group.key = &key;
  group.max_record = max_record;
  {
    std::lock_guard lock(mu_);
    if (!started_) start_locked();
    Task** tail = &head_;
    while (*tail != nullptr) tail = &(*tail)->next;
    for (size_t i = 0; i < queued; ++i) {
      tasks[i].run = &runs[1 + i];
      tasks[i].group = &group;
      *tail = &tasks[i];
      tail = &tasks[i].next;
    }
    group.left = queued;
  }
  if (queued == 1) {
    work_.notify_one();
  } else {
    work_.notify_all();
  }
  bool ok = run_on(own, max_record, runs[0]);
  for (size_t i = 1 + queued; i < runs.size(); ++i) ok = run_on(own, max_record, runs[i]) && ok;
  // What no worker has started yet, the caller does itself.
  for (;;) {
    Task* t;
    {
      std::lock_guard lock(mu_);
      t = take_locked(&group);
    }
    if (t == nullptr) break;
    finish(*t, run_on(own, max_record, *t->run));
  }
  std::unique_lock lock(mu_);
  group.done.wait(lock, [&] { return group.left == 0; });
  return ok && group.ok;
}

}  // namespace vesk_wuq
