// links: qor_daemon
// The package-id parser on arbitrary text: never fails, and its parts give the id back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor_daemon/repo/repo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view id(reinterpret_cast<const char*>(data), size);
  qor_daemon::RepoPackageInfo info(id);
  if (info.full_path() != id) std::abort();
  if (info.fid.find('/') != std::string::npos) std::abort();
  if (info.inner_path.has_value() != (id.find('/') != std::string_view::npos)) std::abort();
  if (info.file_name.size() != id.size() || info.file_name.find('/') != std::string::npos) std::abort();
  for (size_t i = 0; i < id.size(); ++i)
    if (info.file_name[i] != (id[i] == '/' ? '_' : id[i])) std::abort();
  if (qor_daemon::RepoPackageInfo(info.full_path()) != info) std::abort();
  return 0;
}
