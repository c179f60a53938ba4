/*
 * Converts configuration values to and from text and checks the external backend settings. Enum
 * values are written through the same word tables that input is matched against. Socket addresses
 * are parsed into raw bytes plus a family flag, and the text forms are rebuilt from those. Backend
 * validation runs its checks in a fixed order and returns the first failure.
 */
#include "src/config/types.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "src/config/path_text.h"
#include "src/config/uri_text.h"

namespace qel::config {

// The enumerator's value is the index into the word table, so enumerators and words must keep the
// same order. The overloads below rely on this too.
std::string_view to_string(MetaStoreBackend v) {
  return EnumWords<MetaStoreBackend>::words[static_cast<std::size_t>(v)];
}
std::string_view to_string(DataMode v) {
  return EnumWords<DataMode>::words[static_cast<std::size_t>(v)];
}
std::string_view to_string(DfsLocalCopy v) {
  return EnumWords<DfsLocalCopy>::words[static_cast<std::size_t>(v)];
}
std::string_view to_string(DfsReplicaFailurePolicy v) {
  return EnumWords<DfsReplicaFailurePolicy>::words[static_cast<std::size_t>(v)];
}
std::string_view to_string(DfsReadCrcMode v) {
  // Handled before the lookup because the table holds only the two input words, and index 2 would
  // lie past its end.
  if (v == DfsReadCrcMode::Both) return "both";
  return EnumWords<DfsReadCrcMode>::words[static_cast<std::size_t>(v)];
}

// Storing the parts in written order gives network byte order; the other twelve bytes stay zero,
// which equality comparison relies on.
SocketAddress SocketAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                std::uint16_t port) {
  SocketAddress s;
  s.ip[0] = a;
  s.ip[1] = b;
  s.ip[2] = c;
  s.ip[3] = d;
  s.port = port;
  return s;
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view p) {
  // Five digits at most keeps the sum no higher than 99999, so it cannot overflow before the range
  // check. Leading zeros are accepted: "00080" gives 80.
  if (p.empty() || p.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The bracket must be followed by a colon. In "[::1]:7500" the bracket is at 4, so the host is
    // "::1" and the port text starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.v6 = true;
  } else {
    // Text without brackets is always read as IPv4, so "::1:7500" splits into "::1" and "7500" and
    // is then refused by inet_pton.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  // inet_pton refuses host names, short forms and leading zeros in IPv4.
  if (host.find('\0') != std::string::npos ||
      inet_pton(out.v6 ? AF_INET6 : AF_INET, host.c_str(), out.ip.data()) != 1) {
    return std::nullopt;
  }
  out.port = *port;
  return out;
}

std::string SocketAddress::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::text() const {
  if (v6) return "[" + ip_text() + "]:" + std::to_string(port);
  return ip_text() + ":" + std::to_string(port);
}

bool SocketAddress::is_unspecified() const {
  // Only the bytes the address family uses are examined; the port plays no part.
  const std::size_t n = v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (ip[i] != 0) return false;
  }
  return true;
}

namespace {

// 1 to 128 bytes of ASCII letters, digits, ".", "_" or "-", not "." or "..".
bool safe_segment(std::string_view s) {
  if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// Lets the scheme match in any letter case, as in "HTTPS", since the URI parser keeps it as
// written.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

qel_error::Status DfsExternalBackendConfig::validate() const {
  if (!safe_segment(store_id) || !safe_segment(generation) || !safe_segment(bucket) ||
      !safe_segment(region)) {
    return invalid("external backend identity fields require safe non-empty path segments");
  }
  const auto uri = uri_text::parse(endpoint);
  if (!uri) return invalid("external backend endpoint requires an http(s) URI");
  const bool https = iequals(uri->scheme, "https");
  const bool http = iequals(uri->scheme, "http");
  const bool origin = (https || http) && uri->has_authority && !uri->has_userinfo &&
                      !uri->has_query && !uri->has_fragment &&
                      (uri->path.empty() || uri->path == "/");
  if (!origin || (http && !allow_http)) {
    return invalid(
        "external backend requires an explicit HTTPS origin, or allow_http=true for an isolated "
        "test endpoint");
  }
  if (credentials_file && !path_text::is_absolute(*credentials_file)) {
    return invalid("external backend credentials_file must be absolute");
  }
  if (cache) {
    // Pending bytes are bounded by the capacity, so they inherit its 1 TiB limit. With a capacity
    // of 100, pending may be 1 to 100.
    const bool ok = path_text::is_absolute(cache->directory) && cache->capacity_bytes >= 1 &&
                    cache->capacity_bytes <= 1099511627776ULL && cache->pending_bytes >= 1 &&
                    cache->pending_bytes <= cache->capacity_bytes;
    if (!ok) {
      return invalid(
          "external cache requires an absolute directory, capacity up to 1 TiB and non-zero "
          "pending bytes no greater than capacity");
    }
  }
  return {};
}

}  // namespace qel::config
