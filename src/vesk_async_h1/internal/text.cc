#include "vesk_async_h1/internal/text.h"

#include <cstring>

namespace vesk_async_h1::internal {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyOriginError;

namespace {

using namespace utf8_detail;

// The index of the first byte of the first sequence that is not valid UTF-8, or s.size().
size_t valid_prefix(std::string_view s) {
  const auto* const begin = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* const stop = begin + s.size();
  const uint8_t* q = begin;
  // ASCII, eight bytes at a time.
  while (stop - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    if (w & 0x8080808080808080u) break;
    q += 8;
  }
  // Eight steps, then one test: a rejection stays, so a block that ends rejected is gone over
  // again a byte at a time to find where.
  uint8_t st = Start;
  for (; stop - q >= 8; q += 8) {
    const uint8_t after = step8(st, q);
    if (after == Reject) break;
    st = after;
  }
  for (; q != stop; ++q) {
    const uint8_t next = step(st, *q);
    if (next == Reject) return size_t(q - begin) - kTaken[st];
    st = next;
  }
  return s.size() - kTaken[st];
}

}  // namespace

std::optional<size_t> utf8_error_at(std::string_view s) {
  const size_t at = valid_prefix(s);
  if (at == s.size()) return std::nullopt;
  return at;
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
  utf8_walk(
      s, [&](std::string_view valid) { out.append(valid); }, [&] { out += "\xEF\xBF\xBD"; });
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
