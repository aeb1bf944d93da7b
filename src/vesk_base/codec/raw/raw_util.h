// Conveniences over the binary codec: a value to and from byte vectors, hex text and files.
//
//   VESK_TRY(Bytes b, to_vec(value));
//   VESK_TRY(T back, clone_from_slice<T>(b));               // bytes after the value are ignored
//   VESK_TRY(size_t n, encode_to_file(key, dir / "device.sec", 0600));
//   Bytes scratch;
//   VESK_TRY(auto [v, used], decode_from_file<T>(path, scratch));
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/fatal.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

// Accepted by raw_decode_with_option; no decoder reads it.
struct RawDecodeOption {};

// Exactly the value's encoding (no purpose), in a new vector. A measure and encoder that
// disagree are a fault of that type's codec and stop the process.
template <class T>
ZarvyResult<Bytes> to_vec(const T& v) {
  VESK_TRY(size_t n, RawCodec<T>::raw_measure(v, std::nullopt));
  Bytes out(n);
  VESK_TRY(MutByteSpan rest, RawCodec<T>::raw_encode(v, out, std::nullopt));
  if (!rest.empty()) vesk_fatal("assertion failed: the encoding left an unused tail");
  return out;
}

template <class T>
ZarvyResult<Bytes> raw_encode_to_buffer(const T& v) {
  return to_vec(v);
}

// The encoding in lower-case hex.
template <class T>
ZarvyResult<std::string> to_hex(const T& v) {
  VESK_TRY(Bytes b, to_vec(v));
  return hex_encode(b);
}

// The value decoded from the front of `buf`; bytes after it are ignored.
template <class T>
ZarvyResult<T> clone_from_slice(ByteSpan buf) {
  VESK_TRY(auto r, RawCodec<T>::raw_decode(buf));
  return std::move(r.first);
}

// The value decoded from the bytes `hex` spells (either case); `scratch` holds those bytes
// afterwards, so that a caller decoding many texts reuses one allocation.
template <class T>
ZarvyResult<T> clone_from_hex(std::string_view hex, Bytes& scratch) {
  scratch.assign(hex.size() / 2, 0);
  VESK_TRY(hex_decode_into(hex, scratch));
  return clone_from_slice<T>(scratch);
}

template <class T>
DecodeResult<T> raw_decode_with_option(ByteSpan buf, const RawDecodeOption&) {
  return RawCodec<T>::raw_decode(buf);
}

// Replaces the file at `path` with the value's encoding, atomically (see atomic_file.h), created
// with `mode`: the caller decides who may read it (0600 for key files). Returns the bytes written.
template <class T>
ZarvyResult<size_t> encode_to_file(const T& v, const std::filesystem::path& path, mode_t mode) {
  VESK_TRY(size_t n, RawCodec<T>::raw_measure(v, std::nullopt));
  Bytes buf(n);
  VESK_TRY(MutByteSpan rest, RawCodec<T>::raw_encode(v, buf, std::nullopt));
  const size_t used = n - rest.size();
  VESK_TRY(write_file_atomic(path, ByteSpan(buf).first(used), mode));
  return used;
}

// Appends the file's bytes to `buf` and decodes the value from its front. Returns the value
// and the number of bytes its decoding used; bytes after the value are ignored.
template <class T>
ZarvyResult<std::pair<T, size_t>> decode_from_file(const std::filesystem::path& path, Bytes& buf) {
  VESK_TRY(read_file_append(path, buf));
  VESK_TRY(auto r, RawCodec<T>::raw_decode(buf));
  const size_t used = buf.size() - r.second.size();
  return std::pair<T, size_t>(std::move(r.first), used);
}

}  // namespace vesk_base
