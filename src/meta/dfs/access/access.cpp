/*
 * Checks names, permission bits and ownership for namespace operations, reads inodes and directory
 * entries through a view, and adds the parent's update to a transaction. The permission checks
 * compare the caller's uid and groups with the inode's stored mode and ids, and several of them
 * rely on class_bits() to pick the class that applies. The readers pass store failures up
 * unchanged, while each decides for itself what an absent record means. Nothing is kept between
 * calls.
 */
#include "src/meta/dfs/access/access.h"

#include <algorithm>
#include <set>
#include <string>

#include "src/meta/dfs/api/errors.h"

namespace qel::meta::dfs::access {

namespace {

namespace kind = store::state::read::kind;
using store::model::MetaEntity;

constexpr std::uint32_t kSticky = 01000;
// Bits within one permission class, as class_bits() returns them, so 6 means read and write.
// kSticky is tested against the whole mode instead.
constexpr std::uint32_t kRead = 4;
constexpr std::uint32_t kWrite = 2;
constexpr std::uint32_t kSearch = 1;

constexpr std::string_view kUserPrefix = "user.";

}  // namespace

qel_error::Status validate_name(const Bytes& name) {
  // A name of 255 bytes passes and one of 256 fails. Length is tested first, so an overlong name
  // that also contains '/' is reported as too long.
  if (name.size() > 255) {
    return std::unexpected(name_too_long("DFS name exceeds the supported component length"));
  }
  // Only the exact names "." and ".." are special; "..." and ".a" are accepted.
  const bool dot = name.size() == 1 && name[0] == '.';
  const bool dotdot = name.size() == 2 && name[0] == '.' && name[1] == '.';
  if (name.empty() || dot || dotdot || std::find(name.begin(), name.end(), '/') != name.end()) {
    return std::unexpected(invalid("DFS name must be one non-empty path component"));
  }
  return {};
}

qel_error::Status validate_symlink_target(const Bytes& target) {
  if (target.empty()) return std::unexpected(invalid("DFS symlink target must not be empty"));
  // A target of exactly 4096 bytes passes. Its content is not examined, so '/' and ".." are
  // allowed here.
  if (target.size() > 4096) {
    return std::unexpected(name_too_long("DFS symlink target exceeds supported length"));
  }
  return {};
}

qel_error::Result<Bytes> xattr_key(const Bytes& name) {
  // An empty name gets the same error code as one above 255 bytes.
  if (name.empty() || name.size() > 255) {
    return std::unexpected(name_too_long("DFS xattr name length is unsupported"));
  }
  // The size test must come first, or std::equal would read past the end of a name shorter than
  // the prefix. The returned key keeps its prefix.
  if (name.size() < kUserPrefix.size() ||
      !std::equal(kUserPrefix.begin(), kUserPrefix.end(), name.begin())) {
    return std::unexpected(
        Error::coded(code::IO_NOT_SUPPORTED, "DFS currently supports only user.* xattrs"));
  }
  return name;
}

bool caller_in_group(const CallerContext& caller, std::uint32_t gid) {
  return caller.gid == gid ||
         std::find(caller.supplementary_gids.begin(), caller.supplementary_gids.end(), gid) !=
             caller.supplementary_gids.end();
}

std::uint32_t class_bits(const CallerContext& caller, const InodeRecord& inode) {
  const std::uint32_t mode = inode.attributes.mode;
  // The first matching class decides alone, even when a later one grants more. With mode 0047 the
  // owner gets 0, a group member 4 and anyone else 7.
  if (caller.uid == inode.attributes.uid) return (mode >> 6) & 7;
  if (caller_in_group(caller, inode.attributes.gid)) return (mode >> 3) & 7;
  return mode & 7;
}

qel_error::Status ensure_directory_create_access(const CallerContext& caller,
                                                 const InodeRecord& parent) {
  if (caller.uid == 0) return {};
  const std::uint32_t bits = class_bits(caller, parent);
  // Both bits are required: 3 and 7 pass, while 2 (write only) and 6 (read and write) are refused.
  if ((bits & (kWrite | kSearch)) != (kWrite | kSearch)) {
    return std::unexpected(
        permission_denied("DFS namespace mutation requires parent write and search permission"));
  }
  return {};
}

qel_error::Status ensure_sticky_parent_allows(const CallerContext& caller,
                                              const InodeRecord* parent,
                                              const InodeRecord& victim) {
  // Without a parent, or with the sticky bit clear, this check adds no restriction. It does not
  // look at write permission, which ensure_directory_create_access() covers.
  if (parent == nullptr || (parent->attributes.mode & kSticky) == 0) return {};
  if (caller.uid == 0 || caller.uid == parent->attributes.uid ||
      caller.uid == victim.attributes.uid) {
    return {};
  }
  return std::unexpected(
      permission_denied("DFS sticky directory mutation requires directory owner, victim owner, "
                        "or privileged caller context"));
}

qel_error::Status ensure_xattr_permission(const CallerContext& caller, const InodeRecord& inode,
                                          bool write) {
  // This comes before the uid 0 shortcut, so even root is refused on other kinds: a write is not
  // permitted and a read reports no data.
  if (!inode.kind.is_file() && !inode.kind.is_directory()) {
    if (write) {
      return std::unexpected(operation_not_permitted(
          "DFS user xattrs can be written only on regular files and directories"));
    }
    return std::unexpected(no_data("DFS user xattrs are not available on this inode kind"));
  }
  // The sticky bit limits writes to the directory's owner and uid 0, so the open write bits of a
  // mode such as 01777 do not help other callers.
  if (write && inode.kind.is_directory() && (inode.attributes.mode & kSticky) != 0 &&
      caller.uid != 0 && caller.uid != inode.attributes.uid) {
    return std::unexpected(operation_not_permitted(
        "DFS sticky directory xattr writes require owner or privileged caller context"));
  }
  if (caller.uid == 0) return {};
  if ((class_bits(caller, inode) & (write ? kWrite : kRead)) == 0) {
    return std::unexpected(
        permission_denied("DFS caller lacks inode permission bits for metadata operation"));
  }
  return {};
}

qel_error::Status validate_attr_update_permission(const CallerContext& caller,
                                                  const InodeRecord& inode,
                                                  const InodeAttributeUpdate& update) {
  const bool privileged = caller.uid == 0;
  const bool owner = caller.uid == inode.attributes.uid;
  // Each requested attribute is checked separately and the first refusal ends the call. An owner
  // may name the uid the inode already has; any other uid needs uid 0.
  if (update.uid && !privileged && !(owner && *update.uid == inode.attributes.uid)) {
    return std::unexpected(operation_not_permitted("DFS chown requires privileged caller context"));
  }
  // An owner may keep the current group or choose one they belong to. With gid 100 and
  // supplementary group 200, changing an inode of group 100 to 200 passes, but 300 is refused.
  if (update.gid && !privileged &&
      !(owner && (*update.gid == inode.attributes.gid || caller_in_group(caller, *update.gid)))) {
    return std::unexpected(operation_not_permitted(
        "DFS chgrp requires owner with target group membership or privileged caller context"));
  }
  if (update.mode && !privileged && !owner) {
    return std::unexpected(
        operation_not_permitted("DFS chmod requires owner or privileged caller context"));
  }
  // Other callers cannot choose a time. They may only ask for the current one, and then need write
  // permission.
  if ((update.atime_unix_ms || update.mtime_unix_ms) && !privileged && !owner) {
    if (!update.timestamps_now) {
      return std::unexpected(operation_not_permitted(
          "DFS explicit timestamps require owner or privileged caller context"));
    }
    // Owners never get here, so only the group or other write bit can apply. With mode 0602 a
    // group member is refused although others may write.
    const std::uint32_t bit =
        caller_in_group(caller, inode.attributes.gid) ? std::uint32_t{020} : std::uint32_t{002};
    if ((inode.attributes.mode & bit) == 0) {
      return std::unexpected(
          permission_denied("DFS caller lacks inode permission bits for metadata operation"));
    }
  }
  return {};
}

qel_error::Result<InodeRecord> inode_from_view(const MetaReadView& view,
                                               std::string_view namespace_id,
                                               std::string_view inode_id) {
  auto snap = view.read(kind::DfsInode{std::string(inode_id)});
  if (!snap) return std::unexpected(std::move(snap).error());
  if (snap->entity) {
    const auto* inode = snap->entity->as<InodeRecord>();
    // A record of another type or namespace is reported as not found, just like a missing one.
    // This also holds for the root id, whose implicit form is used only when no record is stored.
    if (inode != nullptr && inode->namespace_id.view() == namespace_id) return *inode;
    return std::unexpected(inode_not_found());
  }
  if (inode_id == kRootInodeId) return implicit_root(namespace_id);
  return std::unexpected(inode_not_found());
}

qel_error::Result<std::optional<qel::dfs::Dentry>> dentry_from_view(
    const MetaReadView& view, const qel::dfs::DentryKey& key) {
  auto snap = view.read(kind::DfsDentry{key});
  if (!snap) return std::unexpected(std::move(snap).error());
  if (snap->entity) {
    if (const auto* d = snap->entity->as<qel::dfs::Dentry>()) return *d;
  }
  // An absent entry is a success holding an empty optional, so callers must test the result first
  // and the optional second.
  return std::optional<qel::dfs::Dentry>{};
}

qel_error::Result<std::vector<qel::dfs::Dentry>> directory_entries_from_view(
    const MetaReadView& view, std::string_view namespace_id, std::string_view parent_inode_id) {
  auto snap =
      view.read(kind::DfsDirectory{std::string(namespace_id), std::string(parent_inode_id)});
  if (!snap) return std::unexpected(std::move(snap).error());
  std::vector<qel::dfs::Dentry> out;
  out.reserve(snap->entities.size());
  for (auto& e : snap->entities) {
    // Entities of another type are skipped; the rest keep the view's order.
    if (const auto* d = e.as<qel::dfs::Dentry>()) out.push_back(*d);
  }
  return out;
}

qel_error::Result<bool> directory_is_descendant_or_same(const MetaReadView& view,
                                                        std::string_view namespace_id,
                                                        std::string_view ancestor,
                                                        std::string_view start) {
  if (start == ancestor) return true;
  std::set<std::string, std::less<>> visited;
  std::string current(start);
  while (true) {
    // A failed insert means this id was already visited, so the parent links form a loop. Without
    // this test the walk would never end.
    if (!visited.insert(current).second) return true;
    if (current == kRootInodeId) return false;
    auto snap = view.read(kind::DfsDentryOfChild{std::string(namespace_id), current});
    if (!snap) return std::unexpected(std::move(snap).error());
    const qel::dfs::Dentry* d = snap->entity ? snap->entity->as<qel::dfs::Dentry>() : nullptr;
    // No entry names this inode, so the walk cannot climb further and the ancestor was not met.
    if (d == nullptr) return false;
    const std::string& parent = d->key.parent_inode_id.str();
    // Must precede the root test, or a root ancestor would yield false. For /a/b/c, start c and
    // ancestor a, the walk steps from c to b, finds parent a and returns true; with start a and
    // ancestor c it reaches the root and returns false.
    if (parent == ancestor) return true;
    if (parent == kRootInodeId) return false;
    current = parent;
  }
}

std::uint32_t add_nlink(std::uint32_t nlink, std::int64_t delta) {
  // The sum is taken in signed 64 bits so that it cannot wrap before clamping: 0 with -1 gives 0,
  // and UINT32_MAX with +1 stays at UINT32_MAX.
  const std::int64_t v = static_cast<std::int64_t>(nlink) + delta;
  if (v < 0) return 0;
  if (v > static_cast<std::int64_t>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<std::uint32_t>(v);
}

void push_parent_namespace_change(store::txn::MetaTxn& txn, const InodeRecord* parent,
                                  std::int32_t nlink_delta, std::uint64_t now_unix_ms) {
  if (parent == nullptr) return;
  // Takes the parent as it was read, not the updated copy below. If another transaction has
  // changed the record since, the condition no longer matches and that change is not overwritten.
  txn.conditions.push_back(store::txn::cond::EntityEquals{MetaEntity(*parent)});
  InodeRecord next = *parent;
  next.attributes.mtime_unix_ms = now_unix_ms;
  next.attributes.ctime_unix_ms = now_unix_ms;
  next.attributes.nlink = add_nlink(next.attributes.nlink, nlink_delta);
  next.revision = next_revision(next.revision);
  txn.mutations.push_back(store::txn::mutation::Put{MetaEntity(std::move(next))});
}

bool create_parent_retry_drift_only(const InodeRecord& before, const InodeRecord& now) {
  const auto& a = before.attributes;
  const auto& b = now.attributes;
  // Accepts just the drift that push_parent_namespace_change() causes with a link delta of 0: a
  // higher revision and times that did not go back. Revision 7 becoming 9 with later times passes;
  // an unchanged revision, an earlier time or a different link count gives false.
  return before.namespace_id == now.namespace_id && before.inode_id == now.inode_id &&
         before.kind.is_directory() && now.kind.is_directory() &&
         before.head_version_id == now.head_version_id &&
         before.symlink_target == now.symlink_target && before.xattrs == now.xattrs &&
         a.mode == b.mode && a.uid == b.uid && a.gid == b.gid && a.nlink == b.nlink &&
         a.atime_unix_ms == b.atime_unix_ms && now.revision > before.revision &&
         b.mtime_unix_ms >= a.mtime_unix_ms && b.ctime_unix_ms >= a.ctime_unix_ms;
}

}  // namespace qel::meta::dfs::access
