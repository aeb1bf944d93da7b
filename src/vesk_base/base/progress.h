// The progress of one long transfer as a person at a terminal follows it: on a terminal one line
// redrawn in place (what, bytes done of total, rate, time left, files done of total); on a pipe
// or a file a plain line at most every few seconds and one at the end, so logs stay short.
//
//   vesk_base::ProgressWriter p("fetch qor-daemon.zip", total_bytes);
//   p.advance(n);            // after each write; redraws when it is time
//   p.finish();              // the end line: "... 500.0 MiB in 21 s (23.8 MiB/s), done"
//
// The clock and the output are injected, so tests read the exact lines on a manual clock. A
// writer destroyed without finish() ends its line as stopped, so a later line never lands on
// top of it. One writer serves one task; advance() takes a short mutex only.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_base/base/clock.h"

namespace vesk_base {

// Where progress lines go, and whether it is a terminal (redrawn in place) or not.
class ProgressOutput {
 public:
  virtual ~ProgressOutput() = default;
  virtual bool is_terminal() const = 0;
  virtual void write(std::string_view text) = 0;
};

// Standard error, a terminal when isatty(2) says so. Lives for the whole process.
ProgressOutput& stderr_progress_output();

class ProgressWriter {
 public:
  // Redraws on a terminal are at least this far apart; plain lines at least kPlainEvery.
  static constexpr std::chrono::milliseconds kTerminalEvery{250};
  static constexpr std::chrono::seconds kPlainEvery{5};

  // `total` is the declared byte count when one is known.
  ProgressWriter(std::string what, std::optional<uint64_t> total, const Clock& clock = real_clock(),
                 ProgressOutput& out = stderr_progress_output());
  ~ProgressWriter();
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;

  // Files done of total, shown where there are several.
  void set_files(size_t done, size_t total);
  // Counts `bytes` more done and writes a line when one is due.
  void advance(uint64_t bytes);
  // The end line, once; later calls do nothing.
  void finish();
  // Ends the line as stopped (a failure), once.
  void stop();

  uint64_t done() const;

  // The text of the line for a state; "B", "KiB", "MiB", "GiB" with one decimal.
  static std::string line(std::string_view what, uint64_t done, std::optional<uint64_t> total,
                          std::chrono::steady_clock::duration elapsed, size_t files_done, size_t files_total);
  static std::string size_text(uint64_t bytes);
  static std::string duration_text(std::chrono::seconds s);

 private:
  void emit_locked(bool last, std::string_view tail);

  const std::string what_;
  const std::optional<uint64_t> total_;
  const Clock& clock_;
  ProgressOutput& out_;
  const SteadyTime start_;
  mutable std::mutex mu_;
  uint64_t done_ = 0;
  size_t files_done_ = 0;
  size_t files_total_ = 0;
  std::optional<SteadyTime> last_;
  bool ended_ = false;
};

}  // namespace vesk_base
