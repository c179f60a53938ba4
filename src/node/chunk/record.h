// The catalog record of one local chunk copy and the read-cache intent of one
// announced cache copy, with their JSON forms (part of "catalog.wal" and
// "catalog.snapshot", so the member order is fixed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/node/chunk/crc_table.h"

namespace qel::node::chunk {

using qel::node::chunk_crc32c::CrcTable;

enum class LocalChunkState : std::uint8_t { Durable = 0, Quarantined = 1 };
enum class PhysicalEncoding : std::uint8_t { Raw = 0 };

struct PhysicalLocation {
  // Relative to the store's data directory: "chunks/" + chunk id.
  std::string relative_path;
  friend bool operator==(const PhysicalLocation&, const PhysicalLocation&) = default;
};

struct LocalChunkRecord {
  qel::dfs::ChunkObject chunk;
  std::uint64_t stored_length = 0;
  qel::dfs::ContentDigest stored_checksum;
  std::string device_id;
  std::uint64_t device_epoch = 0;
  PhysicalLocation location;
  PhysicalEncoding encoding = PhysicalEncoding::Raw;
  LocalChunkState state = LocalChunkState::Durable;
  std::uint64_t catalog_revision = 0;
  std::uint64_t read_cache_epoch = 0;  // 0: durable copy
  std::optional<CrcTable> segment_crc;

  const std::string& id() const { return chunk.id.str(); }
  bool is_read_cache() const { return read_cache_epoch != 0; }
  friend bool operator==(const LocalChunkRecord&, const LocalChunkRecord&) = default;
};

}  // namespace qel::node::chunk

namespace qel::node::chunk::read_cache {

struct ReadCacheIntent {
  std::string namespace_id;
  std::string file_version_id;
  std::string layout_root_id;
  qel::dfs::CopyRecord copy;
  const std::string& chunk_id() const { return copy.chunk_id.str(); }
  friend bool operator==(const ReadCacheIntent&, const ReadCacheIntent&) = default;
};

}  // namespace qel::node::chunk::read_cache

namespace qel::node::chunk {

using read_cache::ReadCacheIntent;

// Compact JSON, members in declaration order; "read_cache_epoch" only when
// non-zero, "segment_crc" only when present.
qel_error::Status json_append(const LocalChunkRecord& record, std::string& out);
qel_error::Status json_append(const ReadCacheIntent& intent, std::string& out);

// Readers of one JSON text; failures name the key or variant.
qel_error::Result<LocalChunkRecord> parse_record(std::string_view text);
qel_error::Result<ReadCacheIntent> parse_intent(std::string_view text);
// The JSON form of a CRC32C table: an object (keys in any order, unknown keys
// skipped, none missing or repeated) or an array of the four values. The
// table's invariants are not checked here: matching against the identity
// does that.
qel_error::Result<CrcTable> parse_crc_table(std::string_view text);

// Only letters, digits, "-", "." and "_", not empty, not "." or "..": the
// characters of every immutable chunk identity. Checked before a chunk id is
// joined into any path of the store.
bool safe_chunk_file_name(std::string_view id);

}  // namespace qel::node::chunk
