// The size-rotated files of one logger:
//   {dir}/{base}_rCURRENT.log  ->  {base}_r00000.log, {base}_r00001.log, ...
// Numbering continues after the highest index already in the folder, and only the newest
// max_count rotated files of this base name stay, by their number. Nothing here throws.
//
// By default (the process log) a line is copied into a 64 KiB buffer and written out when the
// buffer is full, on flush, at once for an error line, and at the latest about a second after
// it was taken; once the current file holds more than max_size bytes, the next line first
// moves it aside, and a thread of the writer removes the surplus files and writes out what
// waits. Two options serve the command log, whose process may end with _exit after any line:
// `rotate_at_size` moves the file aside right after the write that brings it to max_size, and
// `unbuffered` has every call done when it returns (the line in the file, a rotation's surplus
// files removed).
//
// A full disk: a write cut short is cut back to its last whole line, only what reached the
// file counts towards its size (so no empty file is moved aside), and the lines that could not
// be written are counted; the next write that succeeds is preceded by one line saying how many
// were lost, when the writer was given a way to say it (`lost_notice`).
//
//   RotatingFile f({dir, "1234", 10 << 20, 10});
//   f.write(line.data(), line.size(), /*flush_now=*/false);
//   RotatingFile cmd({dir, "4711", 10 << 20, 20, /*rotate_at_size=*/true, /*unbuffered=*/true});
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vesk_base/base/unique_fd.h"
#include "vesk_debug/thread_id.h"

namespace vesk_debug {

// Creates `dir` with its missing parents, each new folder open to its owner alone (0700): logs
// may hold what other local users must not read. Folders already there keep their mode.
// False, with `ec` set, when one cannot be made or `dir` is not a folder.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);

// The mode of every log file the process creates.
inline constexpr unsigned kLogFileMode = 0600;

struct FileSpec {
  std::filesystem::path dir;
  std::string base;
  uint64_t max_size;
  uint32_t max_count;
  // The write that brings the current file to max_size moves it aside, instead of the next
  // line after it holds more.
  bool rotate_at_size = false;
  // Every line written with its own call, and a rotation's surplus removed before it returns.
  bool unbuffered = false;
  // The whole line (newline included) that reports `lost` lines that did not reach the file.
  std::function<std::string(uint64_t lost, int err)> lost_notice = {};
};

// Writes out what every buffered log file of the process holds, for a process that is about
// to end on a fatal signal: only async-signal-safe calls on the file, a file whose lock this
// thread holds (it was interrupted inside a write) is left alone, and a lock held by another
// thread is waited for a short while only.
void flush_log_files_at_crash() noexcept;

// At a process's start: of the log files in `dir` of other processes (named <pid>_r... or
// <name>_<pid>_r..., see RotatingFile), the sets of the `keep_sets` processes whose files were
// written last stay, and the files of older sets are removed. The set of a process still
// running (its pid alive, or its current file locked by its writer) is never touched, nor is
// `own_pid`'s, nor any file of another name.
void remove_earlier_process_logs(const std::filesystem::path& dir, int64_t own_pid, size_t keep_sets);

class RotatingFile {
 public:
  explicit RotatingFile(FileSpec file_spec);
  // Writes out what is buffered and stops the background thread.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens the current file on the first line. Thread-safe; lines keep the order of the calls.
  void write(const char* p, size_t n, bool flush_now);
  // The same for a line built straight into the buffer, which saves a copy of every line:
  // `fill(char* out)` writes at most `bound` bytes and gives the end of what it wrote. False,
  // with nothing done, for a bound beyond the buffer or a writer with either option: the caller
  // then builds the line and calls write.
  template <class Fill>
  bool write_in_place(size_t bound, bool flush_now, Fill&& fill) {
    if (bound > kBufferSize || !in_place_) return false;
    if (reentered()) return true;
    Hold hold(*this);
    if (!make_room(bound)) {  // no file: the line is dropped, as write drops it
      ++lost_;
      return true;
    }
    const bool was_empty = buffered_ == 0;
    char* start = buf_.get() + buffered_;
    buffered_ += static_cast<size_t>(fill(start) - start);
    taken(was_empty, flush_now);
    return true;
  }
  void flush();
  // See flush_log_files_at_crash.
  void flush_at_crash() noexcept;

  // Blocks until a removal pass that began after the latest rotation has finished, or `limit`
  // has passed; true in the first case. For tests.
  bool wait_for_removal(std::chrono::milliseconds limit);

  std::filesystem::path current_path() const;

  // How long a taken line may wait in the buffer.
  static constexpr std::chrono::seconds kMaxWait{1};

 private:
  // mu_ held, with the holding thread's number kept: a fatal signal handled on the thread
  // that holds it must neither wait for the lock nor read the half-updated buffer.
  class Hold {
   public:
    explicit Hold(RotatingFile& f) : f_(f) {
      f_.mu_.lock();
      f_.holder_.store(current_thread_number(), std::memory_order_relaxed);
    }
    ~Hold() {
      f_.holder_.store(0, std::memory_order_relaxed);
      f_.mu_.unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    RotatingFile& f_;
  };
  // Whether the calling thread already holds mu_ (a signal handler that logs): the line is
  // then dropped instead of the thread waiting for itself.
  bool reentered() const noexcept {
    return holder_.load(std::memory_order_relaxed) == current_thread_number();
  }

  std::filesystem::path rotated_path(uint32_t index) const;
  int64_t rotated_index(std::string_view name) const;
  std::vector<std::pair<std::string, int64_t>> list_rotated() const;
  void open_current();
  void rotate();
  // Writes out the buffered lines (at a crash without the lost-line notice, whose formatting
  // is not safe there). Called with mu_ held.
  void flush_buffer(bool at_crash = false) noexcept;
  // Appends whole lines to the file, after the lost-line notice when lines were lost and it
  // can be said. Called with mu_ held.
  void put(const char* p, size_t n, bool at_crash) noexcept;
  // Appends whole lines; a write cut short is cut back to its last whole line. The number of
  // lines that did not reach the file.
  uint64_t append(const char* p, size_t n) noexcept;
  // Opens or rotates the file as due and leaves room for `n` bytes in the buffer, unless `n`
  // exceeds it; false when there is no file to write to. Called with mu_ held.
  bool make_room(size_t n);
  // After a line went into the buffer: writes it out when asked, or has the background thread
  // do so within kMaxWait. Called with mu_ held.
  void taken(bool was_empty, bool flush_now);
  void arm_flush();
  void remove_surplus();
  void background_loop();

  const FileSpec spec_;
  const bool in_place_;  // neither option set

  std::mutex mu_;  // guards the file state below
  std::atomic<uint64_t> holder_{0};  // number of the thread holding mu_, 0 for none
  static constexpr size_t kBufferSize = 64 * 1024;
  vesk_base::UniqueFd fd_;
  std::unique_ptr<char[]> buf_;  // lines not yet written to fd_
  size_t buffered_ = 0;
  uint64_t file_bytes_ = 0;  // what the current file holds: only bytes that reached it
  uint64_t lost_ = 0;        // lines that did not reach a file since the last notice
  int lost_errno_ = 0;       // why the latest of them did not
  uint32_t next_index_ = 0;
  bool index_known_ = false;

  std::mutex rm_mu_;  // guards the background thread's state below
  std::condition_variable rm_cv_;
  uint64_t rotations_ = 0;  // rotations so far
  uint64_t settled_ = 0;    // rotations followed by a finished removal pass
  std::atomic<bool> flush_armed_{false};  // buffered lines wait for flush_due_
  std::chrono::steady_clock::time_point flush_due_{};
  bool stop_ = false;
  std::thread background_;
};

}  // namespace vesk_debug
