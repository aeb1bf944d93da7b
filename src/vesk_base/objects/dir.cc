#include "vesk_base/objects/dir.h"

#include <array>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "vesk_base/codec/protobuf/protobuf_helper.h"
#include "vesk_base/crypto/sha2.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(DirType);

namespace {
constexpr const char* kTarget = "vesk_base::objects::dir";
using Codec = ProtobufCodecHelper<DirBodyContent, standard_objects::DirBodyContent>;

ZarvyError not_support(int line) {
  return ZarvyError(ZarvyErrorCode::NotSupport, fmt::format("file:{} line:{} NotSupport", __FILE__, line));
}
}  // namespace

// ---- InnerNode, InnerNodeInfo, NDNObjectList, NDNObjectInfo ------------------------------------

namespace {
// One entry's storage form into `p` (room for kMaxEntry bytes); gives the bytes written. The
// codec below and the listing hash both write entries through it. Each node tag is below 0x40,
// one byte.
constexpr size_t kMaxEntry = 4 + 1 + ObjectId::kLen;  // attributes, node tag, id
[[gnu::always_inline]] inline size_t write_entry(const InnerNodeInfo& info, uint8_t* p) {
  codec_internal::store_be<uint32_t>(p, info.attributes.flags);
  p[4] = static_cast<uint8_t>(info.node.index());
  if (const auto* id = std::get_if<0>(&info.node)) {
    std::memcpy(p + 5, id->data(), ObjectId::kLen);
  } else if (const auto* chunk = std::get_if<1>(&info.node)) {
    std::memcpy(p + 5, chunk->as_object_id().data(), ObjectId::kLen);
  } else {
    const auto& idx = std::get<2>(info.node);
    codec_internal::store_be<uint32_t>(p + 5, idx.first);
    codec_internal::store_be<uint32_t>(p + 9, idx.second);
    return 13;
  }
  return kMaxEntry;
}
}  // namespace

ZarvyResult<size_t> RawCodec<InnerNode>::raw_measure(const InnerNode& n, Purpose) {
  return size_t{1} + (n.index() == 2 ? 8 : 32);
}

ZarvyResult<MutByteSpan> RawCodec<InnerNode>::raw_encode(const InnerNode& n, MutByteSpan buf, Purpose p) {
  VESK_TRY(MutByteSpan rest, USize(n.index()).raw_encode(buf, p));
  if (const auto* id = std::get_if<0>(&n)) return id->raw_encode(rest, p);
  if (const auto* chunk = std::get_if<1>(&n)) return chunk->raw_encode(rest, p);
  const auto& idx = std::get<2>(n);
  VESK_TRY(rest, RawCodec<uint32_t>::raw_encode(idx.first, rest, p));
  return RawCodec<uint32_t>::raw_encode(idx.second, rest, p);
}

DecodeResult<InnerNode> RawCodec<InnerNode>::raw_decode(ByteSpan buf) {
  VESK_TRY(auto tag, USize::raw_decode(buf));
  switch (tag.first.value()) {
    case 0: {
      VESK_TRY(auto id, ObjectId::raw_decode(tag.second));
      return std::pair<InnerNode, ByteSpan>(InnerNode(std::in_place_index<0>, id.first), id.second);
    }
    case 1: {
      VESK_TRY(auto c, ChunkId::raw_decode(tag.second));
      return std::pair<InnerNode, ByteSpan>(InnerNode(std::in_place_index<1>, c.first), c.second);
    }
    case 2: {
      VESK_TRY(auto a, RawCodec<uint32_t>::raw_decode(tag.second));
      VESK_TRY(auto b, RawCodec<uint32_t>::raw_decode(a.second));
      return std::pair<InnerNode, ByteSpan>(InnerNode(std::in_place_index<2>, IndexInParentChunk{a.first, b.first}),
                                            b.second);
    }
    default:
      return not_support(__LINE__);
  }
}

ZarvyResult<size_t> RawCodec<InnerNodeInfo>::raw_measure(const InnerNodeInfo& n, Purpose p) {
  VESK_TRY(size_t node, RawCodec<InnerNode>::raw_measure(n.node, p));
  return 4 + node;
}
ZarvyResult<MutByteSpan> RawCodec<InnerNodeInfo>::raw_encode(const InnerNodeInfo& n, MutByteSpan buf, Purpose p) {
  if (buf.size() >= kMaxEntry) return buf.subspan(write_entry(n, buf.data()));
  // Short of room: the field codecs say which field did not fit.
  VESK_TRY(MutByteSpan rest, RawCodec<uint32_t>::raw_encode(n.attributes.flags, buf, p));
  return RawCodec<InnerNode>::raw_encode(n.node, rest, p);
}
DecodeResult<InnerNodeInfo> RawCodec<InnerNodeInfo>::raw_decode(ByteSpan buf) {
  VESK_TRY(auto a, RawCodec<uint32_t>::raw_decode(buf));
  VESK_TRY(auto n, RawCodec<InnerNode>::raw_decode(a.second));
  return std::pair<InnerNodeInfo, ByteSpan>(InnerNodeInfo{Attributes{a.first}, std::move(n.first)}, n.second);
}

ZarvyResult<size_t> RawCodec<NDNObjectList>::raw_measure(const NDNObjectList& l, Purpose p) {
  VESK_TRY(size_t parent, RawCodec<std::optional<ChunkId>>::raw_measure(l.parent_chunk, p));
  VESK_TRY(size_t map, (RawCodec<std::map<std::string, InnerNodeInfo>>::raw_measure(l.object_map, p)));
  return parent + map;
}
ZarvyResult<MutByteSpan> RawCodec<NDNObjectList>::raw_encode(const NDNObjectList& l, MutByteSpan buf, Purpose p) {
  VESK_TRY(MutByteSpan rest, RawCodec<std::optional<ChunkId>>::raw_encode(l.parent_chunk, buf, p));
  return RawCodec<std::map<std::string, InnerNodeInfo>>::raw_encode(l.object_map, rest, p);
}
DecodeResult<NDNObjectList> RawCodec<NDNObjectList>::raw_decode(ByteSpan buf) {
  VESK_TRY(auto parent, RawCodec<std::optional<ChunkId>>::raw_decode(buf));
  VESK_TRY(auto map, (RawCodec<std::map<std::string, InnerNodeInfo>>::raw_decode(parent.second)));
  return std::pair<NDNObjectList, ByteSpan>(NDNObjectList{parent.first, std::move(map.first)}, map.second);
}

ZarvyResult<size_t> RawCodec<NDNObjectInfo>::raw_measure(const NDNObjectInfo& i, Purpose p) {
  if (const auto* c = std::get_if<0>(&i)) return size_t{1} + c->raw_measure(p).value();
  VESK_TRY(size_t n, RawCodec<NDNObjectList>::raw_measure(std::get<1>(i), p));
  return 1 + n;
}
ZarvyResult<MutByteSpan> RawCodec<NDNObjectInfo>::raw_encode(const NDNObjectInfo& i, MutByteSpan buf, Purpose p) {
  VESK_TRY(MutByteSpan rest, USize(i.index()).raw_encode(buf, p));
  if (const auto* c = std::get_if<0>(&i)) return c->raw_encode(rest, p);
  return RawCodec<NDNObjectList>::raw_encode(std::get<1>(i), rest, p);
}
DecodeResult<NDNObjectInfo> RawCodec<NDNObjectInfo>::raw_decode(ByteSpan buf) {
  VESK_TRY(auto tag, USize::raw_decode(buf));
  if (tag.first.value() == 0) {
    VESK_TRY(auto c, ChunkId::raw_decode(tag.second));
    return std::pair<NDNObjectInfo, ByteSpan>(NDNObjectInfo(std::in_place_index<0>, c.first), c.second);
  }
  if (tag.first.value() == 1) {
    VESK_TRY(auto l, RawCodec<NDNObjectList>::raw_decode(tag.second));
    return std::pair<NDNObjectInfo, ByteSpan>(NDNObjectInfo(std::in_place_index<1>, std::move(l.first)), l.second);
  }
  return not_support(__LINE__);
}

// ---- DirDescContent ---------------------------------------------------------------------------

namespace {

// The chunk id of a listing's storage form, computed as the form is written: the bytes pass
// through a small buffer on the stack into the hash, so a listing of any size allocates
// nothing and each byte is touched once.
//
// SHA-256 is one long chain of dependent rounds that leaves most of the core idle, and walking
// the listing's map is another chain of dependent loads; the two overlap only when neither
// waits for the other. So the hash lags the writer by one step: each wrote() hashes the whole
// blocks that were complete before the bytes it counts, never the block those bytes finish,
// and the processor writes the next entry while it hashes the one before.
class ListingHasher {
 public:
  static constexpr size_t kSize = 1024;
  static constexpr size_t kBlock = 64;
  // The most that room() may be asked for.
  static constexpr size_t kMaxRoom = kSize - kBlock + 1;

  // At least `n` (at most kMaxRoom) free bytes at the write position.
  uint8_t* room(size_t n) {
    if (kSize - len_ < n) [[unlikely]] compact();
    return buf_.data() + len_;
  }
  // Counts `n` bytes written at room(), and hashes the blocks completed before them.
  void wrote(size_t n) {
    const size_t ready = len_ / kBlock * kBlock;
    len_ += n;
    if (ready > hashed_) {
      hash_blocks(buf_.data() + hashed_, ready - hashed_);
      hashed_ = ready;
    }
  }
  // Bytes too long for the buffer: what the buffer holds goes first, then these straight.
  void put(ByteSpan bytes) {
    flush_all();
    hash_.input(bytes);
    passed_ += bytes.size();
  }
  // One value through its binary codec; `max` bounds its size.
  template <class T>
  ZarvyResult<void> encode(const T& v, size_t max) {
    MutByteSpan dst(room(max), max);
    VESK_TRY(MutByteSpan left, RawCodec<T>::raw_encode(v, dst, std::nullopt));
    wrote(max - left.size());
    return {};
  }
  ChunkId finish() && {
    flush_all();
    return ChunkId(HashValue(std::move(hash_).fixed_result()), static_cast<uint32_t>(passed_));
  }

 private:
  // `len` bytes, a whole number of blocks. While the hash holds no partial block of its own
  // (a long name leaves one) they go to the compression straight, which saves the buffering
  // the general input does on every call.
  void hash_blocks(const uint8_t* p, size_t len) {
    Engine256& e = hash_.engine();
    if (e.buffer_len != 0) {
      e.input(std::span<const uint8_t>(p, len));
      return;
    }
    compress256_blocks(e.state, p, len / kBlock);
    e.bit_count += static_cast<uint64_t>(len) * 8;
  }
  // Hashes every whole block and moves the partial one to the front.
  void compact() {
    const size_t whole = len_ / kBlock * kBlock;
    if (whole > hashed_) hash_blocks(buf_.data() + hashed_, whole - hashed_);
    passed_ += whole;
    std::memmove(buf_.data(), buf_.data() + whole, len_ - whole);
    len_ -= whole;
    hashed_ = 0;
  }
  void flush_all() {
    hash_.input(std::span<const uint8_t>(buf_.data() + hashed_, len_ - hashed_));
    passed_ += len_;
    len_ = 0;
    hashed_ = 0;
  }

  std::array<uint8_t, kSize> buf_;
  size_t len_ = 0;     // bytes written into buf_
  size_t hashed_ = 0;  // of which the hash has taken this many, a whole number of blocks
  uint64_t passed_ = 0;  // bytes that have left buf_ or gone straight to the hash
  Sha256 hash_;
};

// `n` bytes from `src`; names are mostly a few dozen bytes, where two overlapping fixed-size
// copies beat a call to memcpy.
[[gnu::always_inline]] inline void copy_name(uint8_t* dst, const char* src, size_t n) {
  if (n >= 16 && n <= 32) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else {
    std::memcpy(dst, src, n);
  }
}

// What RawCodec<NDNObjectList>::raw_encode writes, fed to the hash: the optional parent chunk,
// the entry count, then each name (u16 big-endian length, bytes) and its entry, names in order.
ZarvyResult<ChunkId> listing_chunk_id(const NDNObjectList& list) {
  // A name up to this size goes into the buffer together with its length and entry.
  constexpr size_t kShortName = ListingHasher::kMaxRoom - 2 - kMaxEntry;
  ListingHasher h;
  VESK_TRY(h.encode(list.parent_chunk, 1 + ObjectId::kLen));
  VESK_TRY(h.encode(USize(list.object_map.size()), 8));
  // A listing too large for the cache makes each step of the map walk wait on memory, one
  // node after another. Maps are mostly filled in name order (decoding, listing a folder), so
  // their nodes tend to lie one after another at a steady stride: the walk asks for the memory
  // a few strides ahead of the node it is on. A wrong guess costs a little bandwidth, never
  // a fault, and the bytes written are the same.
  constexpr uintptr_t kAhead = 6;
  uintptr_t prev = 0;
  for (const auto& entry : list.object_map) {
    const auto& [name, info] = entry;
    const auto at = reinterpret_cast<uintptr_t>(&entry);
    const uintptr_t guess = at + kAhead * (at - prev);
    // Three lines: a node and the name beside it.
    for (uintptr_t line = 0; line < 3 * 64; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(guess + line));
    }
    prev = at;
    const size_t n = name.size();
    if (n <= kShortName) {
      uint8_t* p = h.room(2 + n + kMaxEntry);
      codec_internal::store_be<uint16_t>(p, static_cast<uint16_t>(n));
      copy_name(p + 2, name.data(), n);
      h.wrote(2 + n + write_entry(info, p + 2 + n));
      continue;
    }
    if (n > 0xFFFF) return codec_internal::string_too_long(n);
    codec_internal::store_be<uint16_t>(h.room(2), static_cast<uint16_t>(n));
    h.wrote(2);
    h.put(ByteSpan(reinterpret_cast<const uint8_t*>(name.data()), n));
    h.wrote(write_entry(info, h.room(kMaxEntry)));
  }
  return std::move(h).finish();
}

}  // namespace

ZarvyResult<size_t> DirDescContent::raw_measure(Purpose p) const {
  if (p == EncodePurpose::Hash) return size_t{36};
  VESK_TRY(size_t n, RawCodec<NDNObjectInfo>::raw_measure(obj_list, p));
  return 4 + n;
}

ZarvyResult<MutByteSpan> DirDescContent::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(MutByteSpan rest, RawCodec<uint32_t>::raw_encode(attributes.flags, buf, p));
  if (p != EncodePurpose::Hash) return RawCodec<NDNObjectInfo>::raw_encode(obj_list, rest, p);
  if (const auto* c = std::get_if<0>(&obj_list)) return c->raw_encode(rest, p);
  // The inline list enters the hash as the chunk id of its storage form (without the tag).
  VESK_TRY(ChunkId chunk, listing_chunk_id(std::get<1>(obj_list)));
  return chunk.raw_encode(rest, p);
}

DecodeResult<DirDescContent> DirDescContent::raw_decode(ByteSpan buf) {
  VESK_TRY(auto a, RawCodec<uint32_t>::raw_decode(buf));
  VESK_TRY(auto i, RawCodec<NDNObjectInfo>::raw_decode(a.second));
  return std::pair<DirDescContent, ByteSpan>(DirDescContent{Attributes{a.first}, std::move(i.first)}, i.second);
}

std::string DirDescContent::debug_string() const {
  std::string list;
  if (const auto* c = std::get_if<0>(&obj_list)) {
    list = "Chunk(" + c->to_string() + ")";
  } else {
    const auto& l = std::get<1>(obj_list);
    list = fmt::format("ObjList(NDNObjectList {{ parent_chunk: {}, object_map: {} entries }})",
                       l.parent_chunk ? "Some(" + l.parent_chunk->to_string() + ")" : "None", l.object_map.size());
  }
  return fmt::format("DirDescContent {{ attributes: Attributes {{ flags: {} }}, obj_list: {} }}", attributes.flags,
                     list);
}

// ---- DirBodyContent ---------------------------------------------------------------------------

namespace standard_objects {

size_t DirObjItem::byte_size() const {
  return (obj_id.empty() ? 0 : pb::len_field_size(1, obj_id.size())) +
         (value.empty() ? 0 : pb::len_field_size(2, value.size())) + unknown_fields.size();
}
void DirObjItem::write(pb::Writer& w) const {
  if (!obj_id.empty()) w.bytes_field(1, obj_id);
  if (!value.empty()) w.bytes_field(2, value);
  w.raw(unknown_fields);
}
ZarvyResult<void> DirObjItem::merge(pb::Reader& r) {
  return pb::merge_fields(r, unknown_fields, [this](pb::Tag t, pb::Reader& in) -> ZarvyResult<bool> {
    if (t.field != 1 && t.field != 2) return false;
    VESK_TRY(ByteSpan v, in.bytes(t));
    (t.field == 1 ? obj_id : value).assign(v.begin(), v.end());
    return true;
  });
}

// Writes fields in number order, type only when ObjList, the chunk id when set.
ZarvyResult<DirBodyContent> DirBodyContent::try_from(const ::vesk_base::DirBodyContent& c) {
  DirBodyContent m;
  if (const auto* chunk = std::get_if<0>(&c.content)) {
    m.chunk_id = chunk->as_object_id().to_vec();
  } else {
    m.type = 1;
    for (const auto& [id, bytes] : std::get<1>(c.content)) m.obj_list.push_back(DirObjItem{id.to_vec(), bytes, {}});
  }
  return m;
}
size_t DirBodyContent::byte_size() const {
  size_t n = type ? pb::varint_field_size(1, static_cast<uint64_t>(static_cast<int64_t>(type))) : 0;
  if (chunk_id) n += pb::len_field_size(2, chunk_id->size());
  for (const DirObjItem& i : obj_list) n += pb::len_field_size(3, i.byte_size());
  return n + unknown_fields.size();
}
void DirBodyContent::write(pb::Writer& w) const {
  if (type) w.varint_field(1, static_cast<uint64_t>(static_cast<int64_t>(type)));
  if (chunk_id) w.bytes_field(2, *chunk_id);
  for (const DirObjItem& i : obj_list) w.message_field(3, i);
  w.raw(unknown_fields);
}
ZarvyResult<void> DirBodyContent::merge(pb::Reader& r) {
  return pb::merge_fields(r, unknown_fields, [this, &r](pb::Tag t, pb::Reader& in) -> ZarvyResult<bool> {
    if (t.field == 1) {
      const size_t start = r.pos();
      VESK_TRY(uint64_t v, in.varint(t));
      const auto e = static_cast<int32_t>(v);
      if (e == 0 || e == 1) {
        type = e;
      } else {
        unknown_fields.push_back(0x08);
        ByteSpan rec = r.span(start, r.pos());
        unknown_fields.insert(unknown_fields.end(), rec.begin(), rec.end());
      }
      return true;
    }
    if (t.field == 2) {
      VESK_TRY(ByteSpan v, in.bytes(t));
      chunk_id = Bytes(v.begin(), v.end());
      return true;
    }
    if (t.field == 3) {
      VESK_TRY(pb::Reader sub, in.nested(t));
      DirObjItem item;
      VESK_TRY(item.merge(sub));
      obj_list.push_back(std::move(item));
      return true;
    }
    return false;
  });
}

}  // namespace standard_objects

ZarvyResult<size_t> DirBodyContent::raw_measure(Purpose) const { return Codec::raw_measure(*this); }
ZarvyResult<MutByteSpan> DirBodyContent::raw_encode(MutByteSpan buf, Purpose) const {
  return Codec::raw_encode(*this, buf);
}
DecodeResult<DirBodyContent> DirBodyContent::raw_decode(ByteSpan buf) { return Codec::raw_decode(buf); }

ZarvyResult<DirBodyContent> DirBodyContent::try_from(standard_objects::DirBodyContent&& m) {
  if (m.type == 0) {
    Bytes empty;
    VESK_TRY(auto c, ChunkId::raw_decode(m.chunk_id ? *m.chunk_id : empty));
    return DirBodyContent{c.first};
  }
  std::map<ObjectId, Bytes> map;
  for (standard_objects::DirObjItem& item : m.obj_list) {
    VESK_TRY(auto id, ObjectId::raw_decode(item.obj_id));
    auto [it, inserted] = map.insert_or_assign(id.first, std::move(item.value));
    if (!inserted) {
      VESK_LOG_ERROR(kTarget, "decode dir obj_list from protobuf got repeated key! {}", it->first.to_string());
    }
  }
  return DirBodyContent{std::move(map)};
}

std::string DirBodyContent::debug_string() const {
  if (const auto* c = std::get_if<0>(&content)) return "DirBodyContent::Chunk(" + c->to_string() + ")";
  return fmt::format("DirBodyContent::ObjList({} entries)", std::get<1>(content).size());
}

}  // namespace vesk_base
