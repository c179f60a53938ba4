#pragma once
// Settings of the container-image connectors (the `connectors` table):
// plain values, checked by the connector when it is built.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qel::config {

// One registry source of the Nydus connector.
struct RegistryConfig {
  std::string registry;
  bool allow_insecure_http = false;
  std::string repository;
  std::optional<std::string> username;
  std::optional<std::string> password_file;
  std::optional<std::string> bearer_token_file;
  std::optional<std::string> auth_realm;

  static constexpr std::array<std::string_view, 7> kKeys{
      "registry",      "allow_insecure_http", "repository", "username",
      "password_file", "bearer_token_file",   "auth_realm"};

  bool operator==(const RegistryConfig&) const = default;
};

struct NydusConfig {
  bool enabled = false;
  std::string root_name = ".qel-nydus";
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t timeout_ms = 30000;
  std::uint64_t max_requests = 16;
  std::optional<std::string> http_token_file;
  // Registry sources by name, ordered by name.
  std::map<std::string, RegistryConfig> sources;

  static constexpr std::array<std::string_view, 8> kKeys{
      "enabled",      "root_name",       "uid",    "gid", "timeout_ms",
      "max_requests", "http_token_file", "sources"};

  bool operator==(const NydusConfig&) const = default;
};

struct ConnectorsConfig {
  NydusConfig nydus;

  static constexpr std::array<std::string_view, 1> kKeys{"nydus"};

  bool operator==(const ConnectorsConfig&) const = default;
};

}  // namespace qel::config
