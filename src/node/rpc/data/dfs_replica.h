#pragma once
// PutReplicaStream: a peer streams one header frame and the chunk's bytes;
// this node authenticates the sender, takes one of its replica receive
// slots, has the write authorised from the header before any byte is
// buffered, checks the bytes against the identity the header announces,
// persists its copy, forwards the chunk to the next member of the
// synchronous chain and answers the durable acknowledgements of itself and
// of every member after it, its own first.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/copy.h"
#include "src/node/chunk/staged.h"
#include "src/node/replication/plan.h"
#include "src/node/rpc/data/call.h"
#include "src/node/rpc/data/dfs_replica_authz.h"
#include "src/node/rpc/data/dfs_slots.h"
#include "src/node/runtime/runtime.h"

namespace qel::node::chunk {
class LocalChunkStore;
}

namespace qel::node::rpc::data::dfs_replica {

using dfs_replica_authz::AuthorizedReplicaWrite;
using dfs_replica_authz::DfsReplicaAuthorizer;

inline constexpr std::size_t kReplicaSlots = 8;
inline constexpr std::size_t kMaxDataFrame = 65536;

// The node id that the caller's verified client certificate maps to, or the
// status to answer with. Cheap and non-blocking; any thread.
using AuthenticatePeer = std::function<std::expected<std::string, RpcStatus>(const CallInfo&)>;

// The replica half of the node's payload and admission counters. Any thread.
class ReplicaCounters {
 public:
  virtual ~ReplicaCounters() = default;
  // A slot taken "immediate"ly, "waited" for, or "rejected" at the deadline.
  virtual void admission(std::string_view outcome) = 0;
  // Chunk bytes received in data frames.
  virtual void received(std::uint64_t bytes) = 0;
};

// What the receive path uses; read-only once built and shared by all calls.
struct ReplicaReceiver {
  std::shared_ptr<qel::node::chunk::LocalChunkStore> store;  // null: stores nothing
  AuthenticatePeer authenticate;
  std::shared_ptr<DfsReplicaAuthorizer> authorizer;
  std::shared_ptr<qel::node::replication::ReplicaDataPlane> plane;  // null: never forwards
  std::shared_ptr<dfs_slots::Slots> slots;                          // kReplicaSlots permits
  // Added to the time just after authentication: bounds the slot wait and
  // the whole call.
  std::chrono::nanoseconds admission_wait{std::chrono::seconds(30)};
  std::shared_ptr<ReplicaCounters> counters;  // may be null
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
};

// Checks the grant is still live, persists the local copy, forwards the
// chunk to the next synchronous member (when there is one) and checks every
// acknowledgement: this node's first, then the tail's in chain order. The
// local copy stays when forwarding fails afterwards. Blocks (disk, the
// next member's call): blocking-pool threads only.
[[nodiscard]] qel_error::Result<std::vector<qel::dfs::ReplicaAck>> persist_dfs_replica(
    qel::node::chunk::LocalChunkStore& store, qel::node::replication::ReplicaDataPlane* plane,
    const AuthorizedReplicaWrite& write, const qel::node::chunk::staged::StagedChunk& chunk,
    const qel::clock::Clock& clock);

// The handler of "/qel.node.data.v1.DfsChunks/PutReplicaStream". It
// authenticates on the calling thread and hands everything else (the slot
// wait, the stream, authorisation, persistence) to the blocking pool of
// `runtime`; a timer on the runtime answers when the call's deadline passes.
ClientStreamHandler put_replica_stream(std::shared_ptr<const ReplicaReceiver> receiver,
                                       qel::node::runtime::Handle runtime);

}  // namespace qel::node::rpc::data::dfs_replica
