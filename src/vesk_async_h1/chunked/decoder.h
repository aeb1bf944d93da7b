// The reader of a chunked body: yields the payload while consuming the chunk framing, hands the
// trailer fields to the message at the last chunk, then ends. A thin reader over the pure
// `ChunkedParser`: strict, no chunk extensions and no white space in size lines, and nothing
// past the end of the body is consumed from the reader beneath, so a connection's next message
// stays there.
#pragma once

#include <memory>

#include "vesk_async_h1/chunked/parser.h"
#include "vesk_async_h1/http/message.h"
#include "vesk_async_h1/io/buf_reader.h"

namespace vesk_async_h1 {

class ChunkedDecoder final : public AsyncRead {
 public:
  ChunkedDecoder(std::shared_ptr<BufReader> reader, std::shared_ptr<TrailerSlot> trailers)
      : reader_(std::move(reader)), trailers_sender_(std::move(trailers)) {}

  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override;
  // The last chunk and the trailers have been consumed.
  bool finished() const { return parser_.finished(); }
  BufReader& reader() { return *reader_; }

 private:
  void send_trailers(Headers trailers);

  std::shared_ptr<BufReader> reader_;
  ChunkedParser parser_;
  std::shared_ptr<TrailerSlot> trailers_sender_;
  bool trailers_sent_ = false;
};

}  // namespace vesk_async_h1
