/*
 * Turns filesystem calls that carry node-local inode and handle numbers into metadata-server
 * requests, and turns the replies back into attributes, entries and handles. A call usually
 * resolves its inode number through inode_map_, calls meta_, and passes a returned record through
 * identity_->validate_inode before using it. Mutations obtain an operation id, and those that
 * depend on the current state also send the revision they read. File and directory handles live in
 * handles_: open, create and opendir add them, and getattr, setattr and readdir look them up by
 * number. File data is left to others: resizes and write sessions go to writes_ or files_, read
 * views to read_, and opens of files leased to another node to owner_. writes_, gc_ and capacity_
 * may be absent, and the code that uses them tests for that first.
 */
#include "src/node/vfs/dfs/namespace/namespace.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>
#include <utility>

#include "lib/logging/logging.h"
#include "src/node/gc/references.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"

namespace qel::node::vfs::dfs::namespace_ops {

namespace {

namespace code = qel_error::code;
using qel::dfs::Bytes;
using qel::dfs::InodeId;
using qel::dfs::InodeRecord;
using qel_error::Error;
using util::has_lazy_xattr;
using util::missing_part;

// getxattr answers this name itself and getxattr_is_fixed_local reports it, so both must go on
// using the same constant.
constexpr std::string_view kCapability = "security.capability";
// Entries asked for in one metadata call. It is independent of the limit a readdir caller passes:
// surplus entries stay cached on the directory handle for later calls.
constexpr std::uint32_t kReadDirPageLimit = 1024;
// The symbolic-link file type bits (0120000) together with permissions 0777. The umask is not
// applied to it, unlike the modes in mkdir, mknod and create.
constexpr std::uint32_t kSymlinkMode = 0120777;

// Names, link targets and xattr values are carried as raw bytes in both directions. No encoding is
// checked or changed, and embedded NUL bytes survive because the length comes from the view.
Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The access mode is a small number under a mask, not a set of independent bits: O_RDONLY is 0 and
// cannot be tested with a plain AND. O_WRONLY and O_RDWR both count as writable, whatever other
// flags such as O_TRUNC are set.
bool writable(std::uint32_t flags) { return (flags & O_ACCMODE) != O_RDONLY; }

}  // namespace

// capacity may be empty, in which case statfs reports a missing part. sleep is called without a
// test when rename meets a conflict, so it must be callable; passing it in lets the waits be
// replaced.
NamespaceOps::NamespaceOps(context::DfsContext& context, file_write::FileWrites& files,
                           read_path::ReadPath& reads,
                           std::shared_ptr<owner_route::OwnerRoute> owner,
                           std::function<qel_error::Result<FsStats>()> capacity,
                           std::function<void(std::chrono::milliseconds)> sleep)
    : Component(context),
      files_(files),
      read_(reads),
      owner_(std::move(owner)),
      capacity_(std::move(capacity)),
      sleep_(std::move(sleep)) {}

// True for the one name whose getxattr result is a constant error that needs no metadata call.
// getxattr still resolves the inode number first, so an unknown inode reports its own error
// instead.
bool NamespaceOps::getxattr_is_fixed_local(std::string_view name) { return name == kCapability; }

// Resolves the parent number, asks the server for the name, then gives the found inode a local
// number. The order matters: the record is validated before its id can enter the inode map.
Result<BackendEntry> NamespaceOps::lookup(const CallerContext&, BackendInode parent,
                                          std::string_view name) {
  auto parent_id = inode_map_.inode_id(parent);
  if (!parent_id) return std::unexpected(std::move(parent_id).error());
  auto found = meta_->lookup(*parent_id, to_bytes(name));
  if (!found) return std::unexpected(std::move(found).error());
  // Two layers are unpacked here: the outer result is a failed call, the inner optional an absent
  // name. Absence is a successful reply from the port and becomes NODE_VFS_NOT_FOUND only at this
  // point.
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

// With a handle, the inode comes from the handle's snapshot and ino is not consulted; without one,
// ino is mapped. Both ways end in a fetch of the record unless the read-only shortcut applies.
Result<FileAttributes> NamespaceOps::getattr(const CallerContext&, BackendInode ino,
                                             std::optional<FileHandle> fh) {
  InodeId id;
  if (fh) {
    // This comes before the handle is looked up, so that the snapshot below is taken after any
    // pending view has been retried.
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

// The figures come from capacity_ and do not depend on the inode. The inode is still resolved and
// fetched first, so a bad one fails even though its record adds nothing to the answer.
Result<FsStats> NamespaceOps::statfs(const CallerContext&, BackendInode ino) {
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

Result<FileAttributes> NamespaceOps::setattr(const CallerContext& ctx, BackendInode ino,
                                             std::optional<FileHandle> fh,
                                             const SetAttrChanges& changes) {
  return setattr_with_options(ctx, ino, fh, changes, false, false);
}

// Works in a fixed order: convert times, refuse resizes of immutable-origin files, wait for local
// writes, send the attribute update, then resize. The attribute update and the resize are two
// separate steps, so an error from the resize can be returned after the attributes have already
// changed.
Result<FileAttributes> NamespaceOps::setattr_with_options(const CallerContext& ctx,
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
  // This check stands ahead of the attribute update so that a refused resize leaves mode, owner
  // and times untouched as well.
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
  // The cell is null when this node has no write pipeline or holds no write state for the inode,
  // and the whole step is then skipped. turn is declared outside the block so that the ticket
  // stays in scope across both the attribute update and the resize, until the function returns.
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
  // The optionals are tested for presence, not for value: a change to uid 0 or to a time of 0 ms
  // still counts as an update. With only a size given, this is false and control goes straight on
  // to the resize.
  const bool update = timestamps_now || atime_ms || mtime_ms || changes.uid || changes.gid || mode;
  if (update) {
    // Fetched after the write state above was settled, so the revision sent as
    // expected_inode_revision is not one from before that commit. An older record must not be
    // reused here.
    auto record = fetch(*id);
    if (!record) return std::unexpected(std::move(record).error());
    meta_port::SetInodeAttributesRequest request;
    request.operation_id = identity_->operation_id("setattr");
    request.caller = util::caller_context(ctx);
    request.inode_id = *id;
    request.expected_inode_revision = record->revision;
    request.update.atime_unix_ms = atime_ms;
    request.update.mtime_unix_ms = mtime_ms;
    // ctime is sent with every update, whichever attribute changed, and is taken from this node's
    // clock; callers have no field of their own for it.
    request.update.ctime_unix_ms = now_ms();
    request.update.mode = mode;
    request.update.uid = changes.uid;
    request.update.gid = changes.gid;
    request.update.timestamps_now = timestamps_now;
    auto updated = meta_->set_inode_attributes(request);
    if (!updated) return std::unexpected(std::move(updated).error());
    auto checked = identity_->validate_inode(std::move(*updated));
    if (!checked) return std::unexpected(std::move(checked).error());
    // Without a size change the server's reply is the final answer. With one, the reply is only
    // checked, and the attributes returned come from resize_file.
    if (!changes.size) return visible_attributes(*checked);
  }
  // Reached without a size only when there was nothing to update, so an empty change set behaves
  // like getattr and sends no mutation.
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
  return files_.resize_file(*id, *changes.size, fh, kill_suidgid);
}

// The common tail of mkdir, mknod and symlink. It takes the whole result, failures included, so
// that callers can pass the port's reply straight in. link has its own tail because it names an
// inode that already existed and reports it through visible_attributes.
Result<BackendEntry> NamespaceOps::created_entry(Result<InodeRecord> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  auto record = identity_->validate_inode(std::move(*reply));
  if (!record) return std::unexpected(std::move(record).error());
  auto number = backend_inode(record->inode_id);
  if (!number) return std::unexpected(std::move(number).error());
  return BackendEntry{util::attributes(*record, 0, 0), *number};
}

// The clock is read once, so the new directory's three times are equal. The umask clears bits from
// the requested mode: 0777 with umask 022 is sent as 0755.
Result<BackendEntry> NamespaceOps::mkdir(const CallerContext& ctx, BackendInode parent,
                                         std::string_view name, std::uint32_t mode) {
  const std::uint64_t now = now_ms();
  auto op = identity_->operation_id("mkdir");
  auto parent_id = inode_map_.inode_id(parent);
  if (!parent_id) return std::unexpected(std::move(parent_id).error());
  qel::dfs::InodeAttributes attrs{mode & ~ctx.umask, ctx.uid, ctx.gid, 2, now, now, now};
  return created_entry(
      meta_->mkdir(op, *parent_id, to_bytes(name), attrs, util::caller_context(ctx)));
}

// Creates only the kinds that special_node_of accepts. Others are refused before the parent is
// resolved or the server is called.
Result<BackendEntry> NamespaceOps::mknod(const CallerContext& ctx, BackendInode parent,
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

// The target is stored as the bytes given, without being resolved or checked, so a link to a
// missing path is accepted here.
Result<BackendEntry> NamespaceOps::symlink(const CallerContext& ctx, BackendInode parent,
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

// Asks for the target directly, without fetching the record first; an inode that is not a symbolic
// link is therefore left for the server to refuse.
Result<std::string> NamespaceOps::readlink(const CallerContext&, BackendInode ino) {
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  auto target = meta_->read_link({*id, identity_->namespace_id()});
  if (!target) return std::unexpected(std::move(target).error());
  return to_string(*target);
}

// Needs two inodes resolved: the existing one and the new parent. The existing record is fetched
// only for its revision, which tells the server what state of the inode the link was based on.
Result<BackendEntry> NamespaceOps::link(const CallerContext& ctx, BackendInode ino,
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

// The reply is the removed name's inode record. It is validated and then dropped, so an error from
// that check means the reply was not accepted, not that the name is still there.
Status NamespaceOps::unlink(const CallerContext& ctx, BackendInode parent, std::string_view name) {
  auto op = identity_->operation_id("unlink");
  auto parent_id = inode_map_.inode_id(parent);
  if (!parent_id) return std::unexpected(std::move(parent_id).error());
  auto removed = meta_->unlink(op, *parent_id, to_bytes(name), util::caller_context(ctx));
  if (!removed) return std::unexpected(std::move(removed).error());
  auto checked = identity_->validate_inode(std::move(*removed));
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

// Follows the same path as unlink, but leaves it to the server to judge whether the directory may
// be removed; neither its type nor its contents are examined here.
Status NamespaceOps::rmdir(const CallerContext& ctx, BackendInode parent, std::string_view name) {
  auto op = identity_->operation_id("rmdir");
  auto parent_id = inode_map_.inode_id(parent);
  if (!parent_id) return std::unexpected(std::move(parent_id).error());
  auto removed = meta_->rmdir(op, *parent_id, to_bytes(name), util::caller_context(ctx));
  if (!removed) return std::unexpected(std::move(removed).error());
  auto checked = identity_->validate_inode(std::move(*removed));
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

// Flags of 0 replace an existing target and RENAME_NOREPLACE refuses one; this becomes the port's
// replace argument. Other flags, such as RENAME_EXCHANGE, are turned away before an operation id
// is made.
Status NamespaceOps::rename(const CallerContext& ctx, BackendInode parent, std::string_view name,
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
  // The names and the caller are built once and kept as locals, because the retries below must
  // send exactly the same request as the first attempt.
  const Bytes old_name = to_bytes(name);
  const Bytes to_name = to_bytes(new_name);
  const auto caller = util::caller_context(ctx);
  // A conflict is sent again under the same operation id after 2, 4 and
  // 6 ms: four attempts at most.
  auto outcome = meta_->rename(op, *old_parent, old_name, *to_parent, to_name, flags == 0, caller);
  for (int retry = 1; retry <= 3; ++retry) {
    // Only a conflict is worth repeating; success or another error leaves at once. If the fourth
    // attempt conflicts too, the loop runs out and that conflict is returned to the caller.
    if (outcome || outcome.error().code() != code::META_DFS_CONFLICT) break;
    sleep_(std::chrono::milliseconds(2 * retry));
    outcome = meta_->rename(op, *old_parent, old_name, *to_parent, to_name, flags == 0, caller);
  }
  if (!outcome) return std::unexpected(std::move(outcome).error());
  auto moved = identity_->validate_inode(std::move(outcome->inode));
  if (!moved) return std::unexpected(std::move(moved).error());
  // Present only when the rename displaced an inode. Its record is checked like the moved one but
  // is not otherwise used.
  if (outcome->replaced_inode) {
    auto replaced = identity_->validate_inode(std::move(*outcome->replaced_inode));
    if (!replaced) return std::unexpected(std::move(replaced).error());
  }
  return {};
}

// Checks that the inode is a directory and registers a handle for it. No entries are read yet;
// readdir loads them page by page on demand.
Result<DirectoryHandle> NamespaceOps::opendir(const CallerContext&, BackendInode ino) {
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  auto record = fetch(*id);
  if (!record) return std::unexpected(std::move(record).error());
  if (!record->kind.is_directory()) return std::unexpected(Error::from_errno(ENOTDIR));
  const std::uint64_t number = handles_.next_handle();
  handles_.insert_directory(number, std::make_shared<handles::DfsDirectoryHandle>(*id));
  return number;
}

// The handle caches the entries loaded so far, and offset is an index into that cache. Pages are
// fetched only until it covers offset plus limit, so rereading an earlier offset costs no metadata
// call. On a fresh handle with full pages, offset 2000 and limit 100 need 2100 entries and thus
// three pages of 1024.
Result<std::vector<DirectoryEntry>> NamespaceOps::readdir(const CallerContext&, DirectoryHandle dh,
                                                          std::uint64_t offset, std::size_t limit) {
  auto dir = handles_.directory(dh);
  if (!dir) return std::unexpected(util::stale("DFS directory handle is no longer open"));
  // Held over the metadata calls too: two readers of one handle would otherwise fetch from the
  // same resume_name and append the same entries twice.
  std::lock_guard guard(dir->lock);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The sum is capped instead of wrapping round. A wrapped value would be small, and the loop
  // would stop before reaching the requested entries.
  const std::uint64_t wanted = offset > kMax - limit ? kMax : offset + limit;
  while (dir->entries.size() < wanted && !dir->end_reached) {
    auto page = meta_->read_dir_page(dir->inode, to_bytes(dir->resume_name), kReadDirPageLimit);
    if (!page) return std::unexpected(std::move(page).error());
    // Such a page would leave resume_name and the cache unchanged, so the loop would send the same
    // request again without end.
    if (page->entries.empty() && !page->end) {
      return std::unexpected(util::unavailable("DFS ReadDir returned an empty non-final page"));
    }
    dir->end_reached = page->end;
    for (auto& entry : page->entries) {
      // Names must rise strictly, and across page borders too, since resume_name carries over from
      // the page before. After "b", both "a" and a second "b" are refused, which also keeps
      // duplicates out of the cache.
      std::string name = to_string(entry.name);
      // Bytewise: char_traits<char> compares as unsigned char.
      if (!(name > dir->resume_name)) {
        return std::unexpected(util::unavailable("DFS ReadDir page is out of name order"));
      }
      auto number = backend_inode(entry.inode_id);
      if (!number) return std::unexpected(std::move(number).error());
      // Copied before the name is moved into the cache entry below; the next page request
      // continues after this name.
      dir->resume_name = name;
      auto [kind, rdev] = util::kind_of(entry.kind);
      dir->entries.push_back({kind, rdev, std::move(name), *number});
    }
  }
  std::vector<DirectoryEntry> out;
  // The last field is the offset at which to continue after that entry. With offset 10 and limit
  // 5, the entries at 10 to 14 are returned with 11 to 15, and the next call starts at 15. An
  // offset at or past the end of the listing gives an empty vector.
  for (std::uint64_t i = offset; i < dir->entries.size() && i < wanted; ++i) {
    const auto& e = dir->entries[i];
    out.push_back({e.kind, e.rdev, e.name, e.inode, i + 1});
  }
  return out;
}

// Only checks that the handle is open. The namespace operations here return after the server has
// replied, so the directory handle holds no changes to flush.
Status NamespaceOps::fsyncdir(const CallerContext&, DirectoryHandle dh, bool) {
  if (!handles_.directory(dh)) {
    return std::unexpected(util::stale("DFS directory handle is no longer open"));
  }
  return {};
}

// Removing the handle also ends its number: a second release, or a readdir with it afterwards,
// reports a stale handle.
Status NamespaceOps::releasedir(const CallerContext&, DirectoryHandle dh) {
  if (!handles_.remove_directory(dh)) {
    return std::unexpected(util::stale("DFS directory handle is no longer open"));
  }
  return {};
}

Result<std::string> NamespaceOps::getxattr(const CallerContext& ctx, BackendInode ino,
                                           std::string_view name) {
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  // Answered here so that this name costs no round trip to the server. The other names go to the
  // server unfiltered, which decides what it supports.
  if (name == kCapability) {
    return std::unexpected(
        Error::coded(code::IO_NOT_SUPPORTED, "DFS currently supports only user.* xattrs"));
  }
  auto value = meta_->get_xattr({util::caller_context(ctx), *id, to_bytes(name)});
  if (!value) return std::unexpected(std::move(value).error());
  return to_string(*value);
}

// Builds the form listxattr(2) uses: the names one after another, each closed by a NUL. "user.a"
// and "user.b" give 14 bytes; no names give an empty string.
Result<std::string> NamespaceOps::listxattr(const CallerContext& ctx, BackendInode ino) {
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

// Fetches the record for its revision, so that the server can tell whether the inode changed
// between that read and this write.
Status NamespaceOps::setxattr(const CallerContext& ctx, BackendInode ino, std::string_view name,
                              std::string_view value, std::int32_t flags) {
  auto id = inode_map_.inode_id(ino);
  if (!id) return std::unexpected(std::move(id).error());
  auto record = fetch(*id);
  if (!record) return std::unexpected(std::move(record).error());
  meta_port::SetXattrRequest request;
  request.operation_id = identity_->operation_id("setxattr");
  // The range must be checked before the cast to SetXattrMode below, since the cast itself would
  // accept a number that names no mode. The value 3, create and replace together, is refused here.
  if (flags < 0 || flags > 2) return std::unexpected(util::invalid("invalid DFS xattr set flags"));
  request.caller = util::caller_context(ctx);
  request.inode_id = *id;
  request.name = to_bytes(name);
  request.value = to_bytes(value);
  request.expected_inode_revision = record->revision;
  // The enumerators are the setxattr(2) flags shifted by one: 0 becomes Set (1), XATTR_CREATE (1)
  // becomes CreateOnly (2) and XATTR_REPLACE (2) becomes ReplaceOnly (3). Renumbering either side
  // breaks this.
  request.mode = static_cast<meta_port::SetXattrMode>(flags + 1);
  auto updated = meta_->set_xattr(request);
  if (!updated) return std::unexpected(std::move(updated).error());
  auto checked = identity_->validate_inode(std::move(*updated));
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

// Sends the fetched revision as setxattr does. Whether the attribute exists is not tested here;
// that answer comes from the server.
Status NamespaceOps::removexattr(const CallerContext& ctx, BackendInode ino,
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

Result<FileHandle> NamespaceOps::open(const CallerContext& ctx, BackendInode ino,
                                      std::int32_t flags) {
  return open_with_options(ctx, ino, flags, false);
}

// Takes one of four ways: a read-only view, a write open passed to the node that holds the lease,
// a session in this node's write pipeline, or a plain local session when there is no pipeline.
// Special nodes and writes to immutable-origin files are refused before any of them.
Result<FileHandle> NamespaceOps::open_with_options(const CallerContext&, BackendInode ino,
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
  // O_RDONLY is 0, so a nonzero result means write access, truncation or both. O_TRUNC is in the
  // mask so that a read-only open cannot ask to truncate such a file.
  if (has_lazy_xattr(*record) && (flags & (O_ACCMODE | O_TRUNC)) != 0) {
    return std::unexpected(util::invalid("immutable-origin files only allow read opens"));
  }
  handles::DfsFileHandle handle;
  handle.inode = *id;
  handle.flags = flags;
  if (!writable(flags)) {
    handle.record = *record;
    auto number = QEL_TRY(allocate_handle(std::move(handle)));
    // The view is started under the handle's number, so the handle has to be registered first. If
    // the start fails it is removed again, and the failed open leaves no handle behind.
    if (auto started = read_.start_native_view(number, *record); !started) {
      (void)handles_.remove(number);
      return std::unexpected(std::move(started).error());
    }
    return number;
  }
  // From here on the record returned with the lease is used instead of the one fetched above, so
  // the session starts from the state that came with that lease.
  auto authority = meta_->resolve_write_authority(*id);
  if (!authority) return std::unexpected(std::move(authority).error());
  auto checked = identity_->validate_inode(std::move(authority->inode));
  if (!checked) return std::unexpected(std::move(checked).error());
  if (!identity_->owns(authority->lease)) {
    return owner_->open_write(*checked, authority->lease, flags);
  }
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
    // The session was opened before the truncation or privilege change was tried, so on failure it
    // has to be left again; no handle exists yet through which a later release could do it.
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
  // Without a head version there is no data to cut off, so the open goes on and O_TRUNC needs no
  // further work.
  if ((flags & O_TRUNC) != 0 && checked->head_version_id) {
    return missing_part("truncate (write path)");
  }
  handle.write = files_.local_write_session(*checked, authority->lease, flags);
  handle.record = std::move(*checked);
  return allocate_handle(std::move(handle));
}

Result<CreatedFile> NamespaceOps::create(const CallerContext& ctx, BackendInode parent,
                                         std::string_view name, std::uint32_t mode,
                                         std::int32_t flags) {
  return create_with_options(ctx, parent, name, mode, flags, false);
}

// Creates the inode and opens it in one step: the create reply brings both the record and a write
// lease, so no separate authority lookup is made. It returns the new entry together with an open
// handle.
Result<CreatedFile> NamespaceOps::create_with_options(const CallerContext& ctx, BackendInode parent,
                                                      std::string_view name, std::uint32_t mode,
                                                      std::int32_t flags, bool kill_suidgid) {
  const std::uint64_t now = now_ms();
  std::uint32_t effective = mode & ~ctx.umask;
  // Setuid is cleared in any case, setgid only when group execute is set; without that bit, setgid
  // does not mark a program to run with the group's rights. Thus 06755 becomes 0755, while 02644
  // stays as it is.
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
  // The pin is tied to this create's operation id and stored in the handle, so it is kept with the
  // handle and not just for the length of this call.
  if (gc_) handle.gc_pin = gc_->created_handle_pin(op.str());
  if (writes_) {
    auto session = writes_->open_write_session(*record, created->lease, handle.flags);
    if (!session) return std::unexpected(std::move(session).error());
    handle.write = handles::DfsRemoteWriteSession{std::move(*session), nullptr};
  } else {
    handle.write = files_.local_write_session(*record, created->lease, handle.flags);
  }
  // Copied, not moved: the record's inode id and attributes are still needed below for the
  // returned entry.
  handle.record = *record;
  auto number = allocate_handle(std::move(handle));
  if (!number) return std::unexpected(std::move(number).error());
  auto ino = inode_map_.get_or_create(record->inode_id);
  if (!ino) return std::unexpected(std::move(ino).error());
  return CreatedFile{BackendEntry{util::attributes(*record, 0, 0), *ino}, *number};
}

}  // namespace qel::node::vfs::dfs::namespace_ops
