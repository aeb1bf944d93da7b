// Programs run as child processes by the tests, and a client of the debug console: start with
// pipes on standard output and error, lines and text read back within generous bounds, the exit
// status, and one command line sent as `nc -N` sends it.
//
//   Child a = start(WUQ_STACK_EXE, {"--root", dir, "--listen", "127.0.0.1:0", "--debug", addr});
//   std::vector<std::string> line = words(read_line(a.out));      // "device <id> <endpoint>"
//   EXPECT_EQ(console("127.0.0.1", port, "wuq-debug test"), "hello\r\nwuq\r\n");
//   kill(a.pid, SIGTERM);
//   EXPECT_EQ(wait_exit(a.pid), 0);
//   LinkProbe link = probe_link(net.b(), net.a(), NetnsPair::kA);  // how lossy, how late
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vesk_base/base/ip_addr.h"

namespace vesk_wuq::testing {

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
  int err = -1;  // its standard error
};

Child start(const std::string& exe, const std::vector<std::string>& args);
// One line of the child's standard output; empty when it ends first.
std::string read_line(int fd);
std::string read_all(int fd);
// Appends what `fd` gives within 100 ms; false once it has ended.
bool read_some(int fd, std::string& seen);
// Reads the child's standard error until it holds `part`, within a generous bound.
bool wait_for_text(int fd, const std::string& part, std::string& seen);
// The exit status, or -1 when the child is still running after a generous bound.
int wait_exit(pid_t pid);
// Sends SIGTERM to every child, then expects each to exit with 0.
void expect_stop(const std::vector<pid_t>& pids);
std::filesystem::path temp_root();
std::vector<std::string> words(const std::string& line);

// A TCP port of `ip` that nothing holds at the moment, in the calling thread's network namespace.
uint16_t free_port(const char* ip);
// A program started with a TCP port of `ip` that free_port chose, `args` made for that port, and
// its first line on standard output. Another process may bind the port between the choice and the
// program's bind: the program then ends before its line, saying the address is in use, and is
// started again on another port, a few times at most. `err`: its standard error when it ended
// before its line for good.
struct StartedOnPort {
  Child child;
  uint16_t port = 0;
  std::string line;
  std::string err;
};
StartedOnPort start_on_free_port(const std::string& exe, const char* ip,
                                 const std::function<std::vector<std::string>(uint16_t)>& args);
// What `nc -N ip port` prints for `line`: the line sent, the sending side shut, every byte read
// until the console closes (within a generous bound). Retries the connect while the program is
// still opening. Runs in the calling thread's network namespace.
std::string console(const char* ip, uint16_t port, const std::string& line);
// The same, up to the first `part` of the answer: then the connection is closed, whatever the
// command still writes (for a command that runs long, as bench_datagram does).
std::string console_until(const char* ip, uint16_t port, const std::string& line, const std::string& part);
size_t count_of(const std::string& text, const std::string& part);
// Expects a ping's answer: "send ping.\r\n" first, and `n` echoes answered.
void expect_pinged(const std::string& answer, size_t n);

// What a link between two network namespaces does to datagrams, measured with small UDP probes
// sent from `from_ns` to an echo bound to `to` in `to_ns`, a few ms apart; echoes are awaited
// within a generous bound after the last probe. `min_rtt_ms` is -1 when none came back.
struct LinkProbe {
  size_t sent = 0;
  size_t echoed = 0;
  double min_rtt_ms = -1;
  std::string to_string() const;
};
LinkProbe probe_link(const std::string& from_ns, const std::string& to_ns, const vesk_base::IpAddr& to,
                     size_t count = 300);

}  // namespace vesk_wuq::testing
