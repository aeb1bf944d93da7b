// links: vesk_wuq
// The named-data channel commands read from arbitrary bytes: each decoder with and without the
// datagram sequence, and the codec-description validator with fill_values and support_desc.
// What decodes re-encodes to bytes that decode to the same command.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_wuq/ndn/channel/protocol/v0.h"

using namespace vesk_wuq::ndn;
using vesk_base::ByteSpan;
using vesk_wuq::TempSeq;

namespace {

template <class Cmd>
void datagram_round_trip(ByteSpan in, const std::optional<TempSeq>& seq) {
  auto first = Cmd::raw_decode_with_context(in, seq);
  if (!seq && first.has_value()) __builtin_trap();  // no sequence never decodes
  if (!first.has_value()) return;
  std::array<uint8_t, kCommandBufferLen> buf{};
  std::optional<TempSeq> out_seq;
  auto tail = first->first.raw_encode_with_context(buf, out_seq);
  if (!tail.has_value()) return;  // decoded bytes may be longer than one buffer
  if (out_seq != seq) __builtin_trap();
  const size_t n = buf.size() - tail->size();
  auto again = Cmd::raw_decode_with_context(ByteSpan(buf).subspan(1, n - 1), out_seq);
  if (!again.has_value() || !(again->first == first->first)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  const ByteSpan in(data, size);
  const std::optional<TempSeq> seq = TempSeq(7);
  datagram_round_trip<Interest>(in, seq);
  datagram_round_trip<Interest>(in, std::nullopt);
  datagram_round_trip<RespInterest>(in, seq);
  datagram_round_trip<RespInterest>(in, std::nullopt);

  if (auto control = PieceControl::raw_decode(in); control.has_value()) {
    std::array<uint8_t, 1 << 16> buf{};
    auto tail = control->first.raw_encode(buf);
    if (tail.has_value()) {
      const size_t n = buf.size() - tail->size();
      auto again = PieceControl::raw_decode(ByteSpan(buf).subspan(1, n - 1));
      if (!again.has_value() || !(again->first == control->first)) __builtin_trap();
    }
  }
  if (auto piece = PieceData::decode_from_raw_data(in); piece.has_value()) {
    if (piece->data.size() + PieceData::kMaxHeaderLen != size) __builtin_trap();
    std::vector<uint8_t> buf(size + 1);
    auto tail = piece->raw_encode(buf);
    if (!tail.has_value() || !tail->empty()) __builtin_trap();
    // An estimate of 0 reads back absent and is written as 0 again: the bytes match exactly.
    if (!std::equal(buf.begin() + 1, buf.end(), data)) __builtin_trap();
  }

  if (auto desc = ChunkCodecDesc::raw_decode(in); desc.has_value()) {
    const ChunkCodecDesc& d = desc->first;
    std::array<uint8_t, 14> buf{};
    auto tail = d.raw_encode(buf);
    if (!tail.has_value()) __builtin_trap();
    auto again = ChunkCodecDesc::raw_decode(ByteSpan(buf).first(buf.size() - tail->size()));
    if (!again.has_value() || !(again->first == d)) __builtin_trap();
    // The rest of the input names the chunk length and the source's description.
    uint32_t len = 0;
    for (size_t i = 0; i < 4 && i < desc->second.size(); ++i) len = len << 8 | desc->second[i];
    vesk_base::ObjectId::Array a{};
    a[0] = vesk_base::ChunkId::kTypeByte;
    for (int i = 0; i < 4; ++i) a[1 + i] = static_cast<uint8_t>(len >> (8 * i));
    const vesk_base::ChunkId chunk(a);
    if (auto filled = d.fill_values(chunk); filled.has_value()) {
      if (d.kind == ChunkCodecDesc::Kind::Stream && !filled->is_filled_stream()) __builtin_trap();
      if (validate_stream_desc(*filled, chunk).has_value() &&
          (*filled->end > piece_count(len) || *filled->start > *filled->end)) {
        __builtin_trap();
      }
    }
    (void)d.support_desc(d);
    (void)ChunkCodecDesc::stream(0, 10, 1416).support_desc(d);
  }
  return 0;
}
