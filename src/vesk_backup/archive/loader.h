// The two halves of a local archive loader over one archive folder: the random loader (packs
// opened for lookups by id; the index and the verifier) and the serial loader (the walks over
// all objects and all chunks, one pack open at a time). Each keeps its own copy of the index;
// both read the packs in the index's data folder, with the archive key when there is one.
// ArchiveLocalFileLoader (data/local_loader.h) puts them behind one mutex.
//
//   VESK_CO_TRY(ObjectArchiveRandomLoader random, co_await ObjectArchiveRandomLoader::load(root, index, key));
//   VESK_CO_TRY(auto hit, co_await random.get_object(id));
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "vesk_backup/archive/index.h"
#include "vesk_backup/archive/verifier.h"
#include "vesk_backup/data/loader.h"
#include "vesk_backup/object_pack/roll/reader.h"

namespace vesk_backup {

class ObjectArchiveRandomLoader {
 public:
  // The root must be a directory (NotFound "invalid object archive root dir: <root>"); both
  // pack sets are opened, objects first.
  static Task<ZarvyResult<ObjectArchiveRandomLoader>> load(std::filesystem::path root, ObjectArchiveIndex index,
                                                           std::optional<vesk_base::AesKey> key);

  Task<ZarvyResult<ObjectArchiveVerifyResult>> verify() const;
  const ObjectArchiveIndex& index() const { return index_; }
  Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> get_object(const vesk_base::ObjectId& id);
  Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> get_chunk(const vesk_base::ChunkId& id);

  // A looked-up entry with its metadata decoded; `id` serves the error text only. Undecodable
  // metadata: InvalidData "decode archive file meta failed! object=<id>, <error>".
  static ZarvyResult<std::optional<ObjectArchiveInnerFile>> convert(const vesk_base::ObjectId& id,
                                                                    std::optional<ObjectPackInnerFile> file);

 private:
  ObjectArchiveRandomLoader(std::filesystem::path root, ObjectArchiveIndex index, ObjectPackRandomReader objects,
                            ObjectPackRandomReader chunks)
      : root_(std::move(root)), index_(std::move(index)), object_reader_(std::move(objects)), chunk_reader_(std::move(chunks)) {}

  std::filesystem::path root_;
  ObjectArchiveIndex index_;
  ObjectPackRandomReader object_reader_;
  ObjectPackRandomReader chunk_reader_;
};

class ObjectArchiveSerializeLoader {
 public:
  // The same root check as the random loader; nothing is opened yet.
  static ZarvyResult<ObjectArchiveSerializeLoader> load(std::filesystem::path root, ObjectArchiveIndex index,
                                                        std::optional<vesk_base::AesKey> key);

  void reset_object() { object_reader_.reset(); }
  void reset_chunk() { chunk_reader_.reset(); }
  Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectArchiveInnerFile>>>> next_object();
  Task<ZarvyResult<std::optional<std::pair<vesk_base::ChunkId, ObjectArchiveInnerFile>>>> next_chunk();

  static ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectArchiveInnerFile>>> convert(
      std::optional<std::pair<vesk_base::ObjectId, ObjectPackInnerFile>> entry);

 private:
  ObjectArchiveSerializeLoader(std::filesystem::path root, ObjectArchiveIndex index, ObjectPackSerializeReader objects,
                               ObjectPackSerializeReader chunks)
      : root_(std::move(root)), index_(std::move(index)), object_reader_(std::move(objects)), chunk_reader_(std::move(chunks)) {}

  std::filesystem::path root_;
  ObjectArchiveIndex index_;
  ObjectPackSerializeReader object_reader_;
  ObjectPackSerializeReader chunk_reader_;
};

}  // namespace vesk_backup
