#pragma once
// Checks between the mount paths, and of the read-CRC mode.

#include "lib/error/error.h"

namespace qel::config {

struct Config;

namespace cross {

qel_error::Status validate_mounts(const Config& config);
qel_error::Status validate_read_crc(const Config& config);

}  // namespace cross
}  // namespace qel::config
