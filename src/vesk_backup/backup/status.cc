/*
 * Keeps the state of one restore behind a mutex and turns it into JSON. The run changes single
 * fields through the shared handle, while a reader copies the whole record under the lock and
 * encodes that copy afterwards, so the fields of one JSON text belong to the same moment and
 * encoding does not hold up the run.
 */
#include "vesk_backup/backup/status.h"

#include "vesk_base/base/time.h"

namespace vesk_backup {

std::string_view to_string(RestoreTaskPhase phase) {
  switch (phase) {
    case RestoreTaskPhase::Init: return "Init";
    case RestoreTaskPhase::LoadAndVerify: return "LoadAndVerify";
    case RestoreTaskPhase::RestoreKeyData: return "RestoreKeyData";
    case RestoreTaskPhase::RestoreObject: return "RestoreObject";
    case RestoreTaskPhase::RestoreChunk: return "RestoreChunk";
    case RestoreTaskPhase::Complete: return "Complete";
  }
  return "Init";
}

nlohmann::ordered_json RestoreStat::encode_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["objects"] = objects.encode_json();
  j["chunks"] = chunks.encode_json();
  j["files"] = files.encode_json();
  return j;
}

nlohmann::ordered_json RestoreResult::encode_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["index"] = index.encode_json();
  j["uni_meta"] = uni_meta ? uni_meta->encode_json() : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json RestoreStatus::encode_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["phase"] = std::string(to_string(phase));
  j["phase_last_update_time"] = phase_last_update_time;
  j["stat"] = stat.encode_json();
  j["complete"] = complete.encode_json();
  if (!result) {
    j["result"] = nullptr;
  } else {
    // A finished run is wrapped by its outcome, {"Ok":{...}} or {"Err":{...}}, which keeps it
    // apart from the null of a run with no result yet.
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    if (result->has_value()) {
      r["Ok"] = result->value().encode_json();
    } else {
      r["Err"] = result->error().encode_json();
    }
    j["result"] = std::move(r);
  }
  return j;
}

RestoreStatus RestoreStatusManager::status() const {
  std::lock_guard l(s_->mu);
  return s_->status;
}

void RestoreStatusManager::init_stat(const ObjectArchiveMeta& meta) const {
  // Summed up before the lock is taken and then stored in one assignment, so a reader sees either
  // the old totals or the new ones. Key entries with chunk lengths 100 and 28 give files count 2
  // and bytes 128.
  RestoreStat stat;
  stat.objects = meta.object.meta.data.objects;
  stat.chunks = meta.object.meta.data.chunks;
  for (const auto& k : meta.key_data) {
    stat.files.count += 1;
    stat.files.bytes += k.chunk_id.len();
  }
  std::lock_guard l(s_->mu);
  s_->status.stat = stat;
}

RestoreTaskPhase RestoreStatusManager::update_phase(RestoreTaskPhase phase) const {
  const uint64_t now = vesk_base::zarvy_time_now();
  std::lock_guard l(s_->mu);
  RestoreTaskPhase before = s_->status.phase;
  s_->status.phase = phase;
  s_->status.phase_last_update_time = now;
  return before;
}

void RestoreStatusManager::on_object() const {
  std::lock_guard l(s_->mu);
  s_->status.complete.objects.count += 1;
}
void RestoreStatusManager::on_chunk() const {
  std::lock_guard l(s_->mu);
  s_->status.complete.chunks.count += 1;
}
void RestoreStatusManager::on_key_data() const {
  std::lock_guard l(s_->mu);
  s_->status.complete.files.count += 1;
}
void RestoreStatusManager::on_complete(ZarvyResult<RestoreResult> result) const {
  std::lock_guard l(s_->mu);
  // Replaces any earlier result and leaves the phase alone; the caller moves that on itself.
  s_->status.result.emplace(std::move(result));
}

}  // namespace vesk_backup
