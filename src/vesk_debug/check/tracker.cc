#include "vesk_debug/check/tracker.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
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

namespace check_internal {

// Walks the registered hold watches; only the timer thread, under the registry lock.
struct HoldScan {
  struct Overrun {
    int64_t start_ns;
    int64_t limit_ns;
  };
  // Collects the holds past their limit into `out`; returns the earliest due time of the rest.
  static int64_t scan(HoldWatch* head, int64_t now, std::vector<Overrun>& out) {
    int64_t earliest = INT64_MAX;
    for (HoldWatch* w = head; w; w = w->next_) {
      uint64_t s = w->seq_.load(std::memory_order_acquire);
      if ((s & 1) == 0) continue;
      int64_t limit = w->limit_ns_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (w->seq_.load(std::memory_order_relaxed) != s) continue;  // released meanwhile
      if (w->seen_seq_ != s) {
        // First sight of this hold: it began at most one scan period ago.
        w->seen_seq_ = s;
        w->seen_ns_ = now;
        w->fired_ = false;
      }
      if (w->fired_) continue;
      if (now - w->seen_ns_ >= limit) {
        w->fired_ = true;
        out.push_back({w->seen_ns_, limit});
      } else {
        int64_t due = limit > INT64_MAX - w->seen_ns_ ? INT64_MAX : w->seen_ns_ + limit;
        earliest = std::min(earliest, due);
      }
    }
    return earliest;
  }
};

std::atomic<bool> HoldWatch::timer_started_{false};

}  // namespace check_internal

namespace {

using check_internal::HoldWatch;
constexpr std::string_view kTarget = "vesk_debug::check::tracker";
// How late a hold is first seen, and so how late its line may come.
constexpr int64_t kScanPeriodNs = 200'000'000;

int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void log_overrun(TimeoutTrackerCategory category, const std::string& name, int64_t limit_ns) {
  if (vesk_base::log::max_level() == vesk_base::log::Level::Off) return;
  VESK_LOG_ERROR(kTarget, "tracker during extend limit: categroy={}, name={}, dur={}",
                 timeout_tracker_category_text(category), name,
                 iso8601_duration(std::chrono::nanoseconds(limit_ns)));
}

// The registered hold watches: an intrusive list, so registering allocates nothing.
struct HoldRegistry {
  std::mutex mu;
  HoldWatch* head = nullptr;  // guarded by mu
};

HoldRegistry& registry() {
  static HoldRegistry* r = new HoldRegistry();  // outlives every static mutex
  return *r;
}

class Timer {
 public:
  static Timer& instance() {
    static Timer* t = new Timer();  // runs until the process ends
    return *t;
  }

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

 private:
  struct Entry {
    TimeoutTrackerCategory category;
    std::string name;
    int64_t due_ns;
    int64_t limit_ns;
  };

  Timer() {
    if (vesk_base::log::enabled(vesk_base::log::Level::Warn)) {
      VESK_LOG_WARN(kTarget, "tracker timer manager launched...");
    }
    std::thread([this] { run(); }).detach();
  }

  // Logs the holds past their limit; returns the earliest due time of those still watched.
  int64_t scan_holds(int64_t now) {
    overruns_.clear();
    int64_t earliest;
    {
      auto& r = registry();
      std::lock_guard lock(r.mu);
      earliest = check_internal::HoldScan::scan(r.head, now, overruns_);
    }
    for (const auto& o : overruns_) {
      log_overrun(TimeoutTrackerCategory::Lock, rfc3339_local(o.start_ns), o.limit_ns);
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
      int64_t next = std::min(scan_holds(now), now + kScanPeriodNs);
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
  std::vector<check_internal::HoldScan::Overrun> overruns_;  // timer thread only
};

int64_t checked_due(int64_t now, std::chrono::nanoseconds limit) {
  int64_t l = limit.count();
  if (l < 0 || now > INT64_MAX - l) vesk_fatal("timeout tracker limit out of range");
  return now + l;
}

}  // namespace

namespace check_internal {

HoldWatch::HoldWatch() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  next_ = r.head;
  if (next_) next_->prev_ = this;
  r.head = this;
}

HoldWatch::~HoldWatch() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (prev_) {
    prev_->next_ = next_;
  } else {
    r.head = next_;
  }
  if (next_) next_->prev_ = prev_;
}

void HoldWatch::start_timer() noexcept {
  Timer::instance();
  timer_started_.store(true, std::memory_order_relaxed);
}

}  // namespace check_internal

TimeoutTracker::TimeoutTracker(TimeoutTrackerCategory category, std::string name,
                               std::chrono::nanoseconds limit)
    : category_(category), name_(std::make_unique<std::string>(std::move(name))) {
  int64_t due = checked_due(realtime_ns(), limit);
  entry_id_ = Timer::instance().schedule(category, *name_, due, limit.count());
}

TimeoutTracker TimeoutTracker::new_scope(std::string_view name, std::chrono::nanoseconds limit) {
  return TimeoutTracker(TimeoutTrackerCategory::Scope, std::string(name), limit);
}

TimeoutTracker::TimeoutTracker(TimeoutTracker&& o) noexcept
    : category_(o.category_), name_(std::move(o.name_)), entry_id_(std::exchange(o.entry_id_, 0)) {}

TimeoutTracker& TimeoutTracker::operator=(TimeoutTracker&& o) noexcept {
  if (this != &o) {
    cancel();
    category_ = o.category_;
    name_ = std::move(o.name_);
    entry_id_ = std::exchange(o.entry_id_, 0);
  }
  return *this;
}

TimeoutTracker::~TimeoutTracker() { cancel(); }

void TimeoutTracker::cancel() noexcept {
  if (entry_id_) {
    try {
      Timer::instance().cancel(entry_id_);
    } catch (...) {
    }
    entry_id_ = 0;
  }
}

const std::string& TimeoutTracker::name() const {
  static const std::string empty;
  return name_ ? *name_ : empty;
}

}  // namespace vesk_debug
