/*
 * Cuts the text of a remote archive's location into base, query and kind, and composes from them
 * the URL to fetch or the text to log. Both forms start from the same composed text and differ in
 * how they treat the query. Cutting accepts any text; the URL type judges validity when the fetch
 * form is built.
 */
#include "vesk_backup/archive_download/def.h"

#include "vesk_base/base/logged_error.h"

namespace vesk_backup {

using vesk_base::ZarvyErrorCode;

namespace {

constexpr std::string_view kTarget = "vesk_backup::archive_download::def";

// A file's relative path as it may stand in a URL path: each byte that would end the path or
// start an escape is percent-encoded, so a pack named "a#b" is fetched as that file.
std::string encode_path(std::string_view rel) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(rel.size());
  for (char ch : rel) {
    // Without the cast a byte above 0x7f could be negative, and the shift below would index
    // outside kHex.
    auto c = static_cast<unsigned char>(ch);
    // A slash passes unchanged, so "data/o0.zip" keeps its folder, while '#' (0x23) becomes "%23".
    if (c == '?' || c == '#' || c == '%' || c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string composed_text(const RemoteArchiveUrl& u) {
  if (!u.file_name) return u.base_url;
  std::string_view base = u.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/" + encode_path(*u.file_name);
}

}  // namespace

RemoteArchiveInfo RemoteArchiveInfo::parse(std::string_view text) {
  RemoteArchiveInfo info;
  std::string_view base = text;
  // The first '?' cuts, so later ones belong to the query. A text ending in '?' gives an empty
  // query, not an absent one.
  if (size_t q = text.find('?'); q != std::string_view::npos) {
    base = text.substr(0, q);
    info.url.query = std::string(text.substr(q + 1));
  }
  std::string b(base);
  bool marked = false;
  // Searches on from the same position, because erasing moves the following text there.
  for (size_t at = b.find(kFileNameMarker); at != std::string::npos; at = b.find(kFileNameMarker, at)) {
    b.erase(at, kFileNameMarker.size());
    marked = true;
  }
  info.kind = marked ? Kind::Folder : Kind::ZipFile;
  info.url.base_url = std::move(b);
  return info;
}

ZarvyResult<vesk_async_h1::Url> RemoteArchiveUrl::parse_url() const {
  std::string text = composed_text(*this);
  auto fail = [&](const ZarvyError& e) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                   "invalid remote archive url format! " + base_url + ", " + e.msg());
  };
  auto parsed = vesk_async_h1::Url::parse(text);
  if (!parsed) return fail(parsed.error());
  if (!query) return parsed;
  // The query replaces the one the text produced (and the fragment, which is never sent).
  if (size_t cut = text.find_first_of("?#"); cut != std::string::npos) text.resize(cut);
  auto with_query = vesk_async_h1::Url::parse(text + "?" + *query);
  if (!with_query) return fail(with_query.error());
  return with_query;
}

std::string RemoteArchiveUrl::log_text() const {
  std::string out = composed_text(*this);
  if (!query) return out;
  out += '?';
  std::string_view q = *query;
  bool first = true;
  while (true) {
    size_t amp = q.find('&');
    // Without a further '&' the count is npos and substr takes the rest: "sig=abc&t" becomes
    // "sig&t".
    std::string_view pair = q.substr(0, amp);
    if (!first) out += '&';
    out += pair.substr(0, pair.find('='));
    first = false;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

bool remote_archive_scheme_allowed(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return true;
  std::string_view scheme = text.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return true;
  for (char c : scheme) {
    // Such a character means the colon does not end a scheme: "h/a:1" counts as having none and
    // passes.
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return true;
  }
  std::string lower;
  // Adding 32 lowers ASCII letters without depending on the locale.
  for (char c : scheme) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "http" || lower == "https";
}

}  // namespace vesk_backup
