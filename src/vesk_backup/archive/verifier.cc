/*
 * Compares the pack files of an archive with the length and SHA-256 its index gives for each. The
 * object list is checked first, then the chunk list, file by file on the blocking pool. Two kinds
 * of failure are kept apart: a pack that is missing, badly named or different is recorded and the
 * check goes on, while a file that can't be hashed ends it with an error.
 */
#include "vesk_backup/archive/verifier.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"

namespace vesk_backup {

namespace {

constexpr const char* kTarget = "vesk_backup::archive::verifier";

// The outcome of one pack: outer error = the file could not be read (ends the list check),
// inner result = the pack's own result.
ZarvyResult<ZarvyResult<void>> verify_file(const std::filesystem::path& folder, const ObjectPackFileInfo& info) {
  auto path = pack_path(folder, info);
  if (!path) return ZarvyResult<void>(std::move(path).error());
  struct stat st {};
  // stat follows links, so a link to a regular file passes. Testing the kind first keeps the
  // hashing from opening a FIFO, which would wait for a writer.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return ZarvyResult<void>(vesk_base::logged_error(kTarget, ZarvyErrorCode::NotFound,
                                    "object pack file not exists or invalid file! file=" + path->string()));
  }
  VESK_TRY(auto hashed, vesk_base::hash_file_sync(*path));
  const auto& [hash, len] = hashed;
  // Length goes before hash: with file_len 10 and 9 bytes read, only the length mismatch is
  // reported.
  if (len != info.file_len) {
    return ZarvyResult<void>(vesk_base::logged_error(kTarget, ZarvyErrorCode::Unmatch,
                                    fmt::format("mismatched pack file length, expected={}, got={}, file={}",
                                                info.file_len, len, path->string())));
  }
  if (hash != info.hash) {
    return ZarvyResult<void>(vesk_base::logged_error(kTarget, ZarvyErrorCode::Unmatch,
                                    fmt::format("mismatched pack file hash, expected={}, got={}, file={}",
                                                info.hash.to_hex(), hash.to_hex(), path->string())));
  }
  VESK_LOG_DEBUG(kTarget, "verify pack file success! file={}", path->string());
  return ZarvyResult<void>();
}

}  // namespace

// The pointer leads into `list`, so it holds only while this result lives unchanged; it is null
// when no pack failed.
const ObjectArchiveFileVerifyResult* ObjectArchiveFileListVerifyResult::first_failure() const {
  for (const auto& r : list) {
    if (!r.result) return &r;
  }
  return nullptr;
}

const ObjectArchiveFileVerifyResult* ObjectArchiveVerifyResult::first_failure() const {
  if (const auto* f = object_files.first_failure()) return f;
  return chunk_files.first_failure();
}

Task<ZarvyResult<ObjectArchiveFileListVerifyResult>> ObjectArchiveVerifier::verify_file_list(
    std::filesystem::path folder, std::vector<ObjectPackFileInfo> files) const {
  ObjectArchiveFileListVerifyResult out;
  out.list.reserve(files.size());
  for (const ObjectPackFileInfo& info : files) {
    // The job owns copies, so it doesn't lean on the coroutine's frame. Each is awaited before the
    // next starts, which keeps the results in index order.
    auto job = [folder, info] { return verify_file(folder, info); };
    VESK_CO_TRY(ZarvyResult<void> result, co_await vesk_runtime::spawn_blocking(std::move(job)));
    if (!result) out.valid = false;
    out.list.push_back(ObjectArchiveFileVerifyResult{info.name, std::move(result)});
  }
  co_return out;
}

Task<ZarvyResult<ObjectArchiveVerifyResult>> ObjectArchiveVerifier::verify(const ObjectArchiveIndex& index) const {
  VESK_CO_TRY(std::filesystem::path folder, index.data_dir(root_));
  ObjectArchiveVerifyResult out;
  VESK_CO_TRY(out.object_files, co_await verify_file_list(folder, index.object_files));
  VESK_CO_TRY(out.chunk_files, co_await verify_file_list(folder, index.chunk_files));
  // A mismatch among the objects doesn't stop the chunk check, so by now both lists are filled.
  out.valid = out.object_files.valid && out.chunk_files.valid;
  co_return out;
}

}  // namespace vesk_backup
