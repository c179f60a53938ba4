#pragma once
// Peer authentication of the node's chunk and owner services: the calling
// node's id from the verified leaf certificate of its mutual-TLS connection.
// `authenticate_peer` is the one routine a handler calls per request; the
// node's authenticator maps certificates, byte for byte, to node ids.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "lib/transport/authenticated.h"
#include "src/node/rpc/data/call.h"

namespace qel::node::rpc::data {

class PeerAuthenticator {
 public:
  virtual ~PeerAuthenticator() = default;
  // The caller's node id. `certificate` is the DER encoding of the peer's
  // verified leaf certificate, when it presented one. Does not block; safe
  // to call from any thread at once; the arguments are only read during
  // the call.
  [[nodiscard]] virtual qel_error::Result<std::string> authenticate(
      const Metadata& metadata,
      const std::optional<qel_transport::grpc::authenticated::SockAddr>& remote_addr,
      std::optional<std::string_view> certificate) const = 0;
};

// The node's authenticator over its configured trusted node certificates.
// Immutable once built; shared by every service that authenticates.
class MtlsPeerAuthenticator final : public PeerAuthenticator {
 public:
  // `trusted`: (node id, DER certificate) pairs. An empty node id, or one
  // certificate listed for two node ids, is refused (CLIENT_ARGUMENT_INVALID);
  // an empty list gives an authenticator that refuses every peer.
  [[nodiscard]] static qel_error::Result<std::shared_ptr<const MtlsPeerAuthenticator>> create(
      const std::vector<std::pair<std::string, std::string>>& trusted);

  [[nodiscard]] qel_error::Result<std::string> authenticate(
      const Metadata& metadata,
      const std::optional<qel_transport::grpc::authenticated::SockAddr>& remote_addr,
      std::optional<std::string_view> certificate) const override;

 private:
  explicit MtlsPeerAuthenticator(std::map<std::string, std::string, std::less<>> by_certificate)
      : by_certificate_(std::move(by_certificate)) {}
  std::map<std::string, std::string, std::less<>> by_certificate_;  // DER -> node id
};

// The authenticated node id of a call, or the status the handler answers
// with unchanged (the error's gRPC code, message and error detail). Reads
// only the call's metadata and connection information, so a streaming
// handler reads its stream afterwards as before.
[[nodiscard]] std::expected<std::string, RpcStatus> authenticate_peer(
    const PeerAuthenticator& authenticator, const CallInfo& call);

}  // namespace qel::node::rpc::data
