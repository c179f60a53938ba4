#pragma once
// The caller checks every metadata service opens with, in one place: the
// verified leaf certificate of the connection mapped to the node it was
// issued to, and a node id named by the request bound to that node.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace qel_protocol::meta {
struct Extensions;
}

namespace qel::meta::rpc {

// DER bytes of each trusted node certificate to its node id.
using TrustedNodes = std::map<std::string, std::string, std::less<>>;

// The node the request's connection is verified as; none when `in_force`
// is false. CLIENT_PERMISSION_DENIED when the connection carries no
// certificate (an empty chain is none) or its leaf is not in `trusted`.
[[nodiscard]] qel_error::Result<std::optional<std::string>> authenticated_node(
    bool in_force, const TrustedNodes& trusted, const qel_protocol::meta::Extensions* extensions);

// When a node was authenticated, `value` (the request's `field`) must name
// it byte for byte: CLIENT_PERMISSION_DENIED "authenticated node {node} does
// not match {field} {value}" otherwise.
[[nodiscard]] qel_error::Status bound_to_node(const std::optional<std::string>& node,
                                              std::string_view field, std::string_view value);

// The caller id must be set (META_CATALOG_INVALID_REQUEST "caller_id is
// required") and be bound to the authenticated node.
[[nodiscard]] qel_error::Status validate_caller(const std::optional<std::string>& node,
                                                std::string_view caller_id);

}  // namespace qel::meta::rpc
