/*
 * Converts a signature to and from its binary form: a header byte, the source, an eight-byte time,
 * a kind byte and the raw signature bytes. raw_encode measures the whole before writing the parts
 * in that order, and raw_decode reads them back in the same order; both hand back the rest of the
 * buffer, so calls can be chained. The kind fixes how many signature bytes follow, and SignData
 * accepts no other length. Changing the layout means changing measure_with_source, raw_encode and
 * raw_decode together.
 */
#include "vesk_base/crypto/signature.h"

#include <cstring>
#include <tuple>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"

namespace vesk_base {
namespace {

constexpr const char* kTarget = "vesk_base::crypto::signature";

// std::to_string prints each byte as a decimal number, so the bytes 1 and 255 give "[1, 255]" and
// an empty span gives "[]".
std::string byte_list(ByteSpan b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(b[i]);
  }
  return s + "]";
}

const char* kind_name(SignData::Kind k) {
  switch (k) {
    case SignData::Kind::Rsa1024: return "Rsa1024";
    case SignData::Kind::Rsa2048: return "Rsa2048";
    case SignData::Kind::Rsa3072: return "Rsa3072";
    case SignData::Kind::Ecc: return "Ecc";
  }
  return "?";
}

const char* short_sign_text(SignData::Kind k) {
  switch (k) {
    case SignData::Kind::Rsa1024: return "not enough buffer for rsa1024 signature";
    case SignData::Kind::Rsa2048: return "not enough buffer for rsa2048 signature";
    case SignData::Kind::Rsa3072: return "not enough buffer for rsa3072 signature";
    case SignData::Kind::Ecc: break;
  }
  return "not enough buffer for secp256k1 signature";
}

}  // namespace

std::optional<SignData> SignData::make(Kind kind, ByteSpan bytes) {
  std::optional<SignData> d(std::in_place);
  if (!d->assign(kind, bytes)) return std::nullopt;
  return d;
}

// The length is checked before anything is written, so a refused call leaves the old value whole.
bool SignData::assign(Kind kind, ByteSpan bytes) {
  const size_t len = size_of(kind);
  if (bytes.size() != len) return false;
  // The bytes past the length stay zero, as a new value holds them.
  const size_t old_len = size_of(kind_);
  // Only a shorter new signature leaves old bytes behind, and only that tail is cleared; the copy
  // below overwrites the rest.
  if (old_len > len) std::memset(bytes_.data() + len, 0, old_len - len);
  kind_ = kind;
  std::memcpy(bytes_.data(), bytes.data(), len);
  return true;
}

// raw_encode writes the enum value itself as the kind byte, so these numbers must agree with the
// values of Kind or a written signature will not read back.
std::optional<SignData::Kind> SignData::kind_from_byte(uint8_t b) {
  switch (b) {
    case 0: return Kind::Rsa1024;
    case 1: return Kind::Rsa2048;
    case 2: return Kind::Rsa3072;
    case 5: return Kind::Ecc;
    default: return std::nullopt;
  }
}

std::string SignData::debug_string() const {
  return std::string(kind_name(kind_)) + "(" + byte_list(bytes()) + ")";
}

bool operator==(const SignData& a, const SignData& b) {
  // The kinds are compared first, so one length serves for both sides by the time memcmp runs.
  return a.kind_ == b.kind_ && std::memcmp(a.bytes_.data(), b.bytes_.data(), SignData::size_of(a.kind_)) == 0;
}

std::string SignatureSource::debug_string() const {
  if (const RefIndex* r = as_ref_index()) return "RefIndex(" + std::to_string(r->index) + ")";
  if (const ObjectLink* o = as_object()) return "Object(" + o->debug_string() + ")";
  return "Key(" + as_key()->debug_string() + ")";
}

// A default-made signature is stamped with the current time, so two of them need not be equal.
Signature::Signature() : sign_time(zarvy_time_now()) {}

ZarvyResult<size_t> Signature::measure_with_source(Purpose p) const {
  // One byte is the cost of a key reference by index; the other sources replace it with their own
  // size. With an index source the total is 11 bytes plus the signature.
  size_t source = 1;
  if (const ObjectLink* o = sign_source.as_object()) {
    VESK_TRY(source, o->raw_measure(p));
  } else if (const PublicKeyValue* k = sign_source.as_key()) {
    VESK_TRY(source, k->raw_measure(p));
  }
  return 1 + source + 8 + 1 + sign.bytes().size();
}

ZarvyResult<MutByteSpan> Signature::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(size_t size, raw_measure(p));
  // Checked before the first write, so a buffer that is too short is left untouched and the
  // fixed-size writes below need no checks of their own.
  if (buf.size() < size) {
    std::string msg = fmt::format("not enough buffer for encode Signature buf, except={}, got={}", size, buf.size());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::OutOfLimit, std::move(msg));
  }
  // The low two bits of the header hold the source code and the bits above them the key index:
  // index 3 with code 1 gives 13.
  const uint8_t code = sign_source.kind_code();
  // A key source carries no key index: the key it names is the signer.
  buf[0] = code == 2 ? uint8_t{2} : static_cast<uint8_t>(static_cast<uint8_t>(sign_key_index << 2) | code);
  MutByteSpan rest = buf.subspan(1);
  if (const SignatureSource::RefIndex* r = sign_source.as_ref_index()) {
    rest[0] = r->index;
    rest = rest.subspan(1);
  } else if (const ObjectLink* o = sign_source.as_object()) {
    VESK_TRY(rest, o->raw_encode(rest, p));
  } else {
    VESK_TRY(rest, sign_source.as_key()->raw_encode(rest, p));
  }
  // Written big-endian from the last byte backwards; raw_decode rebuilds it by shifting from the
  // first byte on.
  uint64_t t = sign_time;
  for (int i = 7; i >= 0; --i) {
    rest[static_cast<size_t>(i)] = static_cast<uint8_t>(t);
    t >>= 8;
  }
  rest[8] = static_cast<uint8_t>(sign.kind());
  ByteSpan bytes = sign.bytes();
  std::memcpy(rest.data() + 9, bytes.data(), bytes.size());
  return rest.subspan(9 + bytes.size());
}

DecodeResult<Signature> Signature::raw_decode(ByteSpan buf) {
  if (buf.empty()) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for u8");
  const uint8_t header = buf[0];
  ByteSpan rest = buf.subspan(1);
  SignatureSource source;
  // The two low bits select the source; 3 is the one value with no source and is refused.
  switch (header & 0x3) {
    case 0:
      if (rest.empty()) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for u8");
      source = SignatureSource::ref_index(rest[0]);
      rest = rest.subspan(1);
      break;
    case 1: {
      VESK_TRY(auto link, ObjectLink::raw_decode(rest));
      source = SignatureSource::object(std::move(link.first));
      rest = link.second;
      break;
    }
    case 2: {
      VESK_TRY(auto key, PublicKeyValue::raw_decode(rest));
      source = SignatureSource::key(std::move(key.first));
      rest = key.second;
      break;
    }
    default:
      return ZarvyError(ZarvyErrorCode::Unknown, "invalid signature type");
  }
  if (rest.size() < 8) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for u64");
  uint64_t time = 0;
  for (size_t i = 0; i < 8; ++i) time = (time << 8) | rest[i];
  rest = rest.subspan(8);
  if (rest.empty()) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for u8");
  const uint8_t kind_byte = rest[0];
  rest = rest.subspan(1);
  // The kind has to be known before the length check, because it decides how many bytes must
  // follow.
  auto kind = SignData::kind_from_byte(kind_byte);
  if (!kind) return ZarvyError(ZarvyErrorCode::NotMatch, fmt::format("Invalid Signature KeyType:{}", kind_byte));
  const size_t len = SignData::size_of(*kind);
  // Past this check the span given to assign has exactly the length of its kind, so assign cannot
  // refuse and its result is dropped.
  if (rest.size() < len) return ZarvyError(ZarvyErrorCode::OutOfLimit, short_sign_text(*kind));
  // The index is read whatever the source, as another writer may have put one beside a key;
  // our writer puts none there, so such a value writes back to header 2.
  const auto key_index = static_cast<uint8_t>(header >> 2);
  // Built where it is returned, the signature bytes copied once (they are up to 384 bytes).
  DecodeResult<Signature> out(std::in_place, std::piecewise_construct,
                              std::forward_as_tuple(std::move(source), key_index, time, SignData()),
                              std::forward_as_tuple(rest.subspan(len)));
  (void)out->first.sign.assign(*kind, rest.first(len));
  return out;
}

std::string Signature::debug_string() const {
  // The doubled braces are how fmt writes a literal brace.
  return fmt::format("Signature {{ sign_source: {}, sign_key_index: {}, sign_time: {}, sign: {} }}",
                     sign_source.debug_string(), sign_key_index, sign_time, sign.debug_string());
}

}  // namespace vesk_base
