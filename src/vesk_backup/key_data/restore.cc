/*
 * Writes the key data entries of an archive back through the restorer, one at a time. For each
 * entry the chunk is fetched from the loader, read whole into memory and compared with its id;
 * then it is either handed on as a single file or unpacked as a ZIP archive, entry by entry. There
 * is no rollback: files written before a failure stay in place.
 */
#include "vesk_backup/key_data/restore.h"

#include <fmt/format.h>

#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_util/zip/zip_archive.h"

namespace vesk_backup {
namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

constexpr std::string_view kTarget = "vesk_backup::key_data::restore";

}  // namespace

Task<ZarvyResult<void>> KeyDataRestoreManager::run() const {
  for (const auto& item : list_) {
    VESK_LOG_INFO(kTarget, "will restore key data: {}", item.debug_string());
    VESK_CO_TRY(co_await restore_data(item));
    // Counted only after the entry is restored in full, so a failing entry never shows up as
    // progress.
    status_.on_key_data();
  }
  VESK_LOG_INFO(kTarget, "restore all key data complete!");
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<void>> KeyDataRestoreManager::restore_data(const KeyDataMeta& meta) const {
  const std::string chunk_text = meta.chunk_id.to_string();
  auto got = co_await loader_->get_chunk(meta.chunk_id);
  // A failed lookup keeps its own error code, while a lookup that finds no such chunk becomes
  // NotFound below.
  if (!got)
    co_return vesk_base::logged_error(kTarget, got.error().code(), fmt::format("restore key data but load chunk failed! file={}, chunk={}, {}", meta.local_path,
                                                     chunk_text, got.error().to_string()));
  if (!*got)
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotFound,
                     fmt::format("restore key data but chunk not found! file={}, chunk={}", meta.local_path, chunk_text));
  VESK_CO_TRY(Bytes bytes, co_await std::move((*got)->data).into_buffer());
  // Nothing else checks these bytes: the chunk cache never sees them. A damaged chunk (or an
  // archive pairing a path with the wrong chunk) must not overwrite a device file.
  if (vesk_base::ChunkId(vesk_base::hash_data(bytes), static_cast<uint32_t>(bytes.size())) != meta.chunk_id ||
      bytes.size() != meta.chunk_id.len())
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::Unmatch, fmt::format("restore key data but chunk unmatched! file={}, chunk={}, len={}",
                                                          meta.local_path, chunk_text, bytes.size()));
  // Any type other than File is unpacked as a ZIP archive.
  if (meta.data_type == KeyDataType::File) {
    ObjectPackInnerFileData data(std::move(bytes));
    auto r = co_await restorer_->restore_file(std::filesystem::path(meta.local_path), std::move(data));
    if (!r)
      co_return vesk_base::logged_error(kTarget, r.error().code(), fmt::format("restore key data file failed! file={}, chunk={}, {}", meta.local_path,
                                                     chunk_text, r.error().to_string()));
    co_return ZarvyResult<void>{};
  }
  co_return co_await restore_dir(*restorer_, meta.local_path, chunk_text, std::move(bytes));
}

Task<ZarvyResult<void>> KeyDataRestoreManager::restore_dir(const ObjectRestorer& restorer, const std::string& local_path,
                                                           const std::string& chunk_text, Bytes zip_bytes) {
  // Each entry is held whole in memory on its way to the restorer: what the folder declares is
  // capped, whatever its compression ratio (a folder of zeros is honest; a bomb declares more).
  vesk_util::ZipLimits limits;
  // The limit has to be set before opening: it applies to the sizes the archive declares, so an
  // oversized folder is refused before an entry is unpacked.
  limits.max_total_size = kMaxKeyDataDirSize;
  auto zip = vesk_util::ZipArchive::open_memory(std::move(zip_bytes), limits);
  if (!zip)
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidData, fmt::format("load chunk as zip dir failed! file={}, chunk={}, {}", local_path,
                                                              chunk_text, zip.error().msg()));
  for (size_t i = 0; i < zip->size(); ++i) {
    const auto& entry = zip->entry(i);
    // Directory entries are passed over, so an empty folder in the archive is not handed to the
    // restorer.
    if (entry.is_dir()) continue;
    // The name is judged before the entry is read: a refused name writes nothing.
    auto enclosed = vesk_util::zip_enclosed_name(entry.name);
    if (!enclosed || !*enclosed)
      co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidData, fmt::format("invalid zip file name! zip={}, inner_file={}", local_path, entry.name));
    auto reader = zip->open_entry(i);
    if (!reader) co_return std::move(reader).error();
    Bytes buf;
    // The declared size is only a hint and reserves at most 64 MiB: an entry declaring 200 MiB
    // starts with 64 and grows as data arrives.
    buf.reserve(static_cast<size_t>(std::min<uint64_t>(entry.uncompressed_size, uint64_t{64} << 20)));
    std::array<uint8_t, 65536> block{};
    for (;;) {
      auto n = reader->read(block);
      if (!n)
        co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError, fmt::format("read zip file to buffer failed! zip={}, chunk={}, inner_file={}, {}",
                                                              local_path, chunk_text, entry.name, n.error().msg()));
      // A read of zero bytes marks the end of the entry.
      if (*n == 0) break;
      buf.insert(buf.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(*n));
    }
    // An entry that ends early or runs long is refused here, before the restorer sees it. The
    // check must come before buf is moved into data below.
    if (buf.size() != entry.uncompressed_size)
      co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError, fmt::format("read zip file but length unmatch! zip={}, file={}, len={}, got={}",
                                                            local_path, entry.name, entry.uncompressed_size, buf.size()));
    // The checked form of the name is joined, not entry.name, so the target stays below
    // local_path.
    auto joined = std::filesystem::path(local_path) / **enclosed;
    ObjectPackInnerFileData data(std::move(buf));
    auto r = co_await restorer.restore_file(joined, std::move(data));
    if (!r)
      co_return vesk_base::logged_error(kTarget, r.error().code(), fmt::format("restore key data file failed! zip={}, chunk={}, file={}, {}", local_path,
                                                     chunk_text, joined.string(), r.error().to_string()));
  }
  co_return ZarvyResult<void>{};
}

}  // namespace vesk_backup
