#include "vesk_util/util/db_helper.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_util/util/process_util.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_util {
namespace {

namespace fs = std::filesystem;
using vesk_base::log::Level;
constexpr std::string_view kTarget = "vesk_util::util::db_helper";

class DbHelperTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_path_ = dir_ / "t.db";
  }
  static int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  static int64_t count(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr);
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  fs::path db_path_;
};

TEST_F(DbHelperTest, ReadCannotCreateTheFileAndSlotsAreReused) {
  vesk_base::log::ScopedCapture cap;
  SqliteConnectionHolder holder(db_path_);
  auto r = holder.get_read_conn();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), vesk_base::ZarvyErrorCode::SqliteError);
  EXPECT_EQ(r.error().msg(), "open db failed, db=" + db_path_.string() + ", unable to open database file");
  EXPECT_FALSE(fs::exists(db_path_));

  sqlite3* first = nullptr;
  {
    auto w = holder.get_write_conn();
    ASSERT_TRUE(w.has_value());
    first = w->conn();
    EXPECT_EQ(exec(w->conn(), "CREATE TABLE t(x)"), SQLITE_OK);
  }
  {
    auto w = holder.get_write_conn();
    EXPECT_EQ(w->conn(), first);
    EXPECT_EQ(exec(w->conn(), "INSERT INTO t VALUES(1)"), SQLITE_OK);
  }
  auto read = holder.get_read_conn();  // the failed open was not kept: retried now
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(count(read->conn()), 1);
  EXPECT_NE(exec(read->conn(), "INSERT INTO t VALUES(2)"), SQLITE_OK) << "read connections are read-only";

  auto opens = cap.sink().messages(Level::Info, kTarget);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_TRUE(opens[0].starts_with("open db for thread=ThreadId("));
  EXPECT_TRUE(opens[0].ends_with(", file=" + db_path_.string() + ", read=false"));
  EXPECT_TRUE(opens[1].ends_with("read=true"));
}

TEST_F(DbHelperTest, ReadersShareWriterWaits) {
  SqliteConnectionHolder holder(db_path_);
  {
    auto w = holder.get_write_conn();
    ASSERT_EQ(exec(w->conn(), "CREATE TABLE t(x)"), SQLITE_OK);
  }
  std::atomic<int> reading{0};
  std::atomic<bool> release{false};
  std::atomic<bool> wrote{false};
  auto reader = [&] {
    auto r = holder.get_read_conn();
    ASSERT_TRUE(r.has_value());
    ++reading;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(wrote.load());
  };
  std::thread a(reader), b(reader);
  while (reading < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // both inside at once
  std::thread writer([&] {
    auto w = holder.get_write_conn();
    wrote = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(wrote.load());
  release = true;
  a.join();
  b.join();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

TEST_F(DbHelperTest, BusyTimeoutWaitsForAnotherProcess) {
  SqliteConnectionHolder holder(db_path_);
  {
    auto w = holder.get_write_conn();
    ASSERT_EQ(exec(w->conn(), "CREATE TABLE t(x)"), SQLITE_OK);
  }
  // The command-line tool holds an exclusive lock for three seconds while it writes. The test
  // goes on once a probe that does not wait finds the database locked, however late the tool
  // starts on a loaded machine. The probe itself holds a lock for an instant each time it looks,
  // so the tool waits for locks too: without a busy timeout its BEGIN fails when the two meet.
  auto tool = spawn_process({.program = "/usr/bin/sqlite3",
                             .args = {db_path_.string(), ".timeout 60000", "BEGIN EXCLUSIVE;", "INSERT INTO t VALUES(7);",
                                      ".shell sleep 3", "COMMIT;"}});
  ASSERT_TRUE(tool.has_value());
  sqlite3* probe = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &probe), SQLITE_OK);
  const bool locked = vesk_base::testing::eventually([&] {
    if (exec(probe, "BEGIN IMMEDIATE") == SQLITE_BUSY) return true;
    (void)exec(probe, "ROLLBACK");
    return false;
  });
  sqlite3_close(probe);
  ASSERT_TRUE(locked) << "the tool never took its lock";
  auto start = std::chrono::steady_clock::now();
  {
    auto w = holder.get_write_conn();
    EXPECT_EQ(exec(w->conn(), "INSERT INTO t VALUES(8)"), SQLITE_OK) << sqlite3_errmsg(w->conn());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << "it waited for the lock";
  auto st = tool->wait();
  EXPECT_EQ(st->code, 0);
  auto r = holder.get_read_conn();
  EXPECT_EQ(count(r->conn()), 2);
}

std::string pragma_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

// Commits go to the write-ahead log without a sync; sync_to_disk moves them into the database
// file itself, which alone then holds every row, and a read connection of a later holder opens
// the file when no writer is left to keep the log's companion files.
TEST_F(DbHelperTest, CommitsAreLoggedAndSyncPutsThemInTheFile) {
  {
    SqliteConnectionHolder holder(db_path_);
    auto w = holder.get_write_conn();
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(pragma_text(w->conn(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma_text(w->conn(), "PRAGMA synchronous"), "1");  // NORMAL
    ASSERT_EQ(exec(w->conn(), "CREATE TABLE t(x)"), SQLITE_OK);
    for (int i = 0; i < 50; ++i)
      ASSERT_EQ(exec(w->conn(), "INSERT INTO t VALUES(randomblob(600))"), SQLITE_OK);
    ASSERT_TRUE(fs::exists(dir_ / "t.db-wal"));

    fs::copy_file(db_path_, dir_ / "before.db");
    ASSERT_TRUE(sync_to_disk(w->conn()).has_value());
    fs::copy_file(db_path_, dir_ / "after.db");
  }
  auto rows_in = [](const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const int64_t n = count(db);
    sqlite3_close(db);
    return n;
  };
  EXPECT_EQ(rows_in(dir_ / "before.db"), -1) << "before the sync the table lives only in the log";
  EXPECT_EQ(rows_in(dir_ / "after.db"), 50);

  EXPECT_FALSE(fs::exists(dir_ / "t.db-wal")) << "the last connection folds the log in";
  SqliteConnectionHolder later(db_path_);
  auto r = later.get_read_conn();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(count(r->conn()), 50);
}

}  // namespace
}  // namespace vesk_util
