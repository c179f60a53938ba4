#pragma once
// Authorisation of a peer's ReadRanges batch: every operation's read grant
// must be confirmed by the metadata server for this very peer, chunk copy
// and range. `CachedDfsReadAuthorizer` asks the server (through the DFS
// metadata client's ValidateReadGrants) only for what it has not confirmed
// within the last 5 s; `DenyDfsReadAuthorizer` stands in on a node without
// the DFS stack.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/grant_records.h"
#include "src/node/metrics/read_work_metrics.h"
#include "src/node/rpc/data/dfs_chunks.h"

namespace qel::node::rpc::data {

// One range the metadata server allows.
struct AllowedRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const AllowedRange&) const = default;
};

// The server's answer for one validation.
struct DfsAuthorizedRead {
  qel::dfs::DfsReadValidation validation;
  std::vector<AllowedRange> allowed_ranges;
  std::uint64_t expires_at_unix_ms = 0;
};

// The metadata server's grant check. Thread-safe; `validate` blocks on the
// server (a blocking-pool thread).
class DfsReadGrantValidator {
 public:
  virtual ~DfsReadGrantValidator() = default;
  virtual std::optional<qel::node::metrics::ReadWorkMetrics> authorization_metrics() const = 0;
  // One answer per validation, in order.
  [[nodiscard]] virtual qel_error::Result<std::vector<DfsAuthorizedRead>> validate(
      const std::string& receiver_node_id, const std::string& peer_node_id,
      const std::vector<qel::dfs::DfsReadValidation>& validations,
      std::uint64_t receiver_node_epoch) = 0;
};

class DfsReadAuthorizer {
 public:
  virtual ~DfsReadAuthorizer() = default;
  // Success when every operation is covered by a capability the metadata
  // server confirmed for `peer`. Blocks (a blocking-pool thread); any
  // number of calls at once.
  [[nodiscard]] virtual qel_error::Status authorize(const std::string& peer,
                                                    const DfsReadRangesRequest& request) = 0;
};

class DenyDfsReadAuthorizer final : public DfsReadAuthorizer {
 public:
  [[nodiscard]] qel_error::Status authorize(const std::string& peer,
                                            const DfsReadRangesRequest& request) override;
};

// The cache key of a validation: compact JSON [grant, chunk id, copy id].
[[nodiscard]] qel_error::Result<std::string> read_authority_key(
    const qel::dfs::DfsReadValidation& validation);

class CachedDfsReadAuthorizer final : public DfsReadAuthorizer {
 public:
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::uint64_t kMaxEntryLifeMs = 5000;

  CachedDfsReadAuthorizer(
      std::string node_id, std::shared_ptr<DfsReadGrantValidator> validator,
      std::uint64_t node_epoch,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  [[nodiscard]] qel_error::Status authorize(const std::string& peer,
                                            const DfsReadRangesRequest& request) override;
  std::size_t cached_entries() const;

 private:
  struct Entry {
    DfsAuthorizedRead read;
    std::chrono::steady_clock::time_point deadline;
  };

  const std::string node_id_;
  const std::shared_ptr<DfsReadGrantValidator> validator_;
  const std::uint64_t node_epoch_;
  const std::shared_ptr<const qel::clock::Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> cache_;  // under mu_
};

}  // namespace qel::node::rpc::data
