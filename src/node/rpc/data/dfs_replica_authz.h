#pragma once
// Authorisation of a replica write from its header, before any chunk byte is
// taken: the header must be well formed, name this node (and its epoch) as
// the receiver at its chain position and the authenticated peer as the
// member that sends to it; then the metadata server validates the write and
// its grant must bind exactly this header and still be live.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/dfs/grant_records.h"
#include "src/dfs/placement.h"
#include "src/node/replication/plan.h"

namespace qel::node::rpc::meta::dfs {
class GrpcDfsMeta;
}

namespace qel::node::rpc::data::dfs_replica_authz {

template <class T>
using Result = qel_error::Result<T>;
using qel_error::Status;

// A received DfsPutReplicaHeader, field for field.
struct ReplicaHeader {
  struct Target {
    std::string node_id;
    std::uint64_t node_epoch = 0;
    std::string data_endpoint;
    std::optional<qel::dfs::StorageDeviceDescriptor> device;
  };
  std::string operation_id;
  std::string chunk_id;
  std::uint64_t chunk_length = 0;
  std::string content_digest;  // raw bytes
  std::uint64_t placement_revision = 0;
  std::uint64_t placement_epoch = 0;
  std::string replica_group_id;
  std::vector<Target> ordered_targets;
  std::int32_t content_digest_algorithm = 0;
  std::uint32_t target_index = 0;
  std::string initiator_node_id;
  std::uint64_t initiator_node_epoch = 0;
  // The repair claim as converted when the header was decoded; a failed
  // conversion is kept and refuses the write when authorisation reaches it.
  std::optional<Result<qel::dfs::ReplicationClaim>> repair_claim;
};

// A write the metadata server granted: the operation as this chain member
// sees it, and the grant's expiry (Unix milliseconds).
struct AuthorizedReplicaWrite {
  qel::node::replication::ReplicaPeerOp op;
  std::uint64_t grant_expiry_unix_ms = 0;
};

// Shared by many calls at once; immutable.
class DfsReplicaAuthorizer {
 public:
  virtual ~DfsReplicaAuthorizer() = default;
  // `peer` is the node id peer authentication gave. Blocks on the metadata
  // server: blocking-pool threads only.
  [[nodiscard]] virtual Result<AuthorizedReplicaWrite> authorize(const std::string& peer,
                                                                 const ReplicaHeader& header) = 0;
};

// One ValidateReplicaWrite call to the metadata server. Blocking.
using ValidateReplicaWrite = std::function<Result<qel::dfs::ReplicaWriteGrant>(
    const qel::dfs::ValidateReplicaWriteRequest&)>;

class MetaReplicaAuthorizer final : public DfsReplicaAuthorizer {
 public:
  MetaReplicaAuthorizer(
      std::string node_id, std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> meta,
      std::uint64_t node_epoch,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  // Over any validator (the metadata client, or a wrapper of it).
  MetaReplicaAuthorizer(
      std::string node_id, ValidateReplicaWrite validate, std::uint64_t node_epoch,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  Result<AuthorizedReplicaWrite> authorize(const std::string& peer,
                                           const ReplicaHeader& header) override;

 private:
  const std::string node_id_;
  const ValidateReplicaWrite validate_;
  const std::uint64_t node_epoch_;
  const std::shared_ptr<const qel::clock::Clock> clock_;
};

// A node without the DFS metadata client refuses every replica write.
class DenyDfsReplicaAuthorizer final : public DfsReplicaAuthorizer {
 public:
  Result<AuthorizedReplicaWrite> authorize(const std::string& peer,
                                           const ReplicaHeader& header) override;
};

// The expected content digest of the replica, after the header's identity,
// size and digest checks.
[[nodiscard]] Result<qel::dfs::ContentDigest> replica_header_digest(const ReplicaHeader& header);
// Succeeds while the wall clock is before `expiry_unix_ms`.
[[nodiscard]] Status ensure_replica_grant_live(std::uint64_t expiry_unix_ms,
                                               const qel::clock::Clock& clock);
// IO_PERMISSION_DENIED with `message`.
qel_error::Error replica_denied(std::string message);

}  // namespace qel::node::rpc::data::dfs_replica_authz
