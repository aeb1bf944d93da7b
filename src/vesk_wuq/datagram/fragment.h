// Cutting a datagram into fragments that each fit one UDP payload of a tunnel, and putting
// fragments back together. A fragment set is keyed by (remote device, sending vport,
// sequence); it is assembled only once every index below its count has arrived, and is
// dropped when its fragments disagree on the count or name an index outside it. Not
// thread-safe: the tunnel's fragment-store mutex covers a store.
//
//   size_t est = estimated_size(package, plaintext);            // ≤ 1464 goes whole
//   auto pieces = fragment_payload_size(package, plaintext);    // w bytes per fragment
//   DatagramFragments store("DatagramTunnel{vport:3}", max_bytes, expire_us);
//   if (auto whole = store.add(remote, fragment, now)) deliver(*whole);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_base/objects/named_object_id.h"
#include "vesk_wuq/protocol/v0/datagram.h"

namespace vesk_wuq {

// The largest estimated package that leaves whole.
inline constexpr size_t kDatagramMaxPackage = 1464;
// More fragments than this cannot be described by the one-byte count.
inline constexpr size_t kDatagramMaxFragments = 255;

// The encoded size of `package` as the sender estimates it.
size_t estimated_size(const protocol::Datagram& package, bool plaintext);
// The data bytes of one fragment of `package` (its fields without fragment information), so
// that each fragment estimates at most 1464 bytes.
size_t fragment_payload_size(const protocol::Datagram& package, bool plaintext);

class DatagramFragments {
 public:
  DatagramFragments(std::string_view who, uint64_t max_bytes, uint64_t expire_us);

  // Takes one fragment (a package with fragment information and a sequence) from `remote`;
  // returns the whole datagram once its last fragment arrived.
  std::optional<protocol::Datagram> add(const vesk_base::DeviceId& remote,
                                        const protocol::Datagram& fragment, uint64_t now);
  // Drops the sets whose expiry is earlier than `now`; returns the bytes they held.
  uint64_t expired_clear(uint64_t now);

  uint64_t total_bytes() const { return total_; }
  size_t sets() const { return sets_.size(); }

 private:
  struct Set {
    std::map<uint8_t, protocol::Datagram> fragments;
    uint64_t expire;
    uint8_t count;
    uint64_t bytes = 0;
  };
  void drop_set(std::map<std::string, Set>::iterator it);

  std::string_view who_;
  uint64_t max_bytes_;
  uint64_t expire_us_;
  std::map<std::string, Set> sets_;
  uint64_t total_ = 0;
};

}  // namespace vesk_wuq
