/*
 * Answers metadata calls from two in-memory maps: dentries_ takes a (parent id, name) pair to an
 * inode id, and inodes_ takes that id to its record, so two names can share one record. A public
 * operation that touches the maps locks mu_ once, and the helpers add_locked, find and note rely
 * on that lock being held already. An operation that logs itself does so before any check, so
 * refused calls show up in the log as well. Records pass through out() on their way to the caller,
 * while the stored copies keep their own namespace.
 */
#include "tests/dfs_backend/fake_meta.h"

#include <algorithm>

namespace qel::node::vfs::dfs::testing {

namespace code = qel_error::code;
using qel::dfs::InodeKind;

namespace {

std::unexpected<Error> err(qel_error::ErrorCode c, std::string m) {
  return std::unexpected(Error::coded(c, std::move(m)));
}

}  // namespace

// The root has to exist under id "1" before any call, because nothing else creates it and mkdir
// refuses an unknown parent. next_id_ starts at 2, so generated ids never collide with it.
FakeMeta::FakeMeta() {
  InodeRecord root;
  root.namespace_id = qel::dfs::NamespaceId(std::string("default"));
  root.inode_id = InodeId(std::string("1"));
  root.kind = InodeKind::Directory{};
  root.attributes = {040755, 0, 0, 2, 0, 0, 0};
  root.revision = 1;
  inodes_["1"] = root;
}

// Compares whole names as they were passed to note(). A call to open_write is therefore counted
// under "resolve_write_authority", the method that does the logging.
int FakeMeta::count(std::string_view op) const {
  std::lock_guard g(mu_);
  return static_cast<int>(std::count(calls.begin(), calls.end(), op));
}

// Expects mu_ to be held. An id is stored only when the caller passes one, so operation_ids can be
// shorter than calls and the two must not be matched by index.
void FakeMeta::note(std::string op, const qel::dfs::OperationId* id) {
  calls.push_back(std::move(op));
  if (id != nullptr) operation_ids.push_back(id->str());
}

// Works on a by-value copy, so changing record_namespace makes later replies look foreign without
// altering what is stored.
InodeRecord FakeMeta::out(InodeRecord r) const {
  r.namespace_id = qel::dfs::NamespaceId(record_namespace);
  return r;
}

// Expects mu_ to be held; the mutex is not recursive, so locking here would deadlock create and
// mkdir. It does not look at the parent or at an existing entry of that name, which leaves those
// checks to the caller.
InodeId FakeMeta::add_locked(const InodeId& parent, const Bytes& name, InodeKind kind,
                             const qel::dfs::InodeAttributes& attrs) {
  InodeRecord r;
  r.namespace_id = qel::dfs::NamespaceId(std::string("default"));
  r.inode_id = InodeId(std::to_string(next_id_++));
  r.kind = std::move(kind);
  r.attributes = attrs;
  r.revision = 1;
  dentries_[{parent.str(), name}] = r.inode_id.str();
  inodes_[r.inode_id.str()] = r;
  return r.inode_id;
}

InodeId FakeMeta::add(const InodeId& parent, std::string_view name, InodeKind kind) {
  std::lock_guard g(mu_);
  return add_locked(parent, B(name), std::move(kind), {0100644, 0, 0, 1, 0, 0, 0});
}

// Returns the stored record as it is, without the record_namespace override. An unknown id throws
// std::out_of_range instead of giving an error result.
InodeRecord FakeMeta::inode(const InodeId& id) const {
  std::lock_guard g(mu_);
  return inodes_.at(id.str());
}

// Expects mu_ to be held. The result is a copy, so methods that modify a record use this only as
// an existence check and then take a reference from inodes_.
Result<InodeRecord> FakeMeta::find(const InodeId& id) const {
  auto it = inodes_.find(id.str());
  if (it == inodes_.end()) return err(code::IO_NOT_FOUND, "DFS inode not found");
  return it->second;
}

Result<std::optional<InodeRecord>> FakeMeta::lookup(const InodeId& parent, const Bytes& name) {
  std::lock_guard g(mu_);
  note("lookup");
  auto it = dentries_.find({parent.str(), name});
  // A missing name is a successful, empty answer and not an error; callers have to test the
  // optional as well as the result.
  if (it == dentries_.end()) return std::optional<InodeRecord>{};
  return std::optional<InodeRecord>(out(inodes_.at(it->second)));
}

Result<mp::InodeWithLease> FakeMeta::create(const qel::dfs::OperationId& op, const InodeId& parent,
                                            const Bytes& name,
                                            const qel::dfs::InodeAttributes& attributes) {
  std::lock_guard g(mu_);
  note("create", &op);
  // Stored before the duplicate check, so a refused create still shows the attributes it was asked
  // for.
  last_attributes = attributes;
  if (dentries_.contains({parent.str(), name})) {
    return err(code::IO_ALREADY_EXISTS, "DFS dentry already exists");
  }
  auto id = add_locked(parent, name, InodeKind::File{}, attributes);
  // The lease takes lease_node and lease_session as they are at this moment; changing those knobs
  // affects later grants only.
  qel::dfs::WriteLease lease{id, lease_node, lease_session, 7, 0};
  return mp::InodeWithLease{out(inodes_.at(id.str())), lease};
}

Result<InodeRecord> FakeMeta::get_inode(const InodeId& inode) {
  std::lock_guard g(mu_);
  note("get_inode");
  auto r = find(inode);
  if (!r) return r;
  return out(*r);
}

// No versions are stored here, so each lookup ends in IO_NOT_FOUND after being logged.
Result<mp::VersionWithLayout> FakeMeta::get_file_version(const qel::dfs::FileVersionId&) {
  std::lock_guard g(mu_);
  note("get_file_version");
  return err(code::IO_NOT_FOUND, "no versions in the fake");
}

// Completes without suspending: the synchronous call takes and drops mu_ inside itself, so the
// lock is never held across a suspension point.
asio::awaitable<Result<mp::VersionWithLayout>> FakeMeta::get_file_version_async(
    qel::dfs::FileVersionId v) {
  co_return get_file_version(v);
}

// Must not lock mu_ here, since the method it forwards to does. The same holds for the other
// forwarding variants below.
Result<mp::InodeWithLease> FakeMeta::open_write(const InodeId& inode) {
  return resolve_write_authority(inode);
}
Result<mp::InodeWithLease> FakeMeta::resolve_lock_authority(const InodeId& inode) {
  return resolve_write_authority(inode);
}
// Grants a lease on any inode that exists, with no record of earlier grants, so repeated calls all
// succeed and differ only if the knobs or the inode changed.
Result<mp::InodeWithLease> FakeMeta::resolve_write_authority(const InodeId& inode) {
  std::lock_guard g(mu_);
  note("resolve_write_authority");
  auto r = find(inode);
  if (!r) return std::unexpected(r.error());
  return mp::InodeWithLease{out(*r), {inode, lease_node, lease_session, 7, 0}};
}
Result<mp::InodeWithLease> FakeMeta::observe_write_authority(const InodeId& inode) {
  return resolve_write_authority(inode);
}
asio::awaitable<Result<mp::InodeWithLease>> FakeMeta::resolve_write_authority_async(InodeId inode) {
  co_return resolve_write_authority(inode);
}
Result<qel::dfs::WriteLease> FakeMeta::renew_write_lease(const qel::dfs::WriteLease& current) {
  return current;
}
Result<InodeRecord> FakeMeta::sync_inode_metadata(const mp::SyncInodeMetadata&) {
  return err(code::NODE_VFS_UNIMPLEMENTED, "fake");
}
Result<InodeRecord> FakeMeta::commit_file_version(const qel::dfs::CommitFileVersion&) {
  return err(code::NODE_VFS_UNIMPLEMENTED, "fake");
}
Result<mp::DfsNodeLocation> FakeMeta::lookup_node_location(const std::string& node_id) {
  return mp::DfsNodeLocation{node_id, "https://127.0.0.1:1", 1};
}
// Gives the same session that granted leases carry, so a lease from this fake matches its node's
// current session until the knob is changed.
Result<std::string> FakeMeta::current_node_session(const std::string&) { return lease_session; }
asio::awaitable<Result<std::string>> FakeMeta::current_node_session_async(std::string node_id) {
  co_return current_node_session(node_id);
}

Result<InodeRecord> FakeMeta::mkdir(const qel::dfs::OperationId& op, const InodeId& parent,
                                    const Bytes& name, const qel::dfs::InodeAttributes& attributes,
                                    const qel::dfs::CallerContext&) {
  std::lock_guard g(mu_);
  note("mkdir", &op);
  last_attributes = attributes;
  if (!inodes_.contains(parent.str())) return err(code::IO_NOT_FOUND, "no parent");
  if (dentries_.contains({parent.str(), name})) {
    return err(code::IO_ALREADY_EXISTS, "DFS dentry already exists");
  }
  return out(inodes_.at(add_locked(parent, name, InodeKind::Directory{}, attributes).str()));
}

Result<mp::ReadDirPage> FakeMeta::read_dir_page(const InodeId& directory, const Bytes& after,
                                                std::uint32_t limit) {
  std::lock_guard g(mu_);
  note("read_dir_page");
  page_limits.push_back(limit);
  // Scripted pages are used up first, one per call, whatever directory or position was asked for.
  // The limit has already been recorded by then, so page_limits covers these calls too.
  if (!scripted_pages.empty()) {
    auto page = std::move(scripted_pages.front());
    scripted_pages.pop_front();
    return page;
  }
  mp::ReadDirPage page;
  // Entries are sorted by parent id and then by name, so a directory's entries are contiguous.
  // upper_bound starts strictly after the given name, which lets a caller pass the last name it
  // received without seeing it twice.
  auto it = dentries_.upper_bound({directory.str(), after});
  for (; it != dentries_.end() && it->first.first == directory.str(); ++it) {
    // The limit is tested only when another entry is waiting, so end stays unset exactly when more
    // remain. With entries a, b, c and limit 2, the first page is a, b without end; asking again
    // after b gives c with end set. With limit 3, one page holds all three and has end set.
    if (page.entries.size() == limit) return page;
    const auto& r = inodes_.at(it->second);
    page.entries.push_back({it->first.second, r.inode_id, r.kind});
  }
  page.end = true;
  return page;
}

Result<InodeRecord> FakeMeta::link(const qel::dfs::OperationId& op, const InodeId& existing,
                                   std::uint64_t expected_revision, const InodeId& new_parent,
                                   const Bytes& name, const qel::dfs::CallerContext&) {
  std::lock_guard g(mu_);
  note("link", &op);
  auto r = find(existing);
  if (!r) return r;
  // Guards against linking from a stale record. An inode at revision 1 linked with expected
  // revision 1 moves to revision 2, so repeating the call with 1 is a conflict.
  if (r->revision != expected_revision) {
    return err(code::META_DFS_CONFLICT, "DFS inode revision changed");
  }
  auto& rec = inodes_.at(existing.str());
  rec.attributes.nlink += 1;
  rec.revision += 1;
  dentries_[{new_parent.str(), name}] = existing.str();
  return out(rec);
}

Result<InodeRecord> FakeMeta::symlink(const qel::dfs::SymlinkRequest& request) {
  std::lock_guard g(mu_);
  note("symlink", &request.operation_id);
  last_attributes = request.attributes;
  auto id =
      add_locked(request.parent_inode_id, request.name, InodeKind::Symlink{}, request.attributes);
  // add_locked has no parameter for a target, so it is filled in afterwards, still under the same
  // lock; no other caller can see the symlink without it.
  inodes_.at(id.str()).symlink_target = request.target;
  return out(inodes_.at(id.str()));
}

Result<InodeRecord> FakeMeta::mknod(const qel::dfs::MknodRequest& request) {
  std::lock_guard g(mu_);
  note("mknod", &request.operation_id);
  last_attributes = request.attributes;
  auto id = add_locked(request.parent_inode_id, request.name, InodeKind::Special{request.kind},
                       request.attributes);
  return out(inodes_.at(id.str()));
}

Result<Bytes> FakeMeta::read_link(const mp::ReadLinkRequest& request) {
  std::lock_guard g(mu_);
  note("read_link");
  auto r = find(request.inode_id);
  if (!r) return std::unexpected(r.error());
  // Decided by the presence of a target, not by the inode's kind.
  if (!r->symlink_target) return err(code::IO_INVALID, "not a symlink");
  return *r->symlink_target;
}

Result<InodeRecord> FakeMeta::unlink(const qel::dfs::OperationId& op, const InodeId& parent,
                                     const Bytes& name, const qel::dfs::CallerContext&) {
  std::lock_guard g(mu_);
  note("unlink", &op);
  auto it = dentries_.find({parent.str(), name});
  if (it == dentries_.end()) return err(code::IO_NOT_FOUND, "DFS dentry not found");
  // This reference points into inodes_, so it outlives the erased entry. The record itself stays
  // even when its link count reaches zero, and can still be fetched by id.
  auto& rec = inodes_.at(it->second);
  dentries_.erase(it);
  rec.attributes.nlink -= 1;
  rec.revision += 1;
  return out(rec);
}

Result<InodeRecord> FakeMeta::rmdir(const qel::dfs::OperationId& op, const InodeId& parent,
                                    const Bytes& name, const qel::dfs::CallerContext&) {
  std::lock_guard g(mu_);
  note("rmdir", &op);
  auto it = dentries_.find({parent.str(), name});
  if (it == dentries_.end()) return err(code::IO_NOT_FOUND, "DFS dentry not found");
  auto rec = inodes_.at(it->second);
  dentries_.erase(it);
  return out(rec);
}

Result<qel::dfs::RenameOutcome> FakeMeta::rename(const qel::dfs::OperationId& op,
                                                 const InodeId& old_parent, const Bytes& old_name,
                                                 const InodeId& new_parent, const Bytes& new_name,
                                                 bool replace, const qel::dfs::CallerContext&) {
  std::lock_guard g(mu_);
  note("rename", &op);
  // Injected conflicts come before any lookup and leave the namespace untouched. With
  // rename_conflicts at 2, the first two calls fail and the third is carried out.
  if (rename_conflicts > 0) {
    --rename_conflicts;
    return err(code::META_DFS_CONFLICT, "DFS rename conflict");
  }
  auto it = dentries_.find({old_parent.str(), old_name});
  if (it == dentries_.end()) return err(code::IO_NOT_FOUND, "DFS dentry not found");
  qel::dfs::RenameOutcome outcome;
  auto target = dentries_.find({new_parent.str(), new_name});
  if (target != dentries_.end()) {
    if (!replace) return err(code::IO_ALREADY_EXISTS, "DFS dentry already exists");
    outcome.replaced_inode = out(inodes_.at(target->second));
  }
  // The id is copied because erasing the entry invalidates the iterator. Erasing before inserting
  // also matters when both names are the same: the other order would remove the entry just
  // written.
  const std::string id = it->second;
  dentries_.erase(it);
  dentries_[{new_parent.str(), new_name}] = id;
  outcome.inode = out(inodes_.at(id));
  return outcome;
}

Result<InodeRecord> FakeMeta::set_inode_attributes(const mp::SetInodeAttributesRequest& request) {
  std::lock_guard g(mu_);
  note("set_inode_attributes", &request.operation_id);
  last_setattr = request;
  auto r = find(request.inode_id);
  if (!r) return r;
  auto& rec = inodes_.at(request.inode_id.str());
  // Only fields present in the update are changed, but the revision rises even if none is.
  if (request.update.mode) rec.attributes.mode = *request.update.mode;
  if (request.update.uid) rec.attributes.uid = *request.update.uid;
  if (request.update.gid) rec.attributes.gid = *request.update.gid;
  if (request.update.mtime_unix_ms) rec.attributes.mtime_unix_ms = *request.update.mtime_unix_ms;
  rec.revision += 1;
  return out(rec);
}

Result<Bytes> FakeMeta::get_xattr(const mp::GetXattrRequest& request) {
  std::lock_guard g(mu_);
  note("get_xattr");
  auto r = find(request.inode_id);
  if (!r) return std::unexpected(r.error());
  auto it = r->xattrs.find(request.name);
  // A missing attribute gives IO_NO_DATA, which keeps it distinct from the IO_NOT_FOUND of a
  // missing inode.
  if (it == r->xattrs.end()) return err(code::IO_NO_DATA, "DFS xattr not found");
  return it->second;
}

Result<std::vector<Bytes>> FakeMeta::list_xattr(const mp::ListXattrRequest& request) {
  std::lock_guard g(mu_);
  note("list_xattr");
  auto r = find(request.inode_id);
  if (!r) return std::unexpected(r.error());
  std::vector<Bytes> names;
  for (const auto& [k, v] : r->xattrs) names.push_back(k);
  return names;
}

mp::Status FakeMeta::restore_file_chunk(const qel::dfs::RestoreFileChunk&,
                                        std::chrono::nanoseconds) {
  return {};
}

Result<InodeRecord> FakeMeta::bind_lazy_source(
    const qel::dfs::lazy_source::BindLazySourceRequest&) {
  return err(code::NODE_VFS_UNIMPLEMENTED, "fake");
}

Result<InodeRecord> FakeMeta::set_xattr(const mp::SetXattrRequest& request) {
  std::lock_guard g(mu_);
  note("set_xattr", &request.operation_id);
  last_setxattr = request;
  auto r = find(request.inode_id);
  if (!r) return r;
  auto& rec = inodes_.at(request.inode_id.str());
  const bool exists = rec.xattrs.contains(request.name);
  // Refused before anything is written, so the old value and the revision both survive.
  if (request.mode == mp::SetXattrMode::CreateOnly && exists) {
    return err(code::IO_ALREADY_EXISTS, "DFS xattr already exists");
  }
  rec.xattrs[request.name] = request.value;
  rec.revision += 1;
  return out(rec);
}

Result<InodeRecord> FakeMeta::remove_xattr(const mp::RemoveXattrRequest& request) {
  std::lock_guard g(mu_);
  note("remove_xattr", &request.operation_id);
  auto r = find(request.inode_id);
  if (!r) return r;
  auto& rec = inodes_.at(request.inode_id.str());
  rec.xattrs.erase(request.name);
  rec.revision += 1;
  return out(rec);
}

}  // namespace qel::node::vfs::dfs::testing
