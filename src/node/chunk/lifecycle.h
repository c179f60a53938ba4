// Errors shared by the store, full verification of a chunk file, and the
// quarantine entry point of readers that found a bad copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/node/chunk/crc_table.h"

namespace qel::node::chunk {
class LocalChunkStore;
}

namespace qel::node::chunk::lifecycle {

// "local Chunk '<id>' <reason>" (NODE_TRANSFER_CORRUPT_DATA, DataLoss).
qel_error::Error corrupt(std::string_view chunk_id, std::string_view reason);
// NODE_STORAGE_INVALID with the message.
qel_error::Error invalid(std::string message);

// Verifies an open file's whole content: the BLAKE3 identity, or every
// CRC32C segment when a table is given. Returns the bytes verified.
qel_error::Result<std::uint64_t> verify_fd(int fd, const qel::dfs::ChunkObject& object,
                                           const chunk_crc32c::CrcTable* table);
// The same identity, length and digest.
bool same_object(const qel::dfs::ChunkObject& a, const qel::dfs::ChunkObject& b);
// A copy that is missing or bad (NotFound, DataLoss), which a verified one
// may replace.
bool replaceable(const qel_error::Error& e);

// Opens `path` read-only and verifies it against the BLAKE3 identity.
qel_error::Status verify_file(const std::string& path, const qel::dfs::ChunkObject& object);

enum class QuarantineTrigger : std::uint8_t {
  LocalRead,
  UncommittedRangeRead,
  VerifiedOpen,
  CatalogOpen,
  PeerStreamGroup,
  PeerRangeServe,
  DfsLocalRead,
  UploadedReadBack,
  RepairSource,
  Scrub,
};
std::string_view trigger_name(QuarantineTrigger t);

struct CopyLifecycle {
  // Re-verifies and quarantines a bad copy; a failure is logged, not returned.
  static void quarantine(LocalChunkStore& store, const std::string& chunk_id,
                         QuarantineTrigger trigger);
};

}  // namespace qel::node::chunk::lifecycle
