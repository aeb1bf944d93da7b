/*
 * Turns plaintext into length-prefixed AES-CBC records and a received byte stream back into
 * plaintext. The encoder seals small batches itself and gives large ones to the pool, after
 * working out the exact output size. The decoder moves between two states, told apart by have_ and
 * len_: gathering the length, then gathering the body. That state lives on between pushes, so
 * input must arrive in stream order, and the first bad record sets broken_ for good.
 */
#include "vesk_wuq/stream/tcp/record.h"

#include <algorithm>
#include <cstring>

namespace vesk_wuq {
namespace {

void put_len(uint8_t* at, size_t len) {
  at[0] = static_cast<uint8_t>(len >> 8);
  at[1] = static_cast<uint8_t>(len);
}

ZarvyError broken() { return ZarvyError(ZarvyErrorCode::BrokenPipe, "bad record"); }

}  // namespace

// A pool without workers is dropped here, so encode has only one pointer to test.
RecordEncoder::RecordEncoder(const AesKey& key, uint16_t max_record, RecordCipherPool* pool)
    : key_(key),
      cipher_(key, vesk_base::AesCbcCipher::Direction::Encrypt),
      max_record_(max_record),
      pool_(pool != nullptr && pool->workers() > 0 ? pool : nullptr) {}

ZarvyResult<size_t> RecordEncoder::encode(MutByteSpan buffer, size_t exists_len, ByteSpan data) {
  size_t at = 0;
  if (exists_len > 0) {
    if (buffer.size() < record_slot(exists_len)) return ZarvyError(ZarvyErrorCode::OutOfLimit, "record buffer");
    // Plaintext and ciphertext both start at offset 2, so the recording is encrypted over itself
    // and the length fits in front. The caller keeps exists_len within max_record_, since the
    // decoder refuses longer records.
    VESK_TRY(size_t l, cipher_.encrypt(ByteSpan(buffer.data() + 2, exists_len), buffer.subspan(2)));
    put_len(buffer.data(), l);
    at = 2 + l;
  }
  const size_t records = (data.size() + max_record_ - 1) / max_record_;
  if (pool_ != nullptr && records >= kMinParallelRecords) {
    VESK_TRY(size_t n, encode_parallel(buffer.subspan(at), records, data));
    return at + n;
  }
  VESK_TRY(size_t n, internal::encrypt_records(cipher_, max_record_, data, buffer.subspan(at)));
  return at + n;
}

ZarvyResult<size_t> RecordEncoder::encode_parallel(MutByteSpan buffer, size_t records, ByteSpan data) {
  // Where each record goes is known before any is encrypted: every record but the last is full.
  const size_t last = data.size() - (records - 1) * max_record_;
  // With a max_record_ of 2048, 5000 bytes make 3 records: two full slots of 2066 and a last one
  // of 914 for 904 bytes, 5046 in all. The pool takes the end of its output as the end of the last
  // record, so it is given exactly this many bytes.
  const size_t total = (records - 1) * record_slot(max_record_) + record_slot(last);
  if (buffer.size() < total) return ZarvyError(ZarvyErrorCode::OutOfLimit, "record buffer");
  if (!pool_->encrypt(key_, static_cast<uint16_t>(max_record_), cipher_, data, buffer.first(total), kChunkRecords))
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "record buffer");
  return total;
}

ZarvyResult<size_t> encode_records(const AesKey& key, uint16_t max_record, MutByteSpan buffer, size_t exists_len,
                                   ByteSpan data) {
  return RecordEncoder(key, max_record).encode(buffer, exists_len, data);
}

RecordDecoder::RecordDecoder(const AesKey& key, uint16_t max_record)
    : cipher_(key, vesk_base::AesCbcCipher::Direction::Decrypt),
      max_record_(max_record), max_cipher_(AesKey::padded_len(max_record)), buf_(2 + max_cipher_) {}

ZarvyResult<void> RecordDecoder::push(ByteSpan in, const Sink& sink) { return push_impl(in, nullptr, sink); }

ZarvyResult<void> RecordDecoder::push_in_place(MutByteSpan in, const Sink& sink) {
  return push_impl(in, in.data(), sink);
}

// For a max_record of 2048 the limit is 2064. This bounds the ciphertext only: 2064 bytes with one
// byte of padding hold 2063 of plaintext, which open refuses.
bool RecordDecoder::length_ok(size_t len) const { return len != 0 && len % AesKey::kBlock == 0 && len <= max_cipher_; }

bool RecordDecoder::open(MutByteSpan body, const Sink& sink) {
  auto plain = cipher_.inplace_decrypt(body, body.size());
  // The padding may say the record holds more than a record may: no sender of ours makes one.
  if (!plain || *plain > max_record_) return false;
  sink(ByteSpan(body.data(), *plain));
  return true;
}

ZarvyResult<void> RecordDecoder::push_impl(ByteSpan in, uint8_t* writable, const Sink& sink) {
  if (broken_) return broken();
  size_t at = 0;
  while (at < in.size()) {
    // Only a record that starts in this input qualifies; one already begun in buf_ must be
    // finished there. Records opened before a bad one have already reached the sink.
    if (writable != nullptr && have_ == 0 && in.size() - at >= 2) {
      // A whole record in the caller's bytes is decrypted where it lies, without a copy.
      const size_t len = (size_t(in[at]) << 8) | in[at + 1];
      if (!length_ok(len)) {
        broken_ = true;
        return broken();
      }
      if (in.size() - at - 2 >= len) {
        if (!open(MutByteSpan(writable + at + 2, len), sink)) {
          broken_ = true;
          return broken();
        }
        at += 2 + len;
        continue;
      }
    }
    // want() is at least 1 here, because a length of 0 has been refused and a finished record
    // resets have_, so each pass makes progress.
    const size_t take = std::min(want(), in.size() - at);
    std::memcpy(buf_.data() + have_, in.data() + at, take);
    have_ += take;
    at += take;
    if (have_ == 2) {
      len_ = (size_t(buf_[0]) << 8) | buf_[1];
      // Checked before a byte of the body is read: nothing lands past the buffer.
      if (!length_ok(len_)) {
        broken_ = true;
        return broken();
      }
      // Back to the top, where want() now counts the body as well.
      continue;
    }
    if (have_ == 2 + len_) {
      if (!open(MutByteSpan(buf_).subspan(2, len_), sink)) {
        broken_ = true;
        return broken();
      }
      have_ = 0;
      len_ = 0;
    }
  }
  return {};
}

ZarvyResult<void> RecordDecoder::finish() const {
  if (broken_) return broken();
  if (have_ != 0) return ZarvyError(ZarvyErrorCode::BrokenPipe, "connection ended inside a record");
  return {};
}

}  // namespace vesk_wuq
