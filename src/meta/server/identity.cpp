#include "src/meta/server/identity.h"

#include <fmt/format.h>

#include "lib/protocol/meta/envelope.h"
#include "src/config/config.h"
#include "src/config/tls.h"

namespace qel::meta::server {

namespace code = qel_error::code;

std::optional<std::string> NodeIdentity::lookup(std::string_view der) const {
  auto it = trusted.find(der);
  if (it == trusted.end()) return std::nullopt;
  return it->second;
}

qel_error::Result<NodeIdentity> peer_identity_policy(const qel::config::Config& config) {
  NodeIdentity out;
  for (const auto& [node_id, path] : config.trusted_node_certs) {
    if (node_id.empty()) {
      return qel_error::fail(code::CONFIG_INVALID, "trusted_node_certs contains an empty node id");
    }
    auto der = qel::config::tls::read_certificate_der(path);
    if (!der) return std::unexpected(der.error());
    std::string key(der->begin(), der->end());
    auto [it, inserted] = out.trusted.emplace(std::move(key), node_id);
    if (!inserted) {
      return qel_error::fail(
          code::CONFIG_INVALID,
          fmt::format("trusted_node_certs maps the same certificate to both {} and {}", it->second,
                      node_id));
    }
  }
  if (!config.ownerfs && !config.dfs) return out;
  if (out.trusted.empty()) {
    return qel_error::fail(
        code::CONFIG_INVALID,
        "meta filesystem authority requires trusted_node_certs for mTLS node identity binding");
  }
  if (!config.tls_config()) {
    return qel_error::fail(
        code::CONFIG_INVALID,
        "meta filesystem authority requires mTLS transport as well as trusted_node_certs");
  }
  out.in_force = true;
  return out;
}

qel_error::Result<std::optional<std::string>> authenticated_node(
    const NodeIdentity& identity, const qel_protocol::meta::Extensions* extensions) {
  if (!identity.in_force) return std::optional<std::string>{};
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
  auto node = identity.lookup((**chain).front());
  if (!node) {
    return qel_error::fail(code::CLIENT_PERMISSION_DENIED,
                           "mTLS peer certificate is not trusted for any node");
  }
  return std::optional<std::string>(std::move(*node));
}

qel_error::Status validate_caller(const std::optional<std::string>& node,
                                  std::string_view caller_id) {
  if (caller_id.empty()) {
    return qel_error::fail(code::META_CATALOG_INVALID_REQUEST, "caller_id is required");
  }
  if (node && *node != caller_id) {
    return qel_error::fail(
        code::CLIENT_PERMISSION_DENIED,
        fmt::format("authenticated node {} does not match caller_id {}", *node, caller_id));
  }
  return {};
}

qel_error::Status require_text(std::string_view value, std::string_view field) {
  if (value.empty()) {
    return qel_error::fail(code::META_CATALOG_INVALID_REQUEST,
                           fmt::format("{} is required", field));
  }
  return {};
}

qel_error::Error invalid(std::string message) {
  return qel_error::Error::coded(code::META_CATALOG_INVALID_REQUEST, std::move(message));
}

}  // namespace qel::meta::server
