// A file written from a task: bytes gather in one bounded buffer and go to the file on the
// runtime's blocking pool whenever it fills, so a download of any size holds at most the
// buffer in memory and the executor's threads never wait on the disk.
//
//   VESK_CO_TRY(auto out, co_await AsyncFileWriter::create(path));
//   VESK_CO_TRY(co_await out->write(chunk));
//   VESK_CO_TRY(co_await out->flush());
//
// A writer never fills its disk: each write to the file first checks that kKeepFree bytes stay
// free behind it and fails OutOfLimit otherwise, so a source that sends without end, or more
// than it declared, stops with an error while the system still has room to work; expect_size
// refuses a declared total that would not leave that room before a byte is written.
//
// The descriptor is close-on-exec. A writer abandoned mid-write (its task cancelled) keeps its
// file open until the write already handed to the pool has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "vesk_client/named_cache_client.h"

namespace vesk_client {

class AsyncFileWriter final : public NamedDataWriter {
 public:
  static constexpr size_t kDefaultBufferSize = size_t(1) << 20;
  // The free space a download leaves on its file system, at the least.
  static constexpr uint64_t kKeepFree = uint64_t(16) << 20;

  // Creates the file, or truncates an existing one (mode 0644 less the umask); creates no
  // folder. Failures are converted I/O errors.
  static Task<ZarvyResult<std::unique_ptr<AsyncFileWriter>>> create(std::filesystem::path path,
                                                                    size_t buffer_size = kDefaultBufferSize);

  Task<ZarvyResult<void>> write(ByteSpan data) override;
  // Writes out the buffer; it does not sync the file to the disk.
  Task<ZarvyResult<void>> flush() override;
  // OutOfLimit "not enough free space ..." when the file's file system lacks room for what is
  // still to come of `total` bytes and kKeepFree beside it.
  Task<ZarvyResult<void>> expect_size(uint64_t total) override;

  // The bytes taken by write so far.
  uint64_t bytes_written() const { return written_; }
  const std::filesystem::path& path() const { return path_; }

  struct State;
  AsyncFileWriter(std::filesystem::path path, std::shared_ptr<State> state)
      : path_(std::move(path)), state_(std::move(state)) {}

 private:
  Task<ZarvyResult<void>> drain();

  std::filesystem::path path_;
  std::shared_ptr<State> state_;
  uint64_t written_ = 0;
};

}  // namespace vesk_client
