// The accept loop in front of a gRPC server: authenticates each accepted
// socket on a worker thread (at most `max_pending` at once, each within the
// accept deadline) and hands the connection to gRPC. In authentication-only
// mode (and without TLS) the raw socket is handed over; in encrypted mode we
// keep the TLS session and pump plaintext to gRPC over a loopback TCP pair.

#include "lib/transport/incoming.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/logging/logging.h"
#include "lib/thread/thread.h"

namespace qel_transport::grpc::security {

using authenticated::AuthenticatedIo;
using authenticated::AuthenticatedTransport;
using authenticated::ConnectionTable;
using authenticated::SockAddr;
using authenticated::UniqueFd;
using authenticated::Wire;
using io::IoError;

namespace {

void set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void reject(const IoError& e) {
  QEL_LOG(qel_logging::Level::Warn, "qel.transport.rejected", {"error", e.display()});
}

}  // namespace

struct Incoming::State : std::enable_shared_from_this<Incoming::State> {
  TcpListener listener;
  std::shared_ptr<const AuthenticatedTransport> transport;
  Options options;
  std::unique_ptr<::grpc::experimental::ExternalConnectionAcceptor> acceptor;
  std::shared_ptr<ConnectionTable> table = std::make_shared<ConnectionTable>();
  UniqueFd stop_event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  UniqueFd epoll{::epoll_create1(EPOLL_CLOEXEC)};
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;  // accepts in progress
  std::size_t workers = 0;  // handshake and pump threads alive
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, UniqueFd> handshaking;            // duplicates of sockets in handshake
  std::map<int, std::pair<UniqueFd, std::string>> watched;  // duplicate fd -> table key
  std::thread accept_thread;
  std::thread watch_thread;

  std::mutex pair_mu;
  UniqueFd loop_listener;  // 127.0.0.1:0, for encrypted hand-over pairs

  void accept_loop() {
    while (!stopping.load()) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping.load() || pending < options.max_pending; });
        if (stopping.load()) break;
      }
      pollfd p[2] = {{listener.fd.get(), POLLIN, 0}, {stop_event.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) break;
      if (p[1].revents != 0 || stopping.load()) break;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
          continue;
        // A listener failure (descriptor limit): reported, then retried.
        reject(IoError::from_errno(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      UniqueFd sock(fd);
      // Best effort: a socket option the system refuses leaves the
      // connection usable.
      (void)listener.options.apply(sock.get());
      // A duplicate lets stop() end the handshake without racing the close.
      UniqueFd guard(::dup(sock.get()));
      std::uint64_t id = 0;
      {
        std::lock_guard lock(mu);
        ++pending;
        ++workers;
        id = ++next_id;
        if (guard) handshaking.emplace(id, std::move(guard));
      }
      auto worker =
          options.start_thread("qel-handshake", [self = shared_from_this(), s = std::move(sock),
                                                 id]() mutable { self->handle(std::move(s), id); });
      if (!worker) {
        // No thread for this connection: refuse it (the socket closed with
        // the dropped body) and keep serving.
        {
          std::lock_guard lock(mu);
          --pending;
          --workers;
          handshaking.erase(id);
          cv.notify_all();
        }
        QEL_LOG(qel_logging::Level::Warn, "qel.transport.rejected",
                {"error", worker.error().display()});
        continue;
      }
      worker->detach();
    }
  }

  void finish_worker() {
    std::lock_guard lock(mu);
    --workers;
    cv.notify_all();
  }

  void handle(UniqueFd sock, std::uint64_t id) {
    std::expected<AuthenticatedIo, IoError> io =
        transport ? transport->accept(std::move(sock), options.accept_deadline)
                  : AuthenticatedIo::plain(std::move(sock));
    {
      std::lock_guard lock(mu);
      --pending;
      handshaking.erase(id);
      cv.notify_all();
    }
    if (!io) {
      reject(io.error());
      finish_worker();
      return;
    }
    if (stopping.load()) {
      finish_worker();
      return;
    }
    if (io->wire.is_tls()) {
      pump_connection(std::move(*io));
    } else {
      hand_over_plain(std::move(*io));
    }
    finish_worker();
  }

  void hand_over_plain(AuthenticatedIo io) {
    UniqueFd fd = io.wire.release_fd();
    const std::string key = io.connection.remote_addr.grpc_peer();
    UniqueFd watch(::dup(fd.get()));
    if (!watch) {
      reject(IoError::from_errno(errno));
      return;
    }
    if (!table->insert(key, io.connection)) {
      reject(io::invalid("peer connection key still live"));
      return;
    }
    {
      std::lock_guard lock(mu);
      epoll_event ev{};
      ev.events = EPOLLRDHUP;
      ev.data.fd = watch.get();
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, watch.get(), &ev);
      int w = watch.get();
      watched.emplace(w, std::make_pair(std::move(watch), key));
    }
    ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = listener.fd.get();
    // gRPC expects a non-blocking socket from the acceptor.
    set_nonblocking(fd.get());
    p.fd = fd.release();
    acceptor->HandleNewConnection(&p);
  }

  // A connected loopback TCP pair: the end we pump into, and the end gRPC
  // gets.
  std::expected<std::pair<UniqueFd, UniqueFd>, IoError> loop_pair() {
    std::lock_guard lock(pair_mu);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!loop_listener) {
      UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!l) return std::unexpected(IoError::from_errno(errno));
      if (::bind(l.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(l.get(), 64) != 0)
        return std::unexpected(IoError::from_errno(errno));
      loop_listener = std::move(l);
    }
    socklen_t len = sizeof addr;
    ::getsockname(loop_listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    UniqueFd ours(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!ours) return std::unexpected(IoError::from_errno(errno));
    if (::connect(ours.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return std::unexpected(IoError::from_errno(errno));
    auto local = SockAddr::local_of(ours.get());
    if (!local) return std::unexpected(local.error());
    // Only our own connection is taken: anything else that reached the
    // private listener is closed.
    for (int tries = 0; tries < 64; ++tries) {
      UniqueFd theirs(
          ::accept4(loop_listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!theirs) return std::unexpected(IoError::from_errno(errno));
      auto peer = SockAddr::peer_of(theirs.get());
      if (peer && peer->grpc_peer() == local->grpc_peer()) {
        int one = 1;
        ::setsockopt(ours.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(theirs.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::make_pair(std::move(ours), std::move(theirs));
      }
    }
    return std::unexpected(io::invalid("loopback pair not established"));
  }

  void pump_connection(AuthenticatedIo io) {
    qel_thread::set_name("qel-tls-pump");
    auto pair = loop_pair();
    if (!pair) {
      reject(pair.error());
      return;
    }
    auto handed_peer = SockAddr::peer_of(pair->second.get());
    if (!handed_peer) {
      reject(handed_peer.error());
      return;
    }
    const std::string key = handed_peer->grpc_peer();
    if (!table->insert(key, io.connection)) {
      reject(io::invalid("peer connection key still live"));
      return;
    }
    ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = listener.fd.get();
    p.fd = pair->second.release();
    if (io.pending_byte) {
      const std::uint8_t b = *io.pending_byte;
      ::grpc::Slice s(&b, 1);
      p.read_buffer = ::grpc::ByteBuffer(&s, 1);
    }
    acceptor->HandleNewConnection(&p);
    pump(io.wire, pair->first.get());
    table->remove(key);
  }

  // Moves bytes between the TLS session and the plain end until either side
  // ends or the server stops.
  void pump(Wire& tls_stream, int plain) {
    SSL* ssl = tls_stream.tls();
    const int tfd = tls_stream.fd();
    set_nonblocking(plain);
    std::vector<std::uint8_t> down(64 * 1024), up(64 * 1024);
    std::size_t down_len = 0, down_off = 0, up_len = 0, up_off = 0;
    bool done = false;
    while (!done && !stopping.load()) {
      short tls_events = 0, plain_events = 0;
      bool progress = true;
      while (progress && !done) {
        progress = false;
        if (down_len == 0) {
          int r = SSL_read(ssl, down.data(), static_cast<int>(down.size()));
          if (r > 0) {
            down_len = static_cast<std::size_t>(r);
            down_off = 0;
            progress = true;
          } else {
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ)
              tls_events |= POLLIN;
            else if (e == SSL_ERROR_WANT_WRITE)
              tls_events |= POLLOUT;
            else
              done = true;
          }
        }
        if (down_len > 0 && !done) {
          ssize_t w = ::send(plain, down.data() + down_off, down_len - down_off, MSG_NOSIGNAL);
          if (w > 0) {
            down_off += static_cast<std::size_t>(w);
            if (down_off == down_len) down_len = down_off = 0;
            progress = true;
          } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            plain_events |= POLLOUT;
          } else if (!(w < 0 && errno == EINTR)) {
            done = true;
          }
        }
        if (up_len == 0 && !done) {
          ssize_t r = ::recv(plain, up.data(), up.size(), 0);
          if (r > 0) {
            up_len = static_cast<std::size_t>(r);
            up_off = 0;
            progress = true;
          } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            plain_events |= POLLIN;
          } else if (!(r < 0 && errno == EINTR)) {
            done = true;
          }
        }
        if (up_len > 0 && !done) {
          int w = SSL_write(ssl, up.data() + up_off, static_cast<int>(up_len - up_off));
          if (w > 0) {
            up_off += static_cast<std::size_t>(w);
            if (up_off == up_len) up_len = up_off = 0;
            progress = true;
          } else {
            int e = SSL_get_error(ssl, w);
            if (e == SSL_ERROR_WANT_WRITE)
              tls_events |= POLLOUT;
            else if (e == SSL_ERROR_WANT_READ)
              tls_events |= POLLIN;
            else
              done = true;
          }
        }
      }
      if (done) break;
      pollfd p[3] = {{tfd, tls_events, 0}, {plain, plain_events, 0}, {stop_event.get(), POLLIN, 0}};
      int r = ::poll(p, 3, -1);
      if (r < 0 && errno != EINTR) break;
      if (p[2].revents != 0) break;
      if ((p[0].revents | p[1].revents) & (POLLERR | POLLNVAL)) break;
    }
    if (!stopping.load()) {
      SSL_shutdown(ssl);
    }
  }

  void watch_loop() {
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = stop_event.get();
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, stop_event.get(), &stop);
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(epoll.get(), evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.fd == stop_event.get()) return;
        std::lock_guard lock(mu);
        auto it = watched.find(evs[i].data.fd);
        if (it == watched.end()) continue;
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->first, nullptr);
        table->remove(it->second.second);
        watched.erase(it);
      }
    }
  }

  void stop() {
    if (stopping.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop_event.get(), &one, sizeof one);
    {
      std::lock_guard lock(mu);
      cv.notify_all();
      // Sockets still in their handshake end now.
      for (auto& [fd, dup] : handshaking) ::shutdown(dup.get(), SHUT_RDWR);
    }
    if (accept_thread.joinable()) accept_thread.join();
    if (watch_thread.joinable()) watch_thread.join();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return workers == 0; });
    // Our duplicates must not keep connections open past the server.
    for (auto& [fd, entry] : watched) table->remove(entry.second);
    watched.clear();
    handshaking.clear();
  }
};

Incoming::Incoming(TcpListener listener, std::shared_ptr<const AuthenticatedTransport> transport,
                   Options options)
    : state_(std::make_shared<State>()) {
  state_->listener = std::move(listener);
  state_->transport = std::move(transport);
  state_->options = options;
}

Incoming::~Incoming() { stop(); }

void Incoming::attach(::grpc::ServerBuilder& builder) {
  state_->acceptor = builder.experimental().AddExternalConnectionAcceptor(
      ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      ::grpc::InsecureServerCredentials());
}

qel_error::Result<void> Incoming::start() {
  auto s = state_;
  auto watch = s->options.start_thread("qel-conn-watch", [s] { s->watch_loop(); });
  if (!watch) return std::unexpected(std::move(watch).error());
  s->watch_thread = std::move(*watch);
  auto accept = s->options.start_thread("qel-accept", [s] { s->accept_loop(); });
  if (!accept) {
    s->stop();
    return std::unexpected(std::move(accept).error());
  }
  s->accept_thread = std::move(*accept);
  return {};
}

void Incoming::stop() {
  if (state_) state_->stop();
}

std::uint16_t Incoming::port() const { return state_->listener.port(); }

std::shared_ptr<const ConnectionTable> Incoming::connections() const { return state_->table; }

std::size_t Incoming::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->pending;
}

void Incoming::set_options(Options options) { state_->options = options; }

}  // namespace qel_transport::grpc::security
