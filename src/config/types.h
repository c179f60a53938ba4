#pragma once
// Value types shared by the command line, the TOML file and the resolved
// configuration: the role, the five word-valued settings, socket addresses
// and the nested file tables.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace qel::config {

// The program a configuration is resolved for.
enum class Role { Node, Meta };

enum class MetaStoreBackend { LocalFile, Memory, Redis, Etcd };
enum class DataMode { Grpc, Rdma, Auto };
enum class DfsLocalCopy { Required, Preferred, None };
enum class DfsReplicaFailurePolicy { Degrade, Strict };
// `Both` is never accepted as input; it arises only as the computed default.
enum class DfsReadCrcMode { Receiver, Off, Both };

// Words accepted on input for each word-valued type, in declaration order.
template <typename E>
struct EnumWords;
template <>
struct EnumWords<MetaStoreBackend> {
  static constexpr std::array<std::string_view, 4> words{"local-file", "memory", "redis", "etcd"};
};
template <>
struct EnumWords<DataMode> {
  static constexpr std::array<std::string_view, 3> words{"grpc", "rdma", "auto"};
};
template <>
struct EnumWords<DfsLocalCopy> {
  static constexpr std::array<std::string_view, 3> words{"required", "preferred", "none"};
};
template <>
struct EnumWords<DfsReplicaFailurePolicy> {
  static constexpr std::array<std::string_view, 2> words{"degrade", "strict"};
};
template <>
struct EnumWords<DfsReadCrcMode> {
  static constexpr std::array<std::string_view, 2> words{"receiver", "off"};
};

// The written form of a value ("local-file", "both", ...).
std::string_view to_string(MetaStoreBackend v);
std::string_view to_string(DataMode v);
std::string_view to_string(DfsLocalCopy v);
std::string_view to_string(DfsReplicaFailurePolicy v);
std::string_view to_string(DfsReadCrcMode v);

// Exact, case-sensitive match against the accepted words.
template <typename E>
std::optional<E> parse_word(std::string_view text) {
  const auto& words = EnumWords<E>::words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A numeric IP address with a port.
struct SocketAddress {
  bool v6 = false;
  // Network byte order; IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  static SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                          std::uint16_t port);
  // "a.b.c.d:port" or "[v6]:port"; host names are refused.
  static std::optional<SocketAddress> parse(std::string_view text);

  // The address without port or brackets.
  std::string ip_text() const;
  // "127.0.0.1:7500" or "[::1]:7500".
  std::string text() const;
  bool is_unspecified() const;

  bool operator==(const SocketAddress&) const = default;
};

struct DfsPeerCacheConfig {
  std::string directory;
  std::uint64_t capacity_bytes = 0;
  bool operator==(const DfsPeerCacheConfig&) const = default;
};

struct DfsExternalCacheConfig {
  std::string directory;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t pending_bytes = 0;
  bool cache_large_write = false;
  bool operator==(const DfsExternalCacheConfig&) const = default;
};

struct DfsExternalBackendConfig {
  std::string store_id;
  std::string generation;
  std::string endpoint;
  std::string bucket;
  std::string region;
  bool allow_http = false;
  bool unsigned_payload = false;
  std::optional<std::string> credentials_file;
  std::optional<DfsExternalCacheConfig> cache;

  // Identity segments, origin endpoint, credentials path and cache bounds.
  qel_error::Status validate() const;

  bool operator==(const DfsExternalBackendConfig&) const = default;
};

struct WorkspaceBindConfig {
  std::string workspace;
  bool operator==(const WorkspaceBindConfig&) const = default;
};

namespace outlet {

// The resolved outlet mirror; present only when the outlet is on.
struct OutletConfig {
  std::string public_root;
  std::string import_root;
  std::uint64_t mirror_interval_ms = 250;
  std::string users_root;
  std::string mount_options;
  std::string nfs_addr;
  bool operator==(const OutletConfig&) const = default;
};

}  // namespace outlet

// CONFIG_INVALID with a fixed message.
inline std::unexpected<qel_error::Error> invalid(std::string message) {
  return qel_error::fail(qel_error::code::CONFIG_INVALID, std::move(message));
}

}  // namespace qel::config
