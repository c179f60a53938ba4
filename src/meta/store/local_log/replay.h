#pragma once
// Recovery: the newest valid checkpoint and every record after it, and the
// live position of the active segment, which is left open for appending.

#include <cstdint>

#include "lib/error/error.h"
#include "src/meta/store/journal/log_types.h"
#include "src/meta/store/local_log/current.h"
#include "src/meta/store/local_log/file_ops.h"
#include "src/meta/store/local_log/options.h"

namespace qel::meta::store::local_log {

struct ReplayResult {
  Current manifest;
  // Checkpoint, records after its anchor, tip and CURRENT's writer term.
  journal::RecoveredLog recovered;
  std::uint64_t tip_revision = 0;
  std::uint64_t position = 0;
  std::uint64_t generation = 0;
  File active;
};

qel_error::Result<ReplayResult> replay(const LogDir& dir, const StoreIdentity& identity,
                                       const LocalLogOptions& options,
                                       const LocalCheckpointLimits& limits);

}  // namespace qel::meta::store::local_log
