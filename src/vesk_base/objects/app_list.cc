#include "vesk_base/objects/app_list.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_base/objects/app_content.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(AppListType);

namespace {
using namespace app_content;
constexpr std::string_view kT = kAppListTarget;

size_t desc_measure(const AppListDescContent& c) {
  return len_field_size_if(1, c.id.size()) + len_field_size_if(2, c.category.size());
}
constexpr size_t item_size(size_t id_len, size_t status_len) {
  return len_field_size_if(1, id_len) + len_field_size_if(2, status_len);
}
bool id_less(const AppStatusMap::Entry& a, const AppStatusMap::Entry& b) { return a.first < b.first; }
// The DecApp id the item's first 32 bytes hold, without a log record when they hold none.
std::optional<DecAppId> id_from(ByteSpan bytes) {
  if (bytes.size() < ObjectId::kLen) return std::nullopt;
  ObjectId::Array a;
  std::memcpy(a.data(), bytes.data(), ObjectId::kLen);
  auto id = DecAppId::try_from(ObjectId(a));
  if (!id) return std::nullopt;
  return *id;
}
// An item's least size: the id field (34 bytes) and a status field holding at least a header,
// a description frame and its 34-byte content.
constexpr size_t kMinItemSize = 34 + 2 + 4 + 4 + AppStatusDescContent::kEncodedSize;
}  // namespace

ZarvyResult<size_t> AppListDescContent::raw_measure(Purpose) const { return desc_measure(*this); }

ZarvyResult<MutByteSpan> AppListDescContent::raw_encode(MutByteSpan buf, Purpose) const {
  const size_t need = desc_measure(*this);
  if (buf.size() < need) return encode_failure(kT, buf.size(), need);
  pb::Writer w(buf);
  if (!id.empty()) w.string_field(1, id);
  if (!category.empty()) w.string_field(2, category);
  return buf.subspan(need);
}

DecodeResult<AppListDescContent> AppListDescContent::raw_decode(ByteSpan buf) {
  AppListDescContent c;
  auto parsed = [&]() -> ZarvyResult<void> {
    pb::Reader r(buf);
    while (!r.at_end()) {
      VESK_TRY(pb::Tag t, r.read_tag());
      if (t.field == 1) {
        VESK_TRY(c.id, r.string(t));
      } else if (t.field == 2) {
        VESK_TRY(c.category, r.string(t));
      } else {
        VESK_TRY(r.skip(t));
      }
    }
    return {};
  }();
  if (!parsed) return decode_failure(kT, parsed.error());
  const size_t measured = desc_measure(c);
  return std::pair<AppListDescContent, ByteSpan>(std::move(c), rest_after(buf, measured));
}

std::string AppListDescContent::debug_string() const {
  return fmt::format("AppListDescContent {{ id: \"{}\", category: \"{}\" }}", id, category);
}

const AppStatus* AppStatusMap::find(const DecAppId& id) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& e, const DecAppId& k) { return e.first < k; });
  return it != entries_.end() && it->first == id ? &it->second : nullptr;
}

std::optional<AppStatus> AppStatusMap::insert_or_assign(const DecAppId& id, AppStatus status) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& e, const DecAppId& k) { return e.first < k; });
  const size_t size = measure_or_mark(status);
  const auto at = static_cast<size_t>(it - entries_.begin());
  items_bytes_ += item_bytes(size);
  unmeasured_ += size == kUnmeasured;
  if (it != entries_.end() && it->first == id) {
    std::swap(it->second, status);
    items_bytes_ -= item_bytes(sizes_[at]);
    unmeasured_ -= sizes_[at] == kUnmeasured;
    sizes_[at] = size;
    return status;
  }
  entries_.emplace(it, id, std::move(status));
  sizes_.insert(sizes_.begin() + static_cast<std::ptrdiff_t>(at), size);
  return std::nullopt;
}

size_t AppStatusMap::item_bytes(size_t size) {
  return size == kUnmeasured ? 0 : pb::len_field_size(1, item_size(ObjectId::kLen, size));
}

void AppStatusMap::recount() {
  items_bytes_ = 0;
  unmeasured_ = 0;
  for (size_t s : sizes_) {
    items_bytes_ += item_bytes(s);
    unmeasured_ += s == kUnmeasured;
  }
}

ZarvyResult<size_t> AppListContent::raw_measure(Purpose) const {
  if (source.unmeasured_ == 0) [[likely]] return source.items_bytes_;
  // A status that could not be measured when stored fails here with its own error.
  size_t n = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    VESK_TRY(size_t len, source.status_size(i));
    n += pb::len_field_size(1, item_size(ObjectId::kLen, len));
  }
  return n;
}

// The whole size comes from the stored measures, so a short buffer is refused before a byte is
// written and every write after the check fits; no status is measured again.
ZarvyResult<MutByteSpan> AppListContent::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(size_t need, raw_measure(p));
  if (buf.size() < need) return encode_failure(kT, buf.size(), need);
  uint8_t* out = buf.data();
  for (size_t i = 0; i < source.size(); ++i) {
    const auto& [id, status] = source.entries_[i];
    // Measured when stored (a status that was not has failed raw_measure above).
    size_t len = source.sizes_[i];
    if (len == AppStatusMap::kUnmeasured) [[unlikely]] {
      VESK_TRY(len, source.status_size(i));
    }
    *out++ = 0x0A;  // 1: AppListSourceItem
    out = pb::put_varint(out, item_size(ObjectId::kLen, len));
    *out++ = 0x0A;  // 1: app_id
    *out++ = ObjectId::kLen;
    std::memcpy(out, id.as_slice().data(), ObjectId::kLen);
    out += ObjectId::kLen;
    *out++ = 0x12;  // 2: app_status
    out = pb::put_varint(out, len);
    VESK_TRY(status.raw_encode_measured(MutByteSpan(out, len), std::nullopt));
    out += len;
  }
  return buf.subspan(need);
}

DecodeResult<AppListContent> AppListContent::raw_decode(ByteSpan buf) {
  AppListContent c;
  std::vector<AppStatusMap::Entry>& out = c.source.entries_;
  std::vector<size_t>& sizes = c.source.sizes_;
  size_t measured = 0;
  bool ascending = true;
  // The message is read whole before a failing item is reported, so a malformed message
  // reports as such even behind an item that would not convert.
  std::optional<ZarvyError> bad_item;
  // Room for the items the bytes hold, counted before anything is kept; an item too short to
  // hold an id and a status counts for nothing.
  size_t items = 0;
  for (pb::Reader count(buf); !count.at_end();) {
    pb::Tag t;
    ByteSpan v;
    if (!count.try_tag(t)) break;
    if (t.field == 1 && count.try_bytes(t, v)) {
      items += v.size() >= kMinItemSize;
    } else if (!count.skip(t)) {
      break;
    }
  }
  out.reserve(items);
  sizes.reserve(items);
  // Decodes an item's status straight into its place at the end of the list; one that fails
  // becomes the list's error, and the rest of the message is still read.
  auto decode_in_place = [&](const DecAppId& id, ByteSpan status_bytes) {
    if (!out.empty() && !(out.back().first < id)) ascending = false;
    auto& entry = out.emplace_back(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple());
    auto status = AppStatus::raw_decode_into(status_bytes, entry.second);
    if (!status) {
      out.pop_back();
      bad_item = std::move(status).error();
      return;
    }
    sizes.push_back(AppStatusMap::measure_or_mark(entry.second));
  };
  // A list of items holding just a well-formed DecApp id and a status, each field well formed,
  // is read without a result per field; any other is read again by the checked reader below.
  auto plain = [&]() -> bool {
    for (pb::Reader r(buf); !r.at_end();) {
      pb::Tag t;
      ByteSpan item_bytes;
      if (!r.try_tag(t) || t.field != 1 || !r.try_bytes(t, item_bytes)) return false;
      ByteSpan id_bytes;
      ByteSpan status_bytes;
      for (pb::Reader item(item_bytes); !item.at_end();) {
        pb::Tag it;
        if (!item.try_tag(it)) return false;
        if (it.field == 1) {
          if (!item.try_bytes(it, id_bytes)) return false;
        } else if (it.field != 2 || !item.try_bytes(it, status_bytes)) {
          return false;
        }
      }
      auto id = id_from(id_bytes);
      if (!id) return false;
      measured += pb::len_field_size(1, item_size(id_bytes.size(), status_bytes.size()));
      if (!bad_item) decode_in_place(*id, status_bytes);
    }
    return true;
  };
  auto parsed = [&]() -> ZarvyResult<void> {
    if (plain()) [[likely]] return {};
    out.clear();
    sizes.clear();
    measured = 0;
    ascending = true;
    bad_item.reset();
    pb::Reader r(buf);
    while (!r.at_end()) {
      VESK_TRY(pb::Tag t, r.read_tag());
      if (t.field != 1) {
        VESK_TRY(r.skip(t));
        continue;
      }
      VESK_TRY(pb::Reader item, r.nested(t));
      ByteSpan id_bytes;
      ByteSpan status_bytes;
      while (!item.at_end()) {
        VESK_TRY(pb::Tag it, item.read_tag());
        if (it.field == 1) {
          VESK_TRY(id_bytes, item.bytes(it));
        } else if (it.field == 2) {
          VESK_TRY(status_bytes, item.bytes(it));
        } else {
          VESK_TRY(item.skip(it));
        }
      }
      measured += pb::len_field_size(1, item_size(id_bytes.size(), status_bytes.size()));
      if (bad_item) continue;
      // A well-formed id: the status is decoded straight into its place in the list.
      if (auto id = id_from(id_bytes)) {
        decode_in_place(*id, status_bytes);
        continue;
      }
      // Else the status's error comes first, as the item is read in that order.
      auto status = AppStatus::raw_decode(status_bytes);
      if (!status) {
        bad_item = std::move(status).error();
        continue;
      }
      auto id = DecAppId::raw_decode(id_bytes);
      if (!id) {
        bad_item = std::move(id).error();
        continue;
      }
      if (!out.empty() && !(out.back().first < id->first)) ascending = false;
      out.emplace_back(id->first, std::move(status->first));
      sizes.push_back(AppStatusMap::measure_or_mark(out.back().second));
    }
    return {};
  }();
  if (!parsed) return decode_failure(kT, parsed.error());
  if (bad_item) return std::move(*bad_item);
  if (!ascending) {
    // Message order decides among equal ids: the stable sort keeps it, and the last one stays.
    std::stable_sort(out.begin(), out.end(), id_less);
    size_t kept = 0;  // Invariant: out[0..kept] hold distinct ascending ids.
    for (size_t i = 1; i < out.size(); ++i) {
      if (out[i].first == out[kept].first) {
        auto replaced = out[kept].second.desc.calculate_id();
        VESK_LOG_ERROR(kT, "decode AppListContent source but got repeated item: {}",
                       replaced ? replaced->to_string() : replaced.error().to_string());
        out[kept].second = std::move(out[i].second);
      } else if (++kept != i) {
        out[kept] = std::move(out[i]);
      }
    }
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept + 1), out.end());
    sizes.clear();
    for (const auto& e : out) sizes.push_back(AppStatusMap::measure_or_mark(e.second));
  }
  c.source.recount();
  return std::pair<AppListContent, ByteSpan>(std::move(c), rest_after(buf, measured));
}

std::string AppListContent::debug_string() const {
  std::string s;
  for (const auto& [id, status] : source) {
    fmt::format_to(std::back_inserter(s), "{}{}: {}", s.empty() ? "" : ", ", id,
                   status.body ? status.body->content.debug_string() : std::string("None"));
  }
  return fmt::format("AppListContent {{ source: {{{}}} }}", s);
}

}  // namespace vesk_base
