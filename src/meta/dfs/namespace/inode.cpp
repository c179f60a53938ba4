// Lookup and listing, link reads, attribute and extended-attribute changes
// and the lazy-source binding of one inode.

#include "src/dfs/gc_records.h"
#include "src/meta/dfs/access/access.h"
#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/context/txn_build.h"
#include "src/meta/dfs/namespace/namespace.h"
#include "src/meta/dfs/replay/replay.h"

namespace qel::meta::dfs {

namespace kind = store::state::read::kind;
using namespace context;
using qel::dfs::DentryKey;

namespace {

// The attribute name as bytes, so that it compares directly with the keys of an inode's attribute
// map, both when a change is refused and when a binding is looked up.
const Bytes kLazyName = qel::dfs::to_bytes(qel::dfs::lazy_source::kLazyXattrName);

// Owned bytes of all names and values of an inode's extended attributes.
std::size_t xattr_total(const qel::dfs::XattrMap& xattrs) {
  // Map overhead is not counted. A 6-byte name with a 10-byte value adds 16.
  std::size_t total = 0;
  for (const auto& [name, value] : xattrs) total += name.size() + value.size();
  return total;
}

// Keeps every inode record within one reply message.
qel_error::Status check_xattr_total(const qel::dfs::XattrMap& xattrs) {
  // Callers pass the map as it would be stored after the change, so a replaced value counts with
  // its new size alone. A total equal to the limit still passes.
  if (xattr_total(xattrs) > kMaxXattrTotal) {
    return std::unexpected(no_space("DFS inode xattrs exceed the supported total size"));
  }
  return {};
}

// The stored key of a name that set and remove may change: the lazy
// source attribute is written only by binding.
qel_error::Result<Bytes> changeable_xattr_key(const Bytes& name) {
  // The comparison uses the key that xattr_key returns, not the raw name, so a name that maps to
  // the reserved key is refused too.
  Bytes key = QEL_TRY(access::xattr_key(name));
  if (key == kLazyName) {
    return std::unexpected(operation_not_permitted("lazy source attribute is reserved"));
  }
  return key;
}

}  // namespace

// Resolves one name in two steps: the directory entry by namespace, parent and name, then the
// inode that the entry points to. A missing name is an empty optional and not an error, while a
// failed read of either record is returned as an error.
Task<std::optional<InodeRecord>> namespace_ops::NamespaceOps::lookup(std::string namespace_id,
                                                                     std::string parent_inode_id,
                                                                     Bytes name) {
  QEL_CO_CHECK(require_id(namespace_id, "namespace_id"));
  QEL_CO_CHECK(require_id(parent_inode_id, "parent_inode_id"));
  QEL_CO_CHECK(access::validate_name(name));
  store::MetaRead query = kind::DfsDentry{DentryKey{
      qel::dfs::NamespaceId(namespace_id), qel::dfs::InodeId(parent_inode_id), std::move(name)}};
  QEL_CO_TRY(auto snap, co_await ctx_.store().read(std::move(query)));
  // No entity and an entity of another type both end up as null here and count as a missing name.
  const qel::dfs::Dentry* entry = snap.entity ? snap.entity->as<qel::dfs::Dentry>() : nullptr;
  if (entry == nullptr) co_return std::optional<InodeRecord>{};
  QEL_CO_TRY(auto child, co_await ctx_.get_inode(entry->inode_id.str()));
  co_return std::optional<InodeRecord>(std::move(child));
}

// Lists the names that follow `after_name`, which is itself left out, so a caller continues by
// passing the last name it received. The name need not exist any more: after "aa" the listing goes
// on with "ab".
Task<DirPage> namespace_ops::NamespaceOps::read_dir_page(std::string namespace_id,
                                                         std::string parent_inode_id,
                                                         Bytes after_name, std::uint32_t limit) {
  QEL_CO_CHECK(require_id(namespace_id, "namespace_id"));
  QEL_CO_CHECK(require_id(parent_inode_id, "parent_inode_id"));
  // A limit of 0 asks for the largest page and larger limits are cut to it, so the reply stays
  // bounded whatever the caller sends.
  const std::uint32_t page = (limit == 0 || limit >= kMaxReadDirPage) ? kMaxReadDirPage : limit;
  // The directory, the page of entries and the child inodes are read through this one view, unlike
  // the separate reads in lookup.
  QEL_CO_TRY(auto view, co_await ctx_.store().read_view());
  QEL_CO_TRY(InodeRecord dir, access::inode_from_view(view, namespace_id, parent_inode_id));
  if (!dir.kind.is_directory()) {
    co_return std::unexpected(not_directory("DFS readdir target is not a directory"));
  }
  // One entry more than the page is requested, just to learn whether the listing goes on. The sum
  // is made in 64 bits.
  store::MetaRead query = kind::DfsDirectoryPage{namespace_id, parent_inode_id,
                                                 std::move(after_name), std::uint64_t{page} + 1};
  QEL_CO_TRY(auto snap, view.read(std::move(query)));
  DirPage out;
  // With a page of 2 and five names the query yields 3 entries, so eof is false and two are
  // returned. With a page of 3 and exactly three names left it yields 3 of the 4 requested, so eof
  // is true.
  out.eof = snap.entities.size() <= page;
  const std::size_t n = std::min<std::size_t>(snap.entities.size(), page);
  out.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto* entry = snap.entities[i].as<qel::dfs::Dentry>();
    if (entry == nullptr) continue;
    // The entry holds the child's id but the reply also needs its kind, hence one inode read per
    // entry. A child that cannot be read fails the whole page.
    QEL_CO_TRY(InodeRecord child,
               access::inode_from_view(view, namespace_id, entry->inode_id.view()));
    out.entries.push_back(
        qel::dfs::DirEntryRecord{entry->key.name, entry->inode_id, std::move(child.kind)});
  }
  co_return out;
}

// Returns the raw target bytes without resolving them. The inode has to belong to the given
// namespace view and be a symlink.
Task<Bytes> namespace_ops::NamespaceOps::read_link(std::string namespace_id, std::string inode_id) {
  QEL_CO_CHECK(require_id(namespace_id, "namespace_id"));
  QEL_CO_CHECK(require_id(inode_id, "inode_id"));
  QEL_CO_TRY(auto view, co_await ctx_.store().read_view());
  QEL_CO_TRY(InodeRecord inode, access::inode_from_view(view, namespace_id, inode_id));
  if (!inode.kind.is_symlink()) {
    co_return std::unexpected(invalid("DFS readlink target is not a symlink"));
  }
  // The target is optional in the record because other kinds have none. A symlink without one is
  // reported as an error instead of being answered with empty bytes.
  if (!inode.symlink_target) {
    co_return std::unexpected(invalid("DFS symlink inode is missing target metadata"));
  }
  co_return std::move(*inode.symlink_target);
}

// Builds the changed record from the stored one and commits it on the condition that the stored
// one is still the same. Fields that the update leaves unset keep their values, except for ctime
// and, on an owner change, the set-ID bits.
Task<InodeRecord> namespace_ops::NamespaceOps::set_inode_attributes(
    std::string caller_id, std::string operation_id, CallerContext caller, std::string inode_id,
    std::uint64_t expected_inode_revision, InodeAttributeUpdate update) {
  QEL_CO_CHECK(require_id(caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(operation_id, "operation_id"));
  QEL_CO_CHECK(require_id(inode_id, "inode_id"));
  // This has to come before the revision check. A retry whose first attempt committed would find
  // the revision already raised and be told of a conflict instead of getting its saved result.
  QEL_CO_TRY(auto saved, co_await ctx_.replayed_inode(caller_id, operation_id,
                                                      StoreOperation::DfsSetInodeAttributes));
  if (saved) co_return std::move(*saved);
  QEL_CO_TRY(InodeRecord inode, co_await ctx_.get_inode(inode_id));
  // Catches a caller that decided on an outdated record. A change that lands between this read and
  // the commit is caught by the equality condition of the commit.
  if (inode.revision != expected_inode_revision) {
    co_return std::unexpected(conflict("DFS inode revision changed before setattr"));
  }
  // Permission is judged on the stored owner and mode, before any field of the update is applied.
  QEL_CO_CHECK(access::validate_attr_update_permission(caller, inode, update));
  const std::uint64_t now = ctx_.now_unix_ms();
  InodeRecord next = inode;
  auto& a = next.attributes;
  if (update.mode) a.mode = *update.mode;
  // Runs after the mode is applied, so set-ID bits requested in the same update go as well: 06755
  // becomes 0755. Restating the current owner also clears them, and directories keep theirs.
  if ((update.uid || update.gid) && !inode.kind.is_directory()) a.mode &= ~std::uint32_t{06000};
  if (update.uid) a.uid = *update.uid;
  if (update.gid) a.gid = *update.gid;
  // With timestamps_now the supplied value serves merely as a marker that this time is to change,
  // and the server's clock gives the value. A time that is absent from the update stays as it was.
  if (update.atime_unix_ms) a.atime_unix_ms = update.timestamps_now ? now : *update.atime_unix_ms;
  if (update.mtime_unix_ms) a.mtime_unix_ms = update.timestamps_now ? now : *update.mtime_unix_ms;
  // The server sets ctime itself; a ctime in the update is not used.
  a.ctime_unix_ms = now;
  next.revision = access::next_revision(inode.revision);
  co_return co_await commit_inode_metadata_mutation(std::move(inode), std::move(next),
                                                    std::move(caller_id), std::move(operation_id),
                                                    StoreOperation::DfsSetInodeAttributes);
}

// Uses xattr_key and not changeable_xattr_key, so the reserved lazy source attribute can be read
// although it cannot be set or removed here.
Task<Bytes> namespace_ops::NamespaceOps::get_xattr(CallerContext caller, std::string inode_id,
                                                   Bytes name) {
  QEL_CO_TRY(Bytes key, access::xattr_key(name));
  QEL_CO_TRY(InodeRecord inode, co_await ctx_.get_inode(std::move(inode_id)));
  // Checked before the lookup, so a caller without access gets a permission error whether or not
  // the attribute exists. The last argument is false for reads and true in the calls that change
  // attributes.
  QEL_CO_CHECK(access::ensure_xattr_permission(caller, inode, false));
  auto it = inode.xattrs.find(key);
  if (it == inode.xattrs.end()) co_return std::unexpected(no_data("DFS xattr does not exist"));
  co_return std::move(it->second);
}

Task<std::vector<Bytes>> namespace_ops::NamespaceOps::list_xattr(CallerContext caller,
                                                                 std::string inode_id) {
  QEL_CO_TRY(InodeRecord inode, co_await ctx_.get_inode(std::move(inode_id)));
  // Uid 0 passes; others need the read bit (4) in the one permission class that applies to them.
  // The names returned include the lazy source attribute once it is bound.
  if (caller.uid != 0 && (access::class_bits(caller, inode) & 4) == 0) {
    co_return std::unexpected(
        permission_denied("DFS caller lacks inode permission bits for metadata operation"));
  }
  std::vector<Bytes> names;
  names.reserve(inode.xattrs.size());
  for (const auto& entry : inode.xattrs) names.push_back(entry.first);
  co_return names;
}

// Adds or replaces one attribute. Checks that need just the request come first, then the replay of
// a saved result, then the checks against the stored inode.
Task<InodeRecord> namespace_ops::NamespaceOps::set_xattr(
    std::string caller_id, std::string operation_id, CallerContext caller, std::string inode_id,
    std::uint64_t expected_inode_revision, Bytes name, Bytes value, SetXattrMode mode) {
  QEL_CO_CHECK(require_id(caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(operation_id, "operation_id"));
  QEL_CO_CHECK(require_id(inode_id, "inode_id"));
  // The reserved name and the value size are refused before any store access, so the answer is the
  // same for an inode that does not exist.
  QEL_CO_TRY(Bytes key, changeable_xattr_key(name));
  if (value.size() > kMaxXattrValue) {
    co_return std::unexpected(no_space("DFS xattr value exceeds the supported size"));
  }
  QEL_CO_TRY(auto saved,
             co_await ctx_.replayed_inode(caller_id, operation_id, StoreOperation::DfsSetXattr));
  if (saved) co_return std::move(*saved);
  QEL_CO_TRY(InodeRecord inode, co_await ctx_.get_inode(inode_id));
  if (inode.revision != expected_inode_revision) {
    co_return std::unexpected(conflict("DFS inode revision changed before setxattr"));
  }
  QEL_CO_CHECK(access::ensure_xattr_permission(caller, inode, true));
  // Set accepts both cases; the other two modes each refuse one of them.
  const bool present = inode.xattrs.contains(key);
  if (present && mode == SetXattrMode::CreateOnly) {
    co_return std::unexpected(already_exists("DFS xattr already exists"));
  }
  if (!present && mode == SetXattrMode::ReplaceOnly) {
    co_return std::unexpected(no_data("DFS xattr does not exist"));
  }
  InodeRecord next = inode;
  next.xattrs[std::move(key)] = std::move(value);
  // Measured after the change, so overwriting a 500-byte value with 100 bytes lowers the total by
  // 400 and can succeed on an inode that is nearly full.
  QEL_CO_CHECK(check_xattr_total(next.xattrs));
  next.revision = access::next_revision(inode.revision);
  co_return co_await commit_inode_metadata_mutation(std::move(inode), std::move(next),
                                                    std::move(caller_id), std::move(operation_id),
                                                    StoreOperation::DfsSetXattr);
}

// Follows the same order as set_xattr but needs no size check, since removal can just shrink the
// record. Without the replay step, a retry after a successful removal would fail on the revision
// it raised itself.
Task<InodeRecord> namespace_ops::NamespaceOps::remove_xattr(
    std::string caller_id, std::string operation_id, CallerContext caller, std::string inode_id,
    std::uint64_t expected_inode_revision, Bytes name) {
  QEL_CO_CHECK(require_id(caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(operation_id, "operation_id"));
  QEL_CO_CHECK(require_id(inode_id, "inode_id"));
  QEL_CO_TRY(Bytes key, changeable_xattr_key(name));
  QEL_CO_TRY(auto saved,
             co_await ctx_.replayed_inode(caller_id, operation_id, StoreOperation::DfsRemoveXattr));
  if (saved) co_return std::move(*saved);
  QEL_CO_TRY(InodeRecord inode, co_await ctx_.get_inode(inode_id));
  if (inode.revision != expected_inode_revision) {
    co_return std::unexpected(conflict("DFS inode revision changed before removexattr"));
  }
  QEL_CO_CHECK(access::ensure_xattr_permission(caller, inode, true));
  if (!inode.xattrs.contains(key)) co_return std::unexpected(no_data("DFS xattr does not exist"));
  InodeRecord next = inode;
  next.xattrs.erase(key);
  next.revision = access::next_revision(inode.revision);
  co_return co_await commit_inode_metadata_mutation(std::move(inode), std::move(next),
                                                    std::move(caller_id), std::move(operation_id),
                                                    StoreOperation::DfsRemoveXattr);
}

// Attaches the source description to an inode as its reserved attribute. The file's state and the
// caller's write lease are checked first, then the transaction repeats the inode, lease and
// session as conditions, so a change after these reads makes the commit fail.
Task<InodeRecord> namespace_ops::NamespaceOps::bind_lazy_source(
    qel::dfs::lazy_source::BindLazySourceRequest req) {
  QEL_CO_TRY(const Digest digest, replay::namespace_request_digest(req));
  QEL_CO_CHECK(require_id(req.caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(req.caller_session_id, "caller_session_id"));
  QEL_CO_CHECK(require_id(req.operation_id.view(), "operation_id"));
  QEL_CO_CHECK(req.source.validate());
  // Here the digest takes part in the replay, so reusing an operation id with other content is
  // refused. The attribute calls above match on caller, operation id and operation alone.
  QEL_CO_TRY(auto saved,
             co_await ctx_.replayed_namespace_inode(req.caller_id, req.operation_id.str(), digest,
                                                    StoreOperation::DfsBindLazySource));
  if (saved) co_return std::move(*saved);
  const std::string json = req.source.serialize();
  const Bytes value = qel::dfs::to_bytes(json);
  QEL_CO_TRY(InodeRecord inode, co_await ctx_.get_inode(req.inode_id.str()));
  // Comes before the revision and lease checks, so repeating an identical binding under a new
  // operation id succeeds even with an outdated revision. This path commits nothing and raises no
  // revision.
  if (auto it = inode.xattrs.find(kLazyName); it != inode.xattrs.end()) {
    if (it->second == value) co_return inode;
    co_return std::unexpected(conflict("lazy source is immutable"));
  }
  // The mask 0222 covers the write bits of owner, group and others: 0444 passes, 0644 leaves 0200
  // and is refused.
  if (!inode.kind.is_file() || inode.revision != req.expected_inode_revision ||
      (inode.attributes.mode & 0222) != 0 || inode.attributes.nlink != 1) {
    co_return std::unexpected(conflict("lazy source requires a prepared read-only inode"));
  }
  // Without a committed version the file has no length of its own, so just a declared length of 0
  // agrees with it.
  if (!inode.head_version_id) {
    if (req.source.length != 0) {
      co_return std::unexpected(conflict("lazy source requires committed length"));
    }
  } else {
    QEL_CO_TRY(auto committed, co_await ctx_.get_shared_file_version(inode.head_version_id->str()));
    const auto* fv = &committed.version;
    const auto* cell = &committed.layout;
    // The committed version has to belong to this inode and have the declared length, and its
    // layout may hold no inline extents.
    if (!(fv->inode_id == inode.inode_id) || (*cell)->file_length != req.source.length ||
        !(*cell)->inline_extents.empty()) {
      co_return std::unexpected(
          conflict("lazy source requires an empty committed layout of the declared length"));
    }
  }
  store::MetaRead lease_query = kind::DfsWriteLease{inode.inode_id.str()};
  QEL_CO_TRY(auto lease_snap, co_await ctx_.store().read(std::move(lease_query)));
  const auto* lease = lease_snap.entity ? lease_snap.entity->as<WriteLease>() : nullptr;
  // The lease must name both the node and the session of the caller. Its expiry is exclusive: a
  // lease that expires at exactly the current millisecond is refused.
  if (lease == nullptr || lease->owner_node_id != req.caller_id ||
      lease->owner_session_id != req.caller_session_id ||
      !(ctx_.now_unix_ms() < lease->expires_at_unix_ms)) {
    co_return std::unexpected(conflict("lazy source binding requires the current write owner"));
  }
  InodeRecord next = inode;
  next.xattrs[kLazyName] = value;
  QEL_CO_CHECK(check_xattr_total(next.xattrs));
  next.revision = access::next_revision(inode.revision);
  auto t = begin_txn(req.caller_id, req.operation_id.view(), StoreOperation::DfsBindLazySource);
  // Comparing the full lease record means that any change to the lease after the read above also
  // fails the commit. The session condition is tested at commit and not read beforehand.
  equals(t, MetaEntity(inode));
  equals(t, MetaEntity(*lease));
  t.conditions.push_back(
      store::txn::cond::NodeSessionCurrent{req.caller_id, req.caller_session_id});
  put(t, MetaEntity(next));
  // The digest is saved with the result, which is what lets a later retry be compared with this
  // request.
  record_outcome(t, replay::namespace_result(digest, inode_result(next)));
  auto committed = co_await ctx_.store().compare_and_commit(std::move(t));
  if (!committed) co_return std::unexpected(std::move(committed).error());
  QEL_CO_TRY(auto outcome, replay::validate_namespace_outcome(std::move(*committed), digest));
  co_return replay::inode_outcome(outcome, StoreOperation::DfsBindLazySource);
}

}  // namespace qel::meta::dfs
