/*
 * Runs a gRPC server inside the test process and connects a channel to it, with both ends
 * presenting the same node certificate and trusting the same CA. The PKI files are made once at
 * construction and read back from disk when the server starts. Stopping drops channel and server,
 * and the destructor does the same, so an explicit stop is optional.
 */
#include "lib/testing/tls_loopback.h"

#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>

#include "lib/clock/clock.h"

namespace qel_testing {

std::string der_of_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A null pointer makes i2d_X509 allocate the buffer, which is why OPENSSL_free releases it after
  // the copy.
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

TlsLoopback::TlsLoopback() : pki_(make_test_pki()) {}

TlsLoopback::~TlsLoopback() { stop(); }

std::string TlsLoopback::node_der() const { return der_of_pem(read_text(pki_.node_cert)); }

bool TlsLoopback::start(const std::function<void(grpc::ServerBuilder&)>& register_services) {
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = read_text(pki_.ca_cert);
  tls.pem_key_cert_pairs.push_back({read_text(pki_.node_key), read_text(pki_.node_cert)});
  grpc::ServerBuilder builder;
  // Port 0 in the address lets the system pick a free port. gRPC fills in `port` during
  // BuildAndStart, so it is read only after that call.
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  register_services(builder);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr) return false;
  grpc::SslCredentialsOptions client_tls;
  client_tls.pem_root_certs = tls.pem_root_certs;
  client_tls.pem_private_key = read_text(pki_.node_key);
  client_tls.pem_cert_chain = read_text(pki_.node_cert);
  grpc::ChannelArguments args;
  // The channel dials an IP address; the override makes TLS check the certificate against the DNS
  // name instead.
  args.SetSslTargetNameOverride(kTestServerName);
  channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::SslCredentials(client_tls), args);
  return true;
}

void TlsLoopback::stop() {
  channel_.reset();
  // The deadline is a point in time, not a duration. `server_` is null before a successful start
  // and after an earlier stop, and then there is nothing to shut down.
  if (server_) server_->Shutdown(qel::clock::system_clock()->wall_now() + std::chrono::seconds(2));
  server_.reset();
}

}  // namespace qel_testing
