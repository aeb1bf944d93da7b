/*
 * Serves objects and chunks from vectors the test fills, and records the name of each call before
 * doing its work. Two independent cursors drive the object walk and the chunk walk; a reset
 * rewinds its own cursor, and lookups by id scan the vectors without moving either. The interface
 * is const, so the record and the cursors are mutable, and with no lock here calls must not
 * overlap.
 */
#include "vesk_backup/testing/fake_loader.h"

namespace vesk_backup::testing {

Task<ZarvyResult<ObjectArchiveVerifyResult>> FakeBackupDataLoader::verify() const {
  calls.push_back("verify");
  co_return ObjectArchiveVerifyResult{};
}
Task<ObjectArchiveIndex> FakeBackupDataLoader::index() const {
  calls.push_back("index");
  co_return ObjectArchiveIndex{};
}
Task<ZarvyResult<nlohmann::ordered_json>> FakeBackupDataLoader::meta() const {
  calls.push_back("meta");
  co_return meta_value;
}
Task<void> FakeBackupDataLoader::reset_object() const {
  calls.push_back("reset_object");
  // Rewinding also re-arms fail_object_at, because the failure is tied to the cursor position.
  next_object_ = 0;
  co_return;
}
Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectArchiveInnerFile>>>> FakeBackupDataLoader::next_object() const {
  calls.push_back("next_object");
  // The cursor moves past the failing step, so one walk fails once. With fail_object_at = 1 and
  // three objects, the calls give object 0, the error, then object 2. The test comes before the
  // end check, so a value equal to objects.size() puts the error where the end would be.
  if (fail_object_at && *fail_object_at == next_object_) {
    ++next_object_;
    co_return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidData, "fake walk failure");
  }
  // The end of a walk is a success holding an empty optional, and later calls repeat it until a
  // reset.
  if (next_object_ >= objects.size()) co_return std::nullopt;
  const auto& [id, bytes] = objects[next_object_++];
  co_return std::make_optional(std::make_pair(id, ObjectArchiveInnerFile{ObjectPackInnerFileData(bytes), std::nullopt}));
}
Task<void> FakeBackupDataLoader::reset_chunk() const {
  calls.push_back("reset_chunk");
  next_chunk_ = 0;
  co_return;
}
Task<ZarvyResult<std::optional<std::pair<vesk_base::ChunkId, ObjectArchiveInnerFile>>>> FakeBackupDataLoader::next_chunk() const {
  calls.push_back("next_chunk");
  if (next_chunk_ >= chunks.size()) co_return std::nullopt;
  const auto& [id, bytes] = chunks[next_chunk_++];
  co_return std::make_optional(std::make_pair(id, ObjectArchiveInnerFile{ObjectPackInnerFileData(bytes), std::nullopt}));
}
Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> FakeBackupDataLoader::get_object(const vesk_base::ObjectId& id) const {
  calls.push_back("get_object");
  // The first match wins when ids repeat, and an unknown id is an empty success, not an error.
  for (const auto& [oid, bytes] : objects)
    if (oid == id) co_return std::make_optional(ObjectArchiveInnerFile{ObjectPackInnerFileData(bytes), std::nullopt});
  co_return std::nullopt;
}
Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> FakeBackupDataLoader::get_chunk(const vesk_base::ChunkId& id) const {
  calls.push_back("get_chunk");
  for (const auto& [cid, bytes] : chunks)
    if (cid == id) co_return std::make_optional(ObjectArchiveInnerFile{ObjectPackInnerFileData(bytes), std::nullopt});
  co_return std::nullopt;
}

}  // namespace vesk_backup::testing
