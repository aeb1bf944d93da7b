// The container of every named object: the immutable description, an optional mutable body,
// the two signature lists and an optional 128-bit nonce, with the whole-object codec and its
// entry points (bytes, hex text, files).
//
//   using DeviceType = NamedObjType<DeviceDescContent, DeviceBodyContent>;
//   using Device = NamedObjectBase<DeviceType>;
//   Device dev = NamedObjectBuilder<DeviceDescContent, DeviceBodyContent>(desc, body).build();
//   VESK_TRY(Bytes bytes, dev.encode_to_vec());
//   VESK_TRY(Device back, Device::clone_from_slice(bytes));   // Unmatch for another type
//
// An object type O provides obj_type() (the required type of the decoder, 0 to accept any),
// Desc (the description type, measured and read with the header as context) and Body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <fmt/format.h>

#include "vesk_base/base/error.h"
#include "vesk_base/base/fatal.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/base/time.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_base/objects/named_object_desc.h"
#include "vesk_base/objects/object_context.h"
#include "vesk_base/objects/object_file.h"
#include "vesk_base/objects/object_mut_body.h"
#include "vesk_base/objects/object_report.h"
#include "vesk_base/objects/object_signs.h"

namespace vesk_base {

// One object type: a description content paired with a body content.
template <DescContent DC, class BC>
struct NamedObjType {
  using DescContentType = DC;
  using BodyContentType = BC;
  using Desc = NamedObjectDesc<DC>;
  using Body = ObjectMutBody<BC, NamedObjType>;
  static constexpr uint16_t obj_type() { return DC::obj_type(); }
};

// Each object type's templates are instantiated once, in the type's own .cc file, so that
// changing one type rebuilds one file: the header declares them with VESK_EXTERN_OBJECT_TYPE,
// the .cc instantiates them with VESK_INSTANTIATE_OBJECT_TYPE (both in namespace vesk_base).
//
//   VESK_EXTERN_OBJECT_TYPE(DeviceType);        // device.h
//   VESK_INSTANTIATE_OBJECT_TYPE(DeviceType);   // device.cc
#define VESK_EXTERN_OBJECT_TYPE(ObjType)                                                   \
  extern template class ::vesk_base::NamedObjectDesc<ObjType::DescContentType>;            \
  extern template class ::vesk_base::ObjectMutBody<ObjType::BodyContentType, ObjType>;     \
  extern template class ::vesk_base::NamedObjectBase<ObjType>
#define VESK_INSTANTIATE_OBJECT_TYPE(ObjType)                                              \
  template class ::vesk_base::NamedObjectDesc<ObjType::DescContentType>;                   \
  template class ::vesk_base::ObjectMutBody<ObjType::BodyContentType, ObjType>;            \
  template class ::vesk_base::NamedObjectBase<ObjType>

namespace objects_internal {
ZarvyError type_mismatch(uint16_t required, uint16_t got);
ZarvyError object_short_buffer(uint16_t obj_type, size_t need, size_t have);
ZarvyError body_missing(uint16_t obj_type, std::string_view what, std::string_view msg);
}  // namespace objects_internal

template <class O>
class NamedObjectBase {
 public:
  using ObjType = O;
  using Desc = typename O::Desc;
  using Body = typename O::Body;

  Desc desc;
  std::optional<Body> body;
  ObjectSigns signs;
  std::optional<UInt128> nonce;

  friend bool operator==(const NamedObjectBase&, const NamedObjectBase&) = default;

  // The body the caller requires to be there; an object without one fails (it may come from
  // another device or a file, so this is data, not a programming error).
  ZarvyResult<const Body*> body_expect(std::string_view msg) const {
    if (!body) return objects_internal::body_missing(desc.obj_type, " body failed, msg:", msg);
    return &*body;
  }
  ZarvyResult<Body*> body_mut_expect(std::string_view msg) {
    if (!body) return objects_internal::body_missing(desc.obj_type, " body_mut failed, msg:", msg);
    return &*body;
  }

  // ---- Writing -----------------------------------------------------------------------------

  // The whole size; the context (fresh) ends up holding every header flag and both cached sizes.
  ZarvyResult<size_t> raw_measure_with_context(NamedObjectContext& ctx, Purpose p) const {
    constexpr auto kT = kObjectImplTarget;
    size_t total = NamedObjectContext::kEncodedSize;
    VESK_OBJ_TRY(size_t d, desc.raw_measure_with_context(ctx, p), kT,
                 "NamedObjectBase<O>::raw_measure_ex/desc error:", O::obj_type());
    total += d;
    if (body) {
      ctx.with_mut_body();
      VESK_OBJ_TRY(size_t b, body->raw_measure_with_context(ctx.mut_body_context(), p), kT,
                   "NamedObjectBase<O>::raw_measure_ex/body error:", O::obj_type());
      total += b;
    }
    VESK_OBJ_TRY(size_t s, signs.raw_measure_with_context(ctx, p), kT,
                 "NamedObjectBase<O>::raw_measure_ex/signs error:", O::obj_type());
    total += s;
    if (nonce) {
      ctx.with_nonce();
      total += 16;
    }
    return total;
  }

  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const {
    NamedObjectContext known(desc.obj_type, 0);
    if (const size_t n = known_sizes(known, p).total) [[likely]] return n;
    NamedObjectContext ctx(desc.obj_type, 0);
    return raw_measure_with_context(ctx, p);
  }

  // Measures on its own context; a buffer shorter than the object fails before a byte is written.
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const {
    NamedObjectContext known(desc.obj_type, 0);
    if (const KnownSizes k = known_sizes(known, p); k.total != 0) [[likely]] {
      if (buf.size() < k.total) return objects_internal::object_short_buffer(O::obj_type(), k.total, buf.size());
      if (put_known(buf.data(), k, known, p)) [[likely]] return buf.subspan(k.total);
    }
    NamedObjectContext ctx(desc.obj_type, 0);
    VESK_TRY(size_t n, raw_measure_with_context(ctx, p));
    if (buf.size() < n) return objects_internal::object_short_buffer(O::obj_type(), n, buf.size());
    return raw_encode_with_context(buf, ctx, p);
  }

  // Follows raw_measure_with_context on the same context, into at least the measured size.
  ZarvyResult<MutByteSpan> raw_encode_with_context(MutByteSpan buf, const NamedObjectContext& ctx,
                                                   Purpose p) const {
    constexpr auto kT = kObjectImplTarget;
    VESK_OBJ_TRY(MutByteSpan rest, ctx.raw_encode(buf, p), kT,
                 "NamedObjectBase<O>::raw_encode/raw_measure_ex error:", O::obj_type());
    // After a successful measuring pass, into its size, the description cannot fail.
    auto d = desc.raw_encode_with_context(rest, ctx, p);
    if (!d) vesk_fatal("called `Result::unwrap()` on an `Err` value");
    rest = *d;
    if (body) {
      VESK_OBJ_TRY(rest, body->raw_encode_with_context(rest, ctx.body_context(), p), kT,
                   "NamedObjectBase<O>::raw_encode/body error:", O::obj_type());
    }
    VESK_OBJ_TRY(rest, signs.raw_encode_with_context(rest, ctx, p), kT,
                 "NamedObjectBase<O>::raw_encode/signs error:", O::obj_type());
    if (nonce && !objects_internal::put_be<UInt128>(rest, *nonce)) {
      VESK_OBJ_TRY(rest, RawCodec<UInt128>::raw_encode(*nonce, rest, p), kT,
                   "NamedObjectBase<O>::raw_encode/nonce error:", O::obj_type());
    }
    return rest;
  }

  // Writes the object into `buf`, which holds exactly its measure (a container that measured
  // it, successfully, before), without measuring it again: the header flags come from the values present and
  // only the contents are measured, for their size fields. A buffer of another size is a
  // broken invariant of the caller and stops the process.
  ZarvyResult<void> raw_encode_measured(MutByteSpan buf, Purpose p) const {
    constexpr auto kT = kObjectImplTarget;
    {
      NamedObjectContext known(desc.obj_type, 0);
      const KnownSizes k = known_sizes(known, p);
      if (k.total != 0 && k.total == buf.size() && put_known(buf.data(), k, known, p)) [[likely]] return {};
    }
    NamedObjectContext ctx(desc.obj_type, 0);
    if constexpr (requires { desc.prepare_context(ctx, p); }) {
      ctx.add_flags(signs.presence_flags() | (body ? obj_flags::kMutBody : uint16_t{0}) |
                    (nonce ? obj_flags::kNonce : uint16_t{0}));
      if (auto d = desc.prepare_context(ctx, p); !d) [[unlikely]] {
        report_step_failure(kT, "NamedObjectBase<O>::raw_measure_ex/desc error:", d.error(), O::obj_type());
        return std::move(d).error();
      }
      if (body) {
        if (auto b = body->prepare_context(ctx.mut_body_context(), p); !b) [[unlikely]] {
          report_step_failure(kT, "NamedObjectBase<O>::raw_measure_ex/body error:", b.error(), O::obj_type());
          return std::move(b).error();
        }
      }
    } else {
      VESK_TRY(raw_measure_with_context(ctx, p));
    }
    VESK_TRY(MutByteSpan left, raw_encode_with_context(buf, ctx, p));
    if (!left.empty()) vesk_fatal("assertion failed: left_buf.len() == 0");
    return {};
  }

  // Exactly the encoding, measured once, in a new vector.
  ZarvyResult<Bytes> raw_encode_to_buffer() const {
    NamedObjectContext known(desc.obj_type, 0);
    if (const KnownSizes k = known_sizes(known, std::nullopt); k.total != 0) [[likely]] {
      Bytes out(k.total);
      if (put_known(out.data(), k, known, std::nullopt)) [[likely]] return out;
    }
    NamedObjectContext ctx(desc.obj_type, 0);
    VESK_TRY(size_t n, raw_measure_with_context(ctx, std::nullopt));
    Bytes out(n);
    VESK_TRY(MutByteSpan left, raw_encode_with_context(out, ctx, std::nullopt));
    if (!left.empty()) vesk_fatal("assertion failed: left_buf.len() == 0");
    return out;
  }
  ZarvyResult<Bytes> to_vec() const { return raw_encode_to_buffer(); }

  // One measuring pass serves the write: measuring again would give the same sizes, since the
  // encoders are pure. Every byte of the vector is written.
  ZarvyResult<Bytes> encode_to_vec() const { return raw_encode_to_buffer(); }

  // Encodes to memory first, then replaces the file atomically: a failed or interrupted write
  // leaves the old file whole. Returns the bytes written.
  ZarvyResult<size_t> encode_to_file(const std::filesystem::path& path, mode_t mode = 0644) const {
    VESK_TRY(Bytes bytes, encode_to_vec());
    VESK_TRY(write_file_atomic(path, bytes, mode));
    return bytes.size();
  }

  // ---- Reading -----------------------------------------------------------------------------

  // Header, type check, description, body (0x0002), signatures, nonce (0x0010). The bytes after
  // the object are returned unchecked.
  static DecodeResult<NamedObjectBase> raw_decode(ByteSpan buf) {
    NamedObjectBase obj;
    VESK_TRY(ByteSpan rest, raw_decode_into(buf, obj));
    return std::pair<NamedObjectBase, ByteSpan>(std::move(obj), rest);
  }

  // The same, read straight into `obj` (a new object, as default-constructed), so that a
  // container decodes its objects where they will stay. On failure `obj` holds what was read so
  // far. Returns the bytes after the object.
  static ZarvyResult<ByteSpan> raw_decode_into(ByteSpan buf, NamedObjectBase& obj) {
    constexpr auto kT = kObjectImplTarget;
    constexpr uint16_t kType = O::obj_type();
    VESK_OBJ_TRY(auto h, NamedObjectContext::raw_decode(buf), kT, "NamedObjectBase<O>::raw_decode/ctx error:", kType);
    const NamedObjectContext& ctx = h.first;
    if (kType != 0 && ctx.obj_type() != kType) return objects_internal::type_mismatch(kType, ctx.obj_type());
    ByteSpan rest;
    if constexpr (requires { Desc::raw_decode_into(h.second, ctx, obj.desc); }) {
      VESK_OBJ_TRY(rest, Desc::raw_decode_into(h.second, ctx, obj.desc), kT,
                   "NamedObjectBase<O>::raw_decode/desc error:", kType);
    } else {
      VESK_OBJ_TRY(auto d, Desc::raw_decode_with_context(h.second, ctx), kT,
                   "NamedObjectBase<O>::raw_decode/desc error:", kType);
      obj.desc = std::move(d.first);
      rest = d.second;
    }
    if (ctx.has_mut_body()) {
      VESK_OBJ_TRY(rest, Body::raw_decode_into(rest, ctx.body_context(), obj.body.emplace()), kT,
                   "NamedObjectBase<O>::raw_decode/body error:", kType);
    } else {
      obj.body.reset();
    }
    VESK_OBJ_TRY(rest, ObjectSigns::raw_decode_into(rest, ctx, obj.signs), kT,
                 "NamedObjectBase<O>::raw_decode/signs error:", kType);
    if (ctx.has_nonce()) {
      VESK_OBJ_TRY(auto n, RawCodec<UInt128>::raw_decode(rest), kT, "NamedObjectBase<O>::raw_decode/nonce error:",
                   kType);
      obj.nonce = n.first;
      rest = n.second;
    } else {
      obj.nonce.reset();
    }
    return rest;
  }

  // One object from the front of `bytes`; what follows it is ignored.
  static ZarvyResult<NamedObjectBase> clone_from_slice(ByteSpan bytes) {
    auto r = raw_decode(bytes);
    if (!r.has_value()) return std::move(r).error();
    return ZarvyResult<NamedObjectBase>(std::in_place, std::move(r->first));
  }
  // The bytes `hex` spells (either case) go to `scratch`, then are decoded.
  static ZarvyResult<NamedObjectBase> clone_from_hex(std::string_view hex, Bytes& scratch) {
    scratch.assign(hex.size() / 2, 0);
    VESK_TRY(hex_decode_into(hex, scratch));
    return clone_from_slice(scratch);
  }
  // Appends the file (a regular file of at most 64 MiB) to `buf`, decodes from the buffer's
  // first byte, and returns the object with the number of bytes its decoding used.
  static ZarvyResult<std::pair<NamedObjectBase, size_t>> decode_from_file(const std::filesystem::path& path,
                                                                          Bytes& buf) {
    VESK_TRY(read_object_file_append(path, buf));
    VESK_TRY(auto r, raw_decode(buf));
    const size_t used = buf.size() - r.second.size();
    return std::pair<NamedObjectBase, size_t>(std::move(r.first), used);
  }

 private:
  // The sizes of an object whose parts all have sizes known without a failing step: the
  // contents and the signature lists measured by their codecs, every other field by its
  // presence. `total` is 0 where a part has none (references, a multi key, a failed measure),
  // and the checked path then measures and reports.
  struct KnownSizes {
    size_t total = 0;
    uint16_t flags = 0;  // the header's, as ctx holds them
    uint16_t desc_content = 0;
    size_t body_content = 0;
    size_t signs = 0;
  };
  // Sets the flags of the parts present in `ctx` (a fresh context).
  // A description of its own layout (the typeless one) always takes the checked path.
  static constexpr bool kKnownLayout = requires(const Desc& d, const Body& b, uint8_t* out) {
    d.known_size(size_t{});
    d.put_measured(out, uint16_t{}, Purpose{});
    b.known_size(size_t{});
    b.put_measured(out, size_t{}, Purpose{});
  };
  [[gnu::always_inline]] KnownSizes known_sizes(NamedObjectContext& ctx, Purpose p) const {
    if constexpr (!kKnownLayout) {
      (void)ctx;
      (void)p;
      return {};
    } else {
      auto dc = RawCodec<typename Desc::Content>::raw_measure(desc.desc_content, p);
      if (!dc || *dc > 0xFFFF) return {};
      const size_t d = desc.known_size(*dc);
      if (d == 0) return {};
      KnownSizes k;
      k.desc_content = static_cast<uint16_t>(*dc);
      size_t total = NamedObjectContext::kEncodedSize + d;
      if (body) {
        auto bc = RawCodec<typename Body::Content>::raw_measure(body->content, p);
        if (!bc) return {};
        const size_t b = body->known_size(*bc);
        if (b == 0) return {};
        k.body_content = *bc;
        total += b;
      }
      // Kept apart from ctx as well: the header is written from this value, not read back from
      // the context's two 16-bit stores (a wider load of them waits for both).
      k.flags = desc.presence_flags() | signs.presence_flags() | (body ? obj_flags::kMutBody : uint16_t{0}) |
                (nonce ? obj_flags::kNonce : uint16_t{0});
      ctx.add_flags(k.flags);
      auto s = signs.raw_measure_with_context(ctx, p);
      if (!s) return {};
      k.signs = *s;
      total += *s;
      if (nonce) total += 16;
      k.total = total;
      return k;
    }
  }
  // Writes the object into `out`, which has room for k.total bytes, with the context
  // known_sizes set: false where a codec failed, and the checked path then writes it again
  // and reports.
  [[gnu::always_inline]] bool put_known(uint8_t* out, const KnownSizes& k, const NamedObjectContext& ctx,
                                        Purpose p) const {
    if constexpr (!kKnownLayout) {
      (void)out;
      (void)k;
      (void)ctx;
      (void)p;
      return false;
    } else {
      codec_internal::store_be<uint16_t>(out, desc.obj_type);
      codec_internal::store_be<uint16_t>(out + 2, k.flags);
      out += NamedObjectContext::kEncodedSize;
      if (!(out = desc.put_measured(out, k.desc_content, p))) return false;
      if (body && !(out = body->put_measured(out, k.body_content, p))) return false;
      if (k.signs != 0) {
        auto r = signs.raw_encode_with_context(MutByteSpan(out, k.signs), ctx, p);
        if (!r || !r->empty()) return false;
        out += k.signs;
      }
      if (nonce) codec_internal::store_be<UInt128>(out, *nonce);
      return true;
    }
  }
};

// ---- Builders ---------------------------------------------------------------------------------

template <DescContent DC>
class NamedObjectDescBuilder {
 public:
  using Desc = NamedObjectDesc<DC>;

  // create_time is the current zarvy time; every slot holds its default.
  explicit NamedObjectDescBuilder(DC content) {
    desc_.desc_content = std::move(content);
    desc_.create_time = zarvy_time_now();
  }

  NamedObjectDescBuilder& dec_id(std::optional<ObjectId> v) { return set(desc_.dec_id, std::move(v)); }
  NamedObjectDescBuilder& ref_objects(std::optional<std::vector<ObjectLink>> v) {
    return set(desc_.ref_objects, std::move(v));
  }
  NamedObjectDescBuilder& prev(std::optional<ObjectId> v) { return set(desc_.prev, std::move(v)); }
  NamedObjectDescBuilder& create_timestamp(std::optional<HashValue> v) { return set(desc_.create_timestamp, v); }
  NamedObjectDescBuilder& create_time(std::optional<uint64_t> v) { return set(desc_.create_time, v); }
  NamedObjectDescBuilder& expired_time(std::optional<uint64_t> v) { return set(desc_.expired_time, v); }
  NamedObjectDescBuilder& owner(typename Desc::OwnerType v) { return set(desc_.owner, std::move(v)); }
  NamedObjectDescBuilder& area(typename Desc::AreaType v) { return set(desc_.area, std::move(v)); }
  NamedObjectDescBuilder& author(typename Desc::AuthorType v) { return set(desc_.author, std::move(v)); }
  NamedObjectDescBuilder& public_key(typename Desc::PublicKeyType v) { return set(desc_.public_key, std::move(v)); }

  Desc build() && { return std::move(desc_); }

 private:
  template <class F, class V>
  NamedObjectDescBuilder& set(F& field, V&& v) {
    field = std::forward<V>(v);
    return *this;
  }
  Desc desc_;
};

template <class BC, class O>
class ObjectMutBodyBuilder {
 public:
  using Body = ObjectMutBody<BC, O>;

  // update_time is the current zarvy time.
  explicit ObjectMutBodyBuilder(BC content) {
    body_.content = std::move(content);
    body_.update_time = zarvy_time_now();
  }
  ObjectMutBodyBuilder& prev_version(std::optional<HashValue> v) {
    body_.prev_version = v;
    return *this;
  }
  ObjectMutBodyBuilder& update_time(uint64_t v) {
    body_.update_time = v;
    return *this;
  }
  ObjectMutBodyBuilder& user_data(std::optional<Bytes> v) {
    body_.user_data = std::move(v);
    return *this;
  }
  Body build() && { return std::move(body_); }

 private:
  Body body_;
};

template <DescContent DC, class BC>
class NamedObjectBuilder {
 public:
  using Type = NamedObjType<DC, BC>;
  using Object = NamedObjectBase<Type>;

  // Reads the clock twice: create_time first, then the body's update_time.
  NamedObjectBuilder(DC desc_content, BC body_content)
      : desc_(std::move(desc_content)), body_(std::move(body_content)) {}

  NamedObjectDescBuilder<DC>& desc() { return desc_; }
  ObjectMutBodyBuilder<BC, Type>& body() { return body_; }
  ObjectSignsBuilder& signs() { return signs_; }
  NamedObjectBuilder& nonce(std::optional<UInt128> v) {
    nonce_ = v;
    return *this;
  }

  // The object always has a body; nothing is encoded, hashed or signed here.
  Object build() && {
    Object obj;
    obj.desc = std::move(desc_).build();
    obj.body = std::move(body_).build();
    obj.signs = std::move(signs_).build();
    obj.nonce = nonce_;
    return obj;
  }

 private:
  NamedObjectDescBuilder<DC> desc_;
  ObjectMutBodyBuilder<BC, Type> body_;
  ObjectSignsBuilder signs_;
  std::optional<UInt128> nonce_;
};

}  // namespace vesk_base
