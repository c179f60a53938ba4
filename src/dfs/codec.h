// The record encodings: the compact store encoding (LEB128 numbers,
// length-prefixed strings, no field names), its size pass, its digest form
// (plain BLAKE3 of the store bytes, fed without building a buffer) and the
// compact JSON form, over the primitives of lib/store_codec. Every record declares one field
// walker; all forms are driven by it (see codec_walk.h), so field order can never differ between
// forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/blake3/blake3.h"
#include "lib/error/error.h"
#include "lib/store_codec/store_codec.h"
#include "lib/text/utf8.h"
#include "src/dfs/types.h"

namespace qel::dfs::codec {

// The primitives come from the shared store-encoding layer; the record
// walkers of codec_walk.h drive them.
using qel::store_codec::DecodeFailure;
using qel::store_codec::Hashing;
using qel::store_codec::Reader;
using qel::store_codec::Sizer;
using qel::store_codec::varint_len;
using qel::store_codec::Writer;

// The fixed one-line description of a failure, as record errors carry it.
inline std::string_view describe(DecodeFailure failure) {
  return qel::store_codec::failure_text(failure);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using qel::text::valid_utf8;

// Appends the JSON string form of text (escaped, in quotes).
void json_string(std::string& out, std::string_view text);
// Appends an unsigned decimal number.
void json_number(std::string& out, std::uint64_t value);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace qel::dfs::codec

// Declares the store forms of a record type: size pass, write pass, digest
// feed and reader. Defined in the record's .cpp with QEL_DFS_DEFINE_STORE_FORMS.
#define QEL_DFS_STORE_FORMS(T)                                      \
  std::uint64_t store_size(const T& value);                         \
  void store_write(const T& value, ::qel::dfs::codec::Writer& out); \
  void store_hash(const T& value, ::qel::blake3::Hasher& hasher);   \
  void store_read(::qel::dfs::codec::Reader& in, T& out);

// Declares the JSON form of a record type: appends its compact JSON text.
// Fails only when the buffer cannot grow.
#define QEL_DFS_JSON_FORM(T) ::qel_error::Status json_append(const T& value, std::string& out);

namespace qel::dfs {

// Store encoding in an exactly sized buffer: a size pass, one allocation, a
// write pass.
template <class T>
qel_error::Result<Bytes> store_encode(const T& value) {
  const std::uint64_t size = store_size(value);
  Bytes out;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  } catch (const std::length_error&) {
    return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  }
  codec::Writer writer(out);
  store_write(value, writer);
  QEL_CHECK(writer.status());
  return out;
}

// Digest form: BLAKE3 of the store encoding, without building it.
template <class T>
qel::blake3::Digest store_digest(const T& value) {
  qel::blake3::Hasher hasher;
  store_hash(value, hasher);
  return hasher.finalize();
}

// Reads one record from the front of bytes. When consumed is given it
// receives the bytes read; otherwise bytes left over are not looked at.
template <class T>
qel_error::Result<T> store_decode(std::span<const std::uint8_t> bytes,
                                  std::size_t* consumed = nullptr) {
  codec::Reader reader(bytes);
  T value{};
  store_read(reader, value);
  if (!reader.ok()) return std::unexpected(reader.error());
  if (consumed != nullptr) *consumed = reader.position();
  return value;
}

// The complete JSON text of a record.
template <class T>
qel_error::Result<std::string> json_text(const T& value) {
  std::string out;
  QEL_CHECK(json_append(value, out));
  return out;
}

}  // namespace qel::dfs
