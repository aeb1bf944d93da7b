/*
 * Serves the contents of an archive folder, by id or in sequence. Both loaders first turn the root
 * and index into the pack folder, then build one pack reader for objects and one for chunks over
 * it. A reader's entry passes through `convert`, which decodes its raw metadata and hands the data
 * on as it is; an absent entry stays an empty optional, distinct from an error. Faults found here
 * are logged before they are returned.
 */
#include "vesk_backup/archive/loader.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"

namespace vesk_backup {

namespace {

constexpr const char* kTarget = "vesk_backup::archive::loader";

// The error_code overload doesn't throw and gives false on failure, so a missing root, a plain
// file and a path that can't be examined all end as NotFound. The pack folder itself is only named
// here, not looked for.
ZarvyResult<std::filesystem::path> checked_data_dir(const std::filesystem::path& root, const ObjectArchiveIndex& index) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    std::string msg = "invalid object archive root dir: " + root.string();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::NotFound, std::move(msg));
  }
  return index.data_dir(root);
}

// Metadata is optional: an entry without it is a success with an empty value, while bytes that
// don't decode are an error for the whole entry, data included.
ZarvyResult<std::optional<ArchiveInnerFileMeta>> decode_meta(const vesk_base::ObjectId& id,
                                                             const std::optional<Bytes>& raw) {
  if (!raw) return std::optional<ArchiveInnerFileMeta>();
  auto decoded = ArchiveInnerFileMeta::raw_decode(*raw);
  if (!decoded) {
    std::string msg = fmt::format("decode archive file meta failed! object={}, {}", id.to_string(),
                                  decoded.error().to_string());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::InvalidData, std::move(msg));
  }
  return std::optional<ArchiveInnerFileMeta>(std::move(decoded->first));
}

}  // namespace

// The readers get their folder and file lists before `root` and `index` are moved into the loader
// at the end; moving earlier would hand them moved-from lists. A pack set that fails to open ends
// the load, so no half-open loader is returned.
Task<ZarvyResult<ObjectArchiveRandomLoader>> ObjectArchiveRandomLoader::load(std::filesystem::path root,
                                                                             ObjectArchiveIndex index,
                                                                             std::optional<vesk_base::AesKey> key) {
  VESK_CO_TRY(std::filesystem::path data, checked_data_dir(root, index));
  ObjectPackRandomReader objects(data, index.object_files, key);
  VESK_CO_TRY(co_await objects.open());
  ObjectPackRandomReader chunks(data, index.chunk_files, key);
  VESK_CO_TRY(co_await chunks.open());
  co_return ObjectArchiveRandomLoader(std::move(root), std::move(index), std::move(objects), std::move(chunks));
}

Task<ZarvyResult<ObjectArchiveVerifyResult>> ObjectArchiveRandomLoader::verify() const {
  ObjectArchiveVerifier verifier(root_);
  co_return co_await verifier.verify(index_);
}

ZarvyResult<std::optional<ObjectArchiveInnerFile>> ObjectArchiveRandomLoader::convert(
    const vesk_base::ObjectId& id, std::optional<ObjectPackInnerFile> file) {
  if (!file) return std::optional<ObjectArchiveInnerFile>();
  VESK_TRY(std::optional<ArchiveInnerFileMeta> meta, decode_meta(id, file->meta));
  return std::optional<ObjectArchiveInnerFile>(ObjectArchiveInnerFile{std::move(file->data), std::move(meta)});
}

Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> ObjectArchiveRandomLoader::get_object(const vesk_base::ObjectId& id) {
  VESK_CO_TRY(std::optional<ObjectPackInnerFile> file, co_await object_reader_.get_data(id));
  co_return convert(id, std::move(file));
}

// Chunks are looked up under the object id form of their id. `id` is taken by reference, so the
// caller must keep it alive until the task is done.
Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> ObjectArchiveRandomLoader::get_chunk(const vesk_base::ChunkId& id) {
  const vesk_base::ObjectId& oid = id.as_object_id();
  VESK_CO_TRY(std::optional<ObjectPackInnerFile> file, co_await chunk_reader_.get_data(oid));
  co_return convert(oid, std::move(file));
}

// Nothing is awaited here, hence no Task: a pack that can't be opened shows up only in a later
// `next_object` or `next_chunk`.
ZarvyResult<ObjectArchiveSerializeLoader> ObjectArchiveSerializeLoader::load(std::filesystem::path root,
                                                                             ObjectArchiveIndex index,
                                                                             std::optional<vesk_base::AesKey> key) {
  VESK_TRY(std::filesystem::path data, checked_data_dir(root, index));
  ObjectPackSerializeReader objects(data, index.object_files, key);
  ObjectPackSerializeReader chunks(data, index.chunk_files, key);
  return ObjectArchiveSerializeLoader(std::move(root), std::move(index), std::move(objects), std::move(chunks));
}

ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectArchiveInnerFile>>> ObjectArchiveSerializeLoader::convert(
    std::optional<std::pair<vesk_base::ObjectId, ObjectPackInnerFile>> entry) {
  using Out = std::pair<vesk_base::ObjectId, ObjectArchiveInnerFile>;
  if (!entry) return std::optional<Out>();
  VESK_TRY(std::optional<ArchiveInnerFileMeta> meta, decode_meta(entry->first, entry->second.meta));
  return std::optional<Out>(Out(entry->first, ObjectArchiveInnerFile{std::move(entry->second.data), std::move(meta)}));
}

Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectArchiveInnerFile>>>> ObjectArchiveSerializeLoader::next_object() {
  VESK_CO_TRY(auto entry, co_await object_reader_.next_data());
  co_return convert(std::move(entry));
}

// The pack reader yields object ids for chunks too, so each must be turned into a ChunkId here.
// Metadata is decoded first, so an entry with both faults reports the metadata error.
Task<ZarvyResult<std::optional<std::pair<vesk_base::ChunkId, ObjectArchiveInnerFile>>>> ObjectArchiveSerializeLoader::next_chunk() {
  using Out = std::pair<vesk_base::ChunkId, ObjectArchiveInnerFile>;
  VESK_CO_TRY(auto entry, co_await chunk_reader_.next_data());
  VESK_CO_TRY(auto converted, convert(std::move(entry)));
  if (!converted) co_return std::optional<Out>();
  auto chunk = vesk_base::ChunkId::try_from(converted->first);
  if (!chunk) {
    std::string msg = fmt::format("enumerate chunks but the object_id format is invalid! id={}, {}",
                                  converted->first.to_string(), chunk.error().to_string());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return ZarvyError(chunk.error().code(), std::move(msg));
  }
  co_return std::optional<Out>(Out(*chunk, std::move(converted->second)));
}

}  // namespace vesk_backup
