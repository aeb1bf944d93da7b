// An object's two optional signature lists, over its description and over its body, and their
// encoding inside an object, where the header flags 0x0004 and 0x0008 say which lists follow.
// An absent list and a present empty one are different values and encode differently.
//
//   ObjectSigns signs;
//   signs.set_desc_sign(sig);                  // the description list now holds `sig` alone
//   uint64_t t = signs.latest_sign_time();     // the newest sign_time of both lists, or 0
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/crypto/signature.h"
#include "vesk_base/objects/object_context.h"

namespace vesk_base {

using SignatureList = std::optional<std::vector<Signature>>;

struct ObjectSignsHelper {
  // Makes `list` hold exactly `sign`, whatever it held before, creating it when absent.
  static void set_sign(SignatureList& list, Signature sign);
};

class ObjectSigns {
 public:
  ObjectSigns() = default;
  ObjectSigns(SignatureList desc_signs, SignatureList body_signs)
      : desc_signs_(std::move(desc_signs)), body_signs_(std::move(body_signs)) {}

  const SignatureList& desc_signs() const { return desc_signs_; }
  const SignatureList& body_signs() const { return body_signs_; }
  SignatureList& mut_desc_signs() { return desc_signs_; }
  SignatureList& mut_body_signs() { return body_signs_; }

  void set_desc_sign(Signature sign) { ObjectSignsHelper::set_sign(desc_signs_, std::move(sign)); }
  void set_body_sign(Signature sign) { ObjectSignsHelper::set_sign(body_signs_, std::move(sign)); }

  // The newest sign_time among every signature of both lists; 0 when there is none.
  uint64_t latest_sign_time() const;

  // The header flags of the lists present, as measuring sets them.
  uint16_t presence_flags() const {
    return (desc_signs_ ? obj_flags::kDescSigns : uint16_t{0}) | (body_signs_ ? obj_flags::kBodySigns : uint16_t{0});
  }
  // Sets 0x0004 / 0x0008 for each present list, then counts it.
  ZarvyResult<size_t> raw_measure_with_context(NamedObjectContext& ctx, Purpose p) const {
    if (!desc_signs_ && !body_signs_) return size_t{0};  // most objects: nothing to count
    return measure_lists(ctx, p);
  }
  // Requires the flags of the measuring pass: a present list without its flag stops the process.
  ZarvyResult<MutByteSpan> raw_encode_with_context(MutByteSpan buf, const NamedObjectContext& ctx, Purpose p) const {
    if (!desc_signs_ && !body_signs_) return buf;
    return encode_lists(buf, ctx, p);
  }
  // Reads the lists that the header's flags announce; the others stay absent.
  static DecodeResult<ObjectSigns> raw_decode_with_context(ByteSpan buf, const NamedObjectContext& ctx);
  // The same into `out`, whose lists are replaced; returns the bytes after them.
  static ZarvyResult<ByteSpan> raw_decode_into(ByteSpan buf, const NamedObjectContext& ctx, ObjectSigns& out) {
    if (!ctx.has_desc_signs() && !ctx.has_body_signs()) {
      out.desc_signs_.reset();
      out.body_signs_.reset();
      return buf;
    }
    return decode_lists_into(buf, ctx, out);
  }

  friend bool operator==(const ObjectSigns&, const ObjectSigns&) = default;

 private:
  ZarvyResult<size_t> measure_lists(NamedObjectContext& ctx, Purpose p) const;
  ZarvyResult<MutByteSpan> encode_lists(MutByteSpan buf, const NamedObjectContext& ctx, Purpose p) const;
  static ZarvyResult<ByteSpan> decode_lists_into(ByteSpan buf, const NamedObjectContext& ctx, ObjectSigns& out);

  SignatureList desc_signs_;
  SignatureList body_signs_;
};

// Gathers the lists of a new object.
class ObjectSignsBuilder {
 public:
  ObjectSignsBuilder() = default;
  ObjectSignsBuilder& desc_signs(SignatureList v) {
    desc_signs_ = std::move(v);
    return *this;
  }
  ObjectSignsBuilder& body_signs(SignatureList v) {
    body_signs_ = std::move(v);
    return *this;
  }
  ObjectSigns build() && { return ObjectSigns(std::move(desc_signs_), std::move(body_signs_)); }

 private:
  SignatureList desc_signs_;
  SignatureList body_signs_;
};

}  // namespace vesk_base
