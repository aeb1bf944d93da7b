// The one network operation the panic reporters need: POST a body to a URL and read the
// answer. The process may install its full HTTP client here (HTTPS included); the built-in
// poster speaks plain HTTP/1.1 over TCP and gives up after 10 seconds.
//
//   set_http_poster([](const HttpPostRequest& r) { return my_client.post(r.url, ...); });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"

namespace vesk_debug {

struct HttpPostRequest {
  std::string url;
  std::string content_type;
  std::string body;
};

struct HttpPostResponse {
  uint16_t status = 0;
  std::string body;
};

// Fails with HttpError when the request cannot be sent or the answer cannot be read.
using HttpPoster = std::function<vesk_base::ZarvyResult<HttpPostResponse>(const HttpPostRequest&)>;

void set_http_poster(HttpPoster poster);
vesk_base::ZarvyResult<HttpPostResponse> http_post(const HttpPostRequest& request);

// An absolute URL split into its parts.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string path;   // begins with "/"
  std::string query;  // without "?", may be empty
  bool has_query = false;

  static std::optional<ParsedUrl> parse(std::string_view url);
  std::string to_string() const;
  // Resolves a relative reference made of one path segment (no "/", "?" or "#").
  ParsedUrl resolve_segment(std::string_view segment) const;
};

}  // namespace vesk_debug
