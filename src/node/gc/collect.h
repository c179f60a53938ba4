#pragma once
// The node's part in garbage collection: one pass flushes the queued GC
// reference releases, reports what this node stores (its local inventory, or
// pages of the external store's listing) and, when a newer generation is
// pending for this node, deletes the collected copies, evicts them from the
// read caches and reports the generation completed. Chunk copies leave the
// node for garbage collection only through here.
//
// Passes are blocking (metadata calls, file I/O) and exclusive: a worker
// lock lets one pass run at a time from any caller.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/node/gc/references.h"

namespace qel::node::chunk {
class LocalChunkStore;
}

namespace qel::node::gc {

// The external object store, as the collector needs it.
class ExternalObjects {
 public:
  virtual ~ExternalObjects() = default;
  [[nodiscard]] virtual Status delete_objects(const std::vector<qel::dfs::ChunkId>& chunk_ids) = 0;
  struct Page {
    std::vector<qel::dfs::ChunkObject> objects;
    std::optional<std::string> continuation;  // none when the listing is exhausted
  };
  [[nodiscard]] virtual Result<Page> list_objects(const std::optional<std::string>& continuation,
                                                  std::size_t max_count) = 0;
};

struct LocalTarget {
  std::shared_ptr<qel::node::chunk::LocalChunkStore> store;
};
struct ExternalTarget {
  std::shared_ptr<ExternalObjects> objects;
  std::uint32_t pages_per_pass = 1;  // 1..=100
};

// Removes collected chunks from the read engine's caches.
using EvictCollected = std::function<Status(const std::vector<std::string>& chunk_ids)>;

class Collector {
 public:
  Collector(std::string node_id, std::shared_ptr<GcReferences> references, EvictCollected evict,
            LocalTarget target);
  Collector(std::string node_id, std::shared_ptr<GcReferences> references, EvictCollected evict,
            ExternalTarget target);

  // One full pass: the number of chunks collected.
  Result<std::uint64_t> collect_once();
  // A pass that only flushes the release queue: 0.
  Result<std::uint64_t> flush_references();

  GcReferences& references() { return *references_; }

 private:
  Result<std::uint64_t> collect_local();
  Result<std::uint64_t> collect_external();
  bool pending_here(const qel::dfs::gc::GcState& state) const;

  std::string node_id_;
  std::shared_ptr<GcReferences> references_;
  EvictCollected evict_;
  std::optional<LocalTarget> local_;
  std::optional<ExternalTarget> external_;

  std::mutex worker_mu_;
  std::mutex progress_mu_;
  std::optional<std::string> continuation_;
  std::uint64_t completed_generation_ = 0;
  bool listing_ = false;
};

}  // namespace qel::node::gc
