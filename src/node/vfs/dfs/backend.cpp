/*
 * Assembles the DFS backend and hands its calls to the parts that serve them. The constructor
 * builds one context, then the parts that work on it, and last puts the read engine, the GC
 * references and the optional write pipeline into that context. Most methods after that are plain
 * forwards with arguments and result unchanged. Those that do more are mainly the writeback calls,
 * which cope with a missing pipeline, the fsync calls, which add a deadline, and read_reply_async,
 * which checks who owns the read.
 */
#include "src/node/vfs/dfs/backend.h"

#include <thread>
#include <utility>

#include "src/node/call_deadline/call_deadline.h"
#include "src/node/gc/references.h"
#include "src/node/vfs/dfs/core/util.h"

namespace qel::node::vfs::dfs {

namespace {

// Calling an empty std::function throws std::bad_function_call, so an unset sleep is replaced by
// one that blocks the calling thread, and names_ can call it without a check.
std::function<void(std::chrono::milliseconds)> sleep_or_default(
    std::function<void(std::chrono::milliseconds)> sleep) {
  if (sleep) return sleep;
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// Puts the absent route in place of a null one, so the lock calls below can use owner_ without a
// null check.
std::shared_ptr<owner_route::OwnerRoute> route_or_absent(
    std::shared_ptr<owner_route::OwnerRoute> route) {
  return route ? std::move(route) : owner_route::absent();
}

}  // namespace

// Members are initialized in the order the class declares them, and the order matters: context_ is
// first because the parts take a reference to it, and lazy_ precedes reads_, which takes a
// reference to it. lazy_ also gets *this while reads_ and names_ do not exist yet, so its
// constructor must not call backend methods that use them. options.clock is copied, not moved,
// because the identity and the context both need it.
DistributedFs::DistributedFs(DistributedFsOptions options)
    : context_(std::make_unique<context::DfsContext>(
          std::make_shared<identity::NodeIdentity>(std::move(options.namespace_id),
                                                   std::move(options.node_id),
                                                   std::move(options.session_id), options.clock),
          std::move(options.meta), options.clock)),
      shared_(*context_),
      owner_(route_or_absent(std::move(options.owner_route))),
      files_(*context_, owner_),
      lazy_(*context_, *this, std::move(options.lazy_registry)),
      reads_(*context_, lazy_),
      names_(*context_, files_, reads_, owner_, std::move(options.capacity),
             sleep_or_default(std::move(options.sleep))),
      fsync_timeout_(options.fsync_timeout) {
  // The parts are already built here, so they have to look these up in the context when needed; a
  // copy taken in a part's constructor would miss them.
  context_->engine = std::move(options.read_engine);
  context_->gc = std::move(options.gc_references);
  // The bounds were validated with the configuration; out-of-range values
  // from a test fall back to the defaults.
  (void)context_->versions.set_capacity(options.version_cache_entries);
  (void)context_->versions.set_byte_limit(options.version_cache_bytes);
  // Comes after context_->gc is set, because a pipeline whose options bring no GC references takes
  // the context's. Without pipeline options, context_->writes stays null until with_write_pipeline
  // sets it.
  if (options.write_pipeline) {
    if (!options.write_pipeline->gc_references) {
      options.write_pipeline->gc_references = context_->gc;
    }
    context_->writes = std::make_unique<write_pipeline::WritePipeline>(
        std::move(*options.write_pipeline), context_->meta, context_->identity, context_->clock);
    // Has to follow the assignment above: the call takes no argument, so shared_ finds the new
    // pipeline through the context.
    shared_.listen_to_commits();
  }
}

// Members are destroyed in reverse order of declaration, so context_ goes last and a part's
// destructor can still use the context it refers to.
DistributedFs::~DistributedFs() = default;

// Assembly.

DistributedFs& DistributedFs::with_gc_references(std::shared_ptr<gc::GcReferences> references) {
  // An existing pipeline has its own setting and must be told as well, or it would keep the old
  // references. It gets the new ones even if its options had brought others.
  context_->gc = std::move(references);
  if (context_->writes) context_->writes->set_gc_references(context_->gc);
  return *this;
}

DistributedFs& DistributedFs::with_version_cache_capacity(std::uint64_t entries) {
  (void)context_->versions.set_capacity(entries);
  return *this;
}

DistributedFs& DistributedFs::with_version_cache_bytes(std::uint64_t bytes) {
  (void)context_->versions.set_byte_limit(bytes);
  return *this;
}

// The bounds are checked before anything is changed, so a refused call leaves the context as it
// was. Both limits are inclusive: with 1024 descriptors, 8 upload chunks pass and 9 are refused,
// and 0 is refused for either.
Status DistributedFs::with_write_pipeline(write_pipeline::WritePipelineOptions options) {
  if (options.unpublished_descriptors < 1 || options.unpublished_descriptors > 1024 ||
      options.upload_inflight_chunks < 1 || options.upload_inflight_chunks > 8) {
    return std::unexpected(util::invalid("invalid native write pipeline configuration"));
  }
  // References given in the options win over the context's. Since with_gc_references also updates
  // an existing pipeline, it may be called before or after this method.
  if (!options.gc_references) options.gc_references = context_->gc;
  // The new pipeline is fully built before the assignment destroys the old one, so both exist for
  // a moment. A raw pointer taken earlier from write_pipeline() dangles afterwards.
  context_->writes = std::make_unique<write_pipeline::WritePipeline>(
      std::move(options), context_->meta, context_->identity, context_->clock);
  shared_.listen_to_commits();
  context_->writes->observe();
  return {};
}

Status DistributedFs::flush_gc_releases() {
  if (!context_->gc) return {};
  return context_->gc->flush();
}

// Background writeback.

Result<bool> DistributedFs::writeback_ready() {
  // A missing pipeline is a normal configuration, so this method and the next three answer with an
  // empty value and not an error: false, 0, 0 and a null pointer, which the caller must check
  // before waiting on it.
  if (!context_->writes) return false;
  return context_->writes->writeback_ready();
}

Result<std::uint64_t> DistributedFs::progress_writeback() {
  if (!context_->writes) return 0;
  return context_->writes->progress_writeback();
}

Result<std::uint64_t> DistributedFs::writeback_pending() {
  if (!context_->writes) return 0;
  return context_->writes->writeback_pending();
}

std::shared_ptr<write_pipeline::WritebackWakeup> DistributedFs::pressure_notification() const {
  if (!context_->writes) return nullptr;
  return context_->writes->wakeup();
}

// Handle views and committed versions.

Status DistributedFs::advance_handles(const qel::dfs::InodeRecord& record,
                                      bool update_committed_progress,
                                      std::uint64_t committed_sequence, bool mark_dynamic) {
  return shared_.advance_handles(record, update_committed_progress, committed_sequence,
                                 mark_dynamic);
}
// Leaves progress and dynamic marking to the matching overload in shared_, so no default values
// are repeated here.
Status DistributedFs::advance_handles(const qel::dfs::InodeRecord& record) {
  return shared_.advance_handles(record);
}
Status DistributedFs::retry_pending_view(FileHandle fh) { return shared_.retry_pending_view(fh); }
Status DistributedFs::publish_deferred_views(const qel::dfs::InodeId& inode) {
  return shared_.publish_deferred_views(inode);
}
Result<std::shared_ptr<const handles::OpenedView>> DistributedFs::protected_view(
    const qel::dfs::InodeRecord& record) {
  return shared_.protected_view(record);
}
Status DistributedFs::update_handles_after_commit(const qel::dfs::InodeId& inode,
                                                  std::uint64_t committed_sequence) {
  return shared_.update_handles_after_commit(inode, committed_sequence);
}
Status DistributedFs::update_handle_write_progress(FileHandle fh, std::uint64_t sequence) {
  return shared_.update_handle_write_progress(fh, sequence);
}
Status DistributedFs::update_handle_error_cursor(FileHandle fh, std::uint64_t cursor) {
  return shared_.update_handle_error_cursor(fh, cursor);
}
Result<bool> DistributedFs::local_writers_open(const qel::dfs::InodeId& inode) {
  return shared_.local_writers_open(inode);
}
Result<bool> DistributedFs::local_write_activity(const qel::dfs::InodeId& inode) {
  return shared_.local_write_activity(inode);
}
Result<std::shared_ptr<handles::RemoteDfsWriteSession>>
DistributedFs::remote_provider_visible_for_reads(const qel::dfs::InodeId& inode) {
  return shared_.remote_provider_visible_for_reads(inode);
}
std::shared_ptr<gc::GcPin> DistributedFs::cached_base_reference(
    const write_state::InodeWriteState& state) {
  return context::Component::cached_base_reference(state);
}
// outcome has three cases: empty when no pin was asked for, an error inside when the pin failed,
// or the pin itself. view is a non-const reference because the pin is attached to it, so the
// caller must go on with this same object.
Result<bool> DistributedFs::settle_base_reference(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell,
    read_view::ResolvedReadView& view, std::optional<Result<std::shared_ptr<gc::GcPin>>> outcome) {
  return shared_.settle_base_reference(cell, view, std::move(outcome));
}
Status DistributedFs::retire_base_reference(const qel::dfs::InodeId& inode) {
  return shared_.retire_base_reference(inode);
}
// The return type keeps two failures apart: an error in the outer Result means the release failed,
// while an error inside the optional is an earlier background write failure. A caller that tests
// just the outer Result would lose the second.
Result<std::optional<qel_error::Error>> DistributedFs::release_file_handle(FileHandle fh) {
  return shared_.release_file_handle(fh);
}
Result<SyncReceipt> DistributedFs::sync_receipt_with_proxied_commit(FileHandle fh) {
  return shared_.sync_receipt_with_proxied_commit(fh);
}
Result<handles::DfsFileHandleSnapshot> DistributedFs::handle_snapshot(FileHandle fh) {
  return shared_.handle_snapshot(fh);
}
Result<version_cache::SharedVersion> DistributedFs::readonly_version_for_inode(
    const qel::dfs::InodeRecord& record) {
  return shared_.readonly_version_for_inode(record);
}
Result<std::size_t> DistributedFs::read_committed_inode(const qel::dfs::InodeRecord& record,
                                                        std::uint64_t offset,
                                                        std::span<std::uint8_t> buf) {
  return shared_.read_committed_inode(record, offset, buf);
}
// Goes to reads_ and not to shared_ as the committed read above does, because unpublished writes
// are laid over the base; the two can return different bytes for the same range.
Result<std::size_t> DistributedFs::read_visible_resolved(const read_view::ResolvedReadView& view,
                                                         std::uint64_t offset,
                                                         std::span<std::uint8_t> buf) {
  return reads_.read_visible_resolved(view, offset, buf);
}
Result<BackendInode> DistributedFs::backend_inode(const qel::dfs::InodeId& id) {
  return shared_.backend_inode(id);
}
Result<std::pair<std::uint64_t, std::uint64_t>> DistributedFs::inode_size_and_blocks(
    const qel::dfs::InodeRecord& record) {
  return shared_.inode_size_and_blocks(record);
}

// Lazy files.

Result<std::optional<std::size_t>> DistributedFs::lazy_read(
    const handles::DfsFileHandleSnapshot& snap, std::uint64_t offset, std::span<std::uint8_t> buf,
    std::chrono::steady_clock::time_point deadline) {
  // Empty and 0 are different answers: empty says the file is not lazy and must be read the usual
  // way, 0 is a lazy read that gave no bytes.
  return lazy_.lazy_read(snap, offset, buf, deadline);
}
// The deadline is a point in time, so passing it down does not restart it for each step of the
// fill, as a duration might.
Status DistributedFs::fill_lazy_owned(const qel::dfs::InodeId& inode,
                                      const lazy_fill::LazyFileSpec& spec, std::uint64_t offset,
                                      std::uint64_t length,
                                      std::chrono::steady_clock::time_point deadline) {
  return lazy_.fill_lazy_owned(inode, spec, offset, length, deadline);
}
Result<BackendEntry> DistributedFs::prepare_lazy_file(
    const CallerContext& ctx, BackendInode parent, std::string_view name,
    const qel::dfs::lazy_source::LazyFileSpec& spec) {
  return lazy_.prepare_lazy_file(ctx, parent, name, spec);
}
// Close admission before draining; in the other order a new fill could be admitted after the drain
// has returned and still be running during shutdown.
void DistributedFs::close_lazy_fill_admission() { lazy_.close_lazy_fill_admission(); }
void DistributedFs::drain_lazy_fills() { lazy_.drain_lazy_fills(); }

// Capabilities.

WriteAdmissionMode DistributedFs::write_admission_mode(FileHandle fh) {
  return files_.write_admission_mode(fh);
}
bool DistributedFs::accepts_queued_writes(FileHandle fh) {
  return files_.accepts_queued_writes(fh);
}
bool DistributedFs::getxattr_is_fixed_local(std::string_view name) {
  return names_.getxattr_is_fixed_local(name);
}
// The conversion from milliseconds to nanoseconds loses nothing: 30'000 ms becomes 30'000'000'000
// ns. The optional is filled even for a timeout of zero, so zero does not mean "no deadline" here.
std::optional<std::chrono::nanoseconds> DistributedFs::fsync_timeout() { return fsync_timeout_; }

// Advisory locks belong to the file's owner node.

Result<std::optional<LockRequest>> DistributedFs::getlk(const CallerContext& ctx, BackendInode ino,
                                                        FileHandle fh, const LockRequest& request) {
  // No lock state is kept in this class, and no ownership test is made here: the request goes to
  // the owner route as it came.
  return owner_->getlk(ctx, ino, fh, request);
}
Status DistributedFs::setlk(const CallerContext& ctx, BackendInode ino, FileHandle fh,
                            const LockRequest& request, const LockWaiterId& waiter) {
  return owner_->setlk(ctx, ino, fh, request, waiter);
}
// No inode or handle is passed, so the waiter id alone must name the wait: it has to equal the one
// given to setlk.
Status DistributedFs::cancel_lock_wait(const LockWaiterId& waiter) {
  return owner_->cancel_lock_wait(waiter);
}
Status DistributedFs::release_locks(const CallerContext& ctx, BackendInode ino, FileHandle fh,
                                    const FileLockOwner& owner, bool flock) {
  return owner_->release_locks(ctx, ino, fh, owner, flock);
}
Status DistributedFs::release_lock_session(std::string_view session) {
  return owner_->release_lock_session(session);
}

// Namespace.

Result<BackendEntry> DistributedFs::lookup(const CallerContext& ctx, BackendInode parent,
                                           std::string_view name) {
  // The calls from here to removexattr go to names_, which was built with files_, reads_ and
  // owner_ and so can reach file data and the owner node without coming back through this class.
  return names_.lookup(ctx, parent, name);
}
Result<FileAttributes> DistributedFs::getattr(const CallerContext& ctx, BackendInode ino,
                                              std::optional<FileHandle> fh) {
  return names_.getattr(ctx, ino, fh);
}
Result<FsStats> DistributedFs::statfs(const CallerContext& ctx, BackendInode ino) {
  return names_.statfs(ctx, ino);
}
Result<FileAttributes> DistributedFs::setattr(const CallerContext& ctx, BackendInode ino,
                                              std::optional<FileHandle> fh,
                                              const SetAttrChanges& changes) {
  return names_.setattr(ctx, ino, fh, changes);
}
// The last two parameters are both bool, so a swap would still compile; kill_suidgid comes first,
// then timestamps_now.
Result<FileAttributes> DistributedFs::setattr_with_options(const CallerContext& ctx,
                                                           BackendInode ino,
                                                           std::optional<FileHandle> fh,
                                                           const SetAttrChanges& changes,
                                                           bool kill_suidgid, bool timestamps_now) {
  return names_.setattr_with_options(ctx, ino, fh, changes, kill_suidgid, timestamps_now);
}
Result<CreatedFile> DistributedFs::create(const CallerContext& ctx, BackendInode parent,
                                          std::string_view name, std::uint32_t mode,
                                          std::int32_t flags) {
  return names_.create(ctx, parent, name, mode, flags);
}
Result<CreatedFile> DistributedFs::create_with_options(const CallerContext& ctx,
                                                       BackendInode parent, std::string_view name,
                                                       std::uint32_t mode, std::int32_t flags,
                                                       bool kill_suidgid) {
  return names_.create_with_options(ctx, parent, name, mode, flags, kill_suidgid);
}
// rdev comes before perm. Both are unsigned integers, so a swap would compile and could cut a
// 64-bit rdev to 32 bits.
Result<BackendEntry> DistributedFs::mknod(const CallerContext& ctx, BackendInode parent,
                                          std::string_view name, FileKind kind, std::uint64_t rdev,
                                          std::uint32_t perm) {
  return names_.mknod(ctx, parent, name, kind, rdev, perm);
}
// File handles are opened through names_ but written and released through files_, and read through
// reads_, so these parts must agree on the handle table they share in the context.
Result<FileHandle> DistributedFs::open(const CallerContext& ctx, BackendInode ino,
                                       std::int32_t flags) {
  return names_.open(ctx, ino, flags);
}
Result<FileHandle> DistributedFs::open_with_options(const CallerContext& ctx, BackendInode ino,
                                                    std::int32_t flags, bool kill_suidgid) {
  return names_.open_with_options(ctx, ino, flags, kill_suidgid);
}
Result<DirectoryHandle> DistributedFs::opendir(const CallerContext& ctx, BackendInode ino) {
  return names_.opendir(ctx, ino);
}
Result<std::vector<DirectoryEntry>> DistributedFs::readdir(const CallerContext& ctx,
                                                           DirectoryHandle dh, std::uint64_t offset,
                                                           std::size_t limit) {
  return names_.readdir(ctx, dh, offset, limit);
}
Status DistributedFs::fsyncdir(const CallerContext& ctx, DirectoryHandle dh, bool metadata) {
  return names_.fsyncdir(ctx, dh, metadata);
}
Status DistributedFs::releasedir(const CallerContext& ctx, DirectoryHandle dh) {
  return names_.releasedir(ctx, dh);
}
Result<BackendEntry> DistributedFs::mkdir(const CallerContext& ctx, BackendInode parent,
                                          std::string_view name, std::uint32_t mode) {
  return names_.mkdir(ctx, parent, name, mode);
}
Status DistributedFs::unlink(const CallerContext& ctx, BackendInode parent, std::string_view name) {
  return names_.unlink(ctx, parent, name);
}
Status DistributedFs::rmdir(const CallerContext& ctx, BackendInode parent, std::string_view name) {
  return names_.rmdir(ctx, parent, name);
}
// May block the caller: names_ can wait between rename attempts with the sleep function chosen in
// the constructor, by default std::this_thread::sleep_for.
Status DistributedFs::rename(const CallerContext& ctx, BackendInode parent, std::string_view name,
                             BackendInode new_parent, std::string_view new_name,
                             std::uint32_t flags) {
  return names_.rename(ctx, parent, name, new_parent, new_name, flags);
}
Result<BackendEntry> DistributedFs::symlink(const CallerContext& ctx, BackendInode parent,
                                            std::string_view name, std::string_view target) {
  return names_.symlink(ctx, parent, name, target);
}
Result<std::string> DistributedFs::readlink(const CallerContext& ctx, BackendInode ino) {
  return names_.readlink(ctx, ino);
}
Result<BackendEntry> DistributedFs::link(const CallerContext& ctx, BackendInode ino,
                                         BackendInode new_parent, std::string_view new_name) {
  return names_.link(ctx, ino, new_parent, new_name);
}
Result<std::string> DistributedFs::getxattr(const CallerContext& ctx, BackendInode ino,
                                            std::string_view name) {
  return names_.getxattr(ctx, ino, name);
}
Result<std::string> DistributedFs::listxattr(const CallerContext& ctx, BackendInode ino) {
  return names_.listxattr(ctx, ino);
}
Status DistributedFs::setxattr(const CallerContext& ctx, BackendInode ino, std::string_view name,
                               std::string_view value, std::int32_t flags) {
  return names_.setxattr(ctx, ino, name, value, flags);
}
Status DistributedFs::removexattr(const CallerContext& ctx, BackendInode ino,
                                  std::string_view name) {
  return names_.removexattr(ctx, ino, name);
}

// Writes.

Result<std::size_t> DistributedFs::write(const CallerContext& ctx, FileHandle fh,
                                         std::uint64_t offset, std::span<const std::uint8_t> data) {
  return files_.write(ctx, fh, offset, data);
}
Result<std::size_t> DistributedFs::write_with_options(const CallerContext& ctx, FileHandle fh,
                                                      std::uint64_t offset,
                                                      std::span<const std::uint8_t> data,
                                                      bool kill_suidgid) {
  return files_.write_with_options(ctx, fh, offset, data, kill_suidgid);
}
Result<std::uint64_t> DistributedFs::copy_file_range(const CallerContext& ctx,
                                                     const CopyFileRangeRequest& request) {
  return files_.copy_file_range(ctx, request);
}
// Not wrapped in a deadline, unlike the two calls below, so fsync_timeout_ does not limit how long
// a flush waits.
Status DistributedFs::flush(const CallerContext& ctx, FileHandle fh) {
  return files_.flush(ctx, fh);
}
// An fsync ends by the fsync deadline (or the caller's earlier one): its
// commit's waits and the metadata calls that prepare it are cut there.
Result<SyncReceipt> DistributedFs::fsync_receipt(const CallerContext& ctx, FileHandle fh,
                                                 bool metadata) {
  // With 30 s configured and 5 s left to the caller, the call is cut after 5 s. The lambda borrows
  // ctx by reference, so it must have finished when within_timeout returns.
  return qel::node::call_deadline::within_timeout(
      *context_->clock, fsync_timeout_, [&] { return files_.fsync_receipt(ctx, fh, metadata); });
}
// Wraps files_.fsync itself and does not go through fsync_receipt, so a change to the deadline
// handling has to be made in both methods.
Status DistributedFs::fsync(const CallerContext& ctx, FileHandle fh, bool metadata) {
  return qel::node::call_deadline::within_timeout(*context_->clock, fsync_timeout_,
                                                  [&] { return files_.fsync(ctx, fh, metadata); });
}
Status DistributedFs::release(const CallerContext& ctx, FileHandle fh) {
  return files_.release(ctx, fh);
}

// Reads.

Result<std::size_t> DistributedFs::read(const CallerContext& ctx, FileHandle fh,
                                        std::uint64_t offset, std::span<std::uint8_t> buf) {
  return reads_.read(ctx, fh, offset, buf);
}
bool DistributedFs::supports_async_reads() { return reads_.supports_async_reads(); }
// self, ctx and target are taken by value because the read can go on after this call has returned,
// when the caller's own objects may be gone. A null self also fails the check below and gives
// false; target has not been called then, so the caller still has to do the read.
Result<bool> DistributedFs::read_reply_async(std::shared_ptr<Backend> self, CallerContext ctx,
                                             FileHandle fh, std::uint64_t offset,
                                             std::uint32_t size,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::shared_ptr<ReadCompletionTarget> target) {
  // The read keeps this backend alive: `self` must be it.
  if (self.get() != this) return false;
  return reads_.read_reply_async(std::move(self), std::move(ctx), fh, offset, size, deadline,
                                 std::move(target));
}
// Empty and 0 differ here too: empty sends the caller to the usual read, while 0 is a finished
// read that gave no bytes.
std::optional<std::size_t> DistributedFs::read_here(const CallerContext& ctx, FileHandle fh,
                                                    std::uint64_t offset,
                                                    std::span<std::uint8_t> buf) {
  return reads_.read_here(ctx, fh, offset, buf);
}
// The answer can change when the handle's view leave ends, so it should be asked for again and not
// stored with the handle.
bool DistributedFs::supports_parallel_reads(FileHandle fh) {
  return reads_.supports_parallel_reads(fh);
}
bool DistributedFs::fixed_read_view(FileHandle fh) { return reads_.fixed_read_view(fh); }
std::optional<PageCacheIdentity> DistributedFs::page_cache_identity(FileHandle fh) {
  return reads_.page_cache_identity(fh);
}

}  // namespace qel::node::vfs::dfs
