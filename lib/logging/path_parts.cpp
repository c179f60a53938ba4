/*
 * Finds the last component of a path and the directory before it without asking the file system;
 * both functions drop trailing slashes first, so they agree on which component is last.
 */
#include "lib/logging/path_parts.h"

namespace qel_logging::detail {

namespace {
std::string_view trim_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}
}  // namespace

std::optional<std::string> file_name(std::string_view path) {
  std::string_view p = trim_trailing_slashes(path);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::string parent_dir(std::string_view path) {
  std::string_view p = trim_trailing_slashes(path);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view dir = p.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // For "/a.log" nothing is left before the slash, which means the root; "a.log" has already
  // returned an empty string above.
  if (dir.empty()) return "/";
  return std::string(dir);
}

}  // namespace qel_logging::detail
