#pragma once
// The errno value that the FUSE front end returns to the kernel for an Error.

#include "lib/error/error.h"

namespace qel::error {

// Positive Linux errno: by code for the IO_ codes that came from an error
// number and the two OwnerFs stale codes, by kind for everything else.
int to_errno(const qel_error::Error& e);

}  // namespace qel::error
