#pragma once
// The POSIX rules every namespace operation applies before it builds a
// transaction: acceptable names, link targets and extended-attribute names,
// who may change entries, attributes and extended attributes, the readers of
// a pinned view, and the parent change a namespace mutation commits with.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/dfs/api/types.h"
#include "src/meta/store/read_view/read_view.h"

namespace qel::meta::dfs::access {

using store::read_view::MetaReadView;

[[nodiscard]] qel_error::Status validate_name(const Bytes& name);
[[nodiscard]] qel_error::Status validate_symlink_target(const Bytes& target);
[[nodiscard]] qel_error::Result<Bytes> xattr_key(const Bytes& name);

[[nodiscard]] bool caller_in_group(const CallerContext& caller, std::uint32_t gid);
// The caller's permission bits (0..7) on an inode: owner, group or other class.
[[nodiscard]] std::uint32_t class_bits(const CallerContext& caller, const InodeRecord& inode);

[[nodiscard]] qel_error::Status ensure_directory_create_access(const CallerContext& caller,
                                                               const InodeRecord& parent);
[[nodiscard]] qel_error::Status ensure_sticky_parent_allows(const CallerContext& caller,
                                                            const InodeRecord* parent,
                                                            const InodeRecord& victim);
[[nodiscard]] qel_error::Status ensure_xattr_permission(const CallerContext& caller,
                                                        const InodeRecord& inode, bool write);
[[nodiscard]] qel_error::Status validate_attr_update_permission(const CallerContext& caller,
                                                                const InodeRecord& inode,
                                                                const InodeAttributeUpdate& update);

[[nodiscard]] qel_error::Result<InodeRecord> inode_from_view(const MetaReadView& view,
                                                             std::string_view namespace_id,
                                                             std::string_view inode_id);
[[nodiscard]] qel_error::Result<std::optional<qel::dfs::Dentry>> dentry_from_view(
    const MetaReadView& view, const qel::dfs::DentryKey& key);
[[nodiscard]] qel_error::Result<std::vector<qel::dfs::Dentry>> directory_entries_from_view(
    const MetaReadView& view, std::string_view namespace_id, std::string_view parent_inode_id);

// True when `start` is `ancestor` or lies below it (or the walk meets a
// cycle), following the entries that name each inode up to the root.
[[nodiscard]] qel_error::Result<bool> directory_is_descendant_or_same(const MetaReadView& view,
                                                                      std::string_view namespace_id,
                                                                      std::string_view ancestor,
                                                                      std::string_view start);

// Appends the condition that the parent is stored as read and the put of
// the parent with new times, link count and revision.
void push_parent_namespace_change(store::txn::MetaTxn& txn, const InodeRecord* parent,
                                  std::int32_t nlink_delta, std::uint64_t now_unix_ms);

[[nodiscard]] bool create_parent_retry_drift_only(const InodeRecord& before,
                                                  const InodeRecord& now);

// Saturating steps of revisions and link counts.
[[nodiscard]] inline std::uint64_t next_revision(std::uint64_t r) {
  return r == UINT64_MAX ? r : r + 1;
}
[[nodiscard]] std::uint32_t add_nlink(std::uint32_t nlink, std::int64_t delta);

}  // namespace qel::meta::dfs::access
