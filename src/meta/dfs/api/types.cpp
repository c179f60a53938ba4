/*
 * Supplies the JSON form of the file creation request and builds a root directory record that
 * depends on nothing but the namespace id.
 */
#include "src/meta/dfs/api/types.h"

#include "src/dfs/codec_walk.h"

namespace qel::meta::dfs {

QEL_DFS_DEFINE_JSON_FORM(CreateFileRequest)

InodeRecord implicit_root(std::string_view namespace_id) {
  InodeRecord r;
  r.namespace_id = qel::dfs::NamespaceId(namespace_id);
  r.inode_id = qel::dfs::InodeId(kRootInodeId);
  r.kind = qel::dfs::InodeKind::Directory{};
  r.attributes.mode = 0755;
  r.attributes.nlink = 2;
  r.revision = 1;
  return r;
}

}  // namespace qel::meta::dfs
