// The size-rotated files of one logger:
//   {dir}/{base}_rCURRENT.log  ->  {base}_r00000.log, {base}_r00001.log, ...
// Numbering continues after the highest index already in the folder, and only the newest
// max_count rotated files of this base name stay. Nothing here throws; a failed write drops the
// lines.
//
// By default (the process log) a line is copied into a 64 KiB buffer and written out when the
// buffer is full, on flush, and at once for an error line; once the current file holds more
// than max_size bytes, the next line first moves it aside, and a thread of the writer removes
// the surplus files. Two options serve the command log, whose process may end with _exit after
// any line: `rotate_at_size` moves the file aside right after the write that brings it to
// max_size, and `unbuffered` has every call done when it returns (the line in the file, a
// rotation's surplus files removed).
//
//   RotatingFile f({dir, "1234", 10 << 20, 10});
//   f.write(line.data(), line.size(), /*flush_now=*/false);
//   RotatingFile cmd({dir, "4711", 10 << 20, 20, /*rotate_at_size=*/true, /*unbuffered=*/true});
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vesk_base/base/unique_fd.h"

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
};

class RotatingFile {
 public:
  explicit RotatingFile(FileSpec file_spec)
      : spec_(std::move(file_spec)), in_place_(!spec_.rotate_at_size && !spec_.unbuffered) {}
  // Writes out what is buffered and stops the removal thread.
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
    std::lock_guard lock(mu_);
    if (!make_room(bound)) return true;  // no file: the line is dropped, as write drops it
    char* start = buf_.get() + buffered_;
    const auto n = static_cast<size_t>(fill(start) - start);
    buffered_ += n;
    written_ += n;
    if (flush_now) flush_buffer();
    return true;
  }
  void flush();

  // Blocks until a removal pass that began after the latest rotation has finished, or `limit`
  // has passed; true in the first case. For tests.
  bool wait_for_removal(std::chrono::milliseconds limit);

  std::filesystem::path current_path() const;

 private:
  std::filesystem::path rotated_path(uint32_t index) const;
  int64_t rotated_index(std::string_view name) const;
  std::vector<std::pair<std::string, int64_t>> list_rotated() const;
  void open_current();
  void rotate();
  void flush_buffer() noexcept;
  // Opens or rotates the file as due and leaves room for `n` bytes in the buffer, unless `n`
  // exceeds it; false when there is no file to write to. Called with mu_ held.
  bool make_room(size_t n);
  void remove_surplus();
  void remove_loop();

  const FileSpec spec_;
  const bool in_place_;  // neither option set

  std::mutex mu_;  // guards the file state below
  static constexpr size_t kBufferSize = 64 * 1024;
  vesk_base::UniqueFd fd_;
  std::unique_ptr<char[]> buf_;  // lines not yet written to fd_
  size_t buffered_ = 0;
  uint64_t written_ = 0;
  uint32_t next_index_ = 0;
  bool index_known_ = false;

  std::mutex rm_mu_;  // guards the removal state below
  std::condition_variable rm_cv_;
  uint64_t rotations_ = 0;  // rotations so far
  uint64_t settled_ = 0;    // rotations followed by a finished removal pass
  bool stop_ = false;
  std::thread remover_;
};

}  // namespace vesk_debug
