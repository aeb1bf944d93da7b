/*
 * Runs the chunk client against service doubles on loopback that record each request and give a
 * scripted answer, so that the bytes sent and the errors returned can be compared exactly. One
 * client has the default limits and another a limit of 200 ms, used only where the service falls
 * silent. Requests run one after another, each driven to its end with block_on, which fixes the
 * order of the recorded requests.
 */
#include "vesk_chunk_client/chunk_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_chunk_client/testing/chunk_service_double.h"
#include "vesk_runtime/runtime.h"

namespace vesk_chunk_client {
namespace {

using namespace std::chrono_literals;
using testing::ChunkServiceDouble;
using vesk_base::Bytes;
using vesk_base::ChunkId;
using vesk_base::ObjectId;
using Reply = ChunkServiceDouble::Reply;

// The first byte is set after the fill, so two of these ids differ only in the other bytes. The
// result of try_from is used unchecked: the pattern must stay one that it accepts.
DeviceId dev(uint8_t fill) {
  ObjectId::Array a;
  a.fill(fill);
  a[0] = 0x44;
  return *DeviceId::try_from(ObjectId(a));
}

const ChunkId kChunk = *ChunkId::calculate_sync(Bytes(300, 3));

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Signs the same request again instead of keeping the bytes that were sent, so the comparison
// relies on equal arguments giving equal bytes.
std::string get_req_bytes() { return as_text(*vesk_base::to_vec(ChunkGetReq::sign(dev(1), dev(2), kChunk, 0, 2))); }

// The coroutine refers to `ctx` and `client` through the lambda's captures, so the lambda needs a
// name that lives until block_on returns; a temporary lambda would be gone while the coroutine
// still used it.
ZarvyResult<Bytes> get_chunk(const ChunkClient& client, ChunkSourceContext ctx) {
  auto body = [&]() -> Task<ZarvyResult<Bytes>> {
    VESK_CO_TRY(Response res, co_await client.get_resp_from_source(std::move(ctx), ChunkGetReq::sign(dev(1), dev(2), kChunk, 0, 2)));
    // The read is capped at the chunk's own length, 300 bytes, exactly what the service sends.
    co_return co_await res.body.read_all(kChunk.len());
  };
  return vesk_runtime::block_on(body());
}

TEST(ChunkClient, RequestsAreWrittenByteForByteToEachKindOfSource) {
  const std::string chunk(300, '\3');
  ChunkServiceDouble svc([&](const std::string&) { return Reply{ChunkServiceDouble::answer(200, chunk)}; });
  const ChunkClient client;
  const std::string port = std::to_string(svc.port());
  // Header names are lower case and in a fixed order, since the whole request is compared as one
  // string. 105 is the length of the signed request body.
  const std::string head_tail = "content-length: 105\r\ncontent-type: application/octet-stream\r\n\r\n";

  // The local chunk manager and a device's chunk port: a connection each, the same path.
  ASSERT_EQ(get_chunk(client, ChunkSourceContext::source_http_local(dev(2), svc.port())).value(), Bytes(300, 3));
  ASSERT_EQ(get_chunk(client, ChunkSourceContext::new_http(dev(2), "127.0.0.1", svc.port())).value(), Bytes(300, 3));

  // Over an open stream the path is the central chunk manager's and so is the Host.
  auto stream = [&]() -> Task<ZarvyResult<std::shared_ptr<vesk_async_h1::AsyncStream>>> {
    VESK_CO_TRY(auto sock, co_await vesk_async_h1::connect_endpoint(
                               boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), svc.port())));
    co_return vesk_async_h1::make_tcp_stream(std::move(sock));
  };
  auto s = vesk_runtime::block_on(stream());
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(get_chunk(client, ChunkSourceContext::source_http_wuq_remote(dev(2), *s)).value(), Bytes(300, 3));

  const std::vector<std::string> got = svc.requests();
  // One recorded request per source, in the order of the calls above.
  ASSERT_EQ(got.size(), 3u);
  const std::string tcp = "POST /get_chunk HTTP/1.1\r\nhost: 127.0.0.1:" + port + "\r\n" + head_tail + get_req_bytes();
  EXPECT_EQ(got[0], tcp);
  EXPECT_EQ(got[1], tcp);
  // The Host names the central web host although the bytes went to loopback: with a stream, the
  // end point only shapes the request and does not choose where it goes.
  EXPECT_EQ(got[2], "POST /chunk_manager/get_chunk HTTP/1.1\r\nhost: central.vesk\r\n" + head_tail + get_req_bytes());
}

TEST(ChunkClient, EndPointsAndTheirPorts) {
  EXPECT_EQ(ChunkSourceContext::source_http_local(dev(1)).get_end_point(), "http:127.0.0.1:1310");
  EXPECT_EQ(ChunkSourceContext::new_http(dev(1), "192.168.1.5", 5310).get_end_point(), "http:192.168.1.5:5310");
  // A null stream will do here, as only the text is read and nothing is sent.
  EXPECT_EQ(ChunkSourceContext::source_http_wuq_remote(dev(1), nullptr).get_end_point(), "http://central.vesk/chunk_manager");
  struct Row {
    const char* url;
    uint16_t port;
  };
  // The C++ literal in the https row stands for two backslashes, which are skipped like slashes.
  // The last row has no colon and does not parse, so it falls back to 80.
  for (const Row& r : {Row{"http:127.0.0.1:1310", 1310}, Row{"http://central.vesk/chunk_manager", 80},
                       Row{"http:192.168.1.5:5310/get_chunk", 5310}, Row{"https:\\\\h", 443}, Row{"no url", 80}}) {
    EXPECT_EQ(get_vport(r.url), r.port) << r.url;
  }
  auto u = parse_address("http:192.168.1.5:5310/get_chunk");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->host(), "192.168.1.5");
  EXPECT_EQ(u->path(), "/get_chunk");
}

TEST(ChunkClient, FailuresOfTheSourceAsErrors) {
  const ChunkClient client;
  // Only a service that never answers meets the short limit, so a loaded machine changes nothing.
  ChunkClientOptions quick;
  quick.head_timeout = 200ms;
  const ChunkClient impatient(quick);

  struct Row {
    const char* name;
    const ChunkClient* client;
    ChunkServiceDouble::Answer answer;
    ZarvyErrorCode code;
    std::string msg;
  };
  const Row rows[] = {
      {"not found", &client, [](const std::string&) { return Reply{ChunkServiceDouble::answer(404, "gone")}; },
       ZarvyErrorCode::HttpError, "http status code: 404"},
      {"silent", &impatient, [](const std::string&) { return Reply{"", true}; }, ZarvyErrorCode::HttpError,
       "http_error: http request timeout! dur=200ms"},
  };
  for (const Row& r : rows) {
    ChunkServiceDouble svc(r.answer);
    auto got = get_chunk(*r.client, ChunkSourceContext::source_http_local(dev(2), svc.port()));
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().code(), r.code) << r.name;
    // The timeout message quotes the limit, so changing head_timeout above changes the expected
    // text as well.
    EXPECT_EQ(got.error().msg(), r.msg) << r.name;
  }

  // A host name is never looked up; nothing listens on a closed port.
  auto named = get_chunk(client, ChunkSourceContext::new_http(dev(2), "localhost", 1));
  EXPECT_EQ(named.error().code(), ZarvyErrorCode::InvalidParam);
  // bind_loopback fills in the port it was given, and the descriptor closes at the end of the
  // braces, so the number belongs to a port that nobody listens on.
  uint16_t closed = 0;
  { auto fd = vesk_async_h1::testing::bind_loopback(closed); }
  EXPECT_EQ(get_chunk(client, ChunkSourceContext::new_http(dev(2), "127.0.0.1", closed)).error().code(),
            ZarvyErrorCode::ConnectFailed);
}

TEST(ChunkClient, SetDecodesTheAnswerAndBoundsItsBody) {
  const ChunkClient client;
  ChunkClientOptions quick;
  quick.body_timeout = 200ms;
  const ChunkClient impatient(quick);
  const ChunkSetReq req = *ChunkSetReq::sign(dev(9), kChunk, Bytes(300, 3));
  // The port and the client vary per case, while the request stays the same; it outlives each
  // call, as the task only refers to it.
  auto set = [&](uint16_t port, const ChunkClient& c) {
    return vesk_runtime::block_on(c.set(ChunkSourceContext::source_http_local(dev(9), port), req));
  };

  // The usual answer echoes the ids and adds a result byte; one more byte is ignored.
  ChunkServiceDouble good([](const std::string& request) {
    // The four bytes skipped are the blank line that ends the head; what follows is the request's
    // body.
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);
    // The first 64 bytes are the two ids. With two more the answer has 66 bytes against a record
    // of 65, so the 7 is the surplus. The explicit length is needed because the zero would
    // otherwise end the string at once.
    return Reply{ChunkServiceDouble::answer(200, body.substr(0, 64) + std::string("\0\7", 2))};
  });
  auto ok = set(good.port(), client);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->device_id(), dev(9));
  EXPECT_EQ(ok->chunk_id(), kChunk);
  const std::string sent = good.requests().at(0);
  EXPECT_EQ(sent.substr(0, sent.find("\r\n\r\n")),
            "POST /set_chunk HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(good.port()) +
                "\r\ncontent-length: 368\r\ncontent-type: application/octet-stream");

  // One byte short of the 65-byte record: the answer arrives whole, and it is the decoding that
  // fails.
  ChunkServiceDouble short_answer([](const std::string&) { return Reply{ChunkServiceDouble::answer(200, std::string(64, 'D'))}; });
  EXPECT_EQ(set(short_answer.port(), client).error().code(), ZarvyErrorCode::OutOfLimit);

  // A head, then nothing of the body it announces.
  ChunkServiceDouble stalled([](const std::string&) { return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 65\r\n\r\n", true}; });
  // The head arrives in time, so the body limit is the one that ends the wait. It keeps the
  // Timeout code, unlike a service that sends no head, which shows as an HTTP error.
  EXPECT_EQ(set(stalled.port(), impatient).error().code(), ZarvyErrorCode::Timeout);
}

}  // namespace
}  // namespace vesk_chunk_client
