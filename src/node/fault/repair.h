#pragma once
// The repair worker: one step at a time it reports a copy this node's store
// quarantined, or claims a replication task, copies the verified local
// source along the claimed chain and reports the outcome. The one request
// waiting for an answer is kept and resent with the same identity until the
// metadata server answers or refuses it for good.
//
// Steps block (metadata calls, file I/O, peer writes) and run on the
// blocking pool, one at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/placement.h"
#include "src/dfs/request.h"
#include "src/node/replication/plan.h"

namespace qel::node::fault::repair {

template <class T>
using Result = qel_error::Result<T>;
using Status = qel_error::Status;

// The repair port to the metadata server. Blocking; any thread.
class ReplicationTaskAuthority {
 public:
  virtual ~ReplicationTaskAuthority() = default;
  [[nodiscard]] virtual Status report_corrupt_chunk(qel::dfs::ReportChunkCorruption report) = 0;
  // None when the server has no task for this worker.
  [[nodiscard]] virtual Result<std::optional<qel::dfs::ReplicationClaim>> claim(
      qel::dfs::ClaimReplicationTask request) = 0;
  [[nodiscard]] virtual Result<qel::dfs::ReplicationTask> report(
      qel::dfs::ReportReplicationTask report) = 0;
};

struct Idle {};
struct Reported {
  qel::dfs::ReplicationTask task;
};
using StepOutcome = std::variant<Idle, Reported>;

// A failed copy and whether the source proved unusable.
struct ReplicateFailure {
  qel_error::Error error;
  bool source_invalid = false;
};

class ReplicationWorker {
 public:
  ReplicationWorker(std::string node_id, std::uint64_t node_epoch, std::string session_id,
                    std::shared_ptr<qel::node::chunk::LocalChunkStore> store,
                    std::shared_ptr<ReplicationTaskAuthority> authority,
                    std::shared_ptr<qel::node::replication::ReplicaChain> chain,
                    std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  Result<StepOutcome> run_once();
  std::expected<std::vector<qel::dfs::ReplicaAck>, ReplicateFailure> replicate(
      const qel::dfs::ReplicationClaim& claim);
  // The next identity of `kind` ("claim", "corrupt", "report").
  std::string operation_id(std::string_view kind = "report");

 private:
  using Pending = std::variant<qel::dfs::ClaimReplicationTask, qel::dfs::ReportChunkCorruption,
                               qel::dfs::ReportReplicationTask>;
  Result<StepOutcome> send_corruption();
  Result<StepOutcome> send_claim();
  Result<StepOutcome> send_report();

  std::string node_id_;
  std::uint64_t node_epoch_ = 0;
  std::string session_id_;
  std::shared_ptr<qel::node::chunk::LocalChunkStore> store_;
  std::shared_ptr<ReplicationTaskAuthority> authority_;
  std::shared_ptr<qel::node::replication::ReplicaChain> chain_;
  std::shared_ptr<const qel::clock::Clock> clock_;

  std::mutex state_mu_;  // held for a whole step
  std::optional<Pending> pending_;
  std::mutex reported_mu_;
  std::set<std::pair<std::string, std::uint64_t>> reported_;
  std::atomic<std::uint64_t> counter_{1};
};

}  // namespace qel::node::fault::repair
