#include "src/node/vfs/dfs/backend.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>
#include <utility>

#include "lib/logging/logging.h"
#include "src/node/gc/references.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"
#include "src/node/vfs/dfs/core/util.h"

namespace qel::node::vfs::dfs {

namespace {

namespace code = qel_error::code;
using qel::dfs::Bytes;
using qel::dfs::InodeId;
using qel::dfs::InodeRecord;
using qel_error::Error;

constexpr std::string_view kLazyXattr = "user.qel.lazy.v1";
constexpr std::string_view kCapability = "security.capability";
constexpr std::uint32_t kReadDirPageLimit = 1024;
constexpr std::uint32_t kSymlinkMode = 0120777;

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::unexpected<Error> missing_part(std::string_view what) {
  return std::unexpected(
      Error::coded(code::NODE_VFS_UNIMPLEMENTED,
                   "DFS " + std::string(what) + " needs a part this node does not have yet"));
}

bool has_lazy_xattr(const InodeRecord& record) {
  return record.xattrs.contains(to_bytes(kLazyXattr));
}

bool writable(std::uint32_t flags) { return (flags & O_ACCMODE) != O_RDONLY; }

}  // namespace

DistributedFs::DistributedFs(DistributedFsOptions options)
    : identity_(std::make_shared<identity::NodeIdentity>(
          std::move(options.namespace_id), std::move(options.node_id),
          std::move(options.session_id), options.clock)),
      meta_(std::move(options.meta)),
      clock_(std::move(options.clock)),
      capacity_(std::move(options.capacity)),
      sleep_(std::move(options.sleep)),
      engine_(std::move(options.read_engine)),
      lazy_registry_(std::move(options.lazy_registry)),
      gc_(std::move(options.gc_references)),
      fsync_timeout_(options.fsync_timeout) {
  // The bounds were validated with the configuration; out-of-range values
  // from a test fall back to the defaults.
  (void)versions_.set_capacity(options.version_cache_entries);
  (void)versions_.set_byte_limit(options.version_cache_bytes);
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (options.write_pipeline) {
    if (!options.write_pipeline->gc_references) options.write_pipeline->gc_references = gc_;
    writes_ = std::make_unique<write_pipeline::WritePipeline>(std::move(*options.write_pipeline),
                                                              meta_, identity_, clock_);
    listen_to_commits();
  }
}

DistributedFs::~DistributedFs() = default;

std::uint64_t DistributedFs::now_ms() const { return qel::clock::now_unix_ms(*clock_); }

Result<BackendInode> DistributedFs::backend_inode(const InodeId& id) {
  return inode_map_.backend_inode(id);
}

Result<InodeRecord> DistributedFs::fetch(const InodeId& id) {
  auto record = meta_->get_inode(id);
  if (!record) return std::unexpected(std::move(record).error());
  return identity_->validate_inode(std::move(*record));
}

Result<std::pair<std::uint64_t, std::uint64_t>> DistributedFs::inode_size_and_blocks(
    const InodeRecord& record) {
  if (!record.head_version_id) {
    std::uint64_t size = 0;
    if (record.kind.is_symlink() && record.symlink_target) size = record.symlink_target->size();
    return std::pair<std::uint64_t, std::uint64_t>{size, 0};
  }
  auto version = readonly_version_for_inode(record);
  if (!version) return std::unexpected(std::move(version).error());
  const std::uint64_t size = version->get()->file_length();
  auto blocks = util::allocated_blocks((*version)->extents(), size);
  if (!blocks) return std::unexpected(std::move(blocks).error());
  return std::pair<std::uint64_t, std::uint64_t>{size, *blocks};
}

// Without a write state on this node, the visible attributes are the
// record's own with its committed size.
Result<FileAttributes> DistributedFs::visible_attributes(const InodeRecord& record) {
  auto sb = inode_size_and_blocks(record);
  if (!sb) return std::unexpected(std::move(sb).error());
  if (writes_) {
    if (auto len = writes_->logical_length(record.inode_id)) {
      return util::attributes(record, *len, std::max(sb->second, (*len + 511) / 512));
    }
  }
  return util::attributes(record, sb->first, sb->second);
}

bool DistributedFs::getxattr_is_fixed_local(std::string_view name) { return name == kCapability; }

std::optional<std::chrono::nanoseconds> DistributedFs::fsync_timeout() { return fsync_timeout_; }

// Advisory locks belong to the owner gateway, which this node does not have
// yet. With no lock ever granted, releasing is a no-op.
Result<std::optional<LockRequest>> DistributedFs::getlk(const CallerContext&, BackendInode,
                                                        FileHandle, const LockRequest&) {
  return missing_part("advisory locks");
}
Status DistributedFs::setlk(const CallerContext&, BackendInode, FileHandle, const LockRequest&,
                            const LockWaiterId&) {
  return missing_part("advisory locks");
}
Status DistributedFs::cancel_lock_wait(const LockWaiterId&) { return {}; }
Status DistributedFs::release_locks(const CallerContext&, BackendInode, FileHandle,
                                    const FileLockOwner&, bool) {
  return {};
}
Status DistributedFs::release_lock_session(std::string_view) { return {}; }

Result<BackendEntry> DistributedFs::lookup(const CallerContext&, BackendInode parent,
                                           std::string_view name) {
  auto parent_id = inode_map_.inode_id(parent);
  if (!parent_id) return std::unexpected(std::move(parent_id).error());
  auto found = meta_->lookup(*parent_id, to_bytes(name));
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) {
    return std::unexpected(Error::coded(code::NODE_VFS_NOT_FOUND, "DFS dentry not found"));
  }
  auto record = identity_->validate_inode(std::move(**found));
  if (!record) return std::unexpected(std::move(record).error());
  auto number = backend_inode(record->inode_id);
  if (!number) return std::unexpected(std::move(number).error());
  auto attr = visible_attributes(*record);
  if (!attr) return std::unexpected(std::move(attr).error());
  return BackendEntry{*attr, *number};
}

Result<FileAttributes> DistributedFs::getattr(const CallerContext&, BackendInode ino,
                                              std::optional<FileHandle> fh) {
  InodeId id;
  if (fh) {
    QEL_CHECK(retry_pending_view(*fh));
    auto handle = handles_.get(*fh);
    if (!handle) return std::unexpected(util::stale("DFS file handle is no longer open"));
    auto snap = handles::DfsFileHandleSnapshot::from_handle(std::move(handle));
    if (!snap) return std::unexpected(std::move(snap).error());
    // A read-only view of a file that nobody on this node writes answers
    // from the view, without a metadata call.
    if (!writable(snap->flags) && !snap->write && snap->view->record.kind.is_file()) {
      return visible_attributes(snap->view->record);
    }
    id = snap->inode;
  } else {
    auto mapped = inode_map_.inode_id(ino);
    if (!mapped) return std::unexpected(std::move(mapped).error());
    id = std::move(*mapped);
  }
  auto record = fetch(id);
  if (!record) return std::unexpected(std::move(record).error());
  return visible_attributes(*record);
}

Result<FsStats> DistributedFs::statfs(const CallerContext&, BackendInode ino) {
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  auto record = fetch(*id);
  if (!record) return std::unexpected(std::move(record).error());
  if (record->inode_id != *id) {
    return std::unexpected(util::invalid("Meta returned a different DFS inode for statfs"));
  }
  if (!capacity_) return missing_part("statfs (chunk storage)");
  return capacity_();
}

Result<FileAttributes> DistributedFs::setattr(const CallerContext& ctx, BackendInode ino,
                                              std::optional<FileHandle> fh,
                                              const SetAttrChanges& changes) {
  return setattr_with_options(ctx, ino, fh, changes, false, false);
}

Result<FileAttributes> DistributedFs::setattr_with_options(const CallerContext& ctx,
                                                           BackendInode ino,
                                                           std::optional<FileHandle> fh,
                                                           const SetAttrChanges& changes,
                                                           bool kill_suidgid, bool timestamps_now) {
  // Times before 1970 are refused before anything else happens.
  std::optional<std::uint64_t> atime_ms;
  std::optional<std::uint64_t> mtime_ms;
  if (changes.atime) {
    auto ms = util::unix_ms_of(*changes.atime);
    if (!ms) return std::unexpected(std::move(ms).error());
    atime_ms = *ms;
  }
  if (changes.mtime) {
    auto ms = util::unix_ms_of(*changes.mtime);
    if (!ms) return std::unexpected(std::move(ms).error());
    mtime_ms = *ms;
  }
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  if (changes.size) {
    auto record = meta_->get_inode(*id);
    if (!record) return std::unexpected(std::move(record).error());
    if (has_lazy_xattr(*record)) {
      return std::unexpected(util::invalid("immutable-origin file length cannot change"));
    }
  }
  // Attribute changes of an inode this node writes take their turn after
  // the writes before them, and settle a commit that is already prepared.
  std::optional<write_pipeline::WritePipeline::MutationTicket> turn;
  if (auto cell = writes_ ? writes_->table().get(*id) : nullptr) {
    auto ticket = writes_->mutation_ticket_with_cleanup(cell, false);
    if (!ticket) return std::unexpected(std::move(ticket).error());
    if (*ticket) turn.emplace(std::move(**ticket));
    auto settled = writes_->begin_inode_operation(cell);
    if (!settled) return std::unexpected(std::move(settled).error());
  }
  std::optional<std::uint32_t> mode = changes.mode;
  if (kill_suidgid) {
    auto record = fetch(*id);
    if (!record) return std::unexpected(std::move(record).error());
    // No write state of a regular file lives on this node: a size change
    // carries the option itself, else the mode change goes to the server.
    if (record->kind.is_file() && changes.size) mode.reset();
  }
  std::optional<FileAttributes> reply;
  const bool update = timestamps_now || atime_ms || mtime_ms || changes.uid || changes.gid || mode;
  if (update) {
    auto record = fetch(*id);
    if (!record) return std::unexpected(std::move(record).error());
    meta_port::SetInodeAttributesRequest request;
    request.operation_id = identity_->operation_id("setattr");
    request.caller = util::caller_context(ctx);
    request.inode_id = *id;
    request.expected_inode_revision = record->revision;
    request.update.atime_unix_ms = atime_ms;
    request.update.mtime_unix_ms = mtime_ms;
    request.update.ctime_unix_ms = now_ms();
    request.update.mode = mode;
    request.update.uid = changes.uid;
    request.update.gid = changes.gid;
    request.update.timestamps_now = timestamps_now;
    auto updated = meta_->set_inode_attributes(request);
    if (!updated) return std::unexpected(std::move(updated).error());
    auto checked = identity_->validate_inode(std::move(*updated));
    if (!checked) return std::unexpected(std::move(checked).error());
    if (!changes.size) return visible_attributes(*checked);
  }
  if (!changes.size) return getattr(ctx, ino, fh);
  // A size change needs the write path.
  if (fh) {
    auto handle = handles_.get(*fh);
    if (!handle) return std::unexpected(util::stale("DFS file handle is no longer open"));
    auto snap = handles::DfsFileHandleSnapshot::from_handle(std::move(handle));
    if (!snap) return std::unexpected(std::move(snap).error());
    if (snap->inode != *id) {
      return std::unexpected(util::stale("DFS file handle does not name the requested inode"));
    }
    if (!writable(snap->flags)) {
      return std::unexpected(util::bad_file_descriptor("DFS handle was not opened for writing"));
    }
    if (!snap->write) {
      return std::unexpected(util::invalid("writable DFS handle has no write session"));
    }
    if (!snap->view->record.kind.is_file()) return std::unexpected(Error::from_errno(EISDIR));
  }
  return resize_file(*id, *changes.size, fh, kill_suidgid);
}

// A size change on this node: through the handle's write session, or a
// short-lived one that is committed at once (truncate by path).
Result<FileAttributes> DistributedFs::resize_file(const InodeId& id, std::uint64_t size,
                                                  std::optional<FileHandle> fh, bool kill_suidgid) {
  if (!writes_) return missing_part("truncate (write path)");
  if (fh) {
    auto seq = writes_->resize_dirty_inode(id, size, kill_suidgid);
    if (!seq) return std::unexpected(std::move(seq).error());
    auto record = fetch(id);
    if (!record) return std::unexpected(std::move(record).error());
    return visible_attributes(*record);
  }
  auto opened = meta_->open_write(id);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto record = identity_->validate_inode(std::move(opened->inode));
  if (!record) return std::unexpected(std::move(record).error());
  if (!record->kind.is_file()) return std::unexpected(Error::from_errno(EISDIR));
  if (!identity_->owns(opened->lease)) return missing_part("truncate at the owner node");
  auto session = writes_->open_write_session(*record, opened->lease, O_WRONLY);
  if (!session) return std::unexpected(std::move(session).error());
  auto seq = writes_->resize_dirty_inode(id, size, kill_suidgid);
  Status done = seq ? Status{} : Status(std::unexpected(seq.error()));
  if (done) {
    auto published = writes_->commit_inode(id, write_pipeline::CommitReason::Fsync);
    if (!published) done = std::unexpected(std::move(published).error());
  }
  auto left = writes_->leave_writer(*session, false);
  if (!done) return std::unexpected(std::move(done).error());
  if (!left) return std::unexpected(std::move(left).error());
  auto fresh = fetch(id);
  if (!fresh) return std::unexpected(std::move(fresh).error());
  return visible_attributes(*fresh);
}

Result<BackendEntry> DistributedFs::created_entry(Result<InodeRecord> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  auto record = identity_->validate_inode(std::move(*reply));
  if (!record) return std::unexpected(std::move(record).error());
  auto number = backend_inode(record->inode_id);
  if (!number) return std::unexpected(std::move(number).error());
  return BackendEntry{util::attributes(*record, 0, 0), *number};
}

Result<BackendEntry> DistributedFs::mkdir(const CallerContext& ctx, BackendInode parent,
                                          std::string_view name, std::uint32_t mode) {
  const std::uint64_t now = now_ms();
  auto op = identity_->operation_id("mkdir");
  auto parent_id = inode_map_.inode_id(parent);
  if (!parent_id) return std::unexpected(std::move(parent_id).error());
  qel::dfs::InodeAttributes attrs{mode & ~ctx.umask, ctx.uid, ctx.gid, 2, now, now, now};
  return created_entry(
      meta_->mkdir(op, *parent_id, to_bytes(name), attrs, util::caller_context(ctx)));
}

Result<BackendEntry> DistributedFs::mknod(const CallerContext& ctx, BackendInode parent,
                                          std::string_view name, FileKind kind, std::uint64_t rdev,
                                          std::uint32_t perm) {
  const std::uint64_t now = now_ms();
  auto op = identity_->operation_id("mknod");
  auto special = util::special_node_of(kind, rdev);
  if (!special) return std::unexpected(util::invalid("DFS mknod makes only special nodes"));
  auto parent_id = inode_map_.inode_id(parent);
  if (!parent_id) return std::unexpected(std::move(parent_id).error());
  qel::dfs::MknodRequest request;
  request.caller_id = identity_->node_id();
  request.operation_id = std::move(op);
  request.namespace_id = identity_->namespace_id();
  request.parent_inode_id = std::move(*parent_id);
  request.name = to_bytes(name);
  request.kind = std::move(*special);
  request.attributes = {perm & ~ctx.umask, ctx.uid, ctx.gid, 1, now, now, now};
  request.caller = util::caller_context(ctx);
  return created_entry(meta_->mknod(request));
}

Result<BackendEntry> DistributedFs::symlink(const CallerContext& ctx, BackendInode parent,
                                            std::string_view name, std::string_view target) {
  const std::uint64_t now = now_ms();
  auto op = identity_->operation_id("symlink");
  auto parent_id = inode_map_.inode_id(parent);
  if (!parent_id) return std::unexpected(std::move(parent_id).error());
  qel::dfs::SymlinkRequest request;
  request.caller_id = identity_->node_id();
  request.operation_id = std::move(op);
  request.namespace_id = identity_->namespace_id();
  request.parent_inode_id = std::move(*parent_id);
  request.name = to_bytes(name);
  request.target = to_bytes(target);
  request.attributes = {kSymlinkMode, ctx.uid, ctx.gid, 1, now, now, now};
  request.caller = util::caller_context(ctx);
  return created_entry(meta_->symlink(request));
}

Result<std::string> DistributedFs::readlink(const CallerContext&, BackendInode ino) {
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  auto target = meta_->read_link({*id, identity_->namespace_id()});
  if (!target) return std::unexpected(std::move(target).error());
  return to_string(*target);
}

Result<BackendEntry> DistributedFs::link(const CallerContext& ctx, BackendInode ino,
                                         BackendInode new_parent, std::string_view new_name) {
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  auto existing = fetch(*id);
  if (!existing) return std::unexpected(std::move(existing).error());
  auto op = identity_->operation_id("link");
  auto parent_id = inode_map_.inode_id(new_parent);
  if (!parent_id) return std::unexpected(std::move(parent_id).error());
  auto linked = meta_->link(op, *id, existing->revision, *parent_id, to_bytes(new_name),
                            util::caller_context(ctx));
  if (!linked) return std::unexpected(std::move(linked).error());
  auto record = identity_->validate_inode(std::move(*linked));
  if (!record) return std::unexpected(std::move(record).error());
  auto number = backend_inode(record->inode_id);
  if (!number) return std::unexpected(std::move(number).error());
  auto attr = visible_attributes(*record);
  if (!attr) return std::unexpected(std::move(attr).error());
  return BackendEntry{*attr, *number};
}

Status DistributedFs::unlink(const CallerContext& ctx, BackendInode parent, std::string_view name) {
  auto op = identity_->operation_id("unlink");
  auto parent_id = inode_map_.inode_id(parent);
  if (!parent_id) return std::unexpected(std::move(parent_id).error());
  auto removed = meta_->unlink(op, *parent_id, to_bytes(name), util::caller_context(ctx));
  if (!removed) return std::unexpected(std::move(removed).error());
  auto checked = identity_->validate_inode(std::move(*removed));
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

Status DistributedFs::rmdir(const CallerContext& ctx, BackendInode parent, std::string_view name) {
  auto op = identity_->operation_id("rmdir");
  auto parent_id = inode_map_.inode_id(parent);
  if (!parent_id) return std::unexpected(std::move(parent_id).error());
  auto removed = meta_->rmdir(op, *parent_id, to_bytes(name), util::caller_context(ctx));
  if (!removed) return std::unexpected(std::move(removed).error());
  auto checked = identity_->validate_inode(std::move(*removed));
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

Status DistributedFs::rename(const CallerContext& ctx, BackendInode parent, std::string_view name,
                             BackendInode new_parent, std::string_view new_name,
                             std::uint32_t flags) {
  if (flags != 0 && flags != RENAME_NOREPLACE) {
    return std::unexpected(
        Error::coded(code::NODE_VFS_UNIMPLEMENTED,
                     "DFS rename supports only default replace and RENAME_NOREPLACE"));
  }
  auto op = identity_->operation_id("rename");
  auto old_parent = inode_map_.inode_id(parent);
  if (!old_parent) return std::unexpected(std::move(old_parent).error());
  auto to_parent = inode_map_.inode_id(new_parent);
  if (!to_parent) return std::unexpected(std::move(to_parent).error());
  const Bytes old_name = to_bytes(name);
  const Bytes to_name = to_bytes(new_name);
  const auto caller = util::caller_context(ctx);
  // A conflict is sent again under the same operation id after 2, 4 and
  // 6 ms: four attempts at most.
  auto outcome = meta_->rename(op, *old_parent, old_name, *to_parent, to_name, flags == 0, caller);
  for (int retry = 1; retry <= 3; ++retry) {
    if (outcome || outcome.error().code() != code::META_DFS_CONFLICT) break;
    sleep_(std::chrono::milliseconds(2 * retry));
    outcome = meta_->rename(op, *old_parent, old_name, *to_parent, to_name, flags == 0, caller);
  }
  if (!outcome) return std::unexpected(std::move(outcome).error());
  auto moved = identity_->validate_inode(std::move(outcome->inode));
  if (!moved) return std::unexpected(std::move(moved).error());
  if (outcome->replaced_inode) {
    auto replaced = identity_->validate_inode(std::move(*outcome->replaced_inode));
    if (!replaced) return std::unexpected(std::move(replaced).error());
  }
  return {};
}

Result<DirectoryHandle> DistributedFs::opendir(const CallerContext&, BackendInode ino) {
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  auto record = fetch(*id);
  if (!record) return std::unexpected(std::move(record).error());
  if (!record->kind.is_directory()) return std::unexpected(Error::from_errno(ENOTDIR));
  const std::uint64_t number = handles_.next_handle();
  handles_.insert_directory(number, std::make_shared<handles::DfsDirectoryHandle>(*id));
  return number;
}

Result<std::vector<DirectoryEntry>> DistributedFs::readdir(const CallerContext&, DirectoryHandle dh,
                                                           std::uint64_t offset,
                                                           std::size_t limit) {
  auto dir = handles_.directory(dh);
  if (!dir) return std::unexpected(util::stale("DFS directory handle is no longer open"));
  std::lock_guard guard(dir->lock);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t wanted = offset > kMax - limit ? kMax : offset + limit;
  while (dir->entries.size() < wanted && !dir->end_reached) {
    auto page = meta_->read_dir_page(dir->inode, to_bytes(dir->resume_name), kReadDirPageLimit);
    if (!page) return std::unexpected(std::move(page).error());
    if (page->entries.empty() && !page->end) {
      return std::unexpected(util::unavailable("DFS ReadDir returned an empty non-final page"));
    }
    dir->end_reached = page->end;
    for (auto& entry : page->entries) {
      std::string name = to_string(entry.name);
      // Bytewise: char_traits<char> compares as unsigned char.
      if (!(name > dir->resume_name)) {
        return std::unexpected(util::unavailable("DFS ReadDir page is out of name order"));
      }
      auto number = backend_inode(entry.inode_id);
      if (!number) return std::unexpected(std::move(number).error());
      dir->resume_name = name;
      auto [kind, rdev] = util::kind_of(entry.kind);
      dir->entries.push_back({kind, rdev, std::move(name), *number});
    }
  }
  std::vector<DirectoryEntry> out;
  for (std::uint64_t i = offset; i < dir->entries.size() && i < wanted; ++i) {
    const auto& e = dir->entries[i];
    out.push_back({e.kind, e.rdev, e.name, e.inode, i + 1});
  }
  return out;
}

Status DistributedFs::fsyncdir(const CallerContext&, DirectoryHandle dh, bool) {
  if (!handles_.directory(dh)) {
    return std::unexpected(util::stale("DFS directory handle is no longer open"));
  }
  return {};
}

Status DistributedFs::releasedir(const CallerContext&, DirectoryHandle dh) {
  if (!handles_.remove_directory(dh)) {
    return std::unexpected(util::stale("DFS directory handle is no longer open"));
  }
  return {};
}

Result<std::string> DistributedFs::getxattr(const CallerContext& ctx, BackendInode ino,
                                            std::string_view name) {
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  if (name == kCapability) {
    return std::unexpected(
        Error::coded(code::IO_NOT_SUPPORTED, "DFS currently supports only user.* xattrs"));
  }
  auto value = meta_->get_xattr({util::caller_context(ctx), *id, to_bytes(name)});
  if (!value) return std::unexpected(std::move(value).error());
  return to_string(*value);
}

Result<std::string> DistributedFs::listxattr(const CallerContext& ctx, BackendInode ino) {
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  auto names = meta_->list_xattr({util::caller_context(ctx), *id});
  if (!names) return std::unexpected(std::move(names).error());
  std::string out;
  for (const auto& n : *names) {
    out.append(n.begin(), n.end());
    out.push_back('\0');
  }
  return out;
}

Status DistributedFs::setxattr(const CallerContext& ctx, BackendInode ino, std::string_view name,
                               std::string_view value, std::int32_t flags) {
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  auto record = fetch(*id);
  if (!record) return std::unexpected(std::move(record).error());
  meta_port::SetXattrRequest request;
  request.operation_id = identity_->operation_id("setxattr");
  if (flags < 0 || flags > 2) return std::unexpected(util::invalid("invalid DFS xattr set flags"));
  request.caller = util::caller_context(ctx);
  request.inode_id = *id;
  request.name = to_bytes(name);
  request.value = to_bytes(value);
  request.expected_inode_revision = record->revision;
  request.mode = static_cast<meta_port::SetXattrMode>(flags + 1);
  auto updated = meta_->set_xattr(request);
  if (!updated) return std::unexpected(std::move(updated).error());
  auto checked = identity_->validate_inode(std::move(*updated));
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

Status DistributedFs::removexattr(const CallerContext& ctx, BackendInode ino,
                                  std::string_view name) {
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  auto record = fetch(*id);
  if (!record) return std::unexpected(std::move(record).error());
  meta_port::RemoveXattrRequest request;
  request.operation_id = identity_->operation_id("removexattr");
  request.caller = util::caller_context(ctx);
  request.inode_id = *id;
  request.name = to_bytes(name);
  request.expected_inode_revision = record->revision;
  auto updated = meta_->remove_xattr(request);
  if (!updated) return std::unexpected(std::move(updated).error());
  auto checked = identity_->validate_inode(std::move(*updated));
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

handles::DfsRemoteWriteSession DistributedFs::local_write_session(const InodeRecord& record,
                                                                  const qel::dfs::WriteLease& lease,
                                                                  std::uint32_t flags) {
  handles::DfsRemoteWriteSession s;
  s.session.session_id =
      identity_->session_id() + "-write-session-" + std::to_string(identity_->next_counter());
  s.session.inode = record.inode_id;
  s.session.lease_epoch = lease.lease_epoch;
  s.session.flags = flags;
  return s;
}

Result<FileHandle> DistributedFs::open(const CallerContext& ctx, BackendInode ino,
                                       std::int32_t flags) {
  return open_with_options(ctx, ino, flags, false);
}

Result<FileHandle> DistributedFs::open_with_options(const CallerContext&, BackendInode ino,
                                                    std::int32_t signed_flags, bool kill_suidgid) {
  const auto flags = static_cast<std::uint32_t>(signed_flags);
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  auto record = fetch(*id);
  if (!record) return std::unexpected(std::move(record).error());
  if (record->kind.special() != nullptr) {
    return std::unexpected(
        Error::coded(code::IO_NOT_SUPPORTED,
                     "DFS special inode data path is handled by kernel/local device semantics"));
  }
  if (has_lazy_xattr(*record) && (flags & (O_ACCMODE | O_TRUNC)) != 0) {
    return std::unexpected(util::invalid("immutable-origin files only allow read opens"));
  }
  handles::DfsFileHandle handle;
  handle.inode = *id;
  handle.flags = flags;
  if (!writable(flags)) {
    handle.record = *record;
    auto number = QEL_TRY(allocate_handle(std::move(handle)));
    if (auto started = start_native_view(number, *record); !started) {
      (void)handles_.remove(number);
      return std::unexpected(std::move(started).error());
    }
    return number;
  }
  auto authority = meta_->resolve_write_authority(*id);
  if (!authority) return std::unexpected(std::move(authority).error());
  auto checked = identity_->validate_inode(std::move(authority->inode));
  if (!checked) return std::unexpected(std::move(checked).error());
  if (!identity_->owns(authority->lease)) return missing_part("write open at the owner node");
  if (writes_) {
    auto session = writes_->open_write_session(*checked, authority->lease, flags);
    if (!session) return std::unexpected(std::move(session).error());
    // Truncation is a size change; privilege clearing alone leaves the
    // size and mtime as they are.
    Status changed;
    if ((flags & O_TRUNC) != 0) {
      auto seq = writes_->resize_dirty_inode(*id, 0, kill_suidgid);
      if (!seq) changed = std::unexpected(std::move(seq).error());
    } else if (kill_suidgid) {
      changed = writes_->kill_privileges(*id);
    }
    if (!changed) {
      (void)writes_->leave_writer(*session, false);
      return std::unexpected(std::move(changed).error());
    }
    handle.write = handles::DfsRemoteWriteSession{std::move(*session), nullptr};
    handle.record = std::move(*checked);
    return allocate_handle(std::move(handle));
  }
  // No write state lives on this node: the kernel's privilege clearing has
  // nothing to act on, and only a file without data can be truncated.
  if (kill_suidgid) return std::unexpected(util::stale("DFS write state is no longer open"));
  if ((flags & O_TRUNC) != 0 && checked->head_version_id) {
    return missing_part("truncate (write path)");
  }
  handle.write = local_write_session(*checked, authority->lease, flags);
  handle.record = std::move(*checked);
  return allocate_handle(std::move(handle));
}

Result<CreatedFile> DistributedFs::create(const CallerContext& ctx, BackendInode parent,
                                          std::string_view name, std::uint32_t mode,
                                          std::int32_t flags) {
  return create_with_options(ctx, parent, name, mode, flags, false);
}

Result<CreatedFile> DistributedFs::create_with_options(const CallerContext& ctx,
                                                       BackendInode parent, std::string_view name,
                                                       std::uint32_t mode, std::int32_t flags,
                                                       bool kill_suidgid) {
  const std::uint64_t now = now_ms();
  std::uint32_t effective = mode & ~ctx.umask;
  if (kill_suidgid) {
    effective &= ~std::uint32_t{04000};
    if ((effective & 0010) != 0) effective &= ~std::uint32_t{02000};
  }
  auto op = identity_->operation_id("create");
  auto parent_id = inode_map_.inode_id(parent);
  if (!parent_id) return std::unexpected(std::move(parent_id).error());
  qel::dfs::InodeAttributes attrs{effective, ctx.uid, ctx.gid, 1, now, now, now};
  auto created = meta_->create(op, *parent_id, to_bytes(name), attrs);
  if (!created) return std::unexpected(std::move(created).error());
  auto record = identity_->validate_inode(std::move(created->inode));
  if (!record) return std::unexpected(std::move(record).error());
  handles::DfsFileHandle handle;
  handle.inode = record->inode_id;
  handle.flags = static_cast<std::uint32_t>(flags);
  if (gc_) handle.gc_pin = gc_->created_handle_pin(op.str());
  if (writes_) {
    auto session = writes_->open_write_session(*record, created->lease, handle.flags);
    if (!session) return std::unexpected(std::move(session).error());
    handle.write = handles::DfsRemoteWriteSession{std::move(*session), nullptr};
  } else {
    handle.write = local_write_session(*record, created->lease, handle.flags);
  }
  handle.record = *record;
  auto number = allocate_handle(std::move(handle));
  if (!number) return std::unexpected(std::move(number).error());
  auto ino = inode_map_.get_or_create(record->inode_id);
  if (!ino) return std::unexpected(std::move(ino).error());
  return CreatedFile{BackendEntry{util::attributes(*record, 0, 0), *ino}, *number};
}

Result<std::size_t> DistributedFs::write(const CallerContext& ctx, FileHandle fh,
                                         std::uint64_t offset, std::span<const std::uint8_t> data) {
  return write_with_options(ctx, fh, offset, data, false);
}

Result<std::pair<handles::DfsFileHandleSnapshot, handles::DfsWriteSession>>
DistributedFs::write_target(FileHandle fh) {
  auto handle = handles_.get(fh);
  if (!handle) return std::unexpected(util::stale("DFS file handle is no longer open"));
  auto snap = handles::DfsFileHandleSnapshot::from_handle(std::move(handle));
  if (!snap) return std::unexpected(std::move(snap).error());
  if (!snap->write || snap->write->remote) {
    return std::unexpected(util::invalid("writable DFS handle has no write session"));
  }
  auto session = snap->write->session;
  return std::pair{std::move(*snap), std::move(session)};
}

WriteAdmissionMode DistributedFs::write_admission_mode(FileHandle fh) {
  if (writes_) return WriteAdmissionMode::Plain;
  auto handle = handles_.get(fh);
  if (!handle) return WriteAdmissionMode::Plain;
  std::lock_guard g(handle->lock);
  const bool local = handle->state.write && !handle->state.write->remote;
  return local ? WriteAdmissionMode::LocalWriteSession : WriteAdmissionMode::Plain;
}

bool DistributedFs::accepts_queued_writes(FileHandle fh) {
  if (!writes_) return false;
  auto handle = handles_.get(fh);
  if (!handle || !writable(handle->flags)) return false;
  if ((handle->flags & static_cast<std::uint32_t>(O_APPEND | O_DSYNC | O_SYNC)) != 0) return false;
  std::lock_guard g(handle->lock);
  return handle->state.write && !handle->state.write->remote;
}

Result<std::size_t> DistributedFs::write_with_options(const CallerContext&, FileHandle fh,
                                                      std::uint64_t offset,
                                                      std::span<const std::uint8_t> data,
                                                      bool kill_suidgid) {
  auto handle = handles_.get(fh);
  if (!handle) return std::unexpected(util::stale("DFS file handle is no longer open"));
  auto snap = handles::DfsFileHandleSnapshot::from_handle(handle);
  if (!snap) return std::unexpected(std::move(snap).error());
  if (has_lazy_xattr(snap->view->record) && !handle->lazy_fill_writer) {
    return std::unexpected(util::invalid("immutable-origin files cannot be written by callers"));
  }
  if (!writable(snap->flags)) {
    return std::unexpected(util::bad_file_descriptor("DFS handle was not opened for writing"));
  }
  if (!snap->write)
    return std::unexpected(util::invalid("writable DFS handle has no write session"));
  if (snap->write->remote) return missing_part("write at the owner node");
  if (!writes_) return missing_part("write (write path)");
  return writes_->write(*handle, snap->write->session, offset, data, kill_suidgid);
}

Status DistributedFs::flush(const CallerContext&, FileHandle fh) {
  if (!handles_.get(fh)) return std::unexpected(util::stale("DFS file handle is no longer open"));
  if (!writes_) return {};
  auto target = write_target(fh);
  if (!target) return {};  // nothing written through this handle
  return writes_->sync_handle(*target->first.handle, target->second,
                              write_pipeline::CommitReason::Close);
}

Status DistributedFs::fsync(const CallerContext&, FileHandle fh, bool metadata) {
  if (!handles_.get(fh)) return std::unexpected(util::stale("DFS file handle is no longer open"));
  if (!writes_) return {};
  auto target = write_target(fh);
  if (!target) return {};
  return writes_->sync_handle(
      *target->first.handle, target->second,
      metadata ? write_pipeline::CommitReason::Fsync : write_pipeline::CommitReason::Fdatasync);
}

Result<SyncReceipt> DistributedFs::fsync_receipt(const CallerContext& ctx, FileHandle fh,
                                                 bool metadata) {
  QEL_CHECK(fsync(ctx, fh, metadata));
  return sync_receipt_with_proxied_commit(fh);
}

Result<std::uint64_t> DistributedFs::copy_file_range(const CallerContext&,
                                                     const CopyFileRangeRequest& request) {
  auto source_handle = handles_.get(request.source);
  if (!source_handle) return std::unexpected(util::stale("DFS file handle is no longer open"));
  auto source = handles::DfsFileHandleSnapshot::from_handle(source_handle);
  if (!source) return std::unexpected(std::move(source).error());
  auto destination_handle = handles_.get(request.destination);
  if (!destination_handle) return std::unexpected(util::stale("DFS file handle is no longer open"));
  auto destination = handles::DfsFileHandleSnapshot::from_handle(destination_handle);
  if (!destination) return std::unexpected(std::move(destination).error());
  if (has_lazy_xattr(source->view->record) || has_lazy_xattr(destination->view->record)) {
    return qel_error::fail(code::IO_NOT_SUPPORTED, "lazy files do not support COW range copy");
  }
  if ((source->flags & O_ACCMODE) == O_WRONLY || !writable(destination->flags)) {
    return std::unexpected(
        util::bad_file_descriptor("COW copy requires readable source and writable destination"));
  }
  if (source->inode == destination->inode) {
    return qel_error::fail(code::IO_NOT_SUPPORTED, "same-inode COW range is unsupported");
  }
  if (!destination->write) {
    return std::unexpected(util::bad_file_descriptor("missing destination write session"));
  }
  if ((destination->flags & O_APPEND) != 0 || destination->write->remote) {
    return qel_error::fail(code::IO_NOT_SUPPORTED,
                           "COW requires local destination authority and committed source");
  }
  // A source whose current bytes live at another owner is not committed
  // here.
  if (QEL_TRY(remote_provider_visible_for_reads(source->inode))) {
    return qel_error::fail(code::IO_NOT_SUPPORTED,
                           "COW requires local destination authority and committed source");
  }
  if (!writes_) return missing_part("copy_file_range (write path)");
  if (auto own = writes_->commit_inode(source->inode, write_pipeline::CommitReason::Fsync); !own) {
    return std::unexpected(std::move(own).error());
  }
  auto fetched = meta_->get_inode(source->inode);
  if (!fetched) return std::unexpected(std::move(fetched).error());
  auto record = identity_->validate_inode(std::move(*fetched));
  if (!record) return std::unexpected(std::move(record).error());
  if (!record->head_version_id) return 0;
  auto version = meta_->get_file_version(*record->head_version_id);
  if (!version) return std::unexpected(std::move(version).error());
  const std::uint64_t size = version->version.length;
  if (request.source_offset >= size || request.length == 0) return 0;
  const std::uint64_t length = std::min<std::uint64_t>(
      {size - request.source_offset, request.length, std::uint64_t{4294967295u}});
  auto sequence = writes_->commit_cloned_range(destination->inode, *version, request.source_offset,
                                               request.destination_offset, length, false);
  if (!sequence) return std::unexpected(std::move(sequence).error());
  {
    std::lock_guard g(destination_handle->lock);
    if (destination_handle->state.write) {
      auto& w = destination_handle->state.write->session;
      w.write_progress = std::max(w.write_progress, *sequence);
      w.committed_progress = std::max(w.committed_progress, *sequence);
    }
  }
  qel_logging::correlated_logger().log(qel_logging::Level::Info, "dfs.cow_range_committed",
                                       {{"source_inode", source->inode.str()},
                                        {"destination_inode", destination->inode.str()},
                                        {"source_version", version->version.id.str()},
                                        {"source_offset", request.source_offset},
                                        {"destination_offset", request.destination_offset},
                                        {"length", length}});
  return length;
}

Result<std::shared_ptr<handles::RemoteDfsWriteSession>>
DistributedFs::remote_provider_visible_for_reads(const InodeId& inode) {
  if (writes_) {
    if (auto cell = writes_->table().get(inode)) {
      std::lock_guard g(cell->mu);
      if (cell->state.local_write_activity()) return nullptr;
    }
  }
  // The owner's session that serves the inode: the remote write session of
  // one of its open handles.
  for (const auto& handle : handles_.for_inode(inode)) {
    std::lock_guard g(handle->lock);
    if (handle->state.write && handle->state.write->remote) return handle->state.write->remote;
  }
  return nullptr;
}

Status DistributedFs::release(const CallerContext&, FileHandle fh) {
  auto kept = release_file_handle(fh);
  if (!kept) return std::unexpected(std::move(kept).error());
  if (*kept) return std::unexpected(std::move(**kept));
  return {};
}

}  // namespace qel::node::vfs::dfs
