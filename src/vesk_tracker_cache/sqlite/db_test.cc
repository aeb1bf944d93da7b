/*
 * Checks the SQLite tracker store from two sides: through its own handle, and through the sqlite3
 * command-line tool working on the same data.db. What the tool prints shows how rows and the table
 * are really stored, and what it inserts or locks shows how the store copes with rows and locks
 * that are not its own. The fixture opens stores below the test's own folder, and the coroutine
 * operations run to their end under block_on. The tool must be on the shell's path, or the shell's
 * error text lands in the compared output.
 */
#include "vesk_tracker_cache/sqlite/db.h"

#include <stdio.h>

#include <array>
#include <fstream>

#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_tracker_cache {
namespace {

using vesk_base::ZarvyErrorCode;
using vesk_runtime::block_on;
using vesk_util::AddTrackerPositonRequest;
using vesk_util::GetTrackerPositionRequest;
using vesk_util::PostionFileRange;
using vesk_util::RemoveTrackerPositionRequest;
using vesk_util::TrackerDirection;
using vesk_util::TrackerPostion;

// Runs the sqlite3 command-line tool on `db` and returns what it printed.
std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  // The shell sees the SQL in double quotes, so its single-quoted literals pass through, but a
  // double quote, "$" or backquote in it would be taken by the shell. Errors join the output and
  // so show up in a failed comparison.
  std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class TrackerDbTest : public vesk_util::TempDirTest {
 protected:
  // A failed open is recorded as a test failure and comes back as null, so a test that needs the
  // handle must stop on null itself.
  std::unique_ptr<SqliteDBDataCache> open(const std::string& isolate = "", SqliteDBDataCache::Options o = {}) {
    auto r = SqliteDBDataCache::open(dir_, isolate, o);
    EXPECT_TRUE(r.has_value()) << r.error().msg();
    return r ? std::move(*r) : nullptr;
  }
  // Right for the empty isolate only; a named one puts its own folder between "data" and
  // "tracker-cache".
  std::filesystem::path db_path() const { return dir_ / "data" / "tracker-cache" / "data.db"; }
};

const TrackerPostion kManager{TrackerPostion::ChunkManager{}};

TEST_F(TrackerDbTest, TheTableIsWhatTheSqliteToolSees) {
  auto t = open();
  // The tool prints number, name, type, NOT NULL, default and place in the primary key. The last
  // column shows that id, pos, pos_type and direction form the key in that order, while the times
  // and flags stay outside it.
  EXPECT_EQ(sqlite_cli(db_path(), "PRAGMA table_info(tracker)"),
            "0|id|TEXT|1||1\n"
            "1|pos|TEXT|1||2\n"
            "2|pos_type|TINYINT|1||3\n"
            "3|direction|TINYINT|1||4\n"
            "4|insert_time|UNSIGNED BIG INT|1||0\n"
            "5|update_time|UNSIGNED BIG INT|1||0\n"
            "6|flags|INTEGER|0|0|0\n");
  // Even the line of four blanks counts, so reformatting the creation text fails here. The newline
  // after the last parenthesis is the tool's end of row.
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT sql FROM sqlite_master WHERE name='tracker'"),
            "CREATE TABLE tracker (\n"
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
            ")\n");  // SQLite keeps the text as given, less its leading "IF NOT EXISTS"
  // A range whose path holds ":" is stored as its text, type 3, and read back whole.
  PostionFileRange range{"/x/y:z", 10, 20};
  ASSERT_TRUE(block_on(t->add_position({"c1", TrackerDirection::Store, TrackerPostion(range), 9})).has_value());
  // The two numbers come first in pos, so the path can keep its own ":". The closing 1 is the
  // comparison of the two times: a fresh row has them equal.
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT id,pos,pos_type,direction,flags,insert_time=update_time FROM tracker"),
            "c1|10:20:/x/y:z|3|3|9|1\n");
  auto rows = block_on(t->get_position({"c1", TrackerDirection::Store}));
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(std::get<PostionFileRange>((*rows)[0].pos.value()), range);
  EXPECT_EQ((*rows)[0].flags, 9u);
}

TEST_F(TrackerDbTest, AddsRemovesAndReadsNewestFirst) {
  auto t = open("x");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "x" / "tracker-cache" / "data.db"));
  ASSERT_TRUE(block_on(t->add_position({"a", TrackerDirection::From, TrackerPostion(TrackerPostion::File{"/f"}), 0})).has_value());
  ASSERT_TRUE(block_on(t->add_position({"a", TrackerDirection::Store, kManager, 0})).has_value());

  // Same id, position and direction as the row before, so the primary key refuses it. The first
  // two adds share only the id and therefore both went in.
  auto again = block_on(t->add_position({"a", TrackerDirection::Store, kManager, 0}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), ZarvyErrorCode::AlreadyExists);
  EXPECT_EQ(again.error().msg(), "insert pos but already exists: id=a, pos=ChunkManager, direction=Store");

  auto all = *block_on(t->get_position({"a", std::nullopt}));
  ASSERT_EQ(all.size(), 2u);
  // Two quick adds may carry the same time, so a tie is allowed here; the next check still wants
  // the later add in front.
  EXPECT_GE(all[0].insert_time, all[1].insert_time);
  EXPECT_EQ(all[0].direction, TrackerDirection::Store);  // added last, so first
  EXPECT_EQ(block_on(t->get_position({"a", TrackerDirection::From}))->size(), 1u);
  // An id without rows gives an empty list, not an error.
  EXPECT_TRUE(block_on(t->get_position({"none", std::nullopt}))->empty());

  // Removal by position matches type and text; by id alone every row.
  EXPECT_EQ(*block_on(t->remove_position({"a", std::nullopt, TrackerPostion(TrackerPostion::File{"/g"})})), 0u);
  EXPECT_EQ(*block_on(t->remove_position({"a", TrackerDirection::From, TrackerPostion(TrackerPostion::File{"/f"})})), 1u);
  ASSERT_TRUE(block_on(t->add_position({"a", TrackerDirection::To, kManager, 0})).has_value());
  // The From row is gone by now, which leaves Store and To: two rows. The removal goes through a
  // clone, and the original handle then finds nothing, so both work on the same table.
  EXPECT_EQ(*block_on(t->clone()->remove_position({"a", std::nullopt, std::nullopt})), 2u);
  EXPECT_EQ(*block_on(t->remove_position({"a", std::nullopt, std::nullopt})), 0u);

  // Values are bound, never spliced: a quote in an id is just a character.
  ASSERT_TRUE(block_on(t->add_position({"a' OR '1'='1", TrackerDirection::Store, kManager, 0})).has_value());
  EXPECT_EQ(block_on(t->get_position({"a' OR '1'='1", std::nullopt}))->size(), 1u);
}

TEST_F(TrackerDbTest, RowsThatDoNotReadAreSkippedAndOddCodesReadAsUnknown) {
  auto t = open();
  // Values follow the table's column order: id, pos, pos_type, direction, insert_time,
  // update_time, flags. The second row's text is no device id, and the fourth row's flags stay
  // text because SQLite's INTEGER affinity converts only what looks like a number.
  sqlite_cli(db_path(),
             "INSERT INTO tracker VALUES('r','free',9,3,1,1,0);"
             "INSERT INTO tracker VALUES('r','not-a-device',1,3,2,2,0);"
             "INSERT INTO tracker VALUES('r','ChunkManager',4,7,3,3,0);"
             "INSERT INTO tracker VALUES('r','ChunkManager',4,2,4,4,'text');");
  auto rows = *block_on(t->get_position({"r", std::nullopt}));
  // The rows with times 2 and 4 are dropped without failing the call. Newest first, time 3
  // (direction 7) comes before time 1 (type 9).
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].direction, TrackerDirection::Unknown);  // direction 7
  EXPECT_EQ(std::get<TrackerPostion::Unknown>(rows[1].pos.value()).text, "free");  // type 9
}

TEST_F(TrackerDbTest, AnEmptyFileHealsAndALockedOneWaitsThenFails) {
  // The store has not been opened yet, so the folders for the empty file must be made by hand.
  std::filesystem::create_directories(db_path().parent_path());
  std::ofstream(db_path()).close();  // an empty data.db, as a crash leaves it
  // Each attempt against the lock now gives up after about 50 ms, so the polling below can try
  // many times.
  auto t = open("", {std::chrono::milliseconds(50)});
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(block_on(t->add_position({"e", TrackerDirection::Store, kManager, 0})).has_value());

  // Another process takes the write lock and keeps it while its input stays open.
  std::string cmd = "sqlite3 '" + db_path().string() + "' > /dev/null 2>&1";
  FILE* holder = ::popen(cmd.c_str(), "w");
  ASSERT_NE(holder, nullptr);
  // The tool may itself have to wait for the file, hence its own time-out of 20 s. Without the
  // flush the commands could sit in this process's buffer until pclose, and the lock would not be
  // held during the loop.
  fputs(".timeout 20000\nBEGIN EXCLUSIVE;\n", holder);
  fflush(holder);
  // The tool takes the lock at some unknown moment, so early adds may still succeed. A new id each
  // time (g0, g1, ...) keeps such a success from turning the next attempt into AlreadyExists.
  int attempt = 0;
  EXPECT_TRUE(vesk_base::testing::eventually([&] {
    auto r = t->add_position_sync({"g" + std::to_string(attempt++), TrackerDirection::Store, kManager, 0});
    return !r.has_value() && r.error().code() == ZarvyErrorCode::SqliteError;
  }));
  ::pclose(holder);  // its end of input ends the transaction
  EXPECT_TRUE(vesk_base::testing::eventually([&] { return t->add_position_sync({"f", TrackerDirection::Store, kManager, 0}).has_value(); }));
  // The row committed before the lock is still there.
  EXPECT_EQ(block_on(t->get_position({"e", std::nullopt}))->size(), 1u);
}

TEST_F(TrackerDbTest, AnIsolateThatIsNoPlainNameIsRefused) {
  // The length 3 is needed: built from the literal alone, the last string would end at the NUL and
  // be the plain name "a".
  for (std::string bad : {std::string(".."), std::string("../x"), std::string("a/b"), std::string("a\0b", 3)})
    EXPECT_EQ(SqliteDBDataCache::open(dir_, bad, {}).error().code(), ZarvyErrorCode::InvalidParam) << bad;
  // The refusal has to come before any folder is created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

}  // namespace
}  // namespace vesk_tracker_cache
