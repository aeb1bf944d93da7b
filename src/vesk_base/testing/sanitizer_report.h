// What a sanitizer printed into a program's output, for tests that run a program built with one:
// the first line of its report, empty when there is none.
//
//   EXPECT_EQ(vesk_base::testing::sanitizer_report(stderr_text), "") << stderr_text;
#pragma once

#include <string>
#include <string_view>

namespace vesk_base::testing {

inline std::string sanitizer_report(std::string_view text) {
  for (std::string_view marker : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"}) {
    const size_t at = text.find(marker);
    if (at == std::string_view::npos) continue;
    const size_t begin = text.rfind('\n', at);
    const size_t from = begin == std::string_view::npos ? 0 : begin + 1;
    return std::string(text.substr(from, text.find('\n', at) - from));
  }
  return "";
}

}  // namespace vesk_base::testing
