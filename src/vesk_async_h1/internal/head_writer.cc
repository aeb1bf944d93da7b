#include "vesk_async_h1/internal/head_writer.h"

#include "vesk_async_h1/chunked/encoder.h"

#include <algorithm>
#include <cstring>

namespace vesk_async_h1::internal {

namespace {
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    uint8_t c = uint8_t(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}
}  // namespace

ZarvyResult<void> write_header_lines(std::string& out, const std::vector<const Headers::Entry*>& sorted) {
  for (const Headers::Entry* e : sorted) {
    if (!is_token(e->name)) return io_error(ZarvyErrorCode::InvalidData, "invalid header name");
    for (const std::string& v : e->values) {
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return io_error(ZarvyErrorCode::InvalidData, "invalid header value");
      out += e->name;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  return {};
}

std::vector<const Headers::Entry*> sorted_entries(const Headers& h, bool host_first) {
  std::vector<const Headers::Entry*> v;
  v.reserve(h.size());
  for (const auto& e : h.entries()) v.push_back(&e);
  auto key = [host_first](const Headers::Entry* e) -> std::string_view {
    return host_first && e->name == "host" ? std::string_view("0") : std::string_view(e->name);
  };
  std::stable_sort(v.begin(), v.end(), [&](auto* a, auto* b) { return key(a) < key(b); });
  return v;
}

}  // namespace vesk_async_h1::internal
