#include "qor_daemon/testing/package_fixture.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "vesk_util/pkg/zip_package.h"

namespace qor_daemon::testing {
namespace {

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

constexpr const char* kStart = "echo started >> start.log\nexec sleep 300\n";
constexpr const char* kStop = "echo stopped >> stop.log\nif [ -f stop_hang ]; then exec sleep 300; fi\nexit 0\n";
constexpr const char* kStatus =
    "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> status.log; echo >> status.log\n"
    "if [ -f status_hang ]; then exec sleep 300; fi\n"
    "if [ -f status_kill ]; then kill -9 $$; fi\n"
    "if [ -f status_code ]; then exit $(cat status_code); fi\n"
    "exit 0\n";

}  // namespace

fs::path make_script_package(const fs::path& out_dir, const std::string& name, const ScriptPackageOptions& options) {
  fs::path stage = out_dir / (name + ".stage");
  fs::remove_all(stage);
  write(stage / "start.sh", kStart);
  write(stage / "stop.sh", kStop);
  write(stage / "status.sh", kStatus);
  write(stage / "package.cfg",
        !options.package_cfg.empty()
            ? options.package_cfg
            : std::string(R"({"version":"1.0.)") + std::to_string(name.size()) +
                  R"(","scripts":{"start":"sh {root}/start.sh","stop":"sh {root}/stop.sh","status":"sh {root}/status.sh"}})");
  for (const auto& [rel, data] : options.extra) write(stage / rel, data);
  if (options.lock) write(stage / ".lock", "");
  if (options.hash) {
    vesk_util::ZipPackage zp;
    zp.load(stage);
    auto h = zp.calc_hash();
    EXPECT_TRUE(h.has_value());
    write(stage / ".hash", h.value_or(""));
  }
  fs::path zip = out_dir / (name + ".zip");
  fs::remove(zip);
  std::string cmd = "cd '" + stage.string() + "' && zip -q -r -X '" + zip.string() + "' .";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fs::remove_all(stage);
  return zip;
}

FakeFetcher::FakeFetcher(fs::path cache_dir) : cache_dir_(std::move(cache_dir)) { fs::create_directories(cache_dir_); }

void FakeFetcher::add(const std::string& full_fid, const fs::path& archive) {
  std::lock_guard lock(mu_);
  archives_[full_fid] = archive;
}

std::shared_ptr<ServiceEnv> FakeFetcher::env(std::function<bool()> is_bind, const fs::path& tmp_base) {
  auto e = std::make_shared<ServiceEnv>();
  e->is_bind = std::move(is_bind);
  e->tmp_base = tmp_base;
  e->status_timeout = std::chrono::seconds(20);
  e->stop_timeout = std::chrono::seconds(20);
  e->fetch = [this](std::string full_fid) -> Task<ZarvyResult<fs::path>> {
    ++calls_;
    fs::path src;
    {
      std::lock_guard lock(mu_);
      auto it = archives_.find(full_fid);
      if (it == archives_.end()) {
        co_return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::NotFound, "no such package: " + full_fid);
      }
      src = it->second;
    }
    std::string file_name = full_fid;
    for (auto& c : file_name) c = c == '/' ? '_' : c;
    fs::path dst = cache_dir_ / file_name;
    std::error_code ec;
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) co_return vesk_base::error_from_errno(ec.value(), "copy package");
    co_return dst;
  };
  return e;
}

}  // namespace qor_daemon::testing
