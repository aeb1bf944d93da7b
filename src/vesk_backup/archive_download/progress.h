// The live progress of a download or an unpack, shared by the step that does the work and the
// status readers of the bind service. One short mutex per record, never held across a wait,
// so the step may run on an executor thread or on the blocking pool.
//
//   ArchiveProgressHolder p;                  // total 0, completed 0, no current file
//   p.begin_file("/t/archive", 0);
//   p.reset_current_file_total(100);          // the record's total too, while it is 0
//   p.update_current_file_progress(64);
//   p.finish_current_file();
//   p.get_progress().encode_json();           // {"total":100,"completed":64,"result":null,"current":null}
//
// A record's total is set by reset_total, or by the first non-zero file total while it is 0;
// completed only grows. The file calls need a current file (begin_file first): a call without
// one is a programming error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vesk_base/base/error.h"

namespace vesk_backup {

using vesk_base::ZarvyError;
using vesk_base::ZarvyResult;

struct FileProgress {
  std::string file;
  uint64_t total = 0;
  uint64_t completed = 0;
  std::optional<vesk_base::ZarvyResult<void>> result;  // never set by the steps
  nlohmann::ordered_json encode_json() const;
};

struct ArchiveProgress {
  uint64_t total = 0;
  uint64_t completed = 0;
  std::optional<vesk_base::ZarvyResult<void>> result;  // never set by the steps
  std::optional<FileProgress> current;
  nlohmann::ordered_json encode_json() const;
};

// null, {"Ok":null} or {"Err":<error>}.
nlohmann::ordered_json encode_void_result(const std::optional<vesk_base::ZarvyResult<void>>& r);

class ArchiveProgressHolder {
 public:
  ArchiveProgressHolder() : s_(std::make_shared<Shared>()) {}

  ArchiveProgress get_progress() const;
  void reset_total(uint64_t total) const;
  void begin_file(std::string file, uint64_t total) const;
  void reset_current_file_total(uint64_t total) const;
  void update_current_file_progress(uint64_t amount) const;
  void finish_current_file() const;

 private:
  struct Shared {
    std::mutex mu;
    ArchiveProgress p;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace vesk_backup
