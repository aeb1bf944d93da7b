// Backup archive folders for tests, written by tools we did not write: make_archive.py beside
// this file packs the entries with Python's zipfile, Info-ZIP zip or a hand-made zstd entry,
// derives the key and encrypts with openssl for a password, and writes the index. This side
// only makes the ids and contents.
//
//   FixtureArchive a{.folder = dir / "a", .device = device_id(1)};
//   a.object_packs.push_back({.name = "o0.zip", .entries = {object_entry(object_id(7), "body")}});
//   ASSERT_TRUE(write_archive(a));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_base/objects/object_type.h"

namespace vesk_backup::testing {

struct FixtureEntry {
  vesk_base::ObjectId id;
  std::string data;                     // plain content
  std::optional<std::string> meta;      // plain metadata message bytes
  int method = 8;                       // 0, 8, 12 (zipfile); ignored by the other tools
  std::optional<std::string> raw_extra; // an extra field as given, instead of the meta record
  std::optional<std::string> name;      // an entry name as given, instead of the id's
};

struct FixturePack {
  std::string name;
  std::string tool = "zipfile";  // "zipfile", "infozip" or "zstd"
  std::vector<FixtureEntry> entries;
};

struct FixtureArchive {
  std::filesystem::path folder;
  vesk_base::ObjectId device;
  std::optional<std::string> password;
  std::optional<std::string> data_folder = "data";
  std::vector<FixturePack> object_packs;
  std::vector<FixturePack> chunk_packs;
  nlohmann::json meta = nullptr;
  bool drop_en_device_id = false;
};

// Runs the script; false (with its output on stderr) when it fails.
bool write_archive(const FixtureArchive& archive);

// A standard object id of `code`, its other bytes from `seed`.
vesk_base::ObjectId object_id(uint8_t seed, vesk_base::ObjectTypeCode code = vesk_base::ObjectTypeCode::File);
vesk_base::ObjectId device_id(uint8_t seed);
// The id of `content` as a chunk and the entry holding it.
FixtureEntry chunk_entry(const std::string& content);
FixtureEntry object_entry(const vesk_base::ObjectId& id, std::string content);

// The Uni metadata with one key-data item, in the archive writer's form.
nlohmann::json uni_meta(uint64_t objects, uint64_t chunks);

}  // namespace vesk_backup::testing
