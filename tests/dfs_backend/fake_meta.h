#pragma once
// An in-process DfsMeta: a small namespace in memory (inodes, entries,
// xattrs) with knobs to inject conflicts, foreign records and scripted
// directory pages, and a log of the calls and operation ids it received.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/node/vfs/dfs/meta_port/meta_port.h"

namespace qel::node::vfs::dfs::testing {

namespace mp = meta_port;
using qel::dfs::Bytes;
using qel::dfs::InodeId;
using qel::dfs::InodeRecord;
using qel_error::Error;

template <class T>
using Result = qel_error::Result<T>;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class FakeMeta : public mp::DfsMeta {
 public:
  FakeMeta();

  // Knobs.
  std::string record_namespace = "default";    // the namespace of every record returned
  int rename_conflicts = 0;                    // renames refused with META_DFS_CONFLICT first
  std::deque<mp::ReadDirPage> scripted_pages;  // served before the real listing
  std::string lease_node = "node-a";
  std::string lease_session = "s1";

  // Observations.
  std::vector<std::string> calls;
  std::vector<std::string> operation_ids;
  std::vector<std::uint32_t> page_limits;
  std::optional<qel::dfs::InodeAttributes> last_attributes;
  std::optional<mp::SetInodeAttributesRequest> last_setattr;
  std::optional<mp::SetXattrRequest> last_setxattr;
  int count(std::string_view op) const;

  // Direct edits of the namespace (no call recorded).
  InodeId add(const InodeId& parent, std::string_view name, qel::dfs::InodeKind kind);
  InodeRecord inode(const InodeId& id) const;

  QEL_DFS_META_PORT_OPS(QEL_DFS_META_PORT_OVERRIDE)

 private:
  void note(std::string op, const qel::dfs::OperationId* id = nullptr);
  InodeRecord out(InodeRecord r) const;
  InodeId add_locked(const InodeId& parent, const Bytes& name, qel::dfs::InodeKind kind,
                     const qel::dfs::InodeAttributes& attrs);
  Result<InodeRecord> find(const InodeId& id) const;

  mutable std::mutex mu_;
  std::map<std::string, InodeRecord> inodes_;
  std::map<std::pair<std::string, Bytes>, std::string> dentries_;
  std::uint64_t next_id_ = 2;
};

}  // namespace qel::node::vfs::dfs::testing
