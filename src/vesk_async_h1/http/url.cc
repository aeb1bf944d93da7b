/*
 * Splits a URL text into scheme, host, port, path, query and fragment, and writes it out again.
 * Both parse entries reset the target, hand the authority to parse_authority and the remainder to
 * parse_after_authority; the one for HTTP requests first tries the authority remembered by its
 * thread. Paths and queries are stored percent-encoded, so later steps split them first and decode
 * last. join builds a full text from base and reference and parses that, so that its result
 * follows the same rules as any other URL.
 */
#include "vesk_async_h1/http/url.h"

#include <cstring>

#include "vesk_async_h1/http/headers.h"
#include "vesk_async_h1/internal/thread_kept.h"
#include "vesk_base/base/try.h"

namespace vesk_async_h1 {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// Gives -1 for a character that is no hex digit, so callers test for >= 0. Both percent decoding
// and the check of IPv6 addresses rely on this.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_pct(std::string& out, uint8_t b) {
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// The bytes a path or a query holds percent-encoded, as tables: a URL is parsed for every
// request a server reads.
struct ByteSet {
  bool in[256] = {};
};
constexpr ByteSet make_set(std::string_view extra) {
  ByteSet s;
  // Controls, the space, 0x7F and the bytes of 0x80 and above are in every set; `extra` adds the
  // printable ones.
  for (int b = 0; b < 256; ++b) s.in[b] = b <= 0x20 || b >= 0x7F;
  for (char c : extra) s.in[uint8_t(c)] = true;
  return s;
}
// '%' is in neither set, so escapes already in a text pass unchanged and encoding a stored part
// again does not alter it: "/a%20b c" becomes "/a%20b%20c".
constexpr ByteSet kPathSet = make_set("\"#<>?`{}");
constexpr ByteSet kQuerySet = make_set("\"#<>");

// Appends `text` with the bytes of `set` percent-encoded; runs of other bytes are copied whole.
void append_encoded(std::string& out, std::string_view text, const ByteSet& set) {
  // Start of the bytes not copied yet. For "a b" the space at 1 flushes "a", adds "%20" and moves
  // `run` to 2, and the last append copies "b".
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: a byte of 0x80 or above would otherwise index before
    // the table.
    uint8_t b = uint8_t(text[i]);
    if (!set.in[b]) continue;
    out.append(text.data() + run, i - run);
    push_pct(out, b);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// The first of "/?#" in `text`, or npos: one pass, where find_first_of looks for each.
size_t authority_end(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '/' || c == '?' || c == '#') return i;
  }
  return std::string_view::npos;
}

// A host character of a registered name or IPv4 address.
bool is_host_char(char c) {
  if (is_alnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

// Storage for a part made from `text`: a kept one where the text will not fit in the string.
std::string long_text(std::string_view text) {
  // The capacity of an empty string is what fits without allocating, so short parts leave the
  // thread's kept texts to longer ones.
  return text.size() > std::string().capacity() ? internal::take_text() : std::string();
}

ZarvyError url_error(std::string msg) { return {ZarvyErrorCode::UrlError, std::move(msg)}; }

}  // namespace

// Encodes every byte but ASCII letters and digits, '%' included. The text is sized for the worst
// case of three bytes for one, written through a pointer and then cut: "a/b" starts with 9 bytes
// and ends as the 5 of "a%2Fb".
std::string percent_encode_all(std::string_view bytes) {
  std::string out(bytes.size() * 3, '\0');
  char* w = out.data();
  for (char c : bytes) {
    if (is_alnum(c)) {
      *w++ = c;
    } else {
      w[0] = '%';
      w[1] = kHex[uint8_t(c) >> 4];
      w[2] = kHex[uint8_t(c) & 15];
      w += 3;
    }
  }
  out.resize(size_t(w - out.data()));
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = i + 1 < text.size() ? hex_val(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hex_val(text[i + 2]) : -1;
      // A '%' without two hex digits after it is kept as it is: "%zz" stays "%zz". A decoded byte
      // skips the '+' rule below, so "%2B" gives '+' even when `plus_as_space` is set.
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

Url::~Url() {
  internal::give_text(path_);
  if (query_) internal::give_text(*query_);
}

// Also decides which schemes count as special, those with a port here, which must have a host. The
// comparison is exact, so the scheme must be in lower case already.
std::optional<uint16_t> Url::default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

ZarvyResult<Url> Url::parse(std::string_view text) {
  Url u;
  if (auto parsed = parse_into(text, u); !parsed) return std::move(parsed).error();
  return u;
}

// On an error `u` is left partly written, with some parts reset or already filled; its contents
// then describe no URL.
ZarvyResult<void> Url::parse_into(std::string_view text, Url& u) {
  // What only some URLs set starts unset; the rest is written by every parse.
  u.host_.clear();
  u.has_host_ = false;
  u.has_authority_ = false;
  u.port_.reset();
  u.query_.reset();
  u.fragment_.reset();
  // Scheme.
  size_t colon = text.find(':');
  // `text[0]` is read only once a colon was found past the first place, so an empty text never
  // gets that far. Any valid name before the first colon is a scheme: "localhost:80/x" gives the
  // scheme "localhost" and the path "80/x".
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]))
    return url_error("relative URL without a base");
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!(is_alnum(c) || c == '+' || c == '-' || c == '.')) return url_error("relative URL without a base");
  }
  assign_lower(u.scheme_, text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  const std::optional<uint16_t> scheme_port = default_port(u.scheme_);
  const bool special = scheme_port.has_value();

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = authority_end(rest);
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // User information is dropped and not stored: "user:pw@host:8080" leaves "host:8080". The last
    // '@' counts, so an earlier one belongs to the dropped part.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    VESK_TRY(parse_authority(authority, scheme_port, u));
  } else if (special) {
    return url_error("empty host");
  }
  parse_after_authority(rest, special, u);
  return {};
}

namespace {

// The last authority of a request's Host header that this thread parsed, with what it gave: a
// server's clients name the same host in request after request, and its parse is a fair part
// of what a request costs. Plain bytes, so that it needs no construction or destruction.
struct AuthorityMemo {
  // Keeps both lengths within a uint8_t.
  static constexpr size_t kMax = 62;
  uint8_t len = 0;  // 0: nothing kept
  uint8_t host_len = 0;  // 0: the authority names no host
  std::optional<uint16_t> port;
  char text[kMax];
  char host[kMax];
};
thread_local AuthorityMemo t_authority;

}  // namespace

// The result equals that of the joined text when `rest` is empty or begins with '/', '?' or '#';
// nothing here checks that.
ZarvyResult<void> Url::parse_http_into(std::string_view authority, std::string_view rest, Url& u) {
  AuthorityMemo& memo = t_authority;
  // The raw text is compared, case included, so "Host" and "host" miss each other and are merely
  // parsed again. A hit may skip the character test and the parse, as only an authority that
  // passed both is stored.
  const bool known =
      authority.size() == memo.len && memo.len != 0 && std::memcmp(authority.data(), memo.text, memo.len) == 0;
  // What "http://" + authority + rest would be parsed as, without joining them: the authority
  // ends where the first of these would end it.
  if (!known)
    for (char c : authority)
      if (c == '/' || c == '?' || c == '#' || c == '@') return url_error("invalid domain character");
  // `has_authority_` needs no reset here: a hit sets it below, and parse_authority sets it
  // otherwise.
  u.host_.clear();
  u.has_host_ = false;
  u.port_.reset();
  u.query_.reset();
  u.fragment_.reset();
  u.scheme_.assign("http");
  if (known) {
    u.has_authority_ = true;
    u.host_.assign(memo.host, memo.host_len);
    u.has_host_ = memo.host_len != 0;
    u.port_ = memo.port;
  } else {
    VESK_TRY(parse_authority(authority, 80, u));
    // Reached only after a successful parse, so no failure is remembered. A longer authority
    // leaves the earlier one in place.
    if (authority.size() <= AuthorityMemo::kMax && u.host_.size() <= AuthorityMemo::kMax) {
      memo.len = uint8_t(authority.size());
      std::memcpy(memo.text, authority.data(), authority.size());
      memo.host_len = uint8_t(u.host_.size());
      std::memcpy(memo.host, u.host_.data(), u.host_.size());
      memo.port = u.port_;
    }
  }
  parse_after_authority(rest, true, u);
  return {};
}

ZarvyResult<void> Url::parse_authority(std::string_view authority, std::optional<uint16_t> scheme_port, Url& u) {
  const bool special = scheme_port.has_value();
  u.has_authority_ = true;
  std::string_view host_part = authority;
  std::string_view port_part;
  bool has_port = false;
  // An IPv6 address has colons of its own, so its end is found by the bracket and not by the last
  // colon. "[::1]:8080" gives the host "[::1]", brackets kept, and the port text "8080".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return url_error("invalid IPv6 address");
    host_part = authority.substr(0, close + 1);
    std::string_view inner = authority.substr(1, close - 1);
    if (inner.empty()) return url_error("invalid IPv6 address");
    for (char c : inner)
      if (!(hex_val(c) >= 0 || c == ':' || c == '.')) return url_error("invalid IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return url_error("invalid IPv6 address");
      port_part = after.substr(1);
      has_port = true;
    }
  } else {
    // The split is at the last colon, and ':' is no host character, so "a:b:80" is refused for its
    // host part "a:b".
    size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      host_part = authority.substr(0, pc);
      port_part = authority.substr(pc + 1);
      has_port = true;
    }
    for (char c : host_part)
      if (!is_host_char(c)) return url_error("invalid domain character");
  }
  if (host_part.empty() && special) return url_error("empty host");
  assign_lower(u.host_, host_part);
  u.has_host_ = !host_part.empty();
  // An empty port text counts as no port, so "host:" parses like "host".
  if (has_port && !port_part.empty()) {
    uint32_t p = 0;
    for (char c : port_part) {
      if (!is_digit(c)) return url_error("invalid port number");
      p = p * 10 + uint32_t(c - '0');
      // Tested after each digit: `p` is at most 65535 before the next step and so at most 655359
      // after it, which cannot overflow however many digits come.
      if (p > 65535) return url_error("invalid port number");
    }
    if (!(scheme_port && *scheme_port == p)) u.port_ = uint16_t(p);
  }
  return {};
}

void Url::parse_after_authority(std::string_view rest, bool special, Url& u) {
  // The usual target has no fragment, no query and nothing to encode (kPathSet holds '#' and
  // '?'): one pass tells, and the path is then copied whole.
  size_t plain = 0;
  while (plain < rest.size() && !kPathSet.in[uint8_t(rest[plain])]) ++plain;
  std::string_view path = rest;
  if (plain < rest.size()) {
    // The fragment is cut off first, because a '?' after '#' belongs to it: "/a?b#c?d" gives the
    // path "/a", the query "b" and the fragment "c?d".
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
      u.fragment_ = std::string(rest.substr(hash + 1));
      rest = rest.substr(0, hash);
    }
    size_t q = rest.find('?');
    path = rest.substr(0, q);
    if (q != std::string_view::npos) {
      std::string_view query = rest.substr(q + 1);
      // The query is set even when nothing follows the '?', so that "/a?" keeps its question mark
      // when written out.
      append_encoded(u.query_.emplace(long_text(query)), query, kQuerySet);
    }
  }
  u.path_ = long_text(path);
  // `plain` stops at the first byte of the path set, so it equals the path's length when that byte
  // is the '?' or '#' after the path, or when there is none. "/a?b" is copied whole (2 and 2); "/a
  // b?c" is encoded (2 against 4).
  if (plain == path.size()) u.path_.append(path);
  else append_encoded(u.path_, path, kPathSet);
  if (u.path_.empty() && u.has_host_ && special) u.path_ = "/";
}

// Pairs are split before they are decoded, so an escaped separator stays in its value: "a=1%262&b"
// gives ("a", "1&2") and ("b", ""). Empty pieces between '&' are skipped, and only the first '='
// of a piece separates.
std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query_) return out;
  std::string_view q = *query_;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    out.emplace_back(percent_decode(k, true), percent_decode(v, true));
  }
  return out;
}

namespace {

// Whether `text` begins with a scheme and its colon.
bool has_scheme(std::string_view text) {
  // A character such as '/' before the colon rules a scheme out, so join takes "a/b:c" as a
  // relative path.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!(is_alnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// The path with its "." and ".." segments resolved; `path` begins with "/".
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailing_slash = false;
  size_t start = 1;
  // The bound includes the end of the path, so that "/a/" yields a last empty segment, which keeps
  // its closing slash.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../x" gives "/x". As the last
      // segment it leaves a slash: "/a/b/.." gives "/a/".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result += "/";
    result += seg;
  }
  if (trailing_slash || result.empty()) result += "/";
  return result;
}

}  // namespace

ZarvyResult<Url> Url::join(std::string_view reference) const {
  if (has_scheme(reference)) return parse(reference);
  if (reference.substr(0, 2) == "//") return parse(scheme_ + ":" + std::string(reference));
  // Without a leading '/' in the base path, as in "mailto:x", there is no directory to resolve
  // against.
  if (path_.empty() || path_[0] != '/') return url_error("relative URL with a cannot-be-a-base base");
  std::string origin = scheme_ + ":";
  if (has_host_ || default_port(scheme_)) {
    origin += "//" + host_;
    if (port_) origin += ":" + std::to_string(*port_);
  }
  // The query and fragment are split off first, so that dots and slashes in them are not resolved
  // as path segments.
  std::string_view ref_path = reference.substr(0, reference.find_first_of("?#"));
  std::string_view ref_rest = reference.substr(ref_path.size());
  std::string path;
  std::string rest;
  if (ref_path.empty()) {
    path = path_;
    // A bare fragment keeps the base's query: on "/p?q", "#f" gives "/p?q#f", while "?x" gives
    // "/p?x".
    if (!ref_rest.empty() && ref_rest[0] == '#') rest = (query_ ? "?" + *query_ : std::string()) + std::string(ref_rest);
    else rest = std::string(ref_rest);
  } else if (ref_path[0] == '/') {
    path = remove_dot_segments(ref_path);
    rest = std::string(ref_rest);
  } else {
    // The reference replaces what follows the last slash of the base: "/b/c" with "../d" merges to
    // "/b/../d" and resolves to "/d".
    size_t last = path_.rfind('/');
    std::string merged = last == std::string::npos ? "/" : path_.substr(0, last + 1);
    merged += ref_path;
    path = remove_dot_segments(merged);
    rest = std::string(ref_rest);
  }
  return parse(origin + path + rest);
}

std::string Url::up_to_path() const {
  std::string s = scheme_ + ":";
  if (has_authority_) {
    s += "//" + host_;
    if (port_) s += ":" + std::to_string(*port_);
  }
  s += path_;
  return s;
}

std::string Url::to_string() const {
  std::string s = up_to_path();
  if (query_) s += "?" + *query_;
  if (fragment_) s += "#" + *fragment_;
  return s;
}

// The fragment is left out as well. A query of "token=abc&x" is written as "?token&x".
std::string Url::log_text() const {
  std::string s = up_to_path();
  if (!query_) return s;
  // Names only: a value may be a token or a key under any name a client chose.
  s += "?";
  std::string_view rest = *query_;
  for (bool first = true;; first = false) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!first) s += "&";
    s += pair.substr(0, pair.find('='));
    // Must come before the step to the next pair: npos + 1 wraps to 0, so the prefix would not
    // shrink and the loop would not end.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return s;
}

}  // namespace vesk_async_h1
