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

// Feeds `wire` in pieces of `piece` bytes into `out`, a window at a time. The outcome's
// storage is kept from one input to the next: the allocator's bookkeeping under the sanitizers
// would otherwise take a good part of every run.
void decode(ByteSpan wire, size_t piece, MutByteSpan out, Outcome& o) {
  ChunkedParser p;
  o.ok = false;
  o.payload.clear();
  o.used = 0;
  size_t pos = 0;
  for (int guard = 0; guard < 1 << 22; ++guard) {
    size_t avail = std::min(piece, wire.size() - pos);
    bool end = pos + avail == wire.size();
    auto step = p.decode(wire.subspan(pos, avail), out, end);
    if (!step) return;
    if (step->used > avail || step->produced > out.size()) std::abort();
    pos += step->used;
    o.payload.append(reinterpret_cast<const char*>(out.data()), step->produced);
    if (p.finished()) {
      if (!p.take_trailers()) std::abort();
      o.ok = true;
      o.used = pos;
      return;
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
  static Outcome pieces, whole, again;
  static std::vector<uint8_t> whole_out;
  static std::string framed;
  if (size < 2) return 0;
  size_t piece = size_t(data[0] % 64) + 1;
  size_t frame_buf = size_t(data[1] % 32) + 6;
  ByteSpan wire(data + 2, size - 2);
  uint8_t out[300];
  decode(wire, piece, MutByteSpan(out, 257), pieces);
  whole_out.resize(wire.size() + 1);
  decode(wire, wire.size(), MutByteSpan(whole_out), whole);
  if (pieces.ok != whole.ok) std::abort();
  if (!whole.ok) return 0;
  if (pieces.payload != whole.payload || pieces.used != whole.used) std::abort();

  framed.clear();
  uint8_t buf[37];
  MutByteSpan frame(buf, frame_buf);
  size_t budget = vesk_async_h1::chunk_data_budget(frame.size());
  size_t at = 0;
  for (;;) {
    size_t n = std::min(budget, whole.payload.size() - at);
    std::memcpy(frame.data(), whole.payload.data() + at, n);
    size_t len = vesk_async_h1::frame_chunk(frame, n);
    framed.append(reinterpret_cast<const char*>(frame.data()), len);
    at += n;
    if (n == 0) break;
  }
  decode(ByteSpan(reinterpret_cast<const uint8_t*>(framed.data()), framed.size()), 63, MutByteSpan(out, 300), again);
  if (!again.ok || again.payload != whole.payload || again.used != framed.size()) std::abort();
  return 0;
}
