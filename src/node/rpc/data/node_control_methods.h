#pragma once
// The methods of "qel.node.control.v1.NodeControl" (Ping, NegotiateData,
// CloseData) for the router. Each answers on the gRPC thread: none blocks.

#include <memory>
#include <vector>

#include "src/node/rpc/control/node_control.h"
#include "src/node/rpc/data/call.h"

namespace qel::node::rpc::data {

std::vector<Method> node_control_methods(
    std::shared_ptr<const qel::node::rpc::control::NodeControlService> service);

}  // namespace qel::node::rpc::data
