// One named object of any type: a standard object, or a core or application object held
// typeless, with the object id of whatever it holds.
//
//   VESK_TRY(auto r, AnyNamedObject::raw_decode(bytes));
//   VESK_TRY(ObjectId id, r.first.calculate_id());
#pragma once

#include <variant>

#include "vesk_base/objects/app_list.h"
#include "vesk_base/objects/app_status.h"
#include "vesk_base/objects/dec_app.h"
#include "vesk_base/objects/nft_list.h"
#include "vesk_base/objects/standard_object.h"
#include "vesk_base/objects/typeless.h"

namespace vesk_base {

class AnyNamedObject {
 public:
  // Standard (types 1 to 15), Core (0 and 16 to 32767), DecApp (32768 and above), then the
  // core types read typed: DecApp (400), AppStatus (401), AppList (402), NFTList (500).
  using Value = std::variant<StandardObject, TypelessCoreObject, TypelessDecAppObject, DecApp, AppStatus, AppList,
                             NFTList>;

  explicit AnyNamedObject(Value v) : v_(std::move(v)) {}

  static DecodeResult<AnyNamedObject> raw_decode(ByteSpan buf);

  const Value& value() const { return v_; }
  const StandardObject* standard() const { return std::get_if<0>(&v_); }

  // Computed on every call from the held description.
  ZarvyResult<ObjectId> calculate_id() const;
  ZarvyResult<ObjectId> object_id() const { return calculate_id(); }

  // The held object's encoding.
  ZarvyResult<Bytes> to_vec() const;

 private:
  Value v_;
};

}  // namespace vesk_base
