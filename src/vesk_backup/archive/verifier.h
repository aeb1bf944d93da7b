// Checks the pack files of an archive folder against its index: each listed pack must be a
// regular file whose length and SHA-256 equal the index's. Every pack gets a result of its own;
// the check never stops at a missing or mismatched pack, only at one that cannot be read.
//
//   ObjectArchiveVerifier v(folder);
//   VESK_CO_TRY(ObjectArchiveVerifyResult r, co_await v.verify(index));
//   if (!r.valid) log(r.first_failure()->to_string());
//
// Pack names and the data folder pass check_safe_component (archive/index.h) before they are
// joined; a name that does not is that pack's result (InvalidData), and a bad data folder
// fails the whole check. Files are hashed on the blocking pool, one after another.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vesk_backup/archive/index.h"

namespace vesk_backup {

struct ObjectArchiveFileVerifyResult {
  std::string file;  // the pack's name as listed
  ZarvyResult<void> result;
};

struct ObjectArchiveFileListVerifyResult {
  std::vector<ObjectArchiveFileVerifyResult> list;
  bool valid = true;
  // The first pack whose result is an error, or null.
  const ObjectArchiveFileVerifyResult* first_failure() const;
};

struct ObjectArchiveVerifyResult {
  ObjectArchiveFileListVerifyResult object_files;
  ObjectArchiveFileListVerifyResult chunk_files;
  bool valid = true;
  // The first failed pack of the object list, else of the chunk list, or null.
  const ObjectArchiveFileVerifyResult* first_failure() const;
};

class ObjectArchiveVerifier {
 public:
  explicit ObjectArchiveVerifier(std::filesystem::path root) : root_(std::move(root)) {}

  // Missing or not a regular file: NotFound "object pack file not exists or invalid file!
  // file=<path>"; wrong length: Unmatch "mismatched pack file length, expected=N, got=M,
  // file=<path>" (tested before the hash); wrong hash: Unmatch "mismatched pack file hash,
  // expected=<hex>, got=<hex>, file=<path>". A file that cannot be opened or read ends the
  // whole call with that I/O error.
  Task<ZarvyResult<ObjectArchiveFileListVerifyResult>> verify_file_list(std::filesystem::path folder,
                                                                        std::vector<ObjectPackFileInfo> files) const;
  // Both lists in the index's data folder (object list first).
  Task<ZarvyResult<ObjectArchiveVerifyResult>> verify(const ObjectArchiveIndex& index) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace vesk_backup
