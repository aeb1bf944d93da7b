// Every encoding of the binary codec: the primitive values, sequences, maps and sets from which
// every record of the system is built, as RawCodec<T> specialisations (see raw_codec.h for the
// calling order).
//
//   std::vector<std::string> names{"a", "b"};
//   VESK_TRY(size_t n, raw_measure(names));               // 1 + 3 + 3
//   Bytes buf(n);
//   VESK_TRY(raw_encode(names, buf));
//   VESK_TRY(auto [decoded, rest], raw_decode<std::vector<std::string>>(buf));
//
// Integers are big-endian; counts, lengths and enumeration tags use the variable-size integer
// (VarSizeHelper); a text is a u16 byte length and its UTF-8 bytes; an optional value is a
// presence byte and the value. Success paths allocate nothing beyond what a decoded value owns.
//
// This header brings every family; include one of them where only it is needed:
//   raw_integers.h    fixed-width and variable-size integers, size wrappers
//   raw_bytes.h       texts, byte runs, 32-byte hashes, IP addresses
//   raw_containers.h  optionals, tuples, ranges, lists, maps and sets
//   raw_error_code.h  error codes
#pragma once

#include "vesk_base/codec/raw/raw_bytes.h"       // IWYU pragma: export
#include "vesk_base/codec/raw/raw_codec.h"       // IWYU pragma: export
#include "vesk_base/codec/raw/raw_containers.h"  // IWYU pragma: export
#include "vesk_base/codec/raw/raw_error_code.h"  // IWYU pragma: export
#include "vesk_base/codec/raw/raw_integers.h"    // IWYU pragma: export
