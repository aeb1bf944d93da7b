#include "vesk_base/objects/app_list.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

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
  if (it != entries_.end() && it->first == id) {
    std::swap(it->second, status);
    return status;
  }
  entries_.emplace(it, id, std::move(status));
  return std::nullopt;
}

ZarvyResult<size_t> AppListContent::raw_measure(Purpose) const {
  size_t n = 0;
  for (const auto& [id, status] : source) {
    VESK_TRY(size_t len, status.raw_measure());
    n += pb::len_field_size(1, item_size(ObjectId::kLen, len));
  }
  return n;
}

// Each status is measured once, into the context its write needs; a buffer found short midway
// is reported with the whole measure, as if measured first.
ZarvyResult<MutByteSpan> AppListContent::raw_encode(MutByteSpan buf, Purpose p) const {
  pb::Writer w(buf);
  for (const auto& [id, status] : source) {
    NamedObjectContext ctx(status.desc.obj_type, 0);
    VESK_TRY(size_t len, status.raw_measure_with_context(ctx, std::nullopt));
    const size_t item = item_size(ObjectId::kLen, len);
    if (w.rest().size() < pb::len_field_size(1, item)) {
      VESK_TRY(size_t need, raw_measure(p));
      return encode_failure(kT, buf.size(), need);
    }
    w.tag(1, pb::WireType::Len);
    w.varint(item);
    w.bytes_field(1, id.as_slice());
    w.tag(2, pb::WireType::Len);
    w.varint(len);
    VESK_TRY(status.raw_encode_with_context(w.reserve(len), ctx, std::nullopt));
  }
  return buf.subspan(w.written());
}

DecodeResult<AppListContent> AppListContent::raw_decode(ByteSpan buf) {
  AppListContent c;
  std::vector<AppStatusMap::Entry>& out = c.source.entries_;
  size_t measured = 0;
  bool ascending = true;
  // The message is read whole before a failing item is reported, so a malformed message
  // reports as such even behind an item that would not convert.
  std::optional<ZarvyError> bad_item;
  auto parsed = [&]() -> ZarvyResult<void> {
    pb::Reader r(buf);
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
        if (!out.empty() && !(out.back().first < *id)) ascending = false;
        auto& entry = out.emplace_back(std::piecewise_construct, std::forward_as_tuple(*id), std::forward_as_tuple());
        auto status = AppStatus::raw_decode_into(status_bytes, entry.second);
        if (!status) {
          out.pop_back();
          bad_item = std::move(status).error();
        }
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
  }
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
