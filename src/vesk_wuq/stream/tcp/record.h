// The records a TCP stream's connection carries, both ways: a 2-byte big-endian length L, then
// L bytes of AES-256-CBC with PKCS#7 padding of 1 to `max_record` plaintext bytes, under the
// connection's key (one key both ways, the same vector for every record, no MAC: deployed
// peers read exactly this). Records follow one another with nothing between them; the end of
// the stream is the end of the TCP byte stream.
//
//   RecordEncoder enc(key, 2048, &RecordCipherPool::shared());   // once per connection
//   size_t n = VESK_TRY(enc.encode(buffer, recorded, data));   // bytes to send
//   RecordDecoder dec(key, 2048);
//   VESK_TRY(dec.push(received, [&](ByteSpan plain) { ring.write(plain); }));
//   VESK_TRY(dec.push_in_place(own_buffer, sink));   // whole records decrypted where they lie
//   VESK_TRY(dec.finish());   // at the end of the connection
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "vesk_base/crypto/aes_cbc.h"
#include "vesk_wuq/stream/tcp/record_pool.h"
#include "vesk_wuq/types/types.h"

namespace vesk_wuq {

// The room one record of `plain` bytes takes: 2 + the padded length.
constexpr size_t record_slot(size_t plain) { return 2 + AesKey::padded_len(plain); }

// The sending side's records under one key, its cipher set up once.
class RecordEncoder {
 public:
  // Records of `data` in a batch that goes to the pool, at least: a smaller one costs more in
  // waking workers than it saves.
  static constexpr size_t kMinParallelRecords = 64;
  // Records a thread takes at a time from a batch on the pool.
  static constexpr size_t kChunkRecords = 16;

  // With a `pool`, a batch of at least `kMinParallelRecords` records is cut into chunks of
  // whole records encrypted on it; the bytes are the same either way. The pool outlives the
  // encoder.
  RecordEncoder(const AesKey& key, uint16_t max_record, RecordCipherPool* pool = nullptr);

  // Encrypts into `buffer`: first the `exists_len` plaintext bytes already lying at offset 2
  // (a recording) as one record, then `data` cut into records of at most `max_record` bytes,
  // each encrypted straight from `data`. Returns the bytes filled from the start. OutOfLimit
  // when `buffer` cannot hold them.
  ZarvyResult<size_t> encode(MutByteSpan buffer, size_t exists_len, ByteSpan data);

 private:
  ZarvyResult<size_t> encode_parallel(MutByteSpan buffer, size_t records, ByteSpan data);

  const AesKey key_;
  vesk_base::AesCbcCipher cipher_;
  size_t max_record_;
  RecordCipherPool* pool_;
};

// RecordEncoder's bytes, for a single batch.
ZarvyResult<size_t> encode_records(const AesKey& key, uint16_t max_record, MutByteSpan buffer, size_t exists_len,
                                   ByteSpan data);

// Cuts a received byte stream into records and decrypts them, however the bytes are split.
// A length of 0, not a multiple of 16, or above the padded `max_record`, a record that does not
// decrypt, and one whose plaintext is longer than `max_record`, fail with BrokenPipe before
// anything past the record is read; the decoder then refuses everything.
class RecordDecoder {
 public:
  RecordDecoder(const AesKey& key, uint16_t max_record);

  using Sink = std::function<void(ByteSpan)>;

  // Consumes all of `in`, handing each record's plaintext to `sink` in order.
  ZarvyResult<void> push(ByteSpan in, const Sink& sink);
  // The same, decrypting each record that lies whole in `in` in place (its bytes are then
  // the caller's no more), so the plaintext handed on was never copied.
  ZarvyResult<void> push_in_place(MutByteSpan in, const Sink& sink);
  // The connection ended: fine between records, BrokenPipe inside one.
  ZarvyResult<void> finish() const;
  // Bytes that would complete the current length or record.
  size_t want() const { return (have_ < 2 ? 2 : 2 + len_) - have_; }

 private:
  ZarvyResult<void> push_impl(ByteSpan in, uint8_t* writable, const Sink& sink);
  bool length_ok(size_t len) const;
  // Decrypts a record's body in place and hands its plaintext on; false if it does not check.
  bool open(MutByteSpan body, const Sink& sink);

  vesk_base::AesCbcCipher cipher_;
  size_t max_record_;
  size_t max_cipher_;
  Bytes buf_;       // the length, then the ciphertext of the current record
  size_t have_ = 0;
  size_t len_ = 0;
  bool broken_ = false;
};

}  // namespace vesk_wuq
