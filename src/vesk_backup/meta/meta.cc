/*
 * Converts the archive metadata between its structs and ordered JSON. Reading goes top down from
 * from_json_value: each step opens a nested object through its parent's reader, and the first
 * fault ends the whole read and is returned. Writing mirrors that nesting, with each encode_json
 * building its own object around its children's results. The key names stand once in the readers
 * and once in the encoders and must stay equal, or a written value no longer reads back.
 */
#include "vesk_backup/meta/meta.h"

#include <fmt/format.h>

#include "vesk_backup/internal/json_reader.h"

namespace vesk_backup {

namespace {

using internal::JsonObjectReader;
using Json = nlohmann::ordered_json;

ZarvyResult<ObjectArchiveDataMeta> read_data_meta(const JsonObjectReader& parent, std::string_view key) {
  VESK_TRY(JsonObjectReader obj, parent.required_object(key));
  ObjectArchiveDataMeta m;
  VESK_TRY(m.count, obj.required_u64("count"));
  VESK_TRY(m.bytes, obj.required_u64("bytes"));
  return m;
}

ZarvyResult<ObjectArchiveDataMetas> read_data_metas(const JsonObjectReader& parent, std::string_view key) {
  VESK_TRY(JsonObjectReader obj, parent.required_object(key));
  ObjectArchiveDataMetas m;
  VESK_TRY(m.objects, read_data_meta(obj, "objects"));
  VESK_TRY(m.chunks, read_data_meta(obj, "chunks"));
  return m;
}

// Fields are read in the order local_path, data_type, chunk_id, so an entry with several faults
// reports the earliest of these.
ZarvyResult<KeyDataMeta> read_key_data(const JsonObjectReader& obj) {
  KeyDataMeta k;
  VESK_TRY(k.local_path, obj.required_string("local_path"));
  VESK_TRY(std::string type, obj.required_string("data_type"));
  // The match is exact, so "file" is refused. The two spellings have to stay those that to_string
  // gives for a KeyDataType, since encode_json writes that text.
  if (type == "File") {
    k.data_type = KeyDataType::File;
  } else if (type == "Dir") {
    k.data_type = KeyDataType::Dir;
  } else {
    return obj.fault("data_type", fmt::format("unknown variant \"{}\"", internal::escaped(type)));
  }
  VESK_TRY(std::string id, obj.required_string("chunk_id"));
  auto chunk = vesk_base::ChunkId::from_str(id);
  // The parse error is turned into a fault on "chunk_id", so the caller learns which key held the
  // bad text.
  if (!chunk) return obj.fault("chunk_id", internal::invalid_string_value(id, chunk.error()));
  k.chunk_id = *chunk;
  return k;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output.
Json ObjectArchiveDataMeta::encode_json() const {
  Json j = Json::object();
  j["count"] = count;
  j["bytes"] = bytes;
  return j;
}

Json ObjectArchiveDataMetas::encode_json() const {
  Json j = Json::object();
  j["objects"] = objects.encode_json();
  j["chunks"] = chunks.encode_json();
  return j;
}

Json ObjectArchiveDataSeriesMeta::encode_json() const {
  Json j = Json::object();
  j["data"] = data.encode_json();
  j["missing"] = missing.encode_json();
  j["error"] = error.encode_json();
  return j;
}

Json ObjectArchiveUniMeta::encode_json() const {
  Json j = Json::object();
  j["meta"] = meta.encode_json();
  return j;
}

Json KeyDataMeta::encode_json() const {
  Json j = Json::object();
  j["local_path"] = local_path;
  j["data_type"] = to_string(data_type);
  j["chunk_id"] = chunk_id.to_string();
  return j;
}

std::string KeyDataMeta::debug_string() const {
  // Doubled braces are fmt's way to write one literal brace.
  return fmt::format("KeyDataMeta {{ local_path: \"{}\", data_type: {}, chunk_id: {} }}", internal::escaped(local_path),
                     to_string(data_type), chunk_id.to_string());
}

Json ObjectArchiveMeta::encode_json() const {
  Json j = Json::object();
  j["object"] = object.encode_json();
  Json keys = Json::array();
  for (const auto& k : key_data) keys.push_back(k.encode_json());
  // An empty list is still written, as [], because from_json_value requires the key.
  j["key_data"] = std::move(keys);
  return j;
}

ZarvyResult<ObjectArchiveMeta> ObjectArchiveMeta::from_json_value(const Json& value) {
  VESK_TRY(JsonObjectReader root, JsonObjectReader::root(value));
  ObjectArchiveMeta m;
  {
    // ObjectArchiveUniMeta has no read function of its own; its two levels are opened here. A
    // count at object.meta.data.objects.count therefore lands in m.object.meta.data.objects.count.
    VESK_TRY(JsonObjectReader object, root.required_object("object"));
    VESK_TRY(JsonObjectReader series, object.required_object("meta"));
    VESK_TRY(m.object.meta.data, read_data_metas(series, "data"));
    VESK_TRY(m.object.meta.missing, read_data_metas(series, "missing"));
    VESK_TRY(m.object.meta.error, read_data_metas(series, "error"));
  }
  VESK_TRY(auto keys, root.required_array("key_data"));
  m.key_data.reserve(keys.size());
  // Entries keep their array order and duplicates stay. One bad entry fails the whole read, so no
  // partial list is returned.
  for (size_t i = 0; i < keys.size(); ++i) {
    VESK_TRY(JsonObjectReader item, keys.object_at(i));
    VESK_TRY(KeyDataMeta k, read_key_data(item));
    m.key_data.push_back(std::move(k));
  }
  return m;
}

}  // namespace vesk_backup
