// The installer's entry: the command line, the start-up every run shares (root folder, the
// single-instance check, logger, panic manager) and the choice and order of the mode's steps.
//
//   int main(int argc, char** argv) { return qor_installer::main_run(argc, argv, {}); }
//
// Every run ends with a process exit: 0 when the mode succeeded, -1 (status 255) on the first
// failure. The steps that stand on other subsystems come in through InstallerDeps, so a test
// or a partial build can supply them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "qor_installer/asset/asset.h"
#include "qor_installer/control/control.h"
#include "qor_installer/desc/desc_gen.h"
#include "vesk_runtime/runtime.h"

namespace qor_installer {

struct InstallerOptions {
  bool force = false;
  bool local = false;
  std::string target = "default";
  bool no_start = false;
  bool overwrite = false;
  std::optional<std::string> root;
  bool sync_repo = false;
  bool sync_app_repo = false;
  std::optional<std::string> download_app;
  bool init_qor_daemon = false;
  bool bind = false;
  std::optional<std::string> port;
  std::optional<std::string> host;
  std::optional<std::string> strict_host;
  bool ipv4_only = false;
  bool ipv6_only = false;
  bool only_start = false;
};

// Declares the 17 options (help texts as the user sees them) on `app`, bound to `opts`.
void add_installer_options(CLI::App& app, InstallerOptions& opts);

// The bind-mode parameters from the options; the invalid-value line to print when one is bad.
struct BindParamsOrMessage {
  std::optional<BindParams> params;
  std::string message;
};
BindParamsOrMessage bind_params_from_options(const InstallerOptions& opts);

// The steps of the other subsystems; with_builtin_deps fills in the built-in ones, tests and
// partial builds give their own.
struct InstallerDeps {
  std::function<std::unique_ptr<DescRegistrar>()> registrar;
  // The bind service for a set of parameters, and the process-wide bind state.
  ActivateControl::ServiceFactory bind_service;
  std::function<BindState*()> bind_state;
  // The daemon environment (fetching the device configuration or not), its initialisation and
  // start, the service package sync and the two app modes.
  std::function<vesk_runtime::Task<ZarvyResult<void>>(bool fetch_device_config)> prepare_daemon_env;
  std::function<vesk_runtime::Task<ZarvyResult<void>>()> init_qor_daemon;
  std::function<ZarvyResult<void>()> start_qor_daemon;
  std::function<vesk_runtime::Task<ZarvyResult<void>>()> sync_repo;
  std::function<vesk_runtime::Task<ZarvyResult<void>>(const QORAsset& asset)> sync_app_repo;
  std::function<vesk_runtime::Task<ZarvyResult<void>>(const std::string& app_id, const std::string& version)>
      download_app;
};

// Fills every step that `deps` leaves empty with the built-in one.
InstallerDeps with_builtin_deps(InstallerDeps deps);

// Parses, starts up, runs the mode and ends the process; never returns.
[[noreturn]] void main_run(int argc, char** argv, InstallerDeps deps);

}  // namespace qor_installer
