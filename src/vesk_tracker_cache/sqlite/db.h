// The tracker database: where a chunk's data can be found (a device, a file, a byte range, the
// chunk manager), one SQLite table "tracker" in <root>/data[/<isolate>]/tracker-cache/data.db.
//
//   VESK_TRY(auto t, TrackerCacheManager::create_tracker_cache(""));   // the process root's
//   VESK_CO_TRY(co_await t->add_position({id, TrackerDirection::Store, TrackerPostion(
//       TrackerPostion::ChunkManager{}), 0}));                          // AlreadyExists when there
//   VESK_CO_TRY(auto rows, co_await t->get_position({id, TrackerDirection::Store}));  // newest first
//
// Every open runs the table's CREATE TABLE IF NOT EXISTS, so an empty or half-made file heals.
// Values are always bound parameters. The statements run on the calling thread with no
// suspension; another process holding the file waits up to the busy time-out (30 s by
// default) and then fails with SqliteError.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vesk_util/cache/tracker_cache.h"
#include "vesk_util/util/db_helper.h"

namespace vesk_tracker_cache {

using vesk_base::ZarvyResult;
using vesk_util::TrackerCache;
using vesk_util::Task;

// The creation text, byte for byte: it is also what sqlite_master keeps.
extern const char* const kCreateTrackerTableSql;

class SqliteDBDataCache final : public TrackerCache {
 public:
  struct Options {
    // Replaces the connections' busy time-out for this store's statements.
    std::optional<std::chrono::milliseconds> busy_timeout;
  };

  // Below the process-wide root folder. InvalidParam for an isolate that is not one plain
  // folder name.
  static ZarvyResult<std::unique_ptr<SqliteDBDataCache>> create(const std::string& isolate);
  // Below `root` (the process root's form for tests and tools that name their own).
  static ZarvyResult<std::unique_ptr<SqliteDBDataCache>> open(const std::filesystem::path& root,
                                                              const std::string& isolate, Options options);

  std::unique_ptr<TrackerCache> clone() const override;
  Task<ZarvyResult<void>> add_position(const vesk_util::AddTrackerPositonRequest& req) override;
  Task<ZarvyResult<size_t>> remove_position(const vesk_util::RemoveTrackerPositionRequest& req) override;
  Task<ZarvyResult<std::vector<vesk_util::TrackerPositionCacheData>>> get_position(
      const vesk_util::GetTrackerPositionRequest& req) override;
  Task<ZarvyResult<void>> sync_to_disk() override;

  // The same three operations on the calling thread.
  ZarvyResult<void> add_position_sync(const vesk_util::AddTrackerPositonRequest& req) const;
  ZarvyResult<size_t> remove_position_sync(const vesk_util::RemoveTrackerPositionRequest& req) const;
  ZarvyResult<std::vector<vesk_util::TrackerPositionCacheData>> get_position_sync(
      const vesk_util::GetTrackerPositionRequest& req) const;
  ZarvyResult<void> sync_to_disk_sync() const;

  const std::filesystem::path& data_file() const { return data_file_; }

 private:
  SqliteDBDataCache(std::filesystem::path file, std::shared_ptr<vesk_util::SqliteConnectionHolder> conn, Options o)
      : data_file_(std::move(file)), conn_(std::move(conn)), options_(o) {}
  void apply_timeout(sqlite3* db) const;

  std::filesystem::path data_file_;
  std::shared_ptr<vesk_util::SqliteConnectionHolder> conn_;
  Options options_;
};

struct TrackerCacheManager {
  static ZarvyResult<std::unique_ptr<TrackerCache>> create_tracker_cache(const std::string& isolate);
};

}  // namespace vesk_tracker_cache
