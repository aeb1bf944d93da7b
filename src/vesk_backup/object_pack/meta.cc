/*
 * Turns the bytes of an entry's metadata record into an ArchiveInnerFileMeta and back, with
 * ArchiveInnerFileMetaMsg as the step between. Decoding first merges the fields into the message
 * and then converts it, and the conversion is where an absent or short id is refused. Encoding
 * fills a message, sizes the buffer with byte_size and then writes into it, so byte_size and write
 * must agree on every field.
 */
#include "vesk_backup/object_pack/meta.h"

#include "vesk_base/codec/protobuf/protobuf_helper.h"

namespace vesk_backup {

namespace pb = vesk_base::pb;

ZarvyResult<void> ArchiveInnerFileMetaMsg::merge(pb::Reader& r) {
  // The callback returns true for a field it has consumed; false leaves the field to merge_fields,
  // which keeps it in unknown_fields.
  return pb::merge_fields(r, unknown_fields, [this](pb::Tag t, pb::Reader& in) -> ZarvyResult<bool> {
    switch (t.field) {
      case 1: {
        VESK_TRY(uint64_t v, in.varint(t));
        u32_value = static_cast<uint32_t>(v);  // a wider varint keeps its low 32 bits, as uint32 does
        return true;
      }
      case 2: {
        VESK_TRY(u64_value_a, in.varint(t));
        return true;
      }
      case 3: {
        VESK_TRY(u64_value_b, in.varint(t));
        return true;
      }
      case 4: {
        VESK_TRY(vesk_base::ByteSpan v, in.bytes(t));
        // Replaces the earlier bytes, so a repeated field keeps its last value. The length is not
        // checked until conversion.
        object_id.assign(v.begin(), v.end());
        return true;
      }
      case 5: {
        VESK_TRY(uint64_t v, in.varint(t));
        // A closed enum: a value it does not know is kept among the unknown fields, and the
        // field keeps what it held.
        if (v <= 1) {
          storage_category = static_cast<NamedObjectStorageCategory>(v);
        } else {
          // Room for the tag byte and the longest 64-bit varint, 10 bytes. A value of 7 is stored
          // as 0x28 0x07.
          uint8_t rec[1 + 10];
          rec[0] = static_cast<uint8_t>((5 << 3) | 0);
          uint8_t* end = pb::put_varint(rec + 1, v);
          unknown_fields.insert(unknown_fields.end(), rec, end);
        }
        return true;
      }
      case 6: {
        // Assigning sets the optional even for an empty string, so a present but empty context
        // differs from none.
        VESK_TRY(context, in.string(t));
        return true;
      }
      default:
        return false;
    }
  });
}

size_t ArchiveInnerFileMetaMsg::byte_size() const {
  size_t n = 0;
  if (u32_value != 0) n += pb::varint_field_size(1, u32_value);
  if (u64_value_a != 0) n += pb::varint_field_size(2, u64_value_a);
  if (u64_value_b != 0) n += pb::varint_field_size(3, u64_value_b);
  if (!object_id.empty()) n += pb::len_field_size(4, object_id.size());
  if (storage_category != NamedObjectStorageCategory::Storage) n += pb::varint_field_size(5, 1);
  // Tested for presence, not content: an empty context still takes two bytes, its tag and a zero
  // length.
  if (context) n += pb::len_field_size(6, context->size());
  return n + unknown_fields.size();
}

void ArchiveInnerFileMetaMsg::write(pb::Writer& w) const {
  if (u32_value != 0) w.varint_field(1, u32_value);
  if (u64_value_a != 0) w.varint_field(2, u64_value_a);
  if (u64_value_b != 0) w.varint_field(3, u64_value_b);
  if (!object_id.empty()) w.bytes_field(4, object_id);
  // The constant 1 stands for Cache, the only value besides Storage; a third category would need
  // changes here and in byte_size.
  if (storage_category != NamedObjectStorageCategory::Storage) w.varint_field(5, 1);
  if (context) w.string_field(6, *context);
  w.raw(unknown_fields);
}

ZarvyResult<ArchiveInnerFileMetaMsg> ArchiveInnerFileMetaMsg::try_from(const ArchiveInnerFileMeta& m) {
  // unknown_fields stays empty because the record has no place for them, so decoding and encoding
  // again drops them.
  ArchiveInnerFileMetaMsg msg;
  msg.u32_value = m.u32_value;
  msg.u64_value_a = m.u64_value_a;
  msg.u64_value_b = m.u64_value_b;
  msg.object_id = m.object_id.to_vec();
  msg.storage_category = m.storage_category;
  msg.context = m.context;
  return msg;
}

ZarvyResult<ArchiveInnerFileMeta> ArchiveInnerFileMeta::try_from(ArchiveInnerFileMetaMsg&& msg) {
  ArchiveInnerFileMeta m;
  // Takes the id from the front of the field and ignores the rest in id.second, so a 40-byte field
  // is accepted.
  VESK_TRY(auto id, vesk_base::ObjectId::raw_decode(msg.object_id));
  m.object_id = id.first;
  m.u64_value_a = msg.u64_value_a;
  m.u64_value_b = msg.u64_value_b;
  m.context = std::move(msg.context);
  m.u32_value = msg.u32_value;
  m.storage_category = msg.storage_category;
  return m;
}

vesk_base::DecodeResult<ArchiveInnerFileMeta> ArchiveInnerFileMeta::raw_decode(vesk_base::ByteSpan buf) {
  return vesk_base::ProtobufCodecHelper<ArchiveInnerFileMeta, ArchiveInnerFileMetaMsg>::raw_decode(buf);
}

vesk_base::Bytes ArchiveInnerFileMeta::encode() const {
  // Dereferenced without a check, which relies on this try_from having no failing path.
  auto msg = *ArchiveInnerFileMetaMsg::try_from(*this);
  vesk_base::Bytes out(msg.byte_size());
  pb::Writer w(out);
  msg.write(w);
  return out;
}

}  // namespace vesk_backup
