// Where a tracked item's data lies (a device, a file, a byte range of a file, the chunk
// manager) and which way it moved, with the storage pair (code, text) the tracker database
// keeps, and the interface of that database.
//
//   auto [code, text] = tracker_position_to_pair(TrackerPostion::file_range({"/d/a.bin", 0, 1023}));
//   // (3, "0:1023:/d/a.bin")
//   VESK_TRY(TrackerPostion p, tracker_position_from_pair(code, text));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/objects/named_object_id.h"
#include "vesk_runtime/task.h"

namespace vesk_util {

using vesk_runtime::Task;

using vesk_base::ZarvyResult;

enum class TrackerDirection : uint8_t { Unknown = 0, From = 1, To = 2, Store = 3 };
std::string_view debug_name(TrackerDirection d);
uint8_t to_code(TrackerDirection d);
// Codes above 3 are logged and read as Unknown.
TrackerDirection tracker_direction_from_code(uint8_t code);

struct PostionFileRange {
  std::string path;
  uint64_t range_begin = 0;
  uint64_t range_end = 0;

  // "<begin>:<end>:<path>"; the path may hold ":".
  [[nodiscard]] static ZarvyResult<PostionFileRange> decode(std::string_view text);
  std::string debug_string() const;
  friend bool operator==(const PostionFileRange&, const PostionFileRange&) = default;
};

class TrackerPostion {
 public:
  struct Unknown { std::string text; bool operator==(const Unknown&) const = default; };
  struct Device { vesk_base::DeviceId id; bool operator==(const Device&) const = default; };
  struct File { std::string path; bool operator==(const File&) const = default; };
  struct ChunkManager { bool operator==(const ChunkManager&) const = default; };
  using Value = std::variant<Unknown, Device, File, PostionFileRange, ChunkManager>;

  TrackerPostion(Value v) : v_(std::move(v)) {}  // NOLINT
  const Value& value() const { return v_; }
  // The storage code: the variant's position.
  uint8_t code() const { return static_cast<uint8_t>(v_.index()); }
  std::string debug_string() const;
  friend bool operator==(const TrackerPostion&, const TrackerPostion&) = default;

 private:
  Value v_;
};

std::pair<uint8_t, std::string> tracker_position_to_pair(const TrackerPostion& pos);
// Unknown codes are logged and read as Unknown with the text.
[[nodiscard]] ZarvyResult<TrackerPostion> tracker_position_from_pair(uint8_t code, std::string_view text);

struct AddTrackerPositonRequest {
  std::string id;
  TrackerDirection direction;
  TrackerPostion pos;
  uint32_t flags;
};

struct RemoveTrackerPositionRequest {
  std::string id;
  std::optional<TrackerDirection> direction;
  std::optional<TrackerPostion> pos;
};

struct GetTrackerPositionRequest {
  std::string id;
  std::optional<TrackerDirection> direction;
};

struct TrackerPositionCacheData {
  TrackerDirection direction;
  TrackerPostion pos;
  uint64_t insert_time;  // zarvy time of the first store
  uint32_t flags;
};

// The tracker database, shared by boxed handles.
class TrackerCache {
 public:
  virtual ~TrackerCache() = default;
  virtual std::unique_ptr<TrackerCache> clone() const = 0;
  virtual Task<ZarvyResult<void>> add_position(const AddTrackerPositonRequest& req) = 0;
  virtual Task<ZarvyResult<size_t>> remove_position(const RemoveTrackerPositionRequest& req) = 0;
  virtual Task<ZarvyResult<std::vector<TrackerPositionCacheData>>> get_position(
      const GetTrackerPositionRequest& req) = 0;
  // Makes every change made so far durable against a power cut: changes are committed without
  // syncing the disk, so that a writer of many rows pays one sync per batch instead of per row.
  virtual Task<ZarvyResult<void>> sync_to_disk() = 0;
};

}  // namespace vesk_util
