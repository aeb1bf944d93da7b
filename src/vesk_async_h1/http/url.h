// A small URL type: scheme, host (IPv6 in brackets), port, path, query, fragment.
//
//   VESK_TRY(Url u, Url::parse("http://10.0.0.5:8080/chunk?x=1"));
//   u.host();  // "10.0.0.5"   u.port();  // 8080   u.path();  // "/chunk"   u.query();  // "x=1"
//
// Schemes and hosts are held in lower case. A port equal to the scheme's default (http and ws
// 80, https and wss 443, ftp 21) counts as no port. The path is held percent-encoded; the query
// is kept as given, except that bytes which cannot stand in a request line are encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_base/base/error.h"

namespace vesk_async_h1 {

class Url {
 public:
  static vesk_base::ZarvyResult<Url> parse(std::string_view text);
  // The same, parsed into `out` where it lies (a server's request holds its URL in place);
  // after a failure `out` holds nothing of meaning.
  static vesk_base::ZarvyResult<void> parse_into(std::string_view text, Url& out);
  // "http://" + authority + rest parsed into `out` without joining them (rest empty or
  // beginning with "/", "?" or "#"), as a server reads an origin-form target on its Host value.
  static vesk_base::ZarvyResult<void> parse_http_into(std::string_view authority, std::string_view rest, Url& out);

  Url() = default;
  Url(const Url&) = default;
  Url(Url&&) noexcept = default;
  Url& operator=(const Url&) = default;
  Url& operator=(Url&&) noexcept = default;
  // Long parts give their storage to the next URL parsed on this thread: a server parses one
  // per request.
  ~Url();

  const std::string& scheme() const { return scheme_; }
  // Empty when the URL has no host.
  const std::string& host() const { return host_; }
  bool has_host() const { return has_host_; }
  // The explicit port, unless it is the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  std::optional<uint16_t> port_or_known_default() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // Form-decoded query pairs ("+" is a space), in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // A text that parses back to this URL.
  std::string to_string() const;
  // The form that may be logged: scheme, authority, path and the query's names, without a
  // value or the fragment ("http://h/p?access_token&x").
  std::string log_text() const;
  bool operator==(const Url&) const = default;

  // `reference` resolved against this URL as its base (URL reference resolution): an absolute
  // URL stands alone; "//host/p" keeps the scheme; "/p" replaces the path; "?q" and "#f"
  // replace the query or the fragment; any other text replaces the last segment of the path
  // (appends to a path ending in "/"). "." and ".." segments are resolved.
  vesk_base::ZarvyResult<Url> join(std::string_view reference) const;

  static std::optional<uint16_t> default_port(std::string_view scheme);

 private:
  // The host and port of an authority (its user part already cut off).
  static vesk_base::ZarvyResult<void> parse_authority(std::string_view authority, std::optional<uint16_t> scheme_port,
                                                      Url& u);
  // The path, query and fragment.
  static void parse_after_authority(std::string_view rest, bool special, Url& u);
  // Scheme, authority and path as printed.
  std::string up_to_path() const;

  std::string scheme_;
  std::string host_;
  bool has_host_ = false;
  // "//" followed: an authority, possibly empty, which printing must keep so that a path
  // beginning with "//" is not read back as a host.
  bool has_authority_ = false;
  std::optional<uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Every byte except ASCII letters and digits as "%" and two upper-case hex digits.
std::string percent_encode_all(std::string_view bytes);
// "%XX" decoded, "+" as space when `plus_as_space`.
std::string percent_decode(std::string_view text, bool plus_as_space);

}  // namespace vesk_async_h1
