// The contract object (type 15) and the proof-of-service object (type 11): a kind code and an
// opaque byte string in the description, further bytes in the body. The contract body is the
// message standard_objects::ContractBodyContent; the proof body is the record's binary form.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_base/codec/protobuf/wire.h"
#include "vesk_base/objects/named_object.h"

namespace vesk_base {

enum class ContractTypeCode : uint8_t { DSG = 0, Solidity = 1 };
enum class ProofTypeCode : uint8_t { DSGStorage = 0, DSGStorageCheck = 1, DSGMerkleProof = 2 };

// The byte length as a variable-size integer, then the bytes.
struct ContractData {
  Bytes data;
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<ContractData> raw_decode(ByteSpan buf);
  friend bool operator==(const ContractData&, const ContractData&) = default;
};
struct ProofData {
  Bytes data;
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<ProofData> raw_decode(ByteSpan buf);
  friend bool operator==(const ProofData&, const ProofData&) = default;
};

struct ContractDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = std::optional<ObjectId>;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 15; }

  ContractTypeCode contract_type = ContractTypeCode::DSG;
  ContractData data;

  ZarvyResult<size_t> raw_measure(Purpose p) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const;
  static DecodeResult<ContractDescContent> raw_decode(ByteSpan buf);
  friend bool operator==(const ContractDescContent&, const ContractDescContent&) = default;
};

struct ContractBodyContent;
namespace standard_objects {
struct ContractBodyContent : pb::DataBytesMessage {
  static ZarvyResult<ContractBodyContent> try_from(const ::vesk_base::ContractBodyContent& c);
};
}  // namespace standard_objects

struct ContractBodyContent {
  ContractData data;
  static constexpr uint8_t format() { return 1; }
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<ContractBodyContent> raw_decode(ByteSpan buf);
  static ZarvyResult<ContractBodyContent> try_from(standard_objects::ContractBodyContent&& m);
  friend bool operator==(const ContractBodyContent&, const ContractBodyContent&) = default;
};

using ContractType = NamedObjType<ContractDescContent, ContractBodyContent>;
using ContractDesc = NamedObjectDesc<ContractDescContent>;
using Contract = NamedObjectBase<ContractType>;

struct ProofOfServiceDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 11; }

  ProofTypeCode proof_type = ProofTypeCode::DSGStorage;
  ProofData data;

  ZarvyResult<size_t> raw_measure(Purpose p) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const;
  static DecodeResult<ProofOfServiceDescContent> raw_decode(ByteSpan buf);
  friend bool operator==(const ProofOfServiceDescContent&, const ProofOfServiceDescContent&) = default;
};

// Carried in ProofData's binary form, format 0.
struct ProofOfServiceBodyContent {
  ProofData data;
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const { return data.raw_measure(p); }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const {
    return data.raw_encode(buf, p);
  }
  static DecodeResult<ProofOfServiceBodyContent> raw_decode(ByteSpan buf);
  friend bool operator==(const ProofOfServiceBodyContent&, const ProofOfServiceBodyContent&) = default;
};

using ProofOfServiceType = NamedObjType<ProofOfServiceDescContent, ProofOfServiceBodyContent>;
using ProofOfServiceDesc = NamedObjectDesc<ProofOfServiceDescContent>;
using ProofOfService = NamedObjectBase<ProofOfServiceType>;

VESK_EXTERN_OBJECT_TYPE(ContractType);
VESK_EXTERN_OBJECT_TYPE(ProofOfServiceType);

}  // namespace vesk_base
