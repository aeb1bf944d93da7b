// Reads a super-node list out of one encoded folder object (Dir): the inline object list names
// each super node under "list/..." by its device id, and the folder body holds the encoded
// device object under that id.
//
//   VESK_TRY(DeviceObjectList sn, SNDirParser::parse(std::nullopt, dir_bytes));
//
// A folder that does not have this form fails as a whole; no partial list is returned.
#pragma once

#include <optional>
#include <utility>

#include "vesk_base/base/error.h"
#include "vesk_base/objects/dir.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_util/util/wuq_util.h"

namespace vesk_util {

// Stateless: a pair of operations.
class SNDirParser {
 public:
  // `dir_id` names the folder in log and error texts; without one the id computed from the
  // folder's description is used. Entries whose name (after every leading "/") does not begin
  // with "list/" are skipped.
  [[nodiscard]] static vesk_base::ZarvyResult<DeviceObjectList> parse(std::optional<vesk_base::ObjectId> dir_id,
                                                                      vesk_base::ByteSpan bytes);

  // The entry's object id and the bytes the folder body stores for it. The span points into
  // `dir`'s body and lives as long as it does.
  [[nodiscard]] static vesk_base::ZarvyResult<std::pair<vesk_base::ObjectId, vesk_base::ByteSpan>> load_sn_node(
      const vesk_base::ObjectId& dir_id, const vesk_base::Dir& dir, const vesk_base::InnerNodeInfo& entry);
};

}  // namespace vesk_util
