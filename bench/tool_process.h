// Outside tools a benchmark times or takes figures from, started by posix_spawn of the tool
// itself: no shell in between, whose start would be counted as the tool's.
//
//   auto p = start_tool({"iperf3", "-s", "-1"}, ToolOutput::Pipe);
//   std::string first = read_until(p->out, "listening", std::chrono::seconds(10));
//   int status = wait_tool(*p);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

enum class ToolOutput { DevNull, Pipe };

struct ToolProcess {
  pid_t pid = -1;
  int out = -1;  // the read end of its standard output with ToolOutput::Pipe, else -1
  int spawn_error = 0;  // errno of a failed start (ENOENT: the tool is not installed)
};

// Starts args[0], looked up on PATH, with the caller's environment and CPU affinity.
inline ToolProcess start_tool(const std::vector<std::string>& args, ToolOutput output) {
  ToolProcess p;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == ToolOutput::Pipe) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      p.spawn_error = errno;
      posix_spawn_file_actions_destroy(&actions);
      return p;
    }
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  p.spawn_error = ::posix_spawnp(&p.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) ::close(fds[1]);
  if (p.spawn_error != 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    p.pid = -1;
    return p;
  }
  p.out = fds[0];
  return p;
}

// Reads the tool's output until it holds `marker` (or, with an empty marker, to its end), the
// pipe closes or `limit` passes; gives what was read.
inline std::string read_until(int fd, std::string_view marker, std::chrono::milliseconds limit) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    if (!marker.empty() && text.find(marker) != std::string::npos) return text;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return text;
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return text;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Waits for the tool to end and closes its pipe: its exit code, or -1 when it did not exit.
inline int wait_tool(ToolProcess& p) {
  if (p.out >= 0) {
    ::close(p.out);
    p.out = -1;
  }
  if (p.pid < 0) return -1;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(p.pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  p.pid = -1;
  return r >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
