// The resident memory of this process, for tests that bound what a load may make it hold.
//
//   const size_t before = vesk_base::testing::resident_kib();
//   ... 500 clients ...
//   EXPECT_LT(vesk_base::testing::resident_kib() - before, 32u * 1024);
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace vesk_base::testing {

// VmRSS in KiB; 0 when it cannot be read.
inline size_t resident_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

}  // namespace vesk_base::testing
