#include "vesk_async_h1/chunked/decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "vesk_base/base/fatal.h"
#include "vesk_async_h1/http/head_parser.h"
#include "vesk_async_h1/internal/text.h"

namespace vesk_async_h1 {

namespace {
constexpr size_t kTrailerBufSize = 8192;
constexpr size_t kTrailerSlots = 16;
constexpr std::string_view kEof = "Unexpected EOF when decoding chunked data";

ZarvyError eof_error() { return io_error(ZarvyErrorCode::UnexpectedEof, std::string(kEof)); }
ZarvyError unexpected(uint8_t byte, std::string_view expected) {
  return io_error(ZarvyErrorCode::InvalidData, "Unexpected byte " + std::to_string(byte) +
                                                   "; expected " + std::string(expected));
}
ZarvyError overflow() { return io_error(ZarvyErrorCode::InvalidData, "Chunk size overflowed 64 bits"); }

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

ZarvyResult<void> ChunkedDecoder::framing_byte(uint8_t b) {
  switch (state_) {
    case State::ChunkSize: {
      if (b == '\r') {
        state_ = State::ChunkSizeLf;
        return {};
      }
      int d = hex_digit(b);
      if (d < 0) return unexpected(b, "hex digit or CR");
      if (chunk_size_ > (UINT64_MAX >> 4)) return overflow();
      chunk_size_ = chunk_size_ * 16 + uint64_t(d);
      return {};
    }
    case State::ChunkSizeLf:
      if (b != '\n') return unexpected(b, "LF");
      if (chunk_size_ != 0) {
        state_ = State::ChunkBody;
      } else {
        trailer_buf_ = std::make_unique<uint8_t[]>(kTrailerBufSize);  // zero-filled
        trailer_len_ = 0;
        state_ = State::Trailers;
      }
      return {};
    case State::ChunkBodyCr:
      if (b != '\r') return unexpected(b, "CR");
      state_ = State::ChunkBodyLf;
      return {};
    case State::ChunkBodyLf:
      if (b != '\n') return unexpected(b, "LF");
      state_ = State::ChunkSize;
      return {};
    default:
      vesk_fatal("invalid chunked state for a framing byte");
  }
}

Task<ZarvyResult<void>> ChunkedDecoder::read_framing() {
  VESK_CO_TRY(ByteSpan avail, co_await reader_->fill_buf());
  if (avail.empty()) co_return eof_error();
  // Walked in place: a coroutine call per byte of framing costs more than the byte's work.
  // Stops at the first byte that is not framing, so the chunk's data stays in the reader.
  size_t used = 0;
  while (used < avail.size() && in_framing()) {
    auto r = framing_byte(avail[used++]);
    if (!r) {
      reader_->consume(used);
      co_return std::move(r).error();
    }
  }
  reader_->consume(used);
  co_return ZarvyResult<void>{};
}

void ChunkedDecoder::send_trailers(Headers trailers) {
  if (state_ == State::TrailersSending || state_ == State::Finished)
    vesk_fatal("invalid chunked state, tried sending multiple trailers");
  state_ = State::TrailersSending;
  if (auto sender = std::move(trailers_sender_)) sender->send(std::move(trailers));
}

Task<ZarvyResult<void>> ChunkedDecoder::read_trailers() {
  for (;;) {
    VESK_CO_TRY(ByteSpan avail, co_await reader_->fill_buf());
    if (avail.empty() && trailer_len_ == 0) {
      trailer_buf_.reset();
      send_trailers(Headers{});
      co_return ZarvyResult<void>{};
    }
    if (avail.empty()) co_return eof_error();
    // Copied but not yet consumed: only the section's own bytes are taken from the reader.
    size_t held_before = trailer_len_;
    size_t take = std::min(avail.size(), kTrailerBufSize - trailer_len_);
    std::memcpy(trailer_buf_.get() + trailer_len_, avail.data(), take);
    trailer_len_ += take;
    std::string_view held(reinterpret_cast<const char*>(trailer_buf_.get()), trailer_len_);
    std::array<HeadField, kTrailerSlots> slots;
    std::span<HeadField> fields;
    ParseResult r = parse_header_block(held, slots, fields);
    if (r.status == ParseStatus::Error) co_return io_error(ZarvyErrorCode::InvalidData, std::string(r.error));
    if (r.status == ParseStatus::Partial) {
      reader_->consume(take);
      if (trailer_len_ == kTrailerBufSize) co_return eof_error();
      continue;
    }
    reader_->consume(r.consumed - held_before);
    Headers trailers;
    for (const HeadField& f : fields) {
      std::string value = internal::utf8_lossy(f.value);
      // The header map holds ASCII only; other text is kept percent-encoded, as in heads.
      trailers.insert(f.name, Headers::is_ascii(value) ? std::move(value) : percent_encode_all(value));
    }
    trailer_buf_.reset();
    send_trailers(std::move(trailers));
    co_return ZarvyResult<void>{};
  }
}

Task<ZarvyResult<size_t>> ChunkedDecoder::read(MutByteSpan buf) {
  for (;;) {
    switch (state_) {
      case State::ChunkSize:
      case State::ChunkSizeLf:
      case State::ChunkBodyCr:
      case State::ChunkBodyLf:
        VESK_CO_TRY(co_await read_framing());
        break;
      case State::ChunkBody: {
        if (buf.empty()) co_return size_t{0};
        size_t want = size_t(std::min<uint64_t>(buf.size(), chunk_size_));
        VESK_CO_TRY(size_t n, co_await reader_->read(buf.first(want)));
        if (n == 0) co_return eof_error();
        chunk_size_ -= n;
        if (chunk_size_ == 0) state_ = State::ChunkBodyCr;
        co_return n;
      }
      case State::Trailers:
        VESK_CO_TRY(co_await read_trailers());
        break;
      case State::TrailersSending:
        state_ = State::Finished;
        break;
      case State::Finished:
        co_return size_t{0};
    }
  }
}

}  // namespace vesk_async_h1
