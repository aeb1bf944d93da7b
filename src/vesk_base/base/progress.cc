/*
 * Turns the byte counts of a transfer into progress lines, redrawn in place on a terminal and
 * appended elsewhere. advance() adds to the count and emits a line once enough time has passed
 * since the last one. finish() or stop() then closes the output by setting ended_, after which
 * nothing more is written. One mutex guards the counters and is held during the write, so lines of
 * one writer cannot interleave.
 */
#include "vesk_base/base/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace vesk_base {

namespace {

class StderrOutput final : public ProgressOutput {
 public:
  StderrOutput() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  bool is_terminal() const override { return terminal_; }
  void write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

 private:
  const bool terminal_;
};

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

ProgressOutput& stderr_progress_output() {
  static StderrOutput* out = new StderrOutput();  // used by writers until the process ends
  return *out;
}

ProgressWriter::ProgressWriter(std::string what, std::optional<uint64_t> total, const Clock& clock,
                               ProgressOutput& out)
    : what_(std::move(what)), total_(total), clock_(clock), out_(out), start_(clock.now()) {}

// After finish() this does nothing, because ended_ is already set.
ProgressWriter::~ProgressWriter() { stop(); }

void ProgressWriter::set_files(size_t done, size_t total) {
  std::lock_guard lock(mu_);
  files_done_ = done;
  files_total_ = total;
}

void ProgressWriter::advance(uint64_t bytes) {
  std::lock_guard lock(mu_);
  // Counted before the ended_ check, so done() stays exact even when no line may follow.
  done_ += bytes;
  if (ended_) return;
  const SteadyTime now = clock_.now();
  const auto every = out_.is_terminal() ? std::chrono::steady_clock::duration(kTerminalEvery)
                                        : std::chrono::steady_clock::duration(kPlainEvery);
  // A plain output waits a full period before its first line: a short transfer writes one.
  const SteadyTime since = last_ ? *last_ : (out_.is_terminal() ? start_ - every : start_);
  // On a terminal the first call measures from one period before start_, so it draws at once.
  if (now - since < every) return;
  // stop() also reads last_ to learn whether any line was shown.
  last_ = now;
  emit_locked(false, {});
}

void ProgressWriter::finish() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  const auto elapsed = clock_.now() - start_;
  // Whole seconds are for display only, so 1.9 s reads "1 s"; the rate below uses the exact
  // elapsed time.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  std::string text = fmt::format("{}: {} in {}", what_, size_text(done_), duration_text(secs));
  if (elapsed >= std::chrono::seconds(1)) {
    text += fmt::format(" ({}/s)", size_text(static_cast<uint64_t>(double(done_) / seconds_of(elapsed))));
  }
  if (files_total_ > 1) text += fmt::format(", {} files", files_total_);
  text += ", done";
  // "\r" goes back to the line start and "\x1b[K" erases what a longer earlier line left behind.
  out_.write(out_.is_terminal() ? "\r" + text + "\x1b[K\n" : text + "\n");
}

void ProgressWriter::stop() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  // Nothing shown yet on a plain output: a failure says enough in its own lines.
  if (!out_.is_terminal() && !last_) return;
  emit_locked(true, ", stopped");
}

uint64_t ProgressWriter::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

// The caller holds mu_, which is not recursive, so calling done() from here would deadlock.
void ProgressWriter::emit_locked(bool last, std::string_view tail) {
  std::string text = line(what_, done_, total_, clock_.now() - start_, files_done_, files_total_);
  text += tail;
  if (out_.is_terminal()) {
    out_.write("\r" + text + "\x1b[K" + (last ? "\n" : ""));
  } else {
    out_.write(text + "\n");
  }
}

std::string ProgressWriter::line(std::string_view what, uint64_t done, std::optional<uint64_t> total,
                                 std::chrono::steady_clock::duration elapsed, size_t files_done,
                                 size_t files_total) {
  std::string text = fmt::format("{}: {}", what, size_text(done));
  if (total) {
    // A total of 0 gives 100 instead of a division by zero, and the cap covers a transfer that
    // runs past its declared total.
    const uint64_t pct = *total == 0 ? 100 : std::min<uint64_t>(100, done * 100 / *total);
    text += fmt::format(" of {} ({}%)", size_text(*total), pct);
  }
  // A rate over less than a second says little; none is shown until then.
  if (elapsed >= std::chrono::seconds(1)) {
    const double rate = double(done) / seconds_of(elapsed);
    text += fmt::format(", {}/s", size_text(static_cast<uint64_t>(rate)));
    // Requiring total above done keeps the unsigned subtraction from wrapping.
    if (total && *total > done && rate > 0) {
      // Rounded up: 69 MiB left at 10 MiB/s is 6.9 s and shows as 7 s.
      const auto left = static_cast<int64_t>(std::ceil(double(*total - done) / rate));
      text += fmt::format(", {} left", duration_text(std::chrono::seconds(left)));
    }
  }
  // Shows the file in progress: 1 done of 3 reads "file 2 of 3", and the cap holds it at 3 once
  // all are done.
  if (files_total > 1) text += fmt::format(", file {} of {}", std::min(files_done + 1, files_total), files_total);
  return text;
}

std::string ProgressWriter::size_text(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = double(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so larger sizes just show a bigger TiB number.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string ProgressWriter::duration_text(std::chrono::seconds s) {
  const int64_t n = s.count();
  if (n < 60) return fmt::format("{} s", n);
  if (n < 3600) return fmt::format("{} min {} s", n / 60, n % 60);
  return fmt::format("{} h {} min", n / 3600, (n % 3600) / 60);
}

}  // namespace vesk_base
