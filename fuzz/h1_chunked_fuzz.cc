// links: vesk_async_h1
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vesk_async_h1/chunked/parser.h"

namespace {

using vesk_async_h1::ByteSpan;
using vesk_async_h1::ChunkedParser;
using vesk_async_h1::MutByteSpan;

struct Outcome {
  bool ok = false;
  std::string payload;
  size_t used = 0;  // input bytes taken when the body ended
};

// Feeds `wire` in pieces of `piece` bytes into an output of `out_size` bytes at a time.
Outcome decode(ByteSpan wire, size_t piece, size_t out_size) {
  ChunkedParser p;
  Outcome o;
  std::vector<uint8_t> out(out_size);
  size_t pos = 0;
  for (int guard = 0; guard < 1 << 22; ++guard) {
    size_t avail = std::min(piece, wire.size() - pos);
    bool end = pos + avail == wire.size();
    auto step = p.decode(wire.subspan(pos, avail), out, end);
    if (!step) return o;
    if (step->used > avail || step->produced > out.size()) std::abort();
    pos += step->used;
    o.payload.append(reinterpret_cast<const char*>(out.data()), step->produced);
    if (p.finished()) {
      if (!p.take_trailers()) std::abort();
      o.ok = true;
      o.used = pos;
      return o;
    }
    // No progress with the whole rest offered and the end known: a stuck machine.
    if (step->used == 0 && step->produced == 0 && end) std::abort();
  }
  std::abort();
}

}  // namespace

// Decodes the input as a chunked body in pieces and whole; both must agree. The payload, framed
// again by the encoder's in-place framing and decoded, must come back unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = size_t(data[0] % 64) + 1;
  size_t frame_buf = size_t(data[1] % 32) + 6;
  ByteSpan wire(data + 2, size - 2);
  Outcome pieces = decode(wire, piece, 257);
  Outcome whole = decode(wire, wire.size(), wire.size() + 1);
  if (pieces.ok != whole.ok) std::abort();
  if (!whole.ok) return 0;
  if (pieces.payload != whole.payload || pieces.used != whole.used) std::abort();

  std::string framed;
  std::vector<uint8_t> buf(frame_buf);
  size_t budget = vesk_async_h1::chunk_data_budget(buf.size());
  size_t at = 0;
  for (;;) {
    size_t n = std::min(budget, whole.payload.size() - at);
    std::memcpy(buf.data(), whole.payload.data() + at, n);
    size_t len = vesk_async_h1::frame_chunk(MutByteSpan(buf), n);
    framed.append(reinterpret_cast<const char*>(buf.data()), len);
    at += n;
    if (n == 0) break;
  }
  Outcome again = decode(ByteSpan(reinterpret_cast<const uint8_t*>(framed.data()), framed.size()), 63, 300);
  if (!again.ok || again.payload != whole.payload || again.used != framed.size()) std::abort();
  return 0;
}
