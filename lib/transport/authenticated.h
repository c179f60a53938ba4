#pragma once
// The authenticated transport: mutual TLS on a raw socket, then the mode
// exchange ("QEL1" and the mode byte, echoed) and the "GO" cutover barrier.
// In authentication-only mode both ends leave TLS after the exchange and
// speak HTTP/2 in plaintext on the same socket; in encrypted mode TLS stays.
//
// All socket work here is blocking against an explicit deadline (poll in
// slices), so it runs on the transport's own threads, never on a runtime
// worker.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/transport/io_error.h"

struct ssl_st;
struct ssl_ctx_st;

namespace grpc {
class ServerContextBase;
}

namespace qel_transport::grpc::authenticated {

using Deadline = std::chrono::steady_clock::time_point;
using io::invalid;
using io::IoError;

inline constexpr std::chrono::seconds kAcceptDeadline{5};
inline constexpr std::size_t kMaxPendingAccepts = 32;

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct SslFree {
  void operator()(ssl_st* s) const;
};
struct SslCtxFree {
  void operator()(ssl_ctx_st* c) const;
};
using SslPtr = std::unique_ptr<ssl_st, SslFree>;
using SslCtxPtr = std::unique_ptr<ssl_ctx_st, SslCtxFree>;

// A socket address as the system holds it (peer or local end of a socket).
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  static std::expected<SockAddr, IoError> peer_of(int fd);
  static std::expected<SockAddr, IoError> local_of(int fd);
  // "192.0.2.1:443" or "[2001:db8::1]:443"
  std::string text() const;
  // The form gRPC reports in peer(): "ipv4:192.0.2.1:443",
  // "ipv6:%5B2001:db8::1%5D:443".
  std::string grpc_peer() const;
};

// DER certificates in the order the peer presented them, own first.
using CertificateChain = std::shared_ptr<const std::vector<std::string>>;

struct AuthenticatedConnection {
  SockAddr remote_addr;
  CertificateChain certificate_chain;  // empty list without TLS
};

// The byte stream of a server-side connection: a socket, optionally inside
// TLS. Deadlines are measured on the clock it was given.
class Wire {
 public:
  Wire() = default;
  Wire(UniqueFd fd, SslPtr tls,
       std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  Wire(Wire&&) noexcept = default;
  Wire& operator=(Wire&&) noexcept = default;
  ~Wire();

  bool is_tls() const { return tls_ != nullptr; }
  int fd() const { return fd_.get(); }
  ssl_st* tls() const { return tls_.get(); }

  // Reads what is available (at least one byte); 0 at end of data.
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf, Deadline deadline);
  // Reads exactly buf.size() bytes; end of data first is UnexpectedEof.
  std::expected<void, IoError> read_exact(std::span<std::uint8_t> buf, Deadline deadline);
  // Writes everything and flushes the TLS records to the socket.
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> data, Deadline deadline);
  // Drops the TLS state without a close notification, keeping the socket.
  void leave_tls();
  UniqueFd release_fd();

 private:
  UniqueFd fd_;
  SslPtr tls_;
  std::shared_ptr<const qel::clock::Clock> clock_ = qel::clock::system_clock();
};

// One client-side connection made by the connector; the same byte stream.
class WireClient final : public Wire {
 public:
  using Wire::Wire;
};

// One accepted server-side connection, ready for the gRPC server.
struct AuthenticatedIo {
  Wire wire;
  AuthenticatedConnection connection;
  // Read before any byte of the wire (the first preface byte of a plain
  // gRPC-over-TLS client).
  std::optional<std::uint8_t> pending_byte;

  static std::expected<AuthenticatedIo, IoError> plain(
      UniqueFd fd, std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
};

// The name clients verify server certificates against.
struct ServerName {
  std::string text;
  bool is_ip = false;
};

// Immutable and shared between threads. Deadlines and the accept limit are
// measured on `clock`.
class AuthenticatedTransport : public std::enable_shared_from_this<AuthenticatedTransport> {
 public:
  AuthenticatedTransport(
      SslCtxPtr client, SslCtxPtr server, ServerName server_name, bool encryption_enabled,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  ~AuthenticatedTransport();

  bool encryption_enabled() const { return encryption_enabled_; }
  const ServerName& server_name() const { return server_name_; }
  const std::shared_ptr<const qel::clock::Clock>& clock() const { return clock_; }

  // Dials the endpoint URI, runs the TLS handshake and the exchange.
  std::expected<WireClient, IoError> connect(std::string_view uri, Deadline deadline) const;
  // The server half on one accepted socket, within `limit`.
  std::expected<AuthenticatedIo, IoError> accept(
      UniqueFd socket, std::chrono::nanoseconds limit = kAcceptDeadline) const;

  using Connector = std::function<std::expected<WireClient, IoError>(std::string_view, Deadline)>;
  static Connector connector(std::shared_ptr<const AuthenticatedTransport> transport);

 private:
  SslCtxPtr client_;
  SslCtxPtr server_;
  ServerName server_name_;
  bool encryption_enabled_;
  std::shared_ptr<const qel::clock::Clock> clock_;
};

// The host and explicit port of an endpoint URI ("scheme://host:port/...").
struct EndpointParts {
  std::string host;
  std::optional<std::uint16_t> port;
};
std::expected<EndpointParts, IoError> parse_endpoint(std::string_view uri);

// Writes "qel.transport.authenticated" (info) unless the chain is empty.
void log_identity(const AuthenticatedConnection& connection, bool encryption_enabled);

// The PEM certificates of a file, as DER, in file order.
std::expected<std::vector<std::string>, IoError> certificates(const std::string& path);
std::expected<std::vector<std::string>, IoError> certificates_from_pem(std::string_view pem);

// Connections handed to a gRPC server, by the address gRPC reports in
// peer(). Entered before the hand-over, removed when the socket hangs up.
class ConnectionTable {
 public:
  // False when the key is still live (the connection must be refused).
  [[nodiscard]] bool insert(const std::string& key, AuthenticatedConnection connection);
  void remove(const std::string& key);
  std::optional<AuthenticatedConnection> find(const std::string& key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, AuthenticatedConnection, std::less<>> entries_;
};

// The peer's socket address of a request: from the connection table, else
// from peer() itself.
std::optional<SockAddr> peer_remote_addr(const ::grpc::ServerContextBase& context,
                                         const ConnectionTable* table);
// The peer's certificate chain: from gRPC's own TLS when it terminated TLS,
// else from the connection table; nothing for a plain connection.
CertificateChain peer_certificates(const ::grpc::ServerContextBase& context,
                                   const ConnectionTable* table);
// The connection information of a request: its remote address and
// certificate chain by the two rules above (an empty chain without TLS);
// none when the peer's address is not a socket address.
std::optional<AuthenticatedConnection> peer_connection(const ::grpc::ServerContextBase& context,
                                                       const ConnectionTable* table);

}  // namespace qel_transport::grpc::authenticated
