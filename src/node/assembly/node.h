#pragma once
// The node: the assembly of every component in one fixed order, serving
// until shutdown and the drain.
//
// Components of later work join the assembly with a step of their own;
// until a component is there, a configuration that needs it is refused at
// start with an error that names it, and the parts of the node that do not
// depend on it still start.

#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "lib/error/error.h"
#include "src/config/config.h"
#include "src/runtime/observability.h"
#include "src/runtime/shutdown_deadline.h"

namespace qel::node::assembly {

// Refuses a configuration that needs a component this node does not have
// yet, naming the component; succeeds otherwise.
qel_error::Status check_components(const qel::config::Config& config);

// Assembles the node, serves until shutdown and drains. `hook` runs once
// when shutdown begins, before the services are told to stop.
asio::awaitable<qel_error::Status> run_node(std::function<void()> hook, qel::config::Config config,
                                            qel::runtime::Observability& observability);

// run_node with the hook of the program: close admission, then arm the
// watchdog through `trigger`.
asio::awaitable<qel_error::Status> run_with_shutdown(qel::config::Config config,
                                                     qel::runtime::ShutdownTrigger trigger,
                                                     qel::runtime::Observability& observability);

}  // namespace qel::node::assembly
