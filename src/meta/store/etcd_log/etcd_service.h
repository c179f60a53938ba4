#pragma once
// The key-value service of the metadata log on an etcd v3 cluster: fenced
// writes are single transactions whose compares test the writer term. The
// gRPC clients live behind `Clients`, so this header carries no gRPC.
// Include only from this module and its tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/kv_log/service.h"

namespace qel::meta::store::etcd_log {

using kv_log::Bytes;
using kv_log::Call;

// Largest reply the KV client accepts.
inline constexpr std::uint64_t kReplyMaxBytes = 134217728;
// Requests of the log are at most the configured size less this margin.
inline constexpr std::uint64_t kRequestMargin = 65536;
inline constexpr std::uint64_t kChunkMaxBytes = 1048576;
// Keys per page of a frame read.
inline constexpr std::int64_t kFramePage = 32;

struct Clients;

class EtcdService {
 public:
  static constexpr std::string_view kName = "etcd";

  // Builds the clients over one balanced channel; sends nothing.
  static qel_error::Result<std::shared_ptr<EtcdService>> connect(
      const std::vector<std::string>& endpoints, std::string prefix, std::uint64_t max_request);

  std::uint64_t chunk_bytes() const;
  std::uint64_t append_budget() const;

  QEL_KV_LOG_SERVICE_CALLS;

  // The backend quota of the answering member in bytes; none when it
  // reports a negative quota, 2 GiB when it reports 0 or none at all.
  Call<std::optional<std::uint64_t>> quota_bytes();

  // Requests sent so far (tests count the pages of a frame read).
  std::uint64_t requests() const;

  std::string key(std::string_view name) const;

 private:
  EtcdService(std::shared_ptr<Clients> clients, std::string prefix, std::uint64_t max_request)
      : clients_(std::move(clients)), prefix_(std::move(prefix)), max_request_(max_request) {}

  Call<std::optional<std::pair<Bytes, std::int64_t>>> get(std::string key);
  Call<void> delete_range(std::string from, std::string to);
  Call<std::vector<std::string>> list(std::string start);

  std::shared_ptr<Clients> clients_;
  std::string prefix_;
  std::uint64_t max_request_;
};

// Unsigned decimal of a stored term: digits with one optional leading "+".
qel_error::Result<std::uint64_t> decimal(std::span<const std::uint8_t> bytes);
// The first byte string after every string that begins with `bytes`;
// "\0" (no upper bound) when there is none.
std::string prefix_end(std::string_view bytes);
// The quota a member reports: none when negative, 2 GiB for 0.
inline constexpr std::uint64_t kDefaultQuotaBytes = 2147483648;
std::optional<std::uint64_t> quota_of(std::int64_t reported);

}  // namespace qel::meta::store::etcd_log
