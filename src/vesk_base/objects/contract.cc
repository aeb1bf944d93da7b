/*
 * Encodes and decodes the contents of the contract and proof-of-service objects. The descriptions
 * are written by hand as a variable-size kind code followed by length-prefixed data, each step
 * passing the remaining span to the next. The contract's body instead goes through a Protocol
 * Buffers message and the two try_from conversions, while the proof's body is read as the same
 * length-prefixed data. Measuring must follow the same order and widths as encoding, so a change
 * to one needs a change to the other.
 */
#include "vesk_base/objects/contract.h"

#include <cstring>

#include <fmt/format.h>

#include "vesk_base/codec/protobuf/protobuf_helper.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(ContractType);
VESK_INSTANTIATE_OBJECT_TYPE(ProofOfServiceType);

namespace {
using Codec = ProtobufCodecHelper<ContractBodyContent, standard_objects::ContractBodyContent>;

// The line is a parameter so that the message names the decoder that refused the code, not this
// helper.
ZarvyError not_support(int line) {
  return ZarvyError(ZarvyErrorCode::NotSupport, fmt::format("file:{} line:{} NotSupport", __FILE__, line));
}

ZarvyResult<MutByteSpan> encode_data(const Bytes& data, MutByteSpan buf, Purpose p) {
  VESK_TRY(MutByteSpan rest, USize(data.size()).raw_encode(buf, p));
  // The room for the data is measured after the length prefix is written, so on this failure the
  // prefix is already in the buffer.
  if (rest.size() < data.size()) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit,
                      fmt::format("not enough buffer for data, except={}, got={}", data.size(), rest.size()));
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!data.empty()) std::memcpy(rest.data(), data.data(), data.size());
  return rest.subspan(data.size());
}

DecodeResult<Bytes> decode_data(ByteSpan buf) {
  VESK_TRY(auto len, USize::raw_decode(buf));
  const size_t n = len.first.value();
  // The length comes from the input, so it is compared with what is left before the copy is
  // allocated. A prefix of 10 followed by 4 bytes fails here with except=10, got=4; a prefix of 0
  // gives empty data.
  if (n > len.second.size()) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit,
                      fmt::format("not enough buffer for data, except={}, got={}", n, len.second.size()));
  }
  return std::pair<Bytes, ByteSpan>(Bytes(len.second.begin(), len.second.begin() + static_cast<ptrdiff_t>(n)),
                                    len.second.subspan(n));
}

// A kind code as a variable-size integer, accepted up to `max`.
DecodeResult<uint8_t> decode_kind(ByteSpan buf, size_t max, int line) {
  VESK_TRY(auto k, USize::raw_decode(buf));
  // Compared at full width, before the cast to a byte; cut first, a code of 256 would become 0 and
  // be accepted.
  if (k.first.value() > max) return not_support(line);
  return std::pair<uint8_t, ByteSpan>(static_cast<uint8_t>(k.first.value()), k.second);
}
}  // namespace

// The width of the length prefix depends on the size itself, so it is computed rather than fixed;
// encode_data writes the same two parts.
ZarvyResult<size_t> ContractData::raw_measure(Purpose) const { return VarSizeHelper::width(data.size()) + data.size(); }
ZarvyResult<MutByteSpan> ContractData::raw_encode(MutByteSpan buf, Purpose p) const { return encode_data(data, buf, p); }
DecodeResult<ContractData> ContractData::raw_decode(ByteSpan buf) {
  VESK_TRY(auto d, decode_data(buf));
  return std::pair<ContractData, ByteSpan>(ContractData{std::move(d.first)}, d.second);
}
ZarvyResult<size_t> ProofData::raw_measure(Purpose) const { return VarSizeHelper::width(data.size()) + data.size(); }
ZarvyResult<MutByteSpan> ProofData::raw_encode(MutByteSpan buf, Purpose p) const { return encode_data(data, buf, p); }
DecodeResult<ProofData> ProofData::raw_decode(ByteSpan buf) {
  VESK_TRY(auto d, decode_data(buf));
  return std::pair<ProofData, ByteSpan>(ProofData{std::move(d.first)}, d.second);
}

ZarvyResult<size_t> ContractDescContent::raw_measure(Purpose p) const {
  VESK_TRY(size_t n, data.raw_measure(p));
  // The kind code is counted at its variable width, as raw_encode writes it, and the data's
  // measure already includes its own prefix.
  return VarSizeHelper::width(static_cast<size_t>(contract_type)) + n;
}
ZarvyResult<MutByteSpan> ContractDescContent::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(MutByteSpan rest, USize(static_cast<size_t>(contract_type)).raw_encode(buf, p));
  return data.raw_encode(rest, p);
}
DecodeResult<ContractDescContent> ContractDescContent::raw_decode(ByteSpan buf) {
  // Codes 0 and 1 are accepted; a higher one gives NotSupport before the data is looked at.
  VESK_TRY(auto k, decode_kind(buf, 1, __LINE__));
  VESK_TRY(auto d, ContractData::raw_decode(k.second));
  return std::pair<ContractDescContent, ByteSpan>(
      ContractDescContent{static_cast<ContractTypeCode>(k.first), std::move(d.first)}, d.second);
}

ZarvyResult<size_t> ProofOfServiceDescContent::raw_measure(Purpose p) const {
  VESK_TRY(size_t n, data.raw_measure(p));
  return VarSizeHelper::width(static_cast<size_t>(proof_type)) + n;
}
ZarvyResult<MutByteSpan> ProofOfServiceDescContent::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(MutByteSpan rest, USize(static_cast<size_t>(proof_type)).raw_encode(buf, p));
  return data.raw_encode(rest, p);
}
DecodeResult<ProofOfServiceDescContent> ProofOfServiceDescContent::raw_decode(ByteSpan buf) {
  // Here the highest accepted code is 2, one more than for a contract. The limit has to grow along
  // with ProofTypeCode, or a new kind could be written but not read back.
  VESK_TRY(auto k, decode_kind(buf, 2, __LINE__));
  VESK_TRY(auto d, ProofData::raw_decode(k.second));
  return std::pair<ProofOfServiceDescContent, ByteSpan>(
      ProofOfServiceDescContent{static_cast<ProofTypeCode>(k.first), std::move(d.first)}, d.second);
}

DecodeResult<ProofOfServiceBodyContent> ProofOfServiceBodyContent::raw_decode(ByteSpan buf) {
  // No kind code comes first here, unlike in the description: the body is the length-prefixed data
  // alone.
  VESK_TRY(auto d, ProofData::raw_decode(buf));
  return std::pair<ProofOfServiceBodyContent, ByteSpan>(ProofOfServiceBodyContent{std::move(d.first)}, d.second);
}

namespace standard_objects {
ZarvyResult<ContractBodyContent> ContractBodyContent::try_from(const ::vesk_base::ContractBodyContent& c) {
  ContractBodyContent m;
  // The source is const, so the bytes are copied into the message; encoding leaves the object as
  // it was.
  m.data = c.data.data;
  return m;
}
}  // namespace standard_objects

ZarvyResult<size_t> ContractBodyContent::raw_measure(Purpose) const { return Codec::raw_measure(*this); }
ZarvyResult<MutByteSpan> ContractBodyContent::raw_encode(MutByteSpan buf, Purpose) const {
  return Codec::raw_encode(*this, buf);
}
DecodeResult<ContractBodyContent> ContractBodyContent::raw_decode(ByteSpan buf) { return Codec::raw_decode(buf); }
ZarvyResult<ContractBodyContent> ContractBodyContent::try_from(standard_objects::ContractBodyContent&& m) {
  // The decoded message is an rvalue that is given up here, so its buffer is moved rather than
  // copied.
  return ContractBodyContent{ContractData{std::move(m.data)}};
}

}  // namespace vesk_base
