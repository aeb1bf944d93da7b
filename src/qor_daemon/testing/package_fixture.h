// Service packages for tests: real ZIP archives (made by Info-ZIP zip) of shell-script services
// with a package.cfg and a matching ".hash", and a fetcher that hands them out as the
// repository manager would.
//
//   fs::path zip = make_script_package(dir_ / "pkgs", "P1");
//   FakeFetcher fetch(dir_ / "cache");
//   fetch.add("P1", zip);
//   auto env = fetch.env([] { return true; });     // a bound device
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qor_daemon/service/service.h"

namespace qor_daemon::testing {

namespace fs = std::filesystem;

// The scripts, run with the service folder as working folder:
//   start   appends "started" to start.log, then becomes `sleep 300` (the held child)
//   stop    appends "stopped" to stop.log; hangs when the file stop_hang exists
//   status  appends its arguments to status.log ("[a][b]" and a line end); hangs when status_hang exists, kills itself
//           when status_kill exists, else exits with the number in status_code (0 if none)
// `extra` files are added to the package (relative path -> content). With `hash` false the
// package has no ".hash"; `lock` adds ".lock".
struct ScriptPackageOptions {
  std::map<std::string, std::string> extra{};
  bool hash = true;
  bool lock = false;
  std::string package_cfg{};  // replaces the generated package.cfg when not empty
};
fs::path make_script_package(const fs::path& out_dir, const std::string& name,
                             const ScriptPackageOptions& options = {});

// Hands out copies of registered archives, as the repository manager's cache would.
class FakeFetcher {
 public:
  explicit FakeFetcher(fs::path cache_dir);
  void add(const std::string& full_fid, const fs::path& archive);
  int calls() const { return calls_.load(); }
  // An environment whose fetch is this fetcher (which must outlive it), with short bounds.
  std::shared_ptr<ServiceEnv> env(std::function<bool()> is_bind, const fs::path& tmp_base);

 private:
  fs::path cache_dir_;
  std::mutex mu_;
  std::map<std::string, fs::path> archives_;
  std::atomic<int> calls_{0};
};

}  // namespace qor_daemon::testing
