#pragma once
// Bounded store encoding shared by log frames, checkpoint images, record
// decisions and the local-file manifest: measure first, then write once into
// a buffer of exactly that size.

#include <fmt/format.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/codec/encoding.h"

namespace qel::meta::store::codec {

// A value with a store encoding: `void encode(Sink&) const`.
template <typename T>
concept Encodable = requires(const T& v, Sink& s) {
  v.encode(s);
};

template <Encodable T>
qel_error::Result<std::uint64_t> encoded_size(const T& v) {
  SizeSink s;
  v.encode(s);
  return s.size();
}

template <Encodable T>
qel_error::Result<std::vector<std::uint8_t>> encode_bounded(const T& v, std::uint64_t limit) {
  using qel_error::code::IO_OUT_OF_MEMORY;
  using qel_error::code::META_CATALOG_INVALID_REQUEST;
  auto size = QEL_TRY(encoded_size(v));
  if (size > limit)
    return qel_error::fail(META_CATALOG_INVALID_REQUEST, "meta encoding exceeds byte limit");
  std::vector<std::uint8_t> out;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    return qel_error::fail(IO_OUT_OF_MEMORY, "allocate meta encoding");
  } catch (const std::length_error&) {
    return qel_error::fail(IO_OUT_OF_MEMORY, "allocate meta encoding");
  }
  BufferSink w(out);
  v.encode(w);
  if (w.full() || w.written() != out.size()) {
    return qel_error::fail(META_CATALOG_INVALID_REQUEST,
                           fmt::format("encode bounded meta value: {}", kBufferFull));
  }
  return out;
}

// Digest form: plain BLAKE3 of the store encoding.
template <Encodable T>
qel::blake3::Digest digest(const T& v) {
  qel::blake3::Hasher h;
  HashSink s(h);
  v.encode(s);
  s.finish();
  return h.finalize();
}

}  // namespace qel::meta::store::codec
