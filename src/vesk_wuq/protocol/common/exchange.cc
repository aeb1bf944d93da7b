/*
 * Builds, signs, writes and checks the package that introduces a new box key. A from() overload
 * copies the addressing values of the package it precedes, sign() fills in the signature over
 * them, and only then will encode() write it. On the receiving side decode() restores the fields,
 * and verify() recomputes the same digest. The encrypted key is part of that digest but not of the
 * package, so it must be in place before both sign() and verify().
 */
#include "vesk_wuq/protocol/common/exchange.h"

#include <fmt/format.h>

#include "vesk_base/base/time.h"
#include "vesk_base/crypto/sha2.h"
#include "vesk_wuq/protocol/common/proxy.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/protocol/common/tunnel.h"
#include "vesk_wuq/protocol/v0/tcp.h"

namespace vesk_wuq::protocol {

ZarvyResult<MutByteSpan> Exchange::encode(MutByteSpan buf, MergeEncode& ctx) const {
  // Tested before anything is written, so a refused call leaves the buffer as it was.
  if (!seq_key_sign) {
    return ZarvyError(ZarvyErrorCode::ErrorState, "Exchange must be signed before it is encoded");
  }
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  // The field order and bits here must match decode() exactly, since the fields carry no names on
  // the wire.
  VESK_TRY(w.check_encode(SharedName::Sequence, sequence, 0x0001));
  VESK_TRY(w.check_encode(SharedName::ToDeviceId, to_device_id, 0x0002));
  VESK_TRY(w.check_encode(SharedName::SendTime, send_time, 0x0004));
  // Written as a plain field, so it is never left out in favour of a value in the merge context.
  VESK_TRY(w.encode(*seq_key_sign, 0x0008));
  VESK_TRY(w.check_encode_device(SharedName::DeviceDesc, from_device_desc, 0x0010));
  VESK_TRY(w.check_encode(SharedName::MixKey, mix_key, 0x0020));
  return w.finish();
}

DecodeResult<Exchange> Exchange::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto seq, r.check_decode<TempSeq>(SharedName::Sequence, 0x0001));
  VESK_TRY(auto to, r.check_decode<DeviceId>(SharedName::ToDeviceId, 0x0002));
  VESK_TRY(auto time, r.check_decode<uint64_t>(SharedName::SendTime, 0x0004));
  VESK_TRY(auto sig, r.decode<vesk_base::Signature>("Exchange.seq_key_sign", 0x0008));
  VESK_TRY(auto dev, r.check_decode<Device>(SharedName::DeviceDesc, 0x0010));
  VESK_TRY(auto key, r.check_decode<AesKey>(SharedName::MixKey, 0x0020));
  // The trailing empty braces are key_encrypted. Until the box decoder fills it in, to_sign()
  // hashes an empty key and gives a different digest from the sender's.
  return std::pair{Exchange{seq, std::move(to), time, std::move(sig), std::move(dev), key, {}}, r.rest()};
}

std::string Exchange::to_string() const {
  return fmt::format("Exchange:{{sequence:{}, to_device_id:{}, from_device_desc:{}, mix_key:{}}}",
                     sequence.to_string(), to_device_id.to_string(), device_id_text(from_device_desc),
                     mix_key.mix_hash().to_string());
}

vesk_base::HashValue Exchange::to_sign() const {
  // 4 bytes of sequence, 32 of device id and 8 of send time, 44 in all. The size must follow any
  // change to these fields, because the whole array is hashed.
  uint8_t head[4 + 32 + 8];
  MutByteSpan rest(head);
  // Fixed-size fields into a buffer of their exact size cannot fail.
  rest = *sequence.raw_encode(rest);
  rest = *to_device_id.raw_encode(rest, std::nullopt);
  rest = *vesk_base::raw_encode(send_time, rest);
  vesk_base::Sha256 sha;
  sha.input(head);
  // The only part of variable length comes last, after a head of fixed size, so no length prefix
  // is needed to mark where it starts.
  sha.input(key_encrypted);
  return vesk_base::HashValue(std::move(sha).fixed_result());
}

ZarvyResult<void> Exchange::sign(const vesk_base::Signer& signer) {
  // The digest is taken from the current fields, so changing the sequence, receiver, send time or
  // encrypted key afterwards calls for signing again.
  const vesk_base::HashValue digest = to_sign();
  VESK_TRY(auto sig, signer.sign(digest.as_slice(), vesk_base::SignatureSource::ref_index(0)));
  seq_key_sign = std::move(sig);
  return {};
}

bool Exchange::verify(const DeviceId& local) const {
  if (!seq_key_sign) return false;
  const vesk_base::HashValue digest = to_sign();
  // The key comes from the device object inside the package, so a true result ties the signature
  // to that object. Whether that device is one the caller wants to deal with is a separate
  // question.
  if (!from_device_desc.desc.public_key.verify(digest.as_slice(), *seq_key_sign)) return false;
  return to_device_id == local;
}

// The send time is taken from the SynTunnel itself, so both packages carry the same value.
Exchange Exchange::from(const SynTunnel& p, Bytes key_encrypted, const AesKey& mix_key) {
  return Exchange{p.sequence, p.to_device_id, p.send_time, std::nullopt, p.from_device_desc, mix_key,
                  std::move(key_encrypted)};
}

Exchange Exchange::from(const SynProxy& p, uint64_t send_time, Bytes key_encrypted, const AesKey& mix_key) {
  return Exchange{p.seq,   p.to_peer_id, send_time, std::nullopt, p.from_peer_info,
                  mix_key, std::move(key_encrypted)};
}

ZarvyResult<Exchange> Exchange::from(const SnCall& p, Bytes key_encrypted, const AesKey& mix_key) {
  // The caller's device object is optional in an SnCall but required here, as it supplies the key
  // that verify() uses.
  if (!p.peer_info) {
    return ZarvyError(ZarvyErrorCode::InvalidParam, "an Exchange for an SnCall needs the caller's device object");
  }
  return Exchange{p.seq, p.sn_peer_id, p.send_time, std::nullopt, *p.peer_info, mix_key, std::move(key_encrypted)};
}

Exchange Exchange::from(const TcpSynConnection& p, uint64_t send_time, Bytes key_encrypted, const AesKey& mix_key) {
  return Exchange{p.sequence, p.to_device_id, send_time, std::nullopt, p.from_device_desc,
                  mix_key,    std::move(key_encrypted)};
}

// The sender of an ack is the device the connection was opened to, so to_device_desc becomes
// from_device_desc here.
Exchange Exchange::from(const TcpAckConnection& p, const DeviceId& remote, uint64_t send_time, Bytes key_encrypted,
                        const AesKey& mix_key) {
  return Exchange{p.sequence, remote, send_time, std::nullopt, p.to_device_desc, mix_key,
                  std::move(key_encrypted)};
}

}  // namespace vesk_wuq::protocol
