#pragma once
// Registration of the node with the metadata server: one attempt is one
// fresh channel, one Meta/RegisterNode call and the check of its reply.
// Nothing is retried here; the start-up and the heartbeat retry.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "lib/transport/tls_config.h"
#include "src/node/readiness/persistence.h"

namespace qel::node::registration {

using Instant = std::chrono::steady_clock::time_point;

// A storage device the node keeps chunk copies on.
struct StorageDevice {
  std::string device_id;
  std::uint64_t device_epoch = 0;
  std::uint64_t catalog_revision = 0;
  std::string failure_domain;
};

// The node as it describes itself to the metadata server.
struct NodeDescriptor {
  std::string node_id;
  // "ownerfs", "dfs", in that order, for the file systems the node serves.
  std::vector<std::string> capabilities;
  std::string session_id;
  std::string grpc_addr;
  std::string data_addr;
  std::string rest_addr;
  std::string nfs_addr;
  std::map<std::string, std::string> labels;
  // The devices placement may assign copies to; empty for a node that
  // stores no chunks.
  std::vector<StorageDevice> storage_devices;
};

// The capability list of a node serving the given file systems: "ownerfs"
// then "dfs", each only when served.
std::vector<std::string> served_capabilities(bool ownerfs, bool dfs);

using qel::node::readiness::MetaPersistenceCapability;

struct NodeRegistrationReadiness {
  std::uint64_t lease_epoch = 0;  // never 0
  std::uint64_t expires_at_unix_ms = 0;
  // The registration counts as live until this monotonic instant.
  Instant live_until{};
  MetaPersistenceCapability persistence;
};

// The fields of a decoded RegisterNodeReply.
struct RegisterReply {
  std::string node_id;
  std::uint64_t lease_epoch = 0;
  std::uint64_t expires_at_unix_ms = 0;
  std::int32_t meta_backend_persistence = 0;
  bool meta_backend_healthy = false;
  bool meta_persistence_ready = false;
  std::string meta_persistence_detail;
  std::uint64_t lease_remaining_ms = 0;
};

// Checks a reply received for a call that began at `started`, at `now`: a
// zero epoch first, then the lifetime min(lease_remaining_ms, 30 s).
qel_error::Result<NodeRegistrationReadiness> checked_registration_readiness(
    const RegisterReply& reply, Instant started, Instant now);

// The request id of registration number `sequence`. It names the session,
// not the node: a restarted process starts its sequence at 1 again, and only
// the new session id keeps its ids apart from the previous process's. Every
// attempt, a retry included, is a new registration with a new id.
std::string request_id(const qel::clock::Clock& clock, const std::string& session_id,
                       std::uint64_t sequence);

struct Attempt {
  std::string endpoint;
  std::optional<qel_transport::grpc::security::TlsConfig> tls;
  std::chrono::nanoseconds request_timeout{};
  NodeDescriptor descriptor;
  // An outer limit (the start-up's budget); the call never waits past it.
  std::optional<Instant> not_after;
};

// One registration. Blocking (connect and call); run it on the blocking
// pool. The process-wide sequence counter starts at 1 and is taken only
// once the connection is up.
qel_error::Result<NodeRegistrationReadiness> register_node_blocking(
    const Attempt& attempt, const qel::clock::Clock& clock = *qel::clock::system_clock());

}  // namespace qel::node::registration
