#include "src/node/read/engine/ports.h"

namespace qel::node::read::engine {

Status ChunkTransfer::read_verified_object(const PeerReadBatch& request,
                                           const qel::dfs::ChunkObject& object,
                                           std::span<std::uint8_t> target,
                                           const qel::clock::Clock& clock) {
  if (auto v = validate_verified_peer_object_request(request, object, target.size(), clock); !v) {
    return v;
  }
  return qel_error::fail(qel_error::code::NODE_TRANSFER_UNSUPPORTED, "DFS RDMA is not compiled");
}

}  // namespace qel::node::read::engine
