/*
 * Encodes and decodes the content of a file object, in two different ways. The description is a
 * fixed run of bytes, the length and then the hash. The body goes through protobuf messages in
 * standard_objects: on the way out try_from builds the message from the content, and byte_size and
 * write must agree on it; on the way in merge gathers the fields, and a second try_from turns them
 * into typed ids. Chunk ids stay plain bytes in the message, so a malformed id shows up in that
 * last step, not in merge.
 */
#include "vesk_base/objects/file.h"

#include <fmt/format.h>

#include "vesk_base/codec/protobuf/protobuf_helper.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(FileType);

namespace {
constexpr const char* kTarget = "vesk_base::objects::file";
using Codec = ProtobufCodecHelper<FileBodyContent, standard_objects::FileBodyContent>;

// The separator is empty while s is still empty, so two ids give "[a, b]" and an empty list gives
// "[]".
std::string ids_text(const std::vector<ChunkId>& ids) {
  std::string s;
  for (const ChunkId& c : ids) s += (s.empty() ? "" : ", ") + c.to_string();
  return "[" + s + "]";
}
}  // namespace

ZarvyResult<MutByteSpan> FileDescContent::raw_encode(MutByteSpan buf, Purpose p) const {
  // 8 bytes of length and 32 of hash. Checking the sum first means that a short buffer fails
  // before anything is written to it.
  if (buf.size() < 40) return ZarvyError(ZarvyErrorCode::OutOfLimit, "[raw_encode] not enough buffer for FileDescContent");
  VESK_TRY(MutByteSpan rest, RawCodec<uint64_t>::raw_encode(len, buf, p));
  VESK_OBJ_TRY_PLAIN(MutByteSpan out, hash.raw_encode(rest, p), kTarget, "FileDescContent::raw_encode/hash error:");
  return out;
}

DecodeResult<FileDescContent> FileDescContent::raw_decode(ByteSpan buf) {
  VESK_OBJ_TRY_PLAIN(auto l, RawCodec<uint64_t>::raw_decode(buf), kTarget, "FileDescContent::raw_decode/len error:");
  VESK_OBJ_TRY_PLAIN(auto h, HashValue::raw_decode(l.second), kTarget, "FileDescContent::raw_decode/hash error:");
  return std::pair<FileDescContent, ByteSpan>(FileDescContent{l.first, h.first}, h.second);
}

std::string FileDescContent::debug_string() const {
  return fmt::format("FileDescContent {{ len: {}, hash: {} }}", len, hash.to_string());
}

namespace standard_objects {

ZarvyResult<ChunkList> ChunkList::try_from(const ::vesk_base::ChunkList& c) {
  ChunkList m;
  // The variant index is the wire value: 0 a plain list, 1 a file, 2 a bundle. Reordering the
  // variant would change the encoding.
  m.type = static_cast<int32_t>(c.index());
  if (const auto* list = std::get_if<0>(&c)) {
    VESK_TRY(m.chunk_id_list, encode_buf_list(*list));
  } else if (const auto* file = std::get_if<1>(&c)) {
    m.file_id = file->object_id().to_vec();
  } else {
    VESK_TRY(m.chunk_id_list, encode_buf_list(std::get<2>(c).list));
    // Set even though it is zero: the optional being present is what makes write emit field 4, so
    // a bundle carries it and a plain list does not.
    m.hash_method = 0;
  }
  return m;
}

// Must count under the same conditions as write, since FileBodyContent::byte_size derives the
// length of the nested record from this number.
size_t ChunkList::byte_size() const {
  size_t n = type ? pb::varint_field_size(1, static_cast<uint64_t>(static_cast<int64_t>(type))) : 0;
  for (const Bytes& b : chunk_id_list) n += pb::len_field_size(2, b.size());
  if (!file_id.empty()) n += pb::len_field_size(3, file_id.size());
  if (hash_method) n += pb::varint_field_size(4, static_cast<uint64_t>(static_cast<int64_t>(*hash_method)));
  return n + unknown_fields.size();
}

void ChunkList::write(pb::Writer& w) const {
  // Type 0 is left out, and a reader gets it back from the field's default.
  if (type) w.varint_field(1, static_cast<uint64_t>(static_cast<int64_t>(type)));
  for (const Bytes& b : chunk_id_list) w.bytes_field(2, b);
  if (!file_id.empty()) w.bytes_field(3, file_id);
  if (hash_method) w.varint_field(4, static_cast<uint64_t>(static_cast<int64_t>(*hash_method)));
  w.raw(unknown_fields);
}

ZarvyResult<void> ChunkList::merge(pb::Reader& r) {
  return pb::merge_fields(r, unknown_fields, [this, &r](pb::Tag t, pb::Reader& in) -> ZarvyResult<bool> {
    switch (t.field) {
      case 1: {
        const size_t start = r.pos();
        VESK_TRY(uint64_t v, in.varint(t));
        const auto e = static_cast<int32_t>(v);
        if (e >= 0 && e <= 2) {
          type = e;
        } else {
          // An unknown enum value stays in the unknown fields as a varint of number 1.
          unknown_fields.push_back(0x08);
          ByteSpan rec = r.span(start, r.pos());
          unknown_fields.insert(unknown_fields.end(), rec.begin(), rec.end());
        }
        return true;
      }
      case 2: {
        VESK_TRY(ByteSpan v, in.bytes(t));
        // One record per id, appended in wire order.
        chunk_id_list.emplace_back(v.begin(), v.end());
        return true;
      }
      case 3: {
        VESK_TRY(ByteSpan v, in.bytes(t));
        file_id.assign(v.begin(), v.end());
        return true;
      }
      case 4: {
        VESK_TRY(uint64_t v, in.varint(t));
        // Stricter than field 1: another value here fails the whole decode instead of being kept
        // as unknown.
        if (static_cast<int32_t>(v) != 0) {
          return ZarvyError(ZarvyErrorCode::InvalidFormat, fmt::format("invalid enum value {} for field 4", v));
        }
        hash_method = 0;
        return true;
      }
      default:
        return false;
    }
  });
}

ZarvyResult<FileBodyContent> FileBodyContent::try_from(const ::vesk_base::FileBodyContent& c) {
  FileBodyContent m;
  VESK_TRY(ChunkList list, ChunkList::try_from(c.chunk_list));
  m.set_chunk_list(std::move(list));
  return m;
}

size_t FileBodyContent::byte_size() const {
  return (chunk_list ? pb::len_field_size(1, chunk_list->byte_size()) : 0) + unknown_fields.size();
}

void FileBodyContent::write(pb::Writer& w) const {
  if (chunk_list) w.message_field(1, *chunk_list);
  w.raw(unknown_fields);
}

ZarvyResult<void> FileBodyContent::merge(pb::Reader& r) {
  return pb::merge_fields(r, unknown_fields, [this](pb::Tag t, pb::Reader& in) -> ZarvyResult<bool> {
    if (t.field != 1) return false;
    VESK_TRY(pb::Reader sub, in.nested(t));
    // A second record merges into the message already held.
    if (!chunk_list) chunk_list.emplace();
    // Ids append and single fields are overwritten, so records with 2 and 3 ids leave one list of
    // 5.
    VESK_TRY(chunk_list->merge(sub));
    return true;
  });
}

}  // namespace standard_objects

// The type alone picks the alternative, and fields that belong to another one are ignored, such as
// a file_id beside type 0.
ZarvyResult<ChunkList> chunk_list_try_from(standard_objects::ChunkList&& m) {
  if (m.type == 1) {
    VESK_TRY(auto f, FileId::raw_decode(m.file_id));
    return ChunkList(std::in_place_index<1>, f.first);
  }
  VESK_TRY(std::vector<ChunkId> list, decode_buf_list<ChunkId>(std::move(m.chunk_id_list)));
  if (m.type == 2) return ChunkList(std::in_place_index<2>, ChunkBundle{std::move(list)});
  return ChunkList(std::in_place_index<0>, std::move(list));
}

// The pointer refers into this object, so it must not outlive it or a change of chunk_list. Null
// means the ids are held in a file, which differs from an empty list.
const std::vector<ChunkId>* FileBodyContent::inner_chunk_list() const {
  if (const auto* list = std::get_if<0>(&chunk_list)) return list;
  if (const auto* bundle = std::get_if<2>(&chunk_list)) return &bundle->list;
  return nullptr;
}

ZarvyResult<size_t> FileBodyContent::raw_measure(Purpose) const { return Codec::raw_measure(*this); }
ZarvyResult<MutByteSpan> FileBodyContent::raw_encode(MutByteSpan buf, Purpose) const {
  return Codec::raw_encode(*this, buf);
}
DecodeResult<FileBodyContent> FileBodyContent::raw_decode(ByteSpan buf) { return Codec::raw_decode(buf); }

ZarvyResult<FileBodyContent> FileBodyContent::try_from(standard_objects::FileBodyContent&& m) {
  // A body without the field becomes a default message, type 0 with no ids, and so takes the plain
  // list path instead of failing.
  standard_objects::ChunkList list = m.chunk_list ? std::move(*m.chunk_list) : standard_objects::ChunkList{};
  VESK_TRY(ChunkList c, chunk_list_try_from(std::move(list)));
  return FileBodyContent{std::move(c)};
}

std::string FileBodyContent::debug_string() const {
  std::string inner;
  if (const auto* list = std::get_if<0>(&chunk_list)) {
    inner = "ChunkInList(" + ids_text(*list) + ")";
  } else if (const auto* file = std::get_if<1>(&chunk_list)) {
    inner = "ChunkInFile(" + file->to_string() + ")";
  } else {
    inner = "ChunkInBundle(ChunkBundle { list: " + ids_text(std::get<2>(chunk_list).list) +
            ", hash_method: Serial })";
  }
  return "FileBodyContent { chunk_list: " + inner + " }";
}

// Computes the id from the description on each call; an error from that step or from the typed
// conversion goes to the caller.
ZarvyResult<FileId> file_id(const FileDesc& desc) {
  VESK_TRY(ObjectId id, desc.calculate_id());
  return FileId::try_from(id);
}

}  // namespace vesk_base
