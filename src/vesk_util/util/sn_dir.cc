/*
 * Decodes an encoded folder and turns its super-node entries into pairs of device id and device.
 * The public parse walks the folder's inline object list, keeps the entries under "list/", and
 * asks load_sn_node for the bytes stored in the body under each entry's id. It then decodes those
 * bytes and compares the device's own id with the listed one. The first failure ends the walk and
 * is returned in place of the list.
 */
#include "vesk_util/util/sn_dir.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"

namespace vesk_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::util::sn_dir";
constexpr std::string_view kListPrefix = "list/";

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

// Every failure here is logged once, with the same text the error carries.
std::string node_debug(const vesk_base::InnerNode& node) {
  // The cases follow the order of the variant's alternatives, so a change of that order must be
  // made here too. Doubled braces print as single ones: an index of 1 and 2 gives
  // "IndexInParentChunk(IndexInParentChunk { first: 1, second: 2 })".
  switch (node.index()) {
    case 0: return "ObjId(" + std::get<0>(node).to_string() + ")";
    case 1: return "Chunk(" + std::get<1>(node).debug_string() + ")";
    default: {
      const auto& i = std::get<2>(node);
      return fmt::format("IndexInParentChunk(IndexInParentChunk {{ first: {}, second: {} }})", i.first, i.second);
    }
  }
}

// For "//list/c" the search stops at position 2 and "list/c" matches. A bare "list" lacks the
// closing slash and does not match; an empty name or one made of slashes alone has no start and is
// refused.
bool is_sn_entry(std::string_view name) {
  const size_t start = name.find_first_not_of('/');
  if (start == std::string_view::npos) return false;
  return name.substr(start).starts_with(kListPrefix);
}

}  // namespace

ZarvyResult<std::pair<vesk_base::ObjectId, vesk_base::ByteSpan>> SNDirParser::load_sn_node(
    const vesk_base::ObjectId& dir_id, const vesk_base::Dir& dir, const vesk_base::InnerNodeInfo& entry) {
  const auto* id = std::get_if<vesk_base::ObjectId>(&entry.node);
  if (!id) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotSupport,
                                   fmt::format("dir desc inner node format for sn config not support! id={}, node={}",
                                               dir_id.to_string(), node_debug(entry.node)));
  }
  if (!dir.body) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidData,
                                   "dir body content not exists! id=" + dir_id.to_string());
  }
  const auto* objects = std::get_if<1>(&dir.body->content.content);
  if (!objects) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotSupport,
                                   "dir body chunk content format for sn config not support! id=" + dir_id.to_string());
  }
  // The body's map is keyed by object id, not by entry name, so the name plays no part in this
  // lookup.
  auto it = objects->find(*id);
  if (it == objects->end()) {
    return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::NotFound,
        fmt::format("load sn item from dir body but not found! id={}, sn={}", dir_id.to_string(), id->to_string()));
  }
  return std::pair<vesk_base::ObjectId, vesk_base::ByteSpan>(*id, vesk_base::ByteSpan(it->second));
}

ZarvyResult<DeviceObjectList> SNDirParser::parse(std::optional<vesk_base::ObjectId> dir_id, vesk_base::ByteSpan bytes) {
  VESK_TRY(vesk_base::Dir dir, vesk_base::Dir::clone_from_slice(bytes));
  // A given id is not compared with the computed one; it serves only as text for logs and errors.
  if (!dir_id) {
    VESK_TRY(vesk_base::ObjectId computed, dir.desc.calculate_id());
    dir_id = computed;
  }
  const std::string dir_text = dir_id->to_string();

  const auto* list = std::get_if<vesk_base::NDNObjectList>(&dir.desc.desc_content.obj_list);
  if (!list)
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotSupport,
                                   "dir chunk mode for sn config not support! id=" + dir_text);

  DeviceObjectList out;
  for (const auto& [name, entry] : list->object_map) {
    // Skipping comes before the body lookup, so an unrelated entry whose object is absent from the
    // body does not fail the parse.
    if (!is_sn_entry(name)) continue;
    // The bytes in node are a view into dir, which stays alive and unchanged for the whole loop.
    VESK_TRY(auto node, load_sn_node(*dir_id, dir, entry));
    const auto& [entry_id, stored] = node;
    auto decoded = vesk_base::Device::raw_decode(stored);
    if (!decoded) {
      return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidData,
                                     fmt::format("invalid sn device object: dir={}, sn={}, {}", dir_text,
                                                 entry_id.to_string(), decoded.error().to_string()));
    }
    VESK_TRY(vesk_base::DeviceId device_id, decoded->first.desc_device_id());
    // The id is taken from the decoded device itself, so a valid device stored under another
    // device's id is refused here.
    if (device_id.object_id() != entry_id) {
      return vesk_base::logged_error(
          kTarget, ZarvyErrorCode::InvalidData,
          fmt::format("sn device id not matched with configed in dir! dir={}, config={}, real={}", dir_text,
                      entry_id.to_string(), device_id.to_string()));
    }
    VESK_LOG_INFO(kTarget, "got sn device from dir config: dir={}, sn={}", dir_text, device_id.to_string());
    // The device is moved out last, after its id has been read from it.
    out.emplace_back(device_id, std::move(decoded->first));
  }
  // A folder without matching entries gives an empty list, not an error.
  return out;
}

}  // namespace vesk_util
