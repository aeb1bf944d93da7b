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

namespace {
void append_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}
}  // namespace

ZarvyResult<void> write_header_lines(std::string& out, const std::vector<const Headers::Entry*>& sorted) {
  return write_header_lines(out, sorted, {}, {}, {});
}

ZarvyResult<void> write_header_lines(std::string& out, const std::vector<const Headers::Entry*>& sorted,
                                     std::span<const ExtraLine> extra, std::string_view skip_a,
                                     std::string_view skip_b) {
  for (const Headers::Entry* e : sorted) {
    if (e->name == skip_a || e->name == skip_b) continue;
    // The sort is by name, and an extra line stands for an entry whose name no entry has.
    while (!extra.empty() && extra.front().name < std::string_view(e->name)) {
      append_line(out, extra.front().name, extra.front().value);
      extra = extra.subspan(1);
    }
    if (!is_token(e->name)) return io_error(ZarvyErrorCode::InvalidData, "invalid header name");
    for (const std::string& v : e->values) {
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return io_error(ZarvyErrorCode::InvalidData, "invalid header value");
      append_line(out, e->name, v);
    }
  }
  for (const ExtraLine& x : extra) append_line(out, x.name, x.value);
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
