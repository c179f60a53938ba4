/*
 * Implements an in-memory file system that tests can put behind the FUSE layer, with inodes and
 * open handles in maps and file contents in fixed-size blocks, where a block that was never
 * written reads as zeros. A typical operation locks mu_, asks failure() whether a test wants it to
 * fail, resolves the inode or handle, and then changes or copies the node. The small helpers
 * failure, node, entry, add and drop_if_unused take no lock themselves, so mu_ must already be
 * held. Asynchronous reads run on threads of their own, finish through read_reply, and are joined
 * by the destructor; async_mu_ guards their list and the delay function.
 */
#include "tests/fuse/memory_backend.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/clock/clock.h"

namespace qel::node::fuse::testing {

using qel_error::Error;

namespace {

std::unexpected<Error> io(int err) { return std::unexpected(Error::from_errno(err)); }

// Splits the wall clock into whole seconds and a remainder. The remainder is counted in the
// clock's own ticks, so it is nanoseconds only if the clock ticks in nanoseconds: 1.5 s then gives
// 1 and 500000000.
TimePoint now_tp() {
  auto t = qel::clock::system_clock()->wall_now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t);
  return TimePoint{s.count(), static_cast<std::uint32_t>((t - s).count() % 1000000000)};
}

}  // namespace

// Hands out the block returned last, or allocates one once the lock is dropped. The contents are
// unspecified either way, since give() does not clear blocks and this new[] does not initialise
// them. The caller must overwrite or zero the block, as Blocks::write does.
std::unique_ptr<std::uint8_t[]> BlockPool::take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kBlock]);
}

void BlockPool::give(std::unique_ptr<std::uint8_t[]> block) {
  std::lock_guard lock(mu_);
  free_.push_back(std::move(block));
}

void BlockPool::prefault(std::size_t blocks) {
  for (std::size_t i = 0; i < blocks; ++i) {
    // Allocated directly rather than through take(), which would hand back the block just given
    // and leave the pool with a single one. The memset touches the memory now, so the cost does
    // not fall on the first write of a test.
    std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[kBlock]);
    std::memset(b.get(), 0, kBlock);
    give(std::move(b));
  }
}

std::vector<std::uint8_t> BlockPool::take_buffer() {
  std::lock_guard lock(mu_);
  if (buffers_.empty()) return {};
  auto v = std::move(buffers_.back());
  buffers_.pop_back();
  // Drops the old bytes but keeps the capacity, which lets a read append its data without growing
  // the vector again. With no spare buffer the caller gets a new, empty vector.
  v.clear();
  return v;
}

// Wraps a filled vector in a shared pointer whose deleter recycles the storage. The deleter holds
// a reference to the pool, so a reply may outlive the backend; this needs the pool itself to be
// owned by a shared_ptr.
SharedBytes BlockPool::buffer(std::vector<std::uint8_t>&& filled) {
  auto* raw = new std::vector<std::uint8_t>(std::move(filled));
  // The buffer goes back to the pool (capacity kept) when its reply is sent.
  return std::shared_ptr<const std::vector<std::uint8_t>>(
      raw, [self = shared_from_this()](const std::vector<std::uint8_t>* v) {
        // The vector was created non-const above, so casting const away is well defined, and
        // moving its storage out requires it.
        auto* mut = const_cast<std::vector<std::uint8_t>*>(v);
        {
          std::lock_guard lock(self->mu_);
          // At most 256 spare buffers are kept; past that the storage is freed along with the
          // vector. The lock is released before the delete in that case.
          if (self->buffers_.size() < 256) {
            self->buffers_.push_back(std::move(*mut));
            delete mut;
            return;
          }
        }
        delete mut;
      });
}

// Growing only changes size_, because the readers treat missing blocks as zeros. Shrinking clears
// the cut-off bytes and returns whole blocks to the pool.
void MemoryBackend::Blocks::resize(std::uint64_t n) {
  if (n < size_) {
    // Zero what is cut off, so that a later growth reads zeros there.
    for (std::uint64_t off = n; off < size_;) {
      std::uint64_t b = off / kBlock, in = off % kBlock;
      std::uint64_t len = std::min(kBlock - in, size_ - off);
      if (b < blocks_.size() && blocks_[b]) std::memset(blocks_[b].get() + in, 0, len);
      off += len;
    }
    // Rounds up so that a partly used last block stays; n = 0 keeps none. In the example above,
    // keep is 2 and block 2 goes back to the pool.
    std::size_t keep = (n + kBlock - 1) / kBlock;
    for (std::size_t i = keep; i < blocks_.size(); ++i) {
      if (blocks_[i] && pool_) pool_->give(std::move(blocks_[i]));
    }
    // Frees the blocks when there is no pool. After a growth without writes the table can be
    // shorter than keep, and this then adds null entries, which still read as zeros.
    blocks_.resize(keep);
  }
  size_ = n;
}

// Stores n bytes at off, allocating only the blocks it touches. A gap between the old end and off
// stays as null entries and reads as zeros.
void MemoryBackend::Blocks::write(std::uint64_t off, const std::uint8_t* src, std::uint64_t n) {
  std::uint64_t end = off + n;
  if (blocks_.size() < (end + kBlock - 1) / kBlock) blocks_.resize((end + kBlock - 1) / kBlock);
  while (n > 0) {
    std::uint64_t b = off / kBlock, in = off % kBlock;
    std::uint64_t len = std::min(kBlock - in, n);
    auto& blk = blocks_[b];
    if (!blk) {
      blk = pool_ ? pool_->take() : std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kBlock]);
      // A block from the pool may hold bytes of another file, so the part this write does not
      // cover must be zeroed. A full-block write overwrites everything and can skip that.
      if (len != kBlock) std::memset(blk.get(), 0, kBlock);
    }
    std::memcpy(blk.get() + in, src, len);
    off += len;
    src += len;
    n -= len;
  }
  // A write inside the file must not shorten it, so the size only moves up.
  size_ = std::max(size_, end);
}

// Appends to out instead of replacing its contents, and stops at the end of the file. An offset at
// or past the end adds nothing.
void MemoryBackend::Blocks::read(std::uint64_t off, std::uint64_t n,
                                 std::vector<std::uint8_t>& out) const {
  if (off >= size_) return;
  n = std::min(n, size_ - off);
  out.reserve(out.size() + n);
  while (n > 0) {
    std::uint64_t b = off / kBlock, in = off % kBlock;
    std::uint64_t len = std::min(kBlock - in, n);
    if (b < blocks_.size() && blocks_[b]) {
      out.insert(out.end(), blocks_[b].get() + in, blocks_[b].get() + in + len);
    } else {
      out.insert(out.end(), len, 0);
    }
    off += len;
    n -= len;
  }
}

// Does the same as read() but fills memory of the caller, which must have room for n bytes.
// Returns the count copied: with 80 bytes stored, asking for 100 at offset 50 gives 30.
std::uint64_t MemoryBackend::Blocks::copy_out(std::uint64_t off, std::uint8_t* dst,
                                              std::uint64_t n) const {
  if (off >= size_) return 0;
  n = std::min(n, size_ - off);
  std::uint64_t done = 0;
  while (done < n) {
    std::uint64_t b = (off + done) / kBlock, in = (off + done) % kBlock;
    std::uint64_t len = std::min(kBlock - in, n - done);
    if (b < blocks_.size() && blocks_[b]) {
      std::memcpy(dst + done, blocks_[b].get() + in, len);
    } else {
      // The destination may hold old data, so a hole has to be written out as zeros, not skipped.
      std::memset(dst + done, 0, len);
    }
    done += len;
  }
  return n;
}

MemoryBackend::MemoryBackend(MemoryOptions options) : options_(options) {
  pool_->prefault(options.prefault_blocks);
  Node root;
  root.attr.kind = FileKind::Directory;
  root.attr.mode = 0777;
  root.attr.nlink = 2;
  root.attr.atime = root.attr.mtime = root.attr.ctime = now_tp();
  // The root is inode 1. file_data starts its walk there, and drop_if_unused refuses to remove it.
  nodes_[1] = std::move(root);
}

// The read threads use this object through a raw pointer, so they must all end before its members
// are destroyed. The list is swapped out first, so async_mu_ is not held while waiting for delayed
// reads.
MemoryBackend::~MemoryBackend() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(async_mu_);
    threads.swap(async_threads_);
  }
  for (auto& t : threads) t.join();
}

// Makes later calls of the named operation fail with this error. A positive count limits how many
// calls fail; zero or less keeps failing until clear_failures(). A second call for the same name
// replaces both error and count.
void MemoryBackend::fail(const std::string& op, Error error, int count) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(op, std::make_pair(std::move(error), count));
}

void MemoryBackend::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

// Uses up one injected failure, if there is one. With a count of 2, the first call leaves 1, the
// second reaches 0 and removes the entry, and the third finds nothing.
std::optional<Error> MemoryBackend::failure(const std::string& op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  // Copied first, because the erase below destroys the stored error.
  Error e = it->second.first;
  if (it->second.second > 0 && --it->second.second == 0) failures_.erase(it);
  return e;
}

// Guarded by async_mu_ because read_reply_async calls the function under that lock. The function
// must therefore not call back into anything that takes async_mu_.
void MemoryBackend::set_read_delay(std::function<int(std::uint64_t)> fn) {
  std::lock_guard lock(async_mu_);
  read_delay_ms_ = std::move(fn);
}

void MemoryBackend::hold_writes(bool hold) {
  std::lock_guard lock(mu_);
  hold_writes_ = hold;
  // Wakes the writers blocked in do_write; they check hold_writes_ again, so waking them while the
  // hold is on does no harm.
  cv_.notify_all();
}

MemoryBackend::Node* MemoryBackend::node(BackendInode ino) {
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : &it->second;
}

// The inode must exist, since operator[] would otherwise insert an empty node for it.
BackendEntry MemoryBackend::entry(BackendInode ino) { return BackendEntry{nodes_[ino].attr, ino}; }

// Walks the path from the root one component at a time: "a/b" looks up "a", then "b". Paths have
// no leading slash, as "/a" would begin with an empty name. A missing component gives an empty
// string, just like an empty file.
std::string MemoryBackend::file_data(const std::string& path) {
  std::lock_guard lock(mu_);
  BackendInode cur = 1;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    auto* n = node(cur);
    auto it = n->children.find(path.substr(i, j - i));
    if (it == n->children.end()) return {};
    cur = it->second;
    i = j + 1;
  }
  std::vector<std::uint8_t> d;
  nodes_[cur].data.read(0, nodes_[cur].data.size(), d);
  return std::string(d.begin(), d.end());
}

WriteAdmissionMode MemoryBackend::write_admission_mode(FileHandle) {
  return WriteAdmissionMode::Plain;
}

bool MemoryBackend::accepts_queued_writes(FileHandle fh) {
  std::lock_guard lock(mu_);
  auto it = handles_.find(fh);
  if (it == handles_.end() || !options_.queued_writes) return false;
  // The access mode is a field of values, not separate bits, so it is masked and compared. Append
  // handles are refused because their position depends on the file size at the moment the write
  // runs.
  int acc = it->second.flags & O_ACCMODE;
  return (acc == O_WRONLY || acc == O_RDWR) && !(it->second.flags & (O_SYNC | O_DSYNC | O_APPEND));
}

std::optional<PageCacheIdentity> MemoryBackend::page_cache_identity(FileHandle fh) {
  std::lock_guard lock(mu_);
  auto it = handles_.find(fh);
  if (it == handles_.end()) return std::nullopt;
  // The version goes up with writes, copies, truncating opens and size changes, so cached pages
  // stop matching once the contents change. Changes of mode, owner or times leave it alone.
  return PageCacheIdentity{std::string("mem"), nodes_[it->second.ino].version};
}

Result<std::optional<LockRequest>> MemoryBackend::getlk(const CallerContext&, BackendInode,
                                                        FileHandle, const LockRequest&) {
  return qel_error::fail(qel_error::code::NODE_VFS_UNIMPLEMENTED, "no locks");
}
Status MemoryBackend::setlk(const CallerContext&, BackendInode, FileHandle, const LockRequest&,
                            const LockWaiterId&) {
  return qel_error::fail(qel_error::code::NODE_VFS_UNIMPLEMENTED, "no locks");
}
// setlk grants no locks, so there is never one to cancel or release, and these calls simply
// succeed.
Status MemoryBackend::cancel_lock_wait(const LockWaiterId&) { return {}; }
Status MemoryBackend::release_locks(const CallerContext&, BackendInode, FileHandle,
                                    const FileLockOwner&, bool) {
  return {};
}
Status MemoryBackend::release_lock_session(std::string_view) {
  lock_sessions_released.fetch_add(1);
  return {};
}

Result<BackendEntry> MemoryBackend::lookup(const CallerContext&, BackendInode parent,
                                           std::string_view name) {
  int now = lookups_now_.fetch_add(1) + 1;
  int prev = max_concurrent_lookups.load();
  // Raises the recorded maximum to now. A failed exchange reloads prev, so the loop ends when the
  // value is stored or another thread has recorded one at least as high.
  while (now > prev && !max_concurrent_lookups.compare_exchange_weak(prev, now)) {
  }
  // Sleeps before mu_ is taken, so delayed lookups can overlap and other operations can go on. The
  // concurrency count covers this delay and not the map access after it.
  if (int d = lookup_delay_ms.load(); d > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(d));
  lookups_now_.fetch_sub(1);
  std::lock_guard lock(mu_);
  if (auto f = failure("lookup")) return std::unexpected(*f);
  auto* p = node(parent);
  if (!p) return io(ENOENT);
  auto it = p->children.find(std::string(name));
  if (it == p->children.end()) return io(ENOENT);
  return entry(it->second);
}

Result<FileAttributes> MemoryBackend::getattr(const CallerContext&, BackendInode ino,
                                              std::optional<FileHandle>) {
  if (int d = slow_op_ms.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  std::lock_guard lock(mu_);
  if (auto f = failure("getattr")) return std::unexpected(*f);
  auto* n = node(ino);
  if (!n) return io(ENOENT);
  return n->attr;
}

Result<FsStats> MemoryBackend::statfs(const CallerContext& ctx, BackendInode) {
  std::lock_guard lock(mu_);
  // Recorded before the failure check, so a test can see the groups even when the call is made to
  // fail.
  statfs_groups_ = ctx.groups;
  if (auto f = failure("statfs")) return std::unexpected(*f);
  return FsStats{1000, 500, 400, 100, 50, 4096, 255, 4096};
}

Result<FileAttributes> MemoryBackend::setattr(const CallerContext& ctx, BackendInode ino,
                                              std::optional<FileHandle> fh,
                                              const SetAttrChanges& changes) {
  return setattr_with_options(ctx, ino, fh, changes, false, false);
}

// Changes only the fields that are present in the request, and sets ctime even if none is.
Result<FileAttributes> MemoryBackend::setattr_with_options(const CallerContext&, BackendInode ino,
                                                           std::optional<FileHandle>,
                                                           const SetAttrChanges& c, bool, bool) {
  std::lock_guard lock(mu_);
  if (auto f = failure("setattr")) return std::unexpected(*f);
  auto* n = node(ino);
  if (!n) return io(ENOENT);
  if (c.size) {
    // The block store and the reported size are kept separately and must change together.
    n->data.resize(*c.size);
    n->attr.size = *c.size;
    ++n->version;
  }
  // Keeps the permission, setuid, setgid and sticky bits. The file type is held in attr.kind, so
  // type bits in the mode are dropped.
  if (c.mode) n->attr.mode = *c.mode & 07777;
  if (c.uid) n->attr.uid = *c.uid;
  if (c.gid) n->attr.gid = *c.gid;
  if (c.atime) n->attr.atime = *c.atime;
  if (c.mtime) n->attr.mtime = *c.mtime;
  n->attr.ctime = now_tp();
  return n->attr;
}

// Creates a node and its name for create, mknod, mkdir and symlink. All checks come before the
// inode number is taken, so a refused call changes nothing.
Result<BackendEntry> MemoryBackend::add(BackendInode parent, std::string_view name, FileKind kind,
                                        std::uint32_t mode, const CallerContext& ctx) {
  auto* p = node(parent);
  if (!p) return io(ENOENT);
  if (p->attr.kind != FileKind::Directory) return io(ENOTDIR);
  std::string n(name);
  if (p->children.contains(n)) return io(EEXIST);
  BackendInode ino = next_ino_++;
  Node nn;
  nn.data = Blocks(pool_.get());
  nn.attr.kind = kind;
  // The umask removes bits: 0666 with a umask of 022 gives 0644.
  nn.attr.mode = mode & 07777 & ~ctx.umask;
  nn.attr.uid = ctx.uid;
  nn.attr.gid = ctx.gid;
  nn.attr.nlink = kind == FileKind::Directory ? 2 : 1;
  nn.attr.atime = nn.attr.mtime = nn.attr.ctime = now_tp();
  nodes_[ino] = std::move(nn);
  // Looks the parent up again, so this line does not rely on p surviving the insertion above.
  nodes_[parent].children[n] = ino;
  return entry(ino);
}

Result<CreatedFile> MemoryBackend::create(const CallerContext& ctx, BackendInode parent,
                                          std::string_view name, std::uint32_t mode,
                                          std::int32_t flags) {
  return create_with_options(ctx, parent, name, mode, flags, false);
}

Result<CreatedFile> MemoryBackend::create_with_options(const CallerContext& ctx,
                                                       BackendInode parent, std::string_view name,
                                                       std::uint32_t mode, std::int32_t flags,
                                                       bool) {
  std::lock_guard lock(mu_);
  if (auto f = failure("create")) return std::unexpected(*f);
  // An existing name gives EEXIST whatever the flags say; existing files are opened through
  // open().
  auto e = add(parent, name, FileKind::RegularFile, mode, ctx);
  if (!e) return std::unexpected(e.error());
  FileHandle fh = next_fh_++;
  // The flags stay with the handle, where do_write checks for O_APPEND and accepts_queued_writes
  // reads the access mode.
  handles_[fh] = Handle{e->inode, flags};
  return CreatedFile{*e, fh};
}

Result<BackendEntry> MemoryBackend::mknod(const CallerContext& ctx, BackendInode parent,
                                          std::string_view name, FileKind kind, std::uint64_t rdev,
                                          std::uint32_t perm) {
  std::lock_guard lock(mu_);
  if (auto f = failure("mknod")) return std::unexpected(*f);
  auto e = add(parent, name, kind, perm, ctx);
  if (!e) return e;
  nodes_[e->inode].attr.rdev = rdev;
  // Builds the entry again because e was copied before rdev was set.
  return entry(e->inode);
}

Result<FileHandle> MemoryBackend::open(const CallerContext& ctx, BackendInode ino,
                                       std::int32_t flags) {
  return open_with_options(ctx, ino, flags, false);
}

Result<FileHandle> MemoryBackend::open_with_options(const CallerContext&, BackendInode ino,
                                                    std::int32_t flags, bool) {
  std::lock_guard lock(mu_);
  if (auto f = failure("open")) return std::unexpected(*f);
  auto* n = node(ino);
  if (!n) return io(ENOENT);
  // Truncation happens at open and raises the version, so pages cached from the old contents no
  // longer match.
  if (flags & O_TRUNC) {
    n->data.resize(0);
    n->attr.size = 0;
    ++n->version;
  }
  FileHandle fh = next_fh_++;
  handles_[fh] = Handle{ino, flags};
  return fh;
}

Result<std::size_t> MemoryBackend::read(const CallerContext&, FileHandle fh, std::uint64_t offset,
                                        std::span<std::uint8_t> buf) {
  std::lock_guard lock(mu_);
  if (auto f = failure("read")) return std::unexpected(*f);
  auto it = handles_.find(fh);
  if (it == handles_.end()) return io(EBADF);
  reads_seen.fetch_add(1, std::memory_order_relaxed);
  // Counts the bytes asked for, not those returned, so a 4096-byte read at the end of the file
  // still adds 4096.
  read_bytes_requested.fetch_add(buf.size(), std::memory_order_relaxed);
  return static_cast<std::size_t>(
      nodes_[it->second.ino].data.copy_out(offset, buf.data(), buf.size()));
}

// Takes a spare buffer, fills it and wraps it so that the storage returns to the pool after the
// last reference goes. It shares the "read" failure with read(), and asynchronous reads end here
// too, so all of them use up the same count.
Result<SharedBytes> MemoryBackend::read_reply(const CallerContext&, FileHandle fh,
                                              std::uint64_t offset, std::uint32_t size) {
  auto out = pool_->take_buffer();
  std::lock_guard lock(mu_);
  if (auto f = failure("read")) return std::unexpected(*f);
  auto it = handles_.find(fh);
  if (it == handles_.end()) return io(EBADF);
  reads_seen.fetch_add(1, std::memory_order_relaxed);
  read_bytes_requested.fetch_add(size, std::memory_order_relaxed);
  nodes_[it->second.ino].data.read(offset, size, out);
  return pool_->buffer(std::move(out));
}

// Returning true means the target will be completed later from another thread. With an injected
// error, or false for "read_async_not_started", no thread starts and the target is never
// completed.
Result<bool> MemoryBackend::read_reply_async(std::shared_ptr<Backend>, CallerContext ctx,
                                             FileHandle fh, std::uint64_t offset,
                                             std::uint32_t size,
                                             std::chrono::steady_clock::time_point,
                                             std::shared_ptr<ReadCompletionTarget> target) {
  {
    std::lock_guard lock(mu_);
    if (auto f = failure("read_async")) return std::unexpected(*f);
    if (auto f = failure("read_async_not_started")) return false;
  }
  async_reads_started.fetch_add(1);
  std::uint64_t seq = async_started_seq_.fetch_add(1) + 1;
  int delay = 0;
  {
    std::lock_guard lock(async_mu_);
    if (read_delay_ms_) delay = read_delay_ms_(offset);
  }
  // The captures are copies, so the thread does not depend on the caller's stack, and target stays
  // alive until it is completed.
  auto work = [this, ctx, fh, offset, size, target, delay, seq] {
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // Counts reads overtaken by one that started later. If reads 1 and 2 start and 2 gets here
    // first, the maximum becomes 2, and read 1 then sees 2 > 1. The order is taken after the
    // delay, before the data is read.
    std::uint64_t prev = async_done_max_.load();
    if (prev > seq) out_of_order_completions.fetch_add(1);
    while (seq > prev && !async_done_max_.compare_exchange_weak(prev, seq)) {
    }
    target->complete(read_reply(ctx, fh, offset, size));
  };
  std::lock_guard lock(async_mu_);
  async_threads_.emplace_back(std::move(work));
  return true;
}

// Carries out both write entry points. A successful write always stores the whole span.
Result<std::size_t> MemoryBackend::do_write(FileHandle fh, std::uint64_t offset,
                                            std::span<const std::uint8_t> data) {
  std::unique_lock lock(mu_);
  // The wait gives up mu_, so reads, releases and hold_writes(false) can still run while writes
  // are held.
  cv_.wait(lock, [&] { return !hold_writes_; });
  // Counted once the hold ends but before the failure check, so failed writes count and held ones
  // do not yet.
  writes_seen.fetch_add(1);
  if (auto f = failure("write")) return std::unexpected(*f);
  auto it = handles_.find(fh);
  if (it == handles_.end()) return io(EBADF);
  auto& n = nodes_[it->second.ino];
  // The end is looked up under mu_, so two appending writers cannot pick the same offset.
  if (it->second.flags & O_APPEND) offset = n.data.size();
  n.data.write(offset, data.data(), data.size());
  n.attr.size = n.data.size();
  n.attr.mtime = now_tp();
  ++n.version;
  return data.size();
}

Result<std::size_t> MemoryBackend::write(const CallerContext&, FileHandle fh, std::uint64_t offset,
                                         std::span<const std::uint8_t> data) {
  return do_write(fh, offset, data);
}

Result<std::size_t> MemoryBackend::write_with_options(const CallerContext&, FileHandle fh,
                                                      std::uint64_t offset,
                                                      std::span<const std::uint8_t> data, bool) {
  return do_write(fh, offset, data);
}

Result<std::uint64_t> MemoryBackend::copy_file_range(const CallerContext&,
                                                     const CopyFileRangeRequest& r) {
  std::lock_guard lock(mu_);
  if (auto f = failure("copy_file_range")) return std::unexpected(*f);
  auto a = handles_.find(r.source), b = handles_.find(r.destination);
  if (a == handles_.end() || b == handles_.end()) return io(EBADF);
  // Goes through a temporary copy, so source and destination may be the same file with overlapping
  // ranges. The copy is short if the source ends early, and the return value tells how many bytes
  // were moved.
  std::vector<std::uint8_t> src;
  nodes_[a->second.ino].data.read(r.source_offset, r.length, src);
  auto& dst = nodes_[b->second.ino];
  std::uint64_t n = src.size();
  dst.data.write(r.destination_offset, src.data(), n);
  dst.attr.size = dst.data.size();
  ++dst.version;
  return n;
}

// Writes reach the node at once, so there is nothing to push out; the call exists to report
// injected failures.
Status MemoryBackend::flush(const CallerContext&, FileHandle) {
  std::lock_guard lock(mu_);
  if (auto f = failure("flush")) return std::unexpected(*f);
  return {};
}

Status MemoryBackend::fsync(const CallerContext&, FileHandle, bool) {
  // Counted before the failure check, so an fsync that is made to fail is included.
  fsync_calls.fetch_add(1);
  std::lock_guard lock(mu_);
  if (auto f = failure("fsync")) return std::unexpected(*f);
  return {};
}

// Waits until the running total of releases reaches count, not for that many new ones. Returns
// false if the limit passes first.
bool MemoryBackend::wait_releases(std::uint64_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return releases_ >= count; });
}

Status MemoryBackend::release(const CallerContext&, FileHandle fh) {
  std::lock_guard lock(mu_);
  if (auto it = handles_.find(fh); it != handles_.end()) {
    BackendInode ino = it->second.ino;
    // The handle must go before drop_if_unused runs, since that scan would find it and keep the
    // node.
    handles_.erase(it);
    drop_if_unused(ino);
  }
  // Unknown handles count too. The failure check comes last, so a release that is made to fail has
  // still closed the handle and woken the waiters.
  ++releases_;
  cv_.notify_all();
  if (auto f = failure("release")) return std::unexpected(*f);
  return {};
}

Result<DirectoryHandle> MemoryBackend::opendir(const CallerContext&, BackendInode ino) {
  std::lock_guard lock(mu_);
  if (auto f = failure("opendir")) return std::unexpected(*f);
  auto* n = node(ino);
  if (!n) return io(ENOENT);
  if (n->attr.kind != FileKind::Directory) return io(ENOTDIR);
  // Directories take their handles from the same counter and map as files, so the numbers never
  // collide.
  FileHandle fh = next_fh_++;
  handles_[fh] = Handle{ino, 0};
  return fh;
}

// Lists the children from a given position; "." and ".." are not added. Each entry carries its own
// position, counted from 1, which is the offset to pass next. With a, b and c, offset 1 and limit
// 1 skip a and return b with position 2.
Result<std::vector<DirectoryEntry>> MemoryBackend::readdir(const CallerContext&, DirectoryHandle dh,
                                                           std::uint64_t offset,
                                                           std::size_t limit) {
  std::lock_guard lock(mu_);
  if (auto f = failure("readdir")) return std::unexpected(*f);
  auto it = handles_.find(dh);
  if (it == handles_.end()) return io(EBADF);
  std::vector<DirectoryEntry> out;
  std::uint64_t i = 0;
  for (const auto& [name, ino] : nodes_[it->second.ino].children) {
    ++i;
    if (i <= offset) continue;
    if (out.size() >= limit) break;
    out.push_back(DirectoryEntry{nodes_[ino].attr.kind, 0, name, ino, i});
  }
  return out;
}

Status MemoryBackend::fsyncdir(const CallerContext&, DirectoryHandle, bool) {
  std::lock_guard lock(mu_);
  if (auto f = failure("fsyncdir")) return std::unexpected(*f);
  return {};
}

// Unlike release(), this does not add to the total that wait_releases watches, and no failure can
// be injected.
Status MemoryBackend::releasedir(const CallerContext&, DirectoryHandle dh) {
  std::lock_guard lock(mu_);
  handles_.erase(dh);
  return {};
}

Result<BackendEntry> MemoryBackend::mkdir(const CallerContext& ctx, BackendInode parent,
                                          std::string_view name, std::uint32_t mode) {
  std::lock_guard lock(mu_);
  if (auto f = failure("mkdir")) return std::unexpected(*f);
  return add(parent, name, FileKind::Directory, mode, ctx);
}

Status MemoryBackend::unlink(const CallerContext&, BackendInode parent, std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto f = failure("unlink")) return std::unexpected(*f);
  auto* p = node(parent);
  if (!p) return io(ENOENT);
  auto it = p->children.find(std::string(name));
  if (it == p->children.end()) return io(ENOENT);
  if (nodes_[it->second].attr.kind == FileKind::Directory) return io(EISDIR);
  // Saved before the erase, which invalidates the iterator.
  BackendInode ino = it->second;
  p->children.erase(it);
  if (nodes_[ino].attr.nlink > 0) --nodes_[ino].attr.nlink;
  drop_if_unused(ino);
  return {};
}

// Removes a node once it has no links and no open handle, so an unlinked file stays readable until
// its last release. It must be called after the link count or handle map has changed, because it
// judges by their current state.
void MemoryBackend::drop_if_unused(BackendInode ino) {
  auto it = nodes_.find(ino);
  if (it == nodes_.end() || it->second.attr.nlink > 0 || ino == 1) return;
  for (const auto& [fh, h] : handles_) {
    if (h.ino == ino) return;
  }
  nodes_.erase(it);
}

Status MemoryBackend::rmdir(const CallerContext&, BackendInode parent, std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto f = failure("rmdir")) return std::unexpected(*f);
  auto* p = node(parent);
  if (!p) return io(ENOENT);
  auto it = p->children.find(std::string(name));
  if (it == p->children.end()) return io(ENOENT);
  auto& d = nodes_[it->second];
  if (d.attr.kind != FileKind::Directory) return io(ENOTDIR);
  if (!d.children.empty()) return io(ENOTEMPTY);
  p->children.erase(it);
  return {};
}

Status MemoryBackend::rename(const CallerContext&, BackendInode parent, std::string_view name,
                             BackendInode new_parent, std::string_view new_name,
                             std::uint32_t flags) {
  std::lock_guard lock(mu_);
  // Only RENAME_NOREPLACE is supported; any other flag, such as RENAME_EXCHANGE, is refused before
  // anything changes.
  if (flags & ~static_cast<std::uint32_t>(RENAME_NOREPLACE)) {
    return qel_error::fail(qel_error::code::NODE_VFS_UNIMPLEMENTED, "rename flags");
  }
  auto* p = node(parent);
  auto* q = node(new_parent);
  if (!p || !q) return io(ENOENT);
  auto it = p->children.find(std::string(name));
  if (it == p->children.end()) return io(ENOENT);
  std::string nn(new_name);
  if ((flags & RENAME_NOREPLACE) && q->children.contains(nn)) return io(EEXIST);
  // Only the name moves. The inode number and data stay the same, so open handles keep working.
  BackendInode ino = it->second;
  p->children.erase(it);
  q->children[nn] = ino;
  return {};
}

Result<BackendEntry> MemoryBackend::symlink(const CallerContext& ctx, BackendInode parent,
                                            std::string_view name, std::string_view target) {
  std::lock_guard lock(mu_);
  // Passes on just the caller's uid and gid, so the caller's umask does not reduce the mode of
  // 0777.
  auto e = add(parent, name, FileKind::Symlink, 0777, CallerContext{{}, ctx.uid, ctx.gid, 0, 0});
  if (!e) return e;
  nodes_[e->inode].target = std::string(target);
  // The size of a symbolic link is the length of its target, as lstat reports it.
  nodes_[e->inode].attr.size = target.size();
  return entry(e->inode);
}

Result<std::string> MemoryBackend::readlink(const CallerContext&, BackendInode ino) {
  std::lock_guard lock(mu_);
  auto* n = node(ino);
  if (!n) return io(ENOENT);
  return n->target;
}

Result<BackendEntry> MemoryBackend::link(const CallerContext&, BackendInode ino,
                                         BackendInode new_parent, std::string_view new_name) {
  std::lock_guard lock(mu_);
  auto* q = node(new_parent);
  if (!q || !node(ino)) return io(ENOENT);
  std::string nn(new_name);
  if (q->children.contains(nn)) return io(EEXIST);
  q->children[nn] = ino;
  // Each extra name adds a link that unlink takes away again, so the data lasts until the last
  // name is gone.
  ++nodes_[ino].attr.nlink;
  return entry(ino);
}

Result<std::string> MemoryBackend::getxattr(const CallerContext&, BackendInode ino,
                                            std::string_view name) {
  // Checked before the inode is looked up, so a refused name gives this error even when the inode
  // does not exist.
  if (getxattr_is_fixed_local(name)) {
    return qel_error::fail(qel_error::code::IO_NOT_SUPPORTED, "only user.* xattrs");
  }
  std::lock_guard lock(mu_);
  auto* n = node(ino);
  if (!n) return io(ENOENT);
  auto it = n->xattrs.find(std::string(name));
  if (it == n->xattrs.end()) return io(ENODATA);
  return it->second;
}

Result<std::string> MemoryBackend::listxattr(const CallerContext&, BackendInode ino) {
  std::lock_guard lock(mu_);
  auto* n = node(ino);
  if (!n) return io(ENOENT);
  std::string out;
  // Each name ends with a NUL byte, the layout listxattr(2) uses: user.a and user.b together take
  // 14 bytes.
  for (const auto& [k, v] : n->xattrs) {
    out += k;
    out.push_back('\0');
  }
  return out;
}

Status MemoryBackend::setxattr(const CallerContext&, BackendInode ino, std::string_view name,
                               std::string_view value, std::int32_t flags) {
  std::lock_guard lock(mu_);
  auto* n = node(ino);
  if (!n) return io(ENOENT);
  std::string k(name);
  // XATTR_CREATE demands that the name is new and XATTR_REPLACE that it exists. With neither flag
  // the value is added or overwritten.
  if ((flags & XATTR_CREATE) && n->xattrs.contains(k)) return io(EEXIST);
  if ((flags & XATTR_REPLACE) && !n->xattrs.contains(k)) return io(ENODATA);
  n->xattrs[k] = std::string(value);
  return {};
}

Status MemoryBackend::removexattr(const CallerContext&, BackendInode ino, std::string_view name) {
  std::lock_guard lock(mu_);
  auto* n = node(ino);
  if (!n) return io(ENOENT);
  // The number of erased entries tells whether the attribute was there, which saves a separate
  // lookup.
  if (n->xattrs.erase(std::string(name)) == 0) return io(ENODATA);
  return {};
}

}  // namespace qel::node::fuse::testing
