// Signs a named object in place: the description's hash, and the body's when there is one,
// each signed by `signer`, each signature becoming its list's only entry.
//
//   RsaCPUObjectSigner signer(key.public_key(), key);
//   VESK_TRY(sign_and_set_named_object(signer, tx, SignatureSource::ref_index(0)));
#pragma once

#include "vesk_base/crypto/signer.h"
#include "vesk_base/objects/named_object.h"

namespace vesk_base {

// On a hashing or signing failure the object keeps the lists it had.
template <class O>
ZarvyResult<void> sign_and_set_named_object(const Signer& signer, NamedObjectBase<O>& obj,
                                            const SignatureSource& source) {
  VESK_TRY(HashValue desc_hash, obj.desc.raw_hash_value());
  VESK_TRY(Signature desc_sign, signer.sign(desc_hash.as_slice(), source));
  std::optional<Signature> body_sign;
  if (obj.body) {
    VESK_TRY(HashValue body_hash, obj.body->raw_hash_value());
    VESK_TRY(Signature s, signer.sign(body_hash.as_slice(), source));
    body_sign = std::move(s);
  }
  obj.signs.set_desc_sign(std::move(desc_sign));
  if (body_sign) obj.signs.set_body_sign(std::move(*body_sign));
  return {};
}

}  // namespace vesk_base
