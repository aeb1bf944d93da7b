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
}  // namespace

std::filesystem::path init_dir() { return env_path("QOR_INSTALLER_INIT_DIR", "/etc/init.d"); }

std::filesystem::path os_release_path() { return env_path("QOR_INSTALLER_OS_RELEASE", "/etc/os-release"); }

std::chrono::seconds chain_timeout() {
  constexpr std::chrono::seconds kDefault{120};
  const char* v = std::getenv("QOR_INSTALLER_CHAIN_TIMEOUT");
  if (v == nullptr) return kDefault;
  std::string_view text(v);
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return kDefault;
  return std::chrono::seconds(n);
}

}  // namespace qor_installer
