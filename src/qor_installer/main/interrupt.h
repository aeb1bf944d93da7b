// What a run leaves behind when a person stops it. On SIGINT or SIGTERM the run first stops its
// package work (an unpack between two files, a version switch before or after it), then closes
// its transport stacks and shuts the runtime down, so that nothing of the run still writes while
// it is cleaned, then removes what it made below {root}/tmp (downloads, unpack folders), the
// version folders it left half unpacked and the service folders it made that are still empty,
// removes its pid file, says so on standard error, and ends by the signal itself, so the caller
// sees the usual status. A kill -9 cannot clean up: the next start sweeps {root}/tmp instead,
// unless the device daemon (the other user of it) is running.
//
//   qor_installer::sweep_stale_temps(vesk_util::root_layout());
//   qor_installer::stop_cleanly_on_interrupt(vesk_util::root_layout(), "qor-installer");
//
// Both run once per process, after the root folder is fixed and the single-instance lock taken
// (so no other installer owns what is swept).
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "vesk_util_core/util/root_layout.h"

namespace qor_installer {

// Removes every entry of {root}/tmp when no device daemon is running on this root; returns how
// many were removed.
size_t sweep_stale_temps(const vesk_util::RootLayout& root);

// Notes what {root}/tmp and {root}/services hold now and installs the handlers.
void stop_cleanly_on_interrupt(const vesk_util::RootLayout& root, std::string_view service_name);

// Called before the run ends on its own: once a signal has come, the run waits for the clean-up,
// which ends the process by that signal.
void wait_if_interrupted();

// Closes the transport stacks the run opened, then shuts the runtime down. The run's own end and
// the clean-up of a signal both go through here, one after the other: neither frees the workers
// while the other is still closing a stack on them. Call from a plain thread.
void shut_down_runtime();

namespace main_internal {

// What a run found in place when it began: it removes only what came after.
struct RootSnapshot {
  std::set<std::filesystem::path> tmp;       // {root}/tmp, {root}/tmp/repo and their entries
  std::set<std::filesystem::path> services;  // {root}/services, its entries and theirs
  static RootSnapshot take(const vesk_util::RootLayout& root);
};

// Removes what `before` did not hold: every new entry below {root}/tmp (tmp itself when it is
// new and left empty), and every new folder below {root}/services that holds no file. Returns
// how many entries went.
size_t remove_what_the_run_made(const vesk_util::RootLayout& root, const RootSnapshot& before);

}  // namespace main_internal

}  // namespace qor_installer
