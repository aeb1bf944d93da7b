// The system's HTTP server frame: routes by method and path pattern (":name" matches one
// segment; a literal segment beats a parameter), answers unrouted requests itself (404 for an
// unknown path, 405 for a routed path with another method), and a CORS layer in front.
//
//   RoutingServer s = HttpServer::new_server();
//   s.at(Method::Get, "/device/:id", [](HttpRequest req) -> Task<Response> { ... req.param("id") ... });
//   s.at_now(Method::Get, "/ping", [](const HttpRequestView& req) { return Response(204); });
//   HttpServer server(std::move(s));          // routes are fixed from here on
//   Response res = co_await server.respond(std::move(request));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_async_h1/http/message.h"

namespace vesk_util {

using vesk_async_h1::Method;
using vesk_async_h1::Request;
using vesk_async_h1::Response;
using vesk_runtime::Task;

// The values of a pattern's parameters, by name.
using HttpParams = std::map<std::string, std::string, std::less<>>;

// A routed request with the values of its pattern's parameters.
struct HttpRequest {
  Request req;
  HttpParams params;
  // The parameter's value, empty when the pattern has none of that name.
  std::string_view param(std::string_view name) const;
};

// A routed request seen where the server holds it, for the length of one call.
struct HttpRequestView {
  const Request& req;
  const HttpParams& params;
  std::string_view param(std::string_view name) const;
};

// Given the routed request to take: an endpoint that is a coroutine takes it by value, so that
// it lives in the endpoint's frame.
using Endpoint = std::function<Task<Response>(HttpRequest&&)>;
// An endpoint whose answer needs no wait: it answers in the call, from the request where it
// lies (not moved, no task of its own).
using EndpointNow = std::function<Response(const HttpRequestView&)>;

struct CorsConfig {
  std::string allow_methods;
  std::string allow_origin;
  bool allow_credentials = false;
  std::string allow_headers;
  std::string expose_headers;
  std::string max_age = "86400";
  // Asked before a preflight is answered: an answer refuses it (a server whose requests from
  // pages need a token refuses the preflight that carries none); nullopt lets it be answered.
  std::function<std::optional<Response>(const Request&)> preflight_guard;
};

// The configurable server: routes and the CORS layer. Moved into an HttpServer once set up.
class RoutingServer {
 public:
  RoutingServer() = default;
  RoutingServer(RoutingServer&&) = default;
  RoutingServer& operator=(RoutingServer&&) = default;

  // Adds a route; a pattern of the same method added twice replaces the first, whichever
  // kind of endpoint either has.
  RoutingServer& at(Method method, std::string_view pattern, Endpoint endpoint);
  RoutingServer& at_now(Method method, std::string_view pattern, EndpointNow endpoint);
  void set_cors(CorsConfig cors) { cors_ = std::move(cors); }
  const std::optional<CorsConfig>& cors() const { return cors_; }

  // The CORS layer, then the routes. The request is taken before this returns: passed along,
  // not copied, on its way to the endpoint.
  Task<Response> respond(Request&& req) const;

 private:
  struct Route {
    std::vector<std::string> segments;  // ":name" for a parameter
    Method method;
    Endpoint endpoint;  // one of the two is set
    EndpointNow now;
    std::vector<uint8_t> literal;  // per segment: not a parameter (bytes: read per request)
    // Without parameters: the segments joined with "/", as a path written plainly holds them.
    std::optional<std::string> plain;
  };
  RoutingServer& add(Method method, std::string_view pattern, Endpoint endpoint, EndpointNow now);
  // The route of the best match (literals before parameters, segment by segment) and whether
  // some route matched the path with another method.
  const Route* match(std::string_view path, Method method, HttpParams& params, bool& path_known) const;
  Task<Response> route(Request&& req) const;
  Task<Response> respond_cors(Request req) const;

  std::vector<Route> routes_;
  std::optional<CorsConfig> cors_;
};

// A shared handle on one configured server; every listener given it answers the same routes.
class HttpServer {
 public:
  // A server without routes, with the system's CORS layer.
  static RoutingServer new_server();
  explicit HttpServer(RoutingServer server) : inner_(std::make_shared<const RoutingServer>(std::move(server))) {}

  Task<Response> respond(Request&& req) const { return inner_->respond(std::move(req)); }

 private:
  std::shared_ptr<const RoutingServer> inner_;
};

}  // namespace vesk_util
