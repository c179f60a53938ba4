// CRC32C segment tables: one CRC32C per 32 KiB segment of a chunk body, and
// the BLAKE3 descriptor digest that binds a table to a "crc32c-v2-" identity.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/dfs/chunk.h"

namespace qel::node::chunk_crc32c {

inline constexpr std::uint32_t kSegmentBytes = 32768;
inline constexpr std::uint32_t kFormat = 1;

struct CrcTable {
  std::uint32_t format = kFormat;
  std::uint64_t length = 0;
  std::uint32_t segment_bytes = kSegmentBytes;
  std::vector<std::uint32_t> checksums;

  // Segments of 32 KiB from offset 0, the last one shorter.
  static CrcTable build(std::span<const std::uint8_t> body);
  qel::dfs::ContentDigest descriptor_digest() const;
  friend bool operator==(const CrcTable&, const CrcTable&) = default;
};

// Whether the table proves the identity (format, length, segment size,
// checksum count and descriptor digest).
bool table_matches(const qel::dfs::ChunkObject& object, const CrcTable& table);

// {"format":..,"length":..,"segment_bytes":..,"checksums":[..]}
void json_append(const CrcTable& table, std::string& out);

}  // namespace qel::node::chunk_crc32c
