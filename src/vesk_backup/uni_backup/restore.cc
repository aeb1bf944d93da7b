#include "vesk_backup/uni_backup/restore.h"

#include <cstring>

#include "vesk_base/base/log.h"

namespace vesk_backup {
namespace {
constexpr std::string_view kTarget = "vesk_backup::uni_backup::restore";
}  // namespace

UniRestoreDataFilter::UniRestoreDataFilter() : s_(std::make_shared<Shared>()) { s_->ids.reserve(128); }

size_t UniRestoreDataFilter::Hash::operator()(const vesk_base::ChunkId& id) const {
  // The id's tail is hash output: any eight bytes of it spread well.
  size_t h = 0;
  std::memcpy(&h, id.as_slice().data() + 24, sizeof(h));
  return h;
}

void UniRestoreDataFilter::append_key_data_chunks(const std::vector<KeyDataMeta>& list) const {
  std::lock_guard l(s_->mu);
  for (const auto& k : list) s_->ids.insert(k.chunk_id);
}

bool UniRestoreDataFilter::filter_chunk(const vesk_base::ChunkId& id) const {
  std::lock_guard l(s_->mu);
  return !s_->ids.empty() && s_->ids.count(id) != 0;
}

Task<ZarvyResult<void>> UniRestoreManager::run() const {
  VESK_LOG_INFO(kTarget, "will uni restore objects: id={}", id);
  status.update_phase(RestoreTaskPhase::RestoreObject);
  co_await loader->reset_object();
  for (;;) {
    VESK_CO_TRY(auto next, co_await loader->next_object());
    if (!next) break;
    VESK_CO_TRY(co_await restorer->restore_object(next->first, std::move(next->second)));
    status.on_object();
  }
  VESK_LOG_INFO(kTarget, "uni restore objects complete! id={}", id);

  status.update_phase(RestoreTaskPhase::RestoreChunk);
  VESK_LOG_INFO(kTarget, "will uni restore chunks: id={}", id);
  co_await loader->reset_chunk();
  for (;;) {
    VESK_CO_TRY(auto next, co_await loader->next_chunk());
    if (!next) break;
    const auto& chunk_id = next->first;
    if (filter.filter_chunk(chunk_id)) {
      VESK_LOG_WARN(kTarget, "will ignore chunk on filter: {}", chunk_id.to_string());
      status.on_chunk();
      continue;
    }
    VESK_CO_TRY(co_await restorer->restore_chunk(chunk_id, std::move(next->second)));
    VESK_CO_TRY(co_await fixer.try_fix_chunk_pos(chunk_id));
    status.on_chunk();
  }
  // One sync for the whole pass: the rows are committed without one, and the restore may be
  // reported complete only once they would survive a power cut.
  VESK_CO_TRY(co_await fixer.sync_to_disk());
  VESK_LOG_INFO(kTarget, "uni restore chunks complete! id={}", id);
  co_return ZarvyResult<void>{};
}

}  // namespace vesk_backup
