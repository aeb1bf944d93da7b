#include "vesk_async_h1/internal/head_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vesk_async_h1::internal {

namespace {

constexpr bool is_tchar(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

struct TokenTable {
  bool ok[256] = {};
};
constexpr TokenTable make_token_table() {
  TokenTable t;
  for (int c = 0; c < 256; ++c) t.ok[c] = is_tchar(uint8_t(c));
  return t;
}
constexpr TokenTable kToken = make_token_table();

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!kToken.ok[uint8_t(ch)]) return false;
  return true;
}

// Whether a word has a zero byte.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
uint64_t zero_byte(uint64_t w) { return (w - kOnes) & ~w & (0x80 * kOnes); }

// Whether the value could end a line or the head: eight bytes at a time, as every value of
// every answer is checked.
bool breaks_line(std::string_view v) {
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    if (zero_byte(w) | zero_byte(w ^ ('\r' * kOnes)) | zero_byte(w ^ ('\n' * kOnes))) return true;
  }
  for (; i < v.size(); ++i)
    if (v[i] == '\r' || v[i] == '\n' || v[i] == '\0') return true;
  return false;
}

void append_line(std::string& out, std::string_view name, std::string_view value) {
  // One growth for the whole line rather than one check per piece.
  size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  p = std::copy(name.begin(), name.end(), p);
  *p++ = ':';
  *p++ = ' ';
  p = std::copy(value.begin(), value.end(), p);
  *p++ = '\r';
  *p = '\n';
}

}  // namespace

ZarvyResult<void> write_header_lines(std::string& out, std::span<const Headers::Entry* const> sorted) {
  return write_header_lines(out, sorted, {}, {}, {});
}

ZarvyResult<void> write_header_lines(std::string& out, std::span<const Headers::Entry* const> sorted,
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
      if (breaks_line(v)) return io_error(ZarvyErrorCode::InvalidData, "invalid header value");
      append_line(out, e->name, v);
    }
  }
  for (const ExtraLine& x : extra) append_line(out, x.name, x.value);
  return {};
}

SortedEntries sorted_entries(const Headers& h, bool host_first) {
  SortedEntries v;
  for (const auto& e : h.entries()) v.push_back(&e);
  if (v.size() < 2) return v;
  auto key = [host_first](const Headers::Entry* e) -> std::string_view {
    return host_first && e->name == "host" ? std::string_view("0") : std::string_view(e->name);
  };
  // Insertion sort: stable, and without the buffer std::stable_sort allocates; a head holds
  // few entries.
  for (size_t i = 1; i < v.size(); ++i) {
    const Headers::Entry* e = v[i];
    std::string_view k = key(e);
    size_t j = i;
    for (; j > 0 && k < key(v[j - 1]); --j) v[j] = v[j - 1];
    v[j] = e;
  }
  return v;
}

}  // namespace vesk_async_h1::internal
