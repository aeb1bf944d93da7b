/*
 * Feeds scripted connection bytes to decode and checks what comes out: a request, an error with
 * its status and text, or neither when the stream ends too early. The helpers flatten that
 * three-way result, together with the body read to its end, into one plain struct, so that a test
 * is mostly a table of input text and expected fields. Refusals are compared by their exact
 * message, so rewording an error in the decoder fails tests here.
 */
#include "vesk_async_h1/server/decode.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_async_h1/testing/run.h"
#include "vesk_async_h1/testing/test_stream.h"

namespace vesk_async_h1::server {
namespace {

using testing::run;
using testing::ScriptedStream;

// With both request and error false, the stream ended before a complete head. The status and
// message are filled only on an error, the fields from url down only for a request.
struct Outcome {
  bool request = false;     // a request was decoded
  bool error = false;
  uint16_t status = 0;
  std::string message;
  std::string url;
  Headers headers;
  std::optional<uint64_t> body_len;
  BodyReader::Kind kind = BodyReader::Kind::NoBody;
  std::string body;         // the body read to its end
};

// Calls decode without a read buffer, so each call starts with a fresh one and nothing carries
// over between cases.
Task<Outcome> decode_text(std::vector<std::string> pieces) {
  auto s = std::make_shared<ScriptedStream>(std::move(pieces));
  auto r = co_await decode(s);
  Outcome o;
  if (!r) {
    o.error = true;
    o.status = r.error().status();
    o.message = r.error().message();
    co_return o;
  }
  if (!r.value()) co_return o;
  auto& d = *r.value();
  o.request = true;
  o.url = d.request.url.to_string();
  o.headers = d.request.headers;
  o.body_len = d.request.body.len();
  o.kind = d.body_reader.kind();
  // Decoding has already succeeded here, so a failing body read leaves request true and shows up
  // as text starting with "<error: " in the body field.
  auto body = co_await d.request.body.read_string(1 << 20);
  o.body = body ? *body : "<error: " + body.error().msg() + ">";
  co_return o;
}

Outcome decode1(std::string text) { return run(decode_text({std::move(text)})); }

// The fixed parts take 28 and 4 bytes, so a total of 8191 gets 8159 filler bytes. The total must
// be at least 32, or the unsigned subtraction wraps around.
std::string head_of_size(size_t total) {
  std::string start = "GET / HTTP/1.1\r\nhost: a\r\nx: ";
  std::string end = "\r\n\r\n";
  return start + std::string(total - start.size() - end.size(), 'v') + end;
}

// Both sides of the limit are tested with complete heads, so the second is refused for its length
// alone.
TEST(ServerDecode, HeadSizeLimitIsBelow8192Bytes) {
  Outcome ok = decode1(head_of_size(8191));
  EXPECT_TRUE(ok.request) << ok.message;
  Outcome big = decode1(head_of_size(8192));
  EXPECT_TRUE(big.error);
  EXPECT_EQ(big.message, "Head byte length should be less than 8kb");
  EXPECT_EQ(big.status, 500);
  // A line without end that reaches the limit fails as well, without reading on.
  Outcome endless = decode1("GET / HTTP/1.1\r\nx: " + std::string(9000, 'v'));
  EXPECT_EQ(endless.message, "Head byte length should be less than 8kb");
}

TEST(ServerDecode, EndOfStreamBeforeHeadIsNoRequest) {
  // The capture has to exist before the first decode, or records written by it would be missed.
  vesk_base::log::ScopedCapture cap;
  // The last two texts end after a header line, with CR LF and with a bare LF: without the empty
  // line the head is not complete.
  for (std::string text : {"", "GET / HTTP/1.1\r\nHost: a\r\n", "GET / HTTP/1.1\nHost: a\n"}) {
    Outcome o = decode1(text);
    EXPECT_FALSE(o.request || o.error) << text;
  }
  // The codec itself stays silent; the executor's start-up record may land here too.
  for (const auto& r : cap.sink().records()) {
    if (r.target.starts_with("vesk_async_h1")) ADD_FAILURE() << r.target << ": " << r.message;
  }
}

TEST(ServerDecode, RefusedHeads) {
  struct Case {
    std::string head;
    uint16_t status;
    std::string message;
  } cases[] = {
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", 500, "Unsupported HTTP version 1.0"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 500, "invalid HTTP version"},
      {"GET /\r\nHost: a\r\n\r\n", 500, "invalid token"},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 500, "invalid token"},
      {"GET / HTTP/1.1\r\nbad name: a\r\n\r\n", 500, "invalid header name"},
      {"GET / HTTP/1.1\r\nx: a\x01\r\n\r\n", 500, "invalid header value"},
      {"GET /a HTTP/1.1\r\n\r\n", 400, "Mandatory Host header missing"},
      {"GET http://h/a HTTP/1.1\r\n\r\n", 400, "Mandatory Host header missing"},
      {"GET /a HTTP/1.1\r\nHost:\r\n\r\n", 400, "Empty Host header"},
      {"GET /a HTTP/1.1\r\nHost:  \r\n\r\n", 400, "Empty Host header"},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 500, "unexpected uri format"},
      {"FOO / HTTP/1.1\r\nHost: a\r\n\r\n", 500, "Invalid HTTP method"},
      {"\r\n\r\n", 500, "Malformed HTTP head"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12a\r\n\r\n", 400, "invalid digit found in string"},
      // Two lengths that two readers could each take: the smuggling class.
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n", 400,
       "multiple Content-Length values"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7, 5\r\n\r\n", 400, "multiple Content-Length values"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7,\r\n\r\n", 400, "cannot parse integer from empty string"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Unexpected Content-Length header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nx: \xFF\r\n\r\n", 500, "invalid utf-8 sequence at index 0"},
      // A Host value that would move the path: routed as /admin/x, though the line names /x.
      {"GET /x HTTP/1.1\r\nHost: a/admin\r\n\r\n", 500, "invalid domain character"},
      {"GET /x HTTP/1.1\r\nHost: u@a\r\n\r\n", 500, "invalid domain character"},
      {"GET /x HTTP/1.1\r\nHost: a?q\r\n\r\n", 500, "invalid domain character"},
  };
  // The checks do not abort, so one wrong case does not hide the ones after it.
  for (const Case& c : cases) {
    Outcome o = decode1(c.head);
    EXPECT_TRUE(o.error) << c.head;
    EXPECT_EQ(o.status, c.status) << c.head;
    EXPECT_EQ(o.message, c.message) << c.head;
  }
}

TEST(ServerDecode, UrlFromHead) {
  struct Case {
    std::string head;
    std::string url;
  } cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: 10.0.0.5:1325\r\n\r\n", "http://10.0.0.5:1325/a?b=1"},
      {"GET http://other:9/x HTTP/1.1\r\nHost: 10.0.0.5\r\n\r\n", "http://other:9/x"},
      {"CONNECT 10.0.0.5:443 HTTP/1.1\r\nHost: 10.0.0.5\r\n\r\n", "http://10.0.0.5:443/"},
      {"get / HTTP/1.1\r\nHOST: a\r\n\r\n", "http://a/"},
  };
  for (const Case& c : cases) {
    Outcome o = decode1(c.head);
    ASSERT_TRUE(o.request) << o.message;
    EXPECT_EQ(o.url, c.url);
  }
}

// Equal lengths collapse into one, so 7 followed by "7, 7" frames seven bytes.
TEST(ServerDecode, BodyFraming) {
  struct Case {
    std::string head_and_body;
    BodyReader::Kind kind;
    // Chunked bodies have no length known from the head (nullopt), whereas a request without a
    // body has the known length 0.
    std::optional<uint64_t> len;
    std::string body;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\nContent-Length: 7, 7\r\n\r\n1234567", BodyReader::Kind::Fixed, 7, "1234567"},
      // Lines ended by a bare LF, up to an empty one.
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 2\n\nhi", BodyReader::Kind::Fixed, 2, "hi"},
      {"POST / HTTP/1.1\nHost: a\nContent-Length: 2\n\r\nhi", BodyReader::Kind::Fixed, 2, "hi"},
      {"POST / HTTP/1.1\r\nHost: a\r\ncontent-length:  12 \r\n\r\nhello world!", BodyReader::Kind::Fixed, 12, "hello world!"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n", BodyReader::Kind::Chunked, std::nullopt, "abc"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", BodyReader::Kind::NoBody, 0, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", BodyReader::Kind::NoBody, 0, ""},
  };
  for (const Case& c : cases) {
    Outcome o = decode1(c.head_and_body);
    ASSERT_TRUE(o.request) << o.message;
    EXPECT_EQ(o.kind, c.kind) << c.head_and_body;
    EXPECT_EQ(o.body_len, c.len) << c.head_and_body;
    EXPECT_EQ(o.body, c.body) << c.head_and_body;
  }
}

// The head promises 10 bytes and 3 arrive. Decoding still yields a request, since the shortfall is
// only met when the body is read.
TEST(ServerDecode, ShortFixedBodyIsAnErrorNotAShortBody) {
  Outcome o = decode1("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_TRUE(o.request);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(o.body.rfind("<error:", 0), 0u) << o.body;
}

// The space becomes %20 and the two bytes of the accented letter %C3%A9, while the warning keeps
// the raw value and the name as the client wrote it. Bytes that are not valid UTF-8 are refused
// instead, as the \xFF case above shows.
TEST(ServerDecode, NonAsciiValueIsPercentEncodedWithOneWarning) {
  vesk_base::log::ScopedCapture cap;
  Outcome o = decode1("GET / HTTP/1.1\r\nHost: a\r\nX-Name: a \xC3\xA9\r\n\r\n");
  ASSERT_TRUE(o.request);
  EXPECT_EQ(*o.headers.first("x-name"), "a%20%C3%A9");
  auto warns = cap.sink().messages(vesk_base::log::Level::Warn, "vesk_async_h1::server::decode");
  // Must abort on a wrong count, because the next line indexes the first message.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "got non ascii header: X-Name -- a \xC3\xA9, String slice should be valid ASCII");
}

TEST(ServerDecode, AtMost128Fields) {
  // Host counts as one of the n fields, so the loop starts at 1 and adds n - 1 more: for 128 the
  // last is x127.
  auto head = [](int n) {
    std::string h = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (int i = 1; i < n; ++i) h += "x" + std::to_string(i) + ": v\r\n";
    return h + "\r\n";
  };
  for (int n : {16, 17, 128}) {
    Outcome o = decode1(head(n));
    EXPECT_TRUE(o.request) << n;
    EXPECT_EQ(o.headers.size(), size_t(n)) << n;
    // Looking up the last field shows that the end of the list was kept, beyond the count being
    // right.
    EXPECT_EQ(*o.headers.last("x" + std::to_string(n - 1)), "v") << n;
  }
  EXPECT_EQ(decode1(head(129)).message, "too many headers");
}

// The cuts fall inside the version, between a CR and its LF, and inside the body. The "ab" that
// arrives with the end of the head must be handed to the body ahead of "cd" to make up the four
// bytes.
TEST(ServerDecode, HeadArrivingInPiecesWithBodyBytesReadAhead) {
  Outcome o = run(decode_text({"POST / HT", "TP/1.1\r\nHost: a\r", "\nContent-Length: 4\r\n\r\nab", "cd"}));
  ASSERT_TRUE(o.request) << o.message;
  EXPECT_EQ(o.body, "abcd");
}

}  // namespace
}  // namespace vesk_async_h1::server
