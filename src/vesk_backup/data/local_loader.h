// ArchiveLocalFileLoader: the BackupDataLoader over one archive folder on the local disk. Load
// reads the index, derives and checks the key of an encrypted archive, verifies every pack
// against the index and refuses the archive when one fails, then opens the packs for lookups;
// the serial walks open one pack at a time as they go.
//
//   VESK_CO_TRY(std::shared_ptr<ArchiveLocalFileLoader> loader,
//               co_await ArchiveLocalFileLoader::load(folder, password));   // password optional
//   std::shared_ptr<BackupDataLoader> any = loader;
//
// All state sits behind one asynchronous mutex: operations run one at a time, across their
// awaits; two tasks walking the objects share one walk.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "vesk_backup/crypto/pw.h"
#include "vesk_backup/data/loader.h"

namespace vesk_backup {

namespace data_internal {
struct LocalLoaderState;
}  // namespace data_internal

class ArchiveLocalFileLoader final : public BackupDataLoader {
 public:
  // Failures, each logged, in the order they are checked:
  // - the index's own errors (IoError, InvalidData; archive/index.h);
  // - AES without password: InvalidParam "password required! crypto mode=AES";
  // - AES without en_device_id: InvalidData "password required but en_device_id field is none!";
  // - a wrong password: the key check's error (Unmatch; crypto/crypto.h);
  // - the folder gone or not a directory: NotFound "invalid object archive root dir: <folder>";
  // - a bad data folder name: InvalidData;
  // - a pack that cannot be read at all: "verify object archive but failed! root=..., <error>"
  //   with that error's code;
  // - a pack missing, of the wrong length or hash: Unmatch "verify object archive but some pack
  //   files are invalid! root=<folder>, file=<name>, <its error>";
  // - a pack that does not open as a ZIP archive: the pack reader's error.
  // The password is ignored when the archive is not encrypted.
  static Task<ZarvyResult<std::shared_ptr<ArchiveLocalFileLoader>>> load(std::filesystem::path folder,
                                                                         std::optional<ProtectedPassword> password);

  ~ArchiveLocalFileLoader() override;

  Task<ZarvyResult<ObjectArchiveVerifyResult>> verify() const override;
  Task<ObjectArchiveIndex> index() const override;
  Task<ZarvyResult<nlohmann::ordered_json>> meta() const override;
  Task<void> reset_object() const override;
  Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectArchiveInnerFile>>>> next_object() const override;
  Task<void> reset_chunk() const override;
  Task<ZarvyResult<std::optional<std::pair<vesk_base::ChunkId, ObjectArchiveInnerFile>>>> next_chunk() const override;
  Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> get_object(const vesk_base::ObjectId& id) const override;
  Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> get_chunk(const vesk_base::ChunkId& id) const override;

  const std::filesystem::path& root() const { return root_; }

  explicit ArchiveLocalFileLoader(std::filesystem::path root, std::shared_ptr<data_internal::LocalLoaderState> state);

 private:
  std::filesystem::path root_;
  std::shared_ptr<data_internal::LocalLoaderState> state_;
};

}  // namespace vesk_backup
