// BackupDataLoader: a restore's view of one backup archive: its index and metadata, a serial
// walk over all objects and one over all chunks, lookups of one object or chunk by id, and the
// check of the packs against the index. ArchiveLocalFileLoader (data/local_loader.h) is the
// implementation over a local archive folder; tests of the restore may write their own.
//
//   std::shared_ptr<BackupDataLoader> loader = ...;
//   VESK_CO_TRY(nlohmann::ordered_json meta, co_await loader->meta());
//   co_await loader->reset_chunk();
//   for (;;) {
//     VESK_CO_TRY(auto next, co_await loader->next_chunk());
//     if (!next) break;                                   // end of the walk
//     auto& [chunk_id, file] = *next;
//     VESK_CO_TRY(Bytes bytes, co_await std::move(file.data).into_buffer());
//   }
//
// Every operation may be called from any task; an implementation serves them one at a time.
// The two walks move independently, lookups move neither. A walk that reached its end keeps
// giving none until it is reset. A walk step that fails for its entry (undecodable metadata,
// an id that is not a chunk id) has moved past it; a pack that cannot be opened fails every
// later step of that walk (stop at the first walk error).
#pragma once

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "vesk_backup/archive/index.h"
#include "vesk_backup/archive/verifier.h"
#include "vesk_backup/object_pack/meta.h"
#include "vesk_backup/object_pack/pack.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/object_id.h"

namespace vesk_backup {

// One entry as the loader hands it out; the caller owns it.
struct ObjectArchiveInnerFile {
  ObjectPackInnerFileData data;
  std::optional<ArchiveInnerFileMeta> meta;
};

class BackupDataLoader {
 public:
  virtual ~BackupDataLoader() = default;

  // The packs checked against the index (archive/verifier.h).
  virtual Task<ZarvyResult<ObjectArchiveVerifyResult>> verify() const = 0;
  // A copy of the index.
  virtual Task<ObjectArchiveIndex> index() const = 0;
  // A copy of the index's "meta" value; an index without one: NotFound
  // "load meta info from index but not exists! index=<index debug text>".
  virtual Task<ZarvyResult<nlohmann::ordered_json>> meta() const = 0;

  virtual Task<void> reset_object() const = 0;
  // The next object of the walk (packs in index order, entries in directory order), or none.
  virtual Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectArchiveInnerFile>>>> next_object() const = 0;

  virtual Task<void> reset_chunk() const = 0;
  // As next_object over the chunk packs; an entry whose id is not a chunk id fails
  // InvalidParam "enumerate chunks but the object_id format is invalid! id=..." and the walk
  // moves on past it.
  virtual Task<ZarvyResult<std::optional<std::pair<vesk_base::ChunkId, ObjectArchiveInnerFile>>>> next_chunk() const = 0;

  // None when no object pack holds the id.
  virtual Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> get_object(const vesk_base::ObjectId& id) const = 0;
  // None when no chunk pack holds the id.
  virtual Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> get_chunk(const vesk_base::ChunkId& id) const = 0;
};

}  // namespace vesk_backup
