#include "vesk_async_h1/internal/text.h"

#include "vesk_base/base/text.h"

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

vesk_base::ZarvyResult<uint64_t> content_length_of(std::span<const std::string> fields) {
  std::optional<uint64_t> len;
  for (std::string_view field : fields) {
    for (;;) {
      const size_t comma = field.find(',');
      VESK_TRY(uint64_t v, parse_u64(vesk_base::trim_chars(field.substr(0, comma), " \t\n\r\f")));
      if (len && *len != v) return ZarvyError(ZarvyErrorCode::InvalidData, "multiple Content-Length values");
      len = v;
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  if (!len) return ZarvyError(ZarvyErrorCode::InvalidData, "cannot parse integer from empty string");
  return *len;
}

}  // namespace vesk_async_h1::internal
