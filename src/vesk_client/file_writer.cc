/*
 * Gathers written bytes in a fixed buffer and passes it to blocking-pool jobs that do the file
 * work. write drains the buffer each time it fills, and flush drains what is left; destroying a
 * writer only closes the descriptor, so unflushed bytes are lost. The coroutine and the job share
 * State without a lock: the coroutine waits for the job before touching the buffer again, so calls
 * on one writer must not overlap.
 */
#include "vesk_client/file_writer.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/runtime.h"

namespace vesk_client {

using vesk_base::ZarvyError;

// Owned jointly by the writer and any write running on the blocking pool.
struct AsyncFileWriter::State {
  int fd = -1;
  std::vector<uint8_t> buf;
  // Bytes waiting at the front of buf; buf itself keeps its size, which serves as the capacity.
  size_t len = 0;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Writes all of [data, data + n); 0 or the errno of the failure.
int write_fully(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // A write may be short: if 1000 of 4096 bytes go out, the next pass starts 1000 further on
    // with 3096 left.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Zero sets no errno and makes no progress, so it becomes an error instead of an endless loop.
    if (w == 0) return EIO;
    data += w;
    n -= size_t(w);
  }
  return 0;
}

// The bytes an unprivileged writer may still put on the descriptor's file system; nullopt when
// the system cannot tell (then nothing is refused on its account).
std::optional<uint64_t> free_bytes(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize: 1000 units of 4096 give 4096000 bytes.
  return uint64_t{st.f_bavail} * st.f_frsize;
}

// An empty text when `more` bytes fit with kKeepFree to spare, else why not.
std::string room_for(int fd, uint64_t more, const std::filesystem::path& path) {
  const std::optional<uint64_t> free = free_bytes(fd);
  // The first comparison keeps the unsigned subtraction from wrapping. With 20 MiB free, up to 4
  // MiB fit; with 10 MiB free, even 0 bytes are refused.
  if (!free || (*free >= AsyncFileWriter::kKeepFree && *free - AsyncFileWriter::kKeepFree >= more)) return {};
  return "not enough free space for " + path.string() + ": " + std::to_string(more) + " bytes to write, " +
         std::to_string(*free) + " free, " + std::to_string(AsyncFileWriter::kKeepFree) + " to keep free";
}

}  // namespace

Task<ZarvyResult<std::unique_ptr<AsyncFileWriter>>> AsyncFileWriter::create(std::filesystem::path path,
                                                                           size_t buffer_size) {
  auto open_job = [p = path]() -> int {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // errno belongs to the pool thread, so it travels back as a negative result.
    return fd >= 0 ? fd : -errno;
  };
  int fd = co_await vesk_runtime::spawn_blocking(std::move(open_job));
  if (fd < 0) co_return vesk_base::error_from_errno(-fd);
  auto state = std::make_shared<State>();
  state->fd = fd;
  // The minimum also covers a buffer_size of 0, with which write could never advance.
  state->buf.resize(std::max<size_t>(buffer_size, 4096));
  co_return std::make_unique<AsyncFileWriter>(std::move(path), std::move(state));
}

Task<ZarvyResult<void>> AsyncFileWriter::drain() {
  if (state_->len == 0) co_return ZarvyResult<void>{};
  struct Outcome {
    int err = 0;
    std::string no_room;
  };
  // Holds its own copies of the state pointer and path, so it can outlast the writer.
  auto job = [s = state_, path = path_]() -> Outcome {
    Outcome out;
    out.no_room = room_for(s->fd, s->len, path);
    if (out.no_room.empty()) out.err = write_fully(s->fd, s->buf.data(), s->len);
    // Emptied after a failure too: those bytes are not retried, and a later drain will not report
    // them, so the first error must end the download.
    s->len = 0;
    return out;
  };
  Outcome out = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (!out.no_room.empty()) co_return ZarvyError(vesk_base::ZarvyErrorCode::OutOfLimit, std::move(out.no_room));
  if (out.err != 0) co_return vesk_base::error_from_errno(out.err);
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<void>> AsyncFileWriter::expect_size(uint64_t total) {
  // Yields 0 instead of wrapping when the total is already reached; a total of 100 with 30 written
  // leaves 70.
  const uint64_t more = total > written_ ? total - written_ : 0;
  auto job = [s = state_, path = path_, more] { return room_for(s->fd, more, path); };
  std::string no_room = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (!no_room.empty()) co_return ZarvyError(vesk_base::ZarvyErrorCode::OutOfLimit, std::move(no_room));
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<void>> AsyncFileWriter::write(ByteSpan data) {
  while (!data.empty()) {
    State& s = *state_;
    // With 4000 of 4096 bytes held and 200 arriving, 96 are copied, the buffer is drained, and 104
    // stay buffered.
    size_t n = std::min(data.size(), s.buf.size() - s.len);
    std::memcpy(s.buf.data() + s.len, data.data(), n);
    s.len += n;
    written_ += n;
    data = data.subspan(n);
    if (s.len == s.buf.size()) VESK_CO_TRY(co_await drain());
  }
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<void>> AsyncFileWriter::flush() { return drain(); }

}  // namespace vesk_client
