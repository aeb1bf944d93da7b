#include "vesk_util/util/process_util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "vesk_base/base/text.h"

extern char** environ;

namespace vesk_util {
namespace {

// One UTF-8 character starting at `pos`: its code point and byte length. A byte that does not
// start a well-formed sequence counts as a character of its own.
std::pair<char32_t, size_t> next_char(std::string_view s, size_t pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return {b, 1};
  if (len == 1) return {b, 1};
  char32_t cp = b & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

ExitStatus decode_status(int st) {
  ExitStatus r;
  if (WIFEXITED(st)) r.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

}  // namespace

std::vector<std::string_view> ProcessUtil::parse_cmd(std::string_view cmd) {
  std::vector<std::string_view> words;
  char quote = 0;
  size_t start = 0;
  size_t pos = 0;
  while (pos < cmd.size()) {
    auto [c, n] = next_char(cmd, pos);
    size_t end = pos + n;
    if (quote == 0) {
      if (is_white_space(c)) {
        std::string_view w = vesk_base::trim_unicode_ws(cmd.substr(start, end - start));
        if (!w.empty()) words.push_back(w);
        start = end;
      } else if (c == '"' || c == '\'') {
        quote = static_cast<char>(c);
      }
    } else if (c == static_cast<unsigned char>(quote)) {
      std::string_view w = vesk_base::trim_chars(cmd.substr(start, end - start), std::string_view(&quote, 1));
      if (!w.empty()) words.push_back(w);
      quote = 0;
      start = end;
    }
    pos = end;
  }
  if (start < cmd.size()) {
    std::string_view w = vesk_base::trim_unicode_ws(cmd.substr(start));
    if (!w.empty()) words.push_back(w);
  }
  return words;
}

ZarvyResult<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return vesk_base::error_from_errno(ec.value());
  return p;
}

ZarvyResult<ChildProcess> spawn_process(const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actions_guard{&actions};

  std::string out = options.output_file ? options.output_file->string() : "/dev/null";
  if (!options.inherit_stdio) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int out_flags = options.output_file ? (O_WRONLY | O_CREAT | O_APPEND) : O_WRONLY;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), out_flags, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  std::string cwd;
  if (options.cwd) {
    cwd = options.cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }

  std::string program = options.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = options.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child's environment: ours, with the given entries replacing those of the same name.
  std::map<std::string, std::string> env_map;
  std::vector<std::string> env_order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (env_map.emplace(name, entry).second) env_order.push_back(name);
  }
  for (const auto& entry : options.env) {
    std::string name = entry.substr(0, entry.find('='));
    if (env_map.insert_or_assign(name, entry).second) env_order.push_back(name);
  }
  std::vector<std::string> env_strings;
  env_strings.reserve(env_order.size());
  for (const auto& name : env_order) env_strings.push_back(env_map[name]);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = options.search_path
               ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
               : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  if (rc != 0) return vesk_base::error_from_errno(rc);
  return ChildProcess(pid);
}

ZarvyResult<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  int st = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return vesk_base::error_from_errno(errno);
  }
  status_ = decode_status(st);
  return *status_;
}

ZarvyResult<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r < 0) return vesk_base::error_from_errno(errno);
  if (r == 0) return std::optional<ExitStatus>();
  status_ = decode_status(st);
  return std::optional<ExitStatus>(*status_);
}

ZarvyResult<void> ChildProcess::kill(int sig) {
  if (status_ || pid_ <= 0) return ZarvyError(ZarvyErrorCode::InvalidInput, "process already waited for");
  if (::kill(pid_, sig) != 0) return vesk_base::error_from_errno(errno);
  return {};
}

}  // namespace vesk_util
