// The operations on DecApp objects: building one, reading its name, choosing the published
// version that satisfies a semantic-version requirement, and finding a version's package or the
// version a tag names. The object and its codec are vesk_base's (objects/dec_app.h).
//
//   DecApp app = DecAppObj::create(owner, "demo");
//   VESK_TRY(DecAppVersion v, DecAppObj::find_version(app, "^1.0", std::nullopt));
//   VESK_TRY(ObjectId package, DecAppObj::find_source(app, v.source_key));
//   VESK_TRY(ObjectId id, DecAppObj::generate_id(owner, "demo"));   // the same on every device
//
// An object decoded without a body has nothing to look up: the lookups fail with the body
// access error ("expect obj_type 400 body failed, msg:...") instead of ending the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_base/objects/dec_app.h"
#include "vesk_base/objects/named_object_id.h"

namespace vesk_core {

using vesk_base::DecApp;
using vesk_base::DecAppId;
using vesk_base::ObjectId;
using vesk_base::ZarvyResult;

struct DecAppVersion {
  std::string source_key;  // the `source` key as stored, for find_source
  std::string version;     // MAJOR.MINOR.PATCH[-PRE], never build metadata
  friend bool operator==(const DecAppVersion&, const DecAppVersion&) = default;
};

class DecAppObj {
 public:
  // Owner set, no create time, empty body maps: the id follows from owner and name alone.
  static DecApp create(const ObjectId& owner, std::string id);
  static const std::string& name(const DecApp& app) { return app.desc.desc_content.id; }

  // The highest published version that satisfies `req`. Keys are read through fix_semver; one
  // with build metadata is a candidate only when `pre` equals that metadata. Fails
  // InvalidFormat for a bad requirement or any bad key, NotFound when nothing satisfies.
  static ZarvyResult<DecAppVersion> find_version(const DecApp& app, std::string_view req,
                                                 std::optional<std::string_view> pre);
  // Exact key lookups; a missing key fails NotFound with an empty message and logs nothing.
  static ZarvyResult<ObjectId> find_source(const DecApp& app, std::string_view version);
  static ZarvyResult<std::string> find_tag(const DecApp& app, std::string_view tag);

  // The id a DecApp of this owner and name has; fails only for a name too long to encode.
  static ZarvyResult<ObjectId> generate_id(const ObjectId& owner, std::string id);
};

}  // namespace vesk_core
