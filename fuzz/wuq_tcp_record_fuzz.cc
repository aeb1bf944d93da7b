// links: vesk_wuq
// The TCP stream's record decoder on arbitrary bytes cut at arbitrary points: any length,
// padding and cut is refused or decoded without reading past its buffer, and a refused stream
// stays refused. Decoding in place (where the bytes were received) gives the same bytes and
// the same refusals as decoding a copy. Then the input's tail, encoded as records, decodes to
// itself however it is cut.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_wuq/stream/tcp/record.h"

using namespace vesk_wuq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  // A fixed key: what a crash found decodes the same way when it is run again.
  static const AesKey key = [] {
    uint8_t bytes[48];
    for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    return *AesKey::from_bytes(ByteSpan(bytes, sizeof(bytes)));
  }();
  if (size < 3) return 0;
  const uint16_t max_record = uint16_t(1 + (data[0] | (data[1] << 8)) % 2048);
  const size_t step = 1 + data[2];
  ByteSpan in(data + 3, size - 3);

  RecordDecoder dec(key, max_record);
  RecordDecoder in_place(key, max_record);
  Bytes plain;
  Bytes plain_in_place;
  Bytes piece;
  bool refused = false;
  for (size_t at = 0; at < in.size(); at += step) {
    ByteSpan cut = in.subspan(at, std::min(step, in.size() - at));
    auto r = dec.push(cut, [&](ByteSpan p) {
      if (p.size() > max_record) __builtin_trap();
      plain.insert(plain.end(), p.begin(), p.end());
    });
    piece.assign(cut.begin(), cut.end());
    auto r2 = in_place.push_in_place(piece, [&](ByteSpan p) {
      if (p.size() > max_record) __builtin_trap();
      plain_in_place.insert(plain_in_place.end(), p.begin(), p.end());
    });
    if (bool(r) != bool(r2)) __builtin_trap();
    if (!r) {
      if (r.error().code() != ZarvyErrorCode::BrokenPipe) __builtin_trap();
      if (r2.error().code() != ZarvyErrorCode::BrokenPipe) __builtin_trap();
      refused = true;
    } else if (refused) {
      __builtin_trap();  // a refused decoder never takes more
    }
  }
  if (plain != plain_in_place) __builtin_trap();
  if (bool(dec.finish()) != bool(in_place.finish())) __builtin_trap();

  Bytes records(in.size() / max_record * record_slot(max_record) + record_slot(max_record));
  auto n = encode_records(key, max_record, records, 0, in);
  if (!n) __builtin_trap();
  RecordDecoder back(key, max_record);
  Bytes out;
  for (size_t at = 0; at < *n; at += step) {
    auto r = back.push(ByteSpan(records).subspan(at, std::min(step, *n - at)),
                       [&](ByteSpan p) { out.insert(out.end(), p.begin(), p.end()); });
    if (!r) __builtin_trap();
  }
  if (!back.finish() || out != Bytes(in.begin(), in.end())) __builtin_trap();
  return 0;
}
