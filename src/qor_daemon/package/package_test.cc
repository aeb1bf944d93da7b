#include "qor_daemon/package/package.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "qor_daemon/service/service_info.h"
#include "qor_daemon/testing/package_fixture.h"
#include "vesk_util/pkg/zip_package.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util/testing/zip_writer.h"
#include "vesk_util/util/process_util.h"
#include "vesk_base/base/log.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using testing::make_script_package;
using testing::ScriptPackageOptions;
using vesk_base::ZarvyErrorCode;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

ServiceConfig config(std::string name, std::string fid) {
  ServiceConfig c;
  c.name = std::move(name);
  c.fid = std::move(fid);
  c.version = "0.1";
  c.enable = true;
  c.target_state = ServiceState::Run;
  return c;
}

class PackageTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    svc_ = dir_ / "services" / "svc";
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
  }
  // A fetched archive: a copy in the cache, as the repository manager leaves it.
  fs::path fetched(const fs::path& zip) {
    fs::path p = dir_ / "cache" / zip.filename();
    fs::create_directories(p.parent_path());
    fs::copy_file(zip, p, fs::copy_options::overwrite_existing);
    return p;
  }
  ServicePackageInfo bound(std::string name, std::string fid) {
    ServicePackageInfo info(config(std::move(name), std::move(fid)), tmp_);
    info.bind(svc_);
    return info;
  }

  fs::path svc_, tmp_;
};

TEST_F(PackageTest, InstallsIntoTheVersionFolderAndMakesItCurrent) {
  auto zip = make_script_package(dir_ / "pkgs", "P1",
                                 {.package_cfg = R"({"version":"2.0","scripts":{"start":"{root}/a {root}/b","n":"x"}})"});
  auto info = bound("svc", "P1/linux/pkg.zip");
  EXPECT_TRUE(fs::is_directory(svc_ / "P1"));  // bind creates the version folder
  auto archive = fetched(zip);
  auto r = info.load_package_file(archive);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(read_file(svc_ / "version"), "P1");
  EXPECT_EQ(fs::read_symlink(svc_ / "current"), svc_ / "P1");
  EXPECT_EQ(info.get_script("start"), (svc_ / "P1").string() + "/a " + (svc_ / "P1").string() + "/b");
  EXPECT_EQ(info.version(), "2.0");
  EXPECT_EQ(info.state(), PackageReadiness::Ready);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(tmp_ / "P1.zip"));
  EXPECT_TRUE(fs::exists(svc_ / "P1" / ".complete"));
  EXPECT_FALSE(fs::exists(svc_ / "P1" / ".unpacking"));
  EXPECT_TRUE(info.check_package());  // the .hash of the package matches what was unpacked
}

TEST_F(PackageTest, HostileEntriesStayInsideAndModesAreMasked) {
  auto bytes = vesk_util::testing::make_test_zip({
      {.name = "package.cfg", .data = "{}"},
      {.name = "../x", .data = "up"},
      {.name = "/etc/x", .data = "abs"},
      {.name = "bin/tool", .data = "#!/bin/sh\n", .unix_mode = 0100000 | 04755},
      {.name = "ln", .data = "/etc/passwd", .unix_mode = 0120777},
  });
  fs::path zip = dir_ / "h.zip";
  std::ofstream(zip, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto info = bound("svc", "H");
  ASSERT_TRUE(info.load_package_file(zip).has_value());
  EXPECT_EQ(read_file(svc_ / "H" / "x"), "up");
  EXPECT_EQ(read_file(svc_ / "H" / "etc" / "x"), "abs");
  EXPECT_EQ(fs::status(svc_ / "H" / "bin" / "tool").permissions(), static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(fs::symlink_status(svc_ / "H" / "ln")));
  EXPECT_FALSE(fs::exists(dir_ / "services" / "x"));
}

TEST_F(PackageTest, UnpackOverwritesAndKeepsOtherFiles) {
  auto info = bound("svc", "P");
  write_file(svc_ / "P" / "keep.txt", "mine");
  write_file(svc_ / "P" / "start.sh", "old");
  ASSERT_TRUE(info.load_package_file(make_script_package(dir_, "P", {.hash = false})).has_value());
  EXPECT_EQ(read_file(svc_ / "P" / "keep.txt"), "mine");
  EXPECT_NE(read_file(svc_ / "P" / "start.sh"), "old");
}

TEST_F(PackageTest, ABadPackageCfgKeepsThePreviousVersionCurrent) {
  auto first = bound("svc", "P1");
  ASSERT_TRUE(first.load_package_file(make_script_package(dir_, "P1")).has_value());
  auto second = bound("svc", "P2");
  auto r = second.load_package_file(make_script_package(dir_, "P2", {.package_cfg = "{not json"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(second.state(), PackageReadiness::Broken);
  EXPECT_EQ(read_file(svc_ / "version"), "P1");
  EXPECT_EQ(fs::read_symlink(svc_ / "current"), svc_ / "P1");
}

TEST_F(PackageTest, ArchiveFailures) {
  auto info = bound("svc", "P");
  auto missing = info.load_package_file(dir_ / "nope.zip");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::Unknown);
  write_file(dir_ / "junk.zip", "this is not a zip archive at all, not even close");
  auto junk = info.load_package_file(dir_ / "junk.zip");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().code(), ZarvyErrorCode::ZipError);
  // What the failed install made goes: the archive (fetched again next time), the temporary
  // folder and the version folder it left empty.
  EXPECT_FALSE(fs::exists(dir_ / "junk.zip"));
  EXPECT_FALSE(fs::exists(tmp_ / "junk.zip"));
  EXPECT_FALSE(fs::exists(svc_ / "P"));
  EXPECT_FALSE(fs::exists(svc_ / "version"));
}

TEST_F(PackageTest, LoadPackageCfg) {
  struct Case {
    std::string label, cfg;
    std::optional<ZarvyErrorCode> error;
    std::map<std::string, std::string> scripts;  // after the call
    std::string version;
  };
  std::map<std::string, std::string> before = {{"start", "s0"}};
  std::vector<Case> cases = {
      {"no scripts keeps the old ones", R"({"other":1})", std::nullopt, before, "0.1"},
      {"a non-string script is skipped", R"({"scripts":{"start":"a","stop":5,"status":"c"}})", std::nullopt,
       {{"start", "a"}, {"status", "c"}}, "0.1"},
      {"a non-string version changes nothing", R"({"version":3})", std::nullopt, before, "0.1"},
      {"a string version replaces it", R"({"version":"9"})", std::nullopt, before, "9"},
      {"scripts not an object", R"({"scripts":[1]})", ZarvyErrorCode::InvalidData, before, "0.1"},
      {"not JSON", "{", ZarvyErrorCode::InvalidData, before, "0.1"},
      {"not an object", "[]", ZarvyErrorCode::InvalidData, before, "0.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto info = bound("svc", "P");
    write_file(svc_ / "P" / "package.cfg", R"({"scripts":{"start":"s0"}})");
    ASSERT_TRUE(info.load_package().has_value());
    write_file(svc_ / "P" / "package.cfg", c.cfg);
    auto r = info.load_package();
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), *c.error);
      EXPECT_EQ(info.state(), PackageReadiness::Broken);
    } else {
      EXPECT_TRUE(r.has_value());
    }
    EXPECT_EQ(info.scripts(), c.scripts);
    EXPECT_EQ(info.version(), c.version);
  }
  fs::remove(svc_ / "P" / "package.cfg");
  auto info = bound("svc", "P");
  auto r = info.load_package();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(info.state(), PackageReadiness::Absent);
}

// A description nested far deeper than any package needs is refused, and what the refusal
// quotes of it stays short: the process neither recurses with the nesting nor writes it out.
TEST_F(PackageTest, DeeplyNestedDescriptionIsRefusedWithAShortText) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto info = bound("svc", "P");
  write_file(svc_ / "P" / "package.cfg", R"({"version":"1.0.1","scripts":)" + deep + "}");
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Error);
  auto r = info.load_package();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_TRUE(r.error().msg().starts_with("invalid scripts node format: [[[[[[[[[...]")) << r.error().msg().substr(0, 80);
  EXPECT_LT(r.error().msg().size(), 400u);

  write_file(svc_ / "P" / "package.cfg", R"({"scripts":{"start":"a","x":)" + deep + "}}");
  ASSERT_TRUE(info.load_package().has_value());
  EXPECT_EQ(info.scripts(), (std::map<std::string, std::string>{{"start", "a"}}));
  for (const auto& m : capture.sink().messages(vesk_base::log::Level::Error)) EXPECT_LT(m.size(), 400u);
}

// A version folder still marked as being unpacked is no install: loading it fails as broken,
// whatever files it already holds.
TEST_F(PackageTest, UnfinishedUnpackIsNeverLoaded) {
  for (std::string name : {"svc", "qor-daemon"}) {
    SCOPED_TRACE(name);
    auto info = bound(name, "P");
    write_file(svc_ / "P" / "package.cfg", R"({"scripts":{"start":"s"}})");
    write_file(svc_ / "P" / ".unpacking", "");
    auto r = info.load_package();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
    EXPECT_EQ(info.state(), PackageReadiness::Broken);
    EXPECT_FALSE(info.get_script("start"));
    fs::remove(svc_ / "P" / ".unpacking");
    EXPECT_TRUE(info.load_package().has_value());
  }
}

// The switch to a version: nothing is written when "version" and "current" name it already, a
// switch that another version holds is made whole, and what killed switches left is swept.
TEST_F(PackageTest, SwitchIsFinishedWrittenOnceAndSweptOfDeadLeftovers) {
  auto info = bound("qor-daemon", "P2");
  ASSERT_TRUE(info.load_package_file(fetched(make_script_package(dir_ / "pkgs", "P2"))).has_value());
  fs::create_directories(svc_ / "P1");
  // Cut off on an upgrade: "version" and "current" still name the old folder.
  write_file(svc_ / "version", "P1");
  fs::remove(svc_ / "current");
  fs::create_directory_symlink(svc_ / "P1", svc_ / "current");
  auto dead = vesk_util::spawn_process({.program = "/bin/true"});
  ASSERT_TRUE(dead.has_value());
  const std::string pid = std::to_string(dead->id());
  ASSERT_TRUE(dead->wait().has_value());
  fs::create_directory_symlink(svc_ / "P1", svc_ / (".current." + pid));
  write_file(svc_ / (".version.tmp." + pid + ".3"), "P");
  const std::string live = ".version.tmp." + std::to_string(::getppid()) + ".1";
  write_file(svc_ / live, "P");

  info.make_current();
  EXPECT_EQ(read_file(svc_ / "version"), "P2");
  EXPECT_EQ(fs::read_symlink(svc_ / "current"), svc_ / "P2");
  EXPECT_FALSE(fs::exists(fs::symlink_status(svc_ / (".current." + pid))));
  EXPECT_FALSE(fs::exists(svc_ / (".version.tmp." + pid + ".3")));
  EXPECT_TRUE(fs::exists(svc_ / live));  // a running writer's temporary stays

  struct stat before {}, after {};
  ASSERT_EQ(::lstat((svc_ / "version").c_str(), &before), 0);
  ASSERT_EQ(::lstat((svc_ / "current").c_str(), &after), 0);
  const ino_t link_inode = after.st_ino;
  info.make_current();
  ASSERT_EQ(::lstat((svc_ / "version").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(::lstat((svc_ / "current").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, link_inode);

  // Without its completion marker a folder is never switched to.
  auto other = bound("qor-daemon", "P1");
  write_file(svc_ / "P1" / "package.cfg", "{}");
  other.make_current();
  EXPECT_EQ(read_file(svc_ / "version"), "P2");
}

TEST_F(PackageTest, CheckPackage) {
  auto stage = [&](const std::string& name, const std::string& fid) {
    auto info = bound(name, fid);
    write_file(svc_ / fid / "package.cfg", "{}");
    write_file(svc_ / fid / "bin" / "x", "binary");
    return info;
  };
  auto hash_of = [&](const std::string& fid) {
    vesk_util::ZipPackage zp;
    zp.load(svc_ / fid);
    return zp.calc_hash().value();
  };
  struct Case {
    std::string label, name;
    std::function<void(const fs::path&)> prepare;
    bool ok;
    PackageReadiness state;
  };
  std::vector<Case> cases = {
      {"matching .hash", "svc", [&](auto& d) { write_file(d / ".hash", hash_of(d.filename())); }, true,
       PackageReadiness::Ready},
      {".hash with a line end", "svc", [&](auto& d) { write_file(d / ".hash", hash_of(d.filename()) + "\n"); }, false,
       PackageReadiness::Broken},
      {"wrong .hash", "svc", [&](auto& d) { write_file(d / ".hash", "ABC"); }, false, PackageReadiness::Broken},
      {"no .hash", "svc", [](auto&) {}, false, PackageReadiness::Broken},
      {".lock without .hash", "svc", [](auto& d) { write_file(d / ".lock", ""); }, true, PackageReadiness::Ready},
      {"no package.cfg", "svc", [](auto& d) { fs::remove(d / "package.cfg"); }, false, PackageReadiness::Absent},
      {"unpack not finished", "svc",
       [&](auto& d) {
         write_file(d / ".lock", "");
         write_file(d / ".unpacking", "");
       },
       false, PackageReadiness::Broken},
      {"daemon package holding only package.cfg", "qor-daemon", [](auto&) {}, false, PackageReadiness::Broken},
      {"daemon package with the completion marker", "qor-daemon", [](auto& d) { write_file(d / ".complete", ""); },
       true, PackageReadiness::Ready},
      {"daemon package still being unpacked", "qor-daemon",
       [](auto& d) {
         write_file(d / ".complete", "");
         write_file(d / ".unpacking", "");
       },
       false, PackageReadiness::Broken},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string fid = "F" + std::to_string(n++);
    auto info = stage(c.name, fid);
    c.prepare(svc_ / fid);
    EXPECT_EQ(info.check_package(), c.ok);
    EXPECT_EQ(info.state(), c.state);
  }
  // A wrong .hash after a file changed: the next check asks for a new download.
  auto info = stage("svc", "G");
  write_file(svc_ / "G" / ".hash", hash_of("G"));
  EXPECT_TRUE(info.check_package());
  write_file(svc_ / "G" / "bin" / "x", "tampered");
  EXPECT_FALSE(info.check_package());
}

// The process dies (SIGKILL) at some point of an install over a running version; afterwards
// the old version is still current and intact, or the new one is complete, and a half-filled
// version folder never passes the check.
TEST_F(PackageTest, KilledUnpackNeverLeavesAHalfInstalledVersion) {
  std::map<std::string, std::string> extra;
  for (int i = 0; i < 400; ++i) extra["data/f" + std::to_string(i)] = std::string(4000 + i, static_cast<char>('a' + i % 26));
  for (std::string name : {"svc", "qor-daemon"}) {
    SCOPED_TRACE(name);
    svc_ = dir_ / "services" / name;
    auto old_info = bound(name, "OLD");
    ASSERT_TRUE(old_info.load_package_file(make_script_package(dir_, "OLD")).has_value());
    auto zip = make_script_package(dir_, "NEW", {.extra = extra});
    int completed = 0, interrupted = 0;
    for (int delay_us : {0, 200, 500, 1000, 2000, 3000, 5000, 8000, 12000, 20000, 40000, 200000}) {
      fs::remove_all(svc_ / "NEW");
      fs::path archive = fetched(zip);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ServicePackageInfo info(config(name, "NEW"), tmp_);
        info.bind(svc_);
        auto r = info.load_package_file(archive);
        ::_exit(r.has_value() ? 0 : 1);
      }
      ::usleep(delay_us);
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
      bool finished = WIFEXITED(st) && WEXITSTATUS(st) == 0;
      auto fresh = bound(name, "NEW");
      bool ok = fresh.check_package();
      std::string version = read_file(svc_ / "version");
      if (ok) {
        ++completed;
        // Accepted means whole: every file of the package is there.
        for (auto& [rel, data] : extra) ASSERT_EQ(read_file(svc_ / "NEW" / rel), data) << rel;
      } else {
        ++interrupted;
        EXPECT_FALSE(finished);
        EXPECT_EQ(version, "OLD");
      }
      if (version == "NEW") {
        EXPECT_TRUE(ok);
      } else {
        EXPECT_EQ(fs::read_symlink(svc_ / "current"), svc_ / "OLD");
        auto old_check = bound(name, "OLD");
        EXPECT_TRUE(old_check.check_package());
      }
      // Restore the old version as current for the next round.
      ServicePackage::update_current(svc_, svc_ / "OLD", "OLD");
    }
    EXPECT_GT(completed + interrupted, 0);
  }
}

}  // namespace
}  // namespace qor_daemon
