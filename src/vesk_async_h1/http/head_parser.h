// The HTTP/1.x head parser: request and response heads and header blocks (trailers), parsed in
// place into caller-given field slots. Lines may end in CR LF or LF; empty lines before the
// start line are skipped.
//
//   std::array<HeadField, 128> slots; RequestHead head;
//   ParseResult r = parse_request(buf, slots, head);   // r.status == ParseStatus::Complete
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vesk_async_h1 {

inline constexpr std::string_view kInvalidToken = "invalid token";
inline constexpr std::string_view kInvalidVersion = "invalid HTTP version";
inline constexpr std::string_view kInvalidNewLine = "invalid new line";
inline constexpr std::string_view kInvalidHeaderName = "invalid header name";
inline constexpr std::string_view kInvalidHeaderValue = "invalid header value";
inline constexpr std::string_view kTooManyHeaders = "too many headers";
inline constexpr std::string_view kInvalidStatus = "invalid response status";

struct HeadField {
  std::string_view name;
  std::string_view value;  // raw bytes, surrounding white space removed
};

enum class ParseStatus : uint8_t { Complete, Partial, Error };

struct ParseResult {
  ParseStatus status;
  size_t consumed = 0;          // bytes of a complete head or block
  std::string_view error;       // the text of an Error
};

struct RequestHead {
  std::optional<std::string_view> method;
  std::optional<std::string_view> target;
  std::optional<uint8_t> minor_version;
  std::span<HeadField> fields;
};

struct ResponseHead {
  std::optional<uint8_t> minor_version;
  std::optional<uint16_t> code;
  std::string_view reason;
  std::span<HeadField> fields;
};

ParseResult parse_request(std::string_view buf, std::span<HeadField> slots, RequestHead& out);
ParseResult parse_response(std::string_view buf, std::span<HeadField> slots, ResponseHead& out);
// A header block ending in an empty line; `out` receives the fields used.
ParseResult parse_header_block(std::string_view buf, std::span<HeadField> slots,
                               std::span<HeadField>& out);

}  // namespace vesk_async_h1
