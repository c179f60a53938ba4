// The accept loop in front of a gRPC server: authenticates each accepted
// socket on a worker thread (at most `max_pending` at once, each within the
// accept deadline) and hands the connection to gRPC. In authentication-only
// mode (and without TLS) the raw socket is handed over; in encrypted mode we
// keep the TLS session and pump plaintext to gRPC over a loopback TCP pair.
// The pumps of all encrypted connections run on a few event-loop threads, so
// a connection costs no thread of its own and a message one wake-up of a
// thread that is already waiting in epoll.

#include "lib/transport/incoming.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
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

// One encrypted connection in a pump loop: the TLS session on the client's
// socket and our end of the loopback pair whose other end gRPC serves.
// Bytes that one side did not take yet wait in `down` (TLS to gRPC) or `up`
// (gRPC to TLS); while they wait, the side they came from is not read.
struct PumpConnection {
  PumpConnection() = default;
  // The epoll tags point at this value: it never moves.
  PumpConnection(const PumpConnection&) = delete;
  PumpConnection& operator=(const PumpConnection&) = delete;

  Wire wire;
  UniqueFd plain;
  std::string key;  // in the connection table
  std::vector<std::uint8_t> down, up;
  std::size_t down_off = 0, up_off = 0;
  // What each descriptor is registered for with epoll (once added).
  std::uint32_t tls_mask = 0, plain_mask = 0;
  bool tls_added = false, plain_added = false;
  bool dead = false;
  // epoll tags: which of the two descriptors an event is for.
  struct Tag {
    PumpConnection* connection;
  } tls_tag{this}, plain_tag{this};
};

// An event loop that pumps the bytes of many encrypted connections. Its
// thread owns the connections; handshake threads hand new ones in through
// `adopt`.
class PumpLoop {
 public:
  PumpLoop(std::shared_ptr<ConnectionTable> table, int stop_event,
           const std::atomic<bool>* stopping)
      : table_(std::move(table)), stop_event_(stop_event), stopping_(stopping) {}

  [[nodiscard]] bool ready() const { return epoll_ && wake_; }

  // Takes a connection over; false (the connection dropped, its table
  // entry removed) when the loop has ended.
  bool adopt(std::unique_ptr<PumpConnection> c) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        arrivals_.push_back(std::move(c));
        std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wake_.get(), &one, sizeof one);
        return true;
      }
    }
    table_->remove(c->key);
    return false;
  }

  void run() {
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = &wake_;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake);
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.ptr = &stop_event_;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_event_, &stop);
    // One read buffer for every connection of this loop: bytes that the
    // other side takes at once (the usual case) are never copied again.
    std::vector<std::uint8_t> scratch(64 * 1024);
    std::vector<PumpConnection*> touched;
    epoll_event evs[64];
    bool running = true;
    while (running && !stopping_->load()) {
      const int n = ::epoll_wait(epoll_.get(), evs, 64, again_.empty() ? -1 : 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      touched.swap(again_);
      again_.clear();
      for (int i = 0; i < n; ++i) {
        void* p = evs[i].data.ptr;
        if (p == &stop_event_) {
          running = false;
          break;
        }
        if (p == &wake_) {
          std::uint64_t v = 0;
          [[maybe_unused]] auto r = ::read(wake_.get(), &v, sizeof v);
          std::vector<std::unique_ptr<PumpConnection>> fresh;
          {
            std::lock_guard lock(mu_);
            fresh.swap(arrivals_);
          }
          for (auto& c : fresh) {
            // The handshake may have left decrypted bytes inside the TLS
            // session, which no readiness event announces: serve at once.
            touched.push_back(c.get());
            connections_.insert(c.release());
          }
          continue;
        }
        auto* c = static_cast<PumpConnection::Tag*>(p)->connection;
        touched.push_back(c);
        // A side that hung up or failed: what it sent is read below, then
        // the connection ends (it would otherwise report the same hang-up
        // again and again).
        if (evs[i].events & (EPOLLERR | EPOLLHUP)) hangups_.push_back(c);
      }
      if (!running) break;
      for (PumpConnection* c : touched) {
        if (!c->dead) serve(*c, scratch);
      }
      for (PumpConnection* c : hangups_) c->dead = true;
      hangups_.clear();
      for (PumpConnection* c : touched) {
        if (c->dead && connections_.erase(c) != 0) {
          std::erase(again_, c);
          finish(c);
        }
      }
    }
    std::vector<std::unique_ptr<PumpConnection>> left;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      left.swap(arrivals_);
    }
    for (auto& c : left) table_->remove(c->key);
    for (PumpConnection* c : connections_) finish(c);
    connections_.clear();
  }

 private:
  // Moves bytes both ways, each direction until it must wait, then
  // registers what the connection waits for.
  void serve(PumpConnection& c, std::vector<std::uint8_t>& scratch) {
    SSL* ssl = c.wire.tls();
    const int plain = c.plain.get();
    std::uint32_t tls_want = 0, plain_want = 0;
    bool down_waits = false, up_waits = false;
    // A busy connection yields to the others of the loop after a bounded
    // number of rounds, and is served again in the loop's next turn.
    int rounds = 0;
    while (!c.dead && !(down_waits && up_waits)) {
      if (++rounds > kRoundsPerTurn) {
        again_.push_back(&c);
        break;
      }
      // TLS to gRPC.
      if (!down_waits) {
        if (c.down_off < c.down.size()) {
          if (!send_kept(plain, c.down, c.down_off, c.dead)) {
            plain_want |= EPOLLOUT;
            down_waits = true;
          }
        } else {
          ERR_clear_error();
          const int r = SSL_read(ssl, scratch.data(), static_cast<int>(scratch.size()));
          if (r > 0) {
            if (!send_or_keep(plain, scratch.data(), static_cast<std::size_t>(r), c.down,
                              c.down_off, c.dead)) {
              plain_want |= EPOLLOUT;
              down_waits = true;
            }
          } else {
            tls_want |= want_of(SSL_get_error(ssl, r), c.dead);
            down_waits = true;
          }
        }
      }
      if (c.dead) break;
      // gRPC to TLS.
      if (!up_waits) {
        if (c.up_off < c.up.size()) {
          if (const std::uint32_t w = write_tls(ssl, nullptr, 0, c); w != 0) {
            tls_want |= w;
            up_waits = true;
          }
        } else {
          const ssize_t r = ::recv(plain, scratch.data(), scratch.size(), 0);
          if (r > 0) {
            if (const std::uint32_t w =
                    write_tls(ssl, scratch.data(), static_cast<std::size_t>(r), c);
                w != 0) {
              tls_want |= w;
              up_waits = true;
            }
          } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            plain_want |= EPOLLIN;
            up_waits = true;
          } else if (!(r < 0 && errno == EINTR)) {
            c.dead = true;  // gRPC closed its end, or the socket failed
          }
        }
      }
    }
    if (c.dead) return;
    watch(c.wire.fd(), c.tls_added, c.tls_mask, tls_want, &c.tls_tag);
    watch(plain, c.plain_added, c.plain_mask, plain_want, &c.plain_tag);
  }

  static constexpr int kRoundsPerTurn = 16;

  static std::uint32_t want_of(int ssl_error, bool& dead) {
    if (ssl_error == SSL_ERROR_WANT_READ) return EPOLLIN;
    if (ssl_error == SSL_ERROR_WANT_WRITE) return EPOLLOUT;
    dead = true;  // end of the TLS data, or a failure
    return 0;
  }

  // Sends what the socket takes of `data` and keeps the rest; false when
  // some is kept (or the socket failed).
  static bool send_or_keep(int fd, const std::uint8_t* data, std::size_t len,
                           std::vector<std::uint8_t>& kept, std::size_t& off, bool& dead) {
    std::size_t done = 0;
    while (done < len) {
      const ssize_t w = ::send(fd, data + done, len - done, MSG_NOSIGNAL);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          kept.assign(data + done, data + len);
          off = 0;
        } else {
          dead = true;
        }
        return false;
      }
    }
    return true;
  }

  // Sends kept bytes; true when none is left.
  static bool send_kept(int fd, std::vector<std::uint8_t>& kept, std::size_t& off, bool& dead) {
    while (off < kept.size()) {
      const ssize_t w = ::send(fd, kept.data() + off, kept.size() - off, MSG_NOSIGNAL);
      if (w > 0) {
        off += static_cast<std::size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        if (!(w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) dead = true;
        return false;
      }
    }
    kept.clear();
    off = 0;
    return true;
  }

  // Writes `len` new bytes (or, with none, the kept ones) into the TLS
  // session. What TLS could not take yet is kept in `c.up` and offered
  // again, as the TLS library requires, once the socket can take more.
  // Returns what the session waits for (nothing once all is written).
  static std::uint32_t write_tls(SSL* ssl, const std::uint8_t* data, std::size_t len,
                                 PumpConnection& c) {
    const std::uint8_t* p = len > 0 ? data : c.up.data() + c.up_off;
    const std::size_t total = len > 0 ? len : c.up.size() - c.up_off;
    std::size_t done = 0;
    std::uint32_t want = 0;
    while (done < total) {
      ERR_clear_error();
      const int w =
          SSL_write(ssl, p + done, static_cast<int>(std::min<std::size_t>(total - done, 1 << 30)));
      if (w > 0) {
        done += static_cast<std::size_t>(w);
        continue;
      }
      want = want_of(SSL_get_error(ssl, w), c.dead);
      break;
    }
    if (len > 0) {
      if (done < total) {
        c.up.assign(p + done, p + total);
        c.up_off = 0;
      }
    } else {
      c.up_off += done;
      if (c.up_off == c.up.size()) {
        c.up.clear();
        c.up_off = 0;
      }
    }
    return want;
  }

  void watch(int fd, bool& added, std::uint32_t& registered, std::uint32_t want,
             PumpConnection::Tag* tag) {
    if (added && want == registered) return;
    epoll_event ev{};
    ev.events = want;  // hang-ups and errors are reported whatever the mask
    ev.data.ptr = tag;
    if (::epoll_ctl(epoll_.get(), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
      tag->connection->dead = true;
      return;
    }
    added = true;
    registered = want;
  }

  void finish(PumpConnection* c) {
    std::unique_ptr<PumpConnection> owned(c);
    if (c->tls_added) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->wire.fd(), nullptr);
    if (c->plain_added) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->plain.get(), nullptr);
    if (!stopping_->load()) SSL_shutdown(c->wire.tls());
    table_->remove(c->key);
  }

  std::shared_ptr<ConnectionTable> table_;
  int stop_event_;
  const std::atomic<bool>* stopping_;
  UniqueFd epoll_{::epoll_create1(EPOLL_CLOEXEC)};
  UniqueFd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<PumpConnection>> arrivals_;  // under mu_
  bool closed_ = false;                                    // under mu_
  // Loop thread only.
  std::unordered_set<PumpConnection*> connections_;
  std::vector<PumpConnection*> hangups_;
  std::vector<PumpConnection*> again_;  // to serve in the next turn
};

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
  std::size_t workers = 0;  // handshake threads alive
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, UniqueFd> handshaking;            // duplicates of sockets in handshake
  std::map<int, std::pair<UniqueFd, std::string>> watched;  // duplicate fd -> table key
  std::thread accept_thread;
  std::thread watch_thread;

  std::mutex pair_mu;
  UniqueFd loop_listener;  // 127.0.0.1:0, for encrypted hand-over pairs

  // The pump loops of encrypted connections (none in the other modes).
  std::vector<std::unique_ptr<PumpLoop>> loops;
  std::vector<std::thread> loop_threads;
  std::atomic<std::size_t> next_loop{0};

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

  // A connected loopback TCP pair: the end we pump into and the end gRPC
  // gets, with the table key under which gRPC reports that connection's
  // peer. (gRPC's server endpoint stalls on a Unix socket pair handed over
  // this way: the first frames pass, then it writes nothing more.)
  struct Pair {
    UniqueFd ours, theirs;
    std::string key;
  };
  std::expected<Pair, IoError> loop_pair() {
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
        return Pair{std::move(ours), std::move(theirs), peer->grpc_peer()};
      }
    }
    return std::unexpected(io::invalid("loopback pair not established"));
  }

  void pump_connection(AuthenticatedIo io) {
    auto pair = loop_pair();
    if (!pair) {
      reject(pair.error());
      return;
    }
    if (!table->insert(pair->key, io.connection)) {
      reject(io::invalid("peer connection key still live"));
      return;
    }
    set_nonblocking(pair->ours.get());
    // Whole records per read from here on; the handshake read exactly the
    // records it needed.
    SSL_set_read_ahead(io.wire.tls(), 1);
    ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = listener.fd.get();
    p.fd = pair->theirs.release();
    if (io.pending_byte) {
      const std::uint8_t b = *io.pending_byte;
      ::grpc::Slice s(&b, 1);
      p.read_buffer = ::grpc::ByteBuffer(&s, 1);
    }
    acceptor->HandleNewConnection(&p);
    auto c = std::make_unique<PumpConnection>();
    c->wire = std::move(io.wire);
    c->plain = std::move(pair->ours);
    c->key = std::move(pair->key);
    const std::size_t at = next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size();
    (void)loops[at]->adopt(std::move(c));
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
    for (auto& t : loop_threads)
      if (t.joinable()) t.join();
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
  if (s->transport && s->transport->encryption_enabled()) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, s->options.pump_threads); ++i) {
      auto loop = std::make_unique<PumpLoop>(s->table, s->stop_event.get(), &s->stopping);
      if (!loop->ready()) {
        s->stop();
        return std::unexpected(qel_error::Error::from_errno(errno));
      }
      PumpLoop* raw = loop.get();
      auto t = s->options.start_thread("qel-tls-pump-" + std::to_string(i), [raw] { raw->run(); });
      if (!t) {
        s->stop();
        return std::unexpected(std::move(t).error());
      }
      s->loops.push_back(std::move(loop));
      s->loop_threads.push_back(std::move(*t));
    }
  }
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
