// One entry of a pack file as a pack reader hands it out, and the interface every pack reader
// offers (the ZIP reader and the decrypting reader wrapped around it). A pack holds one entry
// per named object or chunk, found by its 32-byte id (object_pack/zip/inner_path.h names it).
//
//   std::unique_ptr<ObjectPackReader> r = ObjectPackFactory::create_reader(path, key);
//   VESK_CO_TRY(co_await r->open());
//   VESK_CO_TRY(auto entry, co_await r->next_data());       // none past the last entry
//   if (entry) VESK_CO_TRY(Bytes bytes, co_await entry->second.data.into_buffer());
//
// Readers are used by one task at a time (every operation takes the reader exclusively) and
// may move between threads between operations.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "vesk_async_h1/io/stream.h"
#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/crypto/aes.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_runtime/task.h"

namespace vesk_backup {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;
using vesk_runtime::Task;

using vesk_base::Bytes;

// An entry's content: its bytes in memory, or a reader that delivers them. The ZIP reader
// gives bytes only.
class ObjectPackInnerFileData {
 public:
  using Stream = std::unique_ptr<vesk_async_h1::AsyncRead>;

  ObjectPackInnerFileData() = default;
  explicit ObjectPackInnerFileData(Bytes bytes) : v_(std::move(bytes)) {}
  explicit ObjectPackInnerFileData(Stream stream) : v_(std::move(stream)) {}

  bool is_buffer() const { return v_.index() == 0; }
  // The bytes of a Buffer (empty for a Stream).
  Bytes* buffer() { return std::get_if<Bytes>(&v_); }

  // Consumes the content: a Buffer as it is, a Stream read to its end. A stream read error is
  // IoError "read stream to buffer failed! <error>" (logged).
  Task<ZarvyResult<Bytes>> into_buffer() &&;

 private:
  std::variant<Bytes, Stream> v_;
};

struct ObjectPackInnerFile {
  ObjectPackInnerFileData data;
  // The record data of the entry's extra-field record (an ArchiveInnerFileMeta message, or its
  // ciphertext before decryption), or none.
  std::optional<Bytes> meta;
};

// Open once, then any number of get_data / next_data / reset, then close (or drop). Breaking
// that order is a programming error. A failed get_data or next_data leaves the reader usable.
class ObjectPackReader {
 public:
  virtual ~ObjectPackReader() = default;
  virtual Task<ZarvyResult<void>> open() = 0;
  virtual Task<ZarvyResult<void>> close() = 0;
  // The entry of `id`, or none when the pack has none.
  virtual Task<ZarvyResult<std::optional<ObjectPackInnerFile>>> get_data(const vesk_base::ObjectId& id) = 0;
  // Moves the walk back to the first entry.
  virtual Task<ZarvyResult<void>> reset() = 0;
  // The next entry in directory order with the id its name gives, or none past the end; a
  // failed entry is passed over by the next call.
  virtual Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectPackInnerFile>>>> next_data() = 0;
};

struct ObjectPackFactory {
  // A reader of the pack file at `path`, not yet opened (no I/O here): the ZIP reader, wrapped
  // in the decrypting reader when `key` is given.
  static std::unique_ptr<ObjectPackReader> create_reader(std::filesystem::path path,
                                                         std::optional<vesk_base::AesKey> key);
};

}  // namespace vesk_backup
