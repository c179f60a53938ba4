/*
 * Turns one optional TLS configuration into client channels and a server's accept loop. Without
 * TLS, or with encryption on, a channel uses gRPC's own connector; in authentication-only mode it
 * dials through AuthenticatedTransport and gives gRPC the socket once the handshake is done.
 * Client and server contexts come from the same roots, chain and key, so one transport can both
 * dial and accept. Key and certificate problems surface when a channel or accept loop is built,
 * not when the manager is created.
 */
#include "lib/transport/security_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/logging/logging.h"

namespace qel_transport::grpc::security {

using authenticated::AuthenticatedIo;
using authenticated::AuthenticatedTransport;
using authenticated::SslCtxPtr;
using authenticated::UniqueFd;
using io::IoError;
using qel_error::IoCategory;

namespace {

// Takes the oldest entry of this thread's OpenSSL error queue, then empties the queue so that
// leftovers are not blamed for a later failure.
std::string openssl_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS library failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Accepts four-part dotted decimal; a short form such as "10.1" is not an address here.
bool is_ipv4(const std::string& h) {
  in_addr a{};
  return inet_pton(AF_INET, h.c_str(), &a) == 1;
}
// Expects the bare address: "::1" passes, "[::1]" does not.
bool is_ipv6(const std::string& h) {
  in6_addr a{};
  return inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

// Checks the form of a name without resolving it: at most 253 characters, in labels of 1 to 63. An
// empty label is noticed when a dot is met, so ".a" and "a..b" fail while "a.b." passes.
bool is_dns_name(std::string_view n) {
  if (n.empty() || n.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // The cast matters because a negative `char` is undefined for isalnum. A star is taken as the
    // very first character and nowhere else.
    bool ok =
        std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || (c == '*' && i == 0);
    // The count includes the current character: the 63rd of a label passes, the 64th fails.
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// These deleters let the functions below return early on an error without leaking OpenSSL objects.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

std::expected<std::unique_ptr<X509, X509Free>, std::string> parse_der(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return std::unexpected(openssl_text());
  return std::unique_ptr<X509, X509Free>(x);
}

// The first private key section (PKCS#1, PKCS#8 or SEC1) of a PEM text.
std::expected<std::unique_ptr<EVP_PKEY, PkeyFree>, std::string> first_private_key(
    std::string_view pem) {
  // A memory BIO reads `pem` in place without copying it, so the text must outlive the loop below.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // Each turn consumes one PEM section. With a certificate followed by an "EC PRIVATE KEY"
  // section, the first turn skips the certificate and the second returns the key.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Cleared first, so that the error peeked at below belongs to this read.
    ERR_clear_error();
    if (!PEM_read_bio(in.get(), &name, &header, &data, &len)) {
      unsigned long e = ERR_peek_last_error();
      // OpenSSL reports the end of the input as a missing start line. Here that means no section
      // was a usable key; other reasons mean damaged PEM and keep the library's text.
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::unexpected(std::string("peer identity key missing"));
      }
      return std::unexpected(openssl_text());
    }
    std::string n(name);
    std::unique_ptr<BIO, decltype(&BIO_free)> one(BIO_new(BIO_s_mem()), BIO_free);
    // An "ENCRYPTED PRIVATE KEY" section is not in this list, so it is skipped like a certificate.
    bool is_key = n == "PRIVATE KEY" || n == "RSA PRIVATE KEY" || n == "EC PRIVATE KEY";
    // The section is written out again on its own because PEM_read_bio_PrivateKey picks the key
    // format from the section name.
    if (is_key) PEM_write_bio(one.get(), name, header, data, len);
    // PEM_read_bio allocated these three for us. Freeing them here, after the last use and before
    // the `continue`, covers every path below.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!is_key) continue;
    EVP_PKEY* k = PEM_read_bio_PrivateKey(one.get(), nullptr, nullptr, nullptr);
    if (k == nullptr) return std::unexpected(openssl_text());
    return std::unique_ptr<EVP_PKEY, PkeyFree>(k);
  }
}

// ALPN callback of the server side: agrees on "h2" or ends the handshake with a fatal alert when
// the client's offer does not contain it.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned int inlen, void*) {
  // Wire form: a length byte, then the name. It is static because `*out` may point into it after
  // the callback returns.
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// Common TLS settings of both ends: TLS 1.2 and 1.3, ALPN "h2", no
// resumption, the identity chain and key.
std::expected<SslCtxPtr, std::string> build_ctx(bool server, X509_STORE* roots,
                                                const std::vector<std::string>& chain,
                                                EVP_PKEY* key) {
  SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return std::unexpected(openssl_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // IGNORE_UNEXPECTED_EOF makes a peer that closes without a close_notify look like an ordinary
  // end of data instead of a protocol error.
  SSL_CTX_set_options(ctx.get(),
                      SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // With partial writes SSL_write may take fewer bytes than offered, so callers loop on its
  // result. The moving buffer mode is needed by the pump loop, which copies unsent bytes into
  // another buffer before it offers them again. NO_AUTO_CHAIN sends the configured chain as it
  // stands, without completing it from the trust store.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // The set1 form takes its own reference, so both contexts can share one store and the caller
  // still frees its own.
  SSL_CTX_set1_cert_store(ctx.get(), roots);
  if (chain.empty())
    return std::unexpected(std::string("identity certificate file holds no certificate"));
  // Order matters: entry 0 is the end's own certificate, the rest are intermediates sent after it.
  // Both calls take a reference, so `x` may be freed at the end of each turn.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto x = parse_der(chain[i]);
    if (!x) return std::unexpected(x.error());
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), x->get())
                    : SSL_CTX_add1_chain_cert(ctx.get(), x->get());
    if (ok != 1) return std::unexpected(openssl_text());
  }
  // Done after the certificates so that the key is compared with entry 0; a mismatched pair fails
  // here rather than in the first handshake.
  if (SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return std::unexpected(openssl_text());
  if (server) {
    // VERIFY_PEER alone would merely ask the client for a certificate; the second flag fails the
    // handshake when none is sent.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // SSL_OP_NO_TICKET does not stop TLS 1.3 from sending stateful tickets; a count of zero does.
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_h2, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    static const unsigned char h2[] = {2, 'h', '2'};
    // Unlike its neighbours, this call returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx.get(), h2, sizeof h2) != 0)
      return std::unexpected(openssl_text());
  }
  return ctx;
}

IoError unavailable(std::string_view text) { return IoError::of(IoCategory::NotConnected, text); }

}  // namespace

// ---- free functions

std::expected<std::string, GrpcError> read_file(const std::string& path) {
  // Reads to the end of the file and puts `path` into each error. An interrupted read is repeated;
  // another failure discards what was read so far. An empty file gives an empty string, not an
  // error.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(GrpcError::read_tls_file(path, IoError::from_errno(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(GrpcError::read_tls_file(path, IoError::from_errno(errno)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, GrpcError> grpc_target(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) {
    // Already a gRPC target ("unix:/path", "dns:///h:p", "ipv4:...") or bare host:port.
    if (uri.starts_with("unix:") || uri.starts_with("dns:") || uri.starts_with("ipv4:") ||
        uri.starts_with("ipv6:"))
      return std::string(uri);
  } else {
    auto scheme = uri.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https")
      return std::unexpected(GrpcError::invalid_endpoint(std::string(uri)));
  }
  auto parts = authenticated::parse_endpoint(uri);
  if (!parts) return std::unexpected(GrpcError::invalid_endpoint(std::string(uri)));
  if (is_ipv4(parts->host)) return fmt::format("ipv4:{}:{}", parts->host, *parts->port);
  // The brackets go back on, since otherwise the port could not be told from the last group of the
  // address.
  if (is_ipv6(parts->host)) return fmt::format("ipv6:[{}]:{}", parts->host, *parts->port);
  return fmt::format("dns:///{}:{}", parts->host, *parts->port);
}

// ---- channels

namespace {

::grpc::ChannelArguments channel_args(const ChannelEndpoint& e) {
  ::grpc::ChannelArguments args;
  e.apply(args);
  return args;
}

// A channel of gRPC's own connector (plain or gRPC's TLS).
class NativeChannel final : public Channel {
 public:
  NativeChannel(std::shared_ptr<::grpc::Channel> ch, ChannelEndpoint e,
                std::shared_ptr<const qel::clock::Clock> clock)
      : channel_(std::move(ch)), endpoint_(std::move(e)), clock_(std::move(clock)) {}
  // The deadline is unused: gRPC connects by itself later, so there is nothing to wait for here.
  // `SecurityManager::connect` does the waiting for this kind of channel.
  std::expected<std::shared_ptr<::grpc::Channel>, GrpcError> get(
      std::chrono::steady_clock::time_point) override {
    return channel_;
  }
  void prepare(::grpc::ClientContext& c) const override { endpoint_.apply_deadline(c, *clock_); }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  // Kept after creation because the deadline of each call is taken from it.
  ChannelEndpoint endpoint_;
  std::shared_ptr<const qel::clock::Clock> clock_;
};

// gRPC over a socket dialled and authenticated by the connector; re-dials
// (one dial for all waiting callers) when the connection has died.
class DialledChannel final : public Channel {
 public:
  DialledChannel(std::shared_ptr<const AuthenticatedTransport> t, ChannelEndpoint e,
                 std::string target)
      : transport_(std::move(t)), endpoint_(std::move(e)), target_(std::move(target)) {}

  // Returns the live channel or makes a new one. The caller that finds neither a live channel nor
  // a dial in progress sets `dialing_` and dials; callers arriving meanwhile wait for its outcome.
  // The dial runs under the deadline of the caller that started it, while each waiter gives up at
  // its own.
  std::expected<std::shared_ptr<::grpc::Channel>, GrpcError> get(
      std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (channel_ && alive()) return channel_;
      if (dialing_) {
        const std::uint64_t attempt = attempts_;
        if (!cv_.wait_until(lock, deadline, [&] { return !dialing_; })) {
          return std::unexpected(GrpcError::transport(
              "connection deadline passed",
              IoError::of(IoCategory::TimedOut, "connection deadline passed")));
        }
        // A failed dial answers its waiters too, so they do not each dial a dead peer in turn.
        // After a successful one the loop goes round and tests the new channel like any other.
        if (attempts_ != attempt && !channel_ && last_error_) return std::unexpected(*last_error_);
        continue;
      }
      dialing_ = true;
      // Emptied before the dial, so that a failure leaves no channel, which is what the waiters
      // test. Callers that still hold the old channel keep it alive through their own pointer.
      channel_.reset();
      watch_ = UniqueFd();
      // `dial` can block for long and locks `mu_` itself to store its result, so holding the lock
      // across it would deadlock. `dialing_` keeps other callers from starting a second dial in
      // the meantime.
      lock.unlock();
      auto result = dial(deadline);
      lock.lock();
      // Cleared under the lock and before the notify; a waiter that woke to find it still set
      // would go back to sleep.
      dialing_ = false;
      ++attempts_;
      cv_.notify_all();
      if (!result) {
        last_error_ = result.error();
        return std::unexpected(result.error());
      }
      // An error of an earlier attempt must not answer a later waiter.
      last_error_.reset();
      return channel_;
    }
  }

  void prepare(::grpc::ClientContext& c) const override {
    endpoint_.apply_deadline(c, *transport_->clock());
  }

  std::uint64_t dials() const override {
    std::lock_guard lock(mu_);
    return dials_;
  }

 private:
  // Called with mu_ held: has the peer hung up the current connection?
  bool alive() const {
    // A poll with zero timeout reads no bytes, so it takes nothing away from gRPC. Hang-up is a
    // state of the socket itself and therefore shows on the duplicate as well.
    pollfd p{watch_.get(), POLLRDHUP, 0};
    // A failing poll says nothing about the peer, so the channel is kept.
    if (::poll(&p, 1, 0) < 0) return true;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
  }

  // Runs without `mu_` held. On success it stores the channel itself; on failure it leaves the
  // fields alone and returns the error.
  std::expected<void, GrpcError> dial(std::chrono::steady_clock::time_point deadline) {
    auto limit = deadline;
    if (endpoint_.connect_timeout) {
      auto now = transport_->clock()->steady_now();
      // The cap of 24 hours keeps a huge timeout from overflowing the time point. The earlier
      // limit wins: with 10 s left to the caller, a connect timeout of 3 s gives 3 s, one of 30 s
      // leaves 10 s.
      auto bounded = now + std::min(*endpoint_.connect_timeout,
                                    std::chrono::nanoseconds(std::chrono::hours(24)));
      limit = std::min(limit, bounded);
    }
    auto wire = transport_->connect(endpoint_.uri, limit);
    if (!wire) return std::unexpected(GrpcError::transport(wire.error().display(), wire.error()));
    UniqueFd fd = wire->release_fd();
    // Duplicated before the hand-over, because gRPC owns the released descriptor from then on and
    // may close it whenever it is done.
    UniqueFd watch(::dup(fd.get()));
    if (!watch)
      return std::unexpected(GrpcError::transport("dup failed", IoError::from_errno(errno)));
    auto ch =
        ::grpc::CreateCustomInsecureChannelFromFd(target_, fd.release(), channel_args(endpoint_));
    // From here another caller can already pick up the new channel, even before `dialing_` is
    // cleared. Channel and watch descriptor change under one lock, so `alive` never tests the
    // socket of another channel.
    std::lock_guard lock(mu_);
    channel_ = std::move(ch);
    watch_ = std::move(watch);
    ++dials_;
    return {};
  }

  std::shared_ptr<const AuthenticatedTransport> transport_;
  ChannelEndpoint endpoint_;
  std::string target_;
  // Guards the changing fields below. The three members above stay as constructed, which is why
  // `dial` may read them unlocked.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool dialing_ = false;
  // Counts finished dials, failed ones included, while `dials_` counts successes: a failure
  // followed by a success leaves 2 here and 1 there.
  std::uint64_t attempts_ = 0;
  std::uint64_t dials_ = 0;
  std::optional<GrpcError> last_error_;
  std::shared_ptr<::grpc::Channel> channel_;
  UniqueFd watch_;  // a duplicate of the channel's socket, to see it hang up
};

}  // namespace

// ---- SecurityManager

std::expected<SecurityManager, GrpcError> SecurityManager::create(
    std::optional<TlsConfig> tls, std::shared_ptr<const qel::clock::Clock> clock) {
  // Refuses a name that is empty or all whitespace. The trimmed copy serves this test alone; the
  // name is stored as given. No file is opened yet.
  if (tls && trim(tls->server_name).empty())
    return std::unexpected(GrpcError::invalid_tls_configuration(
        "server_name must not be empty when mutual TLS is enabled"));
  SecurityManager m;
  m.tls_ = std::move(tls);
  m.clock_ = std::move(clock);
  return m;
}

std::string SecurityManager::endpoint_uri(std::string_view endpoint) const {
  if (tls_ && !tls_->encryption_enabled && endpoint.starts_with("https://"))
    return "http://" + std::string(endpoint.substr(8));
  return std::string(endpoint);
}

// Gathers the PEM texts for gRPC's own TLS. An empty optional is a success and means no TLS is
// configured. Authentication-only mode is an error, because gRPC's connector cannot leave TLS
// after the handshake.
std::expected<std::optional<ClientTls>, GrpcError> SecurityManager::configure_client(
    const ChannelEndpoint&) const {
  if (!tls_) return std::optional<ClientTls>();
  if (!tls_->encryption_enabled)
    return std::unexpected(GrpcError::invalid_tls_configuration(
        "authentication-only mode requires SecurityManager::connect/connect_lazy"));
  ClientTls c;
  // Read on each call, so a replaced file takes effect with the next channel.
  auto ca = read_file(tls_->ca_certificate);
  if (!ca) return std::unexpected(ca.error());
  auto cert = read_file(tls_->identity_certificate);
  if (!cert) return std::unexpected(cert.error());
  auto key = read_file(tls_->identity_private_key);
  if (!key) return std::unexpected(key.error());
  c.root_certificates = std::move(*ca);
  c.certificate_chain = std::move(*cert);
  c.private_key = std::move(*key);
  c.server_name = tls_->server_name;
  return std::optional<ClientTls>(std::move(c));
}

std::expected<std::shared_ptr<const AuthenticatedTransport>, GrpcError>
SecurityManager::authenticated() const {
  // A null transport is a success too: the accept loop takes it to mean plain connections.
  if (!tls_) return std::shared_ptr<const AuthenticatedTransport>();
  auto bad = [](std::string text) {
    return std::unexpected(GrpcError::invalid_tls_configuration(std::move(text)));
  };
  auto roots_der = authenticated::certificates(tls_->ca_certificate);
  if (!roots_der) return bad(roots_der.error().display());
  std::unique_ptr<X509_STORE, StoreFree> roots(X509_STORE_new());
  for (const auto& der : *roots_der) {
    auto x = parse_der(der);
    if (!x) return bad(x.error());
    // The store takes its own reference; `x` is still freed here.
    if (X509_STORE_add_cert(roots.get(), x->get()) != 1) return bad(openssl_text());
  }
  // OpenSSL accepts an empty store; a verifier without roots is refused.
  if (roots_der->empty())
    return bad("client certificate verifier requires at least one trust root");
  auto chain = authenticated::certificates(tls_->identity_certificate);
  if (!chain) return bad(chain.error().display());
  auto key_text = read_file(tls_->identity_private_key);
  // The failure changes kind, from ReadTlsFile to InvalidTlsConfiguration, and the text of the I/O
  // error is preferred when there is one.
  if (!key_text)
    return bad(key_text.error().source() ? key_text.error().source()->display()
                                         : key_text.error().display());
  auto key = first_private_key(*key_text);
  if (!key) return bad(key.error());
  auto client = build_ctx(false, roots.get(), *chain, key->get());
  if (!client) return bad(client.error());
  auto server = build_ctx(true, roots.get(), *chain, key->get());
  if (!server) return bad(server.error());
  authenticated::ServerName name{tls_->server_name, false};
  if (is_ipv4(name.text) || is_ipv6(name.text)) {
    name.is_ip = true;
  } else if (!is_dns_name(name.text)) {
    return bad(fmt::format("invalid server name `{}`", name.text));
  }
  // The contexts move into the transport and hold their own references, so the roots and the key
  // of this function can be freed on return.
  return std::make_shared<const AuthenticatedTransport>(
      std::move(*client), std::move(*server), std::move(name), tls_->encryption_enabled, clock_);
}

// Opens no connection, yet certificate and key problems show up here already, because both
// branches load the files before they build the channel.
std::expected<std::shared_ptr<Channel>, GrpcError> SecurityManager::connect_lazy(
    const ChannelEndpoint& endpoint) const {
  auto target = grpc_target(endpoint.uri);
  if (tls_ && !tls_->encryption_enabled) {
    auto t = authenticated();
    if (!t) return std::unexpected(t.error());
    // The connector judges the URI when it dials (a missing port fails
    // there, before any socket); the target only names the channel.
    return std::make_shared<DialledChannel>(std::move(*t), endpoint, target.value_or(endpoint.uri));
  }
  if (!target) return std::unexpected(target.error());
  auto tls = configure_client(endpoint);
  if (!tls) return std::unexpected(tls.error());
  auto args = channel_args(endpoint);
  std::shared_ptr<::grpc::ChannelCredentials> creds;
  if (*tls) {
    ::grpc::SslCredentialsOptions o;
    o.pem_root_certs = (*tls)->root_certificates;
    o.pem_private_key = (*tls)->private_key;
    o.pem_cert_chain = (*tls)->certificate_chain;
    creds = ::grpc::SslCredentials(o);
    if (!creds) return std::unexpected(GrpcError::transport("TLS credentials refused"));
    args.SetSslTargetNameOverride((*tls)->server_name);
  } else {
    creds = ::grpc::InsecureChannelCredentials();
  }
  auto ch = ::grpc::CreateCustomChannel(*target, creds, args);
  if (!ch) return std::unexpected(GrpcError::transport("channel creation failed"));
  return std::make_shared<NativeChannel>(std::move(ch), endpoint, clock_);
}

// Like `connect_lazy`, but returns once the connection stands or the limit has passed; without a
// connect timeout that is 20 seconds.
std::expected<std::shared_ptr<Channel>, GrpcError> SecurityManager::connect(
    const ChannelEndpoint& endpoint) const {
  auto ch = connect_lazy(endpoint);
  if (!ch) return ch;
  auto limit = clock_->steady_now() + endpoint.connect_timeout.value_or(std::chrono::seconds(20));
  // In authentication-only mode this dials and completes the handshake. A native channel comes
  // back at once, still unconnected, hence the wait below.
  auto g = (*ch)->get(limit);
  if (!g) return std::unexpected(g.error());
  if (!(tls_ && !tls_->encryption_enabled)) {
    // WaitForConnected wants a wall-clock time, so the time left on the steady clock is added to
    // the wall clock: with 20 s allowed and 0.5 s used, the deadline is 19.5 s from now.
    auto sys_deadline =
        clock_->wall_now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 limit - clock_->steady_now());
    if (!(*g)->WaitForConnected(sys_deadline))
      return std::unexpected(
          GrpcError::transport("channel did not connect", unavailable("channel did not connect")));
  }
  return ch;
}

// Loads the certificates before anything is accepted, so a bad configuration is returned here. The
// result is idle until it is attached to a builder and started.
std::expected<std::unique_ptr<Incoming>, GrpcError> SecurityManager::incoming(
    TcpListener listener) const {
  auto t = authenticated();
  if (!t) return std::unexpected(t.error());  // the listener closes here
  return std::make_unique<Incoming>(std::move(listener), std::move(*t), Incoming::Options{});
}

// ---- TcpListener

std::expected<TcpListener, IoError> TcpListener::bind(const std::string& host, std::uint16_t port,
                                                      config::TcpIncoming options) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (is_ipv6(host)) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    // The result can be ignored because `is_ipv6` has just parsed the same text.
    inet_pton(AF_INET6, host.c_str(), &s->sin6_addr);
    len = sizeof *s;
    family = AF_INET6;
  } else if (is_ipv4(host)) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &s->sin_addr);
    len = sizeof *s;
  } else {
    return std::unexpected(io::invalid("listen address must be an IP address"));
  }
  // Non-blocking because a client may vanish between the accept loop's poll and its accept; a
  // blocking accept would then hang and miss the stop event.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  // Lets a restarted server bind its port again while old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return std::unexpected(IoError::from_errno(errno));
  // Clients wait in this queue while the accept loop is at its limit of pending handshakes; the
  // kernel may cap the length.
  if (::listen(fd.get(), 1024) != 0) return std::unexpected(IoError::from_errno(errno));
  return TcpListener{std::move(fd), options};
}

// Asks the socket rather than remembering the argument of `bind`, so a listener bound to port 0
// reports the port the system picked. Returns 0 when the address cannot be read.
std::uint16_t TcpListener::port() const {
  auto a = authenticated::SockAddr::local_of(fd.get());
  if (!a) return 0;
  if (a->storage.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&a->storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&a->storage)->sin_port);
}

}  // namespace qel_transport::grpc::security
