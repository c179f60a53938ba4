/*
 * Checks that the OwnerFs settings of a merged Config fit together and suit the node's role. The
 * checks run from the outside in: the mount, the file system choice, the experimental switch, then
 * the egress root and workspace name, which are looked at only when that switch is on.
 */
#include "src/config/ownerfs.h"

#include "src/config/config.h"
#include "src/config/path_text.h"

namespace qel::config::ownerfs {

qel_error::Status validate_ownerfs_workspace_name(std::string_view name) {
  // The name must be a single path component, so "a/b" and ".." both fail.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return invalid("ownerfs_workspace_bind.workspace must be one first-level workspace name");
  }
  return {};
}

qel_error::Status validate(const Config& c, Role role) {
  constexpr const char* kNeedsMount =
      "experimental_ownerfs_workspace_bind requires Node OwnerFs with a mount";
  if (!c.ownerfs_mount) {
    if (c.experimental_ownerfs_workspace_bind) return invalid(kNeedsMount);
    return {};
  }
  if (!c.ownerfs) return invalid("ownerfs_mount requires fs=ownerfs or fs=all");
  if (!c.experimental_ownerfs_workspace_bind) return {};
  if (role != Role::Node) return invalid(kNeedsMount);
  if (!c.ownerfs_workspace_egress_root) {
    return invalid("experimental_ownerfs_workspace_bind requires ownerfs_workspace_egress_root");
  }
  const std::string& egress = *c.ownerfs_workspace_egress_root;
  // Parent traversal has to be ruled out before the comparison below, which goes by text:
  // "/srv/x/../data" would not count as inside "/srv/data".
  if (!path_text::is_absolute(egress) || path_text::has_parent_traversal(egress)) {
    return invalid(
        "ownerfs_workspace_egress_root must be absolute and contain no parent traversal");
  }
  if (path_text::inside(egress, *c.ownerfs_mount) || path_text::inside(egress, c.data_dir)) {
    return invalid(
        "ownerfs_workspace_egress_root must be outside OwnerFs mount and data directories");
  }
  if (c.ownerfs_workspace_bind) {
    QEL_CHECK(validate_ownerfs_workspace_name(c.ownerfs_workspace_bind->workspace));
  }
  return {};
}

}  // namespace qel::config::ownerfs
