// The object map object (type 14): a keyed collection of object ids in the description (a map
// by text key, a set, the diff form of either, or a hub of sub-maps by u16 key); an empty body.
// The system decodes, copies, prints and re-encodes these values; it never builds or walks one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "vesk_base/objects/empty_content.h"
#include "vesk_base/objects/named_object.h"

namespace vesk_base {

enum class ObjectMapClass : uint8_t { Root = 0, Sub = 1, DecRoot = 2, GlobalRoot = 3 };
enum class ObjectMapSimpleContentType : uint8_t { Map = 0, DiffMap = 1, Set = 2, DiffSet = 3 };

struct ObjectMapDiffMapItem {
  std::optional<ObjectId> prev;
  std::optional<ObjectId> altered;
  std::optional<ObjectId> diff;
  friend bool operator==(const ObjectMapDiffMapItem&, const ObjectMapDiffMapItem&) = default;
};

// Ordered by prev, then altered; an absent id before a present one.
struct ObjectMapDiffSetItem {
  std::optional<ObjectId> prev;
  std::optional<ObjectId> altered;
  friend bool operator==(const ObjectMapDiffSetItem&, const ObjectMapDiffSetItem&) = default;
  friend auto operator<=>(const ObjectMapDiffSetItem&, const ObjectMapDiffSetItem&) = default;
};

template <>
struct RawCodec<ObjectMapDiffMapItem> {
  static ZarvyResult<size_t> raw_measure(const ObjectMapDiffMapItem& v, Purpose);
  static ZarvyResult<MutByteSpan> raw_encode(const ObjectMapDiffMapItem& v, MutByteSpan buf, Purpose p);
  static DecodeResult<ObjectMapDiffMapItem> raw_decode(ByteSpan buf);
};
template <>
struct RawCodec<ObjectMapDiffSetItem> {
  static ZarvyResult<size_t> raw_measure(const ObjectMapDiffSetItem& v, Purpose);
  static ZarvyResult<MutByteSpan> raw_encode(const ObjectMapDiffSetItem& v, MutByteSpan buf, Purpose p);
  static DecodeResult<ObjectMapDiffSetItem> raw_decode(ByteSpan buf);
};

template <class T>
struct MapContentT {
  std::map<std::string, T> values;
  bool dirty = false;
  friend bool operator==(const MapContentT& a, const MapContentT& b) { return a.values == b.values; }
};
template <class T>
struct SetContentT {
  std::set<T> values;
  bool dirty = false;
  friend bool operator==(const SetContentT& a, const SetContentT& b) { return a.values == b.values; }
};

// Map (kind 0), DiffMap (1), Set (2), DiffSet (3); the index is the kind.
using SimpleContent = std::variant<MapContentT<ObjectId>, MapContentT<ObjectMapDiffMapItem>, SetContentT<ObjectId>,
                                   SetContentT<ObjectMapDiffSetItem>>;

template <>
struct RawCodec<SimpleContent> {
  static ZarvyResult<size_t> raw_measure(const SimpleContent& v, Purpose p);
  static ZarvyResult<MutByteSpan> raw_encode(const SimpleContent& v, MutByteSpan buf, Purpose p);
  static DecodeResult<SimpleContent> raw_decode(ByteSpan buf);
};

struct ObjectMapSimpleContent {
  uint8_t depth = 0;
  SimpleContent content;
  friend bool operator==(const ObjectMapSimpleContent&, const ObjectMapSimpleContent&) = default;
};

struct ObjectMapHubItem {
  ObjectId id;
  friend bool operator==(const ObjectMapHubItem&, const ObjectMapHubItem&) = default;
};

struct ObjectMapHubContent {
  uint8_t depth = 0;
  std::map<uint16_t, ObjectMapHubItem> subs;
  bool dirty = false;
  friend bool operator==(const ObjectMapHubContent& a, const ObjectMapHubContent& b) {
    return a.depth == b.depth && a.subs == b.subs;
  }
};

// Simple (kind 0) or Hub (1).
using ObjectMapContent = std::variant<ObjectMapSimpleContent, ObjectMapHubContent>;

struct ObjectMapContentHashCacheImpl {
  bool dirty = true;
  std::optional<ObjectId> object_id;
};

// A cached object id behind its own lock: the one part of a description that may change behind a
// shared reference. Copies take the source's lock for the moment they read.
class ObjectMapContentHashCache {
 public:
  ObjectMapContentHashCache() = default;
  ObjectMapContentHashCache(const ObjectMapContentHashCache& o) : impl_(o.snapshot()) {}
  ObjectMapContentHashCache& operator=(const ObjectMapContentHashCache& o) {
    if (this != &o) {
      ObjectMapContentHashCacheImpl v = o.snapshot();
      std::lock_guard<std::mutex> g(mu_);
      impl_ = v;
    }
    return *this;
  }
  ObjectMapContentHashCacheImpl snapshot() const {
    std::lock_guard<std::mutex> g(mu_);
    return impl_;
  }
  void set(ObjectMapContentHashCacheImpl v) {
    std::lock_guard<std::mutex> g(mu_);
    impl_ = v;
  }
  std::string debug_string() const;

 private:
  mutable std::mutex mu_;
  ObjectMapContentHashCacheImpl impl_;
};

struct ObjectMapDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 14; }

  ObjectMapClass class_ = ObjectMapClass::Root;
  uint64_t total = 0;
  uint64_t size = 0;
  uint8_t depth = 0;
  ObjectMapSimpleContentType content_type = ObjectMapSimpleContentType::Map;
  ObjectMapContent content;
  ObjectMapContentHashCache hash_cache;

  ZarvyResult<size_t> raw_measure(Purpose p) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const;
  static DecodeResult<ObjectMapDescContent> raw_decode(ByteSpan buf);
  // The hash cache is no part of the value.
  friend bool operator==(const ObjectMapDescContent& a, const ObjectMapDescContent& b) {
    return a.class_ == b.class_ && a.total == b.total && a.size == b.size && a.depth == b.depth &&
           a.content_type == b.content_type && a.content == b.content;
  }
};

struct ObjectMapBodyContent : EmptyBodyContent<ObjectMapBodyContent> {
  static constexpr const char* kName = "ObjectMapBodyContent";
};

using ObjectMapType = NamedObjType<ObjectMapDescContent, ObjectMapBodyContent>;
using ObjectMapDesc = NamedObjectDesc<ObjectMapDescContent>;
using ObjectMap = NamedObjectBase<ObjectMapType>;

VESK_EXTERN_OBJECT_TYPE(ObjectMapType);

}  // namespace vesk_base
