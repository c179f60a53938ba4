#pragma once
// What a server of peers reads local chunks through: verified ranges, the
// CRC32C table, the checked catalog record and the group stream of a whole
// chunk, and whether peer serving is still open. The node's local chunk
// store hands one out (`LocalChunkStore::peer_reader`); a holder keeps the
// store alive.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/error/error.h"
#include "src/config/types.h"
#include "src/node/chunk/peer_serve.h"
#include "src/node/chunk/reader.h"
#include "src/node/chunk/record.h"

namespace qel::node::chunk::peer_serve {

// Every operation blocks (file reads, verification, bounded waits for
// budget) and is meant for blocking-pool threads; any number may run at
// once. Arguments are borrowed for the call.
class PeerChunkReader {
 public:
  virtual ~PeerChunkReader() = default;

  // IO_UNAVAILABLE "Peer serve is stopped" once admission has closed.
  [[nodiscard]] virtual qel_error::Status ensure_peer_serve_open() = 0;
  // The verified bytes of one range of a local chunk, clamped to the chunk;
  // waits for payload and control budget until `deadline`.
  [[nodiscard]] virtual qel_error::Result<PeerReadPayload> read_peer_range_until(
      const std::string& chunk_id, std::uint64_t offset, std::uint64_t length, Deadline deadline,
      qel::config::DfsReadCrcMode mode) = 0;
  // The table of a CRC32C chunk; nothing for a BLAKE3 chunk.
  [[nodiscard]] virtual qel_error::Result<std::optional<CrcTable>> peer_crc32c_table(
      const std::string& chunk_id) = 0;
  // The catalog record of a chunk that may be served (present, not
  // quarantined, consistent with its identity).
  [[nodiscard]] virtual qel_error::Result<LocalChunkRecord> peer_catalog_record(
      const std::string& chunk_id) = 0;
  // A group stream of a whole BLAKE3 chunk, or nothing when the chunk is not
  // eligible or the resources are not there now (serve the exact range then).
  [[nodiscard]] virtual qel_error::Result<std::optional<PeerGroupReader>>
  open_peer_group_stream_until(const std::string& chunk_id, std::uint64_t offset,
                               std::uint64_t length, Deadline deadline) = 0;
};

}  // namespace qel::node::chunk::peer_serve
