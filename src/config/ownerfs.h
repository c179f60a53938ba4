#pragma once
// OwnerFs workspace-bind settings.

#include <string_view>

#include "lib/error/error.h"
#include "src/config/types.h"

namespace qel::config {

struct Config;

namespace ownerfs {

qel_error::Status validate(const Config& config, Role role);
qel_error::Status validate_ownerfs_workspace_name(std::string_view name);

}  // namespace ownerfs
}  // namespace qel::config
