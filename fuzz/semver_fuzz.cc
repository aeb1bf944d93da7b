// links: vesk_base
// Semantic versions and requirements from any text: whatever parses prints back to a text that
// parses to the same value, and precedence is a consistent order over the three lines given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk_base/base/semver.h"

using vesk_base::SemVer;
using vesk_base::SemVerReq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<SemVer> versions;
  std::vector<std::string_view> lines;
  while (lines.size() < 4) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  for (std::string_view line : lines) {
    (void)vesk_base::SemVerHelper::fix_semver(line);
    if (auto v = SemVer::parse(line)) {
      auto back = SemVer::parse(v->to_string());
      if (!back || *back != *v || v->to_string() != line) std::abort();
      versions.push_back(*v);
    }
    if (auto req = SemVerReq::parse(line)) {
      auto back = SemVerReq::parse(req->to_string());
      if (!back || *back != *req) std::abort();
      for (const auto& v : versions)
        if (back->matches(v) != req->matches(v)) std::abort();
    }
  }
  for (const auto& a : versions) {
    if (precedence(a, a) != 0) std::abort();
    for (const auto& b : versions) {
      if ((precedence(a, b) < 0) != (precedence(b, a) > 0)) std::abort();
      for (const auto& c : versions) {
        if (precedence(a, b) <= 0 && precedence(b, c) <= 0 && !(precedence(a, c) <= 0)) std::abort();
      }
    }
  }
  return 0;
}
