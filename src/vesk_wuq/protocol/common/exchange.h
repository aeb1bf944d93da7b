// Exchange: carries a new box key to a remote device, signed by the sender. It stands first in
// its box, followed by the package it serves; its encrypted key travels in front of the box,
// never inside the package.
//
//   Exchange ex = Exchange::from(syn, found.encrypted_bytes, found.key.mix_key);
//   VESK_TRY(ex.sign(local_signer));
//   ... push ex and syn into a PackageBox, encode it ...
//   bool ok = decoded.verify(local_device_id);   // signature and addressee
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vesk_base/crypto/hash.h"
#include "vesk_base/crypto/signature.h"
#include "vesk_base/crypto/signer.h"
#include "vesk_wuq/protocol/common/context.h"

namespace vesk_wuq::protocol {

struct SynTunnel;
struct SynProxy;
struct SnCall;
struct TcpSynConnection;
struct TcpAckConnection;

struct Exchange {
  TempSeq sequence;                               // "sequence", bit 0
  DeviceId to_device_id;                          // "to_device_id", bit 1
  uint64_t send_time = 0;                         // "send_time", bit 2
  // Plain, bit 3. Absent until sign(): an unsigned Exchange has no wire form, so encoding one
  // fails instead of sending a signature that checks nothing.
  std::optional<vesk_base::Signature> seq_key_sign;
  Device from_device_desc;                        // "device_desc", bit 4
  AesKey mix_key;                                 // "mix_key", bit 5
  // The box key encrypted for the receiver: written in front of the box by the box encoder,
  // filled in from there by the box decoder. Not part of the package.
  Bytes key_encrypted;

  // "Exchange:{sequence:TempSeq(n), to_device_id:.., from_device_desc:<device id>, mix_key:<unsalted
  // mix hash>}": never the key bytes.
  VESK_WUQ_PACKAGE_KIND(Exchange);

  // SHA-256 over sequence, to_device_id, send_time (their codec bytes) and key_encrypted.
  vesk_base::HashValue to_sign() const;
  // Signs the digest as the signer's own first key; on failure the old signature stays.
  ZarvyResult<void> sign(const vesk_base::Signer& signer);
  // True only when the signature checks under from_device_desc's key and the package is
  // addressed to `local`.
  bool verify(const DeviceId& local) const;

  // The Exchange that travels before `p`, taking over its shared values so that `p` leaves
  // them out. Unsigned until sign().
  static Exchange from(const SynTunnel& p, Bytes key_encrypted, const AesKey& mix_key);
  // The packages without a send time of their own are stamped `send_time` (the sender's clock).
  static Exchange from(const SynProxy& p, uint64_t send_time, Bytes key_encrypted, const AesKey& mix_key);
  // Addressed to the call's super node; the call must carry the caller's device object.
  static ZarvyResult<Exchange> from(const SnCall& p, Bytes key_encrypted, const AesKey& mix_key);
  static Exchange from(const TcpSynConnection& p, uint64_t send_time, Bytes key_encrypted, const AesKey& mix_key);
  // The ack names no receiver: `remote` is it.
  static Exchange from(const TcpAckConnection& p, const DeviceId& remote, uint64_t send_time, Bytes key_encrypted,
                       const AesKey& mix_key);
};

}  // namespace vesk_wuq::protocol
