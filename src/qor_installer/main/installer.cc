#include "qor_installer/main/installer.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "qor_installer/control/control_service.h"
#include "qor_installer/desc/desc_upload.h"
#include "qor_installer/main/interrupt.h"
#include "qor_installer/settings.h"
#include "qor_installer/repo/app_repo_downloader.h"
#include "qor_installer/repo/repo_downloader.h"
#include "qor_installer/system/qor_daemon_init.h"
#include "qor_installer/system/sys_service.h"
#include "qor_installer/system/system_config_gen.h"
#include "qor_daemon/config/system_config.h"
#include "qor_daemon/repo/http.h"
#include "qor_daemon/daemon/device_config_manager.h"
#include "vesk_base/base/channel.h"
#include "vesk_base/base/ip_addr.h"
#include "vesk_base/base/log.h"
#include "vesk_base/objects/named_object_id.h"
#include "vesk_debug/log/vesk_log.h"
#include "vesk_debug/panic/manager.h"
#include "vesk_debug/process_dead_helper.h"
#include "vesk_meta_lib/client.h"
#include "vesk_meta_lib/meta_target.h"
#include "vesk_util/process/cli_command_line.h"
#include "vesk_util/process/cmd_exec.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace qor_installer {

namespace {

constexpr std::string_view kT = "qor_installer";
constexpr uint16_t kDefaultBindPort = 1325;

[[noreturn]] void exit_run(int code) {
  wait_if_interrupted();
  vesk_base::log::flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// The number parser's own words for a value that is no decimal u16.
std::optional<std::string> parse_port(std::string_view text, uint16_t& out) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  for (char c : text) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::string("number too large to fit in target type");
  return std::nullopt;
}

std::optional<std::string> parse_ip(const std::string& text, std::string& out) {
  auto ip = vesk_base::IpAddr::parse(text);
  if (!ip) return std::string("invalid IP address syntax");
  out = ip->to_string();
  return std::nullopt;
}

}  // namespace

void add_installer_options(CLI::App& app, InstallerOptions& o) {
  app.add_flag("-f,--force", o.force, "Overwrite current device.desc or device.sec if already exists");
  app.add_flag("--local", o.local,
               "Local init device.desc and device.sec if not exists, or will use qor-daemon's remote init as default");
  app.add_option("--target", o.target, "System target, default/synology/vqor/solo")->capture_default_str();
  app.add_flag("--no-start", o.no_start, "Don't start qor-daemon service, default is no");
  app.add_flag("--overwrite", o.overwrite, "overwrite any exists config file");
  app.add_option("--root", o.root,
                 "Specify vesk root folder, default is " + vesk_util::default_vesk_root_path().string());
  app.add_flag("--sync-repo", o.sync_repo, "Sync service packages from repo to local repo store");
  app.add_flag("--sync-app-repo", o.sync_app_repo, "Sync app packages from repo to local repo store");
  app.add_option("--download-app", o.download_app, "download app to app_repo by app id and version");
  app.add_flag("--init-qor-daemon", o.init_qor_daemon,
               "Init qor-daemon service after sync service packages from repo, use with sync-repo param together!");
  app.add_flag("--bind", o.bind, "Run QOR bind service");
  app.add_option("--port", o.port, fmt::format("Specify QOR bind service port, default is {}", kDefaultBindPort));
  app.add_option("--host", o.host,
                 "Specify QOR service public address for external services and tools, installer will bind 0 addr by "
                 "default");
  app.add_option("--strict-host", o.strict_host, "Specify QOR bind service public address");
  // Both given: IPv4 (bind_params_from_options).
  app.add_flag("--ipv4-only", o.ipv4_only, "Specify QOR bind service just use ipv4 address");
  app.add_flag("--ipv6-only", o.ipv6_only, "Specify QOR bind service just use ipv6 address");
  app.add_flag("--start-qor", o.only_start, "only start qor-daemon service");
}

BindParamsOrMessage bind_params_from_options(const InstallerOptions& o) {
  BindParams p;
  if (o.port) {
    uint16_t port = 0;
    if (auto why = parse_port(*o.port, port)) return {std::nullopt, fmt::format("invalid port: {}, {}\n", *o.port, *why)};
    p.tcp_port = port;
    p.port_option = port;
  }
  std::optional<std::string> host;
  std::optional<std::string> strict;
  if (o.host) {
    std::string ip;
    if (auto why = parse_ip(*o.host, ip)) return {std::nullopt, fmt::format("invalid host: {}, {}\n", *o.host, *why)};
    host = ip;
  }
  if (o.strict_host) {
    std::string ip;
    if (auto why = parse_ip(*o.strict_host, ip)) {
      return {std::nullopt, fmt::format("invalid strict-host: {}, {}\n", *o.strict_host, *why)};
    }
    strict = ip;
  }
  if (strict) {
    p.tcp_host = BindHost{BindHostKind::Strict, *strict};
  } else if (host) {
    p.tcp_host = BindHost{BindHostKind::Default, *host};
  }
  p.addr_type = o.ipv4_only ? BindAddrType::V4 : o.ipv6_only ? BindAddrType::V6 : BindAddrType::All;
  p.require_access_token = true;
  return {p, ""};
}

namespace {

ZarvyError not_built(std::string_view what) {
  return ZarvyError(ZarvyErrorCode::NotSupport, fmt::format("{} is not built into this installer yet", what));
}

// The last line of a failed run, for the causes a person can act on; after the steps' own lines.
void print_hint(const std::string& line) {
  vesk_base::log::flush();
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Says what to do when `e` came from the chain: which node, what it did, which settings help.
// The chain client's own texts tell its failures apart, also inside an error that wraps one.
void hint_chain_failure(const ZarvyError& e) {
  constexpr std::string_view kAnswered = "chain node answered HTTP ";
  std::string what;
  if (const size_t at = e.msg().find(kAnswered); at != std::string::npos) {
    const std::string_view rest = std::string_view(e.msg()).substr(at + kAnswered.size());
    what = "answered HTTP " + std::string(rest.substr(0, rest.find(':')));
  } else if (e.msg().find("meta request timeout!") != std::string::npos) {
    what = fmt::format("did not answer within {} s", chain_timeout().count());
  } else if (e.msg().find("fetch device config timeout! repo=meta") != std::string::npos) {
    what = fmt::format("did not give the device configuration within {} s, the bound of the whole wait",
                       std::chrono::duration_cast<std::chrono::seconds>(
                           qor_daemon::device_config_manager().fetch_timeout()).count());
  } else if (e.code() == ZarvyErrorCode::HttpError || e.msg().find("(HttpError, ") != std::string::npos) {
    // Steps that wrap the chain's error keep its text form.
    what = e.msg().find("Connection refused") != std::string::npos ? "refused the connection" : "could not be reached";
  } else {
    return;
  }
  auto url = vesk_meta_lib::MetaMinerTarget::default_target().miner_url();
  print_hint(fmt::format("qor-installer failed: the chain node {} {}; check the network, or name another node in "
                         "{} (each request waits at most QOR_INSTALLER_CHAIN_TIMEOUT = {} s)",
                         url ? *url : std::string("of this channel"), what, vesk_meta_lib::kMetaUrlEnv,
                         chain_timeout().count()));
}

// Why `root` cannot serve as the root folder, when it cannot: a file on its path, or a folder
// this user cannot write.
std::optional<std::string> root_problem(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(root, ec);
  if (ec) return ec.message();
  while (!fs::exists(fs::symlink_status(p, ec)) && p.has_relative_path()) p = p.parent_path();
  if (!fs::is_directory(p, ec)) return p.string() + " is a file, not a folder";
  // The run writes {root}/run and {root}/log first: the deepest folder that exists must take it.
  for (const fs::path& q : {p, p / "run", p / "run" / "locks"}) {
    if (fs::is_directory(q, ec) && ::access(q.c_str(), W_OK | X_OK) != 0) {
      return q.string() + " cannot be written by this user (" + std::strerror(errno) + ")";
    }
  }
  return std::nullopt;
}

// `known` says what is wrong when the folder itself looks fine (a full disk, a folder where a
// file belongs).
void hint_root_failure(const std::filesystem::path& root, std::string known = {}) {
  std::string why = root_problem(root).value_or(std::move(known));
  if (why.empty()) return;
  print_hint(fmt::format("qor-installer cannot use the root folder {}: {}; choose another with --root, or fix it "
                         "and run again",
                         root.string(), why));
}

// The single-instance rule ends the run with code 1, for another run and also when the root
// cannot hold its lock or pid file: each case gets its line, the rule's own lines and code stay.
class HintingExit final : public vesk_util::DefaultProcessCmdFuncs {
 public:
  explicit HintingExit(std::filesystem::path root) : root_(std::move(root)) {}
  void run_refused(const vesk_util::RunRefusal& why) override {
    using Kind = vesk_util::RunRefusal::Kind;
    switch (why.kind) {
      case Kind::OtherInstance:
        print_hint(fmt::format("qor-installer failed: another run{} holds the root folder {}; wait for it to end, "
                               "or choose another with --root",
                               why.other_pid != 0 ? fmt::format(" (pid {})", why.other_pid) : std::string(),
                               root_.string()));
        return;
      case Kind::OtherRoot:
        print_hint("qor-installer failed: another run of qor-installer, under another root folder, is running on "
                   "this machine; wait for it to end");
        return;
      case Kind::FileError:
        hint_root_failure(root_, why.reason);
        return;
    }
  }

 private:
  std::filesystem::path root_;
};

// The build target of the system configuration that the daemon environment loaded before any
// app step; the program's own build target, which the configuration is written with, otherwise.
std::string app_target() {
  auto cfg = qor_daemon::get_system_config();
  return cfg ? cfg->target : std::string(vesk_base::get_target());
}

// The named-data client is started by the first package, so a sync with nothing to fetch
// succeeds without it.
vesk_runtime::Task<ZarvyResult<void>> sync_app_repo_task(const QORAsset& asset) {
  AppRepoDownloader downloader(app_target());
  co_return co_await downloader.download(asset);
}

vesk_runtime::Task<ZarvyResult<void>> download_app_task(std::string app_id, std::string version) {
  VESK_CO_TRY(vesk_base::DecAppId id, vesk_base::DecAppId::from_str(app_id));
  AppRepoDownloader downloader(app_target());
  VESK_CO_TRY(co_await downloader.init());
  co_return co_await downloader.download_app(id, std::move(version));
}

vesk_runtime::Task<ZarvyResult<void>> sync_repo_task() {
  RepoDownloader downloader;
  co_return co_await downloader.load();
}

// The install flow after the identity step and the target check.
vesk_runtime::Task<int> run_install(const InstallerOptions& o, InstallerDeps& deps) {
  if (o.local) {
    DeviceDescGenerator gen;
    auto registrar = deps.registrar();
    if (auto r = co_await run_identity_step(o.force, gen, *registrar); !r) {
      hint_chain_failure(r.error());
      co_return -1;
    }
  }
  auto target = InstallTarget::from_str(o.target);
  if (!target) co_return -1;
  VESK_LOG_INFO(kT, "current target: {}", *target);

  QORAsset asset(*target, o.overwrite);
  if (auto r = asset.extract(); !r) co_return -1;
  if (auto r = SystemConfigGen(*target).gen(o.overwrite); !r) co_return -1;
  if (auto r = co_await deps.prepare_daemon_env(true); !r) {
    VESK_LOG_ERROR(kT, "init daemon env error! {}", r.error().to_string());
    hint_chain_failure(r.error());
    co_return -1;
  }
  if (o.sync_repo) {
    if (auto r = co_await deps.sync_repo(); !r) {
      hint_chain_failure(r.error());
      co_return -1;
    }
    if (!o.init_qor_daemon) co_return 0;
  }
  if (o.sync_app_repo) {
    auto r = co_await deps.sync_app_repo(asset);
    if (!r) hint_chain_failure(r.error());
    co_return r ? 0 : -1;
  }
  if (o.download_app) {
    const std::string& value = *o.download_app;
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      const size_t colon = value.find(':', start);
      parts.push_back(value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (parts.size() < 2) {
      VESK_LOG_ERROR(kT, "invalid app: {}, MUST in format {{appid}}:{{ver}}", value);
      co_return -1;
    }
    auto id = vesk_base::DecAppId::from_str(parts[0]);
    if (!id) {
      VESK_LOG_ERROR(kT, "invalid appid: {}", parts[0]);
      co_return -1;
    }
    if (auto r = co_await deps.download_app(parts[0], parts[1]); !r) {
      VESK_LOG_ERROR(kT, "download app {} ver {} failed: {}", parts[0], parts[1], r.error().to_string());
      hint_chain_failure(r.error());
      co_return -1;
    }
    co_return 0;
  }
  if (auto r = co_await deps.init_qor_daemon(); !r) co_return -1;
  if (!o.no_start) {
    if (auto r = deps.start_qor_daemon(); !r) co_return -1;
  }
  if (*target == InstallTarget::Default) {
    if (auto r = SysService().init(); !r) VESK_LOG_WARN(kT, "init system service failed! err={}", r.error().to_string());
  }
  VESK_LOG_INFO(kT, "init qor finished!!!");
  co_return 0;
}

vesk_runtime::Task<int> run_mode(const InstallerOptions& o, InstallerDeps& deps) {
  if (o.bind) {
    BindParamsOrMessage bp = bind_params_from_options(o);
    if (!bp.params) {
      ConsoleOut().print(bp.message);
      co_return -1;
    }
    BindState* state = deps.bind_state();
    ZarvyResult<void> r = not_built("the bind service");
    std::optional<std::string> closing;
    if (state != nullptr) {
      // The control and its task named, not temporaries of the awaiting expression: g++ 12 ends
      // such a temporary's life before its result is read, and the error's text was lost.
      ActivateControl control(deps.bind_service, *state);
      auto running = control.run(*bp.params);
      r = co_await std::move(running);
      if (!r) closing = control.start_failure_line();
    }
    if (r) {
      ConsoleOut().print("run QOR bind service success!\n");
      co_return 0;
    }
    ConsoleOut().print(fmt::format("run QOR bind service failed! {}\n", r.error().to_string()));
    if (closing) print_hint(*closing);
    co_return -1;
  }
  if (o.only_start) {
    if (auto r = co_await deps.prepare_daemon_env(false); !r) {
      VESK_LOG_ERROR(kT, "init daemon env error! {}", r.error().to_string());
      co_return -1;
    }
    if (auto r = co_await deps.init_qor_daemon(); !r) co_return -1;
    co_return deps.start_qor_daemon() ? 0 : -1;
  }
  co_return co_await run_install(o, deps);
}

}  // namespace

InstallerDeps with_builtin_deps(InstallerDeps d) {
  if (!d.registrar) d.registrar = []() -> std::unique_ptr<DescRegistrar> { return std::make_unique<MetaDescRegistrar>(); };
  if (!d.bind_state) d.bind_state = []() -> BindState* { return &controller_bind_state(); };
  if (!d.bind_service) d.bind_service = make_control_service;
  if (!d.prepare_daemon_env) d.prepare_daemon_env = [](bool fetch) { return DaemonEnv::prepare(fetch); };
  // init and start share one handle, as the daemon core's process-wide objects do.
  auto daemon = std::make_shared<QorDaemonInit>();
  if (!d.init_qor_daemon) d.init_qor_daemon = [daemon] { return daemon->init(); };
  if (!d.start_qor_daemon) d.start_qor_daemon = [daemon] { return daemon->start(); };
  if (!d.sync_repo) d.sync_repo = [] { return sync_repo_task(); };
  if (!d.sync_app_repo) d.sync_app_repo = sync_app_repo_task;
  if (!d.download_app) d.download_app = download_app_task;
  return d;
}

void main_run(int argc, char** argv, InstallerDeps deps) {
  vesk_debug::ProcessDeadHelper::patch_task_min_thread();
  InstallerOptions opts;
  CLI::App app("qor-installer: installs the vesk QOR device (identity, configuration, daemon) or binds it to its owner",
               "qor-installer");
  app.set_version_flag("-V,--version", std::string(vesk_base::get_version()));
  add_installer_options(app, opts);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    exit_run(app.exit(e));
  }

  if (opts.root) vesk_util::bind_vesk_root_path(*opts.root);
  (void)vesk_util::set_process_cmd_funcs(std::make_unique<HintingExit>(vesk_util::root_layout().root()));
  (void)vesk_util::check_cmd_and_exec_with_args("qor-installer", vesk_util::CliCommandLine(app));

  auto logger = vesk_debug::VeskLoggerBuilder::new_app("qor-installer")
                    .level("info")
                    .console(opts.bind ? "off" : "info")
                    .enable_wuq("info", "debug")
                    .disable_file_config(opts.bind)
                    .build();
  if (!logger) {
    std::fprintf(stderr, "init logger failed! %s\n", logger.error().to_string().c_str());
    exit_run(-1);
  }
  std::move(*logger).start();
  static vesk_debug::PanicManager panic = vesk_debug::PanicBuilder("vesk-tools", "qor-installer").build();
  panic.start();

  if (opts.root) {
    const std::filesystem::path root = *opts.root;
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
      std::filesystem::create_directories(root, ec);
      if (ec) {
        VESK_LOG_ERROR(kT, "mkdir for root path error: root={}, {}", root.string(), ec.message());
        hint_root_failure(root);
        exit_run(-1);
      }
    }
    VESK_LOG_INFO(kT, "root dir is {}", root.string());
  }
  sweep_stale_temps(vesk_util::root_layout());
  stop_cleanly_on_interrupt(vesk_util::root_layout(), "qor-installer");

  // One setting bounds every chain request of the run, the daemon core's and the named-data
  // client's included, not only the installer's own.
  vesk_meta_lib::set_request_timeout_cap(chain_timeout());
  qor_daemon::set_download_idle_timeout(idle_timeout());
  InstallerDeps all = with_builtin_deps(std::move(deps));
  auto code = vesk_runtime::block_on(run_mode(opts, all));
  // The transport stacks the run opened close before the runtime that carries them goes.
  shut_down_runtime();
  exit_run(code ? *code : -1);
}

}  // namespace qor_installer
