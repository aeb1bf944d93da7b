#include "vesk_debug/bug_report/http_post.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <mutex>

#include "vesk_base/base/text.h"
#include "vesk_base/base/unique_fd.h"

namespace vesk_debug {
namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

std::mutex g_poster_mu;
HttpPoster& poster_cell() {
  static HttpPoster* p = new HttpPoster();
  return *p;
}

ZarvyError http_error(std::string text) { return ZarvyError(ZarvyErrorCode::HttpError, std::move(text)); }

vesk_base::ZarvyResult<HttpPostResponse> plain_http_post(const HttpPostRequest& req) {
  auto url = ParsedUrl::parse(req.url);
  if (!url) return http_error("invalid url: " + req.url);
  if (url->scheme != "http") return http_error("no HTTP client installed for scheme " + url->scheme);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string host = url->host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(url->port).c_str(), &hints, &res); rc != 0) {
    return http_error(std::string("resolve failed: ") + gai_strerror(rc));
  }
  vesk_base::UniqueFd sock;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    sock.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!sock) continue;
    timeval tv{10, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0) break;
    sock.reset();
  }
  ::freeaddrinfo(res);
  if (!sock) return http_error("connect failed: " + url->host);

  std::string target = url->path + (url->has_query ? "?" + url->query : "");
  std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", target,
      url->host, req.content_type, req.body.size());
  std::string out = head + req.body;
  for (size_t off = 0; off < out.size();) {
    ssize_t w = ::send(sock.get(), out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return http_error("send failed");
    off += static_cast<size_t>(w);
  }
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(sock.get(), buf, sizeof buf, 0);
    if (r < 0) return http_error("receive failed");
    if (r == 0) break;
    in.append(buf, static_cast<size_t>(r));
    if (in.size() > (1u << 20)) break;  // a report answer needs no more
  }
  auto line_end = in.find("\r\n");
  if (line_end == std::string::npos || in.compare(0, 5, "HTTP/") != 0) return http_error("invalid response");
  auto sp = in.find(' ');
  if (sp == std::string::npos || sp + 4 > line_end) return http_error("invalid response");
  HttpPostResponse resp;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(in[i]))) return http_error("invalid response");
    resp.status = static_cast<uint16_t>(resp.status * 10 + (in[i] - '0'));
  }
  auto body = in.find("\r\n\r\n");
  if (body != std::string::npos) resp.body = in.substr(body + 4);
  return resp;
}

}  // namespace

void set_http_poster(HttpPoster poster) {
  std::lock_guard lock(g_poster_mu);
  poster_cell() = std::move(poster);
}

vesk_base::ZarvyResult<HttpPostResponse> http_post(const HttpPostRequest& request) {
  HttpPoster p;
  {
    std::lock_guard lock(g_poster_mu);
    p = poster_cell();
  }
  return p ? p(request) : plain_http_post(request);
}

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view s) {
  ParsedUrl u;
  auto colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (char c : s.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme = vesk_base::to_lower_ascii(s.substr(0, colon));
  auto rest = s.substr(colon + 3);
  auto frag = rest.find('#');
  if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  auto auth_end = rest.find_first_of("/?");
  auto authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.find('@') + 1);
  if (authority.empty()) return std::nullopt;
  u.port = u.scheme == "https" ? 443 : 80;
  auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
    auto p = authority.substr(port_colon + 1);
    unsigned v = 0;
    if (p.empty() || p.size() > 5) return std::nullopt;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    u.port = static_cast<uint16_t>(v);
    authority = authority.substr(0, port_colon);
  }
  if (authority.empty()) return std::nullopt;
  u.host = std::string(authority);
  auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (u.path.empty()) u.path = "/";
  if (q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
  }
  return u;
}

std::string ParsedUrl::to_string() const {
  bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  std::string s = fmt::format("{}://{}", scheme, host);
  if (!default_port) fmt::format_to(std::back_inserter(s), ":{}", port);
  s += path;
  if (has_query) {
    s += '?';
    s += query;
  }
  return s;
}

ParsedUrl ParsedUrl::resolve_segment(std::string_view segment) const {
  ParsedUrl r = *this;
  r.path = path.substr(0, path.rfind('/') + 1) + std::string(segment);
  r.query.clear();
  r.has_query = false;
  return r;
}

}  // namespace vesk_debug
