// The key store: the AES keys the local device shares with remote devices. It answers which
// key to use towards a device (making one, with its encrypted form, when there is none), which
// key a received 8-byte mix hash names, and whether the remote has confirmed a key made here.
// Every box is named on the wire by the mix hash of its key for the sender's current minute;
// the store indexes each key for the minutes within 15 of now, so clocks may differ by that.
//
//   Keystore store(private_key, local_device, signer, KeystoreConfig{});
//   VESK_TRY(FoundKey k, store.create_key(remote_device, true));   // Unconfirmed: send an Exchange
//   std::optional<FoundKey> f = store.get_key_by_mix_hash(hash, true, true);
//
// One checked lock guards the whole store; every operation holds it from start to end and
// calls nothing but the store's own code and the cryptographic primitives meanwhile. A key is
// shown in logs by its unsalted mix hash, which is never a lookup name on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vesk_base/base/clock.h"
#include "vesk_base/base/ip_addr.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/signer.h"
#include "vesk_base/objects/device.h"
#include "vesk_wuq/types/types.h"

namespace vesk_wuq {

using vesk_base::Device;
using vesk_base::DeviceId;
using vesk_base::KeyMixHash;

struct KeystoreConfig {
  // A key unused for this long expires.
  std::chrono::seconds active_time{300};
  // Keys kept in the use lists; eviction runs at capacity * 5 / 4, the purge of outdated index
  // entries at capacity * 40.
  uint32_t capacity = 10000;
  // Private-key openings of keys sealed by devices the store holds no key for (anyone can ask
  // for one with a datagram), at most this many a second; past it such boxes are dropped.
  uint32_t stranger_opens_per_second = 256;
  // Of those, at most this many a second for one source address (an IPv6 one counted by its
  // /64), so one host cannot take the whole budget while others keep a share.
  uint32_t stranger_opens_per_source = 64;
};

// Where a key came from and whether the remote has used it.
struct EncryptedKey {
  enum class State : uint8_t { None, Confirmed, Unconfirmed };
  State state = State::None;
  // The box key prefix: enc_key encrypted for the remote (empty for None).
  Bytes bytes;

  static EncryptedKey none() { return {}; }
  static EncryptedKey unconfirmed(Bytes b) { return {State::Unconfirmed, std::move(b)}; }
  static EncryptedKey confirmed(Bytes b) { return {State::Confirmed, std::move(b)}; }
  bool is_unconfirmed() const { return state == State::Unconfirmed; }
  friend bool operator==(const EncryptedKey&, const EncryptedKey&) = default;
};

// What a lookup hands out: a copy.
struct FoundKey {
  MixAesKey key;
  EncryptedKey encrypted;
  DeviceId peerid;
};

class Keystore {
 public:
  // `clock` gives the wall time the store reads (tests move it); it outlives the store.
  Keystore(vesk_base::PrivateKey private_key, Device local_device, std::shared_ptr<const vesk_base::Signer> signer,
           KeystoreConfig config, const vesk_base::Clock& clock = vesk_base::real_clock());

  const vesk_base::PrivateKey& private_key() const;
  const Device& local_device() const;
  const vesk_base::Signer& signer() const;
  // The clock the store reads: its owner's, which names the boxes sent under its keys.
  const vesk_base::Clock& clock() const;

  // The private key's decrypt_aeskey, remembering the last keys opened: a remote's first box
  // comes more than once under one sealed key (a call's payload and then the greeting, a
  // greeting resent when its answer was lost), and the same sealed bytes always open to the same
  // key, so only the first costs a private operation. Failures are not remembered. Every
  // try that is not a key seen lately takes from the budget of the config (counted for
  // `source`, when known); past it the try fails Reject without touching the key, one line a
  // second saying how many were dropped. A source that a live tunnel's box came from within the
  // active time is no stranger: its tries take only from its own share a second, never from
  // the whole that unknown devices spend.
  ZarvyResult<std::pair<ByteSpan, size_t>> open_sealed_key(ByteSpan input, MutByteSpan out,
                                                           const vesk_base::IpAddr* source = nullptr) const;

  // The key towards `remote`, if one is held and unexpired (never confirms it).
  std::optional<FoundKey> get_key_by_remote(const DeviceId& remote, bool update_expire) const;
  // The key towards the device of `remote_device`; when none is held a new one is made, stored
  // Unconfirmed and returned with its encrypted bytes. Fails when the key cannot be encrypted
  // for the device (nothing is stored then).
  ZarvyResult<FoundKey> create_key(const Device& remote_device, bool update_expire) const;
  // The key a received mix hash names; `confirmed` turns an Unconfirmed key Confirmed. With
  // `confirmed`, the box's `source` (when given) is remembered as a live tunnel's once a box
  // came under the key after it was stored.
  std::optional<FoundKey> get_key_by_mix_hash(const KeyMixHash& hash, bool update_expire, bool confirmed,
                                              const vesk_base::IpAddr* source = nullptr) const;
  // Stores a key a remote introduced with a verified Exchange; the same key again only
  // refreshes it.
  void add_key(const MixAesKey& key, const DeviceId& remote) const;
  // Forgets every confirmation towards `remote` and drops the keys received from it.
  void reset_peer(const DeviceId& remote) const;
  // Whether a key towards `remote` is a live tunnel's: a box came under it after it was stored,
  // within its active time. Changes nothing.
  bool live_remote(const DeviceId& remote) const;

  // For tests and diagnostics: the number of index entries and of keys in the use lists.
  size_t index_len() const;
  size_t use_len() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace vesk_wuq
