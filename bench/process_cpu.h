// The CPU time a process has used so far, for benchmarks that give a server's cost per request.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

// A process's user and system CPU time in microseconds; zeros when it cannot be read.
inline std::pair<double, double> cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  double tick = double(::sysconf(_SC_CLK_TCK));
  return {utime * 1e6 / tick, stime * 1e6 / tick};
}
