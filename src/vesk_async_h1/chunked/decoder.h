// The reader of a chunked body: yields the payload while consuming the chunk framing, hands the
// trailer fields to the message at the last chunk, then ends. Strict: no chunk extensions and
// no white space in size lines. Nothing past the end of the body is consumed from the reader
// beneath, so a connection's next message stays there.
#pragma once

#include <memory>

#include "vesk_async_h1/http/message.h"
#include "vesk_async_h1/io/buf_reader.h"

namespace vesk_async_h1 {

class ChunkedDecoder final : public AsyncRead {
 public:
  ChunkedDecoder(std::shared_ptr<BufReader> reader, std::shared_ptr<TrailerSlot> trailers)
      : reader_(std::move(reader)), trailers_sender_(std::move(trailers)) {}

  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override;
  // The last chunk and the trailers have been consumed.
  bool finished() const { return state_ == State::Finished; }
  BufReader& reader() { return *reader_; }

 private:
  enum class State : uint8_t {
    ChunkSize, ChunkSizeLf, ChunkBody, ChunkBodyCr, ChunkBodyLf, Trailers, TrailersSending, Finished,
  };
  bool in_framing() const {
    return state_ == State::ChunkSize || state_ == State::ChunkSizeLf || state_ == State::ChunkBodyCr ||
           state_ == State::ChunkBodyLf;
  }
  // Takes one byte of a size line or of the CRLF after a chunk's data, in the framing states.
  ZarvyResult<void> framing_byte(uint8_t b);
  // Takes the framing bytes at hand (waiting for some when none are), up to the first byte
  // that is not framing; the end of data there fails with UnexpectedEof.
  Task<ZarvyResult<void>> read_framing();
  // Reads the trailer section; on success the state is TrailersSending.
  Task<ZarvyResult<void>> read_trailers();
  void send_trailers(Headers trailers);

  std::shared_ptr<BufReader> reader_;
  State state_ = State::ChunkSize;
  uint64_t chunk_size_ = 0;
  std::shared_ptr<TrailerSlot> trailers_sender_;
  // Invariant: allocated only in state Trailers.
  std::unique_ptr<uint8_t[]> trailer_buf_;
  size_t trailer_len_ = 0;
};

}  // namespace vesk_async_h1
