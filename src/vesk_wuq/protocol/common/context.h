// The frame every package shares: the command byte, a 16-bit big-endian flag word, then the
// kind's fields, each announced by one flag bit. A package is written once, straight into the
// caller's buffer, with no measuring pass: the flag word is filled in by finish().
//
//   VESK_TRY(auto w, PackageWriter::begin(buf, PackageCmdCode::AckAckTunnel, ctx));
//   VESK_TRY(w.check_encode(SharedName::Seq, seq, 0x0001));
//   MutByteSpan rest = w.finish();
//
//   VESK_TRY(auto r, PackageReader::begin(after_cmd, ctx));
//   VESK_TRY(TempSeq seq, r.check_decode<TempSeq>(SharedName::Seq, 0x0001));
//
// Plain fields require their bit ("field AckTunnel.mtu no merged" when it is clear); optional
// fields have no presence byte, the bit alone marks them; shared fields go through the box's
// merge context. Bits a kind does not use are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_wuq/protocol/common/cmd_code.h"
#include "vesk_wuq/protocol/common/merge_context.h"

namespace vesk_wuq::protocol {

// InvalidData "field <name> no merged": a required field whose bit is clear.
[[gnu::cold]] ZarvyError no_merged(std::string_view name);

class PackageWriter {
 public:
  // Writes the command byte and a zero flag word; a short buffer fails OutOfLimit.
  static ZarvyResult<PackageWriter> begin(MutByteSpan buf, PackageCmdCode cmd, MergeEncode& ctx);

  // A field that always stands and takes no bit (a versioned kind's header, SessionData's
  // positions).
  template <class T>
  ZarvyResult<void> write(const T& v) {
    VESK_TRY(rest_, vesk_base::raw_encode(v, rest_));
    return {};
  }
  // A plain field: its bit set, its bytes written.
  template <class T>
  ZarvyResult<void> encode(const T& v, uint16_t bit) {
    flags_ |= bit;
    return write(v);
  }
  // An optional field: written with its bit when present, nothing otherwise.
  template <class T>
  ZarvyResult<void> option_encode(const std::optional<T>& v, uint16_t bit) {
    if (!v) return {};
    return encode(*v, bit);
  }
  // A tailed payload: the bytes as they are, no length; the package ends with them.
  ZarvyResult<void> tail(ByteSpan bytes, uint16_t bit);
  // A shared field: a fixed value of the name replaces the package's own; left out (bit clear)
  // when the merge context holds an equal value, else written and recorded.
  template <class V>
  ZarvyResult<void> check_encode(SharedName n, const V& own, uint16_t bit) {
    const V* v = &own;
    if (const FixedValues* f = ctx_.fixed()) {
      if (const V* fixed = f->get<V>(n)) v = fixed;
    }
    if (ctx_.check_name(n, *v)) return {};
    return encode(*v, bit);
  }
  ZarvyResult<void> check_encode_device(SharedName n, const Device& own, uint16_t bit);
  // Absent: nothing written, nothing recorded, whatever the fixed values hold.
  ZarvyResult<void> check_option_encode_device(SharedName n, const std::optional<Device>& own, uint16_t bit);
  ZarvyResult<void> check_option_encode_id(SharedName n, const std::optional<DeviceId>& own, uint16_t bit);

  // Bits that stand for values with no bytes of their own (SnCall's flag, SessionData's flags).
  void set_bits(uint16_t bits) { flags_ |= bits; }
  uint16_t flags() const { return flags_; }

  // Stores the flag word; returns the buffer after the package.
  MutByteSpan finish();

 private:
  PackageWriter(uint8_t* start, MutByteSpan rest, MergeEncode& ctx) : start_(start), rest_(rest), ctx_(ctx) {}
  uint8_t* start_;
  MutByteSpan rest_;
  uint16_t flags_ = 0;
  MergeEncode& ctx_;
};

class PackageReader {
 public:
  // The bit of a field that always stands.
  static constexpr uint16_t kAlways = 0xFFFF;

  // Reads the flag word from the bytes after the command byte.
  static ZarvyResult<PackageReader> begin(ByteSpan buf, MergeDecode& ctx);

  uint16_t flags() const { return flags_; }
  ByteSpan rest() const { return rest_; }
  bool has(uint16_t bit) const { return (flags_ & bit) != 0; }

  // A plain field: read when its bit is set (or is kAlways), else "field <name> no merged".
  template <class T>
  ZarvyResult<T> decode(std::string_view name, uint16_t bit) {
    if (bit != kAlways && !has(bit)) return no_merged(name);
    return read<T>();
  }
  template <class T>
  ZarvyResult<std::optional<T>> option_decode(uint16_t bit) {
    if (!has(bit)) return std::optional<T>();
    VESK_TRY(T v, read<T>());
    return ZarvyResult<std::optional<T>>(std::in_place, std::move(v));
  }
  // Every byte left.
  ZarvyResult<Bytes> tail(std::string_view name, uint16_t bit);
  // Every byte left, into `out`, whose storage is reused.
  ZarvyResult<void> tail_into(std::string_view name, uint16_t bit, Bytes& out);
  // A shared field: read and recorded when its bit is set, else taken from the context.
  template <class V>
  ZarvyResult<V> check_decode(SharedName n, uint16_t bit) {
    if (has(bit)) {
      VESK_TRY(V v, read<V>());
      ctx_.set(n, v);
      return v;
    }
    if (const V* v = ctx_.find<V>(n)) return *v;
    return no_merged(to_string(n));
  }
  // An optional shared field: never fails for a missing value.
  template <class V>
  ZarvyResult<std::optional<V>> check_option_decode(SharedName n, uint16_t bit) {
    if (has(bit)) {
      VESK_TRY(V v, read<V>());
      ctx_.set(n, v);
      return std::optional<V>(std::move(v));
    }
    if (const V* v = ctx_.find<V>(n)) return std::optional<V>(*v);
    return std::optional<V>();
  }

 private:
  PackageReader(ByteSpan rest, uint16_t flags, MergeDecode& ctx) : rest_(rest), flags_(flags), ctx_(ctx) {}
  template <class T>
  ZarvyResult<T> read() {
    VESK_TRY(auto d, vesk_base::raw_decode<T>(rest_));
    rest_ = d.second;
    // In place: a value of a type the result also takes as an error (an error code) stays a value.
    return ZarvyResult<T>(std::in_place, std::move(d.first));
  }
  ByteSpan rest_;
  uint16_t flags_;
  MergeDecode& ctx_;
};

}  // namespace vesk_wuq::protocol

// The members every package kind declares: its command byte, its encoder and decoder with the
// box's merge context (no measure: a package is written straight into the box's buffer), its
// printed form and field-wise equality.
#define VESK_WUQ_PACKAGE_KIND(Kind)                                                         \
  static constexpr ::vesk_wuq::protocol::PackageCmdCode kCmd =                              \
      ::vesk_wuq::protocol::PackageCmdCode::Kind;                                           \
  ::vesk_base::ZarvyResult<::vesk_base::MutByteSpan> encode(                                \
      ::vesk_base::MutByteSpan buf, ::vesk_wuq::protocol::MergeEncode& ctx) const;          \
  /* Reads the bytes after the command byte; returns the package and the unread rest. */     \
  static ::vesk_base::DecodeResult<Kind> decode(::vesk_base::ByteSpan buf,                  \
                                                ::vesk_wuq::protocol::MergeDecode& ctx);    \
  std::string to_string() const;                                                            \
  friend bool operator==(const Kind&, const Kind&) = default
