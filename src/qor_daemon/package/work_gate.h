// The gate that package work passes so that an interrupt can stop it before anything is cleaned
// up: the unpacking and the version switch run inside a scope, and an interrupt closes the gate,
// waits until the scopes that are open have ended, and only then removes what the run made.
//
//   PackageWorkScope scope;
//   if (!scope) return stopped_error();            // the process is being stopped
//   ... unpack, checking package_work_stopping() between files ...
//
//   // on the interrupt's own thread:
//   stop_package_work(std::chrono::seconds(30));
//   for (const auto& dir : unfinished_version_folders()) fs::remove_all(dir);
//
// Scopes nest (the unpack inside the install of a fetched archive). Once stopped, the gate never
// opens again: the process is about to end.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "vesk_base/base/error.h"

namespace qor_daemon {

class PackageWorkScope {
 public:
  PackageWorkScope();
  ~PackageWorkScope();
  PackageWorkScope(const PackageWorkScope&) = delete;
  PackageWorkScope& operator=(const PackageWorkScope&) = delete;
  // False when the gate was closed: the work must not begin.
  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
};

// Whether an interrupt has closed the gate; work inside a scope checks it between steps.
bool package_work_stopping();

// The error work returns when it stops for an interrupt.
vesk_base::ZarvyError package_work_stopped(std::string_view what);

// Closes the gate and waits up to `bound` for the open scopes to end; true when they did.
bool stop_package_work(std::chrono::milliseconds bound);

// A version folder whose files are being moved in is noted here from its in-progress marker on
// until the move has finished; after stop_package_work these are the folders left half made.
void note_unfinished_version_folder(const std::filesystem::path& dir);
void note_finished_version_folder(const std::filesystem::path& dir);
std::vector<std::filesystem::path> unfinished_version_folders();

}  // namespace qor_daemon
