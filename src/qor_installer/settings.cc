#include "qor_installer/settings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace qor_installer {

namespace {
std::filesystem::path env_path(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::filesystem::path(v) : std::filesystem::path(fallback);
}

// Whole seconds in `name`, at least one; the fallback otherwise.
std::chrono::seconds env_seconds(const char* name, std::chrono::seconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  std::string_view text(v);
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return fallback;
  return std::chrono::seconds(n);
}
}  // namespace

std::filesystem::path init_dir() { return env_path("QOR_INSTALLER_INIT_DIR", "/etc/init.d"); }

std::filesystem::path os_release_path() { return env_path("QOR_INSTALLER_OS_RELEASE", "/etc/os-release"); }

std::chrono::seconds chain_timeout() { return env_seconds("QOR_INSTALLER_CHAIN_TIMEOUT", std::chrono::seconds(120)); }

std::chrono::seconds idle_timeout() { return env_seconds("QOR_INSTALLER_IDLE_TIMEOUT", std::chrono::seconds(120)); }

}  // namespace qor_installer
