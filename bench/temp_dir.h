// A folder of its own under the system's temporary folder ($TMPDIR, else /tmp) for one run of
// a benchmark program, so that two runs on one machine never share one. The caller removes it.
//
//   const std::filesystem::path root = fresh_temp_dir("vesk_backup_bench");   // .../vesk_backup_bench_Ab12Cd
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::filesystem::path fresh_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}
