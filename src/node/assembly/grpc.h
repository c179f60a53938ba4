#pragma once
// The node's gRPC server on the listener bound to `grpc_listen`: transport
// settings, the authenticated connection stream and the peer services that
// have been assembled. One serving task in the service set; it stops
// accepting when the set's shutdown flag is raised and lets open calls end.

#include <memory>

#include "lib/error/error.h"
#include "lib/transport/incoming.h"
#include "src/config/config.h"
#include "src/runtime/services.h"

namespace qel::node::assembly::grpc {

// Builds the server over `listener` and spawns its serving task into
// `services`. On failure nothing is spawned and the listener is closed.
qel_error::Status start(const qel::config::Config& config,
                        qel_transport::grpc::security::TcpListener listener,
                        qel::runtime::Services& services);

}  // namespace qel::node::assembly::grpc
