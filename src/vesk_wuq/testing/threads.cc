#include "vesk_wuq/testing/threads.h"

#include <filesystem>
#include <fstream>

namespace vesk_wuq::testing {

std::map<std::string, size_t> thread_names() {
  std::map<std::string, size_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended while listed has no name left to read.
    if (!std::getline(comm, name)) continue;
    ++out[name];
  }
  return out;
}

size_t thread_count() {
  size_t n = 0;
  for (const auto& [name, count] : thread_names()) n += count;
  return n;
}

std::string describe(const std::map<std::string, size_t>& names) {
  std::string s;
  for (const auto& [name, count] : names) {
    if (!s.empty()) s += ", ";
    s += name + " x" + std::to_string(count);
  }
  return s;
}

}  // namespace vesk_wuq::testing
