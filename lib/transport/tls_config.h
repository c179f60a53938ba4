#pragma once

// Transport security settings: a plain copyable value built by the
// configuration only when the CA, identity certificate, identity key and
// server name are all configured.

#include <string>

namespace qel_transport::grpc::security {

struct TlsConfig {
  // PEM file with the trusted CA certificates.
  std::string ca_certificate;
  // PEM file with this process's certificate chain, own certificate first;
  // the chain serves both as server and as client certificate.
  std::string identity_certificate;
  // PEM file with the private key of that certificate.
  std::string identity_private_key;
  // The one name every client verifies server certificates against.
  std::string server_name;
  // true: encrypted mode; false: authentication-only mode.
  bool encryption_enabled = true;

  friend bool operator==(const TlsConfig&, const TlsConfig&) = default;
};

}  // namespace qel_transport::grpc::security
