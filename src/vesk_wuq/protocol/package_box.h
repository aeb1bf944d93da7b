// PackageBox: the packages sent to one remote device under one key, and their UDP form:
// [key prefix] mix hash (8) packages, the packages AES-256-CBC encrypted in place. There is no
// header: the receiver tells a box under a key it holds (the 8 bytes name it) from a box that
// opens with a new key (a prefix sealed for its private key, then an Exchange).
//
//   PackageBox box(remote_id, found.key);
//   box.push(exchange).push(syn);
//   VESK_TRY(MutByteSpan rest, encode_udp_box(box, buf, PackageBoxEncodeContext{}));
//   size_t n = buf.size() - rest.size();                              // one datagram
//
//   PackageBoxDecodeContext ctx{keystore, /*in_place=*/true, datagram};
//   VESK_TRY(PackageBox got, decode_udp_box(datagram.first(n), ctx));
//   VESK_TRY(decode_udp_box_into(next.first(m), ctx, got));          // reuses got's storage
//
// Boxes are written straight into the caller's buffer and encrypted there; a received box is
// decrypted in the caller's work buffer (in place in the datagram when allowed), so a box
// under a known key costs one index probe, one AES pass and no copy of its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/protocol/package.h"

namespace vesk_wuq::protocol {

struct PackageBox {
  DeviceId remote;
  MixAesKey key;
  std::vector<DynamicPackage> packages;

  PackageBox(DeviceId r, MixAesKey k) : remote(std::move(r)), key(k) {}

  template <BoxPackage P>
  PackageBox& push(P p) {
    packages.emplace_back(std::move(p));
    return *this;
  }
  PackageBox& append(std::vector<DynamicPackage> more) {
    for (auto& p : more) packages.push_back(std::move(p));
    return *this;
  }
  bool has_exchange() const {
    return !packages.empty() && packages.front().cmd_code() == PackageCmdCode::Exchange;
  }
  friend bool operator==(const PackageBox&, const PackageBox&) = default;
};

struct PackageBoxEncodeContext {
  // Present: every package is encoded against a copy of it (the payload box of a super-node
  // call, whose packages leave out what the call carries).
  const FixedValues* prefilled = nullptr;
  // Stand in for the packages' own values of the names they hold (may be null).
  const FixedValues* fixed_values = nullptr;
  // Packages not encrypted; the first byte of the mix hash gets bit 0x80 (raw tunnel data).
  bool plaintext = false;
  // A leading Exchange is neither prefixed nor written.
  bool ignore_exchange = false;
  // The sender's Unix minute that names the box, read from the sender's clock (`unix_minute`).
  // The interfaces fill it in when absent; encoding without one fails.
  std::optional<uint64_t> minute;
};

struct PackageBoxDecodeContext {
  const Keystore& keystore;
  // The bytes to decrypt already lie at the end of `work_buffer` (the datagram's own buffer).
  bool in_place = false;
  MutByteSpan work_buffer;
  // The sender's address, which the key store's budget of private-key work counts by.
  const vesk_base::IpAddr* source = nullptr;
};

// The Unix minute `clock` reads now.
uint64_t unix_minute(const vesk_base::Clock& clock);

// Writes the box as one datagram at the front of `buf`; returns the rest of `buf`.
ZarvyResult<MutByteSpan> encode_udp_box(const PackageBox& box, MutByteSpan buf, const PackageBoxEncodeContext& ctx);
// Reads a whole datagram. With `prefilled` every package is decoded against it.
ZarvyResult<PackageBox> decode_udp_box(ByteSpan bytes, const PackageBoxDecodeContext& ctx,
                                       const MergeDecode* prefilled = nullptr);
// The same into `box`, whose package list and SessionData payloads keep their storage: a
// receive loop that reuses one box decodes a box under a known key without an allocation.
// On failure `box` is unspecified.
ZarvyResult<void> decode_udp_box_into(ByteSpan bytes, const PackageBoxDecodeContext& ctx, PackageBox& box,
                                      const MergeDecode* prefilled = nullptr);

namespace protocol_internal {
// Packages back to back into `buf`, the first with a First context over `fixed` (or every one
// with an Other context over `prefilled`); returns the bytes written.
ZarvyResult<size_t> encode_packages(const std::vector<DynamicPackage>& packages, size_t first_index,
                                    MutByteSpan buf, const FixedValues* prefilled, const FixedValues* fixed);
// Packages until `plain` is used up. `keep_on_not_support`: a later package refused with
// NotSupport ends the list instead of failing the box.
ZarvyResult<std::vector<DynamicPackage>> decode_packages(ByteSpan plain, const MergeDecode* prefilled,
                                                         bool keep_on_not_support);
// The same into `out`: each package is decoded into the slot of the same index where it can be
// (see DynamicPackage::decode_into), and `out` ends with exactly the packages read.
ZarvyResult<void> decode_packages_into(ByteSpan plain, const MergeDecode* prefilled, bool keep_on_not_support,
                                       std::vector<DynamicPackage>& out);
// Decrypts `region` with `key` into `work` (in place at its end, or copied to its start); the
// plain bytes.
ZarvyResult<ByteSpan> decrypt_region(const AesKey& key, ByteSpan region, MutByteSpan work, bool in_place);
}  // namespace protocol_internal

}  // namespace vesk_wuq::protocol
