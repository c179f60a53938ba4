#pragma once
// A serving node's gRPC listener as the node builds it (the authenticated
// transport's accept loop in front of a gRPC server, mutual TLS in
// encrypted or authentication-only mode, the peer-service router over the
// transport's connection table), and a reading node's channel to it.
// Also the plain server-streaming anchor of the benchmark.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/transport/tls_config.h"
#include "src/node/rpc/data/call.h"

namespace grpc {
class Channel;
}

namespace qel::data_plane_testing {

struct Pki {
  std::string dir;  // ca.pem, <name>.pem, <name>.key
  qel_transport::grpc::security::TlsConfig tls(const std::string& name, bool encrypted) const {
    return {dir + "/ca.pem", dir + "/" + name + ".pem", dir + "/" + name + ".key", "meta.qel.test",
            encrypted};
  }
};

class PeerLink {
 public:
  PeerLink();
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  // Serves `methods` through the router as `server`, and dials it as
  // `client`. False (with `why`) when either side could not start.
  bool start(std::vector<qel::node::rpc::data::Method> methods,
             const qel_transport::grpc::security::TlsConfig& server,
             const qel_transport::grpc::security::TlsConfig& client, std::string& why);
  // The same listener and channel around the anchor: a stock gRPC
  // callback service that streams `messages` (each sent as one reply) to
  // every call of any path.
  bool start_anchor(std::shared_ptr<const std::vector<std::string>> messages,
                    const qel_transport::grpc::security::TlsConfig& server,
                    const qel_transport::grpc::security::TlsConfig& client, std::string& why);
  // Only the reading side: dials a listener that runs elsewhere (a
  // "https://host:port" `endpoint`, such as a running node's) as `client`.
  bool dial(const std::string& endpoint, const qel_transport::grpc::security::TlsConfig& client,
            std::string& why);
  const std::shared_ptr<grpc::Channel>& channel() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One server-streaming call: the reply messages in order and the final
// status (code 0 on success).
struct StreamedReply {
  std::vector<std::string> messages;
  std::uint64_t bytes = 0;
  int code = -1;
  std::string message;
};
// Calls `path` with `request` and the given headers; keeps the messages
// only when `keep` (a benchmark counts them).
StreamedReply call_server_stream(const std::shared_ptr<grpc::Channel>& channel,
                                 const std::string& path, const std::string& request,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 bool keep = true);

}  // namespace qel::data_plane_testing
