/*
 * Checks the head parser's three entry points with tables of whole inputs and with sweeps over
 * cuts, byte values and lengths. The tests hand the parser a buffer and an array of slots, then
 * compare the status, error text, consumed count and parsed pieces with what they expect. The
 * parsed names and values are views into the buffer, and the field spans point into the slots, so
 * both must stay unchanged until the checks have read them. The sweeps decide what is allowed with
 * predicates spelled out here instead of the parser's own tables, so a wrong table entry shows as
 * a mismatch.
 */
#include "vesk_async_h1/http/head_parser.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk_async_h1 {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies the views into owned strings, so that fields compare by content with a literal list and
// gtest can print them.
Fields fields_of(std::span<HeadField> f) {
  Fields out;
  for (const auto& h : f) out.emplace_back(std::string(h.name), std::string(h.value));
  return out;
}

// One input and what it must give. Error cases leave out the trailing members, and for Partial
// ones only the status is compared, so their method, target and fields carry no meaning.
struct RequestCase {
  std::string name;
  std::string bytes;
  ParseStatus status;
  // Subtracted from the input's size to get the expected `consumed`: "POST / HTTP/1.0\r\n\r\nbody"
  // has 23 bytes and a rest of 4, so 19 are consumed.
  size_t rest;             // for Complete: the bytes after the head, not consumed
  std::string_view error;  // for Error
  std::string method{}, target{};
  uint8_t minor = 1;
  Fields fields{};
};

TEST(HeadParser, RequestHeads) {
  const std::vector<RequestCase> cases = {
      {"complete", "GET /a?b HTTP/1.1\r\nHost: h\r\nX-Y: 1\r\n\r\n", ParseStatus::Complete, 0, {}, "GET",
       "/a?b", 1, {{"Host", "h"}, {"X-Y", "1"}}},
      {"bytes after the head are not consumed", "POST / HTTP/1.0\r\n\r\nbody", ParseStatus::Complete, 4, {},
       "POST", "/", 0, {}},
      {"LF-only lines", "GET / HTTP/1.1\nA: b\n\n", ParseStatus::Complete, 0, {}, "GET", "/", 1, {{"A", "b"}}},
      {"leading blank lines are skipped", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", ParseStatus::Complete, 0, {},
       "GET", "/", 1, {}},
      {"value trimmed, inner spaces kept, empty value", "GET / HTTP/1.1\r\nA: \t b  c \t\r\nB:\r\n\r\n",
       ParseStatus::Complete, 0, {}, "GET", "/", 1, {{"A", "b  c"}, {"B", ""}}},
      {"no head yet", "", ParseStatus::Partial, 0, {}, {}, {}, 1, {}},
      {"only blank lines", "\r\n\r\n", ParseStatus::Partial, 0, {}, {}, {}, 1, {}},
      {"no end of the header block", "GET / HTTP/1.1\r\nA: b\r\n", ParseStatus::Partial, 0, {}, {}, {}, 1, {}},
      {"CR at the end", "GET / HTTP/1.1\r\n\r", ParseStatus::Partial, 0, {}, {}, {}, 1, {}},
      {"method with a non-token byte", "G@T / HTTP/1.1\r\n\r\n", ParseStatus::Error, 0, kInvalidToken},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", ParseStatus::Error, 0, kInvalidToken},
      {"control byte in the target", "GET /\x01 HTTP/1.1\r\n\r\n", ParseStatus::Error, 0, kInvalidToken},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", ParseStatus::Error, 0, kInvalidVersion},
      {"version 1.2", "GET / HTTP/1.2\r\n\r\n", ParseStatus::Error, 0, kInvalidVersion},
      {"CR without LF after the start line", "GET / HTTP/1.1\rX", ParseStatus::Error, 0, kInvalidNewLine},
      {"CR without LF before the start line", "\rGET / HTTP/1.1\r\n\r\n", ParseStatus::Error, 0, kInvalidNewLine},
      {"space in a header name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", ParseStatus::Error, 0,
       kInvalidHeaderName},
      {"empty header name", "GET / HTTP/1.1\r\n: x\r\n\r\n", ParseStatus::Error, 0, kInvalidHeaderName},
      {"control byte in a value", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", ParseStatus::Error, 0,
       kInvalidHeaderValue},
      {"CR without LF after a value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", ParseStatus::Error, 0,
       kInvalidHeaderValue},
      {"CR without LF ending the block", "GET / HTTP/1.1\r\nA: b\r\n\rx", ParseStatus::Error, 0, kInvalidNewLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh slots and a fresh head for each case, so no field of an earlier case can make a later
    // one pass.
    std::array<HeadField, 8> slots;
    RequestHead head;
    ParseResult r = parse_request(c.bytes, slots, head);
    // An ASSERT, since the checks below choose what to compare by the expected status and would
    // only add noise after a wrong one.
    ASSERT_EQ(r.status, c.status);
    if (c.status == ParseStatus::Error) {
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    // A Partial result may leave the head half filled: the parser stores method, target and
    // version as it passes them, but the fields only on Complete.
    if (c.status != ParseStatus::Complete) continue;
    // Blank lines before the start line count as consumed: the case with "\r\n\n\r\n" in front
    // takes those 5 bytes and the 18 of the head, 23 in all.
    EXPECT_EQ(r.consumed, c.bytes.size() - c.rest);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.minor_version, c.minor);
    EXPECT_EQ(fields_of(head.fields), c.fields);
  }
}

// A head cut anywhere before its end is Partial, never an error or a shorter head.
TEST(HeadParser, EveryCutOfACompleteHeadIsPartial) {
  // The leading CR LF puts some cuts inside the skipped blank lines. The declared length of 3 has
  // no body behind it and needs none, as the parser takes it as an ordinary field.
  const std::string request = "\r\nPUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n";
  const std::string response = "HTTP/1.1 404 Not Found\r\nA: b\r\n\r\n";
  const std::string block = "Trailer-A: 1\r\nTrailer-B: 2\r\n\r\n";
  std::array<HeadField, 8> slots;
  for (size_t n = 0; n < request.size(); ++n) {
    RequestHead head;
    EXPECT_EQ(parse_request(std::string_view(request).substr(0, n), slots, head).status, ParseStatus::Partial) << n;
  }
  // A cut right after "404" must be Partial too: the next byte decides whether a reason or the
  // line's end follows.
  for (size_t n = 0; n < response.size(); ++n) {
    ResponseHead head;
    EXPECT_EQ(parse_response(std::string_view(response).substr(0, n), slots, head).status, ParseStatus::Partial)
        << n;
  }
  for (size_t n = 0; n < block.size(); ++n) {
    std::span<HeadField> out;
    EXPECT_EQ(parse_header_block(std::string_view(block).substr(0, n), slots, out).status, ParseStatus::Partial)
        << n;
    // Holds even when a cut falls after the first trailer line, where a slot has already been
    // written: the block parser reports fields only for a complete block.
    EXPECT_TRUE(out.empty());
  }
}

// Every byte value in each place of a head, whole and cut short after it: which bytes a name, a
// method, a target, a value and a reason take, and what the others give.
TEST(HeadParser, EveryByteInEveryPlace) {
  // Byte 0 is refused as it should be: the view's length stops before the literal's terminating
  // zero, so `find` does not meet one.
  const auto tchar = [](int b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(char(b)) != std::string_view::npos;
  };
  const auto value_char = [](int b) { return b == '\t' || (b >= 0x20 && b != 0x7F); };
  std::array<HeadField, 8> slots;
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // Built by count and not from a C string, so that byte 0 gives a string of length one and
    // stays in the inputs joined from it.
    const std::string x(1, char(b));
    std::span<HeadField> out;
    RequestHead req;
    ResponseHead resp;

    // In a name.
    std::string in = "N" + x + "m: v\r\n\r\n";  // the parsed views point into it
    ParseResult r = parse_header_block(in, slots, out);
    if (tchar(b)) {
      ASSERT_EQ(r.status, ParseStatus::Complete);
      EXPECT_EQ(fields_of(out), (Fields{{"N" + x + "m", "v"}}));
    } else if (b == ':') {
      ASSERT_EQ(r.status, ParseStatus::Complete);
      // Only the first colon ends a name; the one after "m" is an ordinary value byte.
      EXPECT_EQ(fields_of(out), (Fields{{"N", "m: v"}}));
    } else {
      EXPECT_EQ(r.error, kInvalidHeaderName);
    }
    in = "N" + x;
    r = parse_header_block(in, slots, out);
    // A byte outside the class is refused at once, though no colon has come yet; waiting for one
    // would leave a bad name Partial. After ':' the name is done and the value's line is still
    // missing.
    EXPECT_EQ(r.status, tchar(b) || b == ':' ? ParseStatus::Partial : ParseStatus::Error);

    // In a value, and as its last byte so far.
    in = "N: v" + x + "w\r\n\r\n";
    r = parse_header_block(in, slots, out);
    if (value_char(b)) {
      ASSERT_EQ(r.status, ParseStatus::Complete);
      EXPECT_EQ(fields_of(out), (Fields{{"N", "v" + x + "w"}}));
    } else {
      EXPECT_EQ(r.error, b == '\n' ? kInvalidHeaderName : kInvalidHeaderValue);  // "w" is a line then
    }
    in = "N: v" + x;
    r = parse_header_block(in, slots, out);
    // A final CR may be the first half of a CR LF, so it must wait for the next byte. After a LF
    // the field is complete, but the empty line that ends the block is not there.
    EXPECT_EQ(r.status, value_char(b) || b == '\r' || b == '\n' ? ParseStatus::Partial : ParseStatus::Error);

    // In a method and a target.
    in = "G" + x + "T / HTTP/1.1\r\n\r\n";
    r = parse_request(in, slots, req);
    if (tchar(b)) {
      ASSERT_EQ(r.status, ParseStatus::Complete);
      EXPECT_EQ(req.method, "G" + x + "T");
    } else {
      // Only the status is compared because the text differs: a space fails later with
      // kInvalidVersion, the other bytes with kInvalidToken.
      EXPECT_EQ(r.status, ParseStatus::Error);  // a space makes "T" the target, then no version
    }
    in = "GET /" + x + "a HTTP/1.1\r\n\r\n";
    r = parse_request(in, slots, req);
    if (b > 0x20 && b < 0x7F) {
      ASSERT_EQ(r.status, ParseStatus::Complete);
      EXPECT_EQ(req.target, "/" + x + "a");
    } else {
      // With a space the target is just "/", and the version is then read from "a HTTP/1.1", which
      // fails at its first byte.
      EXPECT_EQ(r.error, b == ' ' ? kInvalidVersion : kInvalidToken);
    }
    in = "GET /" + x;
    r = parse_request(in, slots, req);
    EXPECT_EQ(r.status, (b > 0x20 && b < 0x7F) || b == ' ' ? ParseStatus::Partial : ParseStatus::Error);

    // In a reason.
    in = "HTTP/1.1 200 O" + x + "K\r\n\r\n";
    r = parse_response(in, slots, resp);
    if (value_char(b)) {
      ASSERT_EQ(r.status, ParseStatus::Complete);
      EXPECT_EQ(resp.reason, "O" + x + "K");
    } else {
      // A LF ends the reason at "O", so "K" starts a header line, and that line has a CR before
      // any colon.
      EXPECT_EQ(r.error, b == '\n' ? kInvalidHeaderName : kInvalidStatus);
    }
  }
}

// Targets and values are checked a word at a time, short ones and the last word of a long one
// loaded so as to overlap: every byte value at every place of every length up to past two words
// must be taken or refused as one byte at a time would.
TEST(HeadParser, EveryByteInEveryPlaceOfTargetsAndValuesOfEveryLength) {
  const auto value_char = [](int b) { return b == '\t' || (b >= 0x20 && b != 0x7F); };
  // The value the parser should report. A tab is a value byte, but at either end it is trimmed:
  // "\tvv" gives "vv", and a lone tab gives an empty value.
  const auto trimmed = [](std::string v) {
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    size_t lead = 0;
    while (lead < v.size() && (v[lead] == ' ' || v[lead] == '\t')) ++lead;
    return v.substr(lead);
  };
  std::array<HeadField, 8> slots;
  // The lengths reach each way of loading: 1 to 3 bytes picked singly, 4 to 7 as two four-byte
  // loads, 8 as one word, and more as steps of eight plus a last word. At 19 the words start at
  // bytes 0, 8 and 11, so bytes 11 to 15 are seen twice.
  for (size_t len = 1; len <= 19; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (int b = 0; b < 256; ++b) {
        // CR is not skipped: even as the last byte of the text it is followed by the line's own CR
        // LF, so it must be refused as a value byte.
        if (b == '\n' || b == ' ') continue;  // they end a value's line or a target, as tested above
        SCOPED_TRACE(testing::Message() << len << " " << at << " " << b);
        std::string text(len, 'v');
        text[at] = char(b);

        std::span<HeadField> out;
        // No space after the colon, so the checked run starts at the text's first byte and has its
        // full length, unless a leading tab is skipped.
        const std::string block = "N:" + text + "\r\n\r\n";
        const ParseResult r = parse_header_block(block, slots, out);
        if (value_char(b)) {
          ASSERT_EQ(r.status, ParseStatus::Complete);
          ASSERT_EQ(fields_of(out), (Fields{{"N", trimmed(text)}}));
        } else {
          ASSERT_EQ(r.error, kInvalidHeaderValue);
        }

        RequestHead req;
        const std::string head = "GET " + text + " HTTP/1.1\r\n\r\n";
        const ParseResult q = parse_request(head, slots, req);
        if (b > 0x20 && b < 0x7F) {
          ASSERT_EQ(q.status, ParseStatus::Complete);
          ASSERT_EQ(req.target, text);
        } else {
          ASSERT_EQ(q.error, kInvalidToken);
        }
      }
    }
  }
}

TEST(HeadParser, TooManyHeadersFailsOnlyPastTheSlots) {
  const std::string two = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n";
  const std::string three = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n";
  std::array<HeadField, 2> slots;
  RequestHead head;
  // Filling both slots is no error: the parser looks for the empty line before it looks for a free
  // slot, so the limit strikes only when a third field begins.
  EXPECT_EQ(parse_request(two, slots, head).status, ParseStatus::Complete);
  EXPECT_EQ(head.fields.size(), 2u);
  ParseResult r = parse_request(three, slots, head);
  EXPECT_EQ(r.status, ParseStatus::Error);
  EXPECT_EQ(r.error, kTooManyHeaders);
  std::span<HeadField> out;
  EXPECT_EQ(parse_header_block("A: 1\r\nB: 2\r\nC: 3\r\n\r\n", slots, out).error, kTooManyHeaders);
}

TEST(HeadParser, ResponseHeads) {
  struct Case {
    std::string name;
    std::string bytes;
    ParseStatus status;
    std::string_view error{};
    uint16_t code = 0;
    std::string reason{};
    uint8_t minor = 1;
  };
  // "204" and "204 " take different paths, a bare line end and an empty rest of line, but both
  // give an empty reason. In "2000" the first three digits are taken as the code, and the fourth
  // is neither a space nor a line end. In "HTTP/1.1200" the version ends at "1.1", and the missing
  // space makes it a version error.
  const std::vector<Case> cases = {
      {"with reason", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ParseStatus::Complete, {}, 200, "OK", 1},
      {"reason with spaces", "HTTP/1.0 404 Not Found\n\n", ParseStatus::Complete, {}, 404, "Not Found", 0},
      {"no reason", "HTTP/1.1 204\r\n\r\n", ParseStatus::Complete, {}, 204, "", 1},
      {"empty reason", "HTTP/1.1 204 \r\n\r\n", ParseStatus::Complete, {}, 204, "", 1},
      {"leading blank lines", "\r\nHTTP/1.1 100 Continue\r\n\r\n", ParseStatus::Complete, {}, 100, "Continue", 1},
      {"letter in the code", "HTTP/1.1 20x OK\r\n\r\n", ParseStatus::Error, kInvalidStatus},
      {"four digits", "HTTP/1.1 2000 OK\r\n\r\n", ParseStatus::Error, kInvalidStatus},
      {"no space after the version", "HTTP/1.1200 OK\r\n\r\n", ParseStatus::Error, kInvalidVersion},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", ParseStatus::Error, kInvalidVersion},
      {"control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", ParseStatus::Error, kInvalidStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<HeadField, 8> slots;
    ResponseHead head;
    ParseResult r = parse_response(c.bytes, slots, head);
    ASSERT_EQ(r.status, c.status);
    if (c.status == ParseStatus::Error) {
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    // Every case that gets here is Complete and has nothing behind its head, so the whole input
    // must be consumed.
    EXPECT_EQ(r.consumed, c.bytes.size());
    EXPECT_EQ(head.code, c.code);
    EXPECT_EQ(head.reason, c.reason);
    EXPECT_EQ(head.minor_version, c.minor);
  }
}

TEST(HeadParser, HeaderBlocks) {
  std::array<HeadField, 8> slots;
  std::span<HeadField> out;
  ParseResult r = parse_header_block("A: 1\r\nB:2\n\r\nrest", slots, out);
  ASSERT_EQ(r.status, ParseStatus::Complete);
  // 6 bytes for "A: 1\r\n", 4 for "B:2\n" and 2 for the empty line; "rest" is left alone.
  EXPECT_EQ(r.consumed, 12u);
  EXPECT_EQ(fields_of(out), (Fields{{"A", "1"}, {"B", "2"}}));
  // An empty line alone is a complete block without fields, and `out` must drop the two fields of
  // the call before.
  r = parse_header_block("\r\n", slots, out);
  EXPECT_EQ(r.status, ParseStatus::Complete);
  EXPECT_EQ(r.consumed, 2u);
  EXPECT_TRUE(out.empty());
  // Empty values are views into the block too, never null ones.
  const std::string empty_values = "A:\nB: \r\n\r\n";
  r = parse_header_block(empty_values, slots, out);
  ASSERT_EQ(r.status, ParseStatus::Complete);
  ASSERT_EQ(out.size(), 2u);
  // The value of A sits at its line feed, offset 2. For B the space after the colon is skipped
  // first, which puts its value at the CR, offset 6.
  EXPECT_EQ(out[0].value.data(), empty_values.data() + 2);
  EXPECT_EQ(out[1].value.data(), empty_values.data() + 6);
  EXPECT_TRUE(out[0].value.empty() && out[1].value.empty());
  r = parse_header_block("A b\r\n\r\n", slots, out);
  EXPECT_EQ(r.error, kInvalidHeaderName);
  // `out` held two fields before this call, so a failed parse must clear it and not leave the old
  // span in place.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vesk_async_h1
