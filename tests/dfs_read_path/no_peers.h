#pragma once
// For read-path tests: a transport with native asynchronous reads and no
// peers, so that every read is served from this node's copies.

#include <span>

#include "src/node/read/engine/ports.h"

namespace qel::node::vfs::dfs::testing {

class NoPeers final : public qel::node::read::engine::ChunkTransfer {
 public:
  qel_error::Status read_ranges(const qel::node::read::engine::PeerReadBatch&,
                                std::span<std::uint8_t>) override {
    return qel_error::fail(qel_error::code::NODE_TRANSFER_UNAVAILABLE, "no peers");
  }
  qel_error::Status read_crc32c_range(const qel::node::read::engine::PeerReadBatch&,
                                      const qel::dfs::ChunkObject&,
                                      std::span<std::uint8_t>) override {
    return qel_error::fail(qel_error::code::NODE_TRANSFER_UNAVAILABLE, "no peers");
  }
  bool supports_async_native_read() const override { return true; }
};

}  // namespace qel::node::vfs::dfs::testing
