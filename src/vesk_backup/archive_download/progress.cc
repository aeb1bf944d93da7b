/*
 * Updates and snapshots a mutex-guarded progress record and encodes it as JSON. The work step
 * calls begin, update and finish in that order, while readers take copies.
 */
#include "vesk_backup/archive_download/progress.h"

#include <cassert>

namespace vesk_backup {

// An absent result encodes as null, which keeps "not finished" apart from a success, {"Ok":null}.
nlohmann::ordered_json encode_void_result(const std::optional<vesk_base::ZarvyResult<void>>& r) {
  if (!r) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (r->has_value()) {
    j["Ok"] = nullptr;
  } else {
    j["Err"] = r->error().encode_json();
  }
  return j;
}

nlohmann::ordered_json FileProgress::encode_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["file"] = file;
  j["total"] = total;
  j["completed"] = completed;
  j["result"] = encode_void_result(result);
  return j;
}

nlohmann::ordered_json ArchiveProgress::encode_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["total"] = total;
  j["completed"] = completed;
  j["result"] = encode_void_result(result);
  j["current"] = current ? current->encode_json() : nlohmann::ordered_json(nullptr);
  return j;
}

// Returns a copy taken under the lock, so encoding it needs no lock and sees one consistent state.
ArchiveProgress ArchiveProgressHolder::get_progress() const {
  std::lock_guard g(s_->mu);
  return s_->p;
}

void ArchiveProgressHolder::reset_total(uint64_t total) const {
  std::lock_guard g(s_->mu);
  s_->p.total = total;
}

void ArchiveProgressHolder::begin_file(std::string file, uint64_t total) const {
  std::lock_guard g(s_->mu);
  if (s_->p.total == 0) s_->p.total = total;
  s_->p.current = FileProgress{std::move(file), total, 0, std::nullopt};
}

void ArchiveProgressHolder::reset_current_file_total(uint64_t total) const {
  std::lock_guard g(s_->mu);
  assert(s_->p.current);
  // Only a record still at 0 takes the file's total; one set by reset_total for several files
  // stays.
  if (s_->p.total == 0) s_->p.total = total;
  if (s_->p.current) s_->p.current->total = total;
}

void ArchiveProgressHolder::update_current_file_progress(uint64_t amount) const {
  std::lock_guard g(s_->mu);
  assert(s_->p.current);
  if (s_->p.current) s_->p.current->completed += amount;
  // Both counters move under one lock. The record's count survives finish_current_file, so it sums
  // over files.
  s_->p.completed += amount;
}

void ArchiveProgressHolder::finish_current_file() const {
  std::lock_guard g(s_->mu);
  assert(s_->p.current);
  s_->p.current.reset();
}

}  // namespace vesk_backup
