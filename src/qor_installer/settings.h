// The installer's own settings beside its command line, read from the environment so that a
// deployment (or a test) can point them elsewhere without new options:
//
//   QOR_INSTALLER_INIT_DIR         the system's init-script folder (default /etc/init.d)
//   QOR_INSTALLER_OS_RELEASE       the distribution's identification file (default /etc/os-release)
//   QOR_INSTALLER_CHAIN_TIMEOUT    the bound of every chain-service call in seconds (default 120)
//   QOR_INSTALLER_IDLE_TIMEOUT     how long a package download waits for its source's next byte,
//                                  in seconds (default 120)
#pragma once

#include <chrono>
#include <filesystem>

namespace qor_installer {

std::filesystem::path init_dir();
std::filesystem::path os_release_path();
// At least one second; a value that is not a positive number gives the default.
std::chrono::seconds chain_timeout();
// The same rule.
std::chrono::seconds idle_timeout();

}  // namespace qor_installer
