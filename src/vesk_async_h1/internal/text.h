// Small text helpers of the codec: UTF-8 failures in the codec's words, integer parsing with its
// messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// The one length that a message's Content-Length fields state. Each field is a number or a
// comma-separated list of numbers (white space around each allowed); the same number repeated
// is that number, and numbers that disagree fail InvalidData "multiple Content-Length values":
// two parties on the path could each take another one and read the next message differently.
// A field that is no number fails as parse_u64 does.
vesk_base::ZarvyResult<uint64_t> content_length_of(std::span<const std::string> fields);

}  // namespace vesk_async_h1::internal
