/*
 * Parses semantic versions and comma-separated requirements, orders versions, and decides whether
 * a version meets a requirement. Both parsers move one Scanner forward over the text and stop at
 * the first failure, which travels up as an InvalidFormat error. A requirement becomes a list of
 * comparators that must all match, with a further condition for pre-release versions.
 * compare_pre() ranks pre-release text for both precedence() and comparator matching, so the two
 * agree on order.
 */
#include "vesk_base/base/semver.h"

#include <fmt/format.h>

namespace vesk_base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

// Bytes outside printable ASCII are shown in hex, so a newline reads "byte 0x0a" and cannot break
// up the message.
std::string show_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

[[gnu::cold]] ZarvyError fail(std::string msg) { return {ZarvyErrorCode::InvalidFormat, std::move(msg)}; }

// A cursor over the text; positions in messages count from 0.
class Scanner {
 public:
  // Keeps a view, not a copy: the text must outlive the scanner and the views that identifiers()
  // returns.
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  // The '\0' at the end is no digit, identifier character or separator, so loops on peek() stop
  // there without an end check of their own.
  char peek() const { return done() ? '\0' : text_[pos_]; }
  size_t pos() const { return pos_; }
  // Has no bounds check; call it only after peek() has matched a real character.
  void advance() { ++pos_; }
  void skip_space() {
    while (!done() && is_space(text_[pos_])) ++pos_;
  }
  std::string_view text() const { return text_; }

  ZarvyError unexpected(std::string_view what) const {
    if (done()) return fail(fmt::format("unexpected end of input while parsing {}", what));
    return fail(fmt::format("unexpected character {} at position {} while parsing {}", show_char(peek()), pos_, what));
  }

  // A decimal number without a leading zero that fits 64 bits.
  ZarvyResult<uint64_t> number(std::string_view what) {
    if (!is_digit(peek())) return unexpected(what);
    const size_t start = pos_;
    uint64_t v = 0;
    while (is_digit(peek())) {
      const auto d = static_cast<uint64_t>(text_[pos_] - '0');
      // Tested before multiplying, since the product could wrap. With v = 1844674407370955161 a
      // next digit of 5 still passes and gives the 64-bit maximum, while 6 fails.
      if (v > (UINT64_MAX - d) / 10) return fail(fmt::format("{} at position {} does not fit 64 bits", what, start));
      v = v * 10 + d;
      ++pos_;
    }
    // A lone "0" is fine, "01" is not.
    if (pos_ - start > 1 && text_[start] == '0') return fail(fmt::format("invalid leading zero in {} at position {}", what, start));
    return v;
  }

  // Dot-separated identifiers; `numeric_rules` applies the pre-release rules to numeric ones.
  ZarvyResult<std::string_view> identifiers(std::string_view what, bool numeric_rules) {
    const size_t start = pos_;
    for (;;) {
      const size_t id_start = pos_;
      bool all_digits = true;
      while (is_ident_char(peek())) {
        all_digits = all_digits && is_digit(peek());
        ++pos_;
      }
      const size_t len = pos_ - id_start;
      if (len == 0) {
        // "1.0.0-" and "1.0.0-a..b" end up here; a character such as '$' in that place is reported
        // as unexpected instead.
        if (done() || peek() == '.') return fail(fmt::format("empty identifier in {} at position {}", what, id_start));
        return unexpected(what);
      }
      // "007" fails here but "0a7" passes, as it is not all digits. Build metadata turns these
      // rules off, so "+001" is accepted.
      if (numeric_rules && all_digits) {
        if (len > 1 && text_[id_start] == '0') return fail(fmt::format("invalid leading zero in {} at position {}", what, id_start));
        // The 64-bit maximum has 20 digits, and digit strings of equal length compare as text in
        // numeric order, so no conversion is needed.
        if (len > 20 || (len == 20 && text_.substr(id_start, len) > "18446744073709551615")) {
          return fail(fmt::format("numeric identifier of {} at position {} does not fit 64 bits", what, id_start));
        }
      }
      if (peek() != '.') break;
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

ZarvyResult<SemVer> parse_version(Scanner& s) {
  SemVer v;
  VESK_TRY(v.major, s.number("major version number"));
  if (s.peek() != '.') return s.unexpected("the dot after the major version number");
  s.advance();
  VESK_TRY(v.minor, s.number("minor version number"));
  if (s.peek() != '.') return s.unexpected("the dot after the minor version number");
  s.advance();
  VESK_TRY(v.patch, s.number("patch version number"));
  // The pre-release must be tried before the build. A hyphen after '+' is an ordinary identifier
  // character, so "1.0.0+a-b" has no pre-release.
  if (s.peek() == '-') {
    s.advance();
    VESK_TRY(std::string_view pre, s.identifiers("pre-release identifier", true));
    v.pre = pre;
  }
  if (s.peek() == '+') {
    s.advance();
    VESK_TRY(std::string_view build, s.identifiers("build metadata", false));
    v.build = build;
  }
  // Text after the version is left unread; SemVer::parse rejects it.
  return v;
}

// Numeric identifiers hold no leading zeros, so the longer is the larger and equal lengths
// compare as text.
std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  const auto numeric = [](std::string_view s) {
    for (char c : s)
      if (!is_digit(c)) return false;
    return true;
  };
  const bool na = numeric(a);
  const bool nb = numeric(b);
  if (na && nb) {
    // "9" sorts before "10" by length, where a plain text comparison would say the opposite.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with letters or hyphens, so "1" comes before "a".
  if (na != nb) return na ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

std::weak_ordering compare_pre(std::string_view a, std::string_view b) {
  // An empty pre-release means a release, which ranks above its pre-releases: 1.0.0-rc is less
  // than 1.0.0.
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::weak_ordering::equivalent;
    return a.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  for (;;) {
    const size_t da = a.find('.');
    const size_t db = b.find('.');
    // When no dot is left, find() gives npos and substr() takes the whole remainder.
    const auto c = compare_identifier(a.substr(0, da), b.substr(0, db));
    if (c != 0) return c;
    // All identifiers so far were equal, so the side that runs out first is smaller: "alpha" is
    // less than "alpha.1".
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return std::weak_ordering::equivalent;
      return da == std::string_view::npos ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// Needs minor and patch to be set, as both are dereferenced. matches() calls it only when patch
// has a value, and the parser accepts no patch number without a minor one.
std::weak_ordering compare_full(const SemVer& v, const SemVerComparator& c) {
  if (auto r = v.major <=> c.major; r != 0) return r;
  if (auto r = v.minor <=> *c.minor; r != 0) return r;
  if (auto r = v.patch <=> *c.patch; r != 0) return r;
  return compare_pre(v.pre, c.pre);
}

std::string_view op_text(SemVerOp op) {
  switch (op) {
    case SemVerOp::Exact: return "=";
    case SemVerOp::Greater: return ">";
    case SemVerOp::GreaterEq: return ">=";
    case SemVerOp::Less: return "<";
    case SemVerOp::LessEq: return "<=";
    case SemVerOp::Tilde: return "~";
    case SemVerOp::Caret: return "^";
    case SemVerOp::Wildcard: return "";
  }
  return "";
}

SemVerOp read_op(Scanner& s) {
  switch (s.peek()) {
    case '=': s.advance(); return SemVerOp::Exact;
    case '~': s.advance(); return SemVerOp::Tilde;
    case '^': s.advance(); return SemVerOp::Caret;
    case '>':
      s.advance();
      // The '=' must follow directly: "> =1" reads as Greater and then fails on '=' where a number
      // is due.
      if (s.peek() == '=') {
        s.advance();
        return SemVerOp::GreaterEq;
      }
      return SemVerOp::Greater;
    case '<':
      s.advance();
      if (s.peek() == '=') {
        s.advance();
        return SemVerOp::LessEq;
      }
      return SemVerOp::Less;
    default: return SemVerOp::Wildcard;  // no operator: the caller decides
  }
}

// One number of a comparator: a value, or nothing for a wildcard.
ZarvyResult<std::optional<uint64_t>> req_number(Scanner& s, std::string_view what) {
  if (is_wildcard(s.peek())) {
    s.advance();
    return std::optional<uint64_t>{};
  }
  VESK_TRY(uint64_t n, s.number(what));
  return std::optional<uint64_t>{n};
}

ZarvyResult<SemVerComparator> parse_comparator(Scanner& s) {
  SemVerComparator c;
  c.op = read_op(s);
  s.skip_space();
  VESK_TRY(std::optional<uint64_t> major, req_number(s, "major version number"));
  // Once one position is a wildcard the later ones must be too: "1.*.*" passes, "1.*.3" fails.
  bool wild = !major;
  if (s.peek() == '.') {
    s.advance();
    VESK_TRY(c.minor, req_number(s, "minor version number"));
    if (wild && c.minor) return fail(fmt::format("a number after a wildcard at position {}", s.pos()));
    wild = wild || !c.minor;
    if (s.peek() == '.') {
      s.advance();
      VESK_TRY(c.patch, req_number(s, "patch version number"));
      if (wild && c.patch) return fail(fmt::format("a number after a wildcard at position {}", s.pos()));
      wild = wild || !c.patch;
    }
  }
  if (s.peek() == '-') {
    // Also guards matches(), which dereferences minor and patch of a comparator that has a
    // pre-release.
    if (!c.patch) return fail(fmt::format("a pre-release needs all three version numbers, at position {}", s.pos()));
    s.advance();
    VESK_TRY(std::string_view pre, s.identifiers("pre-release identifier", true));
    c.pre = pre;
  }
  if (s.peek() == '+') {
    s.advance();
    // Build metadata is checked but plays no part in matching.
    VESK_TRY(s.identifiers("build metadata", false));
  }
  if (!major) {
    if (c.op == SemVerOp::Greater || c.op == SemVerOp::Less) {
      return fail(fmt::format("the operator {} cannot take a wildcard version", op_text(c.op)));
    }
    // "*", "=*" and ">=*" all become the same match-all comparator; its major of 0 is never
    // compared.
    return SemVerComparator{SemVerOp::Wildcard, 0, std::nullopt, std::nullopt, {}};
  }
  // Without an operator a wildcard spans its range (1.2.* is =1.2), anything else means ^.
  if (c.op == SemVerOp::Wildcard) c.op = wild ? SemVerOp::Exact : SemVerOp::Caret;
  c.major = *major;
  return c;
}

}  // namespace

ZarvyResult<SemVer> SemVer::parse(std::string_view text) {
  // Checked before scanning, so oversized input costs no parsing.
  if (text.size() > kSemVerMaxText) {
    return fail(fmt::format("version text of {} bytes is longer than the {} allowed", text.size(), kSemVerMaxText));
  }
  if (text.empty()) return fail("empty string, expected a semantic version");
  Scanner s(text);
  VESK_TRY(SemVer v, parse_version(s));
  // No spaces are skipped here, so "1.2.3 " fails, while a requirement may have spaces around its
  // comparators.
  if (!s.done()) {
    return fail(fmt::format("unexpected character {} at position {} after the version", show_char(s.peek()), s.pos()));
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out.append("-").append(pre);
  if (!build.empty()) out.append("+").append(build);
  return out;
}

// Build metadata is ignored: 1.0.0+a and 1.0.0+b are equivalent without being the same, hence a
// weak ordering.
std::weak_ordering precedence(const SemVer& a, const SemVer& b) {
  if (auto r = a.major <=> b.major; r != 0) return r;
  if (auto r = a.minor <=> b.minor; r != 0) return r;
  if (auto r = a.patch <=> b.patch; r != 0) return r;
  return compare_pre(a.pre, b.pre);
}

bool SemVerComparator::matches(const SemVer& v) const {
  if (op == SemVerOp::Wildcard) return true;
  const bool full = patch.has_value();
  // With only MAJOR or MAJOR.MINOR, compare the leading numbers alone.
  const auto partial = [&] {
    // Patch and pre-release play no part here: ">1.2" rejects 1.2.9 and takes 1.3.0, while "<=1.2"
    // takes 1.2.9.
    if (auto r = v.major <=> major; r != 0 || !minor) return r;
    return v.minor <=> *minor;
  };
  switch (op) {
    case SemVerOp::Exact: return full ? compare_full(v, *this) == 0 : partial() == 0;
    case SemVerOp::Greater: return full ? compare_full(v, *this) > 0 : partial() > 0;
    case SemVerOp::GreaterEq: return full ? compare_full(v, *this) >= 0 : partial() >= 0;
    case SemVerOp::Less: return full ? compare_full(v, *this) < 0 : partial() < 0;
    case SemVerOp::LessEq: return full ? compare_full(v, *this) <= 0 : partial() <= 0;
    case SemVerOp::Tilde:
      // "~1.2.3" takes 1.2.9 but not 1.3.0, and "~1" takes any minor of major 1.
      if (v.major != major || (minor && v.minor != *minor)) return false;
      return !full || compare_full(v, *this) >= 0;
    case SemVerOp::Caret:
      // The leftmost non-zero number has to stay the same: "^1.2.3" takes 1.9.0, "^0.2.3" takes
      // 0.2.9 but not 0.3.0, and "^0.0.3" takes no other patch than 3.
      if (v.major != major) return false;
      if (!minor) return true;
      if (major == 0 && v.minor != *minor) return false;
      if (!full) return v.minor >= *minor;
      if (major == 0 && *minor == 0 && v.patch != *patch) return false;
      return compare_full(v, *this) >= 0;
    case SemVerOp::Wildcard: return true;
  }
  return false;
}

// Prints the operator the parser settled on, so "1.2.3" comes back as "^1.2.3" and "1.2.*" as
// "=1.2".
std::string SemVerComparator::to_string() const {
  if (op == SemVerOp::Wildcard) return "*";
  std::string out = fmt::format("{}{}", op_text(op), major);
  if (minor) fmt::format_to(std::back_inserter(out), ".{}", *minor);
  if (patch) fmt::format_to(std::back_inserter(out), ".{}", *patch);
  if (!pre.empty()) out.append("-").append(pre);
  return out;
}

ZarvyResult<SemVerReq> SemVerReq::parse(std::string_view text) {
  if (text.size() > kSemVerReqMaxText) {
    return fail(fmt::format("requirement text of {} bytes is longer than the {} allowed", text.size(), kSemVerReqMaxText));
  }
  SemVerReq req;
  Scanner s(text);
  s.skip_space();
  if (s.done()) return fail("empty string, expected a semantic version requirement");
  for (;;) {
    // Checked before parsing another one, so exactly the maximum is still accepted.
    if (req.comparators_.size() == kSemVerReqMaxComparators) {
      return fail(fmt::format("more than {} comparators in the requirement", kSemVerReqMaxComparators));
    }
    VESK_TRY(SemVerComparator c, parse_comparator(s));
    req.comparators_.push_back(std::move(c));
    s.skip_space();
    if (s.done()) break;
    if (s.peek() != ',') return s.unexpected("the comma between comparators");
    // After a comma another comparator is required; a trailing comma fails in parse_comparator()
    // at the end of input.
    s.advance();
    s.skip_space();
  }
  return req;
}

bool SemVerReq::matches(const SemVer& v) const {
  for (const auto& c : comparators_)
    if (!c.matches(v)) return false;
  // Being in range is not enough for a pre-release: a comparator must name a pre-release of the
  // same three numbers. ">=1.2.3-alpha" takes 1.2.3-beta but not 1.2.4-beta, and "*" takes
  // neither.
  if (!v.is_prerelease()) return true;
  for (const auto& c : comparators_) {
    if (!c.pre.empty() && c.major == v.major && *c.minor == v.minor && *c.patch == v.patch) return true;
  }
  return false;
}

std::string SemVerReq::to_string() const {
  std::string out;
  for (const auto& c : comparators_) {
    if (!out.empty()) out.append(", ");
    out.append(c.to_string());
  }
  return out;
}

std::string SemVerHelper::fix_semver(std::string_view text) {
  const size_t dash = text.find('-');
  const std::string_view first = text.substr(0, dash);
  // Room for a fourth dot tells text with more than four parts from text with exactly four; only
  // the latter is rewritten.
  size_t dots[4] = {};
  size_t count = 0;
  for (size_t i = 0; i < first.size() && count < 4; ++i)
    if (first[i] == '.') dots[count++] = i;
  if (count != 3) return std::string(text);
  // a.b.c.d: keep "a.b." and put d where c stood.
  std::string out(first.substr(0, dots[1] + 1));
  out.append(first.substr(dots[2] + 1));
  if (dash != std::string_view::npos) out.append(text.substr(dash));
  return out;
}

}  // namespace vesk_base
