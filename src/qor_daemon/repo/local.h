// The package repository of a folder on this device.
//
//   LocalRepo repo(std::nullopt);                   // {root}/repo_store
//   VESK_CO_TRY(co_await repo.fetch(RepoPackageInfo("D/a.zip"), cache / "D_a.zip"));
//
// A package id is looked up under its full path (fid/inner_path) and then under its file_name,
// each with the endings "", ".zip", ".tar" and ".tar.gz". Names with a ".." component or a NUL
// are refused: nothing outside the store folder is ever read.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor_daemon/repo/repo.h"

namespace qor_daemon {

// Copies `from` (a regular file) to `to`, created or truncated with the source's permission
// bits, through close-on-exec descriptors; 0 or the errno of the failure.
int copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to);

class LocalRepo final : public Repo {
 public:
  static constexpr std::array<std::string_view, 4> kEndings{"", ".zip", ".tar", ".tar.gz"};

  // `local_store` as the store folder when given, else {root}/repo_store. Neither created nor
  // tested.
  explicit LocalRepo(std::optional<std::string> local_store);

  // The first existing path (file or folder, links followed) for `name` with each ending.
  std::optional<std::filesystem::path> find_file(std::string_view name) const;

  // NotFound when neither name exists; IoError when the copy fails (a folder found, say).
  Task<ZarvyResult<void>> fetch(RepoPackageInfo info, std::filesystem::path local_file) override;
  RepoType get_type() const override { return RepoType::Local; }

  const std::filesystem::path& store() const { return store_; }

 private:
  std::filesystem::path store_;
};

}  // namespace qor_daemon
