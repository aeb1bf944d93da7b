// A small Protocol Buffers wire codec for the hand-written body messages: varints, tags,
// length-delimited fields, skipping of unknown fields and groups, with the checks that body
// readers need (wire type per known field, UTF-8 in strings, a nesting limit).
//
//   pb::Writer w(buf);
//   w.bytes_field(1, id.as_slice());
//   w.varint_field(5, 1);
//   if (!w.ok()) ...                                   // the buffer was too small
//
//   pb::Reader r(bytes);
//   while (!r.at_end()) {
//     VESK_TRY(pb::Tag t, r.read_tag());
//     if (t.field == 1) { VESK_TRY(ByteSpan v, r.bytes(t)); ... } else { VESK_TRY(r.skip(t)); }
//   }
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_base::pb {

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

// The nesting of messages and groups a reader follows before it gives up.
inline constexpr int kMaxDepth = 100;

// 1 to 10 bytes, 7 bits a byte; without a loop, since every measure asks it.
constexpr size_t varint_size(uint64_t v) {
  return (static_cast<size_t>(std::bit_width(v | 1)) * 9 + 64) / 64;
}
constexpr size_t tag_size(uint32_t field) { return varint_size(uint64_t{field} << 3); }
constexpr size_t len_field_size(uint32_t field, size_t len) { return tag_size(field) + varint_size(len) + len; }
constexpr size_t varint_field_size(uint32_t field, uint64_t v) { return tag_size(field) + varint_size(v); }

// Writes `v` at `out`, which the caller knows to hold varint_size(v) bytes; returns the end.
inline uint8_t* put_varint(uint8_t* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}

// Writes into a caller-sized buffer; the first write that does not fit stops every later one.
class Writer {
 public:
  explicit Writer(MutByteSpan buf) : buf_(buf) {}

  void varint(uint64_t v) {
    if (v < 0x80 && !failed_ && pos_ < buf_.size()) {
      buf_[pos_++] = static_cast<uint8_t>(v);
      return;
    }
    if (failed_ || buf_.size() - pos_ < varint_size(v)) {
      failed_ = true;
      return;
    }
    pos_ = static_cast<size_t>(put_varint(buf_.data() + pos_, v) - buf_.data());
  }
  void tag(uint32_t field, WireType w) { varint((uint64_t{field} << 3) | static_cast<uint8_t>(w)); }
  void raw(ByteSpan bytes) {
    if (failed_ || buf_.size() - pos_ < bytes.size()) {
      failed_ = true;
      return;
    }
    if (!bytes.empty()) std::memcpy(buf_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }
  void bytes_field(uint32_t field, ByteSpan v) {
    tag(field, WireType::Len);
    varint(v.size());
    raw(v);
  }
  void string_field(uint32_t field, std::string_view s) {
    bytes_field(field, ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  void varint_field(uint32_t field, uint64_t v) {
    tag(field, WireType::Varint);
    varint(v);
  }
  // A nested message: its tag, its size, then what `write` writes.
  template <class M>
  void message_field(uint32_t field, const M& m) {
    tag(field, WireType::Len);
    varint(m.byte_size());
    m.write(*this);
  }

  // The next `n` bytes for a caller to fill, or an empty span (and the writer failed) when
  // they do not fit.
  MutByteSpan reserve(size_t n) {
    if (failed_ || buf_.size() - pos_ < n) {
      failed_ = true;
      return {};
    }
    MutByteSpan out = buf_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  bool ok() const { return !failed_; }
  size_t written() const { return pos_; }
  MutByteSpan rest() const { return buf_.subspan(pos_); }

 private:
  MutByteSpan buf_;
  size_t pos_ = 0;
  bool failed_ = false;
};

struct Tag {
  uint32_t field = 0;
  WireType wire = WireType::Varint;
};

// Reads one message from exactly its bytes. Every failure is InvalidFormat with a short text.
class Reader {
 public:
  explicit Reader(ByteSpan buf, int depth = 0) : buf_(buf), depth_(depth) {}

  bool at_end() const { return pos_ == buf_.size(); }
  size_t pos() const { return pos_; }
  ByteSpan span(size_t from, size_t to) const { return buf_.subspan(from, to - from); }

  ZarvyResult<Tag> read_tag();
  ZarvyResult<uint64_t> read_varint();

  // The value of a field of a known type; a record with another wire type fails.
  ZarvyResult<uint64_t> varint(Tag t);
  ZarvyResult<ByteSpan> bytes(Tag t);
  ZarvyResult<std::string> string(Tag t);
  // A nested message's bytes with a reader one level deeper; fails beyond kMaxDepth.
  ZarvyResult<Reader> nested(Tag t);

  // Skips the value of a field this message does not know (a group with all it holds).
  ZarvyResult<void> skip(Tag t);

  // The same reads without an error value, for a decoder that hands any refused input to a
  // reporting path: each gives false exactly where its twin above fails.
  bool try_tag(Tag& t) {
    uint64_t raw = 0;
    if (!try_varint(raw) || raw > 0xFFFFFFFFull) return false;
    t.field = static_cast<uint32_t>(raw >> 3);
    const auto wire = static_cast<uint8_t>(raw & 7);
    t.wire = static_cast<WireType>(wire);
    return t.field != 0 && wire <= 5;
  }
  bool try_varint(uint64_t& v) {
    if (pos_ < buf_.size() && buf_[pos_] < 0x80) {
      v = buf_[pos_++];
      return true;
    }
    return try_varint_slow(v);
  }
  bool try_varint(Tag t, uint64_t& v) { return t.wire == WireType::Varint && try_varint(v); }
  bool try_bytes(Tag t, ByteSpan& v) {
    uint64_t n = 0;
    if (t.wire != WireType::Len || !try_varint(n) || n > buf_.size() - pos_) return false;
    v = buf_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // The text of a string field, checked for UTF-8.
  bool try_string(Tag t, std::string_view& v) {
    ByteSpan b;
    if (!try_bytes(t, b) || !is_valid_utf8(b)) return false;
    v = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }

 private:
  bool try_varint_slow(uint64_t& v);
  ZarvyResult<ByteSpan> read_len();
  ZarvyResult<void> skip_group(uint32_t field, int depth);

  ByteSpan buf_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Merges every field of `r` into a message: `on_field(tag, reader)` gives true for a field it
// read, false for one it does not know, whose whole record is then kept in `unknown`.
template <class F>
ZarvyResult<void> merge_fields(Reader& r, Bytes& unknown, F&& on_field) {
  while (!r.at_end()) {
    const size_t start = r.pos();
    VESK_TRY(Tag t, r.read_tag());
    VESK_TRY(bool known, on_field(t, r));
    if (!known) {
      VESK_TRY(r.skip(t));
      ByteSpan rec = r.span(start, r.pos());
      unknown.insert(unknown.end(), rec.begin(), rec.end());
    }
  }
  return {};
}

// A message whose one known field is `bytes data = 1` (the Tx and Contract bodies): unknown
// fields are kept and written back after it.
struct DataBytesMessage {
  Bytes data;  // 1
  Bytes unknown_fields;
  size_t byte_size() const {
    return (data.empty() ? 0 : len_field_size(1, data.size())) + unknown_fields.size();
  }
  void write(Writer& w) const {
    if (!data.empty()) w.bytes_field(1, data);
    w.raw(unknown_fields);
  }
  ZarvyResult<void> merge(Reader& r) {
    return merge_fields(r, unknown_fields, [this](Tag t, Reader& in) -> ZarvyResult<bool> {
      if (t.field != 1) return false;
      VESK_TRY(ByteSpan v, in.bytes(t));
      data.assign(v.begin(), v.end());
      return true;
    });
  }
};

}  // namespace vesk_base::pb
