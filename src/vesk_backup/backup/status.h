// The progress and outcome of one uni restore as the owner's client reads them: the phase and
// when it last changed, the archive's totals, what has been restored so far and the final
// result. Written as JSON only, never read.
//
//   RestoreStatusManager status;                  // shared handle, Init
//   status.update_phase(RestoreTaskPhase::LoadAndVerify);
//   status.on_object() const;
//   std::string json = status.status().encode_json().dump();
//   // {"phase":"LoadAndVerify","phase_last_update_time":...,"stat":{...},"complete":{...},"result":null}
//
// Only counts move in "complete"; its "bytes" stay 0.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vesk_backup/archive/index.h"
#include "vesk_backup/meta/meta.h"

namespace vesk_backup {

enum class RestoreTaskPhase : uint8_t { Init, LoadAndVerify, RestoreKeyData, RestoreObject, RestoreChunk, Complete };
std::string_view to_string(RestoreTaskPhase phase);

struct RestoreStat {
  ObjectArchiveDataMeta objects;
  ObjectArchiveDataMeta chunks;
  ObjectArchiveDataMeta files;  // key-data entries
  nlohmann::ordered_json encode_json() const;
};

struct RestoreResult {
  ObjectArchiveIndex index;
  std::optional<ObjectArchiveMeta> uni_meta;
  nlohmann::ordered_json encode_json() const;  // {"index":…,"uni_meta":… or null}
};

struct RestoreStatus {
  RestoreTaskPhase phase = RestoreTaskPhase::Init;
  uint64_t phase_last_update_time = 0;  // zarvy time of the last phase change
  RestoreStat stat;
  RestoreStat complete;
  std::optional<ZarvyResult<RestoreResult>> result;
  nlohmann::ordered_json encode_json() const;
};

// A shared handle to one record behind one mutex; every operation holds it briefly and never
// takes another lock inside.
class RestoreStatusManager {
 public:
  RestoreStatusManager() : s_(std::make_shared<Shared>()) {}

  RestoreStatus status() const;
  // Totals from the metadata: its "data" objects and chunks, and one file per key-data entry
  // with the entry's chunk length as bytes.
  void init_stat(const ObjectArchiveMeta& meta) const;
  // Returns the phase before; stamps the time even when the phase stays.
  RestoreTaskPhase update_phase(RestoreTaskPhase phase) const;
  void on_object() const;
  void on_chunk() const;
  void on_key_data() const;
  void on_complete(ZarvyResult<RestoreResult> result) const;

 private:
  struct Shared {
    mutable std::mutex mu;
    RestoreStatus status;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace vesk_backup
