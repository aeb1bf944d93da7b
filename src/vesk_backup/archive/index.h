// The "index" file at the top of a backup archive folder: who made the archive, how its packs
// are protected, which pack files it holds (names, lengths, SHA-256) and its metadata value.
// Archives are made elsewhere; this reads them (strictly: a key given twice, an unknown enum
// text, a negative or fractional length, a wrong id type or text after the object all fail)
// and writes them back only inside a restore's result.
//
//   VESK_CO_TRY(ObjectArchiveIndex index, co_await ObjectArchiveIndexHelper::load(folder));
//   VESK_CO_TRY(std::filesystem::path packs, index.data_dir(folder));   // checked folder name
//   std::string json = index.encode_json().dump();                      // declaration order
//
// Every text of the index is outside input: `data_folder` and the pack names are joined onto a
// folder only after `safe_component` accepted them, so an index never names another file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk_base/base/error.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/named_object_id.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_runtime/task.h"

namespace vesk_backup {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;
using vesk_runtime::Task;

enum class ObjectPackFormat : uint8_t { Zip = 0 };
enum class ObjectBackupStrategy : uint8_t { State = 0, Uni = 1 };
enum class CryptoMode : uint8_t { None = 0, AES = 1 };
enum class KeyDataType : uint8_t { File = 0, Dir = 1 };

// The JSON texts, which are also the debug forms ("Zip", "State", "Uni", "None", "AES", "File",
// "Dir").
std::string_view to_string(ObjectPackFormat v);
std::string_view to_string(ObjectBackupStrategy v);
std::string_view to_string(CryptoMode v);
std::string_view to_string(KeyDataType v);

// One pack file of an archive, as its index lists it.
struct ObjectPackFileInfo {
  std::string name;           // file name inside the pack folder, as read (not yet checked)
  vesk_base::HashValue hash;  // SHA-256 of the whole file
  uint64_t file_len = 0;
  uint64_t data_len = 0;      // carried, not consulted

  // {"name","hash","file_len","data_len"}; the hash as 64 hex digits.
  nlohmann::ordered_json encode_json() const;
  friend bool operator==(const ObjectPackFileInfo&, const ObjectPackFileInfo&) = default;
};

// The device id of a default index (a Device id of zero bytes otherwise); only a placeholder
// until an index is read or filled in.
vesk_base::DeviceId placeholder_device_id();

struct ObjectArchiveIndex {
  std::string id;
  std::string time;
  ObjectPackFormat format = ObjectPackFormat::Zip;
  ObjectBackupStrategy strategy = ObjectBackupStrategy::Uni;
  vesk_base::DeviceId device_id = placeholder_device_id();
  std::optional<vesk_base::ObjectId> owner;
  CryptoMode crypto = CryptoMode::None;
  std::optional<std::string> en_device_id;
  std::optional<std::string> data_folder;
  std::vector<ObjectPackFileInfo> object_files;
  std::vector<ObjectPackFileInfo> chunk_files;
  // Any JSON value, not looked into here (the Uni metadata, meta/meta.h, reads it); a JSON
  // null reads as absent.
  std::optional<nlohmann::ordered_json> meta;

  // Every key in declaration order, absent values as null.
  nlohmann::ordered_json encode_json() const;
  // "ObjectArchiveIndex { id: \"...\", time: ..., meta: ... }": every field by name, in
  // declaration order. Holds nothing secret (the password never enters the index).
  std::string debug_string() const;

  // The folder that holds the packs: `root`, or `root` / `data_folder` when the index names
  // one, which must be a single plain name (InvalidData otherwise).
  ZarvyResult<std::filesystem::path> data_dir(const std::filesystem::path& root) const;

  friend bool operator==(const ObjectArchiveIndex&, const ObjectArchiveIndex&) = default;
};

// Parses the index text by the rules above; the error (InvalidData) carries the reader's own
// description of the fault: the key or value and its byte offset. Nothing of the text is put
// into the description.
ZarvyResult<ObjectArchiveIndex> parse_object_archive_index(std::string_view text);

// A name that may be joined onto a folder: not empty, not "." or "..", and free of "/", "\"
// and NUL. Otherwise InvalidData "invalid <what> in archive index: <name>" (logged), the name
// written escaped.
ZarvyResult<void> check_safe_component(std::string_view name, std::string_view what);
// `folder` / `info.name`, once `info.name` passed check_safe_component.
ZarvyResult<std::filesystem::path> pack_path(const std::filesystem::path& folder, const ObjectPackFileInfo& info);

// The index file is read whole only below this size; a larger one fails as unreadable.
inline constexpr uint64_t kMaxIndexFileSize = uint64_t{64} << 20;

struct ObjectArchiveIndexHelper {
  // Reads `<folder>/index` on the blocking pool. Unreadable, too large or not UTF-8: IoError
  // "load index info from file failed! file=<path>, <error>". Not a valid index: InvalidData
  // "invalid index info format! file=<path>, content=<text>, <description>". Both logged.
  static Task<ZarvyResult<ObjectArchiveIndex>> load(std::filesystem::path folder);
};

}  // namespace vesk_backup
