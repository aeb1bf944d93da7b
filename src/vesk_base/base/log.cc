/*
 * Hands records to the one process-wide sink, or to standard error when none is installed. The
 * sink pointer is guarded by a mutex, while writers go through a per-thread copy that is refreshed
 * once the generation counter has moved. Installing, fetching and flushing take the mutex instead.
 * The capturing sink and its scope guard sit on top of the same installation path.
 */
#include "vesk_base/base/log.h"

#include <cstdio>

namespace vesk_base::log {
namespace {

std::mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;  // guarded by g_sink_mu
// Bumped on every set_sink; a thread re-reads g_sink only when it changed, so a record costs
// one acquire load instead of a mutex and two reference-count updates.
std::atomic<uint64_t> g_sink_generation{1};

struct CachedSink {
  uint64_t generation = 0;
  std::shared_ptr<Sink> sink;  // keeps the sink alive while this thread writes to it
};

Sink* cached_sink() {
  thread_local CachedSink c;
  uint64_t g = g_sink_generation.load(std::memory_order_acquire);
  if (c.generation != g) {
    // The generation is read again under the mutex that set_sink holds while bumping it, so sink
    // and number belong together. If g was 2 and another thread installs generation 3 before the
    // lock is taken, both the new sink and 3 are cached.
    std::lock_guard lock(g_sink_mu);
    c.sink = g_sink;
    c.generation = g_sink_generation.load(std::memory_order_relaxed);
  }
  return c.sink.get();
}

std::shared_ptr<Sink> load_sink() {
  std::lock_guard lock(g_sink_mu);
  return g_sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mu);
  // After the swap the parameter holds the replaced sink, which goes back to the caller. Other
  // threads may keep it alive in their caches until they next log.
  std::swap(g_sink, sink);
  g_sink_generation.fetch_add(1, std::memory_order_release);
  return sink;
}

std::shared_ptr<Sink> current_sink() { return load_sink(); }

void flush() noexcept {
  if (auto s = load_sink()) s->flush();
}

namespace internal {

bool sink_enabled(Level level, std::string_view target) noexcept {
  auto* s = cached_sink();
  // Without a sink every target passes, since the standard error fallback has no filter.
  return s ? s->enabled(level, target) : true;
}

void emit(Level level, std::string_view target, std::string_view file, uint32_t line,
          std::string_view message) noexcept {
  auto* s = cached_sink();
  if (s) {
    s->write(Record{level, target, message, file, line});
    return;
  }
  // The views need not end in a NUL, so each is printed with an explicit length.
  std::fprintf(stderr, "[%.*s] [%.*s] %.*s\n", static_cast<int>(level_name(level).size()),
               level_name(level).data(), static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace internal

void CapturingSink::write(const Record& record) noexcept {
  try {
    std::lock_guard lock(mu_);
    // The text is copied because the record only views the caller's buffer, which log_fmt drops
    // after emit returns.
    records_.push_back({record.level, std::string(record.target), std::string(record.message)});
  } catch (...) {
  }
}

std::vector<CapturingSink::Captured> CapturingSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> CapturingSink::messages(Level level, std::string_view target) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (r.level == level && (target.empty() || r.target == target)) out.push_back(r.message);
  }
  return out;
}

void CapturingSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

ScopedCapture::ScopedCapture(Level level)
    : sink_(std::make_shared<CapturingSink>()), previous_level_(max_level()) {
  // The sink goes in before the level changes, so records the new level admits don't reach the
  // previous sink.
  previous_ = set_sink(sink_);
  set_max_level(level);
}

ScopedCapture::~ScopedCapture() {
  set_sink(previous_);
  set_max_level(previous_level_);
}

}  // namespace vesk_base::log
