// ZipObjectPackReader: the pack reader over one ZIP pack file. Entries are named by their ids
// (inner_path.h), carry their metadata record in the central extra field, and are read whole
// into memory on the blocking pool.
//
//   ZipObjectPackReader r("/archive/data/o0.zip");
//   VESK_CO_TRY(co_await r.open());
//   VESK_CO_TRY(auto hit, co_await r.get_data(id));          // by name
//   VESK_CO_TRY(auto next, co_await r.next_data());          // by directory index
//
// Memory: an entry's buffer is taken only once the ZIP reader's limits (entry count, total
// size, compression ratio) accepted it, grows with the bytes actually produced, and reading
// stops at the declared size (one byte more or less fails). An entry named by a chunk id must
// declare exactly the chunk's length, so a pack never makes the reader hold more than its ids
// promise.
#pragma once

#include <filesystem>
#include <memory>

#include <deque>

#include "vesk_backup/object_pack/pack.h"
#include "vesk_util/zip/zip_archive.h"

namespace vesk_backup {

class ZipObjectPackReader final : public ObjectPackReader {
 public:
  // `encrypted`: the entries hold AES ciphertext, so a chunk entry declares its length padded
  // to whole blocks (the decrypting reader checks the plain length).
  explicit ZipObjectPackReader(std::filesystem::path path, bool encrypted = false, vesk_util::ZipLimits limits = {})
      : path_(std::move(path)), limits_(limits), encrypted_(encrypted) {}
  ~ZipObjectPackReader() override;

  // Cannot be opened: IoError "open zip file failed! file=<path>, <error>"; not a readable ZIP
  // archive: InvalidData with the same text form.
  Task<ZarvyResult<void>> open() override;
  Task<ZarvyResult<void>> close() override;
  Task<ZarvyResult<std::optional<ObjectPackInnerFile>>> get_data(const vesk_base::ObjectId& id) override;
  Task<ZarvyResult<void>> reset() override;
  Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectPackInnerFile>>>> next_data() override;

  // The entry's bytes and metadata (synchronous; on the caller's thread). A read failure is
  // IoError "read zip file failed! file=<name>, <error>"; a chunk entry of another size than its
  // id's: InvalidData "read zip file but chunk length unmatch! file=<name>, len=<size>, chunk_len=<n>".
  static ZarvyResult<ObjectPackInnerFile> zip_file_to_reader(const vesk_util::ZipArchive& zip, size_t index,
                                                             const vesk_base::ObjectId& id, bool encrypted);
  // The metadata record of an extra field, or none (a bad field is logged, never an error).
  static std::optional<Bytes> extra_to_meta(std::string_view extra);

  // An open pack's archive in memory (tests and fuzzing): no file involved.
  static std::unique_ptr<ZipObjectPackReader> from_archive(vesk_util::ZipArchive zip, bool encrypted = false);

 private:
  std::filesystem::path path_;
  vesk_util::ZipLimits limits_;
  // Shared with the blocking job that reads it, which may outlive an aborted operation.
  std::shared_ptr<const vesk_util::ZipArchive> archive_;
  bool encrypted_ = false;
  size_t next_index_ = 0;
  // Entries read with the one asked for, handed out by the next calls in archive order.
  std::deque<ZarvyResult<std::pair<vesk_base::ObjectId, ObjectPackInnerFile>>> ahead_;
};

}  // namespace vesk_backup
