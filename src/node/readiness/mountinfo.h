#pragma once
// Which FUSE mount is visible at a path, read from the kernel's mountinfo
// text, and the identity the node expects of its own mounts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::node::readiness {

// The expected identity of one of the node's FUSE mounts.
struct QelMountIdentity {
  std::string path;    // the mount point
  std::string source;  // "qel-ownerfs" or "qel-dfs"
  std::optional<std::string> startup_mount_id;
  std::optional<std::string> startup_capture_error;

  // From a live mount: its canonical path and the mount id read right after
  // mounting.
  static QelMountIdentity from_mounted(std::string canonical_path, std::uint64_t mount_id,
                                       std::string source);
};

struct MountinfoLine {
  std::string_view mount_id;
  std::string_view fstype;
  std::string_view source;
};

// The mount id, type and source of a line whose mount point (fifth field)
// equals `mount_point` byte for byte; none otherwise.
std::optional<MountinfoLine> parse_exact_mountinfo_line(std::string_view line,
                                                        std::string_view mount_point);

// The id of the mount visible at `mount_point` (the last line for it) when it
// is a FUSE mount with `expected_source`; none otherwise.
std::optional<std::string> current_visible_qel_mount_id_in_mountinfo(
    std::string_view mountinfo, std::string_view mount_point, std::string_view expected_source);

}  // namespace qel::node::readiness
