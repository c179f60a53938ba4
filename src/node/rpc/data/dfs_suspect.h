#pragma once
// ReviewSuspectChunk: a peer whose read of a copy on this node failed
// verification asks this node to verify its copy again. One review runs at
// a time and each chunk is reviewed at most once a minute (the gate); a
// refused review answers at once that nothing was reviewed.

#include <memory>

#include "src/node/fault/suspect.h"
#include "src/node/rpc/data/call.h"
#include "src/node/rpc/data/dfs_replica.h"
#include "src/node/runtime/runtime.h"

namespace qel::node::chunk {
class LocalChunkStore;
}

namespace qel::node::rpc::data::dfs_suspect {

struct SuspectReviews {
  std::shared_ptr<qel::node::chunk::LocalChunkStore> store;  // null: UNAVAILABLE
  dfs_replica::AuthenticatePeer authenticate;
  std::shared_ptr<qel::node::fault::suspect::SuspectReviewGate> gate;
};

// The handler of "/qel.node.data.v1.DfsChunks/ReviewSuspectChunk"; the
// verification runs on the blocking pool of `runtime`. The state must
// outlive every review it admitted (the handler and its tasks hold it).
UnaryHandler review_suspect_chunk(std::shared_ptr<const SuspectReviews> reviews,
                                  qel::node::runtime::Handle runtime);

}  // namespace qel::node::rpc::data::dfs_suspect
