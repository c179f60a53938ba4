// The whole-object fanout over the node's peer cache: the fanout's
// reservations come from the cache's outboard budget, its children hold
// the object fetcher's foreground permits and read through the peer cache
// source, so the ops of one object meet in the cache's fill flight.
#pragma once

#include <memory>

#include "src/node/read/engine/fanout.h"
#include "src/node/read/engine/peer_cache.h"
#include "src/node/read/object_fetch/object_fetch.h"

namespace qel::node::read::object_fetch {

class PeerCacheFanout final : public engine::fanout::FanoutServices {
 public:
  PeerCacheFanout(std::shared_ptr<engine::peer_cache::DiskPeerCache> cache,
                  std::shared_ptr<ObjectFetcher> fetcher,
                  std::shared_ptr<activity::ReadWorkSink> metrics)
      : cache_(std::move(cache)), fetcher_(std::move(fetcher)), metrics_(std::move(metrics)) {}

  std::shared_ptr<void> try_reserve_outboard(std::uint64_t bytes) override;
  bool peer_cache_source_eligible(const engine::DfsReadEngine& engine,
                                  const engine::ReadBatch& batch,
                                  const qel::dfs::ChunkObject& object,
                                  const engine::SourceCandidate& candidate) const override;
  // Waits for a fetch slot on the fetcher's runtime; the calling thread
  // must not drive that runtime (a blocking step may).
  Result<std::shared_ptr<void>> reserve_foreground(const engine::DfsReadEngine& engine,
                                                   std::uint64_t charge,
                                                   std::optional<Instant> admission_deadline,
                                                   const engine::ReadAuthoritySnapshot& snapshot,
                                                   const std::vector<engine::ChunkSources>& sources,
                                                   const engine::ReadBatch& batch) override;
  // Runs the work as a blocking step of a foreground fetch task, under the
  // caller's read scope (or one of 30 s).
  std::future<engine::fanout::ChildResult> spawn_foreground(
      std::shared_ptr<void> permit, std::function<engine::fanout::ChildResult()> work) override;
  Result<engine::SourceOutcome> peer_cache_read(const engine::DfsReadEngine& engine,
                                                const engine::ReadBatch& batch,
                                                const std::vector<engine::ChunkSources>& sources,
                                                std::span<std::uint8_t> out, bool native,
                                                bool fanout_child) override;
  void fetch_event(std::string_view label) override;

  const std::shared_ptr<ObjectFetcher>& fetcher() const { return fetcher_; }

 private:
  std::shared_ptr<engine::peer_cache::DiskPeerCache> cache_;
  std::shared_ptr<ObjectFetcher> fetcher_;
  std::shared_ptr<activity::ReadWorkSink> metrics_;
};

}  // namespace qel::node::read::object_fetch
