/*
 * Mounts a backend through libfuse's low-level session API, serves it from a set of receive
 * threads, and takes the mount down again. Start-up checks the options and the mount point, builds
 * the filesystem object, mounts the session, installs the device shim, starts the threads and
 * finally records the kernel's mount ID. That ID is the identity of the mount: teardown compares
 * it with /proc/self/mountinfo so that it does not unmount something that has replaced ours.
 * Teardown must first end the connection, by unmount or abort, because joining the receive threads
 * waits for their loops to finish. Only then are callbacks drained, the session destroyed and the
 * filesystem object released.
 */
#include "src/node/fuse/mount.h"

// Has to come before the libfuse header, which selects its API level from this macro.
#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/logging/logging.h"
#include "lib/thread/thread.h"
#include "src/node/fuse/device_shim.h"
#include "src/node/fuse/qel_fuse.h"
#include "src/node/fuse/reply.h"

namespace qel::node::fuse::mount {

using qel_error::Error;
using qel_error::Result;
using qel_error::Status;

namespace {

Error io_other(std::string text) {
  return Error::from_io_category(qel_error::IoCategory::Other, std::move(text));
}

// Resolves symlinks and relative parts so that paths can be compared as plain strings with the
// mount points in mountinfo. Fails with the errno of realpath, for instance when the path does not
// exist.
Result<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::unexpected(Error::from_errno(errno));
  return std::string(buf);
}

Result<std::string> read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return std::unexpected(Error::from_errno(errno ? errno : EIO));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on runs of spaces and tabs, so no empty field is returned. A space inside a mount path
// does not split it, since mountinfo writes it as \040. The results are views into the line and
// must not outlive its text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Returns views into the text, without the line ends. A final newline adds no empty last line:
// "a\nb\n" gives "a" and "b". Empty lines in the middle are kept, so callers skip them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    auto line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    i = j + 1;
  }
  return out;
}

}  // namespace

// Turns the octal escapes of a mountinfo path back into bytes: \040 becomes 0*64 + 4*8 + 0 = 32, a
// space. A backslash without three octal digits after it is an error, not a literal backslash.
Result<std::string> decode_mountinfo_path(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    // Three more characters must exist after the backslash; for the four-character field \040, i
    // is 0 and 3 < 4 holds.
    bool ok = i + 3 < field.size();
    int v = 0;
    if (ok) {
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
    }
    // Three octal digits can reach 511 (\777), which does not fit in a byte.
    if (!ok || v > 255) {
      return qel_error::fail(qel_error::code::RUNTIME_INTERNAL,
                             "malformed mountinfo escape in '" + std::string(field) + "'");
    }
    out.push_back(static_cast<char>(v));
    // Skips the three digits; the loop's own increment steps past the backslash.
    i += 3;
  }
  return reply::lossy_text(out);
}

// Finds the ID of the mount at exactly this path. Success with an empty optional means that
// nothing is mounted there, while an error means that the text could not be parsed. The path must
// already be canonical, because it is compared byte for byte.
Result<std::optional<std::uint64_t>> mount_id_in(std::string_view mountinfo,
                                                 const std::string& canonical_path) {
  auto lines = lines_of(mountinfo);
  // Searches from the end because several mounts can be stacked on one point; the one listed last
  // wins.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->empty()) continue;
    auto f = fields_of(*it);
    // Field 0 is the mount ID and field 4 the mount point. A malformed line met before the match
    // fails the whole lookup, even if it belongs to another mount.
    if (f.size() < 6) return std::unexpected(io_other("malformed mountinfo"));
    auto point = decode_mountinfo_path(f[4]);
    if (!point) return std::unexpected(std::move(point).error());
    if (*point != canonical_path) continue;
    auto id = f[0];
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (!id.empty() && id[0] == '+') id.remove_prefix(1);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    // The whole field must be a number that fits 64 bits; "12x" is rejected rather than read as
    // 12.
    if (ec != std::errc() || p != id.data() + id.size() || id.empty()) {
      return std::unexpected(io_other("invalid mount ID"));
    }
    return std::optional<std::uint64_t>(v);
  }
  return std::optional<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> current_mount_id(const std::string& path) {
  auto c = canonical(path);
  if (!c) return std::unexpected(std::move(c).error());
  auto text = read_mountinfo();
  if (!text) return std::unexpected(std::move(text).error());
  return mount_id_in(*text, *c);
}

// Compares canonical paths on both sides, so a mount point reached through a symlink is recognised
// too. Like the ID lookup, it stops with an error at a malformed line.
Status reject_existing_mount(const std::string& path) {
  auto c = canonical(path);
  if (!c) return std::unexpected(std::move(c).error());
  auto text = read_mountinfo();
  if (!text) return std::unexpected(std::move(text).error());
  for (auto line : lines_of(*text)) {
    if (line.empty()) continue;
    auto f = fields_of(line);
    if (f.size() < 5) {
      return qel_error::fail(qel_error::code::RUNTIME_INTERNAL,
                             "malformed /proc/self/mountinfo line");
    }
    auto point = decode_mountinfo_path(f[4]);
    if (!point) return std::unexpected(std::move(point).error());
    // A listed mount point that cannot be resolved is passed over, so an unreachable mount
    // elsewhere does not block this one.
    auto pc = canonical(*point);
    if (pc && *pc == *c) {
      return qel_error::fail(qel_error::code::NODE_MOUNT_CONFLICT,
                             "mount point '" + path + "' is already mounted");
    }
  }
  return {};
}

// All bounds are inclusive. An unset max_tasks is accepted, and so is a read-ahead of 0; the
// read-ahead limit is 16 MiB.
Status check_mount_options(const policy::FuseMountOptions& o) {
  bool ok = o.threads >= 1 && o.threads <= 64 && o.workers >= 1 && o.workers <= 1024 &&
            (!o.max_tasks || (*o.max_tasks >= 1 && *o.max_tasks <= 65536)) &&
            o.max_readahead_bytes <= 16777216;
  if (!ok) {
    return qel_error::fail(qel_error::code::CONFIG_INVALID,
                           "FUSE mount options exceed supported bounds");
  }
  return {};
}

Status DfsMountOptions::validate() const {
  const auto& p = read_pipeline;
  auto in = [](std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v >= lo && v <= hi; };
  if (!in(p.max_rpcs, 1, 128) || !in(p.max_reply_bytes, 8388608, 1073741824) ||
      !in(p.max_disk_reads, 1, 128) || !in(p.max_batch_ops, 1, 128) ||
      !in(p.max_pending, 1, 65536) || !in(p.task_timeout_ms, 1, 60000)) {
    return qel_error::fail(qel_error::code::CONFIG_INVALID,
                           "read pipeline requires RPC/disk/batch limits 1..=128, reply bytes "
                           "8MiB..=1GiB and timeout 1..=60000ms");
  }
  // The write queue may hold from 8 MiB up to 1 TiB.
  if (!in(write_queue_bytes, 8388608, 1099511627776ULL)) {
    return qel_error::fail(qel_error::code::CONFIG_INVALID,
                           "FUSE mount options exceed supported bounds");
  }
  return {};
}

namespace {

// Reads a sysfs setting that holds one decimal number. Surrounding whitespace, such as the final
// newline, is trimmed; anything else around the digits is an error.
Result<std::uint64_t> read_kib(const std::string& setting) {
  int fd = ::open(setting.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(Error::from_errno(e));
  std::string_view t(buf, static_cast<std::size_t>(n));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    return std::unexpected(io_other("read_ahead_kb is not a number: " + reply::lossy_text(t)));
  }
  return v;
}

// Reads the old value, writes the new one and reads it back, because a successful write alone does
// not show which value took effect. Returns the initial and the effective KiB, and fails if the
// effective value differs from the request.
Result<std::pair<std::uint64_t, std::uint64_t>> apply_readahead(const std::string& setting,
                                                                std::uint64_t requested_kib) {
  auto initial = read_kib(setting);
  if (!initial) return std::unexpected(std::move(initial).error());
  int fd = ::open(setting.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  std::string text = std::to_string(requested_kib) + "\n";
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(Error::from_errno(e));
  if (static_cast<std::size_t>(n) != text.size()) return std::unexpected(io_other("short write"));
  auto effective = read_kib(setting);
  if (!effective) return std::unexpected(std::move(effective).error());
  if (*effective != requested_kib) {
    return std::unexpected(io_other("BDI read-ahead requested " + std::to_string(requested_kib) +
                                    "KiB but effective " + std::to_string(*effective) + "KiB"));
  }
  return std::make_pair(*initial, *effective);
}

}  // namespace

// Each failure ends up in the warning log and not with the caller, so a mount works on with
// whatever read-ahead the kernel has.
void configure_mount_readahead(const std::string& path, std::uint32_t requested_bytes) {
  struct stat st {};
  Result<std::pair<std::uint64_t, std::uint64_t>> r;
  std::string setting;
  if (::stat(path.c_str(), &st) != 0) {
    r = std::unexpected(Error::from_errno(errno));
  } else {
    // The kernel names the directory after the device as major:minor, for example 0:52.
    setting = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
              std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    // Whole KiB only: 1048576 bytes give 1024, and 1500 bytes give 1.
    r = apply_readahead(setting, requested_bytes / 1024);
  }
  if (r) {
    QEL_LOG(qel_logging::Level::Info, "dfs.fuse_readahead", {"applied", true},
            {"effective_kib", r->second}, {"initial_kib", r->first},
            {"requested_bytes", requested_bytes}, {"setting", setting}, {"mount", path});
  } else {
    QEL_LOG(qel_logging::Level::Warn, "dfs.fuse_readahead", {"error", r.error().message()},
            {"applied", false}, {"requested_bytes", requested_bytes}, {"mount", path});
  }
}

// The state behind MountedFuse. The receive threads and the session hold raw pointers into this
// object, so it must stay at one address and outlive both; stop_session ends them before it is
// destroyed.
struct MountedFuse::Impl {
  std::string path;
  std::uint64_t mount_id = 0;
  MountContext context;
  std::unique_ptr<QelFuse> fs;
  std::unique_ptr<device_shim::DeviceShim> shim;
  fuse_session* session = nullptr;
  std::vector<std::thread> receivers;
  // Cloned device descriptors, owned here and closed once the session has been destroyed.
  std::vector<int> clones;
  // Guards session_error and clones while receive threads run.
  std::mutex error_mu;
  // The first error of a receive thread; later ones do not replace it.
  std::optional<Error> session_error;
  dev_t connection = 0;  // the FUSE connection's device number
  // Set once our mount is gone, so that join does not unmount twice.
  bool joined = false;

  // Ends our own connection: blocked requests fail and the receive threads
  // end; the mount is then detached if it is still ours.
  void abort_connection() {
    std::string p = "/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort";
    int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
    // Looks the ID up again so that a mount which has since replaced ours is left alone.
    // MNT_DETACH takes the mount out of the tree even while it is in use.
    auto id = current_mount_id(path);
    if (id && *id && **id == mount_id) (void)::umount2(path.c_str(), MNT_DETACH);
  }

  // The body of one receive thread: it reads a request and processes it until the session ends.
  // With clone set, the thread first gets its own device descriptor from the shim; otherwise it
  // binds -1. Whichever way the loop ends, the exit flag is set for the whole session, so one
  // failing thread stops the others too.
  void receive(bool clone) {
    int fd = -1;
    if (clone) {
      auto c = shim->clone_descriptor();
      if (!c) {
        std::lock_guard lock(error_mu);
        if (!session_error) session_error = c.error();
        fuse_session_exit(session);
        return;
      }
      fd = *c;
      std::lock_guard lock(error_mu);
      clones.push_back(fd);
    }
    shim->bind_thread(fd);
    fuse_buf buf{};
    while (!fuse_session_exited(session)) {
      // libfuse allocates buf.mem on first use and reuses it for later requests, so it is freed
      // once, after the loop. A result of 0 is a normal end of session; a negative one is an errno
      // to record.
      int res = fuse_session_receive_buf(session, &buf);
      if (res == -EINTR) continue;
      if (res <= 0) {
        if (res < 0) {
          std::lock_guard lock(error_mu);
          if (!session_error) session_error = Error::from_errno(-res);
        }
        break;
      }
      fuse_session_process_buf(session, &buf);
      shim->settle();
    }
    std::free(buf.mem);
    fuse_session_exit(session);
    shim->bind_thread(-1);
  }

  // Requires that the connection has been ended, or the joins below may wait forever. A second
  // call finds the threads, session, descriptors and filesystem object already gone and does
  // nothing.
  void stop_session() {
    for (auto& t : receivers) {
      if (t.joinable()) t.join();
    }
    receivers.clear();
    // Every callback still running (on workers, the queue thread or the
    // runtime) answers before the device is closed.
    if (fs) fs->finish_callbacks();
    if (session) {
      // The connection is gone (the receive threads ended on it): this only
      // frees the library's mount state; destroy then closes the device.
      fuse_session_unmount(session);
      fuse_session_destroy(session);
      session = nullptr;
    }
    // No lock is needed for clones here, since the threads that add to it have been joined.
    for (int fd : clones) ::close(fd);
    clones.clear();
    // Released after the session, whose user data points to a context holding a raw pointer to
    // this object.
    fs.reset();
  }

  // Unmounts through fusermount3, and only if the mount at the path still has our ID. Succeeds
  // without doing anything if nothing is mounted there any more.
  Status unmount_own() {
    auto now = current_mount_id(path);
    if (!now) return std::unexpected(std::move(now).error());
    if (*now && **now != mount_id) {
      return std::unexpected(
          io_other("FUSE mount identity changed; refusing to unmount replacement"));
    }
    if (!*now) return {};
    int err_pipe[2];
    // Carries the error output of the child. Close-on-exec closes both original ends in the new
    // program, while the copy that dup2 makes as descriptor 2 stays open.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno(errno));
    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      ::close(err_pipe[0]);
      ::close(err_pipe[1]);
      return std::unexpected(Error::from_errno(e));
    }
    if (pid == 0) {
      ::dup2(err_pipe[1], 2);
      // The child runs only dup2, execvp and _exit, since other threads may have held locks at the
      // fork. If the program cannot be started, it exits with 127, which the parent treats as a
      // failed unmount.
      const char* argv[] = {"fusermount3", "-u", "--", path.c_str(), nullptr};
      ::execvp("fusermount3", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    std::string err_text;
    char b[512];
    // Read to the end before waitpid, so the child cannot block on a full pipe. The end arrives
    // because the parent has closed its own write end.
    for (;;) {
      ssize_t n = ::read(err_pipe[0], b, sizeof(b));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      err_text.append(b, static_cast<std::size_t>(n));
    }
    ::close(err_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::unexpected(
          io_other("normal FUSE unmount failed: " + reply::lossy_text(err_text)));
    }
    auto after = current_mount_id(path);
    if (!after) return std::unexpected(std::move(after).error());
    // Only our own ID counts as still mounted; an older mount underneath or a new one on top is
    // not a failure.
    if (*after && **after == mount_id) {
      return std::unexpected(io_other("FUSE mount remains after normal unmount"));
    }
    return {};
  }
};

MountedFuse::MountedFuse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MountedFuse::~MountedFuse() {
  // Tries the normal unmount first. If join reports an error, the connection is aborted instead,
  // so that the threads can end and be joined.
  if (!impl_->joined) {
    auto s = join();
    if (!s) {
      // Leave no hung mount behind.
      QEL_LOG(qel_logging::Level::Error, "fuse.unmount_failed", {"error", s.error().display()});
      impl_->abort_connection();
      impl_->stop_session();
    }
  }
}

const std::string& MountedFuse::path() const { return impl_->path; }
std::uint64_t MountedFuse::mount_id() const { return impl_->mount_id; }

MountStats MountedFuse::stats() const {
  MountStats s;
  // The shim remains after join, but the filesystem object does not, so the admission counts read
  // 0 from then on.
  if (impl_->shim) {
    s.replies_on_clones = impl_->shim->replies_on_clones();
    s.parallel_dirops = impl_->shim->patched_parallel_dirops();
    s.direct_io_allow_mmap = impl_->shim->patched_direct_io_allow_mmap();
  }
  if (impl_->fs && impl_->fs->queue()) {
    // The admissions array has 9 slots, so kOutcomeCount must not exceed that.
    for (std::size_t i = 0; i < front_write::kOutcomeCount; ++i) {
      s.admissions[i] = impl_->fs->queue()->outcome_count(static_cast<front_write::Outcome>(i));
    }
  }
  return s;
}

// A failed unmount returns before anything is stopped and leaves joined unset, so the mount keeps
// serving and join can be called again. After a successful unmount, a failure recorded by the
// filesystem object is reported ahead of a receive error.
Status MountedFuse::join() {
  if (impl_->joined) return {};
  auto unmounted = impl_->unmount_own();
  if (!unmounted) return unmounted;
  impl_->joined = true;
  // Fetched before stop_session, which resets fs.
  auto slot = impl_->fs ? impl_->fs->failure_slot() : nullptr;
  impl_->stop_session();
  if (slot) {
    std::lock_guard lock(slot->mu);
    if (slot->error) {
      auto e = std::move(*slot->error);
      slot->error.reset();
      return std::unexpected(std::move(e));
    }
  }
  std::lock_guard lock(impl_->error_mu);
  if (impl_->session_error) return std::unexpected(*impl_->session_error);
  return {};
}

// Prepares everything that can fail without a mount first, then mounts. From the moment the
// session is mounted, each error path has to unmount and destroy it, and once threads run it must
// also end and join them before the Impl goes away.
Result<std::unique_ptr<MountedFuse>> mount_with_policy(
    std::shared_ptr<vfs::Backend> backend, const std::string& path,
    std::shared_ptr<policy::FuseMountPolicy> policy, const MountFeatures& features,
    const policy::FuseMountOptions& options, std::shared_ptr<Executor> runtime,
    std::optional<metrics::FuseRequestMetrics> request_metrics) {
  QEL_CHECK(check_mount_options(options));
  auto canon = canonical(path);
  if (!canon) return std::unexpected(std::move(canon).error());
  QEL_CHECK(reject_existing_mount(*canon));
  if (backend->fsync_timeout() && !runtime) {
    return qel_error::fail(qel_error::code::CONFIG_INVALID,
                           "DFS fsync requires a runtime: no runtime handle was given");
  }
  auto fs = QelFuse::with_mount_options(backend, options, runtime);
  if (!fs) return std::unexpected(std::move(fs).error());
  // Read now because the policy is moved away below, and the label is needed again for the mount's
  // fsname.
  std::string label = policy->label();
  if (request_metrics) (*fs)->set_metrics(request_metrics->for_mount(label));
  (*fs)->set_policy(std::move(policy));
  if (features.write_queue_bytes) {
    if (int err = (*fs)->enable_write_queue(*features.write_queue_bytes); err != 0) {
      return std::unexpected(Error::from_errno(err));
    }
  }
  (*fs)->set_read_diagnostics(features.read_diagnostics);
  (*fs)->set_read_activity(features.read_activity);
  (*fs)->set_page_cache_mode(features.page_cache_mode);
  (*fs)->set_fd_hooks(features.fd_hooks);
  if (features.read_pipeline) {
    QEL_CHECK((*fs)->enable_read_pipeline(features.read_pipeline->task_timeout_ms));
  }

  auto impl = std::make_unique<MountedFuse::Impl>();
  impl->path = *canon;
  impl->fs = std::move(*fs);
  impl->context.fs = impl->fs.get();
  // default_permissions lets the kernel check access by file mode and owner; allow_other admits
  // users other than the one who mounted.
  std::string opts = "fsname=qel-" + label + ",noatime,default_permissions,allow_other";
  const char* argv[] = {"qel-node", "-o", opts.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  impl->session =
      fuse_session_new(&args, QelFuse::operations(), sizeof(fuse_lowlevel_ops), &impl->context);
  // The arguments are needed only while the session is created, so they are freed before the
  // result is checked.
  fuse_opt_free_args(&args);
  if (!impl->session) return std::unexpected(io_other("FUSE session could not be created"));
  if (fuse_session_mount(impl->session, impl->path.c_str()) != 0) {
    fuse_session_destroy(impl->session);
    impl->session = nullptr;
    return std::unexpected(io_other("FUSE mount failed at '" + impl->path + "'"));
  }
  // Must be in place before the first receive thread starts, because each thread calls the shim.
  auto shim = device_shim::DeviceShim::install(impl->session);
  if (!shim) {
    fuse_session_unmount(impl->session);
    fuse_session_destroy(impl->session);
    impl->session = nullptr;
    return std::unexpected(std::move(shim).error());
  }
  impl->shim = std::move(*shim);
  impl->context.shim = impl->shim.get();
  if (features.fd_hooks) {
    // Cleared when the callbacks finish, before the session goes away.
    features.fd_hooks->set_notifier(
        [se = impl->session](std::uint64_t ino, std::int64_t off, std::int64_t len) {
          // libfuse returns a negative errno; the sign is turned so that the hook gets 0 or a
          // positive errno.
          return -fuse_lowlevel_notify_inval_inode(se, ino, off, len);
        });
  }
  // Thread 0 stays on the session's own descriptor, so cloning makes sense from two threads on.
  // With 4 threads, threads 1 to 3 get clones.
  bool clone = options.threads >= 2 && options.clone_fd;
  // Stays valid when the unique_ptr is moved into MountedFuse, because the Impl itself does not
  // move.
  auto* raw = impl.get();
  for (std::size_t i = 0; i < options.threads; ++i) {
    auto started = qel_thread::start("qel-fuse-rx-" + std::to_string(i),
                                     [raw, i, clone] { raw->receive(clone && i > 0); });
    if (!started) {
      fuse_session_exit(raw->session);
      struct stat st {};
      if (::stat(raw->path.c_str(), &st) == 0) raw->connection = st.st_dev;
      raw->abort_connection();
      raw->stop_session();
      return std::unexpected(std::move(started).error());
    }
    raw->receivers.push_back(std::move(*started));
  }
  // Runs after the threads have started, since the kernel may need our own answer to complete this
  // stat.
  struct stat st {};
  if (::stat(impl->path.c_str(), &st) == 0) impl->connection = st.st_dev;
  if (features.page_cache_mode) configure_mount_readahead(impl->path, options.max_readahead_bytes);
  // Without an ID, a later unmount could not tell our mount from another, so both a failed lookup
  // and a missing entry end the start-up.
  auto id = current_mount_id(impl->path);
  if (!id || !*id) {
    fuse_session_exit(raw->session);
    raw->abort_connection();
    raw->stop_session();
    if (!id) return std::unexpected(std::move(id).error());
    return std::unexpected(io_other("new FUSE mount identity is missing"));
  }
  impl->mount_id = **id;
  return std::make_unique<MountedFuse>(std::move(impl));
}

// Turns the DFS options into generic mount features, after checking both sets of limits. Page
// cache mode is always on here, which also makes the mount set the kernel read-ahead.
Result<std::unique_ptr<MountedFuse>> mount_dfs(
    std::shared_ptr<vfs::Backend> backend, const std::string& path,
    const policy::FuseMountOptions& options, const DfsMountOptions& dfs,
    std::shared_ptr<Executor> runtime, std::optional<metrics::FuseRequestMetrics> request_metrics) {
  QEL_CHECK(dfs.validate());
  QEL_CHECK(check_mount_options(options));
  MountFeatures f;
  f.write_queue_bytes = dfs.write_queue_bytes;
  f.read_pipeline = dfs.read_pipeline;
  f.page_cache_mode = true;
  f.fd_hooks = dfs.fd_hooks;
  f.read_activity = dfs.read_activity;
  return mount_with_policy(std::move(backend), path, std::make_shared<policy::DfsFusePolicy>(), f,
                           options, std::move(runtime), std::move(request_metrics));
}

}  // namespace qel::node::fuse::mount
