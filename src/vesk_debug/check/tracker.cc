#include "vesk_debug/check/tracker.h"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_debug/time_format.h"

namespace vesk_debug {

std::string_view timeout_tracker_category_text(TimeoutTrackerCategory c) {
  switch (c) {
    case TimeoutTrackerCategory::EnterLock: return "enter_lock";
    case TimeoutTrackerCategory::Lock: return "lock";
    case TimeoutTrackerCategory::Scope: return "scope";
  }
  return "unknown";
}

namespace internal {

// One fast entry. Only the thread that owns the block arms it; any thread may free it; the
// timer thread moves it from armed to fired. State: 0 free, odd armed, even non-zero fired
// (the generation in the upper bits keeps every arming distinct).
// Invariant: the data fields change only while the state is free.
struct TrackerSlot {
  std::atomic<uint64_t> state{0};
  std::atomic<int64_t> start_ns{0};
  std::atomic<int64_t> due_ns{0};
  std::atomic<int64_t> limit_ns{0};
  std::atomic<uint8_t> category{0};
};

}  // namespace internal

namespace {

using internal::TrackerSlot;
constexpr std::string_view kTarget = "vesk_debug::check::tracker";
constexpr int kSlotsPerThread = 16;
// How late a fast entry may be seen after its due time.
constexpr int64_t kScanPeriodNs = 200'000'000;

int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The lock time stamp: a coarse clock read costs a fraction of a precise one.
int64_t coarse_realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct SlotBlock {
  TrackerSlot slots[kSlotsPerThread];
  uint64_t next_generation = 1;  // owner thread only
};

void log_overrun(TimeoutTrackerCategory category, const std::string& name, int64_t limit_ns) {
  if (vesk_base::log::max_level() == vesk_base::log::Level::Off) return;
  VESK_LOG_ERROR(kTarget, "tracker during extend limit: categroy={}, name={}, dur={}",
                 timeout_tracker_category_text(category), name,
                 iso8601_duration(std::chrono::nanoseconds(limit_ns)));
}

class Timer {
 public:
  static Timer& instance() {
    static Timer* t = new Timer();  // runs until the process ends
    return *t;
  }

  // General entries: any name, any limit.
  uint64_t schedule(TimeoutTrackerCategory category, std::string name, int64_t due_ns,
                    int64_t limit_ns) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(id, Entry{category, std::move(name), due_ns, limit_ns});
    queue_.emplace(due_ns, id);
    if (queue_.begin()->second == id) cv_.notify_one();
    return id;
  }

  void cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    queue_.erase({it->second.due_ns, id});
    entries_.erase(it);
  }

  SlotBlock* thread_block() {
    thread_local BlockLease lease;
    if (!lease.block) lease.block = acquire_block();
    return lease.block;
  }

 private:
  struct Entry {
    TimeoutTrackerCategory category;
    std::string name;
    int64_t due_ns;
    int64_t limit_ns;
  };

  // A thread's block goes back to the pool when the thread ends; blocks are never freed, so
  // a tracker that outlives its thread still points at valid memory.
  struct BlockLease {
    SlotBlock* block = nullptr;
    ~BlockLease() {
      if (block) Timer::instance().release_block(block);
    }
  };

  Timer() {
    if (vesk_base::log::enabled(vesk_base::log::Level::Warn)) {
      VESK_LOG_WARN(kTarget, "tracker timer manager launched...");
    }
    std::thread([this] { run(); }).detach();
  }

  SlotBlock* acquire_block() {
    std::lock_guard lock(blocks_mu_);
    if (!free_blocks_.empty()) {
      auto* b = free_blocks_.back();
      free_blocks_.pop_back();
      return b;
    }
    blocks_.push_back(std::make_unique<SlotBlock>());
    return blocks_.back().get();
  }

  void release_block(SlotBlock* b) {
    std::lock_guard lock(blocks_mu_);
    free_blocks_.push_back(b);
  }

  // Fires the due fast entries; returns the earliest due time of those still armed.
  int64_t scan_slots(int64_t now) {
    int64_t earliest = INT64_MAX;
    std::vector<SlotBlock*> blocks;
    {
      std::lock_guard lock(blocks_mu_);
      blocks.reserve(blocks_.size());
      for (auto& b : blocks_) blocks.push_back(b.get());
    }
    for (auto* b : blocks) {
      for (auto& s : b->slots) {
        uint64_t st = s.state.load(std::memory_order_acquire);
        if ((st & 1) == 0) continue;
        int64_t start = s.start_ns.load(std::memory_order_relaxed);
        int64_t due = s.due_ns.load(std::memory_order_relaxed);
        int64_t limit = s.limit_ns.load(std::memory_order_relaxed);
        auto category = static_cast<TimeoutTrackerCategory>(s.category.load(std::memory_order_relaxed));
        std::atomic_thread_fence(std::memory_order_acquire);
        if (due > now) {
          if (s.state.load(std::memory_order_relaxed) == st && due < earliest) earliest = due;
          continue;
        }
        // Claim it; a failed claim means it was freed (or re-armed) meanwhile.
        if (!s.state.compare_exchange_strong(st, st + 1, std::memory_order_acq_rel)) continue;
        log_overrun(category, rfc3339_local(start), limit);
      }
    }
    return earliest;
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      int64_t now = realtime_ns();
      while (!queue_.empty() && queue_.begin()->first <= now) {
        uint64_t id = queue_.begin()->second;
        queue_.erase(queue_.begin());
        auto node = entries_.extract(id);
        lock.unlock();
        if (node) log_overrun(node.mapped().category, node.mapped().name, node.mapped().limit_ns);
        lock.lock();
      }
      lock.unlock();
      int64_t next = std::min(scan_slots(now), now + kScanPeriodNs);
      lock.lock();
      if (!queue_.empty()) next = std::min(next, queue_.begin()->first);
      int64_t wait = next - realtime_ns();
      if (wait > 0) cv_.wait_for(lock, std::chrono::nanoseconds(wait));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> entries_;
  std::set<std::pair<int64_t, uint64_t>> queue_;
  uint64_t next_id_ = 1;

  std::mutex blocks_mu_;
  std::vector<std::unique_ptr<SlotBlock>> blocks_;
  std::vector<SlotBlock*> free_blocks_;
};

int64_t checked_due(int64_t now, std::chrono::nanoseconds limit) {
  int64_t l = limit.count();
  if (l < 0 || now > INT64_MAX - l) vesk_fatal("timeout tracker limit out of range");
  return now + l;
}

}  // namespace

TimeoutTracker::TimeoutTracker(TimeoutTrackerCategory category, std::string name,
                               std::chrono::nanoseconds limit)
    : category_(category), name_(std::make_unique<std::string>(std::move(name))) {
  int64_t due = checked_due(realtime_ns(), limit);
  entry_id_ = Timer::instance().schedule(category, *name_, due, limit.count());
}

TimeoutTracker TimeoutTracker::new_scope(std::string_view name, std::chrono::nanoseconds limit) {
  return TimeoutTracker(TimeoutTrackerCategory::Scope, std::string(name), limit);
}

TimeoutTracker TimeoutTracker::named_by_start_time(TimeoutTrackerCategory category,
                                                   std::chrono::nanoseconds limit) {
  TimeoutTracker t;
  t.category_ = category;
  t.start_ns_ = coarse_realtime_ns();
  int64_t due = checked_due(t.start_ns_, limit);
  auto& timer = Timer::instance();
  SlotBlock* block = timer.thread_block();
  for (auto& s : block->slots) {
    if (s.state.load(std::memory_order_relaxed) != 0) continue;
    std::atomic_thread_fence(std::memory_order_release);
    s.start_ns.store(t.start_ns_, std::memory_order_relaxed);
    s.due_ns.store(due, std::memory_order_relaxed);
    s.limit_ns.store(limit.count(), std::memory_order_relaxed);
    s.category.store(static_cast<uint8_t>(category), std::memory_order_relaxed);
    uint64_t armed = (block->next_generation++ << 1) | 1;
    s.state.store(armed, std::memory_order_release);
    t.slot_ = &s;
    t.slot_state_ = armed;
    return t;
  }
  // Deeply nested holds: fall back to a general entry.
  t.name_ = std::make_unique<std::string>(rfc3339_local(t.start_ns_));
  t.entry_id_ = timer.schedule(category, *t.name_, due, limit.count());
  return t;
}

TimeoutTracker::TimeoutTracker(TimeoutTracker&& o) noexcept
    : category_(o.category_),
      name_(std::move(o.name_)),
      start_ns_(o.start_ns_),
      slot_(o.slot_),
      slot_state_(o.slot_state_),
      entry_id_(o.entry_id_) {
  o.slot_ = nullptr;
  o.entry_id_ = 0;
}

TimeoutTracker& TimeoutTracker::operator=(TimeoutTracker&& o) noexcept {
  if (this != &o) {
    cancel();
    category_ = o.category_;
    name_ = std::move(o.name_);
    start_ns_ = o.start_ns_;
    slot_ = o.slot_;
    slot_state_ = o.slot_state_;
    entry_id_ = o.entry_id_;
    o.slot_ = nullptr;
    o.entry_id_ = 0;
  }
  return *this;
}

TimeoutTracker::~TimeoutTracker() { cancel(); }

void TimeoutTracker::cancel() noexcept {
  if (slot_) {
    slot_->state.store(0, std::memory_order_relaxed);
    slot_ = nullptr;
  }
  if (entry_id_) {
    try {
      Timer::instance().cancel(entry_id_);
    } catch (...) {
    }
    entry_id_ = 0;
  }
}

std::string TimeoutTracker::name() const {
  if (name_) return *name_;
  return rfc3339_local(start_ns_);
}

}  // namespace vesk_debug
