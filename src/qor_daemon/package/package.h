// One service package archive and its unpacking into a version folder.
//
//   VESK_TRY(ServicePackage pkg, ServicePackage::create(tmp_repo / "P.zip"));
//   VESK_TRY(pkg.extract(service_dir / "P"));                 // via {root}/tmp/P.zip/
//   ServicePackage::update_current(service_dir, service_dir / "P", "P");
//
// The archive is unpacked whole into its temporary folder first (names made safe: cut at NUL,
// backslashes as separators, no root, "." or ".."; modes masked to 0777; links and devices
// skipped), and only a complete unpack is moved into the target, file by file. While the move
// runs the target holds the marker ".unpacking"; a finished move removes it and leaves
// ".complete", so a version folder interrupted at any point is never taken for an installed one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"

namespace qor_daemon {

using vesk_base::ZarvyError;
using vesk_base::ZarvyResult;

// Markers inside a version folder (hidden, so the content hash never sees them).
inline constexpr std::string_view kUnpackingMarker = ".unpacking";
inline constexpr std::string_view kCompleteMarker = ".complete";

class ServicePackage {
 public:
  // The archive must exist and be a regular file; its temporary folder is `tmp_base` (the
  // root's tmp folder when empty) joined with the archive's file name.
  static ZarvyResult<ServicePackage> create(const std::filesystem::path& file,
                                            const std::filesystem::path& tmp_base = {});

  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& tmp_dir() const { return tmp_dir_; }

  // Unpacks into `target` (created when missing): ZipError for the archive, the I/O error for
  // the file system, Interrupted when an interrupt stopped it between two files, Unknown for
  // the rest.
  ZarvyResult<void> extract(const std::filesystem::path& target) const;

  // Writes "version" (atomically) and points "current" at the version folder (a new link
  // renamed over the old one); either is left alone when it already names the folder, so a
  // switch in place writes nothing. First removes the switch temporaries (".version.tmp.*",
  // ".current.<pid>") of processes no longer running. Failures are only logged; once an
  // interrupt has closed the package work gate nothing is written.
  static void update_current(const std::filesystem::path& service_dir, const std::filesystem::path& version_dir,
                             std::string_view fid);

 private:
  ServicePackage(std::filesystem::path file, std::filesystem::path tmp_dir)
      : file_(std::move(file)), tmp_dir_(std::move(tmp_dir)) {}
  ZarvyResult<void> move_tree(const std::filesystem::path& target) const;

  std::filesystem::path file_;
  std::filesystem::path tmp_dir_;
};

}  // namespace qor_daemon
