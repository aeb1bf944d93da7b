// Small text helpers of the codec: UTF-8 failures in the codec's words, integer parsing with its
// messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_base/base/utf8.h"

namespace vesk_async_h1::internal {

// The index of the first byte that is not part of valid UTF-8, or nullopt when all is valid.
std::optional<size_t> utf8_error_at(std::string_view bytes);
// The ParseUtf8Error-style failure for `bytes`, which must be invalid.
vesk_base::ZarvyError utf8_error(std::string_view bytes);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Walks UTF-8 by its valid stretches and bad bytes (what utf8_lossy does).
using vesk_base::utf8_walk;

// Decimal digits after at most one "+"; nothing else; at most 2^64 - 1.
vesk_base::ZarvyResult<uint64_t> parse_u64(std::string_view text);

}  // namespace vesk_async_h1::internal
