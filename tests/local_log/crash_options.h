#pragma once
// The limits both sides of the crash harness open the log with: small
// segments, so that kills land in rotations and checkpoints as well.

#include "src/meta/store/local_log/options.h"

namespace qel::meta::store::crash {

inline local_log::LocalLogOptions options() {
  return local_log::LocalLogOptions{65536, 1 << 20, 64 << 20, 32768, 64};
}

inline local_log::LocalCheckpointLimits limits() {
  return local_log::LocalCheckpointLimits{16 << 20, 32 << 20, 64 << 20, 8};
}

}  // namespace qel::meta::store::crash
