// Staged chunks: sealed, immutable chunk bodies with the identity that names
// them and their CRC32C table, made only by constructors that compute the
// identity from the bytes or check a given one against them; and the chunk
// sink interface through which the write path makes them durable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/node/chunk/crc_table.h"
#include "src/node/chunk/outboard.h"
#include "src/node/chunk/write_buffer.h"

namespace qel::node::chunk::staged {

using write_buffer::SharedChunkBytes;

struct StagedChunk {
  std::string write_generation;
  qel::dfs::ChunkObject object;
  qel::dfs::ChunkObject stored;  // the bodies are stored raw: equal to object
  SharedChunkBytes body;
  std::shared_ptr<const chunk_crc32c::CrcTable> crc_table;
  // Built while staging when the body's pool carries an outboard budget that
  // admitted it; handed to the sidecar installer once the copy is durable.
  std::shared_ptr<outboard::ChunkOutboard> outboard;

  // Content-addressed BLAKE3 identity, with its outboard when the body's pool
  // has an outboard budget (counted "write_without_proof" when refused).
  static StagedChunk from_shared(std::string write_generation, SharedChunkBytes body);
  // Generational BLAKE3 identity ("blake3-v2-").
  static StagedChunk from_shared_generational(std::string write_generation, SharedChunkBytes body);
  // A new generational CRC32C identity ("crc32c-v2-<generation>-<uuid>").
  static qel_error::Result<StagedChunk> from_shared_crc32c(std::string write_generation,
                                                           SharedChunkBytes body);
  static qel_error::Result<StagedChunk> from_shared_crc32c_id(std::string write_generation,
                                                              SharedChunkBytes body,
                                                              qel::dfs::ChunkId id);
  // A body received from elsewhere; must match the descriptor exactly.
  static qel_error::Result<StagedChunk> from_replica(std::string write_generation,
                                                     const qel::dfs::ChunkObject& descriptor,
                                                     std::vector<std::uint8_t> bytes);
};

// The durable result of one chunk.
struct StoredChunk {
  qel::dfs::ChunkReceipt receipt;
  bool in_local_store = false;  // the receipt shows a copy in this node's store
};

// The storage behind a sink as its file system reports it (statvfs terms):
// block counts in units of `frsize`, inode counts, the longest name.
struct StorageCapacity {
  std::uint64_t blocks = 0;
  std::uint64_t bfree = 0;
  std::uint64_t bavail = 0;
  std::uint64_t files = 0;
  std::uint64_t ffree = 0;
  std::uint32_t bsize = 0;
  std::uint32_t namelen = 0;
  std::uint32_t frsize = 0;
  friend bool operator==(const StorageCapacity&, const StorageCapacity&) = default;
};

class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // One result per chunk, in the order given. Blocks for the durable write.
  virtual qel_error::Result<std::vector<StoredChunk>> put_chunks(
      std::vector<StagedChunk> chunks) = 0;
  virtual qel_error::Result<std::uint64_t> descriptor_reservation_bytes(
      std::string_view write_generation) = 0;
  virtual qel_error::Result<std::size_t> read_uploaded_at(const qel::dfs::ChunkReceipt& receipt,
                                                          std::uint64_t offset,
                                                          std::span<std::uint8_t> out);
  virtual qel_error::Result<StorageCapacity> capacity();
};

}  // namespace qel::node::chunk::staged
