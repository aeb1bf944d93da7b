// Small text helpers: trimming by a byte set or by Unicode white space, replacing, and ASCII
// lower-casing. Texts are bytes (UTF-8 where it matters); nothing here allocates but the
// functions that return a new string.
//
//   std::string_view v = vesk_base::trim_ascii_ws("  x\n");     // "x"
//   vesk_base::replace_all(text, "${root}", root.string());
#pragma once

#include <string>
#include <string_view>

namespace vesk_base {

// The bytes the C locale's isspace takes: space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

// `s` without the bytes of `set` at either end.
constexpr std::string_view trim_chars(std::string_view s, std::string_view set) noexcept {
  const size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

// `s` without ASCII white space (kAsciiWhiteSpace) at either end.
constexpr std::string_view trim_ascii_ws(std::string_view s) noexcept { return trim_chars(s, kAsciiWhiteSpace); }

// `s` without Unicode white space (the White_Space property: the ASCII ones, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end. Only
// well-formed sequences count: a stray or cut-short byte is kept, and ends the trim there.
std::string_view trim_unicode_ws(std::string_view s) noexcept;

// Replaces every occurrence of `from` in `text` by `to`, left to right; replaced text is not
// searched again. An empty `from` changes nothing.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// `s` with A-Z turned a-z; every other byte kept.
std::string to_lower_ascii(std::string_view s);

// Appends the debug form of `s`: between double quotes, with a backslash before each quote and
// backslash, and \n, \r, \t, \0 or \u{hex} for the control characters.
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace vesk_base
