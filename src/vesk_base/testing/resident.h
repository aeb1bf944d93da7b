// The resident memory of this process, for tests that bound what a load may make it hold.
//
//   const size_t before = vesk_base::testing::resident_kib();
//   ... 500 clients ...
//   EXPECT_LT(vesk_base::testing::resident_kib() - before, 32u * 1024);
//   vesk_base::testing::reset_peak_resident();   ... a load ...   peak_resident_kib()
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace vesk_base::testing {

// A field of /proc/self/status in KiB; 0 when it cannot be read.
inline size_t status_kib(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
  return 0;
}

// VmRSS in KiB; 0 when it cannot be read.
inline size_t resident_kib() { return status_kib("VmRSS:"); }

// The most this process has held resident since the last reset_peak_resident (VmHWM), so that
// a test bounds a load's peak, not what is left once it ended.
inline size_t peak_resident_kib() { return status_kib("VmHWM:"); }
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace vesk_base::testing
