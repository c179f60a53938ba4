// The node's disposable peer cache as the read engine uses it: whole
// immutable chunk objects fetched once from peers, kept on local disk and
// shared among concurrent readers through one fill flight per object. The
// disk implementation lives with the cache; the engine only sees this
// interface. Reads through the cache publish only verified bytes, and only
// while the read authority and the chosen copy's grant still hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/node/chunk/outboard_budget.h"
#include "src/node/read/engine/ports.h"
#include "src/node/read/engine/records.h"

namespace qel::node::read::engine {

class DfsReadEngine;

namespace peer_cache {

// How a fill flight ended, as the readers that joined it see it.
enum class FillOutcome : std::uint8_t {
  Present,   // a ready entry of the object already existed
  Filled,    // the leader committed a ready entry
  NoResult,  // nothing was cached; joined readers read by other means
};

// The leadership of one object's fill flight. Must be finished with an
// outcome; dropping it unfinished finishes the flight with NoResult, so
// that readers waiting on it never hang.
class OwnedFillLeader {
 public:
  virtual ~OwnedFillLeader() = default;
  virtual void finish(FillOutcome outcome) = 0;
};

// A pending entry being streamed in. Dropping it uncommitted discards the
// pending file.
class PeerStreamSink : public ObjectStreamSink {
 public:
  // Makes the streamed bytes a ready entry beside their proof. Blocking.
  [[nodiscard]] virtual Result<FillOutcome> commit(const VerifiedObjectProof& proof) = 0;
};

// One admitted cache operation (disk work); released when dropped.
using CacheOperation = std::shared_ptr<void>;

// Every operation is safe to call from many threads at once. The blocking
// ones must run on a blocking step, never on a runtime worker.
class DiskPeerCache {
 public:
  virtual ~DiskPeerCache() = default;

  // The DFS namespace the cache holds objects of.
  virtual const std::string& namespace_id() const = 0;
  // The node-wide outboard budget the cache's fetches and fanouts charge.
  virtual std::shared_ptr<qel::node::chunk::outboard::OutboardBudget> outboard_budget() const = 0;
  // At most this many whole-object fetch tasks at once (1 to 8).
  virtual std::uint64_t fetch_task_limit() const = 0;

  // Whether a ready entry of the object exists. Never blocks on disk.
  [[nodiscard]] virtual Result<bool> try_contains_ready(const qel::dfs::ChunkObject& object) = 0;
  // The leadership of a new fill flight of the object, or none when one is
  // already running.
  [[nodiscard]] virtual Result<std::optional<std::unique_ptr<OwnedFillLeader>>> try_fill_flight(
      const qel::dfs::ChunkObject& object) = 0;
  // Waits for the running flight of the object to end, bounded by the
  // cache's own wait; NoResult when none is running or the wait gave out.
  // Blocking.
  [[nodiscard]] virtual Result<FillOutcome> wait_flight(const qel::dfs::ChunkObject& object) = 0;
  // Copies out.size() verified bytes of the ready entry from `offset` into
  // `out`; false (out untouched) when no ready entry exists. Blocking.
  [[nodiscard]] virtual Result<bool> read_cached(const qel::dfs::ChunkObject& object,
                                                 std::uint64_t offset,
                                                 std::span<std::uint8_t> out) = 0;
  // Admits one cache operation; none when the cache refuses more work now.
  [[nodiscard]] virtual Result<std::optional<CacheOperation>> operation_mode() = 0;
  // A streamed-fill allowance taken without waiting, with a sink prepared
  // for the object; null when no allowance is free.
  [[nodiscard]] virtual Result<std::unique_ptr<PeerStreamSink>> try_begin_stream(
      const qel::dfs::ChunkObject& object) = 0;
  // Counts one peer disk cache event ("hit", "miss", "fallback").
  virtual void count_event(std::string_view /*label*/) {}
};

// The candidate's grant names the batch's version and layout root, this
// engine's namespace and node, carries an epoch and a token and has not
// expired.
[[nodiscard]] bool source_matches(const DfsReadEngine& engine, const ReadBatch& batch,
                                  const SourceCandidate& candidate);

// Whether the cache may fetch the object from the candidate: a matching
// grant on a complete Ready node copy of the object on another node.
[[nodiscard]] bool peer_cache_source_eligible(const DfsReadEngine& engine, const ReadBatch& batch,
                                              const qel::dfs::ChunkObject& object,
                                              const SourceCandidate& candidate);

// A one-op batch the cache may serve: the op, its sources entry, the
// trusted object, and the first candidate the object may be fetched from.
struct PeerCacheAdmission {
  ChunkReadOp op;
  const ChunkSources* entry = nullptr;
  qel::dfs::ChunkObject object;
  std::optional<SourceCandidate> candidate;
};

// None when the cache does not apply to the batch; an error when the
// sources or the op break the grant (the batch's cached sources are then
// dropped where the identity itself is invalid).
[[nodiscard]] Result<std::optional<PeerCacheAdmission>> admit_peer_cache(
    const DfsReadEngine& engine, const ReadBatch& batch, const std::vector<ChunkSources>& sources);

struct PeerCacheSource {
  // Serves a one-op batch from the cache (a hit, or a fill flight it joins
  // or leads) into `output` at the op's output offset. Declines without
  // side effects when the batch is not admitted, and declines (counting
  // "fallback") when the cache cannot be used. Blocking; the waits are
  // bounded by the cache and the transport's own deadlines.
  [[nodiscard]] static Result<SourceOutcome> read(const DfsReadEngine& engine,
                                                  const ReadBatch& batch,
                                                  const std::vector<ChunkSources>& sources,
                                                  std::span<std::uint8_t> output, bool native,
                                                  bool fanout_child);
};

}  // namespace peer_cache
}  // namespace qel::node::read::engine
