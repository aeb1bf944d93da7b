/*
 * Opens a local archive folder and then serves walks, lookups, verification and index queries from
 * it. Loading resolves the key, checks the packs and builds two loaders, one that keeps the walk
 * positions and one that answers by id. Both sit in one shared state behind an async mutex, which
 * each operation on them holds until its result is ready. A failure at any step of loading returns
 * an error, so no partly loaded object reaches the caller.
 */
#include "vesk_backup/data/local_loader.h"

#include <fmt/format.h>

#include "vesk_base/base/logged_error.h"
#include "vesk_backup/archive/loader.h"
#include "vesk_backup/crypto/crypto.h"
#include "vesk_base/base/log.h"
#include "vesk_runtime/async_mutex.h"

namespace vesk_backup {

namespace data_internal {

// Kept apart so that a lookup through random_loader does not disturb the walk positions held in
// serialize_loader.
struct ObjectArchiveLoader {
  ObjectArchiveRandomLoader random_loader;
  ObjectArchiveSerializeLoader serialize_loader;
};

// Reached through a shared_ptr, which is why the const methods of ArchiveLocalFileLoader can still
// advance or reset a walk. Take the mutex before touching loader.
struct LocalLoaderState {
  explicit LocalLoaderState(ObjectArchiveLoader l) : loader(std::move(l)) {}
  vesk_runtime::AsyncMutex mutex;
  ObjectArchiveLoader loader;
};

}  // namespace data_internal

namespace {

constexpr const char* kTarget = "vesk_backup::data::local_loader";
constexpr const char* kArchiveTarget = "vesk_backup::archive::loader";

// The key of an encrypted archive, checked against the index; none for a plain one.
ZarvyResult<std::optional<vesk_base::AesKey>> archive_key(const ObjectArchiveIndex& index,
                                                          const std::optional<ProtectedPassword>& password) {
  // A password given for a plain archive is ignored, not refused.
  if (index.crypto == CryptoMode::None) return std::optional<vesk_base::AesKey>();
  if (!password) {
    return vesk_base::logged_error(kArchiveTarget, ZarvyErrorCode::InvalidParam,
                  fmt::format("password required! crypto mode={}", to_string(index.crypto)));
  }
  // Must precede the check below, which dereferences the field. Its absence is a fault of the
  // index, hence InvalidData, whereas a missing password is the caller's and gives InvalidParam.
  if (!index.en_device_id) {
    return vesk_base::logged_error(kArchiveTarget, ZarvyErrorCode::InvalidData, "password required but en_device_id field is none!");
  }
  vesk_base::AesKey key = AesKeyHelper::gen(password->as_str(), index.device_id.object_id());
  // A wrong password ends the load here, before the packs are hashed or opened.
  VESK_TRY(AesKeyHelper::verify_device_id(key, index.device_id.object_id(), *index.en_device_id));
  return std::optional<vesk_base::AesKey>(key);
}

}  // namespace

ArchiveLocalFileLoader::ArchiveLocalFileLoader(std::filesystem::path root,
                                               std::shared_ptr<data_internal::LocalLoaderState> state)
    : root_(std::move(root)), state_(std::move(state)) {}

ArchiveLocalFileLoader::~ArchiveLocalFileLoader() = default;

// The parameters are taken by value, so they live in the coroutine frame and stay valid across
// each co_await.
Task<ZarvyResult<std::shared_ptr<ArchiveLocalFileLoader>>> ArchiveLocalFileLoader::load(
    std::filesystem::path folder, std::optional<ProtectedPassword> password) {
  VESK_CO_TRY(ObjectArchiveIndex index, co_await ObjectArchiveIndexHelper::load(folder));
  VESK_CO_TRY(std::optional<vesk_base::AesKey> key, archive_key(index, password));
  // The serial loader makes the directory and data-folder checks without opening anything.
  VESK_CO_TRY(ObjectArchiveSerializeLoader serial, ObjectArchiveSerializeLoader::load(folder, index, key));

  // The packs are checked before any is opened, so that a truncated or damaged pack is named by
  // the check rather than failing as a ZIP archive; and an archive with a bad pack is refused:
  // without a MAC on the encrypted content, the pack hashes are all its integrity.
  ObjectArchiveVerifier verifier(folder);
  auto verified = co_await verifier.verify(index);
  // The verification itself could not be completed; its own error code is passed on. Packs that
  // were checked and found bad are handled next.
  if (!verified) {
    co_return vesk_base::logged_error(kArchiveTarget, verified.error().code(),
                     fmt::format("verify object archive but failed! root={}, {}", folder.string(),
                                 verified.error().to_string()));
  }
  // Null when no file failed. Only the first bad file is reported, with Unmatch as the code
  // whatever its own error was; that error survives in the text.
  if (const ObjectArchiveFileVerifyResult* bad = verified->first_failure()) {
    co_return vesk_base::logged_error(kArchiveTarget, ZarvyErrorCode::Unmatch,
                     fmt::format("verify object archive but some pack files are invalid! root={}, file={}, {}",
                                 folder.string(), bad->file, bad->result.error().to_string()));
  }

  VESK_CO_TRY(ObjectArchiveRandomLoader random, co_await ObjectArchiveRandomLoader::load(folder, index, key));
  auto state = std::make_shared<data_internal::LocalLoaderState>(
      data_internal::ObjectArchiveLoader{std::move(random), std::move(serial)});
  // folder is moved only here, since the loaders, the verifier and the error texts above still
  // need it.
  co_return std::make_shared<ArchiveLocalFileLoader>(std::move(folder), std::move(state));
}

Task<ZarvyResult<ObjectArchiveVerifyResult>> ArchiveLocalFileLoader::verify() const {
  // Held for the whole verification, so walk steps and lookups wait until it ends.
  auto guard = co_await state_->mutex.lock();
  co_return co_await state_->loader.random_loader.verify();
}

Task<ObjectArchiveIndex> ArchiveLocalFileLoader::index() const {
  auto guard = co_await state_->mutex.lock();
  co_return state_->loader.random_loader.index();
}

Task<ZarvyResult<nlohmann::ordered_json>> ArchiveLocalFileLoader::meta() const {
  // index() takes and releases the mutex itself, so none is locked here; the rest works on a
  // private copy.
  ObjectArchiveIndex copy = co_await index();
  if (!copy.meta) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotFound,
                     "load meta info from index but not exists! index=" + copy.debug_string());
  }
  // Moves out of the local copy, so the loader's index keeps its metadata and a later call finds
  // it again.
  co_return std::move(*copy.meta);
}

Task<void> ArchiveLocalFileLoader::reset_object() const {
  // Waits for a step in progress to finish, so the position is not reset in the middle of it.
  auto guard = co_await state_->mutex.lock();
  state_->loader.serialize_loader.reset_object();
}

Task<void> ArchiveLocalFileLoader::reset_chunk() const {
  auto guard = co_await state_->mutex.lock();
  state_->loader.serialize_loader.reset_chunk();
}

Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectArchiveInnerFile>>>> ArchiveLocalFileLoader::next_object() const {
  // The guard lives in the coroutine frame until the awaited step completes, so two tasks calling
  // at once take their steps one after the other. It covers fetching the entry, not the caller's
  // later reading of its data.
  auto guard = co_await state_->mutex.lock();
  co_return co_await state_->loader.serialize_loader.next_object();
}

Task<ZarvyResult<std::optional<std::pair<vesk_base::ChunkId, ObjectArchiveInnerFile>>>> ArchiveLocalFileLoader::next_chunk() const {
  auto guard = co_await state_->mutex.lock();
  co_return co_await state_->loader.serialize_loader.next_chunk();
}

Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> ArchiveLocalFileLoader::get_object(const vesk_base::ObjectId& id) const {
  const vesk_base::ObjectId key = id;  // the caller's reference need not outlive the wait
  auto guard = co_await state_->mutex.lock();
  co_return co_await state_->loader.random_loader.get_object(key);
}

Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> ArchiveLocalFileLoader::get_chunk(const vesk_base::ChunkId& id) const {
  // Copied before the wait for the lock, for the same reason as in get_object.
  const vesk_base::ChunkId key = id;
  auto guard = co_await state_->mutex.lock();
  co_return co_await state_->loader.random_loader.get_chunk(key);
}

}  // namespace vesk_backup
