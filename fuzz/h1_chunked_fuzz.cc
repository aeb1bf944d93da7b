// links: vesk_async_h1
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "vesk_async_h1/chunked/parser.h"

// The harness's helpers are left out of the coverage feedback: their branches only follow the
// parser's, and every comparison libFuzzer would hook in their loops costs a call per step.
// (Only clang knows the attribute; the replay build with g++ has no coverage to leave out.)
#if defined(__clang__)
#define HARNESS __attribute__((no_sanitize("coverage")))
#else
#define HARNESS
#endif

namespace {

using vesk_async_h1::ByteSpan;
using vesk_async_h1::ChunkedParser;
using vesk_async_h1::Headers;
using vesk_async_h1::MutByteSpan;

// Bytes kept from one input to the next and never cleared: the allocator's bookkeeping under
// the sanitizers would otherwise take a good part of every run. Nothing else outlives a run:
// libFuzzer runs an input again, and may look for leaks, whenever a run allocated more than it
// freed.
class Scratch {
 public:
  HARNESS uint8_t* room(size_t n) {
    if (n > size_) {
      bytes_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      size_ = n;
    }
    return bytes_.get();
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};

struct Outcome {
  bool ok = false;
  size_t produced = 0;  // payload bytes, at the front of the payload buffer
  size_t used = 0;      // input bytes taken when the body ended
  std::optional<Headers> trailers;
  vesk_base::ZarvyError error;  // of a failure
};

// Offers `wire` `piece` bytes at a time, what a call leaves offered again with the next bytes
// as a buffered reader would, and takes the payload into `payload` (room for at least
// wire.size() + 1 bytes) at most `window` bytes per call.
HARNESS void decode(ByteSpan wire, size_t piece, uint8_t* payload, size_t window, Outcome& o) {
  ChunkedParser p;
  const size_t room = wire.size() + 1;
  size_t pos = 0;
  for (;;) {
    const size_t avail = std::min(piece, wire.size() - pos);
    const bool end = pos + avail == wire.size();
    const MutByteSpan out(payload + o.produced, std::min(window, room - o.produced));
    auto step = p.decode(ByteSpan(wire.data() + pos, avail), out, end);
    if (!step) {
      o.error = std::move(step.error());
      return;
    }
    const ChunkedParser::Progress s = *step;
    if (s.used > avail || s.produced > out.size() || s.produced > s.used) std::abort();
    pos += s.used;
    o.produced += s.produced;
    if (p.finished()) {
      o.trailers = p.take_trailers();
      if (!o.trailers || p.take_trailers()) std::abort();
      o.ok = true;
      o.used = pos;
      return;
    }
    // Every call offered a byte takes one, and with the end known nothing may be left waiting.
    if (s.used == 0 && (avail != 0 || end)) std::abort();
  }
}

HARNESS bool same_trailers(const Headers& a, const Headers& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.entries()[i].name != b.entries()[i].name || a.entries()[i].values != b.entries()[i].values) return false;
  }
  return true;
}

}  // namespace

// Decodes the input as a chunked body in pieces and whole; both must agree on the outcome, the
// payload, the bytes used, the trailers and the failure. The payload, framed again by the
// encoder's in-place framing and decoded, must come back unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Outcome pieces, whole, again;
  static Scratch pieces_out, whole_out, framed_buf, again_out;
  if (size < 2) return 0;
  const size_t piece = size_t(data[0] % 64) + 1;
  const size_t frame_len = size_t(data[1] % 32) + 6;
  const ByteSpan wire(data + 2, size - 2);

  uint8_t* const a = pieces_out.room(wire.size() + 1);
  uint8_t* const b = whole_out.room(wire.size() + 1);
  decode(wire, piece, a, 257, pieces);
  decode(wire, wire.size(), b, wire.size() + 1, whole);
  if (pieces.ok != whole.ok) std::abort();
  if (!whole.ok && (pieces.error.code() != whole.error.code() || pieces.error.msg() != whole.error.msg()))
    std::abort();
  if (!whole.ok) return 0;
  if (pieces.produced != whole.produced || pieces.used != whole.used ||
      std::memcmp(a, b, whole.produced) != 0 || !same_trailers(*pieces.trailers, *whole.trailers))
    std::abort();

  // Every frame but the last chunk carries `budget` payload bytes, the last of them fewer, and
  // each is framed in place in `frame_len` bytes of room.
  const size_t budget = vesk_async_h1::chunk_data_budget(frame_len);
  uint8_t* const framed = framed_buf.room((whole.produced / budget + 2) * frame_len);
  size_t len = 0;
  for (size_t at = 0;;) {
    size_t n = std::min(budget, whole.produced - at);
    std::memcpy(framed + len, b + at, n);
    len += vesk_async_h1::frame_chunk(MutByteSpan(framed + len, frame_len), n);
    at += n;
    if (n == 0) break;
  }
  const ByteSpan wire_again(framed, len);
  uint8_t* const c = again_out.room(len + 1);
  decode(wire_again, 63, c, 300, again);
  if (!again.ok || again.produced != whole.produced || again.used != len || !again.trailers->empty() ||
      std::memcmp(c, b, whole.produced) != 0)
    std::abort();
  return 0;
}
