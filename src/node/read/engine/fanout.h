// Whole-object fanout: a native batch over several small immutable objects
// read op by op through the peer cache, each op in its own fetch task, so
// the ops of one object share one whole-object fetch. Nothing is published
// before every op is read and the authority, the source cache generation
// and the grants are checked again; any op that cannot be served this way
// makes the whole fanout decline.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "src/node/read/engine/engine.h"

namespace qel::node::read::engine::fanout {

using ChildResult = Result<std::optional<std::vector<std::uint8_t>>>;

// What the fanout needs of the peer cache, its outboard budget and the
// object fetcher. Every operation is safe to call from several threads.
class FanoutServices {
 public:
  virtual ~FanoutServices() = default;
  // A lease on the node-wide outboard budget, returned when dropped; none
  // when the budget refuses (never waits).
  virtual std::shared_ptr<void> try_reserve_outboard(std::uint64_t bytes) = 0;
  virtual bool peer_cache_source_eligible(const DfsReadEngine& engine, const ReadBatch& batch,
                                          const qel::dfs::ChunkObject& object,
                                          const SourceCandidate& candidate) const = 0;
  // A fetch permit of `charge` bytes; none when the outboard budget refuses
  // it; an error when the authority, a grant or the admission deadline
  // gives out while waiting for a fetch slot.
  virtual Result<std::shared_ptr<void>> reserve_foreground(
      const DfsReadEngine& engine, std::uint64_t charge, std::optional<Instant> admission_deadline,
      const ReadAuthoritySnapshot& snapshot, const std::vector<ChunkSources>& sources,
      const ReadBatch& batch) = 0;
  // Runs `work` in its own task holding `permit` until the work ends.
  virtual std::future<ChildResult> spawn_foreground(std::shared_ptr<void> permit,
                                                    std::function<ChildResult()> work) = 0;
  // The peer cache source read of a one-op batch into `out`.
  virtual Result<SourceOutcome> peer_cache_read(const DfsReadEngine& engine, const ReadBatch& batch,
                                                const std::vector<ChunkSources>& sources,
                                                std::span<std::uint8_t> out, bool native,
                                                bool fanout_child) = 0;
  // Counts a fetch event ("skip_budget", "joined").
  virtual void fetch_event(std::string_view) {}
};

[[nodiscard]] bool fanout_applies(const DfsReadEngine& engine, const FanoutServices& services,
                                  const ReadBatch& batch, const std::vector<ChunkSources>& sources);

// The earliest of the matching grants' expiries, the snapshot's validity and
// the read deadline; none when none exists.
[[nodiscard]] std::optional<Instant> fanout_deadline(const DfsReadEngine& engine,
                                                     const ReadBatch& batch,
                                                     const std::vector<ChunkSources>& sources,
                                                     const ReadAuthoritySnapshot& snapshot,
                                                     std::optional<Instant> read_deadline);

// The bytes an op's fetch permit reserves.
[[nodiscard]] std::uint64_t fanout_charge(const DfsReadEngine& engine, const ReadBatch& batch,
                                          const ChunkReadOp& op, const ChunkSources& entry);

[[nodiscard]] Status publish_fanout(const DfsReadEngine& engine, const ReadBatch& batch,
                                    const std::vector<ChunkSources>& sources,
                                    const ReadAuthoritySnapshot& snapshot,
                                    std::optional<std::uint64_t> generation,
                                    const std::vector<std::vector<std::uint8_t>>& results,
                                    std::span<std::uint8_t> output);

// Complete, or declined with `output` untouched. Blocks the calling thread
// until every started child has ended.
[[nodiscard]] Result<SourceOutcome> fanout_private_objects(const DfsReadEngine& engine,
                                                           FanoutServices& services,
                                                           const ReadBatch& batch,
                                                           const std::vector<ChunkSources>& sources,
                                                           std::span<std::uint8_t> output,
                                                           std::optional<Instant> read_deadline);

}  // namespace qel::node::read::engine::fanout
