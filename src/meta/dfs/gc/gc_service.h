#pragma once
// The metadata server's half of DFS garbage collection: admission and
// release of the GC references nodes hold on inodes and file versions, and
// the collection pass that nodes drive with their periodic calls. Every
// pass runs inside a node's request; the server keeps no timer. The state
// that matters lives in the store; the service keeps only its reference
// locks, its metrics and the deleter watch.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/metrics/metrics.h"
#include "src/meta/dfs/context/context.h"
#include "src/meta/dfs/gc/deleter.h"
#include "src/meta/dfs/gc/metrics.h"

namespace qel::meta::dfs {
class DfsService;
}

namespace qel::meta::dfs::gc {

struct UpdateGcReference {
  std::string node_id;
  std::string session_id;
  std::string reference_id;
  std::optional<qel::dfs::InodeId> inode_id;
  std::optional<qel::dfs::FileVersionId> version_id;
  std::uint64_t admission_deadline_unix_ms = 0;
  bool publication = false;
};

struct CollectGarbage {
  std::string node_id;
  std::string session_id;
  std::uint64_t completed_generation = 0;
  std::vector<qel::dfs::ChunkObject> inventory;
};

struct CollectReply {
  std::uint64_t generation = 0;
  std::vector<qel::dfs::ChunkId> chunk_ids;
  bool pending_for_node = false;
  bool list_external_inventory = false;
};

inline constexpr int kGcAttempts = 64;
inline constexpr std::size_t kReleaseBatchMax = 1024;
inline constexpr std::size_t kInventoryBatchMax = 1024;
inline constexpr std::uint64_t kInitialBudget = 4096;
inline constexpr int kRemainingBatches = 15;

class AsyncLock;

class GcService {
 public:
  // Single-deleter mode when the context's durability policy is external.
  explicit GcService(std::shared_ptr<context::DfsContext> dfs);
  // Over the context of `dfs` (what the RPC adapter holds).
  explicit GcService(const std::shared_ptr<DfsService>& dfs);
  ~GcService();

  // Creates or confirms the reference (step 5 on of the admission; the
  // caller check and the request's shape are the RPC layer's).
  Task<std::monostate> update_reference(UpdateGcReference request);
  // Retires the session's references in one transaction.
  Task<std::monostate> release_references(std::string node_id, std::string session_id,
                                          std::vector<std::string> reference_ids);
  // One collection pass.
  Task<CollectReply> collect_garbage(CollectGarbage request);

  metrics::GcMetrics& metrics() { return metrics_; }
  deleter::DeleterWatch& deleter() { return deleter_; }
  bool single_deleter() const { return single_deleter_; }

  // Counts successes in qel_requests_total{component, operation, result}.
  void set_requests_total(qel_metrics::CounterFamily family) { requests_total_ = family; }
  void count_ok(std::string_view operation) const;

 private:
  Task<std::pair<CollectReply, qel::dfs::gc::GcState>> collect_attempts(
      const CollectGarbage& request, bool list_external);
  Task<bool> commit(std::vector<store::txn::TxnCondition> conditions,
                    std::vector<store::txn::TxnMutation> mutations,
                    store::txn::StoreOperation operation);

  std::shared_ptr<context::DfsContext> dfs_;
  bool single_deleter_ = false;
  metrics::GcMetrics metrics_;
  deleter::DeleterWatch deleter_;
  std::array<std::unique_ptr<AsyncLock>, 64> locks_;
  std::optional<qel_metrics::CounterFamily> requests_total_;
};

// The write generation a reference id names: the text after "write:".
std::optional<std::string_view> write_generation_of(std::string_view reference_id);
// T of a "qel1-" T "-" ... operation identity; none when it has no such form.
std::optional<std::uint64_t> operation_timestamp(std::string_view operation_id);

}  // namespace qel::meta::dfs::gc
