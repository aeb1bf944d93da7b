#include "vesk_async_h1/http/head_parser.h"

#include <array>
#include <cstring>

namespace vesk_async_h1 {

namespace {

// Byte classes by table: a head is checked with one look-up per byte, and a run of bytes of one
// class is checked by or-ing its look-ups, with no branch per byte.
constexpr bool tchar_byte(int c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == t) return true;
  return false;
}
constexpr bool target_byte(int c) { return c > 0x20 && c < 0x7F; }
constexpr bool value_byte(int c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }
// 1 for the bytes outside the class.
template <bool (*In)(int)>
constexpr std::array<uint8_t, 256> kOutside = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[size_t(c)] = In(c) ? 0 : 1;
  return t;
}();
constexpr const std::array<uint8_t, 256>& kNotTchar = kOutside<tchar_byte>;
constexpr const std::array<uint8_t, 256>& kNotTarget = kOutside<target_byte>;
constexpr const std::array<uint8_t, 256>& kNotValue = kOutside<value_byte>;

// Whether any byte of [p, q) is outside the class. Eight bytes a step: the loop's end is tested
// once for each eight.
bool any_outside(const std::array<uint8_t, 256>& outside, const uint8_t* p, const uint8_t* q) {
  uint8_t bad = 0;
  for (; q - p >= 8; p += 8) {
    bad |= uint8_t(outside[p[0]] | outside[p[1]] | outside[p[2]] | outside[p[3]] | outside[p[4]] | outside[p[5]] |
                   outside[p[6]] | outside[p[7]]);
  }
  for (; p != q; ++p) bad |= outside[*p];
  return bad != 0;
}

// A cursor over the buffer; every step gives Partial when the bytes run out.
struct Cursor {
  std::string_view buf;
  size_t pos = 0;
  bool at_end() const { return pos >= buf.size(); }
  uint8_t peek() const { return uint8_t(buf[pos]); }
  const uint8_t* here() const { return reinterpret_cast<const uint8_t*>(buf.data()) + pos; }
  const uint8_t* stop() const { return reinterpret_cast<const uint8_t*>(buf.data()) + buf.size(); }
};

ParseResult partial() { return {ParseStatus::Partial, 0, {}}; }
ParseResult error(std::string_view text) { return {ParseStatus::Error, 0, text}; }

// A run of bytes of one class up to the byte `end` (outside the class), which is not taken:
// gives the run, or Partial while every byte so far is in the class, or `err` for a byte
// outside it. `end` is found by memchr and the run checked by table.
ParseResult run_to(Cursor& c, const std::array<uint8_t, 256>& outside, uint8_t end, std::string_view err,
                   std::string_view& run) {
  const uint8_t* const from = c.here();
  const uint8_t* const stop = c.stop();
  const auto* at = static_cast<const uint8_t*>(std::memchr(from, end, size_t(stop - from)));
  if (any_outside(outside, from, at ? at : stop)) return error(err);
  if (!at) return partial();
  run = c.buf.substr(c.pos, size_t(at - from));
  c.pos += run.size();
  return {ParseStatus::Complete, 0, {}};
}

// The rest of a line, value bytes up to CR LF or LF, which are taken too. `err` for a byte that
// is not a value byte, or a CR that is not followed by LF.
ParseResult line_rest(Cursor& c, std::string_view err, std::string_view& text) {
  const uint8_t* const from = c.here();
  const uint8_t* const stop = c.stop();
  const auto* lf = static_cast<const uint8_t*>(std::memchr(from, '\n', size_t(stop - from)));
  const uint8_t* const last = lf ? lf : stop;  // the bytes before the line feed, or all of them
  if (last == from) {
    if (!lf) return partial();
    text = c.buf.substr(c.pos, 0);  // an empty view still points into the head
    ++c.pos;
    return {ParseStatus::Complete, 0, {}};
  }
  // Only the byte before the line feed may be other than a value byte: the CR of a CR LF.
  if (any_outside(kNotValue, from, last - 1)) return error(err);
  const uint8_t tail = last[-1];
  size_t len = size_t(last - from);
  if (kNotValue[tail]) {
    if (tail != '\r') return error(err);
    --len;
  }
  if (!lf) return partial();
  text = c.buf.substr(c.pos, len);
  c.pos += size_t(lf - from) + 1;
  return {ParseStatus::Complete, 0, {}};
}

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
    std::string_view name;
    ParseResult r = run_to(c, kNotTchar, ':', kInvalidHeaderName, name);
    if (r.status != ParseStatus::Complete) return r;
    if (name.empty()) return error(kInvalidHeaderName);
    ++c.pos;
    while (!c.at_end() && (c.peek() == ' ' || c.peek() == '\t')) ++c.pos;
    std::string_view value;
    r = line_rest(c, kInvalidHeaderValue, value);
    if (r.status != ParseStatus::Complete) return r;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    slots[count++] = HeadField{name, value};
  }
}

}  // namespace

ParseResult parse_request(std::string_view buf, std::span<HeadField> slots, RequestHead& out) {
  out = RequestHead{};
  Cursor c{buf};
  ParseResult r = skip_empty_lines(c);
  if (r.status != ParseStatus::Complete) return r;
  std::string_view method;
  r = run_to(c, kNotTchar, ' ', kInvalidToken, method);
  if (r.status != ParseStatus::Complete) return r;
  if (method.empty()) return error(kInvalidToken);
  out.method = method;
  ++c.pos;
  std::string_view target;
  r = run_to(c, kNotTarget, ' ', kInvalidToken, target);
  if (r.status != ParseStatus::Complete) return r;
  if (target.empty()) return error(kInvalidToken);
  out.target = target;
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
    r = line_rest(c, kInvalidStatus, out.reason);
  } else {
    r = newline(c, kInvalidStatus);
  }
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
