// The object blob store: whole named objects in their encoded form, one file per object.
//
//   VESK_CO_TRY(auto store, co_await create_blob_storage(root / "data" / "named-object-cache"));
//   VESK_CO_TRY(co_await store->put_object(NONObjectInfo(id, raw, nullptr)));
//   VESK_CO_TRY(std::optional<NONObjectInfo> o, co_await store->get_object(id));  // none if absent
//
// A missing object is no error for a lookup (none, false, count 0); a damaged one is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "vesk_noc/non/def.h"
#include "vesk_runtime/task.h"

namespace vesk_noc {

using vesk_base::ObjectId;
using vesk_base::ZarvyResult;
using vesk_runtime::Task;

struct BlobStorageDeleteResult {
  std::optional<NONObjectInfo> object;  // when asked for (flags bit value 2) and readable
  uint32_t delete_count = 0;
};

// The file store keeps no statistics: both are always 0.
struct BlobStorageStat {
  uint64_t count = 0;
  uint64_t storage_size = 0;
};

inline constexpr uint32_t kBlobDeleteFlagReturnObject = 2;

class BlobStorage {
 public:
  virtual ~BlobStorage() = default;
  // Replaces any earlier copy; the file holds the old bytes or the new ones, never a mix.
  virtual Task<ZarvyResult<void>> put_object(NONObjectInfo object) = 0;
  virtual Task<ZarvyResult<std::optional<NONObjectInfo>>> get_object(const ObjectId& id) = 0;
  virtual Task<ZarvyResult<BlobStorageDeleteResult>> delete_object(const ObjectId& id, uint32_t flags) = 0;
  virtual Task<ZarvyResult<bool>> exists_object(const ObjectId& id) = 0;
  virtual Task<ZarvyResult<BlobStorageStat>> stat() = 0;
};

// The store below <dir>/objects, created when missing (IoError "create noc blob data dir
// error! dir=...").
Task<ZarvyResult<std::unique_ptr<BlobStorage>>> create_blob_storage(const std::filesystem::path& dir);

}  // namespace vesk_noc
