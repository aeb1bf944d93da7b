/*
 * Decodes protobuf records from a bounded byte span, moving one cursor, `pos_`, forward past what
 * it consumes. A caller reads a tag, then hands it to a typed read, which checks the wire type
 * before touching the value, or to `skip`. Nothing rewinds: after a failure the cursor may stand
 * inside a record.
 */
#include "vesk_base/codec/protobuf/wire.h"

#include <fmt/format.h>

#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_base::pb {

namespace {
ZarvyError fail(std::string msg) { return ZarvyError(ZarvyErrorCode::InvalidFormat, std::move(msg)); }

ZarvyError wrong_wire(Tag t, WireType want) {
  return fail(fmt::format("unexpected wire type {} for field {}, expected {}", static_cast<int>(t.wire), t.field,
                          static_cast<int>(want)));
}
}  // namespace

ZarvyResult<uint64_t> Reader::read_varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos_ == buf_.size()) return fail("truncated varint");
    const uint8_t b = buf_[pos_++];
    // The tenth byte lands at bit 63, where one bit is left, so only 0 or 1 fits; a continuation
    // bit is refused here too. For example, 96 01 gives 0x16 + (1 << 7) = 150.
    if (shift == 63 && b > 1) return fail("malformed varint");
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  return fail("malformed varint");
}

// Drops the error text; `v` keeps its old value on failure.
bool Reader::try_varint_slow(uint64_t& v) {
  auto r = read_varint();
  if (!r) return false;
  v = *r;
  return true;
}

ZarvyResult<Tag> Reader::read_tag() {
  VESK_TRY(uint64_t raw, read_varint());
  // A 32-bit tag limits field numbers to 2^29 - 1. Byte 0x0A splits into field 1, wire type 2.
  if (raw > 0xFFFFFFFFull) return fail("invalid tag");
  const uint32_t field = static_cast<uint32_t>(raw >> 3);
  const uint8_t wire = static_cast<uint8_t>(raw & 7);
  if (field == 0) return fail("invalid tag: field number 0");
  if (wire > 5) return fail(fmt::format("invalid wire type {} for field {}", wire, field));
  return Tag{field, static_cast<WireType>(wire)};
}

ZarvyResult<ByteSpan> Reader::read_len() {
  VESK_TRY(uint64_t n, read_varint());
  // Compared with the bytes left, since `pos_ + n` could wrap for a huge `n`.
  if (n > buf_.size() - pos_) return fail("truncated length-delimited field");
  // The result views the reader's input and copies nothing.
  ByteSpan v = buf_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return v;
}

ZarvyResult<uint64_t> Reader::varint(Tag t) {
  if (t.wire != WireType::Varint) return wrong_wire(t, WireType::Varint);
  return read_varint();
}

ZarvyResult<ByteSpan> Reader::bytes(Tag t) {
  if (t.wire != WireType::Len) return wrong_wire(t, WireType::Len);
  return read_len();
}

ZarvyResult<std::string> Reader::string(Tag t) {
  VESK_TRY(ByteSpan v, bytes(t));
  if (!is_valid_utf8(v)) return fail(fmt::format("invalid UTF-8 in string field {}", t.field));
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

ZarvyResult<Reader> Reader::nested(Tag t) {
  VESK_TRY(ByteSpan v, bytes(t));
  if (depth_ + 1 > kMaxDepth) return fail("message nesting too deep");
  return Reader(v, depth_ + 1);
}

ZarvyResult<void> Reader::skip(Tag t) {
  switch (t.wire) {
    case WireType::Varint: {
      VESK_TRY(read_varint());
      return {};
    }
    case WireType::Fixed64:
    case WireType::Fixed32: {
      const size_t n = t.wire == WireType::Fixed64 ? 8 : 4;
      if (buf_.size() - pos_ < n) return fail("truncated fixed-width field");
      pos_ += n;
      return {};
    }
    case WireType::Len: {
      VESK_TRY(read_len());
      return {};
    }
    case WireType::StartGroup:
      return skip_group(t.field, depth_ + 1);
    // `skip_group` consumes the end tags of groups it opened, so one arriving here has no open
    // group.
    case WireType::EndGroup:
      break;
  }
  return fail(fmt::format("unexpected end of group {}", t.field));
}

ZarvyResult<void> Reader::skip_group(uint32_t field, int depth) {
  if (depth > kMaxDepth) return fail("group nesting too deep");
  while (true) {
    if (at_end()) return fail("truncated group");
    VESK_TRY(Tag t, read_tag());
    if (t.wire == WireType::EndGroup) {
      if (t.field != field) return fail(fmt::format("mismatched end of group {}", t.field));
      return {};
    }
    // Recurses directly because `skip` would restart the count at `depth_ + 1` for each inner
    // group, leaving the recursion unbounded.
    if (t.wire == WireType::StartGroup) {
      VESK_TRY(skip_group(t.field, depth + 1));
    } else {
      VESK_TRY(skip(t));
    }
  }
}

}  // namespace vesk_base::pb
