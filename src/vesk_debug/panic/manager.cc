#include "vesk_debug/panic/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <thread>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_base/base/log.h"
#include "vesk_debug/log/rotating_file.h"
#include "vesk_debug/time_format.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace vesk_debug {
namespace {
constexpr std::string_view kTarget = "vesk_debug::panic::manager";

std::mutex g_manager_mu;
std::shared_ptr<PanicManager>& manager_cell() {
  static auto* m = new std::shared_ptr<PanicManager>();
  return *m;
}

// Set on a thread while it handles or reports a panic: a second panic there (an abort after
// the report, a reporter that fails fatally) is not handled again.
thread_local bool t_in_panic = false;

std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  std::string payload = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      payload = std::string("terminate called after throwing an exception: ") + ex.what();
    } catch (...) {
      payload = "terminate called after throwing a non-standard exception";
    }
  }
  panic_internal::run_panic_hook(payload, {}, 0);
  std::abort();
}

void on_fatal(std::string_view message, std::string_view file, unsigned line) {
  panic_internal::run_panic_hook(message, file, line);
}

void on_signal(int sig) {
  // Not async-signal-safe in full; the process is going down and the report is worth the risk.
  panic_internal::run_panic_hook(std::string("fatal signal: ") + strsignal(sig), {}, 0);
  // The lines before the crash and the panic record are in the file before the process ends
  // (a fatal error and std::terminate come here too, through abort).
  flush_log_files_at_crash();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

PanicBuilder::PanicBuilder(std::string product_name, std::string service_name)
    : product_name_(std::move(product_name)), service_name_(std::move(service_name)) {
  if (product_name_.empty() || service_name_.empty()) vesk_fatal("panic manager names must not be empty");
  log_dir_ = vesk_util::root_layout().panic_log_dir();
}

PanicBuilder& PanicBuilder::log_dir(std::filesystem::path dir) {
  log_dir_ = std::move(dir);
  return *this;
}
PanicBuilder& PanicBuilder::bug_reporter(std::unique_ptr<BugReportHandler> reporter) {
  bug_reporters_.push_back(std::move(reporter));
  return *this;
}
PanicBuilder& PanicBuilder::log_to_file(bool on) {
  log_to_file_ = on;
  return *this;
}
PanicBuilder& PanicBuilder::disable_bug_report(bool on) {
  disable_bug_report_ = on;
  return *this;
}
PanicBuilder& PanicBuilder::exit_on_panic(bool on) {
  exit_on_panic_ = on;
  return *this;
}
PanicManager PanicBuilder::build() { return PanicManager(std::move(*this)); }

PanicManager::PanicManager(PanicBuilder b) : impl_(std::make_shared<Impl>()) {
  if (!b.disable_bug_report_) {
    auto reporters = std::move(b.bug_reporters_);
    if (reporters.empty()) reporters = BugReportManager::load_from_config();
    impl_->bug_reporter = std::make_unique<BugReportManager>(std::move(reporters));
  }
  impl_->product_name = std::move(b.product_name_);
  impl_->service_name = std::move(b.service_name_);
  impl_->log_dir = std::move(b.log_dir_);
  impl_->log_to_file = b.log_to_file_;
  impl_->exit_on_panic = b.exit_on_panic_;
}

void PanicManager::add_panic_listener(PanicListener listener) {
  std::lock_guard lock(impl_->listeners_mu);
  impl_->listeners.push_back(std::move(listener));
}

void PanicManager::start() {
  {
    std::lock_guard lock(g_manager_mu);
    manager_cell() = std::make_shared<PanicManager>(*this);
  }
  vesk_base::set_fatal_hook(&on_fatal);
  g_previous_terminate = std::set_terminate(&on_terminate);
  struct sigaction sa {};
  sa.sa_handler = &on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

void PanicManager::on_panic(const VeskPanicInfo& info) const {
  const auto& m = *impl_;
  if (m.log_to_file) {
    std::error_code ec;
    if (!create_private_dirs(m.log_dir, ec)) {
      VESK_LOG_ERROR(kTarget, "create panic dir failed! dir={}, {}", m.log_dir.string(), ec.message());
    } else {
      auto path = m.log_dir / (m.service_name + "_panic_" + info.hash + ".log");
      auto text = panic_time_text(unix_nanos(std::chrono::system_clock::now())) + "\n" + info.msg_with_symbol +
                  "\n" + info.msg;
      vesk_base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode));
      bool ok = bool(fd);
      for (size_t off = 0; ok && off < text.size();) {
        ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) off += size_t(n);
      }
      if (!ok) VESK_LOG_ERROR(kTarget, "write panic log failed! dir={}, {}", path.string(), std::strerror(errno));
    }
  }
  if (m.bug_reporter) {
    VESK_LOG_INFO(kTarget, "will report panic......");
    (void)m.bug_reporter->notify(m.product_name, m.service_name, info);
  }
  {
    std::lock_guard lock(m.listeners_mu);
    for (auto& l : m.listeners) {
      if (!l(info).has_value()) break;
    }
  }
  if (m.exit_on_panic) {
    vesk_base::log::flush();
    VESK_LOG_ERROR(kTarget, "process will exit on panic......");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    VESK_LOG_ERROR(kTarget, "process exit on panic......");
    vesk_base::log::flush();
    // _exit: static destructors must not race the threads still running.
    ::_exit(-1);
  }
}

namespace panic_internal {

void run_panic_hook(std::string_view payload, std::string_view file, unsigned line) {
  if (t_in_panic) return;
  std::shared_ptr<PanicManager> manager;
  {
    std::lock_guard lock(g_manager_mu);
    manager = manager_cell();
  }
  if (!manager) return;
  t_in_panic = true;
  VeskPanicInfo info;
  try {
    info = VeskPanicInfo::capture(payload, file, line);
  } catch (...) {
    return;
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  try {
    std::thread([manager, info, wait] {
      t_in_panic = true;
      try {
        manager->on_panic(info);
      } catch (...) {
      }
      std::lock_guard lock(wait->mu);
      wait->done = true;
      wait->cv.notify_all();
    }).detach();
  } catch (...) {
    return;  // no thread to be had: the panic file is lost, the process still ends
  }
  std::unique_lock lock(wait->mu);
  wait->cv.wait_for(lock, PanicManager::kHandlingLimit, [&] { return wait->done; });
}

}  // namespace panic_internal

}  // namespace vesk_debug
