#include "vesk_base/base/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "vesk_base/base/log.h"

namespace vesk_base {
namespace {
std::atomic<FatalHook> g_hook{nullptr};
}

FatalHook set_fatal_hook(FatalHook hook) { return g_hook.exchange(hook); }

void vesk_fatal_at(std::string_view message, std::string_view file, unsigned line) {
  if (auto hook = g_hook.load()) hook(message, file, line);
  if (log::enabled(log::Level::Error)) {
    log::internal::emit(log::Level::Error, "vesk_base::base::fatal", file, line, message);
  }
  log::flush();
  std::fprintf(stderr, "fatal: %.*s (%.*s:%u)\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(file.size()), file.data(), line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vesk_base

namespace vesk_base::base_internal {
void result_bad_access(bool wanted_value) {
  vesk_fatal(wanted_value ? "called `value()` on a failed result" : "called `error()` on a successful result");
}
}  // namespace vesk_base::base_internal
