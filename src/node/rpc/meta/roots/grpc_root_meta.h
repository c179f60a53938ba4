#pragma once
// The node's client of the metadata server's owner-root authority: the
// OwnerRoots service and Meta/LookupNode over one lazily connecting channel.
// Every operation is one unary call on the calling thread, bounded by the
// client's request timeout alone (expiry: CLIENT_DEADLINE_EXCEEDED "Meta
// control request timed out"), refused with CLIENT_WORKER_FAILED on a thread
// that drives the runtime, never retried. Requests carry no trace context.
// Replies are checked before the node acts on them; every refusal is
// CLIENT_PROTOCOL_VIOLATION with a fixed text. Safe from any number of
// threads at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "lib/transport/tls_config.h"

namespace qel::meta::v1 {
class RootAccess;
class RootReservation;
class RootCommandBatchReply;
}  // namespace qel::meta::v1

namespace qel::node::rpc::meta::roots {

namespace v1 = qel::meta::v1;

struct RootReservation {
  std::string root_id;
  std::uint64_t root_epoch = 0;
  std::string home_node_id;
  std::string session_id;
  std::string create_intent_id;
  std::string prepare_token;
  std::string requester_node_id;
  std::string requester_session_id;
  friend bool operator==(const RootReservation&, const RootReservation&) = default;
};

// Access to a root as the authority granted it. Rights are the wire numbers
// minus one (0 to 3), in the order received.
struct RootGrant {
  std::string root_id;
  std::string home_node_id;
  std::string home_session_id;
  std::string holder_node_id;
  std::string session_id;
  std::vector<std::uint8_t> rights;
  std::string fencing_token;
  std::uint64_t root_epoch = 0;
  std::uint64_t access_generation = 0;
  friend bool operator==(const RootGrant&, const RootGrant&) = default;
};

// What a peer presents as its access to one of this Home's roots.
struct PresentedRootAccess {
  std::string root_id;
  std::uint64_t root_epoch = 0;
  std::uint64_t access_generation = 0;
  std::string holder_node_id;
  std::string home_node_id;
  std::string session_id;
  std::string home_session_id;
  std::string fencing_token;
};

struct RootLocation {
  std::string root_id;
  std::string home_node_id;
  std::string home_session_id;
  std::uint64_t root_epoch = 0;
  friend bool operator==(const RootLocation&, const RootLocation&) = default;
};

struct OutletRoot {
  std::string root_id;
  std::string home_node_id;
  std::string home_nfs_addr;
  std::uint64_t root_epoch = 0;
  friend bool operator==(const OutletRoot&, const OutletRoot&) = default;
};

struct ActiveOutletRoots {
  std::vector<OutletRoot> roots;
  std::string digest;
  bool unchanged = false;
};

struct RootLookupState {
  std::optional<RootLocation> location;
  std::optional<RootReservation> reservation;
};

struct OwnerRoots {
  std::vector<RootLocation> active;
  std::vector<RootReservation> pending;
};

// A root prepared on this Home, ready to activate.
struct PreparedRoot {
  RootReservation reservation;
  std::string local_dir;
  std::string local_prepare_id;
  std::uint64_t parent_fsync_generation = 0;
};

// What recovery reads of the Home's durable record of a root.
struct LocalRootRecord {
  std::string root_id;
  std::string local_prepare_id;
  std::uint64_t root_epoch = 0;
};

// One revocation of root access addressed to this node.
struct RootCommand {
  std::string command_id;
  std::string root_id;
  std::string home_node_id;
  std::string home_session_id;
  std::uint64_t revision = 0;
  std::uint64_t root_epoch = 0;
  std::uint64_t access_generation = 0;
  friend bool operator==(const RootCommand&, const RootCommand&) = default;
};

// The checked answer of one command poll.
struct RootCommandEvents {
  std::vector<RootCommand> commands;
  std::uint64_t start_revision = 0;
  std::uint64_t next_revision = 0;  // the batch answers up to this minus 1
};
enum class RecoveryReason : std::uint8_t { Compacted = 1, Retention = 2, Reset = 3 };
struct RootCommandsCompacted {
  std::uint64_t requested_after = 0;
  std::uint64_t compacted_to = 0;
  std::uint64_t resume_after = 0;
  RecoveryReason reason = RecoveryReason::Compacted;
};
struct RootCommandsUnsupported {
  std::string message;
};
using RootCommandBatch =
    std::variant<RootCommandEvents, RootCommandsCompacted, RootCommandsUnsupported>;

// Reply checks, pure.
qel_error::Result<RootGrant> grant_from_wire(const v1::RootAccess& access);
// "workspace reservation identity is incomplete" unless every text is set
// and the epoch is not 0.
qel_error::Result<RootReservation> reservation_from_wire(const v1::RootReservation& wire);
qel_error::Result<RootCommandBatch> check_command_batch(const v1::RootCommandBatchReply& reply,
                                                        std::uint64_t after_revision);

struct Options {
  std::string endpoint;
  std::optional<qel_transport::grpc::security::TlsConfig> tls;
  std::chrono::nanoseconds request_timeout = std::chrono::milliseconds(5000);
  std::string local_node_id;
  std::string process_session_id;
};

class GrpcRootMeta {
 public:
  // Bad TLS settings or a malformed endpoint: CLIENT_ARGUMENT_INVALID.
  static qel_error::Result<std::shared_ptr<GrpcRootMeta>> connect(
      const Options& options, const qel::clock::Clock& clock = *qel::clock::system_clock());
  ~GrpcRootMeta();
  GrpcRootMeta(const GrpcRootMeta&) = delete;
  GrpcRootMeta& operator=(const GrpcRootMeta&) = delete;

  // Root lifecycle.
  qel_error::Result<RootReservation> reserve_root(const std::string& root_id,
                                                  const std::string& create_intent_id);
  qel_error::Result<RootGrant> activate_root(const PreparedRoot& prepared);
  qel_error::Status abort_root(const RootReservation& reservation);
  qel_error::Status deactivate_root(const std::string& root_id, std::uint64_t root_epoch,
                                    const std::string& home_node_id,
                                    const std::string& home_session_id);
  // `right` is the right the caller needs (0 to 3).
  qel_error::Result<RootGrant> acquire_root(const std::string& root_id, std::uint8_t right);
  qel_error::Result<RootGrant> recover_root(const LocalRootRecord& record,
                                            const std::string& home_session_id);

  // Lookups, listings and validation.
  qel_error::Result<std::optional<RootLocation>> lookup_root(const std::string& root_id);
  qel_error::Result<RootLookupState> lookup_root_state(const std::string& root_id);
  qel_error::Result<OwnerRoots> list_owner_roots(const std::string& home_node_id);
  qel_error::Result<ActiveOutletRoots> list_active_outlet_roots(
      const std::optional<std::string>& known_digest);
  qel_error::Result<RootGrant> validate_root_access(const PresentedRootAccess& presented,
                                                    const std::string& peer_node_id);
  // The node's gRPC address and registration epoch; an unregistered node is
  // NODE_VFS_NOT_FOUND "Home Node is not registered".
  struct NodeLocation {
    std::string grpc_addr;
    std::uint64_t lease_epoch = 0;
  };
  qel_error::Result<NodeLocation> lookup_node_location(const std::string& node_id);
  qel_error::Result<std::string> lookup_node_endpoint(const std::string& node_id);
  // None when the node has no registration.
  qel_error::Result<std::optional<std::string>> current_node_session(const std::string& node_id);

  // The root commands after `after_revision`; takes no request number.
  qel_error::Result<RootCommandBatch> poll_root_command_batch(std::uint64_t after_revision);

 private:
  struct Impl;
  explicit GrpcRootMeta(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::node::rpc::meta::roots
