#pragma once
// Node identity of the metadata server: which trusted certificate belongs to
// which node id (built once at start-up from `trusted_node_certs`), and the
// caller checks every RPC adapter opens with: the verified leaf certificate
// of the connection mapped to a node id, the caller id bound to that node,
// and required fields.

#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/meta/rpc/caller.h"

namespace qel::config {
struct Config;
}

namespace qel_protocol::meta {
struct Extensions;
}

namespace qel::meta::server {

// DER bytes of each trusted node certificate to its node id, and whether
// the check is in force (exactly when the server serves OwnerFs or DFS
// authority). Immutable after start-up; read without locks.
struct NodeIdentity {
  rpc::TrustedNodes trusted;
  bool in_force = false;

  // The node id of exactly these DER bytes, or nothing.
  std::optional<std::string> lookup(std::string_view der) const;
};

// Reads every certificate of `trusted_node_certs` (even when the check ends
// up not in force) and refuses a configuration that cannot bind callers:
// CONFIG_INVALID on an empty node id, a certificate listed for two node ids,
// or, when authority is served, no trusted certificates or no TLS settings.
[[nodiscard]] qel_error::Result<NodeIdentity> peer_identity_policy(
    const qel::config::Config& config);

// The checks of rpc/caller.h under this policy. The node the request's
// connection is verified as, none when the check is not in force;
// CLIENT_PERMISSION_DENIED when the connection carries no certificate or its
// leaf is not trusted.
[[nodiscard]] qel_error::Result<std::optional<std::string>> authenticated_node(
    const NodeIdentity& identity, const qel_protocol::meta::Extensions* extensions);

// The caller id must be set and, when a node was authenticated, be that
// node byte for byte.
[[nodiscard]] qel_error::Status validate_caller(const std::optional<std::string>& node,
                                                std::string_view caller_id);
// META_CATALOG_INVALID_REQUEST "{field} is required" for an empty value.
[[nodiscard]] qel_error::Status require_text(std::string_view value, std::string_view field);
// META_CATALOG_INVALID_REQUEST with the message unchanged.
qel_error::Error invalid(std::string message);

}  // namespace qel::meta::server
