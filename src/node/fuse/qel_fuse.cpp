/*
 * Serves one FUSE mount by turning libfuse low-level callbacks into backend calls. A typical
 * callback finds its QelFuse through the request's user data, passes the write-queue gate, then
 * answers on the receive thread or submits a job to the pool under a key that orders related work.
 * Inode numbers and handles live in state_ under state_mu_. Asynchronous reads move from the pool
 * to the runtime and return through ReadCompletions. The write queue and read pipeline must be set
 * up before requests arrive; finish_callbacks drains queue and pool at the end.
 */
#include "src/node/fuse/qel_fuse.h"

// Selects the libfuse API level, so it must stand before fuse_lowlevel.h is included; the callback
// signatures used below depend on it.
#define FUSE_USE_VERSION 314
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>

#include "lib/error/errno.h"
#include "lib/logging/logging.h"
#include "lib/thread/thread.h"
#include "src/node/fuse/device_shim.h"
#include "src/node/fuse/groups.h"
#include "src/node/fuse/reply.h"
#include "src/node/fuse/spans.h"
#include "src/node/fuse/trace.h"

namespace qel::node::fuse {

using metrics::Op;
using qel_error::Error;
using reply::FuseOp;
using state::HandleKind;
using vfs::BackendInode;
using vfs::CallerContext;

namespace {

constexpr std::uint32_t kMaxWrite = 1048576;
// Ceiling for values the FUSE protocol carries in 32 bits, here written byte counts and device
// numbers. A larger count cannot be reported and is answered with an error.
constexpr std::uint64_t kU32Max = 4294967295ULL;
// Bounds one backend listing to 128 entries. A larger directory takes further readdir calls, each
// resuming at the offset stored with the last entry delivered.
constexpr std::uint32_t kReaddirLimit = 128;

// Numbers the mounts of this process. Together with the pid it keeps lock sessions apart: the
// third mount of process 500 gets "fuse-500-3".
std::atomic<std::uint64_t> g_session_counter{0};

// One-shot reply: usable from any thread; answers EIO when dropped unanswered.
class Reply {
 public:
  explicit Reply(fuse_req_t req) : req_(req) {}
  // The last owner may be a job the pool refused and destroyed. Answering here keeps the calling
  // process from waiting on a request nobody holds any more.
  ~Reply() {
    if (req_) fuse_reply_err(req_, EIO);
  }
  // A copy would make two owners of one request, and both would answer it.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // Passes the duty to answer to the caller. Later calls get null, so a second answer is dropped.
  // The exchange is not atomic: two threads that may race for one reply need a lock around it, as
  // FsyncSlot has.
  fuse_req_t take() { return std::exchange(req_, nullptr); }
  void err(int e) {
    if (auto r = take()) fuse_reply_err(r, e);
  }
  // FUSE reports success without data as error number zero.
  void ok() { err(0); }

 private:
  fuse_req_t req_;
};
using ReplyPtr = std::shared_ptr<Reply>;

// Shared ownership lets copyable std::function jobs carry the reply; the fallback answer then goes
// out only when the last copy is gone.
ReplyPtr make_reply(fuse_req_t req) { return std::make_shared<Reply>(req); }

// The cast is unchecked: the session's user data must be a MountContext whose fs outlives every
// request.
QelFuse* fs_of(fuse_req_t req) { return static_cast<MountContext*>(fuse_req_userdata(req))->fs; }

// Copies the ids by value, since a job may run after the request context is gone. The umask is
// filled in on demand, for mknod, mkdir and create. Groups keep their default here.
CallerContext caller_of(fuse_req_t req, bool with_umask = false) {
  const fuse_ctx* c = fuse_req_ctx(req);
  CallerContext ctx;
  ctx.uid = c->uid;
  ctx.gid = c->gid;
  ctx.pid = static_cast<std::uint32_t>(c->pid);
  if (with_umask) ctx.umask = c->umask;
  return ctx;
}

// The caller with its supplementary groups (mknod, setattr, statfs and the
// extended-attribute operations).
CallerContext caller_with_groups(fuse_req_t req, bool with_umask = false) {
  CallerContext ctx = caller_of(req, with_umask);
  // The handlers that need groups call this on the receive thread, before their job is queued, so
  // the job carries the finished list.
  ctx.groups = groups::request_groups(ctx.pid, ctx.uid, ctx.gid);
  return ctx;
}

// The switch has no default, so a compiler can warn about a kind without a case; the return after
// it covers values outside the enum. Results must be pure S_IFMT types, because dirent_type shifts
// them.
mode_t type_bits(vfs::FileKind k) {
  switch (k) {
    case vfs::FileKind::Fifo:
      return S_IFIFO;
    case vfs::FileKind::Socket:
      return S_IFSOCK;
    case vfs::FileKind::BlockDevice:
      return S_IFBLK;
    case vfs::FileKind::CharDevice:
      return S_IFCHR;
    case vfs::FileKind::RegularFile:
      return S_IFREG;
    case vfs::FileKind::Directory:
      return S_IFDIR;
    case vfs::FileKind::Symlink:
      return S_IFLNK;
  }
  return S_IFREG;
}

// The inode number is the mount's own, as the kernel knows it, and not the backend's; it is passed
// apart from the attributes for that reason.
struct stat to_stat(std::uint64_t ino, const vfs::FileAttributes& a) {
  struct stat st {};
  st.st_ino = ino;
  st.st_size = static_cast<off_t>(a.size);
  st.st_blocks = static_cast<blkcnt_t>(a.blocks);
  st.st_atim.tv_sec = a.atime.seconds;
  st.st_atim.tv_nsec = a.atime.nanos;
  st.st_mtim.tv_sec = a.mtime.seconds;
  st.st_mtim.tv_nsec = a.mtime.nanos;
  st.st_ctim.tv_sec = a.ctime.seconds;
  st.st_ctim.tv_nsec = a.ctime.nanos;
  // The type comes from kind alone. Masking keeps stray type bits of the backend's mode out:
  // 0100644 contributes just 0644.
  st.st_mode = type_bits(a.kind) | (a.mode & 07777);
  st.st_nlink = a.nlink;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  if (a.kind == vfs::FileKind::BlockDevice || a.kind == vfs::FileKind::CharDevice) {
    // Device numbers travel in 32 bits, so a larger one is capped at 4294967295 instead of losing
    // its high bits. Other kinds keep the zero from initialisation.
    st.st_rdev = static_cast<dev_t>(std::min<std::uint64_t>(a.rdev, kU32Max));
  }
  st.st_blksize = 4096;
  return st;
}

// libfuse takes timeouts as fractional seconds: 1500 ms becomes 1.5.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The entry timeout covers the name and the attribute timeout covers the stat data. Zero in either
// makes the kernel ask again at the next use.
fuse_entry_param entry_of(std::uint64_t ino, const vfs::FileAttributes& a,
                          std::chrono::nanoseconds entry_ttl, std::chrono::nanoseconds attr_ttl) {
  fuse_entry_param e{};
  e.ino = ino;
  e.generation = 0;
  e.attr = to_stat(ino, a);
  e.entry_timeout = seconds(entry_ttl);
  e.attr_timeout = seconds(attr_ttl);
  return e;
}

// Copies a C string that libfuse keeps only until the callback returns, so jobs can use it later.
// Null becomes an empty string.
std::string bytes(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

// ---- Read completions: one "qel-read-reply" thread per mount ----

// The diagnostic records of one read: the mount's own table and the node's
// read-timing table, each when present. Finished once.
struct ReadRecord {
  std::optional<read_diagnostics::ReadDiagnosticSpan> span;
  std::function<void(bool)> node;
  // A second call does nothing, because the span is reset and the node function is swapped for an
  // empty one before it runs.
  void finish(bool ok) {
    if (span) span->finish(ok);
    span.reset();
    if (node) std::exchange(node, nullptr)(ok);
  }
};
using DiagPtr = std::shared_ptr<ReadRecord>;

// The diagnostic record of one read, when the mount keeps them.
DiagPtr begin_diagnostic(QelFuse* fs) {
  std::optional<read_diagnostics::ReadDiagnosticSpan> span;
  if (fs->diagnostics_) {
    // An inactive span records nothing; it is dropped here so that it does not cause a record to
    // be allocated.
    auto begun = fs->diagnostics_->begin();
    if (begun.active()) span.emplace(std::move(begun));
  }
  std::function<void(bool)> node;
  // The factory may return an empty function, which also counts as nothing to record.
  if (fs->read_record_) node = fs->read_record_();
  // A read that records nothing allocates no record.
  if (!span && !node) return nullptr;
  auto record = std::make_shared<ReadRecord>();
  record->span = std::move(span);
  record->node = std::move(node);
  return record;
}

// Accepts null, which begin_diagnostic returns for a read without records.
void finish_diagnostic(const DiagPtr& d, bool ok) {
  if (d) d->finish(ok);
}

// Everything an asynchronous read holds until its answer is out. Data present means success;
// otherwise err is sent. The cache gate and the pool's completion travel along, so they last as
// long as the read does.
struct ReadReply {
  std::optional<vfs::SharedBytes> data;
  int err = 0;
  DiagPtr diagnostic;
  ReplyPtr reply;
  std::unique_ptr<page_cache::InodeCacheGate> gate;
  // Set only after try_lock_shared succeeded. A gate can be acquired but not locked when the
  // deadline passes during retries, and finish must not unlock it then.
  bool gate_locked = false;
  std::shared_ptr<dispatch::FuseCompletion> completion;

  // The order matters: the reply is written while the shared cache gate is still held, so an open
  // waiting for exclusive access cannot slip in between reading the data and delivering it. The
  // pool's completion is dropped last.
  void finish() {
    finish_diagnostic(diagnostic, data.has_value());
    diagnostic.reset();
    if (reply) {
      if (data) {
        if (auto r = reply->take())
          fuse_reply_buf(r, reinterpret_cast<const char*>(data->data()), data->size());
      } else {
        reply->err(err);
      }
    }
    reply.reset();
    if (gate && gate_locked) gate->lock().unlock_shared();
    gate.reset();
    completion.reset();
  }
};

// Finished asynchronous reads on their way to the kernel. A reply handed in
// by a thread that runs no runtime tasks (the read's blocking step ended
// there) is sent at once by that thread: a read then costs no wake-up of
// the completion thread, and large replies, which the kernel copies while
// the reply is written, go out in parallel instead of one at a time. The
// others (finished on a runtime worker, which must not write to the device)
// queue, in the order handed in, for the completion thread.
class ReadCompletions {
 public:
  // At least one slot, because with a capacity of zero a queueing sender would find no room until
  // the channel closed.
  explicit ReadCompletions(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  // Wakes the completion thread and waiting senders, then joins. The loop returns only on an empty
  // queue, so replies already queued are still sent.
  ~ReadCompletions() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Until this succeeds nothing takes replies off the queue, so the channel must not be offered to
  // readers before.
  qel_error::Status start() {
    auto started = qel_thread::start("qel-read-reply", [this] { loop(); });
    if (!started) return std::unexpected(std::move(started).error());
    thread_ = std::move(*started);
    return {};
  }
  // `here`: the calling thread may send the reply itself. Otherwise waits
  // for room in the queue (the time `wait` measures ends there); a closed
  // channel finishes the reply here.
  void send(ReadReply r, std::shared_ptr<void> wait, bool here) {
    if (here) {
      // Ends the measured wait before the reply is written, so the kernel's copy is not counted as
      // waiting.
      wait.reset();
      finish(r);
      return;
    }
    std::unique_lock lock(mu_);
    if (!closed_ && queue_.size() >= capacity_) {
      // Counted so that the loop can skip the notification when no sender is waiting for room.
      ++room_waiters_;
      room_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
      --room_waiters_;
    }
    wait.reset();
    if (closed_) {
      // Writing a reply can take a while and needs no queue state, so the mutex is released first.
      lock.unlock();
      r.finish();
      return;
    }
    queue_.push_back(std::move(r));
    // A busy completion thread looks at the queue again under mu_ before it sleeps, so it needs a
    // wake-up only while idle_ is set.
    if (idle_) cv_.notify_one();
  }

 private:
  // Stops an exception at one reply. Uncaught, it would end the process when thrown on the
  // completion thread.
  static void finish(ReadReply& r) {
    try {
      r.finish();
    } catch (...) {
      QEL_LOG(qel_logging::Level::Error, "FUSE read reply panicked");
    }
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (closed_) return;
        idle_ = true;
        cv_.wait(lock);
        idle_ = false;
        continue;
      }
      ReadReply r = std::move(queue_.front());
      queue_.pop_front();
      if (room_waiters_ > 0) room_.notify_one();
      // Released while the reply is written, so senders can go on queueing during the kernel's
      // copy.
      lock.unlock();
      finish(r);
      lock.lock();
    }
  }
  std::size_t capacity_;
  std::mutex mu_;
  // The completion thread waits on cv_, senders waiting for room on room_.
  std::condition_variable cv_;
  std::condition_variable room_;
  std::deque<ReadReply> queue_;
  // The completion thread waits for work.
  bool idle_ = false;
  std::size_t room_waiters_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

// ---- Construction and the mount's end ----

QelFuse::QelFuse(std::shared_ptr<vfs::Backend> backend, const policy::FuseMountOptions& options,
                 std::shared_ptr<Executor> runtime)
    : backend_(std::move(backend)),
      policy_(std::make_shared<policy::DefaultFusePolicy>()),
      options_(options),
      clock_(qel::clock::system_clock()),
      state_(backend_->root_inode()),
      gates_(std::make_shared<front_write::Gates>()),
      runtime_(std::move(runtime)) {}

qel_error::Result<std::unique_ptr<QelFuse>> QelFuse::with_mount_options(
    std::shared_ptr<vfs::Backend> backend, const policy::FuseMountOptions& options,
    std::shared_ptr<Executor> runtime) {
  std::unique_ptr<QelFuse> fs(new QelFuse(std::move(backend), options, std::move(runtime)));
  // Without an explicit limit the pool gets eight tasks per worker; the default 32 workers give
  // 256. The product is formed in 64 bits.
  std::uint64_t max_tasks = options.max_tasks.value_or(std::uint64_t{8} * options.workers);
  auto pool = dispatch::FuseDispatch::create(options.workers, max_tasks);
  if (!pool) return std::unexpected(std::move(pool).error());
  fs->pool_ = std::move(*pool);
  // fetch_add returns the previous value, so the first mount is number 1.
  std::uint64_t n = g_session_counter.fetch_add(1) + 1;
  fs->lock_session_ = "fuse-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  return fs;
}

// Draining the pool can still hand replies to completions_, so the completion thread must outlive
// that step. After qel_destroy the first call finds the work done.
QelFuse::~QelFuse() {
  finish_callbacks();
  completions_.reset();
}

// The hooks are stored without a lock and used by reads on other threads, so they have to be set
// before the mount serves requests.
void QelFuse::set_read_activity(ReadActivity activity) {
  if (activity.tasks) pool_->set_task_activity(std::move(activity.tasks));
  completion_wait_ = std::move(activity.completion_wait);
  read_record_ = std::move(activity.read_record);
}

// Tasks run on runtime_ and answers leave through completions_, so both are required. completions_
// is set only once its thread is running.
bool QelFuse::has_read_pipeline() const { return completions_ != nullptr && runtime_ != nullptr; }

// Returns an errno: E2BIG when no total limit can be derived for the size, EAGAIN when the queue
// cannot be created. Metrics must already be attached for the admission counters to be connected.
int QelFuse::enable_write_queue(std::uint64_t bytes) {
  auto total = front_write::total_limit_for(bytes);
  if (!total) return E2BIG;
  auto q = front_write::FrontWriteQueue::create(bytes, *total, gates_);
  if (!q) return EAGAIN;
  if (metrics_) q->set_admission_counters(metrics_->admissions());
  queue_ = std::move(q);
  return 0;
}

// A backend without asynchronous reads is no error: the call succeeds and reads stay on the pool.
// Otherwise a runtime is required. Call it before the INIT request, because qel_init asks for
// asynchronous direct I/O only when the pipeline exists.
qel_error::Status QelFuse::enable_read_pipeline(std::uint32_t task_timeout_ms) {
  if (!backend_->supports_async_reads()) return {};
  if (!runtime_) {
    return qel_error::fail(qel_error::code::CONFIG_INVALID,
                           "async FUSE reads require a live node runtime");
  }
  // Uses the same bound as the pool's task limit: with 32 workers and no explicit maximum, 256
  // replies may wait.
  auto c = std::make_unique<ReadCompletions>(
      options_.max_tasks.value_or(std::uint64_t{8} * options_.workers));
  QEL_CHECK(c->start());
  completions_ = std::move(c);
  read_timeout_ = std::chrono::milliseconds(task_timeout_ms);
  return {};
}

// Shutdown goes on when this fails; the error is kept in failures_ and logged instead of being
// returned.
void QelFuse::release_lock_session() {
  auto r = backend_->release_lock_session(lock_session_);
  if (!r) {
    int err = qel::error::to_errno(r.error());
    failures_->keep(r.error());
    QEL_LOG(qel_logging::Level::Error, "fuse.lock_session_cleanup_failed", {"errno", err});
  }
}

// Runs its body once, whether qel_destroy or the destructor comes first. The write queue closes
// before the pool is drained, and a write error found there is kept, as no request is left to
// report it to.
void QelFuse::finish_callbacks() {
  if (finished_.exchange(true)) return;
  if (queue_) {
    if (int err = queue_->close(); err != 0) failures_->keep(Error::from_errno(err));
  }
  pool_->wait_all_idle();
  if (!lock_released_.exchange(true)) release_lock_session();
  pool_->close_and_drain();
  // Repeated after the drain, since jobs that ran after the first release may have used the lock
  // session again.
  release_lock_session();
  // The hooks go last because draining jobs may still call them. The notifier is cleared before
  // unmount.
  if (fd_hooks_) {
    fd_hooks_->set_notifier({});
    fd_hooks_->unmount();
  }
}

// ---- Gate and tables ----

QelFuse::Guarded QelFuse::front_callbacks(int mode, bool exclusive,
                                          std::initializer_list<std::uint64_t> requested) {
  Guarded g;
  // Mode 1, or a mount without a write queue, passes with no guard. Mode 2 takes the gate and
  // waits for queued writes. Mode 0, for a write that will itself be queued, waits only for pool
  // jobs on the inodes. An empty inode list stands for the whole mount.
  if (!queue_ || mode == 1) return g;
  front_write::GateInodes sorted(
      std::span<const std::uint64_t>(requested.begin(), requested.size()));
  auto inodes = sorted.view();
  // The gate is taken before the waits. In the other order, a new conflicting write could be
  // admitted after the wait had ended.
  g.guard = gates_->acquire(inodes, exclusive);
  if (mode == 2) {
    if (inodes.empty()) {
      g.err = queue_->wait(std::nullopt);
    } else {
      for (auto ino : inodes) {
        // The first inode whose queued writes failed ends the wait, and its error becomes the
        // answer of the request that waited.
        if (int err = queue_->wait(ino); err != 0) {
          g.err = err;
          break;
        }
      }
    }
    if (g.err != 0) return g;
  } else {
    // Queued writes may stay pending here, but direct jobs on the inode must end first; otherwise
    // the new write could overtake an earlier one.
    for (auto ino : inodes) pool_->wait_key_idle(ino);
  }
  // A name change such as rename lists no inodes to wait for, so it waits until the whole pool is
  // idle.
  if (exclusive && inodes.empty()) pool_->wait_all_idle();
  return g;
}

// Locks state_mu_ itself, so code that already holds it must ask state_ directly, as resolve does.
// An empty result means the number is unknown, which most handlers answer with ESTALE.
std::optional<BackendInode> QelFuse::backend_inode(std::uint64_t ino) {
  std::lock_guard lock(state_mu_);
  return state_.backend_inode(ino);
}

namespace {

// ---- Callbacks ----

// Passes the callback gate; a gate failure is answered and not counted.
#define QEL_GATE(fs, reply, mode, excl, ...)                     \
  auto gated = (fs)->front_callbacks(mode, excl, {__VA_ARGS__}); \
  if (gated.err != 0) {                                          \
    (reply)->err(gated.err);                                     \
    return;                                                      \
  }                                                              \
  auto guard = std::make_shared<front_write::CallbackGuard>(std::move(gated.guard))

// The empty list selects the whole mount. Like QEL_GATE, it may return from the enclosing handler,
// and it declares guard, which jobs capture so that the gate stays held until they are done.
#define QEL_GATE_MOUNT(fs, reply, excl)            \
  auto gated = (fs)->front_callbacks(2, excl, {}); \
  if (gated.err != 0) {                            \
    (reply)->err(gated.err);                       \
    return;                                        \
  }                                                \
  auto guard = std::make_shared<front_write::CallbackGuard>(std::move(gated.guard))

// Fixes limits and capabilities during the INIT handshake. It reads page_cache_mode_ and the
// pipeline state, so later changes to either would not match what was agreed with the kernel.
void qel_init(void* userdata, fuse_conn_info* conn) {
  auto* mount = static_cast<MountContext*>(userdata);
  auto* fs = mount->fs;
  // A backend that clears set-id bits itself gets the kernel's kill flags
  // instead of a mode change sent with the writer's credentials, which a
  // non-owner may not make.
  if (mount->shim && fs->backend_->supports_killpriv_v2())
    mount->shim->request_handle_killpriv_v2();
  fs->count(Op::Init);
  conn->max_write = kMaxWrite;
  // A kernel offer of zero is left alone. Otherwise the smaller value wins: an option of 131072
  // against an offer of 65536 gives 65536, and an option of 0 is raised to 1.
  if (fs->page_cache_mode_ && conn->max_readahead != 0) {
    std::uint32_t want = std::max<std::uint32_t>(fs->options_.max_readahead_bytes, 1);
    conn->max_readahead = std::min(want, conn->max_readahead);
  }
  // The library's default wants are replaced, not extended: no lock, splice,
  // readdirplus or write-back cache capabilities are asked for.
  unsigned want = FUSE_CAP_ASYNC_READ;
  // Asked for only when offered, since the mount works without parallel directory operations too.
  if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) want |= FUSE_CAP_PARALLEL_DIROPS;
  if (fs->has_read_pipeline()) {
    // Asked also when not offered: the library then refuses the INIT.
    want |= FUSE_CAP_ASYNC_DIO;
    if (!(conn->capable & FUSE_CAP_ASYNC_DIO)) {
      QEL_LOG(qel_logging::Level::Error,
              "async read pipeline needs kernel ASYNC_DIO: ", {"missing", "FUSE_CAP_ASYNC_DIO"});
    }
  }
  conn->want = want;
  if (fs->page_cache_mode_) {
    QEL_LOG(qel_logging::Level::Info, "dfs.fuse_cache_init",
            {"kernel_config", "max_write=" + std::to_string(conn->max_write) +
                                  " max_readahead=" + std::to_string(conn->max_readahead) +
                                  " want=" + std::to_string(conn->want)},
            {"requested_readahead_bytes", fs->options_.max_readahead_bytes});
  }
}

// Waits for queue and pool to drain before the session ends.
void qel_destroy(void* userdata) {
  auto* fs = static_cast<MountContext*>(userdata)->fs;
  fs->count(Op::Destroy);
  fs->finish_callbacks();
}

// Registers the entry before answering, because the kernel may use the new inode number as soon as
// the reply is out. The handlers that create names pass zero, so the kernel caches neither name
// nor attributes; lookup takes the policy's validity.
void reply_entry(QelFuse* fs, const ReplyPtr& r, const vfs::BackendEntry& e, bool policy_remember,
                 bool zero) {
  std::uint64_t ino;
  {
    std::lock_guard lock(fs->state_mu_);
    ino = fs->state_.remember_entry(e.inode);
  }
  if (policy_remember) fs->policy_->remember_inode(ino);
  if (zero) {
    auto p = entry_of(ino, e.attr, {}, {});
    if (auto req = r->take()) fuse_reply_entry(req, &p);
    return;
  }
  // The reply is sent inside the callback, so the policy must call it. A policy that did not would
  // leave the request to the destructor's EIO.
  fs->policy_->with_cache_policy(e.inode, [&](std::chrono::nanoseconds ttl, bool) {
    auto p = entry_of(ino, e.attr, ttl, ttl);
    if (auto req = r->take()) fuse_reply_entry(req, &p);
  });
}

void qel_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  // Shared, for the whole mount: queued writes finish first, so the attributes in the entry
  // include them, while other shared callbacks may run alongside.
  QEL_GATE_MOUNT(fs, r, false);
  fs->count(Op::Lookup);
  std::string n = bytes(name);
  trace::request("lookup", parent, 0, n);
  auto bparent = fs->backend_inode(parent);
  if (!bparent) return r->err(ESTALE);
  // Owns copies of the name and caller, and holds the guard, because it may run after this
  // callback has returned.
  auto work = [fs, r, guard, ctx = caller_of(req), bp = *bparent, n = std::move(n)] {
    auto start = fs->clock_->steady_now();
    auto e = fs->backend_->lookup(ctx, bp, n);
    trace::elapsed("lookup", bp, start, fs->clock_->steady_now());
    if (!e) return r->err(reply::errno_in(FuseOp::Lookup, e.error()));
    reply_entry(fs, r, *e, true, false);
  };
  if (fs->policy_->inline_local(*bparent)) return work();
  fs->pool_->submit_job(std::nullopt, dispatch::FuseJob::of(std::move(work)));
}

// Forget gets no answer, not even an error, so it uses no Reply object and ends with
// fuse_reply_none. It skips the gate as well. The inode's page-cache record is dropped whatever
// lookup count remains, so the next open cannot keep old pages.
void qel_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  auto* fs = fs_of(req);
  fs->count(Op::Forget);
  {
    std::lock_guard lock(fs->state_mu_);
    fs->state_.forget(ino, nlookup);
  }
  (void)fs->identities_.observe(ino, std::nullopt);
  fuse_reply_none(req);
}

// Inline work is finished before the callback returns. Otherwise the key names the turn by which
// the pool orders the job; without one it takes no turn.
void run_or_submit(QelFuse* fs, bool inline_now, std::optional<std::uint64_t> key,
                   std::function<void()> work) {
  if (inline_now) return work();
  fs->pool_->submit_job(key, dispatch::FuseJob::of(std::move(work)));
}

// True when the request names no handle. An unknown handle gives false, so its request goes
// through the pool.
bool handle_inline(QelFuse* fs, fuse_file_info* fi) {
  if (!fi) return true;
  std::lock_guard lock(fs->state_mu_);
  auto h = fs->state_.handle(fi->fh);
  return h && h->kind == HandleKind::InlineFile;
}

// Resolves inode and optional file handle for getattr and setattr.
bool resolve(QelFuse* fs, std::uint64_t ino, std::optional<std::uint64_t> fh, BackendInode* b,
             std::optional<vfs::FileHandle>* bfh) {
  std::lock_guard lock(fs->state_mu_);
  auto bi = fs->state_.backend_inode(ino);
  if (!bi) return false;
  *b = *bi;
  // A handle that is unknown or not a file is no error here: bfh stays empty and the backend is
  // given the inode alone. One lock covers both lookups.
  if (fh) {
    if (auto h = fs->state_.handle(*fh); h && h->is_file()) *bfh = h->backend;
  }
  return true;
}

void qel_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  // Waiting for the inode's queued writes keeps the reported size and times from lagging behind
  // writes already acknowledged.
  QEL_GATE(fs, r, 2, false, ino);
  fs->count(Op::Getattr);
  // Copied now, because fi belongs to libfuse and is gone once the callback returns.
  std::optional<std::uint64_t> fh;
  if (fi) fh = fi->fh;
  trace::request("getattr", ino, fh.value_or(0), "");
  auto accepted = fs->clock_->steady_now();
  auto work = [fs, r, guard, ctx = caller_of(req), ino, fh, accepted] {
    BackendInode b = 0;
    std::optional<vfs::FileHandle> bfh;
    if (!resolve(fs, ino, fh, &b, &bfh)) return r->err(ESTALE);
    auto start = fs->clock_->steady_now();
    auto a = fs->backend_->getattr(ctx, b, bfh);
    if (trace::active()) {
      trace::queued("getattr", ino, trace::micros(accepted, start),
                    trace::micros(start, fs->clock_->steady_now()));
    }
    if (!a) return r->err(reply::errno_in(FuseOp::Getattr, a.error()));
    bool known;
    {
      // The kernel may have forgotten the inode while the backend was asked. The attributes are
      // still sent then, but with zero validity and without consulting the policy.
      std::lock_guard lock(fs->state_mu_);
      known = fs->state_.backend_inode(ino).has_value();
    }
    auto st = to_stat(ino, *a);
    if (!known) {
      if (auto q = r->take()) fuse_reply_attr(q, &st, 0);
      return;
    }
    fs->policy_->with_cache_policy(b, [&](std::chrono::nanoseconds ttl, bool priv) {
      trace::ttl("getattr", ino, ttl, priv);
      if (auto q = r->take()) fuse_reply_attr(q, &st, seconds(ttl));
    });
  };
  // Requests without a handle, and those on inline handles, run on the receive thread. The others
  // take the turn of their inode and handle.
  run_or_submit(fs, !fi || handle_inline(fs, fi), fs->turn_key(ino, fh.value_or(0)),
                std::move(work));
}

vfs::TimePoint wall_now(QelFuse* fs) {
  auto t = qel::clock::unix_time(fs->clock_->wall_now());
  return vfs::TimePoint{t.seconds, t.nanos};
}

void qel_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                 fuse_file_info* fi) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  // Exclusive, so a size or mode change does not overlap other gated work on the inode, and queued
  // writes land before a truncation.
  QEL_GATE(fs, r, 2, true, ino);
  fs->count(Op::Setattr);
  vfs::SetAttrChanges ch;
  // all_now starts true and one explicit time clears it. Current atime with an explicit mtime
  // therefore gives timestamps_now false. The difference matters because setting explicit times
  // needs ownership, while setting both to now needs only write permission.
  bool any_time = false, all_now = true;
  if (to_set & FUSE_SET_ATTR_SIZE) ch.size = static_cast<std::uint64_t>(attr->st_size);
  if (to_set & FUSE_SET_ATTR_MODE) ch.mode = attr->st_mode & 07777;
  if (to_set & FUSE_SET_ATTR_UID) ch.uid = attr->st_uid;
  if (to_set & FUSE_SET_ATTR_GID) ch.gid = attr->st_gid;
  // The NOW flag is tested first and wins when both flags are set; the time in attr is then
  // ignored.
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
    ch.atime = wall_now(fs);
    any_time = true;
  } else if (to_set & FUSE_SET_ATTR_ATIME) {
    ch.atime =
        vfs::TimePoint{attr->st_atim.tv_sec, static_cast<std::uint32_t>(attr->st_atim.tv_nsec)};
    any_time = true;
    all_now = false;
  }
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
    ch.mtime = wall_now(fs);
    any_time = true;
  } else if (to_set & FUSE_SET_ATTR_MTIME) {
    ch.mtime =
        vfs::TimePoint{attr->st_mtim.tv_sec, static_cast<std::uint32_t>(attr->st_mtim.tv_nsec)};
    any_time = true;
    all_now = false;
  }
  bool timestamps_now = any_time && all_now;
  std::optional<std::uint64_t> fh;
  if (fi) fh = fi->fh;
  // Read here, while this request is the current one, and carried into the job by value.
  const bool kill = device_shim::request_kills_suidgid();
  auto work = [fs, r, guard, ctx = caller_with_groups(req), ino, fh, ch, timestamps_now, kill] {
    BackendInode b = 0;
    std::optional<vfs::FileHandle> bfh;
    if (!resolve(fs, ino, fh, &b, &bfh)) return r->err(ESTALE);
    // The present mode is needed to tell a plain chmod from one that merely drops set-id bits.
    auto cur = fs->backend_->getattr(ctx, b, bfh);
    if (!cur) return r->err(reply::errno_in(FuseOp::Setattr, cur.error()));
    bool clear = false;
    // Recognises a mode change that clears just the set-id bits of a regular file. With mode
    // 04755, expect becomes 0755, so a request for 0755 sets clear while 0700 does not.
    // Set-group-id counts only with group execute: 02644 never qualifies.
    if (cur->kind == vfs::FileKind::RegularFile && ch.mode && !ch.uid && !ch.gid) {
      std::uint32_t m = cur->mode;
      bool setid = (m & S_ISUID) || ((m & S_ISGID) && (m & S_IXGRP));
      std::uint32_t expect = m & ~static_cast<std::uint32_t>(S_ISUID);
      if (m & S_IXGRP) expect &= ~static_cast<std::uint32_t>(S_ISGID);
      clear = setid && (*ch.mode & 07777) == (expect & 03777);
    }
    // The kernel's kill flag (a truncation or chown by another user) asks
    // for the same clearing as a mode change that only drops set-id bits.
    auto a = fs->backend_->setattr_with_options(ctx, b, bfh, ch, clear || kill, timestamps_now);
    if (!a) return r->err(reply::errno_in(FuseOp::Setattr, a.error()));
    (void)fs->identities_.observe(ino, std::nullopt);
    auto st = to_stat(ino, *a);
    if (auto q = r->take()) fuse_reply_attr(q, &st, 0);
  };
  run_or_submit(fs, !fi || handle_inline(fs, fi), fs->turn_key(ino, fh.value_or(0)),
                std::move(work));
}

void qel_readlink(fuse_req_t req, fuse_ino_t ino) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE(fs, r, 2, false, ino);
  fs->count(Op::Readlink);
  auto b = fs->backend_inode(ino);
  if (!b) return r->err(ESTALE);
  auto t = fs->backend_->readlink(caller_of(req), *b);
  if (!t) return r->err(reply::errno_in(FuseOp::Readlink, t.error()));
  if (auto q = r->take()) {
    t->push_back('\0');
    fuse_reply_readlink(q, t->c_str());
  }
}

// Regular files have no backend mknod: they are created, flushed and closed again. The other
// supported types go to the backend's mknod, and an unknown type is answered with EINVAL.
void qel_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE_MOUNT(fs, r, true);
  fs->count(Op::Mknod);
  auto bp = fs->backend_inode(parent);
  if (!bp) return r->err(ESTALE);
  auto ctx = caller_with_groups(req, true);
  std::uint32_t perm = mode & ~static_cast<std::uint32_t>(S_IFMT);
  std::optional<vfs::FileKind> kind;
  switch (mode & S_IFMT) {
    case S_IFIFO:
      kind = vfs::FileKind::Fifo;
      break;
    case S_IFSOCK:
      kind = vfs::FileKind::Socket;
      break;
    case S_IFCHR:
      kind = vfs::FileKind::CharDevice;
      break;
    case S_IFBLK:
      kind = vfs::FileKind::BlockDevice;
      break;
    case S_IFREG:
    case 0: {
      // O_EXCL gives mknod its rule that an existing name is an error.
      auto c = fs->backend_->create(ctx, *bp, bytes(name), perm, O_WRONLY | O_CREAT | O_EXCL);
      if (!c) return r->err(reply::errno_in(FuseOp::Mknod, c.error()));
      auto fl = fs->backend_->flush(ctx, c->handle);
      // Release runs even when flush failed, so the temporary handle does not stay open. Of two
      // errors, the flush error is reported.
      auto rel = fs->backend_->release(ctx, c->handle);
      if (!fl) return r->err(reply::errno_in(FuseOp::Mknod, fl.error()));
      if (!rel) return r->err(reply::errno_in(FuseOp::Mknod, rel.error()));
      return reply_entry(fs, r, c->entry, true, true);
    }
    default:
      return r->err(EINVAL);
  }
  // The device number has meaning only for device nodes; fifos and sockets pass zero.
  std::uint64_t dev =
      (*kind == vfs::FileKind::CharDevice || *kind == vfs::FileKind::BlockDevice) ? rdev : 0;
  auto e = fs->backend_->mknod(ctx, *bp, bytes(name), *kind, dev, perm);
  if (!e) return r->err(reply::errno_in(FuseOp::Mknod, e.error()));
  reply_entry(fs, r, *e, true, true);
}

void qel_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  // Exclusive for the whole mount, as for the other handlers that add or remove names: queued
  // writes and running pool jobs end before the directory changes.
  QEL_GATE_MOUNT(fs, r, true);
  fs->count(Op::Mkdir);
  auto bp = fs->backend_inode(parent);
  if (!bp) return r->err(ESTALE);
  // Passes mode and umask separately, so applying the umask is left to the backend.
  auto e = fs->backend_->mkdir(caller_of(req, true), *bp, bytes(name), mode);
  if (!e) return r->err(reply::errno_in(FuseOp::Mkdir, e.error()));
  reply_entry(fs, r, *e, false, true);
}

void qel_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE_MOUNT(fs, r, true);
  fs->count(Op::Unlink);
  auto bp = fs->backend_inode(parent);
  if (!bp) return r->err(ESTALE);
  // Runs on the receive thread, since the gate has already waited for all work in the pool.
  auto s = fs->backend_->unlink(caller_of(req), *bp, bytes(name));
  if (!s) return r->err(reply::errno_in(FuseOp::Unlink, s.error()));
  r->ok();
}

void qel_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE_MOUNT(fs, r, true);
  fs->count(Op::Rmdir);
  auto bp = fs->backend_inode(parent);
  if (!bp) return r->err(ESTALE);
  auto s = fs->backend_->rmdir(caller_of(req), *bp, bytes(name));
  if (!s) return r->err(reply::errno_in(FuseOp::Rmdir, s.error()));
  r->ok();
}

// libfuse passes the target before the parent, while the backend takes the parent and name first.
void qel_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE_MOUNT(fs, r, true);
  fs->count(Op::Symlink);
  auto bp = fs->backend_inode(parent);
  if (!bp) return r->err(ESTALE);
  auto e = fs->backend_->symlink(caller_of(req), *bp, bytes(name), bytes(target));
  if (!e) return r->err(reply::errno_in(FuseOp::Symlink, e.error()));
  reply_entry(fs, r, *e, false, true);
}

// Both parents are resolved before the backend is called, so an unknown one changes nothing. The
// rename flags are passed on unchanged for the backend to judge.
void qel_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                const char* newname, unsigned int flags) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE_MOUNT(fs, r, true);
  fs->count(Op::Rename);
  auto bp = fs->backend_inode(parent);
  if (!bp) return r->err(ESTALE);
  auto bn = fs->backend_inode(newparent);
  if (!bn) return r->err(ESTALE);
  auto s = fs->backend_->rename(caller_of(req), *bp, bytes(name), *bn, bytes(newname), flags);
  if (!s) return r->err(reply::errno_in(FuseOp::Rename, s.error()));
  r->ok();
}

void qel_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  // Gates the inode being linked, whose attributes go into the reply.
  QEL_GATE(fs, r, 2, true, ino);
  fs->count(Op::Link);
  auto b = fs->backend_inode(ino);
  if (!b) return r->err(ESTALE);
  auto bn = fs->backend_inode(newparent);
  if (!bn) return r->err(ESTALE);
  auto e = fs->backend_->link(caller_of(req), *b, *bn, bytes(newname));
  if (!e) return r->err(reply::errno_in(FuseOp::Link, e.error()));
  reply_entry(fs, r, *e, false, true);
}

void register_open(QelFuse* fs, std::uint64_t ino, std::uint64_t fh, vfs::BackendInode b,
                   vfs::FileHandle h, const CallerContext& ctx, int flags) {
  {
    std::lock_guard lock(fs->open_mu_);
    // qel_release counts these entries to find out whether it is closing the inode's last handle.
    fs->open_handles_[fh] = ino;
  }
  if (fs->fd_hooks_) {
    fs->fd_hooks_->opened(fh, ino, b, h, ctx, static_cast<std::uint32_t>(flags),
                          fs->page_cache_mode_);
  }
}

void qel_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  int flags = fi->flags;
  int acc = flags & O_ACCMODE;
  // An open that can write or truncates takes the gate exclusively; a plain read-only open shares
  // it.
  bool change = acc == O_WRONLY || acc == O_RDWR || (flags & O_TRUNC);
  QEL_GATE(fs, r, 2, change, ino);
  fs->count(Op::Open);
  trace::request("open", ino, 0, "");
  auto b = fs->backend_inode(ino);
  if (!b) return r->err(ESTALE);
  auto ctx = caller_of(req);
  fuse_file_info info = *fi;
  // An O_PATH descriptor is not used for data, so it skips the cache gate and identity records.
  // The policy is asked only for its private flag, and the validity is ignored.
  if (flags & O_PATH) {
    auto h = fs->backend_->open_with_options(ctx, *b, flags, false);
    if (!h) return r->err(reply::errno_in(FuseOp::Open, h.error()));
    std::uint64_t kfh;
    {
      std::lock_guard lock(fs->state_mu_);
      kfh = fs->state_.add_handle(*h, HandleKind::File);
    }
    register_open(fs, ino, kfh, *b, *h, ctx, flags);
    fs->policy_->with_cache_policy(*b, [&](std::chrono::nanoseconds, bool priv) {
      info.fh = kfh;
      info.direct_io = priv ? 0 : 1;
      info.keep_cache = 0;
      if (auto q = r->take()) fuse_reply_open(q, &info);
    });
    return;
  }
  // Only a read-only open of an inode the policy calls local runs on the receive thread; the
  // handle kind then sends its later reads the same way.
  bool inline_open = acc == O_RDONLY && fs->policy_->inline_local(*b);
  std::shared_ptr<qel_tracing::Span> span;
  if (spans::on()) {
    span = std::make_shared<qel_tracing::Span>(
        spans::open("node.fuse.open", nullptr,
                    {{"ino", spans::i64(ino)}, {"flags", static_cast<std::int64_t>(flags)}}));
  }
  auto accepted = fs->clock_->steady_now();
  auto job = [fs, r, guard, ctx, ino, b = *b, flags, acc, inline_open, info, span,
              accepted]() mutable {
    std::unique_ptr<page_cache::InodeCacheGate> gate;
    if (fs->page_cache_mode_) {
      // Taken exclusively and held until the reply is sent. Reads share this gate until they have
      // answered, so no read started under the previous view can fill the page cache after the
      // kernel has acted on this open's cache flags.
      gate = fs->cache_gates_.acquire(ino);
      gate->lock().lock();
    }
    std::optional<qel_tracing::ScopedSpan> entered;
    std::optional<qel_tracing::Span> backend_span;
    if (span) {
      span->set_attribute("queue_wait_us",
                          spans::i64(trace::micros(accepted, fs->clock_->steady_now())));
      entered.emplace(*span);
      backend_span.emplace(spans::open("node.fuse.open.backend", span.get()));
    }
    auto h = fs->backend_->open_with_options(ctx, b, flags, false);
    backend_span.reset();
    if (!h) {
      r->err(reply::errno_in(FuseOp::Open, h.error()));
    } else {
      std::uint64_t kfh;
      {
        std::lock_guard lock(fs->state_mu_);
        kfh = fs->state_.add_handle(*h, inline_open ? HandleKind::InlineFile : HandleKind::File);
      }
      register_open(fs, ino, kfh, b, *h, ctx, flags);
      // Marks handles whose data belongs to one version of the file: a fixed view, or a read-only
      // handle on a backend with asynchronous reads. Such a handle may use the page cache only
      // after views_ has admitted its identity.
      bool versioned = fs->backend_->fixed_read_view(*h) ||
                       (fs->backend_->supports_async_reads() && acc == O_RDONLY);
      bool admitted = false;
      std::optional<vfs::PageCacheIdentity> identity;
      // Only plain read-only opens try for admission. It fails when other open handles of the
      // inode cache a different identity, since the kernel keeps one set of pages per inode.
      if (fs->page_cache_mode_ && !(flags & O_DIRECT) && acc == O_RDONLY) {
        identity = fs->backend_->page_cache_identity(*h);
        if (identity) admitted = fs->views_.admit(ino, kfh, *identity);
      }
      // Without admission the record is dropped and keep is false. With it, keep is true only if
      // the identity equals that of the last cached open, so pages survive close and reopen of an
      // unchanged file.
      bool keep =
          fs->identities_.observe(ino, admitted && fs->page_cache_mode_ ? identity : std::nullopt);
      // In page-cache mode, a versioned read-only open that was refused gets direct I/O, so it
      // neither reads nor fills the other view's pages. A read-write open without a fixed view
      // stays cached but does not keep old pages.
      bool direct = !fs->page_cache_mode_ || (flags & O_DIRECT) || (versioned && !admitted);
      info.fh = kfh;
      info.direct_io = direct ? 1 : 0;
      info.keep_cache = keep ? 1 : 0;
      QEL_LOG(qel_logging::Level::Info, "dfs.fuse_cache_open", {"keep_cache", keep},
              {"cached", !direct}, {"versioned_read", versioned}, {"fh", kfh}, {"ino", ino});
      if (auto q = r->take()) fuse_reply_open(q, &info);
    }
    // The scope refers to the span and so must close before the span ends.
    entered.reset();
    if (span) span->end();
    if (gate) gate->lock().unlock();
  };
  if (inline_open) return job();
  fs->pool_->submit_job(std::nullopt, dispatch::FuseJob::of(std::move(job)));
}

std::string_view label_of(QelFuse* fs) {
  return fs->metrics() ? std::string_view(fs->metrics()->filesystem()) : "unknown";
}

// The request span of a read or write (ino, fh, offset, requested_bytes).
qel_tracing::Span request_span(std::string_view name, std::uint64_t ino, std::uint64_t fh,
                               std::int64_t off, std::uint64_t size) {
  return spans::open(name, nullptr,
                     {{"ino", spans::i64(ino)},
                      {"fh", spans::i64(fh)},
                      {"offset", off},
                      {"requested_bytes", spans::i64(size)}});
}

// The operation span under the request span, labelled with the mount.
qel_tracing::Span op_span(QelFuse* fs, std::string_view name, const qel_tracing::Span& parent,
                          std::uint64_t ino, std::uint64_t fh, std::int64_t off,
                          std::uint64_t size) {
  return spans::open_labelled(name, &parent, "filesystem", label_of(fs),
                              {{"ino", spans::i64(ino)},
                               {"fh", spans::i64(fh)},
                               {"offset", off},
                               {"requested_bytes", spans::i64(size)}});
}

// Answers a read with data, recording returned_bytes on the read's spans.
void reply_read_data(const ReplyPtr& r, const spans::IoSpansPtr& sp, const DiagPtr& diag,
                     const std::uint8_t* data, std::size_t n) {
  // Finished before the reply is written, so the record does not include the kernel's copy. The
  // reply span covers that part.
  finish_diagnostic(diag, true);
  std::optional<qel_tracing::Span> reply_span;
  if (sp) {
    sp->op.set_attribute("returned_bytes", spans::i64(n));
    reply_span.emplace(
        spans::open("node.fuse.read.reply", &sp->op, {{"returned_bytes", spans::i64(n)}}));
  }
  if (auto q = r->take()) fuse_reply_buf(q, reinterpret_cast<const char*>(data), n);
}

// Hands a finished asynchronous read to the completion thread; the wait for
// room is reported as the read's completion wait.
void send_completion(QelFuse* fs, ReadReply r) {
  auto wait = fs->completion_wait_ ? fs->completion_wait_() : nullptr;
  // A thread that runs runtime tasks must not write to the device, so its replies are queued;
  // another thread sends its own.
  fs->completions_->send(std::move(r), std::move(wait), !fs->runtime_->runs_tasks_here());
}

// An asynchronous read on its way back from the backend.
struct AsyncRead final : vfs::ReadCompletionTarget {
  QelFuse* fs = nullptr;
  ReadReply out;
  // Moves the reply state out, so it must be called once per read; a second call would have
  // nothing left to answer.
  void complete(qel_error::Result<vfs::SharedBytes> data) override {
    if (data) {
      out.data = std::move(*data);
    } else {
      out.err = reply::errno_in(FuseOp::Read, data.error());
    }
    send_completion(fs, std::move(out));
  }
};

// Runs on the runtime and must not block there. If an open holds the cache gate, the task posts
// itself again. Every path hands the reply on exactly once, through fail, the backend's completion
// or the synchronous fallback.
void async_read_task(QelFuse* fs, std::shared_ptr<AsyncRead> rd, CallerContext ctx,
                     std::uint64_t ino, std::uint64_t fh, std::uint64_t off, std::uint32_t size,
                     std::chrono::steady_clock::time_point deadline) {
  auto fail = [&](int err) {
    rd->out.err = err;
    send_completion(fs, std::move(rd->out));
  };
  if (fs->clock_->steady_now() >= deadline) return fail(ETIMEDOUT);
  if (fs->page_cache_mode_) {
    // Acquired once and kept across retries, so the inode's lock object stays the same while the
    // read waits.
    if (!rd->out.gate) rd->out.gate = fs->cache_gates_.acquire(ino);
    if (!rd->out.gate->lock().try_lock_shared()) {
      // The runtime never blocks: look again shortly, until the deadline.
      auto retry = [fs, rd, ctx, ino, fh, off, size, deadline] {
        async_read_task(fs, rd, ctx, ino, fh, off, size, deadline);
      };
      // Retries after 1 ms, or at the deadline if that is nearer; the repeated call then sees the
      // expired deadline and answers ETIMEDOUT.
      fs->runtime_->post_at(
          std::min(deadline, fs->clock_->steady_now() + std::chrono::milliseconds(1)),
          std::move(retry));
      return;
    }
    rd->out.gate_locked = true;
  }
  std::optional<state::HandleRecord> h;
  {
    std::lock_guard lock(fs->state_mu_);
    h = fs->state_.handle(fh);
  }
  // The handle may have been closed while the read waited for its turn or the gate.
  if (!h || !h->is_file()) return fail(ESTALE);
  auto started =
      fs->backend_->read_reply_async(fs->backend_, ctx, h->backend, off, size, deadline, rd);
  // On an error or false the backend must not call complete as well, because the reply state is
  // still used below.
  if (!started) return fail(reply::errno_in(FuseOp::Read, started.error()));
  if (*started) return;
  // Not offered for this read: it is served synchronously, off the
  // runtime's task threads.
  auto sync = [fs, rd, ctx, backend = h->backend, off, size] {
    rd->complete(fs->backend_->read_reply(ctx, backend, off, size));
  };
  // rd is also held outside the moved function, so a refusal can still be answered.
  if (!fs->runtime_->post_blocking(std::move(sync))) fail(EIO);
}

// The reusable reply buffer of a receive thread for reads served on it.
constexpr std::size_t kScratchLimit = 1048576;

// Serves an asynchronous-path read on the receive thread when the backend
// can answer it at once from local bytes and nothing has to wait: its turn
// is free, its gate free to share. False (nothing answered) otherwise.
bool read_on_receive_thread(QelFuse* fs, Reply& r, const DiagPtr& diag, const CallerContext& ctx,
                            std::uint64_t ino, std::uint64_t fh, std::uint64_t key,
                            std::uint64_t off, std::size_t size) {
  // Keeps the buffer of a receive thread from growing beyond 1 MiB; larger reads take the ordinary
  // path.
  if (size > kScratchLimit) return false;
  // The turn is held until the function returns, so the read keeps its place among other work on
  // the key until the answer is out.
  auto turn = fs->pool_->try_read_turn(key);
  if (!turn) return false;
  std::optional<page_cache::InodeCacheGate> gate;
  if (fs->page_cache_mode_) {
    gate.emplace(fs->cache_gates_.hold(ino));
    if (!gate->lock().try_lock_shared()) return false;
  }
  // Declared after gate and therefore destroyed before it: the shared lock is given back while the
  // gate still holds the lock object.
  struct Unlock {
    page_cache::InodeCacheGate* gate;
    ~Unlock() {
      if (gate) gate->lock().unlock_shared();
    }
  } unlock{gate ? &*gate : nullptr};
  std::optional<state::HandleRecord> h;
  {
    std::lock_guard lock(fs->state_mu_);
    h = fs->state_.handle(fh);
  }
  if (!h || !h->is_file()) return false;
  thread_local std::vector<std::uint8_t> scratch;
  if (scratch.size() < size) scratch.resize(size);
  auto n = fs->backend_->read_here(ctx, h->backend, off, std::span(scratch.data(), size));
  // Nothing has been answered or recorded yet, so the caller can serve the same request by another
  // path.
  if (!n) return false;
  finish_diagnostic(diag, true);
  if (auto q = r.take()) {
    // The minimum keeps a count above the request from reading past the bytes asked for.
    fuse_reply_buf(q, reinterpret_cast<const char*>(scratch.data()), std::min(*n, size));
  }
  return true;
}

// Tries three ways in turn: answer at once on this thread, hand the read to the runtime, or read
// synchronously, inline or in a pool job. The reply and guard stay on the stack until the first
// way has failed.
void qel_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  auto* fs = fs_of(req);
  // As make_reply and QEL_GATE, with the reply and the guard shared only
  // once a read leaves this thread.
  Reply here(req);
  auto gated = fs->front_callbacks(2, false, {ino});
  if (gated.err != 0) {
    here.err(gated.err);
    return;
  }
  std::uint64_t fh = fi->fh;
  auto key = fs->turn_key(ino, fh);
  auto ctx = caller_of(req);
  // Counted once, before the path is chosen, so each read that passes the gate is recorded the
  // same way.
  if (auto* m = fs->metrics()) m->record_io(Op::Read, size);
  auto diag = begin_diagnostic(fs);
  const bool async = fs->has_read_pipeline() && fs->backend_->supports_async_reads();
  // A read the backend answers at once is served here, under the read turn
  // either path would take: always on the asynchronous path; on the
  // synchronous one for handles that may read in parallel, which are the
  // only ones the backend answers so, and not while the read spans are on.
  if (key && (async || (fs->page_cache_mode_ && !spans::on())) &&
      read_on_receive_thread(fs, here, diag, ctx, ino, fh, *key, static_cast<std::uint64_t>(off),
                             size)) {
    return;
  }
  auto r = make_reply(here.take());
  auto guard = std::make_shared<front_write::CallbackGuard>(std::move(gated.guard));
  if (async) {
    // The time limit starts here, so it covers waiting in the pool and for the cache gate as well
    // as the backend's work.
    auto deadline = fs->clock_->steady_now() + fs->read_timeout_;
    auto rd = std::make_shared<AsyncRead>();
    rd->fs = fs;
    rd->out.reply = r;
    rd->out.diagnostic = std::move(diag);
    dispatch::FuseJob job;
    // A deferred job is not over when its function returns: the read carries the completion along
    // and drops it in ReadReply::finish.
    job.kind = dispatch::FuseJob::Kind::Deferred;
    job.deferred = [fs, rd, ctx, ino, fh, off, size, deadline](
                       std::shared_ptr<dispatch::FuseCompletion> completion, int err) {
      // No completion means the pool never started the job, so it is answered on this thread
      // instead of through the runtime.
      if (!completion) {
        rd->out.err = err;
        rd->out.finish();
        return;
      }
      rd->out.completion = std::move(completion);
      auto task = [fs, rd, ctx, ino, fh, off, size, deadline] {
        async_read_task(fs, rd, ctx, ino, fh, off, static_cast<std::uint32_t>(size), deadline);
      };
      fs->runtime_->post(std::move(task));
    };
    auto refused =
        fs->pool_->submit_job_until(key, dispatch::FuseAccess::Read, std::move(job), deadline);
    // The pool hands a refused job back with its error; calling it without a completion answers
    // the request.
    if (refused) refused->job.deferred(nullptr, refused->err);
    return;
  }
  std::optional<state::HandleRecord> h;
  {
    std::lock_guard lock(fs->state_mu_);
    h = fs->state_.handle(fh);
  }
  bool is_inline = h && h->kind == HandleKind::InlineFile;
  spans::IoSpansPtr sp;
  if (spans::on()) {
    sp = std::make_shared<spans::IoSpans>();
    sp->request = request_span("node.fuse.read.request", ino, fh, off, size);
    sp->op = op_span(fs, "node.fuse.read", sp->request, ino, fh, off, size);
  }
  auto accepted = fs->clock_->steady_now();
  // Reads of a handle take exclusive turns unless the mount uses the page cache and the backend
  // allows parallel reads on that handle.
  auto access = dispatch::FuseAccess::Exclusive;
  if (h && h->is_file() && fs->page_cache_mode_ &&
      fs->backend_->supports_parallel_reads(h->backend)) {
    access = dispatch::FuseAccess::Read;
  }
  if (is_inline) {
    thread_local std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t> owned;
    // Reads up to 1 MiB reuse the thread's buffer. A larger one gets its own, so the thread does
    // not keep the memory afterwards.
    std::vector<std::uint8_t>& buf = size > 1048576 ? owned : scratch;
    if (buf.size() < size) buf.resize(size);
    std::optional<qel_tracing::Span> exec;
    if (sp) {
      sp->op.set_attribute("queue_wait_us", std::int64_t{0});
      exec.emplace(spans::open("node.fuse.read.execute", &sp->op));
    }
    auto n = fs->backend_->read(ctx, h->backend, static_cast<std::uint64_t>(off),
                                std::span<std::uint8_t>(buf.data(), size));
    exec.reset();
    if (!n) {
      finish_diagnostic(diag, false);
      return r->err(reply::errno_in(FuseOp::Read, n.error()));
    }
    reply_read_data(r, sp, diag, buf.data(), std::min<std::size_t>(*n, size));
    return;
  }
  auto work = [fs, r, guard, ctx, ino, fh, off, size, sp, accepted, diag] {
    std::unique_ptr<page_cache::InodeCacheGate> gate;
    if (fs->page_cache_mode_) {
      gate = fs->cache_gates_.acquire(ino);
      // Blocking is allowed here because this runs as a pool job, unlike the runtime path, which
      // has to retry.
      gate->lock().lock_shared();
    }
    std::optional<qel_tracing::Span> exec;
    if (sp) {
      sp->op.set_attribute("queue_wait_us",
                           spans::i64(trace::micros(accepted, fs->clock_->steady_now())));
      exec.emplace(spans::open("node.fuse.read.execute", &sp->op));
    }
    std::optional<state::HandleRecord> h;
    {
      // Looked up again, as the handle may have been released while the job was queued.
      std::lock_guard lock(fs->state_mu_);
      h = fs->state_.handle(fh);
    }
    if (!h || !h->is_file()) {
      exec.reset();
      finish_diagnostic(diag, false);
      r->err(ESTALE);
    } else {
      auto d = fs->backend_->read_reply(ctx, h->backend, static_cast<std::uint64_t>(off),
                                        static_cast<std::uint32_t>(size));
      exec.reset();
      if (!d) {
        finish_diagnostic(diag, false);
        r->err(reply::errno_in(FuseOp::Read, d.error()));
      } else {
        reply_read_data(r, sp, diag, d->data(), d->size());
      }
    }
    if (gate) gate->lock().unlock_shared();
  };
  auto refused = fs->pool_->submit_job_until(key, access, dispatch::FuseJob::of(std::move(work)),
                                             std::nullopt);
  (void)refused;  // dropped: EIO
}

// One direct write (a dispatched write); answers its reply.
struct DirectWrite {
  CallerContext ctx;
  std::uint64_t ino = 0;
  std::uint64_t fh = 0;
  std::uint64_t off = 0;
  metrics::WriteSource source = metrics::WriteSource::WriteCall;
  // Set once the write is past the gate; the time from here to the start of execution is reported
  // as the queue stage.
  std::chrono::steady_clock::time_point entered;
  spans::IoSpansPtr spans;
  bool kill_suidgid = false;
};

// Performs one backend write and answers with the count it returns, which may be short. The caller
// must keep data alive until this returns, as nothing is copied here.
void direct_write(QelFuse* fs, const ReplyPtr& r, const DirectWrite& w,
                  std::span<const std::uint8_t> data) {
  auto start = fs->clock_->steady_now();
  auto* m = fs->metrics();
  if (m) m->write_duration(w.source, metrics::Stage::Queue, seconds(start - w.entered));
  std::optional<qel_tracing::Span> exec;
  if (w.spans) {
    exec.emplace(spans::open("node.fuse.write.execute", &w.spans->op));
    w.spans->op.set_attribute("queue_wait_us", spans::i64(trace::micros(w.entered, start)));
  }
  int err = 0;
  std::uint64_t written = 0;
  {
    std::optional<state::HandleRecord> h;
    {
      std::lock_guard lock(fs->state_mu_);
      h = fs->state_.handle(w.fh);
    }
    if (!h || !h->is_file()) {
      err = ESTALE;
    } else {
      auto n = fs->backend_->write_with_options(w.ctx, h->backend, w.off, data, w.kill_suidgid);
      if (!n) {
        err = reply::errno_in(FuseOp::Write, n.error());
      } else {
        written = *n;
      }
    }
  }
  exec.reset();
  auto end = fs->clock_->steady_now();
  if (m) m->write_duration(w.source, metrics::Stage::Execute, seconds(end - start));
  if (trace::active()) {
    trace::queued("write", w.ino, trace::micros(w.entered, start), trace::micros(start, end));
  }
  if (err != 0) return r->err(err);
  // The reply has a 32-bit count, so a larger result cannot be reported and becomes EIO.
  if (written > kU32Max) return r->err(EIO);
  (void)fs->identities_.observe(w.ino, std::nullopt);
  std::optional<qel_tracing::Span> reply_span;
  if (w.spans) {
    w.spans->op.set_attribute("returned_bytes", spans::i64(written));
    reply_span.emplace(spans::open("node.fuse.write.reply", &w.spans->op,
                                   {{"returned_bytes", spans::i64(written)}}));
  }
  if (auto q = r->take()) fuse_reply_write(q, written);
}

void qel_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
               fuse_file_info* fi) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  const bool kill = device_shim::request_kills_suidgid();
  // Append and synchronous writes are kept out of the write queue, since its acknowledgement need
  // not mean that the data has reached the backend.
  bool sync_flags = fi->flags & (O_APPEND | O_DSYNC | O_SYNC);
  bool cache_write = fi->writepage != 0;
  std::uint64_t fh = fi->fh;
  int mode = 2;
  std::optional<state::HandleRecord> h;
  {
    std::lock_guard lock(fs->state_mu_);
    h = fs->state_.handle(fh);
  }
  if (!sync_flags && !cache_write && h && h->is_file() &&
      fs->backend_->accepts_queued_writes(h->backend)) {
    // This look at the handle comes before the gate because it chooses the gate's mode: a write
    // that will be queued need not wait for those queued before it.
    mode = 0;
  }
  QEL_GATE(fs, r, mode, true, ino);
  auto entered = fs->clock_->steady_now();
  if (auto* m = fs->metrics()) m->record_io(Op::Write, size);
  trace::request("write", ino, fh, "");
  spans::IoSpansPtr sp;
  if (spans::on()) {
    sp = std::make_shared<spans::IoSpans>();
    sp->request = request_span("node.fuse.write.request", ino, fh, off, size);
  }
  {
    // Looked up again, because the handle may have been closed or changed while this request
    // waited at the gate.
    std::lock_guard lock(fs->state_mu_);
    h = fs->state_.handle(fh);
  }
  auto ctx = caller_of(req);
  std::uint64_t uoff = static_cast<std::uint64_t>(off);
  auto payload = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf), size);
  if (fs->queue_) {
    bool queued = h && h->is_file() && fs->backend_->accepts_queued_writes(h->backend) &&
                  !sync_flags && !cache_write;
    if (queued) {
      std::uint64_t end = 0;
      // Checks the end of the range before the write is accepted. An offset of -1 becomes 2^64-1,
      // and adding one byte overflows, so the answer is EFBIG.
      if (size > kU32Max || __builtin_add_overflow(uoff, static_cast<std::uint64_t>(size), &end)) {
        return r->err(EFBIG);
      }
      auto backend = fs->backend_;
      vfs::FileHandle bfh = h->backend;
      // Holds its own copies of the backend pointer, handle and caller, and gets the data from the
      // queue, because libfuse's buffer is gone by the time it runs.
      auto job = [fs, backend, ctx, bfh, uoff, ino, entered,
                  kill](const std::vector<std::uint8_t>& data) -> int {
        auto start = fs->clock_->steady_now();
        auto* m = fs->metrics();
        if (m) {
          m->write_duration(metrics::WriteSource::WriteCall, metrics::Stage::Queue,
                            seconds(start - entered));
        }
        int err = 0;
        std::size_t done = 0;
        // Continues after short writes, since the answer reports the full size. If 4 of 10 bytes
        // are taken, the next call writes 6 bytes at uoff + 4.
        while (done < data.size()) {
          auto rest = std::span<const std::uint8_t>(data).subspan(done);
          auto n = backend->write_with_options(ctx, bfh, uoff + done, rest, kill);
          if (!n) {
            err = reply::errno_in(FuseOp::Write, n.error());
            break;
          }
          // No progress would loop forever, and a count beyond the rest would move done past the
          // end of the data.
          if (*n == 0 || *n > rest.size()) {
            err = EIO;
            break;
          }
          done += *n;
        }
        if (m) {
          m->write_duration(metrics::WriteSource::WriteCall, metrics::Stage::Execute,
                            seconds(fs->clock_->steady_now() - start));
        }
        if (err == 0) (void)fs->identities_.observe(ino, std::nullopt);
        return err;
      };
      // Success reports the whole request size, which the loop in the job makes true or turns into
      // an error.
      auto ack = [r, size](int err) {
        if (err != 0) return r->err(err);
        if (auto q = r->take()) fuse_reply_write(q, size);
      };
      fs->queue_->admit(ino, fh, payload, std::move(job), std::move(ack));
      return;
    }
    // Mode 2 has already waited in the gate. This covers a handle that looked queueable before the
    // gate and no longer does: earlier queued writes must land before this direct one.
    if (int err = fs->queue_->wait(ino); err != 0) return r->err(err);
  }
  auto key = fs->turn_key(ino, fh);
  // A local write session takes the bytes straight from libfuse's buffer and saves the copy.
  // Writes from the page cache do not use this path.
  bool borrowed =
      h && h->is_file() && !cache_write &&
      fs->backend_->write_admission_mode(h->backend) == vfs::WriteAdmissionMode::LocalWriteSession;
  QEL_LOG(qel_logging::Level::Debug, "FUSE write admission",
          {"admission", borrowed ? "borrowed" : "queued"}, {"requested_bytes", size},
          {"offset", uoff}, {"fh", fh}, {"ino", ino}, {"event", "fuse_write_admission"});
  DirectWrite w{ctx,
                ino,
                fh,
                uoff,
                cache_write ? metrics::WriteSource::PageCache : metrics::WriteSource::WriteCall,
                fs->clock_->steady_now(),
                sp,
                kill};
  if (sp) sp->op = op_span(fs, "node.fuse.write", sp->request, ino, fh, off, size);
  if (borrowed) {
    // Captures by reference and uses the request buffer, so it has to finish before this callback
    // returns.
    auto work = [&] { direct_write(fs, r, w, payload); };
    (void)fs->pool_->run_borrowed(*key, work);
    return;
  }
  std::optional<qel_tracing::Span> copy_span;
  if (sp) {
    copy_span.emplace(
        spans::open("node.fuse.write.input_copy", &sp->op, {{"copied_bytes", spans::i64(size)}}));
  }
  // The job runs after libfuse has reused its buffer, so it needs its own bytes. A failure to get
  // them is answered as an errno.
  auto copy = fs->pool_->copy_write_input(payload);
  copy_span.reset();
  if (!copy) return r->err(copy.error());
  std::shared_ptr<dispatch::FuseWriteInput> input = std::move(*copy);
  // The shared input keeps the copied bytes alive for as long as the job exists, including any
  // time it spends queued.
  auto work = [fs, r, guard, w = std::move(w), input] {
    direct_write(fs, r, w, std::span<const std::uint8_t>(input->bytes()));
  };
  fs->pool_->submit_job(key, dispatch::FuseJob::of(std::move(work)));
}

void qel_copy_file_range(fuse_req_t req, fuse_ino_t ino_in, off_t off_in, fuse_file_info* fi_in,
                         fuse_ino_t ino_out, off_t off_out, fuse_file_info* fi_out, size_t len,
                         int flags) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  // Gates source and destination together, so queued writes to either file land before the copy.
  // Nonzero flags are refused below, so that case does not wait at the gate.
  QEL_GATE(fs, r, flags == 0 ? 2 : 1, true, ino_in, ino_out);
  fs->count(Op::CopyFileRange);
  if (flags != 0) return r->err(EINVAL);
  std::uint64_t fh_in = fi_in->fh, fh_out = fi_out->fh;
  auto enqueued = fs->clock_->steady_now();
  auto work = [fs, r, guard, ctx = caller_of(req), fh_in, fh_out, off_in, off_out, len, enqueued] {
    auto start = fs->clock_->steady_now();
    // Observes the execution time however the job ends.
    struct ExecuteTimer {
      QelFuse* fs;
      std::chrono::steady_clock::time_point start;
      ~ExecuteTimer() {
        if (auto* m = fs->metrics()) {
          m->copy_duration(metrics::Stage::Execute, seconds(fs->clock_->steady_now() - start));
        }
      }
    } timer{fs, start};
    if (auto* m = fs->metrics()) m->copy_duration(metrics::Stage::Queue, seconds(start - enqueued));
    std::optional<state::HandleRecord> a, b;
    {
      std::lock_guard lock(fs->state_mu_);
      a = fs->state_.handle(fh_in);
      b = fs->state_.handle(fh_out);
    }
    // Both handles must still be open files when the job runs; either may have been closed while
    // it was queued.
    if (!a || !a->is_file() || !b || !b->is_file()) return r->err(ESTALE);
    vfs::CopyFileRangeRequest cr{a->backend, static_cast<std::uint64_t>(off_in), b->backend,
                                 static_cast<std::uint64_t>(off_out), len};
    auto n = fs->backend_->copy_file_range(ctx, cr);
    if (!n) return r->err(reply::errno_in(FuseOp::CopyFileRange, n.error()));
    // The number of bytes copied is returned like a write count, in 32 bits.
    if (*n > kU32Max) return r->err(EOVERFLOW);
    if (auto q = r->take()) fuse_reply_write(q, *n);
  };
  fs->pool_->submit_job(fs->turn_key(ino_out, fh_out), dispatch::FuseJob::of(std::move(work)));
}

// ---- flush, fsync, release ----

using Continuation = std::function<void(front_write::CallbackGuard, bool, int)>;

// Entry for flush, fsync and release, which do not use the normal gate. The continuation gets a
// guard, whether earlier queued writes failed, and the error kept for them. Without a queue it
// runs at once with an empty guard; without a lease it gets EAGAIN.
void control_entry(QelFuse* fs, std::uint64_t ino, bool bounded, Continuation cont) {
  if (!fs->queue_) return cont(front_write::CallbackGuard(), false, 0);
  auto lease = fs->queue_->take_control_lease(bounded);
  if (!lease) return cont(front_write::CallbackGuard(), true, EAGAIN);
  fs->queue_->recover(ino, std::move(lease), std::move(cont));
}

void qel_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  std::uint64_t fh = fi->fh;
  fs->count(Op::Flush);
  trace::request("flush", ino, fh, "");
  auto entry = fs->clock_->steady_now();
  bool is_inline = handle_inline(fs, fi);
  vfs::FileLockOwner owner{fs->lock_session(), fi->lock_owner};
  auto ctx = caller_of(req);
  auto key = fs->turn_key(ino, fh);
  control_entry(fs, ino, true,
                [fs, r, fh, ino, is_inline, owner, ctx, key, entry](front_write::CallbackGuard g,
                                                                    bool failed, int kept) {
                  // No guard together with a failure means the control request was not admitted,
                  // so flush does no work and reports that error.
                  if (!g.held() && failed) return r->err(kept);
                  auto guard = std::make_shared<front_write::CallbackGuard>(std::move(g));
                  auto job = [fs, r, fh, ino, owner, ctx, failed, kept, guard, entry] {
                    // Ring uses of the descriptor end before its handle does.
                    if (fs->fd_hooks_) fs->fd_hooks_->released(fh);
                    auto start = fs->clock_->steady_now();
                    int own = 0;
                    std::optional<state::HandleRecord> h;
                    {
                      std::lock_guard lock(fs->state_mu_);
                      h = fs->state_.handle(fh);
                    }
                    if (!h || !h->is_file()) {
                      own = ESTALE;
                    } else {
                      auto f = fs->backend_->flush(ctx, h->backend);
                      if (!f) own = reply::errno_in(FuseOp::Flush, f.error());
                      std::lock_guard lock(fs->state_mu_);
                      auto b = fs->state_.backend_inode(ino).value_or(ino);
                      auto l = fs->backend_->release_locks(ctx, b, h->backend, owner, false);
                      if (!l && own == 0) own = reply::errno_in(FuseOp::Flush, l.error());
                    }
                    if (trace::active()) {
                      trace::queued("flush", ino, trace::micros(entry, start),
                                    trace::micros(start, fs->clock_->steady_now()));
                    }
                    // A kept error from earlier queued writes comes before flush's own, so close()
                    // can tell the program that acknowledged data was lost.
                    r->err(failed ? kept : own);
                  };
                  if (is_inline) return job();
                  fs->pool_->submit_job(key, dispatch::FuseJob::of(std::move(job)));
                });
}

// Lets the fsync job and its timer compete for one reply: the first to take it answers and the
// other gets null.
struct FsyncSlot {
  std::mutex mu;
  ReplyPtr reply;
  ReplyPtr take() {
    std::lock_guard lock(mu);
    return std::exchange(reply, nullptr);
  }
};

void qel_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  auto* fs = fs_of(req);
  fs->count(Op::Fsync);
  auto slot = std::make_shared<FsyncSlot>();
  slot->reply = make_reply(req);
  std::uint64_t fh = fi->fh;
  auto ctx = caller_of(req);
  auto key = fs->turn_key(ino, fh);
  auto timeout = fs->backend_->fsync_timeout();
  // The timer can answer only until the job starts, because the job takes the reply before calling
  // the backend. An fsync that is already running is not cut short by it.
  if (timeout && fs->runtime_) {
    auto timer = [slot] {
      if (auto r = slot->take()) r->err(ETIMEDOUT);
    };
    fs->runtime_->post_at(fs->clock_->steady_now() + *timeout, std::move(timer));
  }
  control_entry(
      fs, ino, true,
      [fs, slot, fh, ctx, key, datasync](front_write::CallbackGuard g, bool failed, int kept) {
        if (!g.held() && failed) {
          if (auto r = slot->take()) r->err(kept);
          return;
        }
        auto guard = std::make_shared<front_write::CallbackGuard>(std::move(g));
        auto job = [fs, slot, fh, ctx, datasync, failed, kept, guard] {
          auto r = slot->take();
          if (!r) return;  // the deadline answered
          std::optional<state::HandleRecord> h;
          {
            std::lock_guard lock(fs->state_mu_);
            h = fs->state_.handle(fh);
          }
          // With the handle gone, an error kept from queued writes still tells the caller more
          // than ESTALE.
          if (!h || !h->is_file()) return r->err(failed ? kept : ESTALE);
          // Runs even after a queued write failed, so the data that did arrive is made durable;
          // the kept error is returned all the same. A zero datasync asks for metadata too.
          auto s = fs->backend_->fsync(ctx, h->backend, datasync == 0);
          if (failed) return r->err(kept);
          if (!s) return r->err(reply::errno_in(FuseOp::Fsync, s.error()));
          r->ok();
        };
        fs->pool_->submit_job(key, dispatch::FuseJob::of(std::move(job)));
      });
}

// Unlike flush and fsync, release does its work even when no lease was granted or queued writes
// failed. The kernel sends it once per open file, so a skipped release would leave the handle
// open.
void qel_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  std::uint64_t fh = fi->fh;
  fs->count(Op::Release);
  trace::request("release", ino, fh, "");
  auto entry = fs->clock_->steady_now();
  bool is_inline = handle_inline(fs, fi);
  std::optional<vfs::FileLockOwner> owner;
  // Set only when the kernel asks for flock locks to be dropped with this release; otherwise no
  // lock call is made below.
  if (fi->flock_release) owner = vfs::FileLockOwner{fs->lock_session(), fi->lock_owner};
  auto ctx = caller_of(req);
  auto key = fs->turn_key(ino, fh);
  control_entry(fs, ino, false,
                [fs, r, fh, ino, is_inline, owner, ctx, key, entry](front_write::CallbackGuard g,
                                                                    bool failed, int kept) {
                  auto guard = std::make_shared<front_write::CallbackGuard>(std::move(g));
                  auto job = [fs, r, fh, ino, owner, ctx, failed, kept, guard, entry] {
                    // Ring uses of the descriptor end before its handle does.
                    if (fs->fd_hooks_) fs->fd_hooks_->released(fh);
                    auto start = fs->clock_->steady_now();
                    if (fs->queue_) {
                      std::size_t count = 0;
                      {
                        std::lock_guard lock(fs->open_mu_);
                        // The handle being closed is still in the map here, so a count of 1 means
                        // it is the inode's last one and 2 means another remains. Erasing it
                        // before this point would shift the result.
                        for (const auto& [h, i] : fs->open_handles_) count += i == ino;
                      }
                      fs->queue_->remove_for_release(ino, fh, count < 2);
                    }
                    std::optional<state::HandleRecord> h;
                    {
                      std::lock_guard lock(fs->state_mu_);
                      // Taken out of the table before the backend closes it, so a request arriving
                      // meanwhile cannot pick up a dying handle.
                      h = fs->state_.take_handle(fh);
                      if (h && !h->is_file()) {
                        // The number belongs to a directory: it is put back unchanged, and the
                        // request ends with ESTALE.
                        fs->state_.put_handle(fh, *h);
                        h.reset();
                      }
                    }
                    fs->views_.release(ino, fh);
                    {
                      std::lock_guard lock(fs->open_mu_);
                      fs->open_handles_.erase(fh);
                    }
                    int own = 0;
                    if (!h) {
                      own = ESTALE;
                    } else {
                      // If the kernel has already forgotten the inode, the mount's own number
                      // stands in, so locks and handle are still released.
                      auto b = fs->backend_inode(ino).value_or(ino);
                      if (owner) {
                        auto l = fs->backend_->release_locks(ctx, b, h->backend, *owner, true);
                        if (!l) own = reply::errno_in(FuseOp::Release, l.error());
                      }
                      auto rel = fs->backend_->release(ctx, h->backend);
                      // Keeps the first error: a failure to drop the locks is not replaced by a
                      // later one from release.
                      if (!rel && own == 0) own = reply::errno_in(FuseOp::Release, rel.error());
                    }
                    if (trace::active()) {
                      trace::queued("release", ino, trace::micros(entry, start),
                                    trace::micros(start, fs->clock_->steady_now()));
                    }
                    r->err(failed ? kept : own);
                  };
                  if (is_inline) return job();
                  fs->pool_->submit_job(key, dispatch::FuseJob::of(std::move(job)));
                });
}

// ---- directories ----

void qel_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE(fs, r, 2, false, ino);
  fs->count(Op::Opendir);
  auto b = fs->backend_inode(ino);
  if (!b) return r->err(ESTALE);
  auto d = fs->backend_->opendir(caller_of(req), *b);
  if (!d) return r->err(reply::errno_in(FuseOp::Opendir, d.error()));
  // The reply starts from the kernel's request and changes just the handle, so the other fields go
  // back as they came.
  fuse_file_info info = *fi;
  {
    std::lock_guard lock(fs->state_mu_);
    info.fh = fs->state_.add_handle(*d, HandleKind::Directory);
  }
  if (auto q = r->take()) fuse_reply_open(q, &info);
}

// Directory entry types are the file type bits shifted down by 12: S_IFDIR, 0040000, gives 4,
// which is DT_DIR.
unsigned dirent_type(vfs::FileKind k) { return type_bits(k) >> 12; }

// Offsets 0 and 1 stand for "." and "..", so backend positions are shifted by two. An entry with
// backend offset 5 is given to the kernel as 7, and a later call with 7 resumes the backend at 5.
void qel_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE(fs, r, 2, false, ino);
  fs->count(Op::Readdir);
  std::optional<state::HandleRecord> h;
  {
    std::lock_guard lock(fs->state_mu_);
    if (!fs->state_.backend_inode(ino)) return r->err(ESTALE);
    h = fs->state_.handle(fi->fh);
  }
  if (!h || h->kind != HandleKind::Directory) return r->err(ESTALE);
  std::uint64_t koff = static_cast<std::uint64_t>(off);
  std::uint64_t start = koff >= 2 ? koff - 2 : 0;
  auto entries = fs->backend_->readdir(caller_of(req), h->backend, start, kReaddirLimit);
  if (!entries) return r->err(reply::errno_in(FuseOp::Readdir, entries.error()));
  std::vector<char> buf(size);
  std::size_t used = 0;
  auto add = [&](const std::string& name, std::uint64_t ino_k, unsigned type, std::uint64_t next) {
    struct stat st {};
    st.st_ino = ino_k;
    st.st_mode = type << 12;
    std::string n = name;
    // fuse_add_direntry returns the space an entry needs and writes it only if it fits. An entry
    // that does not fit leaves used unchanged, so the reply holds whole entries only.
    std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, n.c_str(), &st,
                                         static_cast<off_t>(next));
    if (need > size - used) return false;
    used += need;
    return true;
  };
  // Taken after the backend listing, so that slow calls do not block other requests, and then held
  // while inode numbers are assigned.
  std::lock_guard lock(fs->state_mu_);
  if (koff == 0 && !add(".", ino, DT_DIR, 1)) goto done;
  if (koff <= 1 && !add("..", 1, DT_DIR, 2)) goto done;
  for (const auto& e : *entries) {
    // Assigns a number without counting a kernel lookup, since entries of a plain readdir are not
    // followed by a matching forget.
    std::uint64_t k = fs->state_.remember_backend_inode(e.inode);
    // Adding two stops at the largest value instead of wrapping to a small offset, which would
    // restart the listing.
    std::uint64_t next = e.offset > std::numeric_limits<std::uint64_t>::max() - 2
                             ? std::numeric_limits<std::uint64_t>::max()
                             : e.offset + 2;
    if (!add(e.name, k, dirent_type(e.kind), next)) break;
  }
done:
  if (auto q = r->take()) fuse_reply_buf(q, buf.data(), used);
}

void qel_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE(fs, r, 2, false, ino);
  fs->count(Op::Releasedir);
  std::optional<state::HandleRecord> h;
  {
    std::lock_guard lock(fs->state_mu_);
    // Takes the handle out before the backend closes it. A file handle sent here by mistake is put
    // back, so it stays usable.
    h = fs->state_.take_handle(fi->fh);
    if (h && h->kind != HandleKind::Directory) {
      fs->state_.put_handle(fi->fh, *h);
      h.reset();
    }
  }
  if (!h) return r->err(ESTALE);
  auto s = fs->backend_->releasedir(caller_of(req), h->backend);
  if (!s) return r->err(reply::errno_in(FuseOp::Releasedir, s.error()));
  r->ok();
}

void qel_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  // Exclusive, so the directory is synced with no other gated callback on it in progress.
  QEL_GATE(fs, r, 2, true, ino);
  fs->count(Op::Fsyncdir);
  std::optional<state::HandleRecord> h;
  {
    std::lock_guard lock(fs->state_mu_);
    h = fs->state_.handle(fi->fh);
  }
  if (!h || h->kind != HandleKind::Directory) return r->err(ESTALE);
  auto s = fs->backend_->fsyncdir(caller_of(req), h->backend, datasync == 0);
  if (!s) return r->err(reply::errno_in(FuseOp::Fsyncdir, s.error()));
  r->ok();
}

void qel_statfs(fuse_req_t req, fuse_ino_t ino) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE(fs, r, 2, false, ino);
  fs->count(Op::Statfs);
  auto b = fs->backend_inode(ino);
  if (!b) return r->err(ESTALE);
  bool has_guard = guard->held();
  auto work = [fs, r, guard, ctx = caller_with_groups(req), b = *b] {
    auto s = fs->backend_->statfs(ctx, b);
    if (!s) return r->err(reply::errno_in(FuseOp::Statfs, s.error()));
    struct statvfs v {};
    v.f_blocks = s->blocks;
    v.f_bfree = s->bfree;
    v.f_bavail = s->bavail;
    v.f_files = s->files;
    v.f_ffree = s->ffree;
    v.f_bsize = s->bsize;
    v.f_namemax = s->namelen;
    v.f_frsize = s->frsize;
    if (auto q = r->take()) fuse_reply_statfs(q, &v);
  };
  std::optional<std::uint64_t> key;
  // Keyed by inode when the gate was taken, so a later callback that waits for this inode's jobs
  // also waits for this one. Without a guard the job takes no turn.
  if (has_guard) key = ino;
  run_or_submit(fs, fs->policy_->inline_local(*b), key, std::move(work));
}

// ---- extended attributes ----

void answer_xattr(const ReplyPtr& r, std::size_t size, const std::string& value) {
  // A size of zero asks only for the value's length, as in getxattr(2). The helper decides between
  // an error, the length and the value.
  auto a = reply::xattr_answer(size, value.size());
  if (a.err != 0) return r->err(a.err);
  auto q = r->take();
  if (!q) return;
  if (a.size_only) {
    fuse_reply_xattr(q, a.size);
  } else {
    fuse_reply_buf(q, value.data(), value.size());
  }
}

// Same rule as in statfs: jobs under a guard take the inode's turn, so the gate can wait for them
// by key; others run unordered.
std::optional<std::uint64_t> xattr_key(const std::shared_ptr<front_write::CallbackGuard>& guard,
                                       std::uint64_t ino) {
  if (guard && guard->held()) return ino;
  return std::nullopt;
}

void qel_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  std::string n = bytes(name);
  // An attribute with a fixed local answer does not depend on pending writes, so it skips the gate
  // and is answered on the receive thread.
  bool local = fs->backend_->getxattr_is_fixed_local(n);
  QEL_GATE(fs, r, local ? 1 : 2, false, ino);
  fs->count(Op::Getxattr);
  auto b = fs->backend_inode(ino);
  if (!b) return r->err(ESTALE);
  auto work = [fs, r, guard, ctx = caller_with_groups(req), b = *b, n, size] {
    auto v = fs->backend_->getxattr(ctx, b, n);
    if (!v) return r->err(reply::errno_xattr(v.error(), FuseOp::Getxattr, b, n, ctx));
    answer_xattr(r, size, *v);
  };
  run_or_submit(fs, local, xattr_key(guard, ino), std::move(work));
}

void qel_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE(fs, r, 2, false, ino);
  fs->count(Op::Listxattr);
  auto b = fs->backend_inode(ino);
  if (!b) return r->err(ESTALE);
  auto work = [fs, r, guard, ctx = caller_with_groups(req), b = *b, size] {
    // The backend returns the names as one block, so the list follows the same size rules as a
    // single value.
    auto v = fs->backend_->listxattr(ctx, b);
    if (!v) return r->err(reply::errno_in(FuseOp::Listxattr, v.error()));
    answer_xattr(r, size, *v);
  };
  run_or_submit(fs, false, xattr_key(guard, ino), std::move(work));
}

void qel_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                  int flags) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  std::uint32_t f = static_cast<std::uint32_t>(flags);
  // Allows 0, XATTR_CREATE (1) and XATTR_REPLACE (2). Both together make 3 and are refused, and a
  // negative value becomes a large unsigned one. Refused requests are counted here, as they never
  // reach the count after the gate.
  if (f > 2) {
    fs->count(Op::Setxattr);
    return r->err(EINVAL);
  }
  QEL_GATE(fs, r, 2, true, ino);
  fs->count(Op::Setxattr);
  auto b = fs->backend_inode(ino);
  if (!b) return r->err(ESTALE);
  // The value is copied with its explicit size, so it may contain zero bytes; name and value must
  // outlive the callback.
  auto work = [fs, r, guard, ctx = caller_with_groups(req), b = *b, n = bytes(name),
               v = std::string(value, size), flags] {
    auto s = fs->backend_->setxattr(ctx, b, n, v, flags);
    if (!s) return r->err(reply::errno_xattr(s.error(), FuseOp::Setxattr, b, n, ctx));
    r->ok();
  };
  run_or_submit(fs, false, xattr_key(guard, ino), std::move(work));
}

void qel_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE(fs, r, 2, true, ino);
  fs->count(Op::Removexattr);
  auto b = fs->backend_inode(ino);
  if (!b) return r->err(ESTALE);
  auto work = [fs, r, guard, ctx = caller_with_groups(req), b = *b, n = bytes(name)] {
    auto s = fs->backend_->removexattr(ctx, b, n);
    // The name, inode and caller go into the error mapping too, so the errno can depend on which
    // attribute was refused and to whom.
    if (!s) return r->err(reply::errno_xattr(s.error(), FuseOp::Removexattr, b, n, ctx));
    r->ok();
  };
  run_or_submit(fs, false, xattr_key(guard, ino), std::move(work));
}

// The kernel takes ENOSYS as permanent success and stops sending access requests. Permission
// checks therefore happen in the operations themselves.
void qel_access(fuse_req_t req, fuse_ino_t, int) {
  fs_of(req)->count(Op::Access);
  fuse_reply_err(req, ENOSYS);
}

// Creates and opens in one step on the receive thread. The new inode and handle are registered
// before the reply, since the kernel may use both at once. Any identity record for that inode
// number is dropped, so an open that follows starts without kept pages.
void qel_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                fuse_file_info* fi) {
  auto* fs = fs_of(req);
  auto r = make_reply(req);
  QEL_GATE_MOUNT(fs, r, true);
  fs->count(Op::Create);
  trace::request("create", parent, 0, bytes(name));
  auto start = fs->clock_->steady_now();
  QEL_LOG(qel_logging::Level::Info, "fuse.create", {"parent", parent},
          {"name", reply::lossy_text(bytes(name))});
  auto bp = fs->backend_inode(parent);
  if (!bp) {
    trace::elapsed("create", parent, start, fs->clock_->steady_now());
    return r->err(ESTALE);
  }
  auto ctx = caller_of(req, true);
  auto c = fs->backend_->create_with_options(ctx, *bp, bytes(name), mode, fi->flags, false);
  trace::elapsed("create", parent, start, fs->clock_->steady_now());
  if (!c) return r->err(reply::errno_in(FuseOp::Create, c.error()));
  std::uint64_t ino, kfh;
  {
    std::lock_guard lock(fs->state_mu_);
    ino = fs->state_.remember_entry(c->entry.inode);
  }
  fs->policy_->remember_inode(ino);
  {
    std::lock_guard lock(fs->state_mu_);
    kfh = fs->state_.add_handle(c->handle, HandleKind::File);
  }
  register_open(fs, ino, kfh, c->entry.inode, c->handle, ctx, fi->flags);
  (void)fs->identities_.observe(ino, std::nullopt);
  fuse_file_info info = *fi;
  fs->policy_->with_cache_policy(c->entry.inode, [&](std::chrono::nanoseconds ttl, bool priv) {
    // In page-cache mode the new name and attributes get zero validity, so the kernel asks again
    // instead of trusting values that the first writes will change.
    auto t = fs->page_cache_mode_ ? std::chrono::nanoseconds(0) : ttl;
    auto e = entry_of(ino, c->entry.attr, t, t);
    info.fh = kfh;
    // Direct I/O is used only when the mount has no page cache and the policy does not mark the
    // inode private.
    info.direct_io = (priv || fs->page_cache_mode_) ? 0 : 1;
    info.keep_cache = 0;
    if (auto q = r->take()) fuse_reply_create(q, &e, &info);
  });
}

// Malformed requests get EINVAL: an unknown type, or a negative start or length. Well-formed ones
// get EOPNOTSUPP, so these callbacks never grant a lock.
int lock_check(const struct flock* lock) {
  if (lock->l_type != F_RDLCK && lock->l_type != F_WRLCK && lock->l_type != F_UNLCK) return EINVAL;
  if (lock->l_start < 0 || lock->l_len < 0) return EINVAL;
  return EOPNOTSUPP;
}

void qel_getlk(fuse_req_t req, fuse_ino_t, fuse_file_info*, struct flock* lock) {
  fs_of(req)->count(Op::Getlk);
  fuse_reply_err(req, lock_check(lock));
}

void qel_setlk(fuse_req_t req, fuse_ino_t, fuse_file_info*, struct flock* lock, int) {
  fs_of(req)->count(Op::Setlk);
  fuse_reply_err(req, lock_check(lock));
}

// The ioctl commands accepted by qel_ioctl; any other number is answered with ENOTTY.
constexpr unsigned kFdControl[] = {0xC040A501u, 0xC040A502u, 0xC040A503u};

// Checks the request step by step before any work: command and flags first, then sizes and fixed
// fields, then whether the mount has descriptor hooks. Only after that does it take the inode's
// gate and queue the control call in the handle's turn.
void qel_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info* fi,
               unsigned flags, const void* in_buf, size_t in_size, size_t out_size) {
  auto* fs = fs_of(req);
  fs->count(Op::Ioctl);
  bool known = false;
  for (unsigned c : kFdControl) known |= c == cmd;
  if (flags != 0 || !known) return (void)fuse_reply_err(req, ENOTTY);
  if (out_size != 64) return (void)fuse_reply_err(req, EINVAL);
  // These starting values fail the test below, so input of the wrong size is refused without being
  // read. Valid input is 64 bytes with 1 in the first four and 0 in the last four; memcpy avoids
  // any alignment demand on the buffer.
  std::uint32_t version = 0, last = 1;
  if (in_size == 64) {
    std::memcpy(&version, in_buf, 4);
    std::memcpy(&last, static_cast<const char*>(in_buf) + 60, 4);
  }
  if (in_size != 64 || version != 1 || last != 0) return (void)fuse_reply_err(req, EINVAL);
  if (!fs->fd_hooks_) return (void)fuse_reply_err(req, EOPNOTSUPP);
  // The inode's gate, as a change; its guard is held only until the work
  // is queued.
  auto gated = fs->front_callbacks(2, true, {ino});
  if (gated.err != 0) return (void)fuse_reply_err(req, gated.err);
  const std::uint64_t fh = fi->fh;
  // Runs behind the gate, so earlier changes to the inode are complete when the hooks judge the
  // handle.
  if (int err = fs->fd_hooks_->check_control(ino, fh); err != 0) {
    return (void)fuse_reply_err(req, err);
  }
  std::array<std::uint8_t, 64> input;
  // Copied because libfuse's input buffer is gone when the job runs; the uid is taken now for the
  // same reason.
  std::memcpy(input.data(), in_buf, 64);
  const std::uint32_t uid = fuse_req_ctx(req)->uid;
  auto job = [fs, req, fh, uid, cmd, input] {
    std::array<std::uint8_t, 64> out{};
    std::function<void()> after;
    const int err = fs->fd_hooks_->control(fh, uid, cmd, input.data(), input.size(), out, after);
    if (err != 0) {
      fuse_reply_err(req, err);
    } else {
      fuse_reply_ioctl(req, 0, out.data(), out.size());
    }
    // Follow-up work requested by the hook starts only after the reply has been written.
    if (after) after();
  };
  fs->pool_->submit_job(fs->turn_key(ino, fh), dispatch::FuseJob::of(std::move(job)));
}

// Built once and shared by all mounts; the user data of a request tells them apart. An operation
// not set here stays null, and libfuse then answers it as unsupported.
const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops o{};
  o.init = qel_init;
  o.destroy = qel_destroy;
  o.lookup = qel_lookup;
  o.forget = qel_forget;
  o.getattr = qel_getattr;
  o.setattr = qel_setattr;
  o.readlink = qel_readlink;
  o.mknod = qel_mknod;
  o.mkdir = qel_mkdir;
  o.unlink = qel_unlink;
  o.rmdir = qel_rmdir;
  o.symlink = qel_symlink;
  o.rename = qel_rename;
  o.link = qel_link;
  o.open = qel_open;
  o.read = qel_read;
  o.write = qel_write;
  o.flush = qel_flush;
  o.release = qel_release;
  o.fsync = qel_fsync;
  o.opendir = qel_opendir;
  o.readdir = qel_readdir;
  o.releasedir = qel_releasedir;
  o.fsyncdir = qel_fsyncdir;
  o.statfs = qel_statfs;
  o.setxattr = qel_setxattr;
  o.getxattr = qel_getxattr;
  o.listxattr = qel_listxattr;
  o.removexattr = qel_removexattr;
  o.access = qel_access;
  o.create = qel_create;
  o.getlk = qel_getlk;
  o.setlk = qel_setlk;
  o.ioctl = qel_ioctl;
  o.copy_file_range = qel_copy_file_range;
  return o;
}();

}  // namespace

// The table has static lifetime, so a session may keep the pointer after the mount object is gone.
const fuse_lowlevel_ops* QelFuse::operations() { return &kOps; }

}  // namespace qel::node::fuse
