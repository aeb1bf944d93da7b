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
template <const std::array<uint8_t, 256>& Outside>
bool any_outside(const uint8_t* p, const uint8_t* q) {
  const std::array<uint8_t, 256>& outside = Outside;
  uint8_t bad = 0;
  for (; q - p >= 8; p += 8) {
    bad |= uint8_t(outside[p[0]] | outside[p[1]] | outside[p[2]] | outside[p[3]] | outside[p[4]] | outside[p[5]] |
                   outside[p[6]] | outside[p[7]]);
  }
  for (; p != q; ++p) bad |= outside[*p];
  return bad != 0;
}

// The classes of targets and values are ranges, checked a word at a time with no look-up: a
// look-up per byte costs the fuzzing build a comparison hook per byte. Each gives a word whose
// bytes have the top bit set where the byte is outside the class (exact per byte: no carry or
// borrow crosses into the next byte).
constexpr uint64_t kLow = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x80 * kLow;
// Bytes below n (n at most 0x80).
constexpr uint64_t bytes_below(uint64_t x, uint8_t n) { return ~((x | kHigh) - n * kLow) & ~x & kHigh; }
constexpr uint64_t bytes_equal(uint64_t x, uint8_t c) {
  const uint64_t t = x ^ (c * kLow);
  return ~(((t & ~kHigh) + ~kHigh) | t) & kHigh;
}
constexpr uint64_t outside_target(uint64_t x) { return bytes_below(x, 0x21) | (x & kHigh) | bytes_equal(x, 0x7F); }
constexpr uint64_t outside_value(uint64_t x) {
  return (bytes_below(x, 0x20) & ~bytes_equal(x, '\t')) | bytes_equal(x, 0x7F);
}

// Each byte value, alone or among others, is outside exactly when its table says so.
constexpr bool words_match_tables() {
  for (int c = 0; c < 256; ++c) {
    const uint64_t among_good = (0x6161616161616161ULL & ~0xFF00ULL) | uint64_t(c) << 8;
    if ((outside_target(among_good) != 0) != (kNotTarget[size_t(c)] != 0)) return false;
    if ((outside_value(among_good) != 0) != (kNotValue[size_t(c)] != 0)) return false;
    if ((outside_target(uint64_t(c) * kLow) != 0) != (kNotTarget[size_t(c)] != 0)) return false;
    if ((outside_value(uint64_t(c) * kLow) != 0) != (kNotValue[size_t(c)] != 0)) return false;
  }
  return true;
}
static_assert(words_match_tables());

// The bytes of [p, q) as words, the last one (or a range shorter than a word) loaded so as to
// overlap the bytes before it: a byte seen twice changes nothing in a test for any byte.
template <uint64_t (*Outside)(uint64_t)>
bool any_outside_words(const uint8_t* p, const uint8_t* q) {
  auto load = [](const uint8_t* at, auto w) {
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  const size_t n = size_t(q - p);
  if (n < 8) {
    if (n >= 4) return Outside(uint64_t(load(p, uint32_t())) | uint64_t(load(q - 4, uint32_t())) << 32) != 0;
    if (n == 0) return false;
    // Three bytes (some of them the same) in a word of 'a', which is in both classes.
    const uint64_t w = (0x61 * kLow & ~0xFFFFFFULL) | p[0] | uint64_t(p[n / 2]) << 8 | uint64_t(q[-1]) << 16;
    return Outside(w) != 0;
  }
  uint64_t bad = 0;
  for (; q - p > 8; p += 8) bad |= Outside(load(p, uint64_t()));
  return (bad | Outside(load(q - 8, uint64_t()))) != 0;
}

// A cursor over the buffer; every step gives Partial when the bytes run out.
// Its steps are forced inline: a fuzzing build would otherwise call out for each of them.
#define CURSOR_STEP [[gnu::always_inline]] inline
struct Cursor {
  std::string_view buf;
  size_t pos = 0;
  CURSOR_STEP bool at_end() const { return pos >= buf.size(); }
  CURSOR_STEP uint8_t peek() const { return uint8_t(buf[pos]); }
  CURSOR_STEP const uint8_t* here() const { return reinterpret_cast<const uint8_t*>(buf.data()) + pos; }
  CURSOR_STEP const uint8_t* stop() const { return reinterpret_cast<const uint8_t*>(buf.data()) + buf.size(); }
  // `n` bytes from the cursor, all of them within the buffer.
  CURSOR_STEP std::string_view take_view(size_t n) const { return std::string_view(buf.data() + pos, n); }
};
#undef CURSOR_STEP

ParseResult partial() { return {ParseStatus::Partial, 0, {}}; }
ParseResult error(std::string_view text) { return {ParseStatus::Error, 0, text}; }

// A run of bytes of one class up to the byte `end` (outside the class), which is not taken:
// gives the run, or Partial while every byte so far is in the class, or `err` for a byte
// outside it. `end` is found by memchr and the run checked by table.
template <bool (*AnyOutside)(const uint8_t*, const uint8_t*)>
ParseResult run_to(Cursor& c, uint8_t end, std::string_view err, std::string_view& run) {
  const uint8_t* const from = c.here();
  const uint8_t* const stop = c.stop();
  const auto* at = static_cast<const uint8_t*>(std::memchr(from, end, size_t(stop - from)));
  if (AnyOutside(from, at ? at : stop)) return error(err);
  if (!at) return partial();
  run = c.take_view(size_t(at - from));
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
    text = c.take_view(0);  // an empty view still points into the head
    ++c.pos;
    return {ParseStatus::Complete, 0, {}};
  }
  // Only the byte before the line feed may be other than a value byte: the CR of a CR LF.
  if (any_outside_words<outside_value>(from, last - 1)) return error(err);
  const uint8_t tail = last[-1];
  size_t len = size_t(last - from);
  if (kNotValue[tail]) {
    if (tail != '\r') return error(err);
    --len;
  }
  if (!lf) return partial();
  text = c.take_view(len);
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
    ParseResult r = run_to<any_outside<kNotTchar>>(c, ':', kInvalidHeaderName, name);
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
  r = run_to<any_outside<kNotTchar>>(c, ' ', kInvalidToken, method);
  if (r.status != ParseStatus::Complete) return r;
  if (method.empty()) return error(kInvalidToken);
  out.method = method;
  ++c.pos;
  std::string_view target;
  r = run_to<any_outside_words<outside_target>>(c, ' ', kInvalidToken, target);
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
