// The process's threads by name, as the system lists them (/proc/self/task/*/comm): for tests
// that hold what carries the transport's work to a fixed set of threads.
//
//   std::map<std::string, size_t> now = thread_names();   // "vesk-worker" -> 15, ...
#pragma once

#include <map>
#include <string>

namespace vesk_wuq::testing {

// How many threads of each name the process has now.
std::map<std::string, size_t> thread_names();
// All of them.
size_t thread_count();
// "name xN, ..." for a failure message.
std::string describe(const std::map<std::string, size_t>& names);

}  // namespace vesk_wuq::testing
