// The one BlobStorage: the object whose id text is T (n characters) lives in
// <root>/<T[n-2..n)>/<T[n-4..n-2)>/<T>, holding exactly its encoded bytes.
//
//   FileBlobStorage store("/vesk/data/named-object-cache/objects");
//   auto p = store.get_full_path_sync(id, false);
//
// Writes go to a temporary file beside the target, are synced to disk and renamed over it, so
// a crash or a full disk leaves the previous copy whole.
#pragma once

#include "vesk_noc/blob/blob.h"

namespace vesk_noc {

class FileBlobStorage final : public BlobStorage {
 public:
  explicit FileBlobStorage(std::filesystem::path root) : root_(std::move(root)) {}

  Task<ZarvyResult<void>> put_object(NONObjectInfo object) override;
  Task<ZarvyResult<std::optional<NONObjectInfo>>> get_object(const ObjectId& id) override;
  Task<ZarvyResult<BlobStorageDeleteResult>> delete_object(const ObjectId& id, uint32_t flags) override;
  Task<ZarvyResult<bool>> exists_object(const ObjectId& id) override;
  Task<ZarvyResult<BlobStorageStat>> stat() override { co_return BlobStorageStat{}; }

  // The object's path; with `auto_create` its folder is made when missing.
  ZarvyResult<std::filesystem::path> get_full_path_sync(const ObjectId& id, bool auto_create) const;
  // The write step alone (temporary file, full sync, rename), on the calling thread.
  static ZarvyResult<void> write_sync(const std::filesystem::path& path, vesk_base::ByteSpan bytes);
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace vesk_noc
