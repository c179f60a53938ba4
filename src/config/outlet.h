#pragma once
// The outlet mirror: six settings resolved into one optional OutletConfig.

#include <optional>
#include <string_view>

#include "lib/error/error.h"
#include "src/config/types.h"

namespace qel::config {

struct Cli;
struct FileConfig;

namespace outlet {

// Nothing when neither root is set.
qel_error::Result<std::optional<OutletConfig>> resolve(const Cli& cli, const FileConfig& file,
                                                       const SocketAddress& grpc_listen);

// `text` without Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace outlet
}  // namespace qel::config
