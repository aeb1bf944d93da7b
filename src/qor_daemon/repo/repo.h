// The common face of a package repository: fetch a service package by its package id into a
// local file. The local folder, plain HTTP and named-data repositories implement it; the
// repository manager (repo/manager.h) asks them in turn.
//
//   RepoPackageInfo info("D/linux/pkg.zip");   // fid "D", inner_path "linux/pkg.zip",
//                                              // file_name "D_linux_pkg.zip"
//   VESK_CO_TRY(co_await repo->fetch_with_timeout(info, cache / info.file_name, 7200s));
//
// A repository is shared by handle and may serve several fetches at once from any task: it
// keeps no per-fetch state.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_runtime/runtime.h"

namespace qor_daemon {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;
using vesk_runtime::Task;

enum class RepoType { Http, NamedData, Local };

// "Http", "NamedData", "Local".
std::string_view to_string(RepoType type);

// A parsed package id: fid up to the first "/", inner_path the rest (absent without "/"),
// file_name the whole id with every "/" as "_". Never fails.
struct RepoPackageInfo {
  explicit RepoPackageInfo(std::string_view package_id);

  std::string file_name;
  std::string fid;
  std::optional<std::string> inner_path;

  // The package id again: fid, then "/" and the inner path when present.
  std::string full_path() const;
  // RepoPackageInfo { file_name: "D_a", fid: "D", inner_path: Some("a") }
  std::string debug_string() const;

  friend bool operator==(const RepoPackageInfo&, const RepoPackageInfo&) = default;
};

class Repo {
 public:
  virtual ~Repo() = default;

  // Puts the package's bytes into `local_file` (created or replaced). After a failure the file
  // may hold part of the package or not exist.
  virtual Task<ZarvyResult<void>> fetch(RepoPackageInfo info, std::filesystem::path local_file) = 0;

  // fetch under a time bound: its own result when it ends within `bound`, else Timeout
  // "fetch from repo timeout: repo=<type>, info=<info>" (logged). The fetch is dropped where it
  // stands; work it handed to the blocking pool runs to its end.
  virtual Task<ZarvyResult<void>> fetch_with_timeout(RepoPackageInfo info, std::filesystem::path local_file,
                                                     std::chrono::nanoseconds bound);

  virtual RepoType get_type() const = 0;
};

}  // namespace qor_daemon
