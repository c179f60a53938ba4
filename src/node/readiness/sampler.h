#pragma once
// The resource sampler: every 15 s (the first at once) one blocking probe
// of the data directory and the RDMA port, run on the blocking pool, whose
// results go to the readiness record. Failures are data, not errors.

#include <optional>
#include <string>
#include <utility>

#include "src/node/readiness/readiness.h"
#include "src/runtime/services.h"

namespace qel::node::readiness {

using Probe = std::pair<bool, std::optional<std::string>>;

// Creates <data_dir>/.qel-internal-health, writes "ok" to its file "probe",
// syncs and removes it. Blocking. The first failing step's system text.
Probe sample_data_device(const std::string& data_dir);

// Reads <root>/<device>/ports/1/state; available when it says ACTIVE.
Probe sample_rdma_sysfs_at(const std::string& root, bool required, bool configured,
                           const std::optional<std::string>& device);

// Spawns the sampler into `services`. At shutdown it waits at most 5 s for
// a sample in flight and then fails with "readiness sampler did not finish
// before shutdown timeout"; the blocking work is not interrupted.
void start_readiness_sampler(std::shared_ptr<NodeReadiness> readiness, std::string data_dir,
                             qel::runtime::Services& services);

}  // namespace qel::node::readiness
