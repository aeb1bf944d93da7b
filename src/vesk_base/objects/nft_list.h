// The NFTList object (type 500): an ordered list of File descriptions in its description (owner
// and author slots). The content is the Protocol Buffers message NftListDescContent (frame of
// app_content.h), one element per File description in its stand-alone form, yet it declares
// format 0, as every peer writes it. The system reads no NFTList body: one that comes with the
// object is kept as its bytes.
//
//   NFTListDescContent c;
//   c.nft_list.push_back(file.desc);                   // 0A <len> 0A <len> <stand-alone desc>
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk_base/objects/file.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/objects/typeless.h"

namespace vesk_base {

struct NFTListDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = std::optional<ObjectId>;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 500; }
  static constexpr uint8_t format() { return 0; }

  std::vector<FileDesc> nft_list;  // 1: repeated NftFileDesc { 1 desc bytes }

  ZarvyResult<size_t> raw_measure(Purpose = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose = std::nullopt) const;
  // Each element's desc is read as a stand-alone File description (bytes behind it ignored);
  // the first that fails fails the whole content with its error.
  static DecodeResult<NFTListDescContent> raw_decode(ByteSpan buf);
  std::string debug_string() const;
  friend bool operator==(const NFTListDescContent&, const NFTListDescContent&) = default;
};

using NFTListType = NamedObjType<NFTListDescContent, TypelessObjectBodyContent>;
using NFTListDesc = NamedObjectDesc<NFTListDescContent>;
using NFTList = NamedObjectBase<NFTListType>;

VESK_EXTERN_OBJECT_TYPE(NFTListType);

}  // namespace vesk_base
