#include <gtest/gtest.h>

#include "vesk_async_h1/chunked/decoder.h"
#include "vesk_async_h1/chunked/encoder.h"
#include "vesk_async_h1/chunked/parser.h"
#include "vesk_async_h1/http/url.h"
#include "vesk_async_h1/internal/text.h"
#include "vesk_async_h1/testing/run.h"
#include "vesk_async_h1/testing/test_stream.h"

namespace vesk_async_h1 {
namespace {

using testing::run;
using testing::ScriptedStream;

struct Decoded {
  std::string payload;
  std::string error;  // empty when the body ended normally
  ZarvyErrorCode kind;
  std::optional<Headers> trailers;
  size_t max_read = 0;
};

Task<Decoded> decode_pieces(std::vector<std::string> pieces, size_t buf_size) {
  auto slot = std::make_shared<TrailerSlot>();
  ChunkedDecoder dec(std::make_unique<BufReader>(std::make_unique<StreamReadHandle>(
                         std::make_shared<ScriptedStream>(std::move(pieces)))),
                     slot);
  Decoded d;
  std::vector<uint8_t> buf(buf_size);
  for (;;) {
    auto n = co_await dec.read(buf);
    if (!n) {
      d.error = n.error().msg();
      d.kind = n.error().code();
      break;
    }
    if (*n == 0) break;
    d.max_read = std::max(d.max_read, *n);
    d.payload.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  if (d.error.empty()) {
    auto again = co_await dec.read(buf);  // stays at the end
    if (!again || *again != 0) d.error = "read after end";
  }
  d.trailers = slot->take();
  co_return d;
}

Decoded decode(std::string text, size_t buf_size = 8192) { return run(decode_pieces({std::move(text)}, buf_size)); }

TEST(ChunkedDecoder, WellFormedBodies) {
  struct Case {
    std::string wire;
    std::string payload;
  } cases[] = {
      {"1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", "abcdefghijklmnopqrstuvwxyz"},
      {"00000001\r\nX\r\n0\r\n\r\n", "X"},
      {"A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", "01234567890123456789"},
      {"3\r\nabc\r\n\r\n\r\n", "abc"},  // an empty size line is the last chunk
      {"0\r\n", ""},                    // closed right after the last chunk
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.wire);
    EXPECT_EQ(d.error, "") << c.wire;
    EXPECT_EQ(d.payload, c.payload) << c.wire;
    ASSERT_TRUE(d.trailers) << c.wire;
    EXPECT_TRUE(d.trailers->empty());
  }
}

TEST(ChunkedDecoder, MalformedBodies) {
  const std::string eof = "Unexpected EOF when decoding chunked data";
  struct Case {
    std::string wire;
    std::string error;
    ZarvyErrorCode kind;
  } cases[] = {
      {"5;a=b\r\nabcde\r\n0\r\n\r\n", "Unexpected byte 59; expected hex digit or CR", ZarvyErrorCode::InvalidData},
      {"5\nabcde\r\n0\r\n\r\n", "Unexpected byte 10; expected hex digit or CR", ZarvyErrorCode::InvalidData},
      {"5 \r\nabcde\r\n", "Unexpected byte 32; expected hex digit or CR", ZarvyErrorCode::InvalidData},
      {"3\rxabc", "Unexpected byte 120; expected LF", ZarvyErrorCode::InvalidData},
      {"3\r\nabcX\r\n", "Unexpected byte 88; expected CR", ZarvyErrorCode::InvalidData},
      {"3\r\nabc\rX", "Unexpected byte 88; expected LF", ZarvyErrorCode::InvalidData},
      {"10000000000000000\r\n", "Chunk size overflowed 64 bits", ZarvyErrorCode::InvalidData},
      {"5\r\nab", eof, ZarvyErrorCode::UnexpectedEof},
      {"5", eof, ZarvyErrorCode::UnexpectedEof},
      {"0\r\na: 1\r\n", eof, ZarvyErrorCode::UnexpectedEof},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.wire);
    EXPECT_EQ(d.error, c.error) << c.wire;
    EXPECT_EQ(d.kind, c.kind) << c.wire;
  }
}

TEST(ChunkedDecoder, LargestSizeIsAcceptedAndNothingIsPreallocated) {
  // Sixteen F: accepted, then the data simply runs out.
  Decoded d = decode("FFFFFFFFFFFFFFFF\r\nabc");
  EXPECT_EQ(d.payload, "abc");
  EXPECT_EQ(d.error, "Unexpected EOF when decoding chunked data");
}

TEST(ChunkedDecoder, OneReadNeverSpansTwoChunks) {
  Decoded d = decode("3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  EXPECT_EQ(d.payload, "abcdefg");
  EXPECT_EQ(d.max_read, 4u);
}

// The framing is taken from the reader's buffer in runs, so every split of the wire must give
// the same body, and the bytes after the body (the next message) must stay unread.
TEST(ChunkedDecoder, AnySplitDecodesAlikeAndLeavesTheNextMessage) {
  const std::string wire = "3\r\nabc\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nt: 1\r\n\r\n";
  const std::string next = "HTTP/1.1 200 OK\r\n";
  const std::string all = wire + next;
  for (size_t piece : {size_t(1), size_t(2), size_t(5), all.size()}) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < all.size(); i += piece) pieces.push_back(all.substr(i, piece));
    auto stream = std::make_shared<ScriptedStream>(pieces);
    auto slot = std::make_shared<TrailerSlot>();
    ChunkedDecoder dec(std::make_unique<BufReader>(std::make_unique<StreamReadHandle>(stream)), slot);
    std::string payload;
    auto read_all = [&]() -> Task<std::string> {
      uint8_t buf[64];
      for (;;) {
        auto n = co_await dec.read(MutByteSpan(buf, sizeof buf));
        if (!n) co_return n.error().msg();
        if (*n == 0) co_return std::string();
        payload.append(reinterpret_cast<char*>(buf), *n);
      }
    };
    ASSERT_EQ(run(read_all()), "") << piece;
    EXPECT_EQ(payload, "abcabcdefghijklmnopqrstuvwxyz") << piece;
    auto trailers = slot->take();
    ASSERT_TRUE(trailers) << piece;
    EXPECT_EQ(*trailers->first("t"), "1") << piece;
    EXPECT_TRUE(dec.finished()) << piece;
    EXPECT_EQ(dec.reader().buffered() + stream->unread(), next.size()) << piece;
  }
}

TEST(ChunkedDecoder, Trailers) {
  Decoded d = decode("1\r\nx\r\n0\r\na: 1\r\nb: 2\r\na: 3\r\n\r\n");
  ASSERT_EQ(d.error, "");
  ASSERT_TRUE(d.trailers);
  EXPECT_EQ(d.trailers->size(), 2u);
  EXPECT_EQ(*d.trailers->first("a"), "3");  // the last occurrence wins
  EXPECT_EQ(*d.trailers->first("b"), "2");

  // In two pieces: complete when the second arrives.
  Decoded split = run(decode_pieces({"0\r\na: 1\r\n", "b: 2\r\n\r\n"}, 8192));
  EXPECT_EQ(split.error, "");
  ASSERT_TRUE(split.trailers);
  EXPECT_EQ(split.trailers->size(), 2u);

  std::string many = "0\r\n";
  for (int i = 0; i < 17; ++i) many += "t" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(decode(many + "\r\n").error, "too many headers");

  // Sent a byte at a time, a section is judged once it can end: a bad line before the empty one
  // fails as it does whole, and lines ending in a bare LF end it too.
  auto bytewise = [](const std::string& wire) {
    std::vector<std::string> pieces;
    for (char c : wire) pieces.emplace_back(1, c);
    return run(decode_pieces(pieces, 8192));
  };
  const std::string bad = "0\r\na: 1\r\nno colon\r\nb: 2\r\n\r\n";
  EXPECT_EQ(bytewise(bad).error, decode(bad).error);
  EXPECT_NE(decode(bad).error, "");
  Decoded lf_only = bytewise("0\r\na: 1\nb: 2\r\n\n");
  EXPECT_EQ(lf_only.error, "");
  ASSERT_TRUE(lf_only.trailers);
  EXPECT_EQ(lf_only.trailers->size(), 2u);

  EXPECT_EQ(decode("0\r\nx: " + std::string(9000, 'v') + "\r\n\r\n").error,
            "Unexpected EOF when decoding chunked data");
}

Task<std::vector<std::string>> encode_frames(std::string body, size_t buf_size, size_t piece) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < body.size(); i += piece) pieces.push_back(body.substr(i, piece));
  ChunkedEncoder enc(std::make_unique<StreamReadHandle>(std::make_shared<ScriptedStream>(pieces)));
  std::vector<std::string> frames;
  std::vector<uint8_t> buf(buf_size);
  for (int guard = 0; guard < 100; ++guard) {
    auto n = co_await enc.read(buf);
    if (!n || *n == 0) break;
    frames.emplace_back(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return frames;
}

TEST(ChunkedEncoder, FramesOnePerRead) {
  auto frames = run(encode_frames(std::string(10000, 'z'), 8192, 1 << 20));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].substr(0, 6), "1FF8\r\n");
  EXPECT_EQ(frames[0].size(), 8192u);
  EXPECT_EQ(frames[1].substr(0, 5), "718\r\n");
  EXPECT_EQ(frames[1].size(), 5u + 1816 + 2);
  EXPECT_EQ(frames[2], "0\r\n\r\n");

  auto small = run(encode_frames("abcde", 7, 100));
  ASSERT_GE(small.size(), 1u);
  EXPECT_EQ(small[0], "2\r\nab\r\n");
  EXPECT_EQ(small.back(), "0\r\n\r\n");

  auto tiny = run(encode_frames("ab", 6, 100));
  EXPECT_EQ(tiny, (std::vector<std::string>{"1\r\na\r\n", "1\r\nb\r\n", "0\r\n\r\n"}));

  EXPECT_EQ(run(encode_frames("", 8192, 1)), std::vector<std::string>{"0\r\n\r\n"});
}

TEST(ChunkedEncoder, RoundTripsThroughTheDecoder) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body.push_back(char('a' + i % 26));
  auto frames = run(encode_frames(body, 8192, 3000));
  std::string wire;
  for (auto& f : frames) wire += f;
  Decoded d = decode(wire, 1000);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.payload, body);
}

// The pure machine gives the same payload, the same bytes used and the same trailers whether
// the wire comes whole or a byte at a time, and never uses a byte past the body's end.
TEST(ChunkedParser, ByteAtATimeAgreesWithWholeAndStopsAtTheEnd) {
  const std::string next = "GET / HTTP/1.1\r\n";
  for (std::string wire : {std::string("1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"),
                           std::string("3\r\nabc\r\n2\r\nde\r\n0\r\na: 1\r\nb: 2\r\na: 3\r\n\r\n")}) {
    std::string input = wire + next;
    for (size_t piece : {input.size(), size_t{1}}) {
      ChunkedParser p;
      std::string payload;
      uint8_t out[4];
      size_t pos = 0;
      while (!p.finished()) {
        size_t n = std::min(piece, input.size() - pos);
        auto step = p.decode(ByteSpan(reinterpret_cast<const uint8_t*>(input.data()) + pos, n), out, false);
        ASSERT_TRUE(step.has_value()) << step.error().msg();
        payload.append(reinterpret_cast<char*>(out), step->produced);
        pos += step->used;
      }
      EXPECT_EQ(pos, wire.size()) << "piece " << piece;
      auto trailers = p.take_trailers();
      ASSERT_TRUE(trailers.has_value());
      if (wire.find("a: 1") != std::string::npos) {
        EXPECT_EQ(payload, "abcde");
        EXPECT_EQ(*trailers->first("a"), "3");
        EXPECT_EQ(*trailers->first("b"), "2");
      } else {
        EXPECT_EQ(payload, "abcdefghijklmnopqrstuvwxyz");
        EXPECT_EQ(trailers->size(), 0u);
      }
    }
  }
  // The end of data inside a chunk, and the in-place frames of the encoder.
  ChunkedParser cut;
  const std::string half = "5\r\nab";
  uint8_t out[8];
  auto first = cut.decode(ByteSpan(reinterpret_cast<const uint8_t*>(half.data()), half.size()), out, false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->produced, 2u);
  auto ended = cut.decode({}, out, true);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().msg(), "Unexpected EOF when decoding chunked data");
  uint8_t frame[7] = {'a', 'b'};
  EXPECT_EQ(chunk_data_budget(sizeof frame), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), frame_chunk(frame, 2)), "2\r\nab\r\n");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), frame_chunk(frame, 0)), "0\r\n\r\n");
  EXPECT_EQ(chunk_data_budget(8192), 8184u);
}

std::optional<Headers> parse_whole(const std::string& wire) {
  ChunkedParser p;
  uint8_t out[16];
  auto step = p.decode(ByteSpan(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()), out, true);
  if (!step || !p.finished()) return std::nullopt;
  return p.take_trailers();
}

// Trailer values other than ASCII are kept percent-encoded with every byte that is not valid
// UTF-8 replaced by U+FFFD, exactly as the lossy UTF-8 pass and percent-encoding give them.
TEST(ChunkedParser, NonAsciiTrailerValuesAreReplacedThenPercentEncoded) {
  const std::string values[] = {
      "caf\xC3\xA9",                   // valid two-byte sequence
      "\xE2\x82\xAC 5",                // valid three-byte sequence and a space
      "\xF0\x9F\x98\x80!",             // valid four-byte sequence
      "a\xFF" "b",                     // a byte that never starts a sequence
      "\xE2\x82" "A",                  // a sequence cut short: each of its bytes is replaced
      "\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80",  // overlong, surrogate, above U+10FFFF
      "\xF0\x9F\x98",                  // cut short at the value's end
      "x\xC3\xA9\x80y\xE2\x82\xAC\xE2",
  };
  for (const std::string& v : values) {
    auto trailers = parse_whole("0\r\nt: " + v + "\r\n\r\n");
    ASSERT_TRUE(trailers.has_value()) << v;
    ASSERT_NE(trailers->first("t"), nullptr) << v;
    EXPECT_EQ(*trailers->first("t"), percent_encode_all(internal::utf8_lossy(v))) << v;
  }
  auto fixed = parse_whole("0\r\nt: a\xFF\xC3\xA9\r\n\r\n");
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(*fixed->first("t"), "a%EF%BF%BD%C3%A9");
}

// A repeated name keeps its last value in the place of its first, names compared without
// regard to case; the other fields keep their order.
TEST(ChunkedParser, RepeatedTrailerNamesKeepTheLastValueInTheFirstPlace) {
  auto trailers = parse_whole("0\r\nB: 1\r\na: 2\r\nb: 3\r\nc: 4\r\nA: 5\r\nb: 6\r\n\r\n");
  ASSERT_TRUE(trailers.has_value());
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const Headers::Entry& e : trailers->entries()) got.emplace_back(e.name, e.values);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                     {"b", {"6"}}, {"a", {"5"}}, {"c", {"4"}}}));
}

}  // namespace
}  // namespace vesk_async_h1
