/*
 * Checks that the TLS settings form a complete set, reads certificate files into DER bytes and
 * packs the settings for the transport layer. The four identity fields are treated as one group:
 * validation refuses a partial group, and the transport settings are produced only when the whole
 * group is present. Certificate reading loads the entire file first, then decodes the first PEM
 * block or hands back the bytes unchanged.
 */
#include "src/config/tls.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/text/utf8.h"
#include "src/config/config.h"
#include "src/config/path_text.h"

namespace qel::config {

namespace tls {

qel_error::Status validate(const Config& c) {
  const int count =
      int(c.tls_ca_certificate.has_value()) + int(c.tls_identity_certificate.has_value()) +
      int(c.tls_identity_private_key.has_value()) + int(c.tls_server_name.has_value());
  // Identity fields without encryption are accepted: with all four set and the flag off, count is
  // 4 and both checks pass.
  if (c.tls_encryption_enabled && count == 0) {
    return invalid("tls_encryption_enabled requires all four tls_* identity fields");
  }
  if (count > 0 && count < 4) return invalid("all four tls_* fields are required together");
  for (const auto& [node, path] : c.trusted_node_certs) {
    if (!path_text::is_absolute(path)) return invalid("trusted_node_certs paths must be absolute");
  }
  return {};
}

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Whitespace is dropped up front so that wrapped lines decode as one run. Padding is optional, and
// after the first '=' only further '=' may follow.
qel_error::Result<std::vector<std::uint8_t>> decode_pem_body(std::string_view body) {
  std::string clean;
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') clean.push_back(c);
  }
  if (clean.empty()) return invalid("PEM certificate has empty base64 body");
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int nbits = 0;
  bool padding = false;
  for (char c : clean) {
    if (padding) {
      if (c == '=') continue;
      if (base64_value(c) >= 0) return invalid("PEM certificate has data after base64 padding");
      return invalid("PEM certificate contains invalid base64");
    }
    if (c == '=') {
      padding = true;
      continue;
    }
    const int v = base64_value(c);
    if (v < 0) return invalid("PEM certificate contains invalid base64");
    // Six bits enter per character and a byte leaves once eight are waiting. For "aGVs", nbits
    // ends each round at 6, 4, 2 and 0, giving three bytes. Spent high bits stay in the
    // accumulator, so the mask is needed.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> nbits) & 0xff));
    }
  }
  // A non-empty body can still decode to nothing: "a" supplies six bits, too few for a byte.
  if (out.empty()) return invalid("PEM certificate has empty base64 body");
  return out;
}

}  // namespace

qel_error::Result<std::vector<std::uint8_t>> read_certificate_der(const std::string& path) {
  auto read_failure = [&](int err) {
    return invalid(fmt::format("failed to read trusted node cert {}: {}", path,
                               qel_error::Error::from_errno(err).message()));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_failure(errno);
  std::string bytes;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return read_failure(err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const std::size_t begin = bytes.find(kBegin);
  // Bytes that are not valid UTF-8 are returned raw even if the BEGIN marker occurs in them.
  if (qel::text::valid_utf8(bytes) && begin != std::string::npos) {
    const std::size_t body = begin + kBegin.size();
    const std::size_t end = bytes.find(kEnd, body);
    if (end == std::string::npos) return invalid("PEM certificate is missing END CERTIFICATE");
    return decode_pem_body(std::string_view(bytes).substr(body, end - body));
  }
  if (bytes.empty()) return invalid(fmt::format("trusted node cert {} is empty", path));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace tls

std::optional<qel_transport::grpc::security::TlsConfig> Config::tls_config() const {
  // Tests presence only; the encryption flag is copied along and may be false in the result.
  if (!tls_ca_certificate || !tls_identity_certificate || !tls_identity_private_key ||
      !tls_server_name) {
    return std::nullopt;
  }
  qel_transport::grpc::security::TlsConfig t;
  t.ca_certificate = *tls_ca_certificate;
  t.identity_certificate = *tls_identity_certificate;
  t.identity_private_key = *tls_identity_private_key;
  t.server_name = *tls_server_name;
  t.encryption_enabled = tls_encryption_enabled;
  return t;
}

}  // namespace qel::config
