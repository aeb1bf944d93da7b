/*
 * Runs the built command-line tools as child processes and compares their exit status and printed
 * text with archives written by the fixture. The first test dumps a plain and then an encrypted
 * archive, and goes on to use the encrypted one for its failure cases, so its steps depend on
 * their order. The second swaps the index or a pack for a FIFO and rebuilds the archive for each
 * combination of file and tool.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "vesk_backup/testing/archive_fixture.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_backup {
namespace {

namespace t = vesk_backup::testing;

// The status stays -1 unless the shell exited normally, so a death by signal can't be mistaken for
// an exit code.
struct ToolRun {
  int status = -1;
  std::string out;
};

// `command` run by the shell, its standard output read whole.
ToolRun run(const std::string& command) {
  ToolRun r;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The pipe has been read to its end by now, so a command with much output can't hang on a full
  // pipe. pclose gives a wait status, not the exit code: on Linux an exit with 1 arrives as 256.
  const int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

// Standard error is dropped, so the text checks see only what the tool prints on standard output.
ToolRun dump(const std::string& args) { return run(std::string(ARCHIVE_DUMP) + " " + args + " 2>/dev/null"); }

class ArchiveDumpTest : public vesk_util::TempDirTest {
 protected:
  // Only describes the archive; nothing is on disk until write_archive gets it. The object pack
  // and the chunk pack use different packing tools, so one dump reads both kinds.
  t::FixtureArchive archive(std::optional<std::string> password) {
    t::FixtureArchive a;
    a.folder = dir_ / "a";
    a.device = t::device_id(5);
    a.password = std::move(password);
    a.object_packs = {{"o0.zip", "zipfile", {t::object_entry(t::object_id(1), "one"), t::object_entry(t::object_id(2), "two")}}};
    a.chunk_packs = {{"c0.zip", "zstd", {t::chunk_entry("chunk")}}};
    return a;
  }
};

TEST_F(ArchiveDumpTest, PrintsIndexCheckAndBothWalks) {
  // The encrypted round has to come last, as the checks after the loop rely on the archive it
  // leaves behind.
  for (std::optional<std::string> pw : {std::optional<std::string>(), std::optional<std::string>("secret")}) {
    std::filesystem::remove_all(dir_ / "a");
    t::FixtureArchive a = archive(pw);
    ASSERT_TRUE(t::write_archive(a));
    const ToolRun r = dump((dir_ / "a").string() + (pw ? " --password " + *pw : ""));
    EXPECT_EQ(r.status, 0) << r.out;
    // rfind from position 0 can match only at the very start, so this checks the prefix.
    EXPECT_EQ(r.out.rfind("index: {\"id\":\"t1\",", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("verify: valid=true\n  object o0.zip: ok\n  chunk c0.zip: ok\n"), std::string::npos) << r.out;
    // The walk is expected to follow the order in which entries were put into the pack.
    const std::string walks = "objects:\n  " + t::object_id(1).to_string() + "\n  " + t::object_id(2).to_string() +
                              "\nchunks:\n  " + a.chunk_packs[0].entries[0].id.to_string() + "\n";
    EXPECT_NE(r.out.find(walks), std::string::npos) << r.out;
    // The password given on the command line must not be echoed in the output.
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
  }
  // The encrypted archive without its password, then a damaged pack.
  const ToolRun no_pw = dump((dir_ / "a").string());
  // The tool loads the index and checks the packs without a password, so it gets as far as loading
  // the archive before it fails.
  EXPECT_EQ(no_pw.status, 1);
  EXPECT_NE(no_pw.out.find("load: err: (InvalidParam, password required! crypto mode=AES"), std::string::npos) << no_pw.out;
  // One extra byte makes the pack longer than expected. The temporary stream closes with this
  // statement, before the tool runs.
  std::ofstream(dir_ / "a" / "data" / "o0.zip", std::ios::app) << 'x';
  const ToolRun damaged = dump((dir_ / "a").string() + " --password secret");
  // A failed pack check alone is only printed by the tool; its exit status 1 comes from loading
  // the archive or from a walk.
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.out.find("verify: valid=false\n  object o0.zip: err: (Unmatch, mismatched pack file length"),
            std::string::npos)
      << damaged.out;
  EXPECT_EQ(dump("").status, 2);
}

// A FIFO where the index or a pack should be is refused by its kind: opening it to read would
// wait for a writer for ever. Both tools end with an error instead (the time-out only turns a
// hang into a failure).
TEST_F(ArchiveDumpTest, AFifoIndexOrPackIsRefused) {
  const std::string a = (dir_ / "a").string();
  // timeout exits with 124 when the limit is reached, so a hang fails the check for status 1
  // below.
  const std::string tools[] = {"timeout 120 " + std::string(ARCHIVE_DUMP) + " " + a,
                               "timeout 120 " + std::string(VESK_RESTORE_LOCAL) + " " + a + " --root " +
                                   (dir_ / "root").string()};
  struct Case {
    const char* fifo;
    const char* said;
  };
  const Case cases[] = {{"index", "not a regular file"}, {"data/c0.zip", "file=c0.zip, err: (NotFound, object pack file not exists or invalid file"}};
  for (const auto& [fifo, said] : cases) {
    for (const std::string& tool : tools) {
      SCOPED_TRACE(std::string(fifo) + ": " + tool);
      std::filesystem::remove_all(dir_ / "a");
      std::filesystem::remove_all(dir_ / "root");
      ASSERT_TRUE(t::write_archive(archive(std::nullopt)));
      // mkfifo fails on a name that exists, so the regular file has to go first.
      std::filesystem::remove(dir_ / "a" / fifo);
      ASSERT_EQ(::mkfifo((dir_ / "a" / fifo).c_str(), 0600), 0);
      // Both streams are merged, so the message is found whichever one a tool writes it to.
      const ToolRun r = run(tool + " 2>&1");
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace vesk_backup
