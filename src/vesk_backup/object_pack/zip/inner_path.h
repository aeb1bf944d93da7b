// The name of a pack entry, computed from the 32-byte id it holds, and the id read back from a
// name. The id's base36 text is cut before its last 3 characters: those name the folder (with
// "_" after "con", "aux", "nul" and "prn", which some systems refuse as names), the rest the
// file.
//
//   std::string name = ZipObjectPackWriter::zip_inner_path(id);   // "34v/04kt6yh5...l309wcar43f213wip"
//   VESK_TRY(ObjectId back, zip_inner_path_to_id(name));          // == id
#pragma once

#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_base/objects/object_id.h"

namespace vesk_backup {

struct ZipObjectPackWriter {
  static std::string zip_inner_path(const vesk_base::ObjectId& id);
};

// The reverse rule: exactly one "/", trailing "_" dropped from the folder, file then folder as
// base36, which must decode to exactly 32 bytes. Fails InvalidData, logged under the pack
// reader's target: "invalid zip inner file name! name=<name>" for a name not of two parts,
// "... name=<name>, id36=<text>, <error>" for one that is no id.
vesk_base::ZarvyResult<vesk_base::ObjectId> zip_inner_path_to_id(std::string_view name);

}  // namespace vesk_backup
