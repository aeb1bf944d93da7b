/*
 * Brings the tracker in line with a restore: a chunk just written must have a Store row saying the
 * chunk manager holds it. The fix runs the check first, which walks the chunk's rows and drops
 * file rows whose path fails stat; a new row is added only when the check finds no chunk-manager
 * row. Both go through the shared tracker handle, and durability is left to a later sync_to_disk.
 */
#include "vesk_backup/uni_backup/chunk_fix.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "vesk_base/base/log.h"

namespace vesk_backup {
namespace {
constexpr std::string_view kTarget = "vesk_backup::uni_backup::chunk_fix";
}  // namespace

using vesk_util::TrackerDirection;
using vesk_util::TrackerPostion;

vesk_runtime::Task<vesk_base::ZarvyResult<bool>> ChunkTrackerFixer::check_chunk_pos(const vesk_base::ChunkId& id) const {
  const std::string text = id.to_string();
  // Requests are named before the await: g++ 12 destroys such temporaries twice.
  const vesk_util::GetTrackerPositionRequest get{text, TrackerDirection::Store};
  VESK_CO_TRY(auto rows, co_await tracker_->get_position(get));
  if (rows.empty()) {
    VESK_LOG_WARN(kTarget, "chunk not eixsts in tracker: chunk={}", text);
    co_return false;
  }
  // The first chunk-manager row settles the answer, so file rows behind it are neither checked nor
  // removed.
  for (const auto& row : rows) {
    const auto& v = row.pos.value();
    if (std::holds_alternative<TrackerPostion::ChunkManager>(v)) co_return true;
    const std::string* path = nullptr;
    if (auto* f = std::get_if<TrackerPostion::File>(&v)) path = &f->path;
    if (auto* r = std::get_if<vesk_util::PostionFileRange>(&v)) path = &r->path;
    if (path) {
      struct stat st {};
      if (::stat(path->c_str(), &st) != 0) {
        VESK_LOG_WARN(kTarget, "chunk's storage file not exists! chunk={}, file={}", text, *path);
        // A failed removal changes nothing for this chunk: the row was dead anyway.
        const vesk_util::RemoveTrackerPositionRequest remove{text, TrackerDirection::Store, row.pos};
        (void)co_await tracker_->remove_position(remove);
      }
      // A live file does not settle the answer: its row stays, yet the chunk still needs a
      // chunk-manager row.
      continue;
    }
    VESK_LOG_ERROR(kTarget, "unsupport tracker postion for chunk={}, position={}", text, row.pos.debug_string());
  }
  VESK_LOG_WARN(kTarget, "chunk not exists in chunk manager: {}", text);
  co_return false;
}

vesk_runtime::Task<vesk_base::ZarvyResult<void>> ChunkTrackerFixer::try_fix_chunk_pos(const vesk_base::ChunkId& id) const {
  VESK_CO_TRY(bool ok, co_await check_chunk_pos(id));
  // A chunk that is already recorded gets no second row.
  if (ok) co_return vesk_base::ZarvyResult<void>{};
  const vesk_util::AddTrackerPositonRequest add{id.to_string(), TrackerDirection::Store, TrackerPostion(TrackerPostion::ChunkManager{}), 0};
  auto r = co_await tracker_->add_position(add);
  if (!r) {
    std::string msg = fmt::format("record chunk with pos in chunk manager failed! chunk={}, {}", id.to_string(), r.error().to_string());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    // The tracker's error code is kept, so callers can still branch on it; only the text gains the
    // chunk id.
    co_return vesk_base::ZarvyError(r.error().code(), std::move(msg));
  }
  co_return vesk_base::ZarvyResult<void>{};
}

}  // namespace vesk_backup
