#include "vesk_async_h1/internal/text.h"

namespace vesk_async_h1::internal {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyOriginError;

namespace {
// Length of the valid sequence starting at i, or 0.
size_t seq_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}
}  // namespace

std::optional<size_t> utf8_error_at(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

ZarvyError utf8_error(std::string_view bytes) {
  size_t at = utf8_error_at(bytes).value_or(bytes.size());
  std::string msg = "invalid utf-8 sequence at index " + std::to_string(at);
  return ZarvyError(ZarvyErrorCode::InvalidData, msg,
                    ZarvyOriginError{ZarvyOriginError::Kind::ParseUtf8Error, msg, 0});
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the valid bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    run = ++i;
  }
  out.append(s.substr(run));
  return out;
}

vesk_base::ZarvyResult<uint64_t> parse_u64(std::string_view t) {
  auto fail = [](std::string msg) {
    return ZarvyError(ZarvyErrorCode::InvalidData, msg,
                      ZarvyOriginError{ZarvyOriginError::Kind::ParseIntError, msg, 0});
  };
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return fail("cannot parse integer from empty string");
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return fail("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

std::string_view trim_ascii_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vesk_async_h1::internal
