/*
 * Builds the table from certificate bytes to node id at start-up and offers the checks that
 * request handlers run against it. peer_identity_policy fills the table and decides whether the
 * check is in force. authenticated_node then turns a request's connection into a node id, and
 * validate_caller holds the claimed caller id against that result. Both pass the work to the
 * functions of the same name in rpc.
 */
#include "src/meta/server/identity.h"

#include <fmt/format.h>

#include "src/config/config.h"
#include "src/config/tls.h"
#include "src/meta/rpc/caller.h"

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
    // The key is the certificate's content, not its path, so two files holding the same
    // certificate collide below.
    std::string key(der->begin(), der->end());
    // On a collision emplace keeps the first entry and returns it, which lets the message name
    // both node ids.
    auto [it, inserted] = out.trusted.emplace(std::move(key), node_id);
    if (!inserted) {
      return qel_error::fail(
          code::CONFIG_INVALID,
          fmt::format("trusted_node_certs maps the same certificate to both {} and {}", it->second,
                      node_id));
    }
  }
  // Leaves in_force false, though the table keeps the entries read above.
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
  // Reached only with a non-empty table and TLS settings present, so in_force implies both.
  out.in_force = true;
  return out;
}

qel_error::Result<std::optional<std::string>> authenticated_node(
    const NodeIdentity& identity, const qel_protocol::meta::Extensions* extensions) {
  return rpc::authenticated_node(identity.in_force, identity.trusted, extensions);
}

qel_error::Status validate_caller(const std::optional<std::string>& node,
                                  std::string_view caller_id) {
  return rpc::validate_caller(node, caller_id);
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
