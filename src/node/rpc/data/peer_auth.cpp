/*
 * Turns a caller's TLS leaf certificate into a node id by looking up its exact DER bytes. create
 * builds the certificate-to-id table once and refuses bad configuration; authenticate_peer takes
 * the leaf from a call's connection, passes it to the authenticator and converts a refusal into an
 * RPC status. The table is not modified after construction, so concurrent lookups need no lock.
 */
#include "src/node/rpc/data/peer_auth.h"

#include "lib/protocol/meta/status.h"

namespace qel::node::rpc::data {

namespace code = qel_error::code;
using qel_error::Error;

qel_error::Result<std::shared_ptr<const MtlsPeerAuthenticator>> MtlsPeerAuthenticator::create(
    const std::vector<std::pair<std::string, std::string>>& trusted) {
  std::map<std::string, std::string, std::less<>> by_certificate;
  for (const auto& [node_id, der] : trusted) {
    if (node_id.empty()) {
      return qel_error::fail(code::CLIENT_ARGUMENT_INVALID,
                             "trusted peer certificate node_id is empty");
    }
    // try_emplace keeps the existing entry, so on a repeated certificate `it` still holds the
    // first id for the message. Repeating one certificate under the same id is refused too, while
    // one id may own several different certificates.
    auto [it, inserted] = by_certificate.try_emplace(der, node_id);
    if (!inserted) {
      return qel_error::fail(
          code::CLIENT_ARGUMENT_INVALID,
          "the same peer certificate is configured for both " + it->second + " and " + node_id);
    }
  }
  return std::shared_ptr<const MtlsPeerAuthenticator>(
      new MtlsPeerAuthenticator(std::move(by_certificate)));
}

qel_error::Result<std::string> MtlsPeerAuthenticator::authenticate(
    const Metadata&, const std::optional<qel_transport::grpc::authenticated::SockAddr>&,
    std::optional<std::string_view> certificate) const {
  if (!certificate) {
    return qel_error::fail(code::NODE_OWNER_INVALID_GRANT,
                           "OwnerFiles peer connection has no verified mTLS client certificate");
  }
  auto it = by_certificate_.find(*certificate);
  if (it == by_certificate_.end()) {
    return qel_error::fail(code::NODE_OWNER_INVALID_GRANT,
                           "OwnerFiles peer certificate is not trusted for any configured node id");
  }
  return it->second;
}

std::expected<std::string, RpcStatus> authenticate_peer(const PeerAuthenticator& authenticator,
                                                        const CallInfo& call) {
  std::optional<qel_transport::grpc::authenticated::SockAddr> remote_addr;
  std::optional<std::string_view> leaf;
  // Held for the call: the leaf is a view into it.
  qel_transport::grpc::authenticated::CertificateChain chain;
  if (call.extensions && call.extensions->connection) {
    const auto& connection = *call.extensions->connection;
    remote_addr = connection.remote_addr;
    chain = connection.certificate_chain;
    // Just the first entry, the leaf, identifies the peer. A missing or empty chain leaves `leaf`
    // unset, which MtlsPeerAuthenticator answers with its no-certificate refusal.
    if (chain && !chain->empty()) leaf = std::string_view(chain->front());
  }
  auto node_id = authenticator.authenticate(call.metadata, remote_addr, leaf);
  if (!node_id)
    return std::unexpected(qel_protocol::meta::error_status(std::move(node_id).error()));
  return std::move(*node_id);
}

}  // namespace qel::node::rpc::data
