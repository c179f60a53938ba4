#pragma once
// The diagnostics probe: proves end to end that this node reaches the
// metadata server and one configured peer and moves eight bytes through the
// peer's probe store. One run opens its own connections, takes its steps
// strictly in order and stops at the first failure; nothing survives it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "lib/transport/tls_config.h"

namespace qel::node::diagnostics {

struct ProbeSettings {
  std::optional<std::string> meta_endpoint;
  std::optional<std::string> peer_endpoint;
  std::string node_id;
  std::chrono::milliseconds timeout{5000};  // each connection and each call
  std::string data_mode = "grpc";           // "grpc", "rdma" or "auto"
  std::optional<std::string> rdma_device;
  std::optional<qel_transport::grpc::security::TlsConfig> tls;
};

struct DataReadReply {
  std::vector<std::uint8_t> data;
  std::uint32_t length = 0;
};

// The data round trip through one peer's NodeData service.
class DataPeerClient {
 public:
  virtual ~DataPeerClient() = default;
  // "grpc" or "rdma": the path the bytes take.
  virtual std::string mode() const = 0;
  // The reply's `written`.
  [[nodiscard]] virtual qel_error::Result<std::uint32_t> write(
      const std::string& name, std::uint64_t offset, const std::vector<std::uint8_t>& data) = 0;
  [[nodiscard]] virtual qel_error::Result<DataReadReply> read(const std::string& name,
                                                              std::uint64_t offset,
                                                              std::uint32_t length) = 0;
};

// The remote steps of one run; each connects afresh. Blocking, each bounded
// by the settings' timeout.
class ProbeTransport {
 public:
  virtual ~ProbeTransport() = default;
  // Meta/Ping: the reply's message.
  [[nodiscard]] virtual qel_error::Result<std::string> meta_ping(const ProbeSettings& s) = 0;
  // NodeControl/Ping with "ping": the reply's payload.
  [[nodiscard]] virtual qel_error::Result<std::string> control_ping(const ProbeSettings& s) = 0;
  // A connection to the peer's NodeData service over inline gRPC.
  [[nodiscard]] virtual qel_error::Result<std::unique_ptr<DataPeerClient>> connect_grpc_data(
      const ProbeSettings& s) = 0;
};

// The transport over the node's gRPC client settings and TLS.
std::unique_ptr<ProbeTransport> grpc_probe_transport();

// One run; the report {"bytes","meta","mode","ok","peer_control"} as JSON
// text, or the first step's error. Blocking.
[[nodiscard]] qel_error::Result<std::string> diagnose(const ProbeSettings& settings,
                                                      ProbeTransport& transport);

}  // namespace qel::node::diagnostics
