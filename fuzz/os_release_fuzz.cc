// links: qor_installer
// The os-release text the installer reads to pick the init tooling, from arbitrary bytes: the
// family is the one its last ID line names, whatever else the text holds (other keys, ID_LIKE,
// comments, blank or broken lines, carriage returns), and the file reader gives what the text
// reader gives for the file's bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "qor_installer/system/sys_service.h"

namespace {

using qor_installer::OsFamily;
using qor_installer::os_family_from_os_release;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of the last line that starts with "ID=", nothing when there is none.
std::optional<std::string_view> last_id(std::string_view text) {
  std::optional<std::string_view> id;
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    std::string_view line = trim(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (line.starts_with("ID=")) id = line.substr(3);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const OsFamily family = os_family_from_os_release(text);
  auto id = last_id(text);
  if (!id) {
    if (family != OsFamily::Unknown) std::abort();
  } else if (family != os_family_from_os_release("NAME=x\nID=" + std::string(*id) + "\n")) {
    std::abort();
  }
  struct TempFile {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("os-release-fuzz-" + std::to_string(::getpid()));
    ~TempFile() { std::filesystem::remove(path); }
  };
  static const TempFile temp;
  const std::filesystem::path& file = temp.path;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));
  if (qor_installer::os_family(file) != family) std::abort();
  return 0;
}
