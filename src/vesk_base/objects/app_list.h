// The AppList object (type 402): applications with their wanted state. The description names
// the list (`id`, `category`) under its owner; the body maps each application's DecApp id to a
// whole AppStatus object. Both contents are Protocol Buffers messages (frame of app_content.h)
// and declare format 1.
//
//   AppListContent body;
//   body.source.insert_or_assign(app_id, std::move(status));
//   VESK_TRY(size_t n, body.raw_measure());             // items in ascending app-id order
//
// The map is kept sorted by the ids' bytes, which is the order the body is written in, so equal
// lists always encode to equal bytes and encoding sorts nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_base/objects/app_status.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/objects/named_object_id.h"
#include "vesk_base/objects/sub_desc.h"

namespace vesk_base {

struct AppListDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 402; }
  static constexpr uint8_t format() { return 1; }

  std::string id;        // 1
  std::string category;  // 2

  ZarvyResult<size_t> raw_measure(Purpose = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose = std::nullopt) const;
  static DecodeResult<AppListDescContent> raw_decode(ByteSpan buf);
  std::string debug_string() const;
  friend bool operator==(const AppListDescContent&, const AppListDescContent&) = default;
};

// A map from DecApp id to AppStatus, one entry per id, iterated in ascending id order.
class AppStatusMap {
 public:
  using Entry = std::pair<DecAppId, AppStatus>;
  using const_iterator = std::vector<Entry>::const_iterator;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const AppStatus* find(const DecAppId& id) const;
  // Stores `status` under `id`; returns the status it replaced, if any.
  std::optional<AppStatus> insert_or_assign(const DecAppId& id, AppStatus status);

  // The encoded size of the i-th status, as measured when it was stored.
  ZarvyResult<size_t> status_size(size_t i) const {
    if (sizes_[i] != kUnmeasured) [[likely]] return sizes_[i];
    return entries_[i].second.raw_measure();
  }

  friend bool operator==(const AppStatusMap& a, const AppStatusMap& b) { return a.entries_ == b.entries_; }

 private:
  friend struct AppListContent;
  // A status whose measure failed is measured again (and fails) when the list is written.
  static constexpr size_t kUnmeasured = SIZE_MAX;
  static size_t measure_or_mark(const AppStatus& s) {
    auto n = s.raw_measure();
    return n ? *n : kUnmeasured;
  }
  // The bytes an item holding a status of `size` bytes takes in the body; 0 when unmeasured.
  static size_t item_bytes(size_t size);
  // Sets the totals from sizes_.
  void recount();

  std::vector<Entry> entries_;  // Invariant: ids strictly ascending.
  // Invariant: sizes_[i] is the measure of entries_[i].second (or kUnmeasured), so that a list
  // is measured without walking its objects and written with every prefix known in advance,
  // as a status can change only through insert_or_assign.
  std::vector<size_t> sizes_;
  size_t items_bytes_ = 0;  // Invariant: the sum of item_bytes(sizes_[i])
  size_t unmeasured_ = 0;   // Invariant: how many sizes_[i] are kUnmeasured
};

struct AppListContent {
  AppStatusMap source;  // 1: AppListSourceItem { 1 app_id bytes, 2 app_status whole object }

  static constexpr uint8_t format() { return 1; }
  ZarvyResult<size_t> raw_measure(Purpose = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose = std::nullopt) const;
  // Each item's status is decoded as a whole AppStatus and its app_id as a DecApp id (bytes
  // behind either are ignored); a repeated id keeps the later item and logs the one replaced.
  static DecodeResult<AppListContent> raw_decode(ByteSpan buf);
  std::string debug_string() const;
  friend bool operator==(const AppListContent&, const AppListContent&) = default;
};

using AppListType = NamedObjType<AppListDescContent, AppListContent>;
using AppListDesc = NamedObjectDesc<AppListDescContent>;
using AppList = NamedObjectBase<AppListType>;

VESK_EXTERN_OBJECT_TYPE(AppListType);

}  // namespace vesk_base
