/*
 * Finds, reads and parses one optional TOML file and keeps the outcome for the whole process. The
 * locator tries its candidate paths in order and stores the first acceptable one; loading turns
 * that path into text, and parsing turns the text into a table. Loading and parsing return
 * failures as error values, so a missing file reaches callers as NotFound. The cached accessor
 * runs this chain once and keeps a failure just as it keeps a table.
 */
#include "vesk_debug/debug_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "vesk_base/base/log.h"
#include "vesk_base/base/utf8.h"
#include "vesk_debug/log/log_config.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace vesk_debug {
namespace {
constexpr std::string_view kTarget = "vesk_debug::debug_config";
namespace fs = std::filesystem;

// The error_code overload makes a missing path or an unreadable folder answer false instead of
// throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

bool DebugConfigFile::is_trusted(const fs::path& path) {
  // stat follows symbolic links, so the owner and mode tested are those of the link's target. Mode
  // 0644 & 0022 is 0 and passes; 0664 leaves 0020 and is refused.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

DebugConfigFile DebugConfigFile::new_locator() {
  DebugConfigFile f;
  std::vector<fs::path> candidates;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    VESK_LOG_ERROR(kTarget, "get current_exe error: {}", ec.message());
  } else {
    candidates.push_back(exe.replace_filename(f.file_name));
  }
  auto cwd = fs::current_path(ec);
  if (ec) {
    VESK_LOG_ERROR(kTarget, "get current_exe error: {}", ec.message());
  } else {
    // The file in the parent of the working folder; "/" gives "/debug.toml".
    auto p = cwd.has_filename() ? cwd.replace_filename(f.file_name) : cwd / f.file_name;
    candidates.push_back(p);
  }
  candidates.push_back(vesk_util::root_layout().etc_dir() / f.file_name);

  for (const auto& p : candidates) {
    if (!is_regular(p)) continue;
    // A refused candidate does not end the search: later paths still get their turn, and with none
    // left config_file stays empty.
    if (!is_trusted(p)) {
      VESK_LOG_WARN(kTarget, "ignore untrusted debug config: {}", p.string());
      print_line("ignore debug config writable by others or owned by another user: " + p.string());
      continue;
    }
    VESK_LOG_INFO(kTarget, "config found: {}", p.string());
    print_line("will use debug config file: " + p.string());
    f.config_file = p;
    return f;
  }
  VESK_LOG_WARN(kTarget, "config not found! now will use default config");
  return f;
}

vesk_base::ZarvyResult<DebugConfig> DebugConfig::load(const DebugConfigFile& file) {
  using vesk_base::ZarvyError;
  using vesk_base::ZarvyErrorCode;
  if (!file.config_file) {
    print_line("config file not found!");
    return ZarvyErrorCode::NotFound;
  }
  const auto& path = *file.config_file;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // An empty file sets the fail bit on `ss`, not on `in`, so it passes the check below and parses
  // to an empty table.
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    std::string text = "load log config failed! file=" + path.string() + ", err=cannot read file";
    VESK_LOG_ERROR(kTarget, "{}", text);
    return ZarvyError(ZarvyErrorCode::IoError, std::move(text));
  }
  return parse(ss.str(), path.string());
}

vesk_base::ZarvyResult<DebugConfig> DebugConfig::parse(std::string_view text, const std::string& file) {
  using vesk_base::ZarvyError;
  using vesk_base::ZarvyErrorCode;
  if (!vesk_base::is_valid_utf8(text)) {
    std::string msg = "load log config failed! file=" + file + ", err=stream did not contain valid UTF-8";
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::IoError, std::move(msg));
  }
  try {
    return DebugConfig{toml::parse(text, file)};
  } catch (const toml::parse_error& e) {
    // The content is left out: the file may hold the chat robot's access token.
    std::ostringstream err;
    err << e.description() << " at " << e.source().begin;
    std::string msg = "parse log config failed! file=" + file + ", err=" + err.str();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::InvalidFormat, std::move(msg));
  }
}

const vesk_base::ZarvyResult<DebugConfig>& DebugConfig::get_config() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit. Nothing
  // called during the load may come back here, since re-entering the initialisation of a static
  // local is undefined.
  static const vesk_base::ZarvyResult<DebugConfig>* cell =
      new vesk_base::ZarvyResult<DebugConfig>(DebugConfig::load(DebugConfigFile::new_locator()));
  return *cell;
}

}  // namespace vesk_debug
