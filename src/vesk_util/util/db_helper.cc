#include "vesk_util/util/db_helper.h"

#include <fmt/format.h>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_debug/thread_id.h"

namespace vesk_util {
namespace {
constexpr std::string_view kTarget = "vesk_util::util::db_helper";
constexpr int kBusyTimeoutMs = 30000;
constexpr const char* kJournalPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

void check_poisoned(const std::atomic<bool>& p) {
  if (p.load()) vesk_fatal("sqlite connection holder lock poisoned");
}
}  // namespace

SqliteConnection::~SqliteConnection() {
  for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

int SqliteConnection::prepare_cached(const std::string& sql, sqlite3_stmt** out) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    *out = it->second;
    return SQLITE_OK;
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return rc;
  }
  if (stmts_.size() >= kMaxCached) {
    for (auto& [text, old] : stmts_) sqlite3_finalize(old);
    stmts_.clear();
  }
  stmts_.emplace(sql, stmt);
  *out = stmt;
  return SQLITE_OK;
}

SqliteConnectionHolder::WriteConn::~WriteConn() {
  if (poisoned_ && std::uncaught_exceptions() > uncaught_) poisoned_->store(true);
}

SqliteConnectionHolder::ReadConn::~ReadConn() {
  if (poisoned_ && std::uncaught_exceptions() > uncaught_) poisoned_->store(true);
}

vesk_base::ZarvyResult<std::unique_ptr<SqliteConnection>> SqliteConnectionHolder::create_new_conn(bool read) const {
  int flags = read ? util_internal::kReadFlags : util_internal::kWriteFlags;
  sqlite3* db = nullptr;
  std::string path = path_.string();
  int rc = path.find('\0') == std::string::npos ? sqlite3_open_v2(path.c_str(), &db, flags, nullptr) : SQLITE_MISUSE;
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    std::string msg = "open db failed, db=" + path + ", " + text;
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::SqliteError, std::move(msg));
  }
  auto conn = std::make_unique<SqliteConnection>(db);
  VESK_LOG_INFO(kTarget, "open db for thread={}, file={}, read={}",
                vesk_debug::thread_id_text(vesk_debug::current_thread_number()), path, read);
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
    VESK_LOG_ERROR(kTarget, "init sqlite busy_timeout error! {}", sqlite3_errmsg(db));
  }
  // The default rollback journal syncs the disk several times per transaction, which a writer of
  // one row per transaction pays per row. The write-ahead log with NORMAL synchronisation
  // syncs only at checkpoints and loses nothing when the process dies; a power cut can lose the
  // last commits, never the file's consistency, so callers that need a durable point call
  // `sync_to_disk`. The journal mode is kept in the file, so read connections follow it.
  if (!read && sqlite3_exec(db, kJournalPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) {
    VESK_LOG_ERROR(kTarget, "init sqlite journal mode error! {}", sqlite3_errmsg(db));
  }
  return conn;
}

vesk_base::ZarvyResult<SqliteConnection*> SqliteConnectionHolder::slot_conn(Slots& slots, bool read) {
  uint64_t me = vesk_debug::current_thread_number();
  {
    std::lock_guard g(slots_mu_);
    auto it = slots.find(me);
    if (it != slots.end()) return it->second.get();
  }
  // Opened outside the table's lock: only this thread ever fills its own slot.
  VESK_TRY(std::unique_ptr<SqliteConnection> conn, create_new_conn(read));
  std::lock_guard g(slots_mu_);
  SqliteConnection* db = conn.get();
  slots.emplace(me, std::move(conn));
  return db;
}

vesk_base::ZarvyResult<SqliteConnectionHolder::WriteConn> SqliteConnectionHolder::get_write_conn() {
  check_poisoned(poisoned_);
  VESK_TRY(SqliteConnection * db, slot_conn(write_slots_, false));
  std::unique_lock l(lock_);
  check_poisoned(poisoned_);
  return WriteConn(db, std::move(l), &poisoned_);
}

vesk_base::ZarvyResult<SqliteConnectionHolder::ReadConn> SqliteConnectionHolder::get_read_conn() {
  check_poisoned(poisoned_);
  VESK_TRY(SqliteConnection * db, slot_conn(read_slots_, true));
  std::shared_lock l(lock_);
  check_poisoned(poisoned_);
  return ReadConn(db, std::move(l), &poisoned_);
}

vesk_base::ZarvyResult<void> sync_to_disk(sqlite3* db) {
  // FULL waits (through the busy handler) for readers of older snapshots, then syncs the log
  // and the database file: every commit made so far survives a power cut.
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
  if (rc == SQLITE_OK) return {};
  std::string msg = fmt::format("sync sqlite db to disk error! {}", sqlite3_errmsg(db));
  VESK_LOG_ERROR(kTarget, "{}", msg);
  return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::SqliteError, std::move(msg));
}

}  // namespace vesk_util
