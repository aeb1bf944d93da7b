/*
 * Turns a list of packages into one encrypted datagram and back, choosing on receipt between a key
 * the store holds and a key sealed in the datagram's first bytes. Encoding fills the caller's
 * buffer from the front: the key prefix when an Exchange leads, the mix hash, then the packages,
 * encrypted where they lie. Decoding goes through decrypt_region and then the package decoder,
 * working on the caller's buffer. A merge context runs from package to package in both directions,
 * so packages have to be read in the order they were written.
 */
#include "vesk_wuq/protocol/package_box.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "vesk_base/base/log.h"
#include "vesk_base/base/log_limiter.h"

namespace vesk_wuq::protocol {

namespace {
constexpr std::string_view kTarget = "vesk_wuq::protocol::package_box";
}  // namespace

// Both casts drop the fraction, so the name changes only on a full minute: 1,800,000,000 s and
// 1,800,000,059 s both give 30,000,000.
uint64_t unix_minute(const vesk_base::Clock& clock) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch());
  return static_cast<uint64_t>(secs.count()) / 60;
}

namespace protocol_internal {

ZarvyResult<size_t> encode_packages(const std::vector<DynamicPackage>& packages, size_t first_index,
                                    MutByteSpan buf, const FixedValues* prefilled, const FixedValues* fixed) {
  // Also catches an empty list and a box whose sole Exchange is being skipped (index 1 of size 1).
  if (first_index >= packages.size()) {
    return ZarvyError(ZarvyErrorCode::InvalidParam, "a box needs at least one package to write");
  }
  MergeEncode ctx = prefilled ? MergeEncode::prefilled(*prefilled, fixed) : MergeEncode(fixed);
  MutByteSpan rest = buf;
  for (size_t i = first_index; i < packages.size(); ++i) {
    VESK_TRY(rest, packages[i].encode(rest, ctx));
    // From here on a shared field equal to the value last carried may be left out, so this must
    // follow the first encode and not precede it.
    ctx.to_other();
  }
  return buf.size() - rest.size();
}

ZarvyResult<std::vector<DynamicPackage>> decode_packages(ByteSpan plain, const MergeDecode* prefilled,
                                                         bool keep_on_not_support) {
  std::vector<DynamicPackage> out;
  VESK_TRY(decode_packages_into(plain, prefilled, keep_on_not_support, out));
  return out;
}

ZarvyResult<void> decode_packages_into(ByteSpan plain, const MergeDecode* prefilled, bool keep_on_not_support,
                                       std::vector<DynamicPackage>& out) {
  // Worked on as a copy: decoding records values in the context, and the caller's `prefilled` must
  // stay usable for another box.
  MergeDecode ctx = prefilled ? *prefilled : MergeDecode();
  // Handed by reference to each decode, so the version one package states governs the unversioned
  // kinds after it.
  uint8_t box_version = 0;
  size_t n = 0;  // Invariant: out[0..n) hold the packages decoded so far.
  while (!plain.empty()) {
    ZarvyResult<ByteSpan> rest = ByteSpan();
    if (n < out.size()) {
      rest = DynamicPackage::decode_into(plain, ctx, box_version, out[n]);
    } else if (auto d = DynamicPackage::decode(plain, ctx, box_version)) {
      out.push_back(std::move(d->first));
      rest = d->second;
    } else {
      rest = std::move(d).error();
    }
    if (!rest) {
      // With n == 0 there is nothing to keep, so a refused first package still fails the box.
      // After the break, slot n may hold a half-decoded package; the erase below the loop drops
      // it.
      if (keep_on_not_support && n > 0 && rest.error().code() == ZarvyErrorCode::NotSupport) break;
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(std::min(n, out.size())), out.end());
      return std::move(rest).error();
    }
    ++n;
    plain = *rest;
    ctx.to_other();
  }
  // Cuts slots left from a longer previous box: three old packages and one new one leave n = 1 and
  // erase two. An empty `plain` clears the list and succeeds.
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
  return {};
}

ZarvyResult<ByteSpan> decrypt_region(const AesKey& key, ByteSpan region, MutByteSpan work, bool in_place) {
  // Has to come before first() and last() below, which require a size within the buffer.
  if (region.size() > work.size()) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "box is longer than the work buffer");
  }
  MutByteSpan dst;
  if (in_place) {
    dst = work.last(region.size());
  } else {
    dst = work.first(region.size());
    // memmove permits `region` to overlap the work buffer. An empty region is skipped because its
    // data pointer may be null.
    if (!region.empty()) std::memmove(dst.data(), region.data(), region.size());
  }
  // The plain length n is shorter than the region once the padding is gone. The returned span
  // points into `work`, so it lasts no longer than that buffer's contents.
  VESK_TRY(size_t n, key.inplace_decrypt(dst, dst.size()));
  return ByteSpan(dst.first(n));
}

}  // namespace protocol_internal

namespace {
ZarvyResult<void> known_key_packages(ByteSpan region, const MixAesKey& key, const PackageBoxDecodeContext& ctx,
                                     const MergeDecode* prefilled, std::vector<DynamicPackage>& out);
ZarvyResult<PackageBox> first_box(ByteSpan bytes, const PackageBoxDecodeContext& ctx, const MergeDecode* prefilled);
}  // namespace

ZarvyResult<MutByteSpan> encode_udp_box(const PackageBox& box, MutByteSpan buf, const PackageBoxEncodeContext& ctx) {
  if (box.packages.empty()) return ZarvyError(ZarvyErrorCode::InvalidParam, "a box needs at least one package");
  MutByteSpan rest = buf;
  const bool exchange = box.has_exchange();
  if (exchange && !ctx.ignore_exchange) {
    const Bytes& prefix = box.packages.front().as<Exchange>().key_encrypted;
    if (prefix.empty() || rest.size() < prefix.size()) {
      VESK_LOG_ERROR(kTarget, "try encode exchange without public-key");
      return ZarvyError(ZarvyErrorCode::OutOfLimit, "buffer too short for the key prefix");
    }
    std::memcpy(rest.data(), prefix.data(), prefix.size());
    rest = rest.subspan(prefix.size());
  }
  if (!ctx.minute) return ZarvyError(ZarvyErrorCode::InvalidParam, "a box needs its sender's minute");
  VESK_TRY(rest, box.key.mix_key.mix_hash(*ctx.minute).raw_encode(rest, std::nullopt));
  // `rest` already starts after the hash, so index -8 reaches back to the hash's first byte.
  if (ctx.plaintext) rest.data()[-static_cast<ptrdiff_t>(KeyMixHash::kLen)] |= 0x80;
  const size_t first = (exchange && ctx.ignore_exchange) ? 1 : 0;
  VESK_TRY(size_t written, protocol_internal::encode_packages(box.packages, first, rest, ctx.prefilled, ctx.fixed_values));
  if (ctx.plaintext) return rest.subspan(written);
  // Needs room in `rest` beyond `written` for the padding: 32 plain bytes become 48, and 33 also
  // become 48.
  VESK_TRY(size_t n, box.key.enc_key.inplace_encrypt(rest, written));
  return rest.subspan(n);
}

ZarvyResult<PackageBox> decode_udp_box(ByteSpan bytes, const PackageBoxDecodeContext& ctx,
                                       const MergeDecode* prefilled) {
  VESK_TRY(auto hash, KeyMixHash::raw_decode(bytes));
  // The first 8 bytes are looked up before it is known whether they are a hash. In a first box
  // they belong to the sealed key, the lookup is expected to miss, and first_box starts again from
  // the whole datagram.
  if (auto found = ctx.keystore.get_key_by_mix_hash(hash.first, true, true, ctx.source)) {
    PackageBox box(found->peerid, found->key);
    VESK_TRY(known_key_packages(hash.second, found->key, ctx, prefilled, box.packages));
    return box;
  }
  return first_box(bytes, ctx, prefilled);
}

ZarvyResult<void> decode_udp_box_into(ByteSpan bytes, const PackageBoxDecodeContext& ctx, PackageBox& box,
                                      const MergeDecode* prefilled) {
  VESK_TRY(auto hash, KeyMixHash::raw_decode(bytes));
  if (auto found = ctx.keystore.get_key_by_mix_hash(hash.first, true, true, ctx.source)) {
    box.remote = found->peerid;
    box.key = found->key;
    return known_key_packages(hash.second, found->key, ctx, prefilled, box.packages);
  }
  VESK_TRY(PackageBox first, first_box(bytes, ctx, prefilled));
  // Replaces the package list as a whole, so the storage of the reused box is given up on this
  // path.
  box = std::move(first);
  return {};
}

namespace {
// The packages of a box under a key the store holds, after its mix hash.
ZarvyResult<void> known_key_packages(ByteSpan region, const MixAesKey& key, const PackageBoxDecodeContext& ctx,
                                     const MergeDecode* prefilled, std::vector<DynamicPackage>& out) {
  VESK_TRY(ByteSpan plain, protocol_internal::decrypt_region(key.enc_key, region, ctx.work_buffer, ctx.in_place));
  VESK_TRY(protocol_internal::decode_packages_into(plain, prefilled, true, out));
  if (out.empty()) return ZarvyError(ZarvyErrorCode::InvalidData, "box holds no package");
  return {};
}

// A box opening with a key sealed for our private key, then an Exchange.
ZarvyResult<PackageBox> first_box(ByteSpan bytes, const PackageBoxDecodeContext& ctx, const MergeDecode* prefilled) {
  // No key of ours: the box must open with a key sealed for our private key.
  uint8_t enc_key_bytes[AesKey::kLen];
  auto opened = ctx.keystore.open_sealed_key(bytes, MutByteSpan(enc_key_bytes), ctx.source);
  if (!opened) {
    // Anyone can send a box under a key we do not hold: one line a second. A box the store
    // refused for its budget was never tried, and the store says so itself.
    static vesk_base::LogLimiter limiter;
    uint64_t held = 0;
    // The Reject test comes first so that refused boxes do not use up the limiter's one line a
    // second.
    if (opened.error().code() != ZarvyErrorCode::Reject && limiter.allow(std::chrono::steady_clock::now(), held)) {
      VESK_LOG_ERROR(kTarget,
                     "decrypt aeskey err={}. (maybe: 1. local/remote device time is not correct 2. the packet is "
                     "broken 3. the packet not contains Exchange info etc.. ) ({} more not logged)",
                     opened.error().to_string(), held);
    }
    return std::move(opened).error();
  }
  ByteSpan after_prefix = opened->first;
  // The prefix length follows from what open_sealed_key left over; it differs by key type, for
  // example 256 or 33 bytes.
  const ByteSpan prefix = bytes.first(bytes.size() - after_prefix.size());
  VESK_TRY(AesKey enc_key, AesKey::from_bytes(ByteSpan(enc_key_bytes, opened->second)));
  // Read here to step over its 8 bytes; the hash value itself is not used, since the key came from
  // the prefix.
  VESK_TRY(auto mix, KeyMixHash::raw_decode(after_prefix));
  VESK_TRY(ByteSpan plain, protocol_internal::decrypt_region(enc_key, mix.second, ctx.work_buffer, ctx.in_place));
  VESK_TRY(auto packages, protocol_internal::decode_packages(plain, prefilled, true));
  if (packages.empty() || packages.front().cmd_code() != PackageCmdCode::Exchange) {
    return ZarvyError(ZarvyErrorCode::ErrorState, "unkown mix_key");
  }
  Exchange& ex = packages.front().as_mut<Exchange>();
  // The Exchange does not carry its sealed key on the wire, yet its signature covers it, so
  // verify() fails until this is filled in. In place, the prefix is still intact because
  // decryption touches just the region behind it.
  ex.key_encrypted.assign(prefix.begin(), prefix.end());
  VESK_TRY(DeviceId remote, ex.from_device_desc.desc_device_id());
  // The full key has two sources: the encryption half from the sealed prefix, the mix half from
  // inside the Exchange.
  PackageBox box(std::move(remote), MixAesKey{enc_key, ex.mix_key});
  box.packages = std::move(packages);
  return box;
}
}  // namespace

}  // namespace vesk_wuq::protocol
