#include "vesk_async_h1/http/head_parser.h"

namespace vesk_async_h1 {

namespace {

bool is_tchar(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}
bool is_target_char(uint8_t c) { return c > 0x20 && c < 0x7F; }
bool is_value_char(uint8_t c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// A cursor over the buffer; every step gives Partial when the bytes run out.
struct Cursor {
  std::string_view buf;
  size_t pos = 0;
  bool at_end() const { return pos >= buf.size(); }
  uint8_t peek() const { return uint8_t(buf[pos]); }
};

ParseResult partial() { return {ParseStatus::Partial, 0, {}}; }
ParseResult error(std::string_view text) { return {ParseStatus::Error, 0, text}; }

// A line end at the cursor: CR LF or LF. Gives Complete with consumed = 1 when taken.
ParseResult newline(Cursor& c, std::string_view err) {
  if (c.at_end()) return partial();
  if (c.peek() == '\n') {
    ++c.pos;
    return {ParseStatus::Complete, 1, {}};
  }
  if (c.peek() == '\r') {
    if (c.pos + 1 >= c.buf.size()) return partial();
    if (uint8_t(c.buf[c.pos + 1]) != '\n') return error(err);
    c.pos += 2;
    return {ParseStatus::Complete, 1, {}};
  }
  return error(err);
}

// Skips empty lines before a start line.
ParseResult skip_empty_lines(Cursor& c) {
  for (;;) {
    if (c.at_end()) return partial();
    if (c.peek() == '\n') {
      ++c.pos;
    } else if (c.peek() == '\r') {
      if (c.pos + 1 >= c.buf.size()) return partial();
      if (uint8_t(c.buf[c.pos + 1]) != '\n') return error(kInvalidNewLine);
      c.pos += 2;
    } else {
      return {ParseStatus::Complete, 0, {}};
    }
  }
}

// "HTTP/1." and a digit 0 or 1.
ParseResult version(Cursor& c, uint8_t& minor) {
  static constexpr std::string_view kPrefix = "HTTP/1.";
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (c.at_end()) return partial();
    if (c.peek() != uint8_t(kPrefix[i])) return error(kInvalidVersion);
    ++c.pos;
  }
  if (c.at_end()) return partial();
  uint8_t d = c.peek();
  if (d != '0' && d != '1') return error(kInvalidVersion);
  minor = uint8_t(d - '0');
  ++c.pos;
  return {ParseStatus::Complete, 0, {}};
}

ParseResult headers(Cursor& c, std::span<HeadField> slots, size_t& count) {
  count = 0;
  for (;;) {
    if (c.at_end()) return partial();
    uint8_t b = c.peek();
    if (b == '\r' || b == '\n') {
      ParseResult r = newline(c, kInvalidNewLine);
      if (r.status != ParseStatus::Complete) return r;
      return {ParseStatus::Complete, c.pos, {}};
    }
    if (count == slots.size()) return error(kTooManyHeaders);
    size_t name_start = c.pos;
    while (!c.at_end() && is_tchar(c.peek())) ++c.pos;
    if (c.at_end()) return partial();
    if (c.peek() != ':' || c.pos == name_start) return error(kInvalidHeaderName);
    std::string_view name = c.buf.substr(name_start, c.pos - name_start);
    ++c.pos;
    while (!c.at_end() && (c.peek() == ' ' || c.peek() == '\t')) ++c.pos;
    size_t value_start = c.pos;
    while (!c.at_end() && c.peek() != '\r' && c.peek() != '\n') {
      if (!is_value_char(c.peek())) return error(kInvalidHeaderValue);
      ++c.pos;
    }
    size_t value_end = c.pos;
    ParseResult r = newline(c, kInvalidHeaderValue);
    if (r.status != ParseStatus::Complete) return r;
    while (value_end > value_start &&
           (c.buf[value_end - 1] == ' ' || c.buf[value_end - 1] == '\t'))
      --value_end;
    slots[count++] = HeadField{name, c.buf.substr(value_start, value_end - value_start)};
  }
}

}  // namespace

ParseResult parse_request(std::string_view buf, std::span<HeadField> slots, RequestHead& out) {
  out = RequestHead{};
  Cursor c{buf};
  ParseResult r = skip_empty_lines(c);
  if (r.status != ParseStatus::Complete) return r;
  size_t start = c.pos;
  while (!c.at_end() && is_tchar(c.peek())) ++c.pos;
  if (c.at_end()) return partial();
  if (c.peek() != ' ' || c.pos == start) return error(kInvalidToken);
  out.method = buf.substr(start, c.pos - start);
  ++c.pos;
  start = c.pos;
  while (!c.at_end() && is_target_char(c.peek())) ++c.pos;
  if (c.at_end()) return partial();
  if (c.peek() != ' ' || c.pos == start) return error(kInvalidToken);
  out.target = buf.substr(start, c.pos - start);
  ++c.pos;
  uint8_t minor = 0;
  r = version(c, minor);
  if (r.status != ParseStatus::Complete) return r;
  out.minor_version = minor;
  r = newline(c, kInvalidNewLine);
  if (r.status != ParseStatus::Complete) return r;
  size_t count = 0;
  r = headers(c, slots, count);
  if (r.status != ParseStatus::Complete) return r;
  out.fields = slots.first(count);
  return r;
}

ParseResult parse_response(std::string_view buf, std::span<HeadField> slots, ResponseHead& out) {
  out = ResponseHead{};
  Cursor c{buf};
  ParseResult r = skip_empty_lines(c);
  if (r.status != ParseStatus::Complete) return r;
  uint8_t minor = 0;
  r = version(c, minor);
  if (r.status != ParseStatus::Complete) return r;
  out.minor_version = minor;
  if (c.at_end()) return partial();
  if (c.peek() != ' ') return error(kInvalidVersion);
  ++c.pos;
  uint16_t code = 0;
  for (int i = 0; i < 3; ++i) {
    if (c.at_end()) return partial();
    uint8_t d = c.peek();
    if (d < '0' || d > '9') return error(kInvalidStatus);
    code = uint16_t(code * 10 + (d - '0'));
    ++c.pos;
  }
  out.code = code;
  if (c.at_end()) return partial();
  if (c.peek() == ' ') {
    ++c.pos;
    size_t start = c.pos;
    while (!c.at_end() && c.peek() != '\r' && c.peek() != '\n') {
      if (!is_value_char(c.peek())) return error(kInvalidStatus);
      ++c.pos;
    }
    out.reason = buf.substr(start, c.pos - start);
  }
  r = newline(c, kInvalidStatus);
  if (r.status != ParseStatus::Complete) return r;
  size_t count = 0;
  r = headers(c, slots, count);
  if (r.status != ParseStatus::Complete) return r;
  out.fields = slots.first(count);
  return r;
}

ParseResult parse_header_block(std::string_view buf, std::span<HeadField> slots,
                               std::span<HeadField>& out) {
  Cursor c{buf};
  size_t count = 0;
  ParseResult r = headers(c, slots, count);
  out = slots.first(r.status == ParseStatus::Complete ? count : 0);
  return r;
}

}  // namespace vesk_async_h1
