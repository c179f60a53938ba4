#pragma once
// The gRPC side of the local API: the DfsLocalData service over the usrbio
// hub and the diagnostic LocalData service over the probe store, served on connections that the
// caller accepts on the node's Unix socket and hands in with add_connection. Each connection's peer
// credentials (SO_PEERCRED) are read there, once, and given to every request
// of that connection; handlers use the process id as owner of new resources
// and the user id for descriptor sessions. At most 1024 requests of one
// connection are in progress at once; later ones wait for a place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/error/error.h"
#include "lib/metrics/metrics.h"
#include "src/node/vfs/backend.h"

namespace qel::node::api::usrbio {
class UsrbioHub;
}
namespace qel::node::diagnostics {
class DiagnosticStorage;
}

namespace qel::node::api::local {

struct PeerCredentials {
  std::optional<std::uint32_t> pid;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Requests of one connection in progress at once.
inline constexpr std::size_t kConnectionRequests = 1024;

struct LocalApiOptions {
  std::optional<std::string> served_namespace;
  std::optional<qel_metrics::Registry> registry;
  std::shared_ptr<vfs::Backend> backend;  // absent: every DfsLocalData call is refused
  // Threads for handler steps that wait, and of the rings' shared read pool
  // (0: none); the node assembly sets both.
  std::size_t blocking_threads = 4;
  std::size_t usrbio_read_threads = 0;
};

// `qel_local_api_requests_total` {operation, result} and
// `qel_usrbio_ring_io_total` {event}, registered once per registry.
struct LocalApiMetrics {
  qel_metrics::CounterFamily requests;
  qel_metrics::CounterFamily ring_io;
  static std::expected<LocalApiMetrics, qel_metrics::MetricsError> build(
      qel_metrics::Registry& registry);
};

class LocalGrpcServer {
 public:
  struct Impl;
  // Builds the hub (when a backend is given) and starts the gRPC server
  // with no listening port of its own. Without a probe store the LocalData
  // service is not offered.
  [[nodiscard]] static qel_error::Result<std::unique_ptr<LocalGrpcServer>> start(
      LocalApiOptions options,
      std::shared_ptr<const diagnostics::DiagnosticStorage> probe_store = {});
  ~LocalGrpcServer();

  // Reads the peer's credentials and hands the connected socket to gRPC,
  // which owns it from then on.
  void add_connection(int fd);
  // Stops serving: open calls get `limit` to finish. Blocking.
  void shutdown(std::chrono::nanoseconds limit);
  // The hub, absent without a backend. Shared with the FUSE mount's bridge.
  std::shared_ptr<usrbio::UsrbioHub> hub() const;

 private:
  explicit LocalGrpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::node::api::local
