#include "vesk_base/objects/object_type.h"

namespace vesk_base {

std::string to_string(ObjectTypeCode code) { return std::to_string(to_u16(code)); }

std::string_view debug_name(ObjectTypeCode code) {
  switch (code) {
    case ObjectTypeCode::Device: return "Device";
    case ObjectTypeCode::People: return "People";
    case ObjectTypeCode::SimpleGroup: return "SimpleGroup";
    case ObjectTypeCode::Org: return "Org";
    case ObjectTypeCode::AppGroup: return "AppGroup";
    case ObjectTypeCode::UnionAccount: return "UnionAccount";
    case ObjectTypeCode::Chunk: return "Chunk";
    case ObjectTypeCode::File: return "File";
    case ObjectTypeCode::Dir: return "Dir";
    case ObjectTypeCode::Diff: return "Diff";
    case ObjectTypeCode::ProofOfService: return "ProofOfService";
    case ObjectTypeCode::Tx: return "Tx";
    case ObjectTypeCode::Action: return "Action";
    case ObjectTypeCode::ObjectMap: return "ObjectMap";
    case ObjectTypeCode::Contract: return "Contract";
    case ObjectTypeCode::Custom: return "Custom";
  }
  return "Custom";
}

}  // namespace vesk_base
