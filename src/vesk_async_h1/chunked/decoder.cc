/*
 * Each read loops until it has payload, the end or an error, as framing alone produces no bytes to
 * return. Payload passes through the parser when buffered, or goes around it directly into the
 * caller's buffer.
 */
#include "vesk_async_h1/chunked/decoder.h"

#include <algorithm>

#include "vesk_base/base/fatal.h"

namespace vesk_async_h1 {

void ChunkedDecoder::send_trailers(Headers trailers) {
  if (trailers_sent_) vesk_fatal("invalid chunked state, tried sending multiple trailers");
  trailers_sent_ = true;
  if (auto sender = std::move(trailers_sender_)) sender->send(std::move(trailers));
}

Task<ZarvyResult<size_t>> ChunkedDecoder::read(MutByteSpan buf) {
  for (;;) {
    if (parser_.finished()) {
      if (auto trailers = parser_.take_trailers()) send_trailers(std::move(*trailers));
      co_return size_t{0};
    }
    // The parser makes no progress on chunk data without output space, so the loop would spin.
    if (buf.empty() && parser_.state() == ChunkedParser::State::ChunkBody) co_return size_t{0};
    if (parser_.data_left() != 0 && reader_->buffered() == 0) {
      // Chunk data goes from beneath straight into the caller's buffer when none is held here.
      size_t want = size_t(std::min<uint64_t>(buf.size(), parser_.data_left()));
      VESK_CO_TRY(size_t n, co_await reader_->read(buf.first(want)));
      if (n == 0) {
        VESK_CO_TRY(parser_.decode({}, buf, true));  // the data ended inside a chunk: fails
        continue;
      }
      // These bytes bypassed the parser, so its count of remaining data must be lowered here.
      parser_.data_taken(n);
      co_return n;
    }
    VESK_CO_TRY(ByteSpan avail, co_await reader_->fill_buf());
    VESK_CO_TRY(ChunkedParser::Progress step, parser_.decode(avail, buf, avail.empty()));
    reader_->consume(step.used);
    if (step.produced != 0) co_return step.produced;
  }
}

}  // namespace vesk_async_h1
