#include "src/node/fuse/device_shim.h"

#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace qel::node::fuse::device_shim {

namespace {

// Kernel capabilities newer than the installed kernel headers.
constexpr std::uint64_t kDirectIoAllowMmap = std::uint64_t{1} << 36;

thread_local int t_fd = -1;
// Whether the request this thread read last asks the file system to clear
// the set-user-id and set-group-id bits (the library does not pass it on).
thread_local bool t_kill_suidgid = false;

// The kill flag of a WRITE, SETATTR, OPEN or CREATE request in `buf`.
bool kills_suidgid(const fuse_in_header& in, const char* buf, std::size_t n) {
  const char* arg = buf + sizeof(in);
  const std::size_t len = n - sizeof(in);
  auto field = [&](std::size_t offset, std::uint32_t bit) {
    std::uint32_t v = 0;
    if (len < offset + sizeof(v)) return false;
    std::memcpy(&v, arg + offset, sizeof(v));
    return (v & bit) != 0;
  };
  switch (in.opcode) {
    case FUSE_WRITE:
      return field(offsetof(fuse_write_in, write_flags), FUSE_WRITE_KILL_SUIDGID);
    case FUSE_SETATTR:
      return field(offsetof(fuse_setattr_in, valid), FATTR_KILL_SUIDGID);
    case FUSE_OPEN:
      return field(offsetof(fuse_open_in, open_flags), FUSE_OPEN_KILL_SUIDGID);
    case FUSE_CREATE:
      return field(offsetof(fuse_create_in, open_flags), FUSE_OPEN_KILL_SUIDGID);
    default:
      return false;
  }
}

constexpr std::size_t kShards = 16;
constexpr std::size_t kSlots = 64;  // receive threads of one mount at most

// The request a receive thread on a cloned descriptor has read and not yet
// seen answered or routed. Whoever swaps `unique` back to 0 owns the request:
// a replier sends on `fd`; the reading thread's settle() enters it into the
// route table (under the shard lock, so that a replier missing the slot finds
// the route).
struct Slot {
  std::atomic<std::uint64_t> unique{0};
  int fd = -1;
};

thread_local Slot* t_slot = nullptr;

}  // namespace

struct DeviceShim::Impl {
  DeviceShim* owner = nullptr;
  int session_fd = -1;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::uint64_t, int> route;
  };
  std::array<Shard, kShards> shards;
  std::array<Slot, kSlots> slots;
  std::atomic<std::size_t> slot_count{0};
  std::mutex init_mu;
  std::uint64_t init_unique = 0;
  std::uint64_t kernel_flags = 0;  // 64-bit offer of the INIT request
  std::atomic<bool> want_killpriv_v2{false};

  Shard& shard(std::uint64_t unique) { return shards[(unique >> 1) % kShards]; }

  static ssize_t read_hook(int fd, void* buf, size_t len, void* userdata) {
    auto* self = shim_of(userdata)->impl_.get();
    int use = t_fd >= 0 ? t_fd : fd;
    ssize_t n;
    do {
      n = ::read(use, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return n;
    fuse_in_header in;
    std::memcpy(&in, buf, sizeof(in));
    t_kill_suidgid = kills_suidgid(in, static_cast<const char*>(buf), static_cast<std::size_t>(n));
    if (in.opcode == FUSE_INIT &&
        n >= static_cast<ssize_t>(sizeof(in) + offsetof(fuse_init_in, flags) + 4)) {
      fuse_init_in init{};
      std::memcpy(&init, static_cast<char*>(buf) + sizeof(in),
                  std::min<std::size_t>(sizeof(init), n - sizeof(in)));
      std::uint64_t flags = init.flags;
      if ((flags & FUSE_INIT_EXT) && n >= static_cast<ssize_t>(sizeof(in) + sizeof(init))) {
        flags |= static_cast<std::uint64_t>(init.flags2) << 32;
      }
      std::lock_guard lock(self->init_mu);
      self->init_unique = in.unique;
      self->kernel_flags = flags;
    }
    bool replied = in.opcode != FUSE_FORGET && in.opcode != FUSE_BATCH_FORGET &&
                   in.opcode != FUSE_INTERRUPT && in.opcode != FUSE_NOTIFY_REPLY;
    if (replied && use != self->session_fd) {
      if (t_slot && t_slot->fd == use) {
        t_slot->unique.store(in.unique);
      } else {
        auto& s = self->shard(in.unique);
        std::lock_guard lock(s.mu);
        s.route[in.unique] = use;
      }
    }
    return n;
  }

  static ssize_t writev_hook(int fd, struct iovec* iov, int count, void* userdata) {
    auto* shim = shim_of(userdata);
    auto* self = shim->impl_.get();
    int target = fd;
    if (count >= 1 && iov[0].iov_len >= sizeof(fuse_out_header)) {
      fuse_out_header out;
      std::memcpy(&out, iov[0].iov_base, sizeof(out));
      if (out.unique != 0) target = self->route_of(out.unique, fd);
      if (out.unique != 0 && out.error == 0 && count >= 2) self->patch_init(out.unique, iov[1]);
    }
    if (target != self->session_fd) shim->on_clones_.fetch_add(1);
    ssize_t n;
    do {
      n = ::writev(target, iov, count);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  static bool claim(Slot& slot, std::uint64_t unique) {
    std::uint64_t expect = unique;
    return slot.unique.load() == unique && slot.unique.compare_exchange_strong(expect, 0);
  }

  int route_of(std::uint64_t unique, int fallback) {
    // Most replies leave from the thread that read the request.
    if (t_slot && claim(*t_slot, unique)) return t_slot->fd;
    std::size_t n = std::min(slot_count.load(), kSlots);
    for (std::size_t i = 0; i < n; ++i) {
      if (claim(slots[i], unique)) return slots[i].fd;
    }
    auto& s = shard(unique);
    std::lock_guard lock(s.mu);
    if (auto it = s.route.find(unique); it != s.route.end()) {
      int target = it->second;
      s.route.erase(it);
      return target;
    }
    return fallback;
  }

  void patch_init(std::uint64_t unique, struct iovec& arg) {
    std::uint64_t offered;
    {
      std::lock_guard lock(init_mu);
      if (init_unique == 0 || unique != init_unique) return;
      init_unique = 0;
      offered = kernel_flags;
    }
    if (arg.iov_len < offsetof(fuse_init_out, flags2) + sizeof(std::uint32_t)) return;
    auto* out = static_cast<fuse_init_out*>(arg.iov_base);
    if (offered & FUSE_PARALLEL_DIROPS) {
      out->flags |= FUSE_PARALLEL_DIROPS;
      owner->parallel_dirops_.store(true);
    }
    // The backend clears set-id bits itself: the kernel then leaves them to
    // it (a flag on the write, truncation or chown) instead of sending a
    // mode change with the writer's credentials first.
    if ((offered & FUSE_HANDLE_KILLPRIV_V2) && want_killpriv_v2.load()) {
      out->flags |= FUSE_HANDLE_KILLPRIV_V2;
      out->flags &= ~static_cast<std::uint32_t>(FUSE_HANDLE_KILLPRIV);
      owner->killpriv_v2_.store(true);
    }
    if ((offered & FUSE_INIT_EXT) && (offered & kDirectIoAllowMmap)) {
      out->flags |= FUSE_INIT_EXT;
      out->flags2 |= static_cast<std::uint32_t>(kDirectIoAllowMmap >> 32);
      owner->allow_mmap_.store(true);
    }
  }
};

DeviceShim* shim_of(void* userdata) { return *static_cast<DeviceShim**>(userdata); }

DeviceShim::DeviceShim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DeviceShim::~DeviceShim() = default;

qel_error::Result<std::unique_ptr<DeviceShim>> DeviceShim::install(::fuse_session* se) {
  int original = fuse_session_fd(se);
  int fd = ::fcntl(original, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(qel_error::Error::from_errno(errno));
  auto impl = std::make_unique<Impl>();
  impl->session_fd = fd;
  std::unique_ptr<DeviceShim> shim(new DeviceShim(std::move(impl)));
  shim->impl_->owner = shim.get();
  shim->session_fd_ = fd;
  static const fuse_custom_io kIo = {
      .writev = &Impl::writev_hook,
      .read = &Impl::read_hook,
      .splice_receive = nullptr,
      .splice_send = nullptr,
  };
  if (int rc = fuse_session_custom_io(se, &kIo, fd); rc != 0) {
    ::close(fd);
    return std::unexpected(qel_error::Error::from_errno(rc < 0 ? -rc : EIO));
  }
  // The session now owns the dup; the descriptor of the mount itself goes.
  ::close(original);
  return shim;
}

qel_error::Result<int> DeviceShim::clone_descriptor() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(qel_error::Error::from_errno(errno));
  std::uint32_t master = static_cast<std::uint32_t>(session_fd_);
  if (::ioctl(fd, FUSE_DEV_IOC_CLONE, &master) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(qel_error::Error::from_errno(err));
  }
  return fd;
}

void DeviceShim::request_handle_killpriv_v2() { impl_->want_killpriv_v2.store(true); }

bool request_kills_suidgid() { return t_kill_suidgid; }

void DeviceShim::bind_thread(int fd) {
  t_fd = fd;
  t_slot = nullptr;
  if (fd < 0 || fd == session_fd_) return;
  auto& impl = *impl_;
  std::size_t i = impl.slot_count.fetch_add(1);
  if (i >= kSlots) return;  // more threads than slots: the route table alone
  impl.slots[i].fd = fd;
  t_slot = &impl.slots[i];
}

void DeviceShim::settle() {
  Slot* slot = t_slot;
  if (!slot) return;
  std::uint64_t unique = slot->unique.load();
  if (unique == 0) return;
  auto& s = impl_->shard(unique);
  std::lock_guard lock(s.mu);
  std::uint64_t expect = unique;
  if (slot->unique.compare_exchange_strong(expect, 0)) s.route[unique] = slot->fd;
}

}  // namespace qel::node::fuse::device_shim
