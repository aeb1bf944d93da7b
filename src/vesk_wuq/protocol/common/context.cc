/*
 * Implements the non-template parts of writing and reading a package frame. The writer reserves
 * the flag word, gathers bits as fields are added and stores the word in finish(); without that
 * call a reader would see every bit clear. The reader takes the flag word first and then consumes
 * fields from the front, so fields must be read in the order they were written.
 */
#include "vesk_wuq/protocol/common/context.h"

#include <cstring>
#include <string>

namespace vesk_wuq::protocol {

ZarvyError no_merged(std::string_view name) {
  return ZarvyError(ZarvyErrorCode::InvalidData, "field " + std::string(name) + " no merged");
}

ZarvyResult<PackageWriter> PackageWriter::begin(MutByteSpan buf, PackageCmdCode cmd, MergeEncode& ctx) {
  uint8_t* start = buf.data();
  VESK_TRY(MutByteSpan rest, vesk_base::raw_encode(static_cast<uint8_t>(cmd), buf));
  // Holds the place of the flag word at offsets 1 and 2, which finish() overwrites.
  VESK_TRY(rest, vesk_base::raw_encode(uint16_t{0}, rest));
  return PackageWriter(start, rest, ctx);
}

ZarvyResult<void> PackageWriter::tail(ByteSpan bytes, uint16_t bit) {
  if (rest_.size() < bytes.size()) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for TailedOwnedData");
  }
  // An empty span may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (!bytes.empty()) std::memcpy(rest_.data(), bytes.data(), bytes.size());
  rest_ = rest_.subspan(bytes.size());
  flags_ |= bit;
  return {};
}

ZarvyResult<void> PackageWriter::check_encode_device(SharedName n, const Device& own, uint16_t bit) {
  const Device* d = &own;
  if (const FixedValues* f = ctx_.fixed()) {
    if (const Device* fixed = f->get<Device>(n)) d = fixed;
  }
  // Devices are matched by id, not by their full contents. If the id cannot be computed, the merge
  // context is asked with no id instead of the write failing.
  auto id = d->desc_device_id();
  std::optional<DeviceId> known;
  if (id) known = *id;
  if (ctx_.check_device(n, known)) return {};
  return encode(*d, bit);
}

ZarvyResult<void> PackageWriter::check_option_encode_device(SharedName n, const std::optional<Device>& own,
                                                            uint16_t bit) {
  if (!own) return {};
  return check_encode_device(n, *own, bit);
}

ZarvyResult<void> PackageWriter::check_option_encode_id(SharedName n, const std::optional<DeviceId>& own,
                                                        uint16_t bit) {
  if (!own) return {};
  return check_encode(n, *own, bit);
}

MutByteSpan PackageWriter::finish() {
  // High byte first: flags 0x0123 are stored as 0x01, then 0x23.
  start_[1] = static_cast<uint8_t>(flags_ >> 8);
  start_[2] = static_cast<uint8_t>(flags_);
  return rest_;
}

ZarvyResult<PackageReader> PackageReader::begin(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto f, vesk_base::raw_decode<uint16_t>(buf));
  return PackageReader(f.second, f.first, ctx);
}

ZarvyResult<Bytes> PackageReader::tail(std::string_view name, uint16_t bit) {
  Bytes out;
  VESK_TRY(tail_into(name, bit, out));
  return out;
}

ZarvyResult<void> PackageReader::tail_into(std::string_view name, uint16_t bit, Bytes& out) {
  // A refused read returns before `out` is touched, so its old contents remain.
  if (bit != kAlways && !has(bit)) return no_merged(name);
  out.assign(rest_.begin(), rest_.end());
  // Leaves nothing unread, so a tail has to be the last field taken.
  rest_ = rest_.subspan(rest_.size());
  return {};
}

}  // namespace vesk_wuq::protocol
