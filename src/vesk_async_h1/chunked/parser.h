// The chunked transfer coding without I/O. `ChunkedParser` is the decoder's state machine: fed
// bytes, it takes the framing, copies payload out and gathers the trailer section; the frame
// helpers lay out the encoder's chunks in place. The asynchronous `ChunkedDecoder` and
// `ChunkedEncoder` are thin readers over these, and fuzz targets drive them directly.
//
//   ChunkedParser p;
//   VESK_TRY(ChunkedParser::Progress step, p.decode(input, out, /*end=*/false));
//   input = input.subspan(step.used);   // out holds step.produced payload bytes
//   if (p.finished()) trailers = p.take_trailers();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vesk_async_h1/http/headers.h"
#include "vesk_async_h1/io/stream.h"

namespace vesk_async_h1 {

// Strict: no chunk extensions and no white space in size lines. Nothing past the end of the
// body is used, so a connection's next message stays with the caller.
class ChunkedParser {
 public:
  enum class State : uint8_t { ChunkSize, ChunkSizeLf, ChunkBody, ChunkBodyCr, ChunkBodyLf, Trailers, Finished };
  struct Progress {
    size_t used = 0;      // bytes of the input taken
    size_t produced = 0;  // payload bytes copied to the front of the output
  };

  ChunkedParser() = default;
  ChunkedParser(ChunkedParser&&) noexcept = default;
  ChunkedParser& operator=(ChunkedParser&&) noexcept = default;
  ~ChunkedParser();

  // Takes framing from `in` and copies payload to `out`; stops at the end of a chunk's data (a
  // call never hands out bytes of two chunks), when `out` is full, when `in` is used up, or when
  // the body is complete. `end` says that no byte follows `in`: the data ended there. A failure
  // leaves the state where it was; the body is to be abandoned then.
  ZarvyResult<Progress> decode(ByteSpan in, MutByteSpan out, bool end);

  State state() const { return state_; }
  // The last chunk and the trailer section have been taken.
  bool finished() const { return state_ == State::Finished; }
  // In state ChunkBody: the bytes of the current chunk not yet handed out.
  uint64_t data_left() const { return state_ == State::ChunkBody ? chunk_size_ : 0; }
  // n bytes of the current chunk were taken straight from the source, 0 < n <= data_left().
  void data_taken(size_t n);
  // The trailer fields once finished, given once; a repeated name keeps its last value.
  std::optional<Headers> take_trailers() { return std::exchange(trailers_, std::nullopt); }

 private:
  // Parses a section that may have ended: the held bytes, `held_before` of them from earlier
  // calls, or (none held) the caller's own bytes. `last`: no byte can follow. Gives the call's
  // progress, `used_before` input bytes having gone to the chunks.
  ZarvyResult<Progress> parse_trailers(std::string_view section, size_t held_before, bool last, size_t used_before);

  // Keeps bytes of a section that spans calls, within the section's bound.
  void hold(std::string_view bytes);
  std::string_view held() const { return {held_.get(), held_len_}; }
  // Gives the held bytes' storage back to the thread's kept ones.
  void release_held() noexcept;

  State state_ = State::ChunkSize;
  uint64_t chunk_size_ = 0;
  // In state Trailers: the bytes of a section that spans calls, taken in earlier calls, in a
  // block of the section's bound (8192 bytes) kept on the thread from earlier messages; a
  // section that comes whole is parsed where it lies.
  std::unique_ptr<char[]> held_;
  size_t held_len_ = 0;
  std::optional<Headers> trailers_;
};

// The data bytes one frame can carry in a buffer of `len` bytes (at least 6): room is left for
// the longest hex size that can occur, CR LF after it and CR LF after the data.
size_t chunk_data_budget(size_t len);
// Frames the `n` data bytes at the front of `buf` in place, the size line before them and CR LF
// after; n = 0 gives the last chunk. Needs n <= chunk_data_budget(buf.size()). Gives the frame's
// length.
size_t frame_chunk(MutByteSpan buf, size_t n);

}  // namespace vesk_async_h1
