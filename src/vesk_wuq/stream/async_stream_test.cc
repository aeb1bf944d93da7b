// Our HTTP client and server over a stream guard between two stacks on a real UDP tunnel.
#include "vesk_wuq/stream/async_stream.h"

#include <gtest/gtest.h>

#include <future>

#include "vesk_async_h1/client.h"
#include "vesk_async_h1/server.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/testing/stream_stack.h"

namespace vesk_wuq {
namespace {

using testing::StreamLoopback;
using vesk_base::IpAddr;

// Folds the outcome into one string the test can compare: "200 /one first" is the status, then the
// body. A failed exchange gives "error ..." and an unreadable body gives "?", so no failure looks
// like the expected text.
vesk_runtime::Task<std::string> http_exchange(std::shared_ptr<GuardStream> conn, std::string path, std::string body) {
  using namespace vesk_async_h1;
  Request req(Method::Post, Url::parse("http://device" + path).value());
  req.set_body(Body::from_string(body));
  auto res = co_await client::connect(conn, std::move(req));
  if (!res) co_return "error " + res.error().to_string();
  auto text = co_await res->body.read_string(1 << 20);
  co_return std::to_string(res->status) + " " + (text ? *text : std::string("?"));
}

TEST(GuardStreamTest, HttpClientAndServerExchangeRequestsOverAStream) {
  using namespace vesk_async_h1;
  auto a = StreamLoopback::open(1, IpAddr::v4({127, 0, 0, 1}));
  auto b = StreamLoopback::open(2, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->activate(*b));
  auto listener = b->manager->listen(80);
  vesk_runtime::JoinHandle<HttpResult<void>> served;
  std::promise<void> serving;
  // Registered before the connect below, so the stream finds an acceptor waiting. The HTTP server
  // is spawned only once the empty answer has been confirmed, and its copy of the guard keeps the
  // stream held meanwhile.
  listener->listener()->next([&](std::optional<PreAcceptedStream> s) {
    auto guard = s->stream;
    guard.stream()->confirm({}, [&, guard](ZarvyResult<void>) {
      RequestHandler handler = [](Request req) -> Task<Response> {
        auto body = co_await req.body.read_string(1 << 20);
        Response res(200);
        // Echoes path and body, so each reply shows that both reached the server intact.
        res.set_body(Body::from_string(req.url.path() + " " + (body ? *body : std::string("?"))));
        co_return res;
      };
      served = vesk_runtime::spawn(accept_with_opts(std::make_shared<GuardStream>(guard), std::move(handler), {}));
      serving.set_value();
    });
  });
  std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>> opened;
  a->manager->connect(80, {}, b->tunnels->params(),
                      [&](ZarvyResult<std::shared_ptr<StreamContainer>> r) { opened.set_value(std::move(r)); });
  auto stream = opened.get_future().get();
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  auto guard = std::optional<StreamGuard>(StreamGuard::from(*stream));
  // Waits until the server task has been spawned. The callbacks capture locals of this test by
  // reference, so they must have run before it goes on.
  serving.get_future().wait();
  auto conn = std::make_shared<GuardStream>(*guard);
  // Two requests in turn on one stream.
  EXPECT_EQ(*vesk_runtime::block_on(http_exchange(conn, "/one", "first")), "200 /one first");
  // The second request shows that the first exchange left the stream usable, and its 5000 bytes
  // must come back whole in both directions.
  EXPECT_EQ(*vesk_runtime::block_on(http_exchange(conn, "/two", std::string(5000, 'x'))),
            "200 /two " + std::string(5000, 'x'));
  conn->shutdown();
}

}  // namespace
}  // namespace vesk_wuq
