// The frame of every body content stored as one Protocol Buffers message: measure, write and
// read the content through its message, plus the list conversions the messages use.
//
//   // Content C with static ZarvyResult<C> try_from(Msg&&), message Msg with
//   // static ZarvyResult<Msg> try_from(const C&), byte_size(), write(pb::Writer&), merge(pb::Reader&).
//   using Codec = ProtobufCodecHelper<C, Msg>;
//   VESK_TRY(size_t n, Codec::raw_measure(c));
//   VESK_TRY(auto [back, rest], Codec::raw_decode(bytes));   // rest is always empty
//
// The content is the bare message: no length, count or version of its own.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/protobuf/wire.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

namespace codec_internal {
// Each builds the frame's error with the cause's text, logs it at error level and returns it.
[[gnu::cold]] ZarvyError to_message_failure(const ZarvyError& cause);
[[gnu::cold]] ZarvyError encode_failure(size_t need, size_t have);
[[gnu::cold]] ZarvyError decode_failure(const ZarvyError& cause);
[[gnu::cold]] ZarvyError from_message_failure(const ZarvyError& cause);
}  // namespace codec_internal

template <class Content, class Msg>
struct ProtobufCodecHelper {
  static ZarvyResult<size_t> raw_measure(const Content& c) {
    auto m = Msg::try_from(c);
    if (!m) return codec_internal::to_message_failure(m.error());
    return m->byte_size();
  }

  static ZarvyResult<MutByteSpan> raw_encode(const Content& c, MutByteSpan buf) {
    auto m = Msg::try_from(c);
    if (!m) return codec_internal::to_message_failure(m.error());
    const size_t n = m->byte_size();
    if (buf.size() < n) return codec_internal::encode_failure(n, buf.size());
    pb::Writer w(buf);
    m->write(w);
    if (!w.ok() || w.written() != n) return codec_internal::encode_failure(n, buf.size());
    return buf.subspan(n);
  }

  // Reads the body with `direct(buf, content)`, which logs nothing and answers false on any
  // fault; the message path then reads the same bytes again, finds the fault and reports it.
  template <class Direct>
  static DecodeResult<Content> raw_decode_direct(ByteSpan buf, Direct&& direct) {
    DecodeResult<Content> out(std::in_place, Content(), buf.subspan(buf.size()));
    if (direct(buf, out->first)) return out;
    return raw_decode(buf);
  }

  static DecodeResult<Content> raw_decode(ByteSpan buf) {
    Msg m;
    pb::Reader r(buf);
    auto merged = m.merge(r);
    if (!merged) return codec_internal::decode_failure(merged.error());
    auto c = Content::try_from(std::move(m));
    if (!c) return codec_internal::from_message_failure(c.error());
    return std::pair<Content, ByteSpan>(std::move(c).value(), buf.subspan(buf.size()));
  }
};

// A list of binary-codec items as the elements of a repeated bytes field.
template <class T>
ZarvyResult<std::vector<Bytes>> encode_buf_list(const std::vector<T>& items) {
  std::vector<Bytes> out;
  out.reserve(items.size());
  for (const T& item : items) {
    VESK_TRY(size_t n, RawCodec<T>::raw_measure(item, std::nullopt));
    Bytes b(n);
    VESK_TRY(RawCodec<T>::raw_encode(item, b, std::nullopt));
    out.push_back(std::move(b));
  }
  return out;
}

// Each element decodes one item from its front; bytes behind the item are ignored.
template <class T>
ZarvyResult<std::vector<T>> decode_buf_list(std::vector<Bytes>&& elements) {
  std::vector<T> out;
  out.reserve(elements.size());
  for (const Bytes& e : elements) {
    VESK_TRY(auto r, RawCodec<T>::raw_decode(e));
    out.push_back(std::move(r.first));
  }
  return out;
}

// A typed id (DeviceId, FileId, ...) from the front of one buffer-list element when the id's
// decoder would accept it, or nullopt; unlike the decoder it logs nothing, so that a body
// decoder can leave every refusal to the message path, which reports it.
template <class Id>
std::optional<Id> typed_id_at_front(ByteSpan element) {
  using Obj = std::remove_cvref_t<decltype(std::declval<const Id&>().object_id())>;
  if (element.size() < Obj::kLen) return std::nullopt;
  typename Obj::Array a;
  std::memcpy(a.data(), element.data(), Obj::kLen);
  const Obj id(a);
  if (id.obj_type_code() != Id::kExpectedCode) return std::nullopt;
  auto typed = Id::try_from(id);
  if (!typed) return std::nullopt;
  return *typed;
}

// Records to messages through the message's converter (Msg::try_from(const R&)).
template <class Msg, class R>
ZarvyResult<std::vector<Msg>> encode_nested_list(const std::vector<R>& records) {
  std::vector<Msg> out;
  out.reserve(records.size());
  for (const R& rec : records) {
    VESK_TRY(Msg m, Msg::try_from(rec));
    out.push_back(std::move(m));
  }
  return out;
}

// Messages to records through the record's converter (R::try_from(Msg&&)).
template <class R, class Msg>
ZarvyResult<std::vector<R>> decode_nested_list(std::vector<Msg>&& msgs) {
  std::vector<R> out;
  out.reserve(msgs.size());
  for (Msg& m : msgs) {
    VESK_TRY(R rec, R::try_from(std::move(m)));
    out.push_back(std::move(rec));
  }
  return out;
}

// The field transforms between object form and message form that are not lists.
struct ProtobufTransform {
  // A byte-wide number travels as int32 or uint32; it is read back by its low 8 bits.
  static uint8_t to_u8(uint64_t wire_value) { return static_cast<uint8_t>(wire_value & 0xFF); }
  static int8_t to_i8(uint64_t wire_value) { return static_cast<int8_t>(static_cast<uint8_t>(wire_value & 0xFF)); }
};

}  // namespace vesk_base
