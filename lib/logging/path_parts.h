#pragma once
// Splitting a log path into its directory and file name by text alone.

#include <optional>
#include <string>
#include <string_view>

namespace qel_logging::detail {

// The last component, or none for an empty path, "/", "." or "..".
// Trailing slashes are ignored.
std::optional<std::string> file_name(std::string_view path);
// The directory that holds the last component: "" when the path has no
// parent part, "/" for a file at the root.
std::string parent_dir(std::string_view path);

}  // namespace qel_logging::detail
