#pragma once
// Initialisation of an empty directory under the "INITIALIZING" marker,
// resumable after a crash at any step.

#include "lib/error/error.h"
#include "src/meta/store/local_log/file_ops.h"
#include "src/meta/store/local_log/identity.h"
#include "src/meta/store/local_log/options.h"

namespace qel::meta::store::local_log {

qel_error::Result<StoreIdentity> initialize_marked(const LogDir& dir,
                                                   const LocalCheckpointLimits& limits);

}  // namespace qel::meta::store::local_log
