#include "vesk_util/interface/http_server.h"

#include <boost/container/small_vector.hpp>

#include "vesk_async_h1/http/headers.h"

namespace vesk_util {
namespace {

// A request's path segments: held in place for a path of the usual length.
using PathSegments = boost::container::small_vector<std::string_view, 8>;

PathSegments split_path(std::string_view path) {
  PathSegments out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

// The segments of a path written plainly (one leading "/", no empty segment, perhaps a
// trailing "/") as they lie in it, joined with "/"; nullopt for a path written otherwise.
std::optional<std::string_view> plain_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty() && path.front() == '/') return std::nullopt;
  if (path.find("//") != std::string_view::npos) return std::nullopt;
  return path;
}

// An answer already made, as the task the server awaits.
Task<Response> ready(Response r) { co_return r; }

std::string_view param_of(const HttpParams& params, std::string_view name) {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string_view HttpRequest::param(std::string_view name) const { return param_of(params, name); }
std::string_view HttpRequestView::param(std::string_view name) const { return param_of(params, name); }

RoutingServer& RoutingServer::at(Method method, std::string_view pattern, Endpoint endpoint) {
  return add(method, pattern, std::move(endpoint), nullptr);
}

RoutingServer& RoutingServer::at_now(Method method, std::string_view pattern, EndpointNow endpoint) {
  return add(method, pattern, nullptr, std::move(endpoint));
}

RoutingServer& RoutingServer::add(Method method, std::string_view pattern, Endpoint endpoint, EndpointNow now) {
  std::vector<std::string> segs;
  for (auto s : split_path(pattern)) segs.emplace_back(s);
  for (auto& r : routes_) {
    if (r.method == method && r.segments == segs) {
      r.endpoint = std::move(endpoint);
      r.now = std::move(now);
      return *this;
    }
  }
  std::vector<uint8_t> literal;
  std::optional<std::string> plain = std::string();
  for (const std::string& seg : segs) {
    literal.push_back(seg.empty() || seg[0] != ':');
    if (!literal.back()) {
      plain.reset();
    } else if (plain) {
      if (!plain->empty()) plain->push_back('/');
      *plain += seg;
    }
  }
  routes_.push_back(
      Route{std::move(segs), method, std::move(endpoint), std::move(now), std::move(literal), std::move(plain)});
  return *this;
}

const RoutingServer::Route* RoutingServer::match(std::string_view path, Method method, HttpParams& params,
                                                 bool& path_known) const {
  // A route without parameters that matches is the best match of its method: a literal at
  // every place. The others are found by the walk below.
  if (std::optional<std::string_view> plain = plain_segments(path)) {
    for (const auto& r : routes_) {
      if (!r.plain || *r.plain != *plain) continue;
      path_known = true;
      if (r.method == method) return &r;
    }
  }
  auto segs = split_path(path);
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    const std::vector<uint8_t>& literal = r.literal;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      if (literal[i] && r.segments[i] != segs[i]) ok = false;
      if (!literal[i] && segs[i].empty()) ok = false;
    }
    if (!ok) continue;
    path_known = true;
    if (r.method != method) continue;
    // A literal at the first place where two candidates differ wins.
    if (!best || literal > best->literal) best = &r;
  }
  if (best) {
    for (size_t i = 0; i < segs.size(); ++i) {
      if (!best->literal[i]) params[best->segments[i].substr(1)] = std::string(segs[i]);
    }
  }
  return best;
}

// Not coroutines themselves: a request without an Origin header goes straight to its
// endpoint's task, so the frame awaited is the endpoint's alone.
Task<Response> RoutingServer::route(Request&& req) const {
  HttpParams params;
  bool path_known = false;
  const Route* r = match(req.url.path(), req.method, params, path_known);
  if (!r) return ready(Response(path_known ? 405 : 404));
  if (r->now) return ready(r->now(HttpRequestView{req, params}));
  return r->endpoint(HttpRequest{std::move(req), std::move(params)});
}

Task<Response> RoutingServer::respond(Request&& req) const {
  if (!cors_ || !req.headers.contains("origin")) return route(std::move(req));
  return respond_cors(std::move(req));
}

Task<Response> RoutingServer::respond_cors(Request req) const {
  const CorsConfig& c = *cors_;
  if (req.method == Method::Options) {
    if (c.preflight_guard) {
      if (std::optional<Response> refused = c.preflight_guard(req)) co_return std::move(*refused);
    }
    Response pre(200);
    pre.headers.insert("access-control-allow-origin", *req.headers.first("origin"));
    pre.headers.insert("access-control-allow-methods", c.allow_methods);
    pre.headers.insert("access-control-allow-headers", c.allow_headers);
    pre.headers.insert("access-control-max-age", c.max_age);
    if (c.allow_credentials) pre.headers.insert("access-control-allow-credentials", "true");
    pre.headers.insert("access-control-expose-headers", c.expose_headers);
    co_return pre;
  }
  // Named, not a temporary inside the co_await: g++ 12 mishandles such temporaries' lifetimes.
  Task<Response> answer = route(std::move(req));
  Response res = co_await std::move(answer);
  res.headers.insert("access-control-allow-origin", c.allow_origin);
  if (c.allow_credentials) res.headers.insert("access-control-allow-credentials", "true");
  res.headers.insert("access-control-expose-headers", c.expose_headers);
  co_return res;
}

RoutingServer HttpServer::new_server() {
  RoutingServer s;
  s.set_cors(CorsConfig{.allow_methods = "GET, POST, OPTIONS",
                        .allow_origin = "*",
                        .allow_credentials = true,
                        .allow_headers = "*",
                        .expose_headers = "*",
                        .max_age = "86400",
                        .preflight_guard = {}});
  return s;
}

}  // namespace vesk_util
