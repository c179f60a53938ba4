/*
 * Rejects mount and read-CRC settings that contradict each other in a merged Config; each check
 * returns its first failure.
 */
#include "src/config/cross.h"

#include "src/config/config.h"
#include "src/config/path_text.h"

namespace qel::config::cross {

qel_error::Status validate_mounts(const Config& c) {
  if (c.dfs_mount && !c.dfs) return invalid("dfs_mount requires fs=dfs or fs=all");
  if (c.dfs_mount && c.ownerfs_mount && path_text::same_path(*c.dfs_mount, *c.ownerfs_mount)) {
    return invalid("ownerfs_mount and dfs_mount must be different paths");
  }
  return {};
}

qel_error::Status validate_read_crc(const Config& c) {
  // Both passes with any backend; the other modes need native DFS over Grpc.
  if (c.dfs_read_crc_mode == DfsReadCrcMode::Both) return {};
  if (!c.dfs || c.dfs_external_backend || c.data_mode != DataMode::Grpc) {
    return invalid("dfs_read_crc_mode requires native DFS grpc");
  }
  return {};
}

}  // namespace qel::config::cross
