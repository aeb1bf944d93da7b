/*
 * Reads entries spread over several pack files, in two ways. The serial reader walks the packs in
 * list order with one open at a time, opening the next when next_data reaches it. The random
 * reader opens all its packs up front and searches them by id.
 */
#include "vesk_backup/object_pack/roll/reader.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"

namespace vesk_backup {

namespace {
constexpr const char* kTarget = "vesk_backup::object_pack::roll::reader";
}  // namespace

Task<ZarvyResult<void>> ObjectPackSerializeReader::open() {
  // The index is not checked here, so it must be below files_.size(); next_data tests that before
  // it calls.
  VESK_CO_TRY(std::filesystem::path path, pack_path(root_, files_[next_file_index_]));
  VESK_LOG_INFO(kTarget, "will open pad file: index={}, file={}", next_file_index_, path.string());
  std::unique_ptr<ObjectPackReader> reader = ObjectPackFactory::create_reader(std::move(path), key_);
  VESK_CO_TRY(co_await reader->open());
  // Set only after a successful open, so after a failure the next call to next_data tries the same
  // file again.
  current_ = std::move(reader);
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectPackInnerFile>>>> ObjectPackSerializeReader::next_data() {
  using Entry = std::pair<vesk_base::ObjectId, ObjectPackInnerFile>;
  for (;;) {
    if (current_) {
      VESK_CO_TRY(std::optional<Entry> next, co_await current_->next_data());
      if (next) co_return next;
      // With packs of 2, 0 and 1 entries, the third call closes the first pack, passes through the
      // empty second and returns the third's entry.
      ++next_file_index_;
      std::unique_ptr<ObjectPackReader> done = std::move(current_);
      (void)co_await done->close();
      continue;
    }
    if (next_file_index_ >= files_.size()) co_return std::optional<Entry>();
    VESK_CO_TRY(co_await open());
  }
}

void ObjectPackSerializeReader::reset() {
  // Drops the open reader without awaiting its close, as this is no coroutine.
  current_.reset();
  next_file_index_ = 0;
}

ObjectPackRandomReader::ObjectPackRandomReader(std::filesystem::path root, std::vector<ObjectPackFileInfo> files,
                                               std::optional<vesk_base::AesKey> key)
    : root_(std::move(root)), key_(key) {
  files_.reserve(files.size());
  // The reader stays null until open() sets it, and get_data uses it unchecked, so open() must
  // have succeeded first.
  for (auto& f : files) files_.push_back(FileItem{nullptr, std::move(f)});
}

Task<ZarvyResult<void>> ObjectPackRandomReader::open() {
  for (FileItem& item : files_) {
    VESK_CO_TRY(std::filesystem::path path, pack_path(root_, item.info));
    VESK_LOG_INFO(kTarget, "will open pack file: file={}", path.string());
    std::unique_ptr<ObjectPackReader> reader = ObjectPackFactory::create_reader(std::move(path), key_);
    VESK_CO_TRY(co_await reader->open());
    item.reader = std::move(reader);
  }
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<std::optional<ObjectPackInnerFile>>> ObjectPackRandomReader::get_data(const vesk_base::ObjectId& id) {
  for (FileItem& item : files_) {
    auto hit = co_await item.reader->get_data(id);
    if (!hit) {
      VESK_LOG_ERROR(kTarget, "get object from pack file failed! object={}, file={}, {}", id.to_string(), item.info.name,
                     hit.error().to_string());
      // An error ends the search, even if a later pack might hold the id.
      co_return std::move(hit).error();
    }
    if (*hit) co_return std::move(hit).value();
  }
  VESK_LOG_ERROR(kTarget, "get object from pack file but not found! object={}", id.to_string());
  co_return std::optional<ObjectPackInnerFile>();
}

}  // namespace vesk_backup
