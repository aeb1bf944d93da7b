// A file written from a task: bytes gather in one bounded buffer and go to the file on the
// runtime's blocking pool whenever it fills, so a download of any size holds at most the
// buffer in memory and the executor's threads never wait on the disk.
//
//   VESK_CO_TRY(auto out, co_await AsyncFileWriter::create(path));
//   VESK_CO_TRY(co_await out->write(chunk));
//   VESK_CO_TRY(co_await out->flush());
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

  // Creates the file, or truncates an existing one (mode 0644 less the umask); creates no
  // folder. Failures are converted I/O errors.
  static Task<ZarvyResult<std::unique_ptr<AsyncFileWriter>>> create(std::filesystem::path path,
                                                                    size_t buffer_size = kDefaultBufferSize);

  Task<ZarvyResult<void>> write(ByteSpan data) override;
  // Writes out the buffer; it does not sync the file to the disk.
  Task<ZarvyResult<void>> flush() override;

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
