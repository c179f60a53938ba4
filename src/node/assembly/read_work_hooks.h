#pragma once
// The data-path metrics behind the read engine's and the read buffer pools'
// counting hooks.

#include <memory>

#include "src/node/fuse/read_activity.h"
#include "src/node/metrics/read_work_metrics.h"
#include "src/node/read/activity.h"
#include "src/node/read/buffer.h"

namespace qel::node::assembly {

// Copies, read checks and object-fetch outcomes into `metrics`.
std::shared_ptr<qel::node::read::activity::ReadWorkSink> read_work_sink(
    qel::node::metrics::ReadWorkMetrics metrics);
// The five pipeline stages, each moving its stage's children of the
// pipeline families.
std::shared_ptr<const qel::node::read::activity::Activities> read_activities(
    const qel::node::metrics::ReadWorkMetrics& metrics);
// A pool's events, idle bytes and capacity gauges under its role.
std::shared_ptr<qel::node::read::buffer::BufferMetricsSink> buffer_metrics_sink(
    qel::node::metrics::ReadWorkMetrics metrics);

// A mount's read activity: the worker pool's accepted tasks as the
// "fuse_task" stage (live count, lifetime peak, starts), each completion
// wait as a "completion_wait" scope and, with a read-timing table attached,
// one "fuse_read" record per read.
qel::node::fuse::ReadActivity fuse_read_activity(qel::node::metrics::ReadWorkMetrics metrics);

}  // namespace qel::node::assembly
