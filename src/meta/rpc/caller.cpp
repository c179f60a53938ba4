/*
 * Maps the certificate a connection presented to a node id, then holds the names in a request to
 * that id. The optional from `authenticated_node` is passed on to the other two checks, where an
 * empty one lets any name through. A missing or unknown certificate is therefore an error and
 * never an empty result.
 */
#include "src/meta/rpc/caller.h"

#include <fmt/format.h>

#include "lib/protocol/meta/envelope.h"

namespace qel::meta::rpc {

namespace code = qel_error::code;

qel_error::Result<std::optional<std::string>> authenticated_node(
    bool in_force, const TrustedNodes& trusted, const qel_protocol::meta::Extensions* extensions) {
  if (!in_force) return std::optional<std::string>{};
  // Our own accept loop terminates TLS, so the chain always comes from the
  // authenticated-connection record, where an empty chain is no chain.
  const qel_transport::grpc::authenticated::CertificateChain* chain = nullptr;
  if (extensions != nullptr && extensions->connection &&
      extensions->connection->certificate_chain &&
      !extensions->connection->certificate_chain->empty()) {
    chain = &extensions->connection->certificate_chain;
  }
  if (chain == nullptr) {
    return qel_error::fail(code::CLIENT_PERMISSION_DENIED,
                           "mTLS peer certificate is required for Meta authority RPC");
  }
  // Only the leaf is looked up, by its exact bytes; a listed issuer further up the chain does not
  // help.
  auto it = trusted.find((**chain).front());
  if (it == trusted.end()) {
    return qel_error::fail(code::CLIENT_PERMISSION_DENIED,
                           "mTLS peer certificate is not trusted for any node");
  }
  return std::optional<std::string>(it->second);
}

qel_error::Status bound_to_node(const std::optional<std::string>& node, std::string_view field,
                                std::string_view value) {
  if (!node || *node == value) return {};
  return qel_error::fail(
      code::CLIENT_PERMISSION_DENIED,
      fmt::format("authenticated node {} does not match {} {}", *node, field, value));
}

qel_error::Status validate_caller(const std::optional<std::string>& node,
                                  std::string_view caller_id) {
  // Checked first because `bound_to_node` accepts even an empty id when no node was authenticated.
  if (caller_id.empty()) {
    return qel_error::fail(code::META_CATALOG_INVALID_REQUEST, "caller_id is required");
  }
  return bound_to_node(node, "caller_id", caller_id);
}

}  // namespace qel::meta::rpc
