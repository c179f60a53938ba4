#pragma once
// The node's REST endpoint: "/health" (the health report), "/v1/ping" and
// "/metrics" (the process registry), served by the shared REST listener on
// its own threads from a listener bound at start-up.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/error/error.h"
#include "lib/metrics/metrics.h"
#include "lib/rest/rest_error.h"
#include "src/node/metrics/read_diagnostics.h"
#include "src/node/readiness/readiness.h"

namespace qel::node::api::rest {

using qel::error::RestResponse;

// What the handlers read of the node. The registry outlives the server.
struct RestNode {
  std::string node_id;
  std::string data_dir;
  std::string session_id;
  bool ownerfs = false;
  bool dfs = false;
  std::shared_ptr<const readiness::NodeReadiness> readiness;
  const qel_metrics::Registry* registry = nullptr;
  qel_metrics::CounterFamily requests_total;
  // Brings the sampled gauges up to date before "/metrics" is encoded.
  // Any thread; must not block for long.
  std::function<void()> before_metrics;
  // Where the mount checks read the kernel's mount table.
  std::string mountinfo_path = "/proc/self/mountinfo";
  // "/v1/diagnostics/dfs-read-timing" answers only when enabled (404
  // otherwise, as for an unknown path); the table may still be absent (the
  // snapshot is then null). Set before `start`.
  bool dfs_read_diagnostics_enabled = false;
  std::shared_ptr<const metrics::ReadDiagnostics> read_diagnostics;
  // The diagnostics probe: the report's JSON text or the run's error.
  // Blocking, bounded by the probe's own deadlines. Absent: not configured.
  std::function<qel_error::Result<std::string>()> diagnose;
};

// The health report: the body and the overall ready flag. Never fails.
struct HealthReport {
  std::string body;
  bool ready = false;
};
HealthReport node_health_report(const RestNode& node);

RestResponse health(const RestNode& node);
RestResponse ping(const RestNode& node);
RestResponse metrics(const RestNode& node);
RestResponse read_timing(const RestNode& node);
RestResponse diagnostics(const RestNode& node);

// The listener: bound at creation, served by `start` until `stop`.
class RestServer {
 public:
  // Binds host:port (port 0 picks a free one).
  static qel_error::Result<std::unique_ptr<RestServer>> bind(const std::string& host,
                                                             std::uint16_t port,
                                                             std::shared_ptr<const RestNode> node);
  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  std::uint16_t port() const;
  // Serves on its own thread until `stop`; fails when no thread starts.
  [[nodiscard]] qel_error::Status start();
  // Stops accepting, lets open requests finish and joins the thread. Blocking.
  void stop();

 private:
  struct Impl;
  explicit RestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::node::api::rest
