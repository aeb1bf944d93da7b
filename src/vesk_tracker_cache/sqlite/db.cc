/*
 * Stores tracker positions in a SQLite table and reads them back as cache data. Opening a store
 * checks and creates its directory, makes the table and keeps a connection holder that clones
 * share. The add, remove, get and sync operations each borrow a connection from that holder, set
 * the busy timeout on it and then run their SQL or sync on it. Filters are built as SQL text plus
 * a parallel list of values, so the two must be produced and bound together. The coroutine methods
 * run their synchronous counterparts inline, so the SQLite work blocks the thread that resumes
 * them.
 */
#include "vesk_tracker_cache/sqlite/db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_util_core/util/path_util.h"

namespace vesk_tracker_cache {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_util::TrackerDirection;
using vesk_util::TrackerPositionCacheData;
using vesk_util::TrackerPostion;

// The four-column key lets one position exist once per direction, and a second insert of the same
// four values fails. get_position_sync reads SELECT * by column index, so the column order here
// must match it. IF NOT EXISTS leaves an existing table untouched: a column added here does not
// reach older files.
const char* const kCreateTrackerTableSql =
    "\nCREATE TABLE IF NOT EXISTS tracker (\n"
    "    id TEXT NOT NULL,\n"
    "    \n"
    "    pos TEXT NOT NULL,\n"
    "    pos_type TINYINT NOT NULL,\n"
    "    direction TINYINT NOT NULL,\n"
    "\n"
    "    insert_time UNSIGNED BIG INT NOT NULL,\n"
    "    update_time UNSIGNED BIG INT NOT NULL,\n"
    "\n"
    "    flags INTEGER DEFAULT 0,\n"
    "\n"
    "    PRIMARY KEY(id, pos, pos_type, direction)\n"
    ")";

namespace {

constexpr std::string_view kTarget = "vesk_tracker_cache::sqlite::db";
// A plain INSERT, not a replace, so that a duplicate key comes back as a constraint error. The
// numbers ?1 to ?7 match the bind calls in add_position_sync.
constexpr const char* kInsertSql =
    "\n            INSERT INTO tracker (id, pos, pos_type, direction, insert_time, update_time, flags)\n"
    "            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);\n        ";

// One bound value of a filter.
using Param = std::variant<std::string, int64_t>;

// SQLite numbers parameters from 1, so params[0] is bound to ?1. SQLITE_TRANSIENT makes SQLite
// copy the text, so the statement does not depend on the lifetime of params.
int bind_all(sqlite3_stmt* s, const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int n = static_cast<int>(i + 1);
    int rc = std::holds_alternative<std::string>(params[i])
                 ? sqlite3_bind_text(s, n, std::get<std::string>(params[i]).data(),
                                     static_cast<int>(std::get<std::string>(params[i]).size()), SQLITE_TRANSIENT)
                 : sqlite3_bind_int64(s, n, std::get<int64_t>(params[i]));
    if (rc != SQLITE_OK) return rc;
  }
  // A parameter left unbound would read as NULL, and a comparison with NULL matches no row, so a
  // short list is reported as an error here instead of passing as an empty result.
  if (sqlite3_bind_parameter_count(s) != static_cast<int>(params.size())) return SQLITE_RANGE;
  return SQLITE_OK;
}

// "id=?1 AND direction=?2 ..." with its parameters.
std::string build_filter(const std::string& id, const std::optional<TrackerDirection>& dir,
                         const std::optional<TrackerPostion>* pos, std::vector<Param>& params) {
  // The number is taken after the push, so it is the value's 1-based place in params, which must
  // start empty. With an id and a position but no direction the text is "id=?1 AND pos_type=?2 AND
  // pos=?3". Values never enter the text, so requests with the same filters present share one SQL
  // string.
  std::vector<std::string> conds;
  auto add = [&](std::string_view col, Param p) {
    params.push_back(std::move(p));
    conds.push_back(fmt::format("{}=?{}", col, params.size()));
  };
  // The id condition is unconditional, so a delete with no other filter removes that id's rows and
  // not the whole table.
  add("id", id);
  if (dir) add("direction", static_cast<int64_t>(vesk_util::to_code(*dir)));
  if (pos && *pos) {
    auto [code, text] = vesk_util::tracker_position_to_pair(**pos);
    add("pos_type", static_cast<int64_t>(code));
    add("pos", std::move(text));
  }
  return fmt::format("{}", fmt::join(conds, " AND "));
}

template <class T>
std::string opt_debug(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, TrackerDirection>) {
    return fmt::format("Some({})", vesk_util::debug_name(*v));
  } else {
    return fmt::format("Some({})", v->debug_string());
  }
}

}  // namespace

ZarvyResult<std::unique_ptr<SqliteDBDataCache>> SqliteDBDataCache::create(const std::string& isolate) {
  return open(vesk_util::get_vesk_root_path(), isolate, {});
}

ZarvyResult<std::unique_ptr<SqliteDBDataCache>> SqliteDBDataCache::open(const std::filesystem::path& root,
                                                                        const std::string& isolate, Options options) {
  // The isolate becomes a directory name, so it is checked before it is joined: an absolute path,
  // for instance, would replace the root altogether.
  if (!isolate.empty() && !vesk_base::is_plain_path_component(isolate))
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam, "invalid isolate for tracker cache! isolate=" + isolate);
  std::filesystem::path dir = root / "data";
  // Isolate "a" gives data/a/tracker-cache under the root; an empty one gives data/tracker-cache.
  if (!isolate.empty()) dir /= isolate;
  dir /= "tracker-cache";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError, fmt::format("create tracker cache dir error! dir={}, err={}", dir.string(), ec.message()));
  }
  auto file = dir / "data.db";
  struct stat st {};
  // Must be sampled before the database is opened, since opening can create the file. The answer
  // decides whether a failed init may delete it.
  const bool existed = ::stat(file.c_str(), &st) == 0;
  VESK_LOG_INFO(kTarget, "tracker cache sqlite db file: {}, exists={}", file.string(), existed);
  auto holder = std::make_shared<vesk_util::SqliteConnectionHolder>(file);
  std::unique_ptr<SqliteDBDataCache> store(new SqliteDBDataCache(file, holder, options));

  // The statement is idempotent, so it runs on every open: a file left without its table (a
  // crash right after the file was made, an empty file) gets it now instead of failing forever.
  auto init = [&]() -> ZarvyResult<void> {
    // The borrowed connection lives only inside this lambda, so it is given up before the cleanup
    // below drops the holder and removes the file.
    VESK_TRY(auto w, holder->get_write_conn());
    store->apply_timeout(w.conn());
    VESK_LOG_INFO(kTarget, "will exec: {}", kCreateTrackerTableSql);
    if (sqlite3_exec(w.conn(), kCreateTrackerTableSql, nullptr, nullptr, nullptr) != SQLITE_OK)
      return vesk_base::logged_error(kTarget, ZarvyErrorCode::SqliteError,
                    fmt::format("init tracker table error! sql={}, err={}", kCreateTrackerTableSql, sqlite3_errmsg(w.conn())));
    return {};
  };
  if (auto r = init(); !r) {
    // Only a file this open made is removed: an existing database is never deleted because it
    // was busy or unreadable at the moment.
    if (!existed) {
      VESK_LOG_ERROR(kTarget, "init tracker cache db error! now will delete file, {}", r.error().to_string());
      // The store and the local pointer both refer to the connection holder, so both are dropped
      // before the file is removed.
      store.reset();
      holder.reset();
      std::filesystem::remove(file, ec);
      if (ec) VESK_LOG_ERROR(kTarget, "remove db file error: {}", ec.message());
    } else {
      VESK_LOG_ERROR(kTarget, "init tracker cache db error! {}", r.error().to_string());
    }
    return std::move(r).error();
  }
  VESK_LOG_INFO(kTarget, "init tracker sqlite table success!");
  return store;
}

// The timeout belongs to the SQLite connection, not to this object, so each operation applies it
// after borrowing one. Without the option the connection keeps whatever setting it has.
void SqliteDBDataCache::apply_timeout(sqlite3* db) const {
  if (options_.busy_timeout) sqlite3_busy_timeout(db, static_cast<int>(options_.busy_timeout->count()));
}

// The clone shares the connection holder and skips the table setup, which open has already done.
std::unique_ptr<TrackerCache> SqliteDBDataCache::clone() const {
  return std::unique_ptr<TrackerCache>(new SqliteDBDataCache(data_file_, conn_, options_));
}

ZarvyResult<void> SqliteDBDataCache::add_position_sync(const vesk_util::AddTrackerPositonRequest& req) const {
  auto [code, text] = vesk_util::tracker_position_to_pair(req.pos);
  const uint8_t dir = vesk_util::to_code(req.direction);
  VESK_TRY(auto w, conn_->get_write_conn());
  apply_timeout(w.conn());
  // Read after the connection is obtained, so time spent getting it does not age the stamp. One
  // value fills both insert_time and update_time.
  const int64_t now = static_cast<int64_t>(vesk_base::zarvy_time_now());
  sqlite3_stmt* s = nullptr;
  int rc = w.connection().prepare_cached(kInsertSql, &s);
  // Stays empty when the prepare fails. Declared after w, so it is destroyed before the connection
  // is given up.
  std::optional<vesk_util::CachedStmt> st;
  if (rc == SQLITE_OK) {
    st.emplace(s);
    sqlite3_bind_text(s, 1, req.id.data(), static_cast<int>(req.id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, code);
    sqlite3_bind_int64(s, 4, dir);
    sqlite3_bind_int64(s, 5, now);
    sqlite3_bind_int64(s, 6, now);
    sqlite3_bind_int64(s, 7, static_cast<int64_t>(req.flags));
    rc = sqlite3_step(s);
  }
  const std::string what = fmt::format("id={}, pos={}, direction={}", req.id, req.pos.debug_string(), vesk_util::debug_name(req.direction));
  // An INSERT yields no rows, so success is SQLITE_DONE. A failed prepare leaves its own code in
  // rc and falls through to the errors below.
  if (rc == SQLITE_DONE) {
    VESK_LOG_INFO(kTarget, "insert pos success: {}", what);
    return {};
  }
  // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_PRIMARYKEY is 1555,
  // and 1555 & 0xff is 19, SQLITE_CONSTRAINT.
  if ((rc & 0xff) == SQLITE_CONSTRAINT) {
    std::string msg = "insert pos but already exists: " + what;
    VESK_LOG_WARN(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::AlreadyExists, std::move(msg));
  }
  return vesk_base::logged_error(kTarget, ZarvyErrorCode::SqliteError, fmt::format("insert pos error: {}, {}", what, sqlite3_errmsg(w.conn())));
}

ZarvyResult<size_t> SqliteDBDataCache::remove_position_sync(const vesk_util::RemoveTrackerPositionRequest& req) const {
  std::vector<Param> params;
  const std::string sql = "DELETE FROM tracker WHERE " + build_filter(req.id, req.direction, &req.pos, params);
  VESK_LOG_DEBUG(kTarget, "will exec delete tracker sql: {}", sql);
  VESK_TRY(auto w, conn_->get_write_conn());
  apply_timeout(w.conn());
  sqlite3_stmt* s = nullptr;
  int rc = w.connection().prepare_cached(sql, &s);
  std::optional<vesk_util::CachedStmt> st;
  if (rc == SQLITE_OK) {
    st.emplace(s);
    rc = bind_all(s, params);
  }
  // Each step runs only if the one before succeeded, so the single check below covers prepare,
  // bind and execution.
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc != SQLITE_DONE)
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::SqliteError, fmt::format("execute delete pos error: sql={}, err={}", sql, sqlite3_errmsg(w.conn())));
  // The count belongs to the connection's latest statement, so it is read while w is still held.
  // Zero matches is a success with count 0.
  const size_t count = static_cast<size_t>(sqlite3_changes(w.conn()));
  VESK_LOG_INFO(kTarget, "delete pos from tracker cache success! id={}, pos={}, direction={}, count={}", req.id,
                opt_debug(req.pos), opt_debug(req.direction), count);
  return count;
}

ZarvyResult<std::vector<TrackerPositionCacheData>> SqliteDBDataCache::get_position_sync(
    const vesk_util::GetTrackerPositionRequest& req) const {
  std::vector<Param> params;
  // A null position argument leaves positions out of the filter, and a request without a direction
  // returns rows of both. The newest update_time comes first.
  const std::string sql = "\n            SELECT * from tracker WHERE\n        " +
                          build_filter(req.id, req.direction, nullptr, params) + " ORDER BY update_time DESC";
  VESK_TRY(auto r, conn_->get_read_conn());
  apply_timeout(r.conn());
  sqlite3_stmt* stmt = nullptr;
  if (r.connection().prepare_cached(sql, &stmt) != SQLITE_OK)
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::SqliteError, fmt::format("prepare select pos error: sql={}, {}", sql, sqlite3_errmsg(r.conn())));
  const vesk_util::CachedStmt loan(stmt);
  // Uses sqlite3_errstr because the SQLITE_RANGE that bind_all makes up for a count mismatch is
  // not recorded on the connection.
  if (int rc = bind_all(stmt, params); rc != SQLITE_OK)
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::SqliteError, fmt::format("exec select query error: sql={}, {}", sql, sqlite3_errstr(rc)));
  std::vector<TrackerPositionCacheData> out;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    // A failure partway drops the rows gathered so far; the caller gets the error, not a partial
    // list.
    if (rc != SQLITE_ROW) return vesk_base::error_from_library(vesk_base::ZarvyOriginError::Kind::SqliteError, sqlite3_errmsg(r.conn()));
    // Columns by position: id, pos, pos_type, direction, insert_time, update_time, flags.
    auto int_in = [&](int col, int64_t lo, int64_t hi, int64_t& v) {
      // SQLite column types are only affinities, and sqlite3_column_int64 silently converts text,
      // so the stored type is checked first. The range protects the narrowing casts below: a
      // pos_type of 300 would otherwise become 44.
      if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER) return false;
      v = sqlite3_column_int64(stmt, col);
      return v >= lo && v <= hi;
    };
    int64_t pos_type = 0, dir = 0, insert_time = 0, update_time = 0, flags = 0;
    // The column count is tested first because reading a column that does not exist is undefined.
    // A NULL in flags, which the schema permits, fails the type check.
    const bool ok = sqlite3_column_count(stmt) >= 7 && sqlite3_column_type(stmt, 0) == SQLITE_TEXT &&
                    sqlite3_column_type(stmt, 1) == SQLITE_TEXT && int_in(2, 0, 255, pos_type) && int_in(3, 0, 255, dir) &&
                    int_in(4, INT64_MIN, INT64_MAX, insert_time) && int_in(5, INT64_MIN, INT64_MAX, update_time) &&
                    int_in(6, 0, UINT32_MAX, flags);
    // A row that cannot be decoded is logged and skipped, so the result may be shorter than the
    // set of matching rows.
    if (!ok) {
      VESK_LOG_ERROR(kTarget, "decode raw pos data error: {}", "invalid column type or value");
      continue;
    }
    // The pointer is valid only until the next step on this statement, so the position is parsed
    // within this iteration. Taking the length from SQLite keeps embedded NUL bytes.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    std::string_view pos_text(p, static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
    auto pos = vesk_util::tracker_position_from_pair(static_cast<uint8_t>(pos_type), pos_text);
    if (!pos) {
      VESK_LOG_ERROR(kTarget, "convert sqlite data to object cache data error: {}", pos.error().to_string());
      continue;
    }
    // update_time is checked and used for sorting but is not returned.
    out.push_back(TrackerPositionCacheData{vesk_util::tracker_direction_from_code(static_cast<uint8_t>(dir)), std::move(*pos),
                                           static_cast<uint64_t>(insert_time), static_cast<uint32_t>(flags)});
  }
  return out;
}

ZarvyResult<void> SqliteDBDataCache::sync_to_disk_sync() const {
  VESK_TRY(auto w, conn_->get_write_conn());
  apply_timeout(w.conn());
  return vesk_util::sync_to_disk(w.conn());
}

Task<ZarvyResult<void>> SqliteDBDataCache::sync_to_disk() { co_return sync_to_disk_sync(); }

// The request is held by reference and the body starts only when the task is awaited, so the
// caller must keep it alive until the task completes. The same holds for the remove and get
// versions.
Task<ZarvyResult<void>> SqliteDBDataCache::add_position(const vesk_util::AddTrackerPositonRequest& req) {
  co_return add_position_sync(req);
}
Task<ZarvyResult<size_t>> SqliteDBDataCache::remove_position(const vesk_util::RemoveTrackerPositionRequest& req) {
  co_return remove_position_sync(req);
}
Task<ZarvyResult<std::vector<TrackerPositionCacheData>>> SqliteDBDataCache::get_position(
    const vesk_util::GetTrackerPositionRequest& req) {
  co_return get_position_sync(req);
}

ZarvyResult<std::unique_ptr<TrackerCache>> TrackerCacheManager::create_tracker_cache(const std::string& isolate) {
  VESK_TRY(auto s, SqliteDBDataCache::create(isolate));
  return std::unique_ptr<TrackerCache>(std::move(s));
}

}  // namespace vesk_tracker_cache
