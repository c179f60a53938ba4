// Chunk identities: the grammar of chunk ids, the identity record of one
// immutable chunk, and the functions that derive, parse and check ids and
// external object keys. Pure functions; both programs must agree on them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/dfs/codec.h"
#include "src/dfs/types.h"

namespace qel::dfs {

enum class DigestAlgorithm : std::uint8_t {
  Blake3 = 0,            // bytes: BLAKE3 of the content
  Crc32cSegmentsV1 = 1,  // bytes: descriptor digest of the CRC32C segment table
};
constexpr std::array<std::string_view, 2> variant_names(DigestAlgorithm) {
  return {"Blake3", "Crc32cSegmentsV1"};
}

enum class ChunkEncoding : std::uint8_t { Raw = 0 };
constexpr std::array<std::string_view, 1> variant_names(ChunkEncoding) { return {"Raw"}; }

using DigestBytes = std::array<std::uint8_t, 32>;

struct ContentDigest {
  DigestAlgorithm algorithm = DigestAlgorithm::Blake3;
  DigestBytes bytes{};

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("algorithm", s.algorithm);
    v("bytes", s.bytes);
  }
  friend bool operator==(const ContentDigest&, const ContentDigest&) = default;
};

// The parts of a BLAKE3 chunk id.
struct ContentAddressedParts {
  std::string digest;                     // 64 lower-case hex digits
  std::optional<std::string> generation;  // 32 hex digits, generational form only
  std::uint64_t length = 0;
  friend bool operator==(const ContentAddressedParts&, const ContentAddressedParts&) = default;
};

// The immutable identity of one chunk.
struct ChunkObject {
  ChunkId id;
  std::uint64_t length = 0;
  ContentDigest content_digest;
  ChunkEncoding encoding = ChunkEncoding::Raw;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("id", s.id);
    v("length", s.length);
    v("content_digest", s.content_digest);
    v("encoding", s.encoding);
  }
  friend bool operator==(const ChunkObject&, const ChunkObject&) = default;

  // First 32 lower-case hex digits of BLAKE3 over the write generation.
  static std::string generation_id(std::string_view write_generation);
  // "blake3-v2-" generation id "-" digest hex "-" decimal length.
  static ChunkId generational_blake3_id(std::string_view write_generation,
                                        const DigestBytes& digest, std::uint64_t length);
  // The identity a BLAKE3 id states (either BLAKE3 form); none when it does
  // not parse.
  static std::optional<ChunkObject> from_content_addressed_id(const ChunkId& id);
  // The generation id carried by a generational id (BLAKE3 or CRC32C).
  std::optional<std::string> write_generation() const;
  // Whether the record agrees with its id.
  bool valid_immutable_identity() const;
};

// Largest chunk of a CRC32C-segmented identity: 4 MiB.
inline constexpr std::uint64_t kMaxCrc32cChunkLength = 4194304;

// The key-format version of external object keys.
inline constexpr unsigned kExternalKeyFormatVersion = 2;

// Parts of a BLAKE3 id; none when the text is not a well-formed BLAKE3 id.
std::optional<ContentAddressedParts> content_addressed_parts(std::string_view id);

// "invalid external store identity" (CLIENT_ARGUMENT_INVALID) unless both
// texts are non-empty, not "." or "..", and only letters, digits, "-", ".", "_".
qel_error::Status validate_external_store_identity(std::string_view store_id,
                                                   std::string_view generation);

// "qel/v2/<store>/<generation>/chunks/<first two digest digits>/<chunk id>".
qel_error::Result<std::string> external_object_key(std::string_view store_id,
                                                   std::string_view generation,
                                                   const ChunkObject& chunk);

QEL_DFS_STORE_FORMS(ChunkObject)
QEL_DFS_JSON_FORM(ChunkObject)
QEL_DFS_JSON_FORM(ContentDigest)

}  // namespace qel::dfs
