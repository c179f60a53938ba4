/*
 * Lets ring workers use files that a local client opened through the FUSE mount, and takes that
 * right back in an orderly way. An open is recorded by its FUSE handle; a client begins a session,
 * and a register control call then ties the two together as an ImportedFile in the hub. Workers
 * hold an ImportedUse for the length of an operation, and its count is what release, unmount and
 * unregister wait on before they give up the registration. Opens of the same inode share a Phase,
 * which keeps a writable registration from overlapping others. Unregister is split in two: the
 * control call replies at once, and a finish job does the waiting later.
 */
#include "src/node/api/usrbio/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/logging/logging.h"

namespace qel::node::api::usrbio::fd {

namespace code = qel_error::code;
using qel_error::Error;
using qel_error::fail;

namespace {
constexpr std::size_t kMaxSessions = 4096;
constexpr std::size_t kMaxFileSessions = 256;
constexpr std::size_t kMaxRegistrations = 4096;
constexpr auto kSessionIdle = std::chrono::seconds(60);
// Result of an unregister whose finish job has yet to complete. The client repeats the call until
// it gets 0 or an error.
constexpr std::uint32_t kFinishing = 8;

// Copying through memcpy allows reads at offsets that are not aligned for T.
template <class T>
T get_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void put_le(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
bool all_zero(const Key& k) {
  for (auto b : k) {
    if (b != 0) return false;
  }
  return true;
}
std::optional<Key> to_key(const std::string& s) {
  if (s.size() != 16) return std::nullopt;
  Key k;
  std::memcpy(k.data(), s.data(), 16);
  return k;
}
}  // namespace

Result<Control> Control::decode(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // The size is tested first, so the short circuit keeps a short buffer from being read at offset
  // 60.
  if (size != 64 || get_le<std::uint32_t>(p) != 1 || get_le<std::uint32_t>(p + 60) != 0) {
    return std::unexpected(Error::from_io_category(qel_error::IoCategory::InvalidInput,
                                                   "invalid QEL fd control version or record"));
  }
  Control c;
  c.result = get_le<std::uint32_t>(p + 4);
  std::memcpy(c.control_key.data(), p + 8, 16);
  std::memcpy(c.session_key.data(), p + 24, 16);
  c.sequence = get_le<std::uint64_t>(p + 40);
  c.tag = get_le<std::uint64_t>(p + 48);
  c.reg_id = get_le<std::uint32_t>(p + 56);
  return c;
}

std::array<std::uint8_t, 64> Control::encode() const {
  // Zero filling matters: the last four bytes, at offset 60, are not written below, and decode
  // rejects a record where they are not 0.
  std::array<std::uint8_t, 64> out{};
  put_le<std::uint32_t>(out.data(), 1);
  put_le(out.data() + 4, result);
  std::memcpy(out.data() + 8, control_key.data(), 16);
  std::memcpy(out.data() + 24, session_key.data(), 16);
  put_le(out.data() + 40, sequence);
  put_le(out.data() + 48, tag);
  put_le(out.data() + 56, reg_id);
  return out;
}

// Gives back what registration counted in the phase: the exclusive flag for a writable file,
// otherwise one shared count.
PhaseClaim::~PhaseClaim() {
  std::lock_guard l(phase_->mu);
  if (exclusive_) {
    phase_->exclusive = false;
  } else if (phase_->shared > 0) {
    --phase_->shared;
  }
}

ImportedUse::~ImportedUse() {
  // A moved-from use is empty, so passing a use along still lowers the count once.
  if (!f_) return;
  std::lock_guard l(f_->mu);
  if (--f_->in_use == 0) f_->cv.notify_all();
}

Result<ImportedUse> begin(const std::shared_ptr<ImportedFile>& f, std::uint32_t opcode,
                          const std::shared_ptr<Session>& ring_session) {
  // Compares session objects, not keys, so a later session created under the same key does not
  // inherit the registration.
  if (ring_session != f->session) {
    return fail(code::IO_PERMISSION_DENIED, "fd registration belongs to another SDK session");
  }
  const std::uint32_t mode = f->file->flags & O_ACCMODE;
  if ((opcode == 2 && mode == O_RDONLY) || (opcode == 1 && mode == O_WRONLY)) {
    return fail(code::IO_PERMISSION_DENIED, "operation exceeds the POSIX fd access mode");
  }
  std::lock_guard l(f->mu);
  // Checked under the same lock that raises in_use. Once closing is set, the count can only fall,
  // so a waiter that sees 0 knows no new use will start.
  if (f->closing || !f->file->valid.load()) {
    return fail(code::NODE_VFS_INVALID, "POSIX fd registration is closing");
  }
  ++f->in_use;
  return ImportedUse(f);
}

Result<Key> random_key() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  Key k{};
  std::size_t got = 0;
  // Continues after short reads and interrupted calls; end of file is reported as EIO.
  while (got < k.size()) {
    const ssize_t n = ::read(fd, k.data() + got, k.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(Error::from_errno(err));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (all_zero(k)) return fail(code::IO_OTHER, "random fd key was zero");
  return k;
}

FdBridge::FdBridge(std::shared_ptr<vfs::Backend> backend, std::weak_ptr<HubState> hub,
                   std::shared_ptr<BackendThread> backend_thread, std::uint32_t node_uid)
    : backend_(std::move(backend)),
      hub_(std::move(hub)),
      backend_thread_(std::move(backend_thread)),
      node_uid_(node_uid),
      clock_(qel::clock::system_clock()) {
  // On failure the key stays unset and the bridge still exists, but begin_session then fails as
  // unavailable and control returns EIO.
  if (auto k = random_key()) control_key_ = *k;
}

void FdBridge::set_notifier(Notifier n) {
  std::lock_guard l(notifier_mu_);
  notifier_ = std::move(n);
}

void FdBridge::opened(std::uint64_t fuse_fh, std::uint64_t fuse_ino, vfs::BackendInode inode,
                      vfs::FileHandle fh, Identity identity, std::uint32_t flags, bool cache) {
  std::shared_ptr<Phase> phase;
  {
    // Opens of one inode must find the same Phase. The map holds weak pointers, so a phase lives
    // as long as its files or claims, and expired entries are swept at each open.
    std::lock_guard l(phases_mu_);
    std::erase_if(phases_, [](const auto& e) { return e.second.expired(); });
    auto& slot = phases_[inode];
    phase = slot.lock();
    if (!phase) {
      phase = std::make_shared<Phase>();
      slot = phase;
    }
  }
  auto file = std::make_shared<OpenFile>();
  file->identity = std::move(identity);
  file->identity.groups.clear();
  file->phase = std::move(phase);
  file->fuse_fh = fuse_fh;
  file->fuse_ino = fuse_ino;
  file->fh = fh;
  file->flags = flags;
  file->cache = cache;
  std::lock_guard l(files_mu_);
  files_[fuse_fh] = std::move(file);
}

void FdBridge::remove_registration(std::uint32_t reg_id) {
  if (auto hub = hub_.lock()) {
    std::lock_guard l(hub->mu);
    hub->registrations.erase(reg_id);
  }
}

void FdBridge::revoke(const std::shared_ptr<OpenFile>& file) {
  // Cleared before waiting, so later control calls get ESTALE and new uses are refused while the
  // old ones drain.
  file->valid.store(false);
  std::shared_ptr<ImportedFile> live;
  {
    std::lock_guard l(file->mu);
    live = file->live.lock();
  }
  if (!live) return;
  std::unique_lock l(live->mu);
  live->closing = true;
  // The wait lets go of live->mu, which ending uses need to lower the count. The claim is dropped
  // last, so another open of the inode cannot register while operations still run.
  live->cv.wait(l, [&] { return live->in_use == 0; });
  remove_registration(live->reg_id);
  live->claim.reset();
}

void FdBridge::release_fuse(std::uint64_t fuse_fh) {
  std::shared_ptr<OpenFile> file;
  {
    std::lock_guard l(files_mu_);
    auto it = files_.find(fuse_fh);
    if (it == files_.end()) return;
    file = std::move(it->second);
    // Removed from the map first, so the wait in revoke does not hold files_mu_ and block calls on
    // other files.
    files_.erase(it);
  }
  revoke(file);
}

void FdBridge::unmount() {
  std::unordered_map<std::uint64_t, std::shared_ptr<OpenFile>> all;
  {
    std::lock_guard l(files_mu_);
    all.swap(files_);
  }
  for (auto& [fh, file] : all) {
    revoke(file);
    // The backend handle is released after revoke, when no ring operation uses it. A failure is
    // logged and the loop goes on to the remaining files.
    if (auto r = backend_->release(file->identity, file->fh); !r) {
      qel_logging::correlated_logger().log(qel_logging::Level::Warn,
                                           "usrbio.fd_unmount_release_failed",
                                           {{"error", r.error().display()}});
    }
  }
}

Result<Key> FdBridge::begin_session(const std::string& key, std::uint32_t uid) {
  auto k = to_key(key);
  if (!k) return fail(code::NODE_VFS_INVALID, "invalid SDK session key");
  if (all_zero(*k) || uid != node_uid_) {
    return fail(code::IO_PERMISSION_DENIED, "local fd session requires the Node owner");
  }
  const auto now = clock_->steady_now();
  {
    std::lock_guard l(sessions_mu_);
    // Sweeps sessions that the map alone still holds and that have been idle for 60 seconds or
    // more. An imported file keeps a reference, so its session stays however old it is.
    std::erase_if(sessions_, [&](const auto& e) {
      return e.second.session.use_count() == 1 && now - e.second.last >= kSessionIdle;
    });
    auto it = sessions_.find(*k);
    if (it != sessions_.end()) {
      if (it->second.session->uid != uid) {
        return fail(code::NODE_VFS_INVALID, "SDK session owner changed");
      }
      it->second.last = now;
    } else {
      if (sessions_.size() >= kMaxSessions) {
        return fail(code::NODE_VFS_UNAVAILABLE, "local fd session budget exhausted");
      }
      auto s = std::make_shared<Session>();
      s->key = *k;
      s->uid = uid;
      sessions_.emplace(*k, SessionEntry{std::move(s), now});
    }
  }
  if (!control_key_) return fail(code::NODE_VFS_UNAVAILABLE, "fd control entropy unavailable");
  return *control_key_;
}

Result<std::shared_ptr<Session>> FdBridge::session(const std::string& key, std::uint32_t uid) {
  auto k = to_key(key);
  std::lock_guard l(sessions_mu_);
  if (k) {
    auto it = sessions_.find(*k);
    if (it != sessions_.end() && it->second.session->uid == uid) return it->second.session;
  }
  // A malformed key, an unknown key and another user's session all get this same answer.
  return fail(code::NODE_VFS_INVALID, "unknown local SDK session");
}

int FdBridge::check_control(std::uint64_t fuse_ino, std::uint64_t fuse_fh) {
  std::lock_guard l(files_mu_);
  auto it = files_.find(fuse_fh);
  // The inode must match as well, so a handle number paired with a different inode is refused.
  if (it == files_.end() || it->second->fuse_ino != fuse_ino || it->second->fuse_fh != fuse_fh) {
    return EBADF;
  }
  return 0;
}

std::expected<ControlReply, int> FdBridge::control(std::uint64_t fuse_fh, std::uint32_t uid,
                                                   unsigned cmd, const Control& record) {
  std::shared_ptr<OpenFile> file;
  {
    std::lock_guard l(files_mu_);
    auto it = files_.find(fuse_fh);
    if (it == files_.end()) return std::unexpected(EBADF);
    file = it->second;
  }
  if (!file->valid.load()) return std::unexpected(ESTALE);
  if (!control_key_) return std::unexpected(EIO);
  ControlReply reply{record, std::nullopt};
  if (cmd == kQuery) {
    // Bit 1 means readable, 2 writable, 4 cached: a cached O_RDWR file gives 7, an uncached
    // O_RDONLY file gives 1.
    const std::uint32_t mode = file->flags & O_ACCMODE;
    std::uint32_t bits = 0;
    if (mode != O_WRONLY) bits |= 1;
    if (mode != O_RDONLY) bits |= 2;
    if (file->cache) bits |= 4;
    reply.record.control_key = *control_key_;
    reply.record.result = bits;
    return reply;
  }
  if (cmd != kRegister && cmd != kUnregister) return std::unexpected(ENOTTY);
  // The caller must return the key this bridge handed out, so a record meant for another bridge
  // instance is turned away with EXDEV.
  if (record.control_key != *control_key_) return std::unexpected(EXDEV);
  std::shared_ptr<Session> session;
  {
    std::lock_guard l(sessions_mu_);
    auto it = sessions_.find(record.session_key);
    if (it == sessions_.end() || it->second.session->uid != uid) return std::unexpected(EACCES);
    session = it->second.session;
  }
  if (record.sequence == 0) return std::unexpected(EINVAL);

  if (cmd == kRegister) {
    if ((file->flags & O_APPEND) != 0 || (file->flags & O_PATH) != 0) {
      return std::unexpected(EOPNOTSUPP);
    }
    // Finishing a cached writable file needs the notifier to drop kernel-cached data, so
    // registration of a cached file waits until one is set.
    if (file->cache) {
      std::lock_guard l(notifier_mu_);
      if (!notifier_) return std::unexpected(EAGAIN);
    }
    std::lock_guard fl(file->mu);
    // Repeating the same session, sequence and tag returns the existing reg_id, so a client that
    // lost the reply can ask again. Anything else is busy while a registration lives.
    if (auto live = file->live.lock()) {
      if (live->session == session && live->sequence == record.sequence &&
          live->tag == record.tag) {
        reply.record.reg_id = live->reg_id;
        return reply;
      }
      return std::unexpected(EBUSY);
    }
    // Sequences must rise per session and file: after 5, another 5 or a 4 is stale and 6 is
    // accepted.
    auto seen = file->sequences.find(record.session_key);
    if (seen != file->sequences.end() && seen->second >= record.sequence) {
      return std::unexpected(ESTALE);
    }
    if (seen == file->sequences.end() && file->sequences.size() >= kMaxFileSessions) {
      return std::unexpected(EMFILE);
    }
    const bool exclusive = (file->flags & O_ACCMODE) != O_RDONLY;
    {
      std::lock_guard pl(file->phase->mu);
      // Read-only registrations may overlap, but a writable one needs the inode to itself. With
      // two readers shared is 2 and a writer gets EBUSY; with a writer registered, readers get
      // EBUSY too.
      if (file->phase->exclusive || (exclusive && file->phase->shared > 0)) {
        return std::unexpected(EBUSY);
      }
      if (exclusive) {
        file->phase->exclusive = true;
      } else {
        ++file->phase->shared;
      }
    }
    // Owns the count just taken, so the early returns below undo it through the destructor.
    auto claim = std::make_unique<PhaseClaim>(file->phase, exclusive);
    auto hub = hub_.lock();
    if (!hub) return std::unexpected(ENOTCONN);
    auto imported = std::make_shared<ImportedFile>();
    imported->file = file;
    imported->session = session;
    imported->sequence = record.sequence;
    imported->tag = record.tag;
    {
      std::lock_guard hl(hub->mu);
      if (hub->registrations.size() >= kMaxRegistrations) return std::unexpected(EMFILE);
      auto id = hub->allocate_registration();
      if (!id) return std::unexpected(ENOSPC);
      imported->reg_id = *id;
      imported->claim = std::move(claim);
      RegisteredFile reg;
      reg.identity = file->identity;
      reg.fh = file->fh;
      reg.imported = imported;
      hub->registrations.emplace(*id, std::move(reg));
    }
    // Stored after success, so an attempt refused above can be retried with the same sequence.
    file->sequences[record.session_key] = record.sequence;
    file->live = imported;
    reply.record.result = 0;
    reply.record.reg_id = imported->reg_id;
    return reply;
  }

  // Unregister.
  std::shared_ptr<ImportedFile> live;
  {
    std::lock_guard fl(file->mu);
    auto seen = file->sequences.find(record.session_key);
    // Nothing needs recording here: with the table full, a register from this unseen session is
    // refused with EMFILE anyway.
    if (seen == file->sequences.end() && file->sequences.size() >= kMaxFileSessions) {
      reply.record.result = 0;
      return reply;
    }
    auto& recorded = file->sequences[record.session_key];
    // Recorded even when nothing is registered. If unregister 7 overtakes register 7, the late
    // register finds 7 and gets ESTALE instead of creating a registration nobody will remove.
    recorded = std::max(recorded, record.sequence);
    live = file->live.lock();
  }
  // No matching registration counts as done, which also makes a repeated unregister succeed after
  // the finish job has cleared live.
  if (!live || live->session != session || live->sequence != record.sequence ||
      live->tag != record.tag) {
    reply.record.result = 0;
    return reply;
  }
  // A reg_id of 0 is accepted, since session, sequence and tag already identify the registration.
  if (record.reg_id != 0 && record.reg_id != live->reg_id) return std::unexpected(EINVAL);
  std::lock_guard il(live->mu);
  live->closing = true;
  // Hands over the finish job's error once and clears finishing, so the next unregister starts a
  // new job. The file stays closing in between.
  if (live->pending) {
    const int err = *live->pending;
    live->pending.reset();
    live->finishing = false;
    return std::unexpected(err);
  }
  if (live->finished) {
    reply.record.result = 0;
    return reply;
  }
  reply.record.result = kFinishing;
  // Repeated calls while a job is outstanding get the same result without queuing a second one.
  if (!live->finishing) {
    live->finishing = true;
    std::weak_ptr<FdBridge> self = weak_from_this();
    // The guard records EIO when the job is dropped unrun.
    struct Guard {
      std::shared_ptr<ImportedFile> f;
      bool done = false;
      ~Guard() {
        if (done || !f) return;
        std::lock_guard l(f->mu);
        if (!f->finished && !f->pending) f->pending = EIO;
      }
    };
    auto guard = std::make_shared<Guard>();
    guard->f = live;
    reply.finish = [self, guard]() {
      auto bridge = self.lock();
      auto f = guard->f;
      {
        std::unique_lock l(f->mu);
        f->closing = true;
        f->cv.wait(l, [&] { return f->in_use == 0; });
      }
      const bool writable = (f->file->flags & O_ACCMODE) != O_RDONLY;
      // Ring writes bypass the kernel's cache of this inode, so cached data is dropped before the
      // claim is given up. If the bridge is already gone, the error stays ENOTCONN.
      if (f->file->cache && writable) {
        int err = ENOTCONN;
        if (bridge) {
          std::lock_guard nl(bridge->notifier_mu_);
          if (bridge->notifier_) err = bridge->notifier_(f->file->fuse_ino, 0, 0);
        }
        // Registration and claim are kept on failure, so the inode stays reserved until a retry
        // succeeds or the file is revoked.
        if (err != 0) {
          std::lock_guard l(f->mu);
          f->pending = err;
          guard->done = true;
          return;
        }
      }
      if (bridge) bridge->remove_registration(f->reg_id);
      std::lock_guard l(f->mu);
      f->claim.reset();
      {
        // Here file->mu is taken while f->mu is held. Register, unregister and revoke do not lock
        // an ImportedFile while holding file->mu; keep that order to avoid a deadlock.
        std::lock_guard fl(f->file->mu);
        if (f->file->live.lock() == f) f->file->live.reset();
      }
      f->finished = true;
      guard->done = true;
    };
  }
  return reply;
}

// Takes the finish job once the reply has been sent. If the queue refuses it, the job is destroyed
// unrun and its guard records EIO for the next unregister to report.
void FdBridge::after_reply(FinishJob job) {
  if (auto r = backend_thread_->enqueue(std::move(job)); !r) {
    qel_logging::correlated_logger().log(qel_logging::Level::Warn, "usrbio.fd_finish_unavailable",
                                         {{"error", r.error().message()}});
  }
}

}  // namespace qel::node::api::usrbio::fd
