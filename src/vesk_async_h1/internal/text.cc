#include "vesk_async_h1/internal/text.h"

namespace vesk_async_h1::internal {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyOriginError;

std::optional<size_t> utf8_error_at(std::string_view s) {
  const size_t at = vesk_base::utf8_valid_prefix(s);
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

}  // namespace vesk_async_h1::internal
