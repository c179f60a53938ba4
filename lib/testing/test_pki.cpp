/*
 * Builds two unrelated certificate hierarchies in memory with OpenSSL and writes them as PEM files
 * into a fresh directory under /tmp. Each hierarchy is a self-signed CA and one leaf signed with
 * that CA's key, so a peer that trusts the first CA accepts one leaf and rejects the other. A CA
 * must exist before its leaf, which takes the issuer name and the signature from it. The
 * certificates and keys pass through memory BIOs to become text, and the caller receives paths,
 * not PEM.
 */
#include "lib/testing/test_pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qel_testing {
namespace {

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

// The context carries the issuer and subject certificates but no configuration database, so
// `value` must be complete in itself and cannot refer to a configuration section.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("extension");
  // Position -1 appends. The certificate keeps its own copy, so the local extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` gives a self-signed certificate: its own subject becomes the issuer name and its
// own key signs. Pass `issuer` and `issuer_key` together, or the issuer name and the signature
// would belong to different parties. The caller frees the result.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                long serial) {
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Offsets are seconds from now. Starting an hour back tolerates a verifier whose clock lags a
  // little; the end is 3600 * 24 * 30 = 2592000 seconds ahead, 30 days.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_set_pubkey(x, key);
  // This points into the certificate, so adding an entry edits the subject in place.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  if (ca) {
    add_ext(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, iss, NID_key_usage, "critical,digitalSignature");
    // Both usages are listed so that one leaf can serve at either end of a mutual TLS connection.
    add_ext(x, iss, NID_ext_key_usage, "serverAuth,clientAuth");
    add_ext(x, iss, NID_subject_alt_name, "DNS:node.qel.test,IP:127.0.0.1,IP:::1");
  }
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

std::string pem_cert(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string pem_key(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so it loads without a passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

PkiFiles make_test_pki() {
  // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/qel-pki-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) throw std::runtime_error("mkdtemp");
  PkiFiles f;
  f.dir = dir;
  EVP_PKEY* ca_key = new_key();
  X509* ca = make_cert(ca_key, "qel test CA", nullptr, nullptr, true, 1);
  EVP_PKEY* node_key = new_key();
  X509* node = make_cert(node_key, "node-1", ca, ca_key, false, 2);
  EVP_PKEY* other_ca_key = new_key();
  X509* other_ca = make_cert(other_ca_key, "other CA", nullptr, nullptr, true, 3);
  EVP_PKEY* other_key = new_key();
  X509* other = make_cert(other_key, "intruder", other_ca, other_ca_key, false, 4);

  f.ca_cert = f.dir + "/ca.pem";
  f.node_cert = f.dir + "/node.pem";
  f.node_key = f.dir + "/node.key";
  f.other_cert = f.dir + "/other.pem";
  f.other_key = f.dir + "/other.key";
  f.other_ca_cert = f.dir + "/other-ca.pem";
  write_text(f.ca_cert, pem_cert(ca));
  write_text(f.node_cert, pem_cert(node));
  write_text(f.node_key, pem_key(node_key));
  write_text(f.other_cert, pem_cert(other));
  write_text(f.other_key, pem_key(other_key));
  write_text(f.other_ca_cert, pem_cert(other_ca));
  for (X509* x : {ca, node, other_ca, other}) X509_free(x);
  for (EVP_PKEY* k : {ca_key, node_key, other_ca_key, other_key}) EVP_PKEY_free(k);
  return f;
}

}  // namespace qel_testing
