#pragma once
// A throw-away PKI for transport tests and benchmarks: a CA, node
// certificates signed by it (with the cluster's server name and 127.0.0.1
// and ::1 as alternative names) and a certificate of an unrelated CA.

#include <string>

namespace qel_testing {

struct PkiFiles {
  std::string ca_cert;     // PEM CA certificate
  std::string node_cert;   // PEM node chain (leaf only)
  std::string node_key;    // PEM PKCS#8 key
  std::string other_cert;  // node certificate issued by another CA
  std::string other_key;
  std::string other_ca_cert;
  std::string dir;
};

// Writes the files into a new temporary directory; server name "node.qel.test".
PkiFiles make_test_pki();
inline constexpr const char* kTestServerName = "node.qel.test";

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

}  // namespace qel_testing
