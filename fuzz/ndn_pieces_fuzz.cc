// links: vesk_wuq
// A piece decoder fed hostile pieces (any index, size, length and window): every push either
// fails, is refused, or stores exactly the piece's bytes inside the raw cache, whose buffer is
// exactly the chunk's length so that the sanitizer catches any write beyond it. Then an encoder
// over the same cache sends only pieces of its window, each byte for byte as stored.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_wuq/ndn/chunk/cache/stream.h"

using namespace vesk_wuq::ndn;
using vesk_base::ByteSpan;
using vesk_base::Bytes;

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  template <class T>
  T take() {
    T v{};
    for (size_t i = 0; i < sizeof(T) && n; ++i, ++p, --n) v = static_cast<T>(v << 8 | *p);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  Reader in{data, size};
  const uint32_t len = in.take<uint32_t>() % (1416 * 64);  // keep each run small
  vesk_base::ObjectId::Array a{};
  a[0] = vesk_base::ChunkId::kTypeByte;
  for (int i = 0; i < 4; ++i) a[1 + i] = static_cast<uint8_t>(len >> (8 * i));
  const vesk_base::ChunkId chunk(a);
  ChunkStreamCache cache = ChunkStreamCache::create(chunk);
  auto raw = MemCache::create(len);
  if (!raw.has_value()) return 0;
  if (!cache.load(false, std::move(raw).value()).has_value()) __builtin_trap();
  Bytes mirror(len);  // what the cache must hold

  const ChunkCodecDesc desc = ChunkCodecDesc::stream(in.take<uint32_t>(), in.take<uint32_t>(),
                                                     in.take<int32_t>());
  auto decoder = StreamDecoder::create(desc, cache);
  if (!decoder.has_value()) return 0;
  while (in.n >= 8) {
    PieceDesc d{static_cast<PieceDesc::Kind>(in.take<uint8_t>() & 1), in.take<uint32_t>() % 80,
                in.take<uint16_t>()};
    if (in.take<uint8_t>() & 1) d.size = 1416;  // let many pieces reach the data check
    const size_t want = in.take<uint16_t>() % 1500;
    Bytes bytes(want, static_cast<uint8_t>(d.index));
    auto r = (*decoder)->push_piece_data({{}, vesk_wuq::TempSeq(1), chunk, d, bytes});
    if (r.has_value() && r->valid && !r->exists) {
      const PieceBytes p = piece_bytes(len, d.index, kPieceSize);
      if (p.len != want || d.kind != PieceDesc::Kind::Range) __builtin_trap();
      std::copy(bytes.begin(), bytes.end(), mirror.begin() + static_cast<std::ptrdiff_t>(p.offset));
    }
  }
  auto encoder = cache.create_encoder(desc);
  if (!encoder.has_value()) __builtin_trap();  // the decoder took the same description
  std::array<uint8_t, 1464> packet{};
  for (int i = 0; i < 100; ++i) {
    auto n = (*encoder)->next_piece(vesk_wuq::TempSeq(1), packet);
    if (!n.has_value()) __builtin_trap();
    if (*n == 0) break;
    auto view = PieceData::decode_view(ByteSpan(packet).subspan(1, *n - 1));
    if (!view.has_value()) __builtin_trap();
    const uint32_t index = view->desc.index;
    if (index < *desc.start || index >= *desc.end) __builtin_trap();
    const PieceBytes p = piece_bytes(len, index, kPieceSize);
    if (view->data.size() != p.len ||
        !std::equal(view->data.begin(), view->data.end(), mirror.begin() + static_cast<std::ptrdiff_t>(p.offset))) {
      __builtin_trap();
    }
  }
  return 0;
}
