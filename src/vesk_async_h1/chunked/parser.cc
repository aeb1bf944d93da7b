#include "vesk_async_h1/chunked/parser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "vesk_async_h1/http/head_parser.h"
#include "vesk_async_h1/http/url.h"
#include "vesk_async_h1/internal/text.h"
#include "vesk_base/base/fatal.h"

namespace vesk_async_h1 {

namespace {
constexpr size_t kTrailerBufSize = 8192;
constexpr size_t kTrailerSlots = 16;
constexpr std::string_view kEof = "Unexpected EOF when decoding chunked data";

[[gnu::cold]] ZarvyError eof_error() { return io_error(ZarvyErrorCode::UnexpectedEof, std::string(kEof)); }
[[gnu::cold]] ZarvyError unexpected(uint8_t byte, std::string_view expected) {
  return io_error(ZarvyErrorCode::InvalidData,
                  "Unexpected byte " + std::to_string(byte) + "; expected " + std::string(expected));
}
[[gnu::cold]] ZarvyError overflow() { return io_error(ZarvyErrorCode::InvalidData, "Chunk size overflowed 64 bits"); }

// The value of each byte as a hex digit, -1 for other bytes: one look-up per size byte.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') t[c] = int8_t(c - '0');
    else if (c >= 'a' && c <= 'f') t[c] = int8_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') t[c] = int8_t(c - 'A' + 10);
    else t[c] = -1;
  }
  return t;
}();

int hex_digit(uint8_t c) { return kHexValue[c]; }

// Whether the line feed at `at` in `held` ends an empty line ("\n" or "\r\n" standing alone),
// the only place a header block can end.
bool ends_empty_line(std::string_view held, size_t at) {
  if (at == 0 || held[at - 1] == '\n') return true;
  return held[at - 1] == '\r' && (at == 1 || held[at - 2] == '\n');
}
}  // namespace

ZarvyResult<size_t> ChunkedParser::framing(ByteSpan in) {
  const uint8_t* const begin = in.data();
  const uint8_t* const stop = begin + in.size();
  const uint8_t* p = begin;
  while (p < stop) {
    switch (state_) {
      case State::ChunkSize: {
        // A size line's digits are taken in one run: one table look-up and one bound check per
        // byte, the state looked at once per line rather than once per byte.
        uint64_t size = chunk_size_;
        int d;
        while (p < stop && (d = hex_digit(*p)) >= 0) {
          if (size > (UINT64_MAX >> 4)) {
            chunk_size_ = size;
            return overflow();
          }
          size = size * 16 + uint64_t(d);
          ++p;
        }
        chunk_size_ = size;
        if (p == stop) return in.size();
        if (*p != '\r') return unexpected(*p, "hex digit or CR");
        state_ = State::ChunkSizeLf;
        ++p;
        break;
      }
      case State::ChunkSizeLf:
        if (*p != '\n') return unexpected(*p, "LF");
        if (chunk_size_ != 0) {
          state_ = State::ChunkBody;
        } else {
          trailer_buf_.clear();
          state_ = State::Trailers;
        }
        return size_t(p + 1 - begin);
      case State::ChunkBodyCr:
        if (*p != '\r') return unexpected(*p, "CR");
        state_ = State::ChunkBodyLf;
        ++p;
        break;
      case State::ChunkBodyLf:
        if (*p != '\n') return unexpected(*p, "LF");
        state_ = State::ChunkSize;
        ++p;
        break;
      default:
        return size_t(p - begin);
    }
  }
  return in.size();
}

ZarvyResult<size_t> ChunkedParser::trailer_bytes(ByteSpan in, bool end) {
  if (in.empty()) {
    if (!end) return size_t{0};
    if (!trailer_buf_.empty()) return eof_error();
    // The data ended right after the last chunk's size line: no trailers.
    trailer_buf_ = std::string();
    trailers_ = Headers{};
    state_ = State::Finished;
    return size_t{0};
  }
  // Copied but only the section's own bytes count as used.
  // The section grows as it arrives, up to its bound: most bodies end with an empty one.
  size_t held_before = trailer_buf_.size();
  size_t take = std::min(in.size(), kTrailerBufSize - held_before);
  trailer_buf_.append(reinterpret_cast<const char*>(in.data()), take);
  std::string_view held(trailer_buf_);
  // A section can only end at an empty line: before one arrives, parsing again would only find
  // it incomplete again, so a client sending a line (or a byte) at a time would make it
  // quadratic. A malformed line is then found when the section ends, the data ends or the
  // bound is reached.
  bool may_end = end || held.size() == kTrailerBufSize;
  for (size_t at = held_before; !may_end && at < held.size(); ++at) {
    const void* lf = std::memchr(held.data() + at, '\n', held.size() - at);
    if (!lf) break;
    at = size_t(static_cast<const char*>(lf) - held.data());
    may_end = ends_empty_line(held, at);
  }
  if (!may_end) return take;
  return parse_trailers(held_before, end);
}

// Out of line: its field slots make a large frame, which the byte-at-a-time calls that only
// gather the section should not set up.
[[gnu::noinline]] ZarvyResult<size_t> ChunkedParser::parse_trailers(size_t held_before, bool end) {
  std::string_view held(trailer_buf_);
  std::array<HeadField, kTrailerSlots> slots;
  std::span<HeadField> fields;
  ParseResult r = parse_header_block(held, slots, fields);
  if (r.status == ParseStatus::Error) {
    std::string msg(r.error);
    trailer_buf_.resize(held_before);  // a failure leaves the state as it was
    return io_error(ZarvyErrorCode::InvalidData, std::move(msg));
  }
  if (r.status == ParseStatus::Partial) {
    if (held.size() == kTrailerBufSize || end) {
      trailer_buf_.resize(held_before);
      return eof_error();
    }
    return held.size() - held_before;  // all of what this call took
  }
  Headers trailers;
  for (const HeadField& f : fields) {
    // The header map holds ASCII only; other text is kept percent-encoded, as in heads.
    if (Headers::is_ascii(f.value)) {
      trailers.insert(f.name, std::string(f.value));
    } else {
      trailers.insert(f.name, percent_encode_all(internal::utf8_lossy(f.value)));
    }
  }
  trailer_buf_ = std::string();
  trailers_ = std::move(trailers);
  state_ = State::Finished;
  return r.consumed - held_before;
}

ZarvyResult<ChunkedParser::Progress> ChunkedParser::decode(ByteSpan in, MutByteSpan out, bool end) {
  Progress p;
  for (;;) {
    ByteSpan rest = in.subspan(p.used);
    switch (state_) {
      case State::ChunkSize:
      case State::ChunkSizeLf:
      case State::ChunkBodyCr:
      case State::ChunkBodyLf: {
        if (rest.empty()) {
          if (end) return eof_error();
          return p;
        }
        VESK_TRY(size_t n, framing(rest));
        p.used += n;
        break;
      }
      case State::ChunkBody: {
        if (out.empty()) return p;
        if (rest.empty()) {
          if (end) return eof_error();
          return p;
        }
        size_t n = size_t(std::min<uint64_t>({rest.size(), out.size(), chunk_size_}));
        std::memcpy(out.data(), rest.data(), n);
        p.used += n;
        p.produced = n;
        data_taken(n);
        return p;
      }
      case State::Trailers: {
        VESK_TRY(size_t n, trailer_bytes(rest, end));
        p.used += n;
        if (state_ == State::Trailers) return p;
        break;
      }
      case State::Finished:
        return p;
    }
  }
}

void ChunkedParser::data_taken(size_t n) {
  if (state_ != State::ChunkBody || n == 0 || n > chunk_size_) vesk_fatal("chunk data taken beyond the chunk");
  chunk_size_ -= n;
  if (chunk_size_ == 0) state_ = State::ChunkBodyCr;
}

size_t chunk_data_budget(size_t len) {
  if (len < 6) {
    std::string msg = "buffers of length " + std::to_string(len) +
                      " are too small for this implementation. if this is a problem for you, "
                      "please open an issue";
    vesk_fatal(msg);
  }
  double avail = double(len - 4);
  double budget = avail - std::ceil(std::log2(avail) / 4.0);
  return budget > 0 ? size_t(budget) : 0;
}

size_t frame_chunk(MutByteSpan buf, size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char line[20];
  size_t ll = 0;
  char rev[16];
  size_t k = 0;
  size_t v = n;
  do {
    rev[k++] = kHex[v & 15];
    v >>= 4;
  } while (v);
  while (k) line[ll++] = rev[--k];
  line[ll++] = '\r';
  line[ll++] = '\n';
  if (ll + n + 2 > buf.size()) vesk_fatal("chunk frame larger than its buffer");
  std::memmove(buf.data() + ll, buf.data(), n);
  std::memcpy(buf.data(), line, ll);
  buf[ll + n] = '\r';
  buf[ll + n + 1] = '\n';
  return ll + n + 2;
}

}  // namespace vesk_async_h1
