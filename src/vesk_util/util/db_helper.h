// Per-thread SQLite connections to one database file: each thread gets its own read-only and
// its own read-write connection (opened without SQLite's per-connection mutex, since only that
// thread uses it), lent out with the holder's reader-writer lock. Between processes SQLite's
// file locks apply, waited for up to 30 seconds. Files are kept in write-ahead-log mode and
// commits do not sync: a killed process loses nothing, a power cut at most the commits since
// the last `sync_to_disk`.
//
//   SqliteConnectionHolder db("/vesk/data/x/tracker.db");
//   { VESK_TRY(auto w, db.get_write_conn()); sqlite3_exec(w.conn(), "CREATE TABLE ...", ...); }
//   { VESK_TRY(auto r, db.get_read_conn()); ... }
//
// A thread holds at most one connection of a holder at a time: asking for a second while it
// holds one waits for ever on the lock.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "vesk_base/base/error.h"

namespace vesk_util {

// A statement of the connection's cache, lent out until the loan ends: then it is reset and
// its parameters cleared, so that it holds no transaction open and no caller's values.
class CachedStmt {
 public:
  explicit CachedStmt(sqlite3_stmt* s) : s_(s) {}
  ~CachedStmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

class SqliteConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  sqlite3* get() const { return db_; }
  // The statement for `sql`, prepared on first use and kept: a writer of one row per call pays
  // the parse once instead of per row. The result code of sqlite3_prepare_v2 on failure.
  [[nodiscard]] int prepare_cached(const std::string& sql, sqlite3_stmt** out);

 private:
  // Few texts are ever asked for; past this many the cache starts again.
  static constexpr size_t kMaxCached = 16;
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> stmts_;
};

class SqliteConnectionHolder {
 public:
  // The exclusive loan of the thread's write connection.
  class WriteConn {
   public:
    sqlite3* conn() const { return conn_->get(); }
    SqliteConnection& connection() const { return *conn_; }
    ~WriteConn();
    WriteConn(WriteConn&& o) noexcept
        : conn_(o.conn_), lock_(std::move(o.lock_)), poisoned_(std::exchange(o.poisoned_, nullptr)), uncaught_(o.uncaught_) {}

   private:
    friend class SqliteConnectionHolder;
    WriteConn(SqliteConnection* c, std::unique_lock<std::shared_mutex> l, std::atomic<bool>* poisoned)
        : conn_(c), lock_(std::move(l)), poisoned_(poisoned), uncaught_(std::uncaught_exceptions()) {}
    SqliteConnection* conn_;
    std::unique_lock<std::shared_mutex> lock_;
    std::atomic<bool>* poisoned_;
    int uncaught_;
  };
  // The shared loan of the thread's read connection.
  class ReadConn {
   public:
    sqlite3* conn() const { return conn_->get(); }
    SqliteConnection& connection() const { return *conn_; }
    ~ReadConn();
    ReadConn(ReadConn&& o) noexcept
        : conn_(o.conn_), lock_(std::move(o.lock_)), poisoned_(std::exchange(o.poisoned_, nullptr)), uncaught_(o.uncaught_) {}

   private:
    friend class SqliteConnectionHolder;
    ReadConn(SqliteConnection* c, std::shared_lock<std::shared_mutex> l, std::atomic<bool>* poisoned)
        : conn_(c), lock_(std::move(l)), poisoned_(poisoned), uncaught_(std::uncaught_exceptions()) {}
    SqliteConnection* conn_;
    std::shared_lock<std::shared_mutex> lock_;
    std::atomic<bool>* poisoned_;
    int uncaught_;
  };

  explicit SqliteConnectionHolder(std::filesystem::path path) : path_(std::move(path)) {}

  [[nodiscard]] vesk_base::ZarvyResult<WriteConn> get_write_conn();
  [[nodiscard]] vesk_base::ZarvyResult<ReadConn> get_read_conn();
  // Opens one new connection: read-only (never creates the file) or read-write-create.
  [[nodiscard]] vesk_base::ZarvyResult<std::unique_ptr<SqliteConnection>> create_new_conn(bool read) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  using Slots = std::map<uint64_t, std::unique_ptr<SqliteConnection>>;  // by ThreadId number
  vesk_base::ZarvyResult<SqliteConnection*> slot_conn(Slots& slots, bool read);

  std::filesystem::path path_;
  std::mutex slots_mu_;  // guards the two tables, never held while waiting for lock_
  Slots read_slots_;
  Slots write_slots_;
  std::shared_mutex lock_;
  std::atomic<bool> poisoned_{false};
};

// Makes every transaction committed on `db` so far durable against a power cut (connections
// of the holder commit without syncing). Run it under a write connection's loan.
[[nodiscard]] vesk_base::ZarvyResult<void> sync_to_disk(sqlite3* db);

namespace util_internal {
inline constexpr int kReadFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int kWriteFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kReadFlags == 0x8041 && kWriteFlags == 0x8046);
}  // namespace util_internal

}  // namespace vesk_util
