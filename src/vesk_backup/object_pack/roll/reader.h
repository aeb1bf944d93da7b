// The packs of one kind (objects or chunks) of an archive as one collection: a serial reader
// that walks every entry of every pack in list order with one pack open at a time, and a random
// reader that opens every pack and answers lookups by asking the packs in list order.
//
//   ObjectPackSerializeReader walk(data_dir, index.chunk_files, key);
//   while (true) {
//     VESK_CO_TRY(auto next, co_await walk.next_data());    // none after the last pack
//     if (!next) break;
//   }
//   ObjectPackRandomReader random(data_dir, index.object_files, key);
//   VESK_CO_TRY(co_await random.open());
//   VESK_CO_TRY(auto hit, co_await random.get_data(id));    // earliest pack wins
//
// Pack names pass check_safe_component before they are joined onto the folder. A pack of the
// serial walk that fails to open stays the next one, so every later call fails the same way:
// callers stop at the first walk error.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "vesk_backup/archive/index.h"
#include "vesk_backup/object_pack/pack.h"

namespace vesk_backup {

class ObjectPackSerializeReader {
 public:
  ObjectPackSerializeReader(std::filesystem::path root, std::vector<ObjectPackFileInfo> files,
                            std::optional<vesk_base::AesKey> key)
      : root_(std::move(root)), files_(std::move(files)), key_(key) {}

  Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectPackInnerFile>>>> next_data();
  // Back to the first pack (the open one is closed).
  void reset();

 private:
  Task<ZarvyResult<void>> open();

  std::unique_ptr<ObjectPackReader> current_;
  size_t next_file_index_ = 0;
  std::filesystem::path root_;
  std::vector<ObjectPackFileInfo> files_;
  std::optional<vesk_base::AesKey> key_;
};

class ObjectPackRandomReader {
 public:
  struct FileItem {
    std::unique_ptr<ObjectPackReader> reader;
    ObjectPackFileInfo info;
  };

  // No I/O: every pack stays unopened until open.
  ObjectPackRandomReader(std::filesystem::path root, std::vector<ObjectPackFileInfo> files,
                         std::optional<vesk_base::AesKey> key);

  // Opens every pack in list order; the first failure is returned at once.
  Task<ZarvyResult<void>> open();
  // The entry of the earliest pack that holds `id`, or none (logged at error level: "get object
  // from pack file but not found! object=<id>"). A read error ends the lookup.
  Task<ZarvyResult<std::optional<ObjectPackInnerFile>>> get_data(const vesk_base::ObjectId& id);

 private:
  std::filesystem::path root_;
  std::vector<FileItem> files_;
  std::optional<vesk_base::AesKey> key_;
};

}  // namespace vesk_backup
