// The router on its own: endpoints that answer in the call beside endpoints with a task of their
// own. The listener's tests drive the same frame over real sockets.
#include "vesk_util/interface/http_server.h"

#include <gtest/gtest.h>

#include "vesk_runtime/runtime.h"

namespace vesk_util {
namespace {

using vesk_async_h1::Body;
using vesk_async_h1::Url;

Response text_response(uint16_t status, std::string body) {
  Response r(status);
  r.set_body(Body::from_string(std::move(body)));
  return r;
}

Task<Response> text(std::string body) { co_return text_response(200, std::move(body)); }

struct Answer {
  uint16_t status = 0;
  std::string body;
  vesk_async_h1::Headers headers;
};

Answer ask(const HttpServer& server, Method m, std::string_view target,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req(m, *Url::parse("http://127.0.0.1:8080" + std::string(target)));
  for (auto& [k, v] : headers) req.headers.append(k, v);
  auto run = [&]() -> Task<Answer> {
    Response res = co_await server.respond(std::move(req));
    auto reading = res.body.read_string(1 << 20);
    auto body = co_await std::move(reading);
    co_return Answer{res.status, body ? *body : "unreadable", std::move(res.headers)};
  };
  auto answer = vesk_runtime::block_on(run());
  EXPECT_TRUE(answer.has_value());
  return answer ? std::move(*answer) : Answer{};
}

TEST(RoutingServerTest, AnswersInTheCallBesideTasks) {
  RoutingServer s = HttpServer::new_server();
  s.at_now(Method::Get, "/now/:id", [](const HttpRequestView& r) {
    const std::string* tag = r.req.headers.first("x-tag");
    return text_response(200, "now " + std::string(r.param("id")) + " " + r.req.url.query().value_or("") +
                                  (tag ? " " + *tag : ""));
  });
  s.at(Method::Get, "/now/special", [](HttpRequest) { return text("task beats by literal"); });
  // The same pattern and method again: the later endpoint replaces the earlier, either kind.
  s.at(Method::Post, "/now/:id", [](HttpRequest) { return text("replaced"); });
  s.at_now(Method::Post, "/now/:id", [](const HttpRequestView&) { return Response(201); });
  s.at_now(Method::Get, "/later", [](const HttpRequestView&) { return Response(201); });
  s.at(Method::Get, "/later", [](HttpRequest) { return text("task"); });
  HttpServer server(std::move(s));

  struct Case {
    Method m;
    std::string_view target;
    uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {Method::Get, "/now/5?a=1", 200, "now 5 a=1"},
      {Method::Get, "/now/special", 200, "task beats by literal"},
      {Method::Post, "/now/5", 201, ""},
      {Method::Delete, "/now/5", 405, ""},
      {Method::Get, "/now/5/more", 404, ""},
      {Method::Get, "/later", 200, "task"},
      {Method::Get, "/later/", 200, "task"},
      {Method::Get, "//later//", 200, "task"},
      {Method::Get, "/now//special", 200, "task beats by literal"},
      {Method::Delete, "/now/special", 405, ""},
      {Method::Post, "/now/special", 201, ""},  // no literal route of its method: the parameter's
      {Method::Get, "/", 404, ""},
      {Method::Get, "", 404, ""},
  };
  for (const auto& c : cases) {
    Answer a = ask(server, c.m, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  Answer tagged = ask(server, Method::Get, "/now/7", {{"X-Tag", "seen"}});
  EXPECT_EQ(tagged.body, "now 7  seen");

  // A page's request: the CORS layer adds its headers to an answer made in the call too.
  Answer page = ask(server, Method::Get, "/now/8", {{"Origin", "http://page.example"}});
  EXPECT_EQ(page.body, "now 8 ");
  ASSERT_NE(page.headers.first("access-control-allow-origin"), nullptr);
  EXPECT_EQ(*page.headers.first("access-control-allow-origin"), "*");
  EXPECT_EQ(*page.headers.first("access-control-allow-credentials"), "true");
}

}  // namespace
}  // namespace vesk_util
