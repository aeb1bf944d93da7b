/*
 * Checks the exact bytes that the request and response encoders produce, then the date, URL and
 * decimal helpers on their own. An encoder test builds a message, and encode_request or
 * encode_response runs a coroutine that owns the encoder while drain reads it to its end. The
 * Encoded result holds the joined bytes, the error text and the size of each read, so a test can
 * compare the wire text and also see where the reads were split. The URL tests mostly compare two
 * routes to the same result, such as printing and parsing again.
 */
#include <gtest/gtest.h>

#include "vesk_async_h1/client/encode.h"
#include "vesk_async_h1/date.h"
#include "vesk_async_h1/http/decimal.h"
#include "vesk_async_h1/server/encode.h"
#include "vesk_async_h1/testing/run.h"
#include "vesk_async_h1/testing/test_stream.h"

namespace vesk_async_h1 {
namespace {

using testing::run;

// An empty error means the encoder reached its end. The bytes read before a failure are kept, so a
// test can also check that nothing went out first.
struct Encoded {
  std::string bytes;
  std::string error;
  std::vector<size_t> reads;
};

// Reads with one reused buffer until a read gives 0, the end, or an error. buf_size must not be 0,
// since an empty buffer leaves a read no room to make progress.
Task<Encoded> drain(AsyncRead& enc, size_t buf_size) {
  Encoded e;
  std::vector<uint8_t> buf(buf_size);
  for (;;) {
    auto n = co_await enc.read(buf);
    if (!n) {
      e.error = n.error().msg();
      break;
    }
    // The end is not recorded, so reads holds only sizes above 0 and they add up to bytes.size().
    if (*n == 0) break;
    e.reads.push_back(*n);
    e.bytes.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return e;
}

// The url has to be one that parses, as the result is unwrapped without a check.
Request req(Method m, std::string url) { return Request(m, Url::parse(url).value()); }

Encoded encode_request(Request r, size_t buf_size = 8192) {
  return run([](Request r, size_t n) -> Task<Encoded> {
    // The encoder lives in this coroutine's frame, so it stays alive while drain, which holds only
    // a reference, is suspended in a read.
    client::Encoder enc(std::move(r));
    co_return co_await drain(enc, n);
  }(std::move(r), buf_size));
}

// The method is that of the request being answered; the encoder needs it because an answer to HEAD
// carries no body.
Encoded encode_response(Response r, Method m, size_t buf_size = 8192) {
  return run([](Response r, Method m, size_t n) -> Task<Encoded> {
    server::Encoder enc(std::move(r), m);
    co_return co_await drain(enc, n);
  }(std::move(r), m, buf_size));
}

// A body that gives text from a stream with its length left as nullopt, which makes the encoders
// choose chunked framing.
Body unsized(std::string text) {
  return Body::from_reader(std::make_unique<testing::ScriptedStream>(std::vector<std::string>{text}), std::nullopt);
}

TEST(RequestEncoder, Heads) {
  // The fragment is not sent, and a port other than the scheme's default stays in the host line.
  EXPECT_EQ(encode_request(req(Method::Get, "http://10.0.0.5:8080/chunk?x=1#frag")).bytes,
            "GET /chunk?x=1 HTTP/1.1\r\nhost: 10.0.0.5:8080\r\ncontent-length: 0\r\n\r\n");
  // Port 80 is the default for http, so it drops out of the host line.
  EXPECT_EQ(encode_request(req(Method::Get, "http://10.0.0.5:80/")).bytes,
            "GET / HTTP/1.1\r\nhost: 10.0.0.5\r\ncontent-length: 0\r\n\r\n");
  // The space is percent-encoded, and an empty query still keeps its question mark.
  EXPECT_EQ(encode_request(req(Method::Get, "http://[::1]:81/a b?")).bytes,
            "GET /a%20b? HTTP/1.1\r\nhost: [::1]:81\r\ncontent-length: 0\r\n\r\n");

  // The caller's host replaces the one from the URL and still goes first. The other lines go out
  // sorted by name, with content-length in its sorted place, and the two x-a values keep the order
  // they were appended in.
  Request own_host = req(Method::Post, "http://h/x");
  own_host.headers.insert("Host", "example");
  own_host.headers.append("x-b", "1");
  own_host.headers.append("accept", "*/*");
  own_host.headers.append("x-a", "2");
  own_host.headers.append("x-a", "3");
  own_host.set_body(Body::from_string("hi"));
  EXPECT_EQ(encode_request(std::move(own_host)).bytes,
            "POST /x HTTP/1.1\r\nhost: example\r\naccept: */*\r\ncontent-length: 2\r\nx-a: 2\r\nx-a: 3\r\n"
            "x-b: 1\r\n\r\nhi");
}

TEST(RequestEncoder, Connect) {
  // The target has to name a port, so the 443 of https is filled in there, while the host line
  // leaves the default out.
  EXPECT_EQ(encode_request(req(Method::Connect, "https://10.0.0.5")).bytes,
            "CONNECT 10.0.0.5:443 HTTP/1.1\r\nhost: 10.0.0.5\r\ncontent-length: 0\r\n"
            "proxy-connection: keep-alive\r\n\r\n");
  // The foo scheme has no default port and the URL gives none, so no target can be formed. The
  // failure must come before any byte is handed out.
  Encoded bad = encode_request(req(Method::Connect, "foo://h/"));
  EXPECT_EQ(bad.error, "Unexpected scheme with no default port");
  EXPECT_TRUE(bad.bytes.empty());
}

TEST(RequestEncoder, Framing) {
  Request chunked = req(Method::Put, "http://h/");
  // With no known length the three bytes go out as one chunk, size 3, and the zero-size chunk
  // marks the end.
  chunked.set_body(unsized("abc"));
  EXPECT_EQ(encode_request(std::move(chunked)).bytes,
            "PUT / HTTP/1.1\r\nhost: h\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");

  // A caller's own transfer-encoding never goes out beside the length we frame by.
  Request both = req(Method::Post, "http://h/");
  both.headers.insert("transfer-encoding", "chunked");
  both.set_body(Body::from_string("abc"));
  EXPECT_EQ(encode_request(std::move(both)).bytes,
            "POST / HTTP/1.1\r\nhost: h\r\ncontent-length: 3\r\n\r\nabc");

  Request injected = req(Method::Get, "http://h/");
  // Sent as it is, this value would end its line early and the rest would read as a header of its
  // own.
  injected.headers.insert("x", "a\r\nevil: 1");
  EXPECT_EQ(encode_request(std::move(injected)).error, "invalid header value");
  // Values are checked a word at a time: a breaking byte at any place of any length is
  // caught, and the bytes next to them pass.
  for (size_t len = 1; len <= 17; ++len) {
    // Lengths up to 17 reach past two eight-byte words, so the bad byte falls at the start, middle
    // and end of a word and in the leftover bytes.
    for (size_t at = 0; at < len; ++at) {
      for (char bad : {'\r', '\n', '\0'}) {
        Request r = req(Method::Get, "http://h/");
        std::string v(len, 'v');
        v[at] = bad;
        r.headers.insert("x", v);
        ASSERT_EQ(encode_request(std::move(r)).error, "invalid header value") << len << " " << at << " " << int(bad);
      }
      Request ok = req(Method::Get, "http://h/");
      // These are near misses for carriage return, 0x0d: 0x0c is one below it, and 0x8d is the
      // same byte with its top bit set. A word-wide test that lets a borrow or the top bit leak
      // between bytes would refuse them.
      std::string v(len, '\x0c');
      v[at] = char(0x8d);
      ok.headers.insert("x", v);
      ASSERT_EQ(encode_request(std::move(ok)).error, "") << len << " " << at;
    }
  }
}

TEST(RequestEncoder, SmallBuffersHandOutTheHeadOverSeveralReads) {
  Request r = req(Method::Post, "http://h/");
  r.set_body(Body::from_string("BODY"));
  Encoded e = encode_request(std::move(r), 10);
  // The head is 47 bytes, so reads of 10 that fill the buffer leave 7 for the last one, with room
  // for three body bytes that must not be put there.
  std::string head = "POST / HTTP/1.1\r\nhost: h\r\ncontent-length: 4\r\n\r\n";
  EXPECT_EQ(e.bytes, head + "BODY");
  // No read mixes head and body bytes.
  size_t sum = 0, i = 0;
  while (sum < head.size()) sum += e.reads[i++];
  // A read holding both head and body bytes would carry the sum past the head's size. The whole
  // body then has to come in the next read, as its four bytes fit the buffer.
  EXPECT_EQ(sum, head.size());
  EXPECT_EQ(e.reads[i], 4u);
}

TEST(ResponseEncoder, Heads) {
  const std::string date = "Sun, 09 Sep 2001 01:46:40 GMT";
  Response ok(200);
  ok.headers.insert("date", date);
  ok.set_body(Body::from_string("{}"));
  EXPECT_EQ(encode_response(std::move(ok), Method::Get).bytes,
            "HTTP/1.1 200 OK\r\ncontent-length: 2\r\ndate: " + date + "\r\n\r\n{}");

  // An answer to HEAD announces the length its body would have, 10, but ends after the blank line.
  // In a response, host has no special place and sorts between date and x-b.
  Response head(200);
  head.headers.insert("date", date);
  head.headers.insert("x-b", "1");
  head.headers.insert("host", "h");
  head.set_body(Body::from_string("0123456789"));
  EXPECT_EQ(encode_response(std::move(head), Method::Head).bytes,
            "HTTP/1.1 200 OK\r\ncontent-length: 10\r\ndate: " + date + "\r\nhost: h\r\nx-b: 1\r\n\r\n");

  // The reason phrase is written without a hyphen, and the comparison is exact.
  Response chunked(203);
  chunked.headers.insert("date", date);
  chunked.set_body(unsized("xy"));
  EXPECT_EQ(encode_response(std::move(chunked), Method::Get).bytes,
            "HTTP/1.1 203 Non Authoritative Information\r\ndate: " + date +
                "\r\ntransfer-encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n");
}

// The framing line and the date take their name's place among the caller's lines, and a
// framing line the caller set gives way to the one the body needs.
TEST(ResponseEncoder, FramingAndDateLinesStandInNameOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool sized;
    std::string lines;  // "@" stands for the current date
  };
  // In order: a length of 99 and a gzip coding both give way to the real length 3; a length of 5
  // gives way to chunked, which sorts after trailer; the caller's own date is kept as it is; and
  // with no headers only the date and the framing line remain.
  const Case cases[] = {
      {{{"x-z", "1"}, {"transfer-encoding", "gzip"}, {"accept-ranges", "bytes"}, {"content-length", "99"}, {"etag", "e"}},
       true,
       "accept-ranges: bytes\r\ncontent-length: 3\r\ndate: @\r\netag: e\r\nx-z: 1\r\n"},
      {{{"upgrade", "u"}, {"content-length", "5"}, {"trailer", "t"}, {"age", "1"}},
       false,
       "age: 1\r\ndate: @\r\ntrailer: t\r\ntransfer-encoding: chunked\r\nupgrade: u\r\n"},
      {{{"date", "d"}, {"content-type", "text/plain"}}, true, "content-length: 3\r\ncontent-type: text/plain\r\ndate: d\r\n"},
      {{}, false, "date: @\r\ntransfer-encoding: chunked\r\n"},
  };
  for (const Case& c : cases) {
    Response r(200);
    for (const auto& [name, value] : c.headers) r.headers.append(name, value);
    r.set_body(c.sized ? Body::from_string("abc") : unsized("abc"));
    std::string bytes = encode_response(std::move(r), Method::Get).bytes;
    size_t at = bytes.find("date: ");
    // Only an expected text with "@" has its date replaced, so the caller's "d" is compared as it
    // stands. The 6 skips "date: " and 29 is the length of the date.
    if (c.lines.find('@') != std::string::npos && at != std::string::npos) bytes.replace(at + 6, 29, "@");
    std::string body = c.sized ? "abc" : "3\r\nabc\r\n0\r\n\r\n";
    EXPECT_EQ(bytes, "HTTP/1.1 200 OK\r\n" + c.lines + "\r\n" + body);
  }
}

TEST(ResponseEncoder, BodilessStatusesCarryNoLengthAndNoBody) {
  // The body is set on purpose: neither its length nor its bytes may appear. Each status needs a
  // known reason phrase, as the result is dereferenced below.
  for (uint16_t status : {100, 101, 204, 304}) {
    Response r(status);
    r.headers.insert("date", "d");
    r.set_body(Body::from_string("{\"a\":1}"));
    std::string expected = "HTTP/1.1 " + std::to_string(status) + " " + std::string(*reason_phrase(status)) +
                           "\r\ndate: d\r\n\r\n";
    EXPECT_EQ(encode_response(std::move(r), Method::Get).bytes, expected);
  }
}

TEST(ResponseEncoder, AddsTheCurrentDateWhenMissing) {
  Response r(404);
  std::string bytes = encode_response(std::move(r), Method::Get).bytes;
  ASSERT_EQ(bytes.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  size_t at = bytes.find("date: ");
  ASSERT_NE(at, std::string::npos);
  // The value depends on the clock, so only its shape is checked: 29 characters, the last three
  // GMT, with the line end right after.
  std::string value = bytes.substr(at + 6, 29);
  EXPECT_EQ(value.substr(26), "GMT");
  EXPECT_EQ(bytes.substr(at + 6 + 29, 2), "\r\n");
}

TEST(HttpDate, Bounds) {
  using std::chrono::system_clock;
  EXPECT_EQ(fmt_http_date(system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(fmt_http_date(system_clock::from_time_t(1000000000)), "Sun, 09 Sep 2001 01:46:40 GMT");
  // The last second accepted; one more is refused below.
  EXPECT_EQ(HttpDate::from_unix_seconds(253402300799)->to_string(), "Fri, 31 Dec 9999 23:59:59 GMT");
  // This is the day before the 2000-03-01 base, so it takes the negative branch and the last-day
  // corrections.
  EXPECT_EQ(HttpDate::from_unix_seconds(951782400)->to_string(), "Tue, 29 Feb 2000 00:00:00 GMT");
  // 2100 is not a leap year: this is day 36524 from the base, the first day of the second century,
  // and it must not come out as 29 February.
  EXPECT_EQ(HttpDate::from_unix_seconds(4107542400)->to_string(), "Mon, 01 Mar 2100 00:00:00 GMT");
  EXPECT_EQ(HttpDate::from_unix_seconds(253402300800).error().msg(), "date must be before year 9999");
  EXPECT_EQ(HttpDate::from_system_time(system_clock::from_time_t(-1)).error().msg(),
            "all times should be after the epoch");
}

TEST(Url, ParseAndForm) {
  // Scheme and host come back in lower case. In query pairs a plus sign is decoded to a space and
  // %21 to an exclamation mark.
  auto u = Url::parse("HTTP://Example.COM:8080/p?a=1&access_token=x+y%21#f").value();
  EXPECT_EQ(u.scheme(), "http");
  EXPECT_EQ(u.host(), "example.com");
  EXPECT_EQ(u.port(), 8080);
  auto pairs = u.query_pairs();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].second, "x y!");
  // A port equal to the scheme's default is dropped, so it reads as absent.
  EXPECT_EQ(Url::parse("https://h:443/").value().port(), std::nullopt);
  // Each set's bytes are encoded one by one, the runs between them kept whole.
  auto enc = Url::parse("http://h/a\"<>`{}\x80 b?q\"<>`{}\x80 r").value();
  // The path set is the wider one: the backtick and braces are encoded here but stay plain in the
  // query.
  EXPECT_EQ(enc.path(), "/a%22%3C%3E%60%7B%7D%80%20b");
  EXPECT_EQ(enc.query(), "q%22%3C%3E`{}%80%20r");
  for (const char* bad : {"/relative", "http://", "http://h:99999/", "http://h h/", "http://[zz]/"})
    EXPECT_FALSE(Url::parse(bad).has_value()) << bad;
  // What may be logged holds no query value, under whatever name it was sent.
  const std::pair<const char*, const char*> logged[] = {
      {"http://h/x?access_token=secret&b=2#frag", "GET http://h/x?access_token&b"},
      {"http://h/x?Access_Token=secret", "GET http://h/x?Access_Token"},
      {"http://h/x?x=1;access_token=secret&&token", "GET http://h/x?x&&token"},
      {"http://h:8/x?access_token%20=secret", "GET http://h:8/x?access_token%20"},
      {"http://h/x?", "GET http://h/x?"},
  };
  // A value runs from the equals sign to the next ampersand. A semicolon therefore ends nothing,
  // and x=1;access_token=secret shrinks to x. Names are printed undecoded, empty pairs keep their
  // ampersand, and the fragment is left out.
  for (const auto& [url, text] : logged)
    EXPECT_EQ(Request(Method::Get, Url::parse(url).value()).debug_string(), text) << url;
}

// Printing gives back a text that parses to the same URL: an empty authority is kept, so that a
// path beginning with "//" is not read back as a host, nor a lone port lost.
TEST(Url, PrintsWhatParsesBack) {
  struct Case {
    const char* in;
    const char* printed;
  };
  // The last case changes most: the user part goes, the host is lowered, port 0080 becomes 80, and
  // spaces are encoded in the path and query but kept in the fragment.
  for (const Case& c : {Case{"foo:////x", "foo:////x"}, Case{"foo://:8080/x", "foo://:8080/x"},
                        Case{"foo://", "foo://"}, Case{"foo:x//y", "foo:x//y"}, Case{"foo:/p", "foo:/p"},
                        Case{"HTTP://H:80", "http://h/"}, Case{"foo://u@H:0080/a b?c d#e f", "foo://h:80/a%20b?c%20d#e f"}}) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->to_string(), c.printed) << c.in;
    auto back = Url::parse(u->to_string());
    ASSERT_TRUE(back.has_value()) << c.in;
    // Comparing the parsed forms catches a loss that the printed text alone could hide.
    EXPECT_EQ(*back, *u) << c.in;
  }
  // An empty authority is kept for printing, yet it does not count as a host.
  EXPECT_FALSE(Url::parse("foo:////x").value().has_host());
}

TEST(Decimal, DigitsOfTheWholeRange) {
  // The values sit around the branches: 7 takes the single-digit end, 10 and 99 the pair end, and
  // 100 and 101 one loop step before a single 1, where the pair must keep its leading zero.
  // UINT64_MAX has 20 digits and fills the buffer.
  for (uint64_t v : {uint64_t{0}, uint64_t{7}, uint64_t{10}, uint64_t{99}, uint64_t{100}, uint64_t{101}, uint64_t{1234},
                     uint64_t{13442793005209808},
                     UINT64_MAX}) {
    char buf[20];
    char* end = buf + sizeof buf;
    EXPECT_EQ(std::string(decimal_digits(end, v), end), std::to_string(v));
  }
}

// A server reads an origin-form target on its Host value without joining the two: it must
// parse exactly as the joined text would, failures included. Each host comes with several
// targets in a row, as a connection's requests do, so the later ones use what the thread kept
// of its first parse.
TEST(Url, HttpAuthorityAndTargetParseAsTheJoinedText) {
  // Valid and broken authorities are mixed, as a failure has to match in its message too. The
  // broken ones also meet several targets in a row, so a failed parse must not affect the next.
  const char* hosts[] = {"h", "H.Example:8080", "h:80", "h:", "127.0.0.1:3000", "[::1]:8080", "[::1]", "",
                         "a b", "h:99999", "h:x", "[::1", "[zz]", ":80"};
  const char* targets[] = {"/", "/a/b?c=d#e", "/A%20b", "/?", "/#f", "/p?q=a b", "/x\"<>"};
  for (const char* host : hosts) {
    for (const char* target : targets) {
      auto joined = Url::parse(std::string("http://") + host + target);
      Url u;
      auto direct = Url::parse_http_into(host, target, u);
      ASSERT_EQ(direct.has_value(), joined.has_value()) << host << target;
      if (joined) {
        EXPECT_EQ(u, *joined) << host << target;
      } else {
        EXPECT_EQ(direct.error().msg(), joined.error().msg()) << host << target;
      }
    }
  }
  // An authority that would end early, or carry a user part, names another URL than it seems.
  for (const char* host : {"a/admin", "a?x", "a#x", "u@h"}) {
    Url u;
    auto r = Url::parse_http_into(host, "/", u);
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(r.error().msg(), "invalid domain character") << host;
  }
}

// A URL parsed into one that held another keeps nothing of the old one.
TEST(Url, ParsedIntoAUsedUrlIsTheParse) {
  // The texts differ in which parts they have: all of them, no authority, an empty one, no path,
  // and a port without a host. Trying every ordered pair shows any part that a shorter URL fails
  // to clear.
  const char* texts[] = {"https://u@Host.example:8443/a/b?q=1#frag", "foo:x", "foo:////x", "http://h", "FOO://:7/"};
  for (const char* before : texts) {
    for (const char* after : texts) {
      Url u = Url::parse(before).value();
      ASSERT_TRUE(Url::parse_into(after, u).has_value()) << before << " " << after;
      EXPECT_EQ(u, Url::parse(after).value()) << before << " " << after;
    }
  }
}

// Reference resolution against a base URL, as the package repositories resolve their paths.
TEST(Url, JoinResolvesReferences) {
  struct Case {
    const char* base;
    const char* ref;
    const char* joined;
  };
  // A relative path replaces what follows the base's last slash, so /pkgs/ keeps its directory
  // while /pkgs loses it. Dot segments are then resolved: ./c/./d/.. on /a/b gives /a/c/, with the
  // closing slash kept. A lone query keeps the base path, and two leading slashes replace the
  // authority but keep the scheme.
  for (const Case& c : {Case{"http://10.0.0.5:8000/pkgs/", "A/b/c", "http://10.0.0.5:8000/pkgs/A/b/c"},
                        Case{"http://10.0.0.5:8000/pkgs", "A", "http://10.0.0.5:8000/A"},
                        Case{"http://h/a/b?q=1", "/x/y", "http://h/x/y"},
                        Case{"http://h/a/b/", "../c", "http://h/a/c"},
                        Case{"http://h/a/b", "./c/./d/..", "http://h/a/c/"},
                        Case{"http://h/a/b", "?z=2", "http://h/a/b?z=2"},
                        Case{"http://h/a", "//other:81/p", "http://other:81/p"},
                        Case{"http://h/a", "https://x/y", "https://x/y"},
                        Case{"http://[::1]:8080/d/", "f g", "http://[::1]:8080/d/f%20g"}}) {
    auto joined = Url::parse(c.base).value().join(c.ref);
    ASSERT_TRUE(joined.has_value()) << c.base << " + " << c.ref;
    EXPECT_EQ(joined->to_string(), c.joined) << c.base << " + " << c.ref;
  }
  // A mailto URL has no hierarchical path to resolve against, so the join must fail.
  EXPECT_FALSE(Url::parse("mailto:x@y").value().join("z").has_value());
}

}  // namespace
}  // namespace vesk_async_h1
