#include "vesk_runtime/runtime.h"

#include "vesk_base/base/processors.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"

namespace vesk_runtime {
namespace {

constexpr std::string_view kTarget = "vesk_runtime::runtime";
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// The context of the worker running on this thread; null on every other thread.
thread_local boost::asio::io_context* t_context = nullptr;

// An io_context whose services can be shut down apart from its destruction (see ~Runtime).
class WorkerContext : public boost::asio::io_context {
 public:
  // One thread runs it; other threads still post into it and complete its operations.
  WorkerContext() : boost::asio::io_context(1) {}
  using boost::asio::io_context::shutdown;
};

// One runtime: the workers, each with a context of its own, and, once used, the blocking pool.
// Created on first use; lives until shutdown() (at process end it is simply left running).
// A context per worker keeps a connection's reads, writes and timers on the thread that runs its
// task: a context run by all workers hands each completion from the thread that saw the event
// to another one, which costs more than serving a small request.
class Runtime {
 public:
  explicit Runtime(std::size_t workers) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      auto w = std::make_unique<Worker>();
      w->work.emplace(w->io.get_executor());
      // A context makes its reactor, with the descriptors it needs, for its first socket or
      // timer. Made now: later, a process out of descriptors would fail in whatever first
      // accepted a connection onto this worker.
      { boost::asio::steady_timer make_reactor(w->io); }
      workers_.push_back(std::move(w));
    }
    // Started once every context exists: a worker's first task may ask for another one.
    for (auto& w : workers_) w->thread = std::thread([ctx = &w->io] { run_worker(*ctx); });
    VESK_LOG_DEBUG(kTarget, "executor started with {} workers", workers);
  }

  ~Runtime() {
    // Workers first, so no handler runs while the pool and the contexts go away; then the pool,
    // whose last jobs may still post completions into the (stopped) contexts.
    for (auto& w : workers_) {
      w->work.reset();
      w->io.stop();
    }
    for (auto& w : workers_) w->thread.join();
    if (blocking_made_.load(std::memory_order_acquire)) {
      blocking_->stop();
      blocking_->join();
      blocking_.reset();
    }
    // Shutting a context down destroys its unfinished tasks, whose frames may hold sockets and
    // timers of any other context: every context is shut down before the first one is
    // destroyed. The frames unregister themselves, so the task list must still exist then.
    for (auto& w : workers_) w->io.shutdown();
    workers_.clear();
  }

  Executor next_executor() {
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->io.get_executor();
  }

  void add_task(internal::TaskControl* t) {
    std::lock_guard lock(tasks_mutex_);
    t->prev = nullptr;
    t->next = tasks_;
    if (tasks_ != nullptr) tasks_->prev = t;
    tasks_ = t;
  }

  void remove_task(internal::TaskControl* t) {
    {
      std::lock_guard lock(tasks_mutex_);
      if (t->prev != nullptr) t->prev->next = t->next; else tasks_ = t->next;
      if (t->next != nullptr) t->next->prev = t->prev;
      t->prev = t->next = nullptr;
    }
    tasks_cv_.notify_all();
  }

  // Aborts every running task, including those spawned while the others unwind, and waits
  // until none is left or the grace period is over. Returns how many remain.
  std::size_t abort_all_tasks(std::chrono::steady_clock::duration grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::unique_lock lock(tasks_mutex_);
    for (;;) {
      std::size_t left = 0;
      for (internal::TaskControl* t = tasks_; t != nullptr; t = t->next) {
        t->request_abort();
        ++left;
      }
      if (left == 0) return 0;
      if (tasks_cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        left = 0;
        for (internal::TaskControl* t = tasks_; t != nullptr; t = t->next) ++left;
        return left;
      }
    }
  }
  std::size_t workers() const { return workers_.size(); }

  boost::asio::thread_pool& blocking() {
    std::call_once(blocking_once_, [this] {
      // Blocking jobs (files, unpacking, SQLite) wait on the disk, not the processor: give the
      // pool more threads than there are processors.
      std::size_t n = std::max<std::size_t>(4, 2 * processor_count());
      blocking_.emplace(n);
      blocking_made_.store(true, std::memory_order_release);
      VESK_LOG_DEBUG(kTarget, "blocking pool started with {} threads", n);
    });
    return *blocking_;
  }

  // Ends the blocking pool while the workers still run: jobs not yet started are dropped (the
  // tasks waiting for them are aborted by now), and those running finish, their completions
  // posted into live workers. A job that opens something (a transport stack, say) then registers
  // its closer while the workers can still carry the close.
  void finish_blocking() {
    if (!blocking_made_.load(std::memory_order_acquire)) return;
    blocking_->stop();
    blocking_->join();
  }

 private:
  struct Worker {
    WorkerContext io;
    std::optional<boost::asio::executor_work_guard<Executor>> work;
    std::thread thread;
  };

  static void run_worker(boost::asio::io_context& io) {
    t_context = &io;
    // So that what carries a process's work can be told apart in its thread list.
    (void)pthread_setname_np(pthread_self(), "vesk-worker");
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        // A handler outside any task threw; the worker must survive it.
        VESK_LOG_ERROR(kTarget, "executor handler failed: {}", e.what());
      } catch (...) {
        VESK_LOG_ERROR(kTarget, "executor handler failed with an unknown exception");
      }
    }
    t_context = nullptr;
  }

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  std::mutex tasks_mutex_;
  std::condition_variable tasks_cv_;
  internal::TaskControl* tasks_ = nullptr;  // running spawned tasks
  std::once_flag blocking_once_;
  std::atomic<bool> blocking_made_{false};
  std::optional<boost::asio::thread_pool> blocking_;
};

std::mutex g_mutex;                    // guards creation, shutdown and g_requested_workers
std::atomic<Runtime*> g_runtime{nullptr};
std::size_t g_requested_workers = 0;  // 0: not set

std::size_t worker_threads_from_env();

Runtime& runtime() {
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) return *r;
  std::lock_guard lock(g_mutex);
  if (Runtime* r = g_runtime.load(std::memory_order_relaxed)) return *r;
  std::size_t n = g_requested_workers != 0 ? g_requested_workers : worker_threads_from_env();
  auto* r = new Runtime(n);
  g_runtime.store(r, std::memory_order_release);
  return *r;
}

std::optional<std::size_t> parse_positive(std::string_view text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::size_t processor_count() { return vesk_base::processor_count(); }

std::size_t configured_worker_threads() {
  {
    std::lock_guard lock(g_mutex);
    if (g_requested_workers != 0) return g_requested_workers;
  }
  return worker_threads_from_env();
}

namespace {
std::size_t worker_threads_from_env() {
  std::string name(kWorkerThreadsEnv);
  if (const char* value = std::getenv(name.c_str())) {
    if (std::optional<std::size_t> n = parse_positive(value)) return *n;
    VESK_LOG_WARN(kTarget, "{} is not a positive number: {:?}, using one worker per processor",
                  kWorkerThreadsEnv, std::string_view(value));
  }
  return processor_count();
}
}  // namespace

ZarvyResult<void> set_worker_threads(std::size_t n) {
  if (n == 0) return ZarvyError(ZarvyErrorCode::InvalidParam, "worker count must be positive");
  std::lock_guard lock(g_mutex);
  if (g_runtime.load(std::memory_order_relaxed) != nullptr) {
    return ZarvyError(ZarvyErrorCode::ErrorState, "executor already started");
  }
  g_requested_workers = n;
  return {};
}

Executor executor() {
  // A worker's own context needs no look-up: workers exist only while their runtime does.
  if (t_context != nullptr) return t_context->get_executor();
  return runtime().next_executor();
}

Executor next_executor() { return runtime().next_executor(); }

std::size_t worker_threads() { return runtime().workers(); }

bool on_worker_thread() { return t_context != nullptr; }

namespace {
// The closers registered, oldest first; their own lock, as a closer runs outside g_mutex.
std::mutex g_closers_mutex;
std::vector<std::pair<std::uint64_t, std::function<void()>>> g_closers;
std::uint64_t g_next_closer = 1;
// Set while shutdown runs: what registers a closer then is closed at once instead, since the
// closers may already have run.
bool g_closing = false;

void forget_closer(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(g_closers_mutex);
  std::erase_if(g_closers, [id](const auto& c) { return c.first == id; });
}

}  // namespace

ShutdownCloser close_before_shutdown(std::function<void()> close) {
  {
    std::lock_guard lock(g_closers_mutex);
    if (!g_closing) {
      const std::uint64_t id = g_next_closer++;
      g_closers.emplace_back(id, std::move(close));
      return ShutdownCloser(id);
    }
  }
  close();
  return ShutdownCloser();
}

ShutdownCloser::~ShutdownCloser() { forget_closer(id_); }

ShutdownCloser& ShutdownCloser::operator=(ShutdownCloser&& o) noexcept {
  if (this != &o) {
    forget_closer(id_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

namespace {
// Runs and forgets every closer, newest first: what opened last may stand on what opened first.
void run_closers() {
  for (;;) {
    std::function<void()> close;
    {
      std::lock_guard lock(g_closers_mutex);
      if (g_closers.empty()) return;
      close = std::move(g_closers.back().second);
      g_closers.pop_back();
    }
    close();
  }
}
}  // namespace

void shutdown() {
  if (g_runtime.load(std::memory_order_acquire) != nullptr && on_worker_thread()) {
    vesk_fatal("shutdown called from an executor thread");
  }
  // While the workers still run: a closer may wait for tasks of its own to end.
  {
    std::lock_guard lock(g_closers_mutex);
    g_closing = true;
  }
  run_closers();
  std::lock_guard lock(g_mutex);
  Runtime* r = g_runtime.load(std::memory_order_acquire);
  if (r == nullptr) {
    std::lock_guard closers(g_closers_mutex);
    g_closing = false;
    return;
  }
  if (on_worker_thread()) vesk_fatal("shutdown called from an executor thread");
  // Let tasks unwind through their own cancellation while the workers still run; only what
  // ignores it is destroyed with the context.
  if (std::size_t left = r->abort_all_tasks(kShutdownGrace)) {
    VESK_LOG_WARN(kTarget, "{} tasks did not stop within the shutdown grace period", left);
  }
  // A blocking job still running (a stack being opened) ends while the workers run; whatever it
  // opened was closed at once by its closer.
  r->finish_blocking();
  run_closers();
  // Still published while it is torn down: a handler finishing meanwhile, or the destructor of
  // a task being destroyed, may ask for the executor and must get the dying one, not block on
  // g_mutex or start a new runtime.
  delete r;
  g_runtime.store(nullptr, std::memory_order_release);
  g_requested_workers = 0;
  {
    std::lock_guard closers(g_closers_mutex);
    g_closing = false;
  }
  VESK_LOG_DEBUG(kTarget, "executor stopped");
}

namespace internal {

void TaskControl::request_abort() {
  if (abort_requested.exchange(true)) return;
  // The signal belongs to the task's strand; a task that already ended ignores the emission.
  boost::asio::post(strand, [self = shared_from_this()] {
    self->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void register_task(TaskControl* task) { runtime().add_task(task); }

void unregister_task(TaskControl* task) {
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) r->remove_task(task);
}

boost::asio::any_io_executor new_task_strand(Executor ex) { return ex; }

void post_blocking(std::function<void()> fn) { boost::asio::post(runtime().blocking(), std::move(fn)); }

ZarvyError task_failure(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  VESK_LOG_ERROR(kTarget, "task failed: {}", what);
  return ZarvyError(ZarvyErrorCode::Failed, "task failed: " + what);
}

void check_not_worker(std::string_view what) {
  if (on_worker_thread()) {
    vesk_fatal(std::string(what) + " called on an executor thread");
  }
}

}  // namespace internal
}  // namespace vesk_runtime
