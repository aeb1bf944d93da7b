/*
 * Starts test programs as child processes and talks to them through pipes and TCP, and measures
 * the link between two network namespaces. A test gets a Child from start or start_on_free_port,
 * reads its pipes with the read functions, and ends it with wait_exit, which also reaps it. The
 * waits for text, exit, connect and console answer poll in short steps up to a fixed bound, while
 * read_line and read_all block until the pipe delivers or closes. Failures show up as gtest
 * expectations or as return values, so a caller has to check what it got before going on.
 */
#include "vesk_wuq/testing/programs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <signal.h>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "vesk_base/base/unique_fd.h"
#include "vesk_wuq/testing/netns.h"

// Handed to posix_spawn, so a child inherits this process's environment.
extern char** environ;

namespace vesk_wuq::testing {

using namespace std::chrono_literals;

// Runs `exe` by its path, without a PATH search. The child keeps the network namespace of the
// calling thread, so a start made inside in_netns puts the program in that namespace. The caller
// owns both read ends and has to close them.
Child start(const std::string& exe, const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  // argv only borrows the characters of `exe` and `args`, which outlive the call; posix_spawn
  // finds the end of the list by the null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the write ends: while one stays open, a read on the pipe
  // never sees the end, even after the child is gone.
  close(out[1]);
  close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe; a later read on the
// same descriptor goes on from there. The newline is left out, and a last line without one is
// returned as it is.
std::string read_line(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

bool read_some(int fd, std::string& seen) {
  pollfd p{fd, POLLIN, 0};
  // A quiet 100 ms counts as "not ended", so a caller that loops needs a deadline of its own.
  if (poll(&p, 1, 100) <= 0) return true;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  seen.append(buf, static_cast<size_t>(n));
  return true;
}

// `seen` is searched before the first read, so text gathered by an earlier call is found at once,
// and text split over two reads is found too. The search after the loop catches what came just
// before the pipe ended.
bool wait_for_text(int fd, const std::string& part, std::string& seen) {
  for (auto end = std::chrono::steady_clock::now() + 60s;
       seen.find(part) == std::string::npos && std::chrono::steady_clock::now() < end;) {
    if (!read_some(fd, seen)) break;
  }
  return seen.find(part) != std::string::npos;
}

// Polls up to 600 times, 50 ms apart, about 30 seconds. A child ended by a signal gives 128 plus
// its number, so SIGTERM (15) gives 143 and cannot pass for a clean 0. After the bound the child
// is killed and reaped, so that no process outlives the test.
int wait_exit(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

void expect_stop(const std::vector<pid_t>& pids) {
  // All are signalled before the first wait, so the children shut down side by side.
  for (pid_t p : pids) kill(p, SIGTERM);
  for (pid_t p : pids) EXPECT_EQ(wait_exit(p), 0) << "pid " << p;
}

void expect_pinged(const std::string& answer, size_t n) {
  // rfind with position 0 matches only at the start, so this is a "begins with" test. The markers
  // are compared byte for byte and have to stay as the ping command writes them.
  EXPECT_EQ(answer.rfind("send ping.\r\n", 0), 0u) << answer;
  EXPECT_EQ(count_of(answer, "send ping.\r\n"), n) << answer;
  EXPECT_EQ(count_of(answer, "respose. time: "), n) << answer;
}

std::filesystem::path temp_root() {
  // mkdtemp writes the chosen name over the X's in place, so it needs a string that can be
  // changed. The directory is left for the caller to remove.
  std::string tmpl = (std::filesystem::temp_directory_path() / "wuq-programs-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  // Extraction skips any run of whitespace, a trailing "\r" included, so no word is empty.
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// The port in `a` is still 0 at bind, which lets the system choose; getsockname then tells which.
// The socket is closed before returning, so the port is not reserved.
uint16_t free_port(const char* ip) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

StartedOnPort start_on_free_port(const std::string& exe, const char* ip,
                                 const std::function<std::vector<std::string>(uint16_t)>& args) {
  constexpr int kAttempts = 5;
  StartedOnPort s;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    s.port = free_port(ip);
    s.child = start(exe, args(s.port));
    s.line = read_line(s.child.out);
    // An empty line is taken to mean that the program ended early. Only then is standard error
    // read to its end, since on a running program that read would block.
    if (!s.line.empty()) return s;
    s.err = read_all(s.child.err);
    (void)wait_exit(s.child.pid);
    close(s.child.out);
    close(s.child.err);
    // Back to -1 everywhere, so that a final failure does not hand the caller closed descriptors
    // or a reaped pid.
    s.child = Child{};
    // Only a lost race for the port is worth another try; another error would most likely repeat.
    if (s.err.find("Address already in use") == std::string::npos) break;
  }
  return s;
}

std::string console(const char* ip, uint16_t port, const std::string& line) { return console_until(ip, port, line, ""); }

// An empty `part` means no early stop, which is how console reads until the other side closes.
std::string console_until(const char* ip, uint16_t port, const std::string& line, const std::string& part) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  int fd = -1;
  for (int i = 0; i < 600; ++i) {
    // Each try takes a new socket, because the state of one whose connect failed is unspecified.
    // 600 tries 50 ms apart give the program about 30 seconds to open its port.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::sleep_for(50ms);
  }
  if (fd < 0) return "<no connect>";
  EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // Ends the input for the console while this side can still read the answer.
  shutdown(fd, SHUT_WR);
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    if (!read_some(fd, got) || (!part.empty() && got.find(part) != std::string::npos)) break;
  }
  close(fd);
  return got;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `part` must not be empty, as
// its length is the step to the next search.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string LinkProbe::to_string() const {
  // The loss covers both directions together: 300 sent and 285 echoed print as 5.0%. With nothing
  // sent it is 0, which avoids dividing by zero.
  double lost = sent == 0 ? 0 : 100.0 * static_cast<double>(sent - echoed) / static_cast<double>(sent);
  return fmt::format("{} of {} probes echoed ({:.1f}% lost both ways), least round trip {:.1f} ms", echoed, sent, lost,
                     min_rtt_ms);
}

LinkProbe probe_link(const std::string& from_ns, const std::string& to_ns, const vesk_base::IpAddr& to, size_t count) {
  using vesk_base::UniqueFd;
  LinkProbe probe;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  auto octets = to.octets();
  std::memcpy(&at.sin_addr, octets.data(), 4);
  // `at` starts with port 0, and getsockname writes the bound port back into it. The sender
  // connects to `at`, so the echo socket has to be made first; in_netns joins its thread, so the
  // value is there by then.
  UniqueFd echo = in_netns(to_ns, [&] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t len = sizeof at;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      return UniqueFd();
    }
    return fd;
  });
  UniqueFd sender = in_netns(from_ns, [&] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Being connected, this socket receives only datagrams that come from the echo address.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return UniqueFd();
    return fd;
  });
  EXPECT_TRUE(echo.valid() && sender.valid());
  if (!echo.valid() || !sender.valid()) return probe;

  // Each probe carries its number and its send time; an echo counts once, however often it comes.
  struct Probe {
    uint32_t seq;
    int64_t sent_ns;
  };
  // Send and receive times are read from the same steady clock in one process, so their difference
  // is a true round trip.
  auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::atomic<bool> stop{false};
  std::thread echoer([&] {
    while (!stop) {
      pollfd p{echo.get(), POLLIN, 0};
      // The short poll lets the thread notice `stop` within about 50 ms even when no probe
      // arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      Probe got;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(echo.get(), &got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n == sizeof got) (void)::sendto(echo.get(), &got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  std::vector<bool> seen(count, false);
  std::atomic<size_t> echoed{0};
  // Written by the receiver alone and read only after its join, so unlike `echoed`, which the main
  // thread watches meanwhile, it need not be atomic. -1 stands for no echo yet.
  int64_t min_rtt = -1;
  std::thread receiver([&] {
    while (!stop && echoed < count) {
      pollfd p{sender.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      Probe got;
      // The range check on seq must come before it is used as an index into `seen`.
      if (::recv(sender.get(), &got, sizeof got, 0) != sizeof got || got.seq >= count || seen[got.seq]) continue;
      seen[got.seq] = true;
      int64_t rtt = now_ns() - got.sent_ns;
      if (min_rtt < 0 || rtt < min_rtt) min_rtt = rtt;
      ++echoed;
    }
  });
  for (uint32_t seq = 0; seq < count; ++seq) {
    Probe p{seq, now_ns()};
    // Only probes the local stack accepted count as sent, so a refused send is not taken for loss
    // on the link.
    if (::send(sender.get(), &p, sizeof p, 0) == sizeof p) ++probe.sent;
    std::this_thread::sleep_for(2ms);
  }
  // Late echoes are awaited, lost ones stay lost: the bound only ends the wait.
  for (auto end = std::chrono::steady_clock::now() + 3s; echoed < probe.sent && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  stop = true;
  echoer.join();
  receiver.join();
  probe.echoed = echoed;
  // Nanoseconds to milliseconds: 30,500,000 becomes 30.5.
  probe.min_rtt_ms = min_rtt < 0 ? -1 : static_cast<double>(min_rtt) / 1e6;
  return probe;
}

}  // namespace vesk_wuq::testing
