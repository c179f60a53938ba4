/*
 * Opens mutually identified peer connections over TCP and TLS, then either stays in TLS or drops
 * to cleartext once both sides agree on the mode. The dialing side resolves, connects, completes
 * the TLS handshake, sends a five-byte header, checks its echo and sends a two-byte barrier; the
 * accepting side mirrors those steps and records the peer's address and certificate chain. Sockets
 * are driven without blocking, so reads, writes and handshakes share one wait routine and one
 * absolute deadline. The remaining functions recover the same address and chain for a gRPC
 * request, from a table keyed by gRPC's peer text or from gRPC's own TLS properties.
 */
#include "lib/transport/authenticated.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/server_context.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/blake3/blake3.h"
#include "lib/logging/logging.h"

namespace qel_transport::grpc::authenticated {

using qel_error::IoCategory;

namespace {

// The header is these four bytes plus a mode byte: 51 45 4C 31 01 when encryption stays on, 51 45
// 4C 31 00 when the connection will leave TLS.
constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'E', 'L', '1'};
// Sent by the dialing side after it has switched modes, so its arrival tells the accepting side
// that the switch is complete at both ends.
constexpr std::array<std::uint8_t, 2> kBarrier = {'G', 'O'};

IoError timed_out() { return IoError::of(IoCategory::TimedOut, "connection deadline passed"); }
IoError unexpected_eof() {
  return IoError::of(IoCategory::UnexpectedEof, "failed to fill whole buffer");
}

// The text of the TLS library's error queue, or of errno.
IoError tls_error(int ssl_error) {
  // Takes the oldest queued error and then empties the queue, so a later call on this thread does
  // not report this failure again.
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return IoError::of(IoCategory::InvalidData, buf);
  }
  // errno means something here because tls_call zeroes it before each operation. If it is still
  // zero, the peer ended the connection without a TLS close, which is reported as an unexpected
  // end of data.
  if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) return IoError::from_errno(errno);
  return IoError::of(IoCategory::UnexpectedEof, "unexpected end of data in TLS");
}

// Returns once poll reports any event, including an error or hang-up; the caller's next socket
// call then reveals the actual condition. The clock is read again on each pass, so interrupted
// waits do not extend the deadline.
std::expected<void, IoError> wait_fd(const qel::clock::Clock& clock, int fd, short events,
                                     Deadline deadline) {
  for (;;) {
    auto now = clock.steady_now();
    if (now >= deadline) return std::unexpected(timed_out());
    // Rounds up so that a remainder of 0.3 ms waits 1 ms; rounding down would give a zero timeout
    // and spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    // Waits at most 60000 ms per pass, which keeps the value within an int for distant deadlines.
    // A zero result goes round the loop and rechecks the clock.
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000 * 60)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (r > 0) return {};
  }
}

void set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Runs one TLS operation to completion against the deadline. Returns the
// operation's positive result, or 0 at a clean end of data.
template <typename F>
std::expected<int, IoError> tls_call(const qel::clock::Clock& clock, ssl_st* ssl, int fd,
                                     Deadline deadline, F&& op) {
  for (;;) {
    // SSL_get_error consults the thread's error queue as well as the return value, so a stale
    // entry would make a plain retry look like a failure.
    ERR_clear_error();
    errno = 0;
    int r = op();
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    // The direction to wait for comes from TLS and not from the operation: a write may need to
    // read first, and a read may need to write. The same op then runs again with unchanged
    // arguments, as OpenSSL requires for a retried write.
    if (e == SSL_ERROR_WANT_READ) {
      auto w = wait_fd(clock, fd, POLLIN, deadline);
      if (!w) return std::unexpected(w.error());
    } else if (e == SSL_ERROR_WANT_WRITE) {
      auto w = wait_fd(clock, fd, POLLOUT, deadline);
      if (!w) return std::unexpected(w.error());
    } else if (e == SSL_ERROR_ZERO_RETURN) {
      // The peer sent a TLS close notification. Handshake and read_exact callers turn this 0 into
      // an unexpected end, while read passes it on as end of data.
      return 0;
    } else {
      return std::unexpected(tls_error(e));
    }
  }
}

void ignore_sigpipe() {
  // The socket BIO writes with write(2); a peer that hung up must not kill
  // the process.
  static std::once_flag once;
  // This changes the disposition for the whole process and replaces a SIGPIPE handler installed
  // earlier. Cleartext sends do not depend on it, since they pass MSG_NOSIGNAL.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string hex_der_hash(const std::string& der) {
  return qel::blake3::to_hex(qel::blake3::hash(der));
}

// Tries the resolved addresses in order and returns the first socket that connects, already
// non-blocking. parts.port must be set, which parse_endpoint guarantees on success. If no address
// works, the error of the last attempt is returned.
std::expected<UniqueFd, IoError> dial(const qel::clock::Clock& clock, const EndpointParts& parts,
                                      Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  auto port = std::to_string(*parts.port);
  int rc = ::getaddrinfo(parts.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA)
      return std::unexpected(invalid("could not resolve to any address"));
    // For EAI_SYSTEM the real cause is in errno; gai_strerror would give just a generic text.
    if (rc == EAI_SYSTEM) return std::unexpected(IoError::from_errno(errno));
    return std::unexpected(IoError::of(IoCategory::Other, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::optional<IoError> last;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    // Owned per iteration, so a failed attempt closes its socket before the next address is tried.
    UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      last = IoError::from_errno(errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      // A non-blocking connect normally reports EINPROGRESS; an immediate success skips this block
      // and returns the socket.
      if (errno != EINPROGRESS) {
        last = IoError::from_errno(errno);
        continue;
      }
      auto w = wait_fd(clock, fd.get(), POLLOUT, deadline);
      if (!w) {
        last = w.error();
        // The deadline covers the whole dial, so once it has passed the remaining addresses would
        // time out too. Other wait errors move on to the next address.
        if (w.error().category == IoCategory::TimedOut) break;
        continue;
      }
      // Writability means the connect finished, not that it succeeded. SO_ERROR holds the outcome,
      // for example ECONNREFUSED, and zero means connected.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = IoError::from_errno(err);
        continue;
      }
    }
    return fd;
  }
  if (!last) return std::unexpected(invalid("could not resolve to any address"));
  return std::unexpected(*last);
}

}  // namespace

// ---- UniqueFd, SSL holders

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Self-assignment must be skipped, or the descriptor would be closed and then kept. Otherwise
  // the old descriptor is closed before ownership moves over from o.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// SSL_set_fd attaches the socket without ownership, so freeing the SSL leaves the descriptor open
// for its UniqueFd. That is what lets a Wire drop TLS and go on using the same connection.
void SslFree::operator()(ssl_st* s) const { SSL_free(s); }
void SslCtxFree::operator()(ssl_ctx_st* c) const { SSL_CTX_free(c); }

// ---- SockAddr

std::expected<SockAddr, IoError> SockAddr::peer_of(int fd) {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return a;
}

std::expected<SockAddr, IoError> SockAddr::local_of(int fd) {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return a;
}

namespace {

// Address text and port; IPv4-mapped IPv6 addresses read as IPv4, as gRPC
// reports them.
bool split_address(const SockAddr& a, std::string* host, std::uint16_t* port, bool* v6) {
  // INET6_ADDRSTRLEN is the larger of the two text sizes, so one buffer serves both families.
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&a.storage);
    inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
    *port = ntohs(s->sin_port);
    *v6 = false;
  } else if (a.storage.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    *port = ntohs(s->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
      inet_ntop(AF_INET, &s->sin6_addr.s6_addr[12], buf, sizeof buf);
      *v6 = false;
    } else {
      inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
      *v6 = true;
    }
  } else {
    // Outputs are left untouched for other families, such as Unix sockets; both callers then
    // return "unknown".
    return false;
  }
  *host = buf;
  return true;
}

}  // namespace

std::string SockAddr::text() const {
  std::string host;
  std::uint16_t port = 0;
  bool v6 = false;
  if (!split_address(*this, &host, &port, &v6)) return "unknown";
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string SockAddr::grpc_peer() const {
  std::string host;
  std::uint16_t port = 0;
  bool v6 = false;
  if (!split_address(*this, &host, &port, &v6)) return "unknown";
  return v6 ? fmt::format("ipv6:%5B{}%5D:{}", host, port) : fmt::format("ipv4:{}:{}", host, port);
}

// ---- Wire

Wire::Wire(UniqueFd fd, SslPtr tls, std::shared_ptr<const qel::clock::Clock> clock)
    : fd_(std::move(fd)), tls_(std::move(tls)), clock_(std::move(clock)) {}
Wire::~Wire() = default;

// Returns as soon as some bytes are available, possibly fewer than asked for. Zero means end of
// data, or an empty buffer. The deadline is consulted just when the socket has to be waited for,
// so data that is ready is still returned after it has passed.
std::expected<std::size_t, IoError> Wire::read(std::span<std::uint8_t> buf, Deadline deadline) {
  if (buf.empty()) return 0;
  if (tls_) {
    auto n = tls_call(*clock_, tls_.get(), fd_.get(), deadline, [&] {
      return SSL_read(tls_.get(), buf.data(),
                      static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)));
    });
    if (!n) return std::unexpected(n.error());
    return static_cast<std::size_t>(*n);
  }
  for (;;) {
    // MSG_DONTWAIT makes this call non-blocking whatever the descriptor's own flags are, which
    // matters for sockets given to AuthenticatedIo::plain, where no flag is set.
    ssize_t r = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno));
    auto w = wait_fd(*clock_, fd_.get(), POLLIN, deadline);
    if (!w) return std::unexpected(w.error());
  }
}

std::expected<void, IoError> Wire::read_exact(std::span<std::uint8_t> buf, Deadline deadline) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got), deadline);
    if (!n) return std::unexpected(n.error());
    // The loop asks for at least one byte each time, so zero can mean just that the stream ended.
    // On failure the bytes already read stay in buf and are gone from the stream.
    if (*n == 0) return std::unexpected(unexpected_eof());
    got += *n;
  }
  return {};
}

// On error an unknown prefix of data may already have been sent, so the stream cannot be resumed
// at a message boundary. Empty data succeeds without touching the socket.
std::expected<void, IoError> Wire::write_all(std::span<const std::uint8_t> data,
                                             Deadline deadline) {
  if (tls_) {
    // The socket BIO writes each record straight to the socket: a completed
    // SSL_write has flushed its records.
    std::size_t done = 0;
    while (done < data.size()) {
      // Caps one SSL_write at 1 MiB so the length fits an int; 2.5 MiB goes out as 1, 1 and 0.5
      // MiB. The chunk is fixed outside the lambda so that retries repeat the same length.
      auto chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20));
      auto n = tls_call(*clock_, tls_.get(), fd_.get(), deadline,
                        [&] { return SSL_write(tls_.get(), data.data() + done, chunk); });
      if (!n) return std::unexpected(n.error());
      if (*n == 0)
        return std::unexpected(IoError::of(IoCategory::WriteZero, "failed to write whole buffer"));
      done += static_cast<std::size_t>(*n);
    }
    return {};
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t r =
        ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0)
      return std::unexpected(IoError::of(IoCategory::WriteZero, "failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno));
    auto w = wait_fd(*clock_, fd_.get(), POLLOUT, deadline);
    if (!w) return std::unexpected(w.error());
  }
  return {};
}

// Frees the TLS state without sending a close notification, and later reads and writes use the
// bare socket. Both ends must switch at the same point in the stream, which the header and barrier
// exchange arranges.
void Wire::leave_tls() { tls_.reset(); }

// TLS goes first because it refers to the descriptor by number and must not outlive this object's
// ownership of it. The Wire is unusable afterwards.
UniqueFd Wire::release_fd() {
  tls_.reset();
  return std::move(fd_);
}

// ---- AuthenticatedIo

std::expected<AuthenticatedIo, IoError> AuthenticatedIo::plain(
    UniqueFd fd, std::shared_ptr<const qel::clock::Clock> clock) {
  auto peer = SockAddr::peer_of(fd.get());
  if (!peer) return std::unexpected(peer.error());
  AuthenticatedIo io;
  io.connection.remote_addr = *peer;
  // An empty chain, not a null one, marks a peer without certificates, so holders can dereference
  // it; log_identity skips such connections.
  io.connection.certificate_chain = std::make_shared<const std::vector<std::string>>();
  io.wire = Wire(std::move(fd), nullptr, std::move(clock));
  return io;
}

// ---- AuthenticatedTransport

AuthenticatedTransport::AuthenticatedTransport(SslCtxPtr client, SslCtxPtr server,
                                               ServerName server_name, bool encryption_enabled,
                                               std::shared_ptr<const qel::clock::Clock> clock)
    : client_(std::move(client)),
      server_(std::move(server)),
      server_name_(std::move(server_name)),
      encryption_enabled_(encryption_enabled),
      clock_(std::move(clock)) {
  ignore_sigpipe();
}

AuthenticatedTransport::~AuthenticatedTransport() = default;

// The deadline is one budget for connecting, the TLS handshake and the header exchange. An early
// return closes the socket through its owner.
std::expected<WireClient, IoError> AuthenticatedTransport::connect(std::string_view uri,
                                                                   Deadline deadline) const {
  auto parts = parse_endpoint(uri);
  if (!parts) return std::unexpected(parts.error());
  auto fd = dial(*clock_, *parts, deadline);
  if (!fd) return std::unexpected(fd.error());
  int one = 1;
  // Header and barrier are tiny writes that the other side waits for, so Nagle's algorithm must
  // not hold them back.
  if (::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return std::unexpected(IoError::from_errno(errno));

  SslPtr ssl(SSL_new(client_.get()));
  if (!ssl) return std::unexpected(tls_error(SSL_ERROR_SSL));
  SSL_set_fd(ssl.get(), fd->get());
  // The peer certificate is matched against the configured server_name_, not the host in the uri.
  // An IP address is compared with the certificate's IP entries and is not sent as SNI, which
  // carries DNS names.
  if (server_name_.is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), server_name_.text.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), server_name_.text.c_str());
    SSL_set1_host(ssl.get(), server_name_.text.c_str());
  }
  auto hs =
      tls_call(*clock_, ssl.get(), fd->get(), deadline, [&] { return SSL_connect(ssl.get()); });
  if (!hs) return std::unexpected(hs.error());
  if (*hs == 0) return std::unexpected(unexpected_eof());

  std::array<std::uint8_t, 5> header = {kMagic[0], kMagic[1], kMagic[2], kMagic[3],
                                        static_cast<std::uint8_t>(encryption_enabled_ ? 1 : 0)};
  WireClient stream(std::move(*fd), std::move(ssl), clock_);
  if (auto w = stream.write_all(header, deadline); !w) return std::unexpected(w.error());
  std::array<std::uint8_t, 5> echo{};
  if (auto r = stream.read_exact(echo, deadline); !r) return std::unexpected(r.error());
  // The echo must match in full, including the mode byte, so both ends have agreed before either
  // sends payload.
  if (echo != header)
    return std::unexpected(IoError::of(IoCategory::PermissionDenied, "peer bulk ACK differs"));
  // Leaving TLS has to wait until the echo has been read, since the echo is still encrypted. The
  // barrier that follows is cleartext in this mode, and encrypted otherwise.
  if (!encryption_enabled_) stream.leave_tls();
  if (auto w = stream.write_all(kBarrier, deadline); !w) return std::unexpected(w.error());
  return stream;
}

// Runs the accepting half of the exchange that connect starts, and takes ownership of socket,
// which is closed on failure. The limit is converted to one absolute deadline, so a peer sending a
// byte at a time cannot stretch it.
std::expected<AuthenticatedIo, IoError> AuthenticatedTransport::accept(
    UniqueFd socket, std::chrono::nanoseconds limit) const {
  const Deadline deadline = clock_->steady_now() + limit;
  // Gives a passed deadline its own message here. A timeout with a nonzero os_error came from the
  // operating system and keeps its text.
  auto fail = [](IoError e) -> std::unexpected<IoError> {
    if (e.category == IoCategory::TimedOut && e.os_error == 0)
      e = IoError::of(IoCategory::TimedOut, "peer handshake deadline");
    return std::unexpected(std::move(e));
  };
  // A blocking socket would hold SSL_accept inside the kernel, where the deadline is not checked.
  set_nonblocking(socket.get());
  auto peer = SockAddr::peer_of(socket.get());
  if (!peer) return fail(peer.error());

  SslPtr ssl(SSL_new(server_.get()));
  if (!ssl) return fail(tls_error(SSL_ERROR_SSL));
  SSL_set_fd(ssl.get(), socket.get());
  auto hs =
      tls_call(*clock_, ssl.get(), socket.get(), deadline, [&] { return SSL_accept(ssl.get()); });
  if (!hs) return fail(hs.error());
  if (*hs == 0) return fail(unexpected_eof());

  // The pointer is borrowed from the SSL and must not be freed. It is null when the handshake
  // finished without a client certificate.
  X509* leaf = SSL_get0_peer_certificate(ssl.get());
  if (leaf == nullptr) return fail(invalid("verified peer certificate missing"));
  auto chain = std::make_shared<std::vector<std::string>>();
  // Copies the DER bytes into the chain, so it stays valid after TLS is dropped. A certificate
  // that fails to encode is left out.
  auto push_der = [&](X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n > 0) chain->emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
  };
  // A server's peer chain leaves the leaf out: leaf first, then the rest.
  push_der(leaf);
  if (STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* c = sk_X509_value(rest, i);
      if (X509_cmp(c, leaf) != 0) push_der(c);
    }
  }

  AuthenticatedIo io;
  io.connection.remote_addr = *peer;
  io.connection.certificate_chain = std::move(chain);
  io.wire = Wire(std::move(socket), std::move(ssl), clock_);

  std::array<std::uint8_t, 5> header{};
  // Reads a single byte first, because a plain gRPC client will not send the custom header and its
  // stream must be consumed no further than needed to recognise it.
  if (auto r = io.wire.read_exact(std::span(header).first(1), deadline); !r) return fail(r.error());
  if (header[0] == 0x50 && encryption_enabled_) {
    // A plain gRPC-over-TLS client: its HTTP/2 preface starts with this byte.
    log_identity(io.connection, true);
    // This byte has already left the TLS stream, so the consumer of io must put it in front of
    // what it reads next or the HTTP/2 preface will be incomplete.
    io.pending_byte = header[0];
    return io;
  }
  if (auto r = io.wire.read_exact(std::span(header).subspan(1), deadline); !r)
    return fail(r.error());
  const std::uint8_t own_mode = encryption_enabled_ ? 1 : 0;
  // The mode is checked before echoing, so a mismatched peer gets no acknowledgement. With
  // own_mode 1, a header ending in 0 is refused.
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin()) || header[4] != own_mode)
    return fail(IoError::of(IoCategory::PermissionDenied, "peer bulk mode mismatch"));
  if (auto w = io.wire.write_all(header, deadline); !w) return fail(w.error());
  // The client sends nothing after its header until it has the echo, so no cleartext can reach the
  // TLS reader here. This side in turn sends nothing until the barrier arrives, by which time the
  // client has switched too.
  if (!encryption_enabled_) io.wire.leave_tls();
  std::array<std::uint8_t, 2> barrier{};
  if (auto r = io.wire.read_exact(barrier, deadline); !r) return fail(r.error());
  if (barrier != kBarrier) return fail(invalid("peer cutover barrier differs"));
  log_identity(io.connection, encryption_enabled_);
  return io;
}

AuthenticatedTransport::Connector AuthenticatedTransport::connector(
    std::shared_ptr<const AuthenticatedTransport> transport) {
  // The lambda shares ownership, so the transport lives as long as any copy of the connector.
  return [t = std::move(transport)](std::string_view uri, Deadline deadline) {
    return t->connect(uri, deadline);
  };
}

// ---- endpoint parsing

std::expected<EndpointParts, IoError> parse_endpoint(std::string_view uri) {
  std::string_view rest = uri;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
  // The path is cut before user information is looked for, so an @ inside a path or query is not
  // mistaken for the separator.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  EndpointParts parts;
  std::string_view port_text;
  bool has_port = false;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(invalid("invalid peer endpoint address"));
    parts.host = std::string(rest.substr(1, close - 1));
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(invalid("invalid peer endpoint address"));
      port_text = after.substr(1);
      has_port = true;
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    parts.host = std::string(rest.substr(0, colon));
    port_text = rest.substr(colon + 1);
    has_port = true;
  } else {
    parts.host = std::string(rest);
  }
  if (parts.host.empty()) return std::unexpected(invalid("peer endpoint host absent"));
  if (!has_port || port_text.empty()) return std::unexpected(invalid("peer endpoint port absent"));
  std::uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be consumed and fit sixteen bits: 80x fails on the leftover character and
  // 70000 fails as out of range.
  if (ec != std::errc() || ptr != port_text.data() + port_text.size())
    return std::unexpected(invalid("invalid peer endpoint port"));
  parts.port = port;
  return parts;
}

// ---- identity log, certificates

void log_identity(const AuthenticatedConnection& connection, bool encryption_enabled) {
  if (!connection.certificate_chain || connection.certificate_chain->empty()) return;
  // Checked before building the entry, so the certificate is not hashed when the message would be
  // dropped.
  if (!qel_logging::level_enabled(qel_logging::Level::Info)) return;
  QEL_LOG(qel_logging::Level::Info, "qel.transport.authenticated",
          {"peer", connection.remote_addr.text()},
          {"peer_der_hash", hex_der_hash(connection.certificate_chain->front())},
          {"encryption_enabled", encryption_enabled});
}

// Returns the DER bytes of each CERTIFICATE block in input order and skips other blocks, such as
// keys. The contents are not parsed as X.509 here. Text without any PEM block yields an empty
// list, not an error.
std::expected<std::vector<std::string>, IoError> certificates_from_pem(std::string_view pem) {
  std::vector<std::string> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected(IoError::of(IoCategory::OutOfMemory, "out of memory"));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (!ok) {
      unsigned long e = ERR_peek_last_error();
      // Running out of blocks also makes PEM_read_bio fail, with this reason; that is the normal
      // end of input. Other reasons, such as a damaged block, fail the whole call and discard what
      // was collected.
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return std::unexpected(tls_error(SSL_ERROR_SSL));
    }
    if (std::strcmp(name, "CERTIFICATE") == 0)
      out.emplace_back(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

std::expected<std::vector<std::string>, IoError> certificates(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return certificates_from_pem(text);
}

// ---- connection table and request accessors

bool ConnectionTable::insert(const std::string& key, AuthenticatedConnection connection) {
  // The lock covers one table operation at a time. A duplicate key returns false and leaves the
  // existing entry in place.
  std::lock_guard lock(mu_);
  return entries_.emplace(key, std::move(connection)).second;
}

void ConnectionTable::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

std::optional<AuthenticatedConnection> ConnectionTable::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the result stays usable after another thread removes
  // the entry.
  return it->second;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {

// Parses the address in a gRPC peer text.
std::optional<SockAddr> parse_grpc_peer(std::string_view peer) {
  SockAddr a;
  if (peer.starts_with("ipv4:")) {
    auto rest = peer.substr(5);
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(rest.substr(0, colon));
    std::uint16_t port = 0;
    auto pt = rest.substr(colon + 1);
    if (std::from_chars(pt.data(), pt.data() + pt.size(), port).ec != std::errc())
      return std::nullopt;
    auto* s = reinterpret_cast<sockaddr_in*>(&a.storage);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &s->sin_addr) != 1) return std::nullopt;
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (peer.starts_with("ipv6:")) {
    std::string rest(peer.substr(5));
    // Restores the brackets, in either hex case, because parse_endpoint needs them: %5B::1%5D:7001
    // becomes [::1]:7001. Text with literal brackets passes through unchanged.
    for (std::string_view enc : {"%5B", "%5b"})
      if (auto p = rest.find(enc); p != std::string::npos) rest.replace(p, 3, "[");
    for (std::string_view enc : {"%5D", "%5d"})
      if (auto p = rest.find(enc); p != std::string::npos) rest.replace(p, 3, "]");
    auto parts = parse_endpoint(rest);
    if (!parts) return std::nullopt;
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.storage);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(*parts->port);
    if (inet_pton(AF_INET6, parts->host.c_str(), &s->sin6_addr) != 1) return std::nullopt;
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  // Peers without an IP address, such as unix: ones, have no SockAddr form here.
  return std::nullopt;
}

}  // namespace

std::optional<SockAddr> peer_remote_addr(const ::grpc::ServerContextBase& context,
                                         const ConnectionTable* table) {
  const std::string peer = context.peer();
  // A recorded connection wins over the text, since it holds the address read from the socket
  // itself. Parsing is the fallback when there is no table or no entry.
  if (table != nullptr) {
    if (auto c = table->find(peer)) return c->remote_addr;
  }
  return parse_grpc_peer(peer);
}

// Prefers the certificates gRPC reports from its own TLS and falls back to the table when there
// are none or their PEM does not parse. Returns null, never an empty chain, when neither source
// has a certificate.
CertificateChain peer_certificates(const ::grpc::ServerContextBase& context,
                                   const ConnectionTable* table) {
  if (auto auth = context.auth_context()) {
    auto leaf = auth->FindPropertyValues("x509_pem_cert");
    if (!leaf.empty()) {
      // gRPC's own TLS: the leaf, then the chain it reports without the leaf.
      std::string pem(leaf.front().data(), leaf.front().size());
      for (const auto& c : auth->FindPropertyValues("x509_pem_cert_chain"))
        pem.append(c.data(), c.size());
      auto ders = certificates_from_pem(pem);
      if (ders && !ders->empty()) {
        std::vector<std::string> chain;
        for (auto& d : *ders)
          if (std::find(chain.begin(), chain.end(), d) == chain.end())
            chain.push_back(std::move(d));
        return std::make_shared<const std::vector<std::string>>(std::move(chain));
      }
    }
  }
  if (table != nullptr) {
    if (auto c = table->find(context.peer())) {
      if (c->certificate_chain && !c->certificate_chain->empty()) return c->certificate_chain;
    }
  }
  return nullptr;
}

std::optional<AuthenticatedConnection> peer_connection(const ::grpc::ServerContextBase& context,
                                                       const ConnectionTable* table) {
  auto addr = peer_remote_addr(context, table);
  if (!addr) return std::nullopt;
  AuthenticatedConnection connection;
  connection.remote_addr = *addr;
  connection.certificate_chain = peer_certificates(context, table);
  // Turns null into an empty chain, as AuthenticatedIo::plain does, so an unidentified peer still
  // yields a connection whose chain can be dereferenced. Only a missing address makes the result
  // empty.
  if (!connection.certificate_chain) {
    connection.certificate_chain = std::make_shared<const std::vector<std::string>>();
  }
  return connection;
}

}  // namespace qel_transport::grpc::authenticated
