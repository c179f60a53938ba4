/*
 * Brings up a listening Unix socket, feeds its connections to a gRPC server and takes both down
 * again. Start-up runs in a fixed order: parent directories, lock, stale-socket check, private
 * bind, gRPC server, then an accept loop on a strand. The server handle, the abort handles and the
 * loop share one State. Stop and abort both post a close of the acceptor, which ends the loop; the
 * loop then sets `ended`, and shutdown waits for that before it ends open calls and removes the
 * socket by its recorded device and inode.
 */
#include "src/node/assembly/local_api.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "lib/clock/clock.h"
#include "src/node/bridge/bridge.h"
#include "src/runtime/executor/executor_asio.h"
#include "src/runtime/notifier.h"

namespace qel::node::assembly::local_api {

namespace {

using qel::node::api::local::local_socket_exists_error;
using qel_error::Error;

// Creates the directories one prefix at a time: "/a/b/s" makes "/a", then "/a/b". A bare file name
// or a path directly under the root needs none. Directories that exist already keep their mode.
qel_error::Status make_parents(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string dir;
  std::size_t pos = 0;
  const std::string parent = path.substr(0, slash);
  while (pos != std::string::npos) {
    pos = parent.find('/', pos + 1);
    dir = parent.substr(0, pos);
    if (dir.empty()) continue;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {  // owner-only, whatever the umask
      return std::unexpected(Error::from_errno(errno));
    }
  }
  return {};
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL that the memset supplies: with the 108-byte
  // array of Linux, 107 bytes is the longest that fits.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Refused is the one result that lets the caller remove a socket. Other comes with an errno in
// `*err`.
enum class Probe { Live, TimedOut, Refused, Gone, Other };

// Connects to the socket at `path` within 250 ms.
Probe probe(const std::string& path, int* err) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) {
    *err = ENAMETOOLONG;
    return Probe::Other;
  }
  // Non-blocking, so that a listener which does not answer cannot hold up the start; the poll
  // below sets the time limit.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = errno;
    return Probe::Other;
  }
  Probe out = Probe::Other;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    out = Probe::Live;
  } else if (errno == ECONNREFUSED) {
    out = Probe::Refused;
  } else if (errno == ENOENT) {
    out = Probe::Gone;
  } else if (errno == EAGAIN || errno == EINPROGRESS) {
    // The connect has not settled yet. Writability alone does not mean success, so SO_ERROR is
    // read for the outcome; a failed poll leaves `so` at 0 and reports errno instead.
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, 250);
    int so = 0;
    socklen_t len = sizeof so;
    if (n == 0) {
      out = Probe::TimedOut;
    } else if (n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so == 0) {
      out = Probe::Live;
    } else {
      *err = so != 0 ? so : errno;
      out = so == ECONNREFUSED ? Probe::Refused : Probe::Other;
    }
  } else {
    *err = errno;
  }
  ::close(fd);
  return out;
}

// The listening descriptor, which the receiver must close or hand on, and the socket's lstat
// result, whose device and inode later decide whether the path is still ours to remove.
struct Bound {
  int fd = -1;
  struct stat st {};
};

// Binds a listener at `path` without a moment in which another user could
// connect: bound in a new 0700 directory beside `path`, set to 0600 there
// (or accepted as is where the mode cannot be set on a socket and the
// directory is private), then linked to `path`, which must not exist.
qel_error::Result<Bound> bind_private(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // The directory sits beside the target because a hard link cannot cross file systems. For
  // "/run/x/api" the template is "/run/x/.qelXXXXXX"; mkdtemp fills in the X's in place.
  std::string dir = (parent == "/" ? std::string() : parent) + "/.qelXXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return std::unexpected(Error::from_errno(errno));
  const std::string tmp = dir + "/s";
  // Takes the error by value, as the clean-up calls may overwrite errno. Unlinking a socket that
  // was not bound yet does no harm.
  auto fail_with = [&](int err, int fd) -> qel_error::Result<Bound> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    ::rmdir(dir.c_str());
    return std::unexpected(Error::from_errno(err));
  };
  sockaddr_un addr;
  // Both names must fit. The temporary one is the parent plus 13 bytes, so on Linux a 95-byte
  // parent is refused (95 + 13 = 108) even if `path` itself is short enough.
  if (!fill_address(tmp, addr) || path.size() >= sizeof addr.sun_path) {
    return fail_with(ENAMETOOLONG, -1);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_with(errno, -1);
  // Listening starts before the link, so a client that finds `path` can queue in the backlog even
  // though nothing accepts yet.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    return fail_with(errno, fd);
  }
  if (::chmod(tmp.c_str(), 0600) != 0) {
    const int err = errno;
    struct stat parent_st {};
    // The mode test wants no group or other bits on the parent: 0700 passes, 0750 does not (0750 &
    // 0077 = 0050).
    const bool tolerated =
        err == EINVAL && ::stat(parent.c_str(), &parent_st) == 0 && (parent_st.st_mode & 0077) == 0;
    if (!tolerated) return fail_with(err, fd);
  }
  Bound out;
  out.fd = fd;
  if (::lstat(tmp.c_str(), &out.st) != 0) return fail_with(errno, fd);
  // A hard link keeps the inode, so the recorded identity stays true; it
  // fails when something took the path after the stale-socket check.
  if (::link(tmp.c_str(), path.c_str()) != 0) return fail_with(errno, fd);
  ::unlink(tmp.c_str());
  ::rmdir(dir.c_str());
  return out;
}

}  // namespace

// Removes a socket only if a connect was refused and a second lstat still shows the same device
// and inode. Other findings leave the path alone and return an error, unless the path has
// vanished, which counts as free. The start-up calls this with the path's lock held.
qel_error::Status reclaim_stale_local_api_socket(const std::string& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error::from_errno(errno));
  }
  if (!S_ISSOCK(seen.st_mode)) {
    return std::unexpected(local_socket_exists_error(path, "path exists and is not a Unix socket"));
  }
  int err = 0;
  switch (probe(path, &err)) {
    case Probe::Live:
      return std::unexpected(local_socket_exists_error(path, "active listener responded"));
    case Probe::TimedOut:
      return std::unexpected(local_socket_exists_error(path, "connect probe timed out"));
    case Probe::Gone:
      return {};
    case Probe::Other:
      return std::unexpected(local_socket_exists_error(path, Error::from_errno(err).message()));
    case Probe::Refused:
      break;
  }
  // The path may have been replaced while the probe ran, so its identity is compared again before
  // the unlink. An lstat failure other than ENOENT falls through to the error at the end.
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0) {
    if (errno == ENOENT) return {};
  } else if (S_ISSOCK(again.st_mode) && again.st_dev == seen.st_dev &&
             again.st_ino == seen.st_ino) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(Error::from_errno(errno));
    }
    return {};
  }
  return std::unexpected(
      local_socket_exists_error(path, "socket identity changed during stale-socket reclaim"));
}

// Kept alive by the server handle, abort handles, the accept loop and posted closes. `mu` guards
// `stop_sent`, `aborted` and `removed`; `ended` is atomic because the loop sets it without the
// mutex.
struct LocalApiTask::State : std::enable_shared_from_this<LocalApiTask::State> {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  qel::node::api::local::LockFd lock;
  std::unique_ptr<qel::node::api::local::LocalGrpcServer> grpc;
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
  asio::any_io_executor executor;
  std::mutex mu;
  bool stop_sent = false;
  bool aborted = false;
  std::atomic<bool> ended{false};
  qel::runtime::Notifier ended_changes;  // notified once `ended` is set
  bool removed = false;

  void stop() {
    std::lock_guard l(mu);
    if (stop_sent) return;
    stop_sent = true;
    close_acceptor();
  }
  // Works after a stop as well: the second close is harmless, and a shutdown that has not yet read
  // `aborted` will report the cancellation.
  void abort() {
    std::lock_guard l(mu);
    aborted = true;
    close_acceptor();
  }
  // Closing the acceptor ends the serving task's accept. The posted close
  // keeps the state alive: the handle may be dropped before it runs.
  void close_acceptor() {
    asio::post(executor, [self = shared_from_this()] {
      std::error_code ec;
      self->acceptor->close(ec);
    });
  }

  qel_error::Status remove_socket() {
    std::lock_guard l(mu);
    if (removed) return {};
    // Set before the attempt, so a failed removal is not tried again and later calls return
    // success.
    removed = true;
    return qel::node::api::local::remove_owned_socket_sync(path, device, inode);
  }
};

bool LocalApiTask::is_finished() const { return state_->ended.load(); }

void LocalApiTask::abort() const { state_->abort(); }

LocalApiServer::~LocalApiServer() {
  // A moved-from handle has no state. After a completed shutdown both calls below do nothing;
  // after an aborted or timed-out one, this is where the socket goes. The destructor does not wait
  // for the accept loop, which holds its own reference.
  if (!state_) return;
  state_->stop();
  (void)state_->remove_socket();
}

const std::string& LocalApiServer::path() const { return state_->path; }

void LocalApiServer::signal_shutdown() { state_->stop(); }

LocalApiTask LocalApiServer::abort_handle() const { return LocalApiTask(state_); }

std::shared_ptr<qel::node::api::usrbio::UsrbioHub> LocalApiServer::hub() const {
  return state_->grpc ? state_->grpc->hub() : nullptr;
}

asio::awaitable<qel_error::Status> LocalApiServer::shutdown(std::chrono::nanoseconds limit) {
  // The copy keeps the state alive across suspensions even if the handle is moved or dropped
  // meanwhile.
  auto state = state_;
  state->stop();
  const auto& clock = *qel::clock::system_clock();
  const auto until = clock.steady_now() + limit;
  // Woken by the serving task's end; the limit is looked at every 10 ms.
  for (;;) {
    // The version is read before `ended`, so that an end falling between the check and the wait
    // shows up as a change from `seen`.
    const std::uint64_t seen = state->ended_changes.version();
    if (state->ended.load()) break;
    const auto now = clock.steady_now();
    if (now >= until) {
      // On this path the gRPC server is not shut down and the socket stays until the handle is
      // dropped.
      co_return qel_error::fail(qel_error::code::IO_TIMEOUT,
                                "local api server did not stop within its limit");
    }
    auto waiting = state->ended_changes.wait_change_for(
        seen, std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(10)));
    co_await std::move(waiting);
  }
  bool aborted = false;
  {
    std::lock_guard l(state->mu);
    aborted = state->aborted;
  }
  if (aborted) {
    // The socket is left to the handle's drop.
    if (state->grpc) {
      // Named: GCC 12 destroys a capturing lambda temporary inside a
      // co_await twice (here: one release too many of `state`).
      auto stop_calls = [state, until] {
        state->grpc->shutdown(until - qel::clock::system_clock()->steady_now());
        return 0;
      };
      (void)co_await qel::node::bridge::offload(stop_calls);
    }
    co_return std::unexpected(Error::from_io_category(qel_error::IoCategory::Other,
                                                      "local api server task was cancelled"));
  }
  // Offloaded because ending calls and file-system work can block. With a limit of 5 s and 2 s
  // spent waiting for the loop, open calls get the remaining 3 s. The socket is removed after
  // them.
  auto stop_and_remove = [state, until] {
    // Open calls get what is left of the limit.
    const auto left = until - qel::clock::system_clock()->steady_now();
    if (state->grpc) {
      state->grpc->shutdown(left);
    }
    return state->remove_socket();
  };
  auto removed = co_await qel::node::bridge::offload(stop_and_remove);
  // Two layers of failure: the offload itself, then the status of the socket removal.
  if (!removed) co_return std::unexpected(removed.error().to_error());
  co_return *removed;
}

qel_error::Result<LocalApiServer> serve_local_api_blocking(
    const std::string& path, qel::runtime::Executor executor,
    qel::node::api::local::LocalApiOptions options,
    std::shared_ptr<const qel::node::diagnostics::DiagnosticStorage> probe_store) {
  QEL_CHECK(make_parents(path));
  // Taken before the socket is examined, so that two nodes starting on one path do not both
  // reclaim and bind it.
  auto lock = qel::node::api::local::acquire_local_api_socket_lock(path);
  if (!lock) return std::unexpected(lock.error());
  QEL_CHECK(reclaim_stale_local_api_socket(path));

  auto bound = bind_private(path);
  if (!bound) return std::unexpected(bound.error());
  const int fd = bound->fd;
  struct stat st = bound->st;
  auto grpc =
      qel::node::api::local::LocalGrpcServer::start(std::move(options), std::move(probe_store));
  // No State owns the socket yet, so the descriptor and the path have to be cleaned up by hand.
  if (!grpc) {
    ::close(fd);
    (void)qel::node::api::local::remove_owned_socket_sync(path, st.st_dev, st.st_ino);
    return std::unexpected(grpc.error());
  }

  auto state = std::make_shared<LocalApiServer::State>();
  state->path = path;
  state->device = st.st_dev;
  state->inode = st.st_ino;
  state->lock = std::move(*lock);
  state->grpc = std::move(*grpc);
  // The acceptor is used from its strand only (accept, and close at stop).
  state->executor = asio::make_strand(qel::runtime::unwrap(executor));
  state->acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(state->executor);
  std::error_code ec;
  state->acceptor->assign(asio::local::stream_protocol(), fd, ec);
  // A failed assign does not take over the descriptor, so it is still closed here.
  if (ec) {
    ::close(fd);
    (void)qel::node::api::local::remove_owned_socket_sync(path, st.st_dev, st.st_ino);
    return std::unexpected(Error::from_io(ec));
  }
  // Each accepted connection goes to gRPC with the peer credentials read
  // from it.
  auto serve = [](std::shared_ptr<LocalApiServer::State> s) -> asio::awaitable<void> {
    for (;;) {
      auto [err, conn] =
          co_await s->acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (err) {
        // A stop either aborts the pending accept or, if it lands during the pause below, shows up
        // as a closed acceptor.
        if (err == asio::error::operation_aborted || !s->acceptor->is_open()) break;
        // A failing accept (out of descriptors, say) is retried shortly,
        // not in a busy loop.
        asio::steady_timer pause(s->executor, std::chrono::milliseconds(10));
        (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      }
      std::error_code ec;
      // Release detaches the descriptor from `conn`, whose destructor would otherwise close it
      // under gRPC.
      const int fd = conn.release(ec);
      if (ec) continue;
      s->grpc->add_connection(fd);
    }
    // Stored before the notify, so a woken shutdown finds it set.
    s->ended.store(true);
    s->ended_changes.notify();
  };
  // The state is passed as an argument, not captured: the coroutine frame holds its own copy after
  // the lambda is gone.
  asio::co_spawn(state->executor, serve(state), asio::detached);
  return LocalApiServer(std::move(state));
}

}  // namespace qel::node::assembly::local_api
