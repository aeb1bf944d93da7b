/*
 * Turns an in-memory description of a backup archive into a JSON spec, writes it next to the
 * archive folder and lets a Python script build the archive, whose exit status becomes the result.
 * Byte contents travel as hex, since JSON text must be valid UTF-8 and fixture bytes need not be.
 * The id helpers are deterministic, so a test can compute the same id again instead of storing it,
 * and the entry helpers pair ids with contents for the packs.
 */
#include "vesk_backup/testing/archive_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "vesk_base/base/hex.h"

namespace vesk_backup::testing {

namespace {

std::string hex(const std::string& s) {
  return vesk_base::hex_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

nlohmann::json packs_json(const std::vector<FixturePack>& packs) {
  nlohmann::json out = nlohmann::json::array();
  for (const FixturePack& p : packs) {
    nlohmann::json entries = nlohmann::json::array();
    for (const FixtureEntry& e : p.entries) {
      nlohmann::json j = {{"id", e.id.to_hex()}, {"data", hex(e.data)}, {"method", e.method}};
      // An absent optional leaves its key out of the entry instead of writing null.
      if (e.meta) j["meta"] = hex(*e.meta);
      if (e.raw_extra) j["raw_extra"] = hex(*e.raw_extra);
      if (e.name) j["name"] = *e.name;
      entries.push_back(std::move(j));
    }
    out.push_back({{"name", p.name}, {"tool", p.tool}, {"entries", std::move(entries)}});
  }
  return out;
}

}  // namespace

bool write_archive(const FixtureArchive& a) {
  // Here an absent data folder or password does go in, as an explicit null.
  nlohmann::json spec = {
      {"folder", a.folder.string()},
      {"data_folder", a.data_folder ? nlohmann::json(*a.data_folder) : nlohmann::json(nullptr)},
      {"device_id", a.device.to_string()},
      {"device_id_hex", a.device.to_hex()},
      {"password", a.password ? nlohmann::json(*a.password) : nlohmann::json(nullptr)},
      {"object_packs", packs_json(a.object_packs)},
      {"chunk_packs", packs_json(a.chunk_packs)},
      {"meta", a.meta},
      {"drop_en_device_id", a.drop_en_device_id},
  };
  std::filesystem::create_directories(a.folder);
  // The spec becomes a sibling of the folder: /x/a gives /x/a.spec.json, so the archive itself
  // gains no extra file.
  const std::filesystem::path spec_path = a.folder.string() + ".spec.json";
  // The temporary stream closes at the end of this statement, so the spec is flushed before the
  // script reads it.
  std::ofstream(spec_path) << spec.dump();
  const std::string cmd = "python3 '" VESK_SOURCE_DIR "/src/vesk_backup/testing/make_archive.py' '" + spec_path.string() + "' 1>&2";
  return std::system(cmd.c_str()) == 0;
}

vesk_base::ObjectId object_id(uint8_t seed, vesk_base::ObjectTypeCode code) {
  vesk_base::ObjectId::Array b{};
  // The cast keeps the low eight bits. Seed 1 gives 39 at index 1 and 46 at index 2; as 31 is odd,
  // the 256 seeds all give different ids.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  // Must follow the loop, which also fills byte 0. The type code sits two bits up, so a code of 1
  // would give 0x44.
  b[0] = static_cast<uint8_t>(0x40 | (static_cast<uint8_t>(code) << 2));
  return vesk_base::ObjectId(b);
}

vesk_base::ObjectId device_id(uint8_t seed) { return object_id(seed, vesk_base::ObjectTypeCode::Device); }

FixtureEntry chunk_entry(const std::string& content) {
  // The id is computed from the content, so equal contents give equal ids.
  auto id = vesk_base::ChunkId::calculate_sync(
      vesk_base::ByteSpan(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  FixtureEntry e;
  e.id = id->as_object_id();
  e.data = content;
  return e;
}

FixtureEntry object_entry(const vesk_base::ObjectId& id, std::string content) {
  FixtureEntry e;
  e.id = id;
  e.data = std::move(content);
  return e;
}

nlohmann::json uni_meta(uint64_t objects, uint64_t chunks) {
  auto group = [](uint64_t o, uint64_t c) {
    // Byte totals are simply ten times the count: 5 objects give 50 bytes, whatever the real
    // entries hold.
    return nlohmann::json{{"objects", {{"count", o}, {"bytes", o * 10}}}, {"chunks", {{"count", c}, {"bytes", c * 10}}}};
  };
  return {{"object", {{"meta", {{"data", group(objects, chunks)}, {"missing", group(0, 0)}, {"error", group(0, 0)}}}}},
          {"key_data", nlohmann::json::array()}};
}

}  // namespace vesk_backup::testing
