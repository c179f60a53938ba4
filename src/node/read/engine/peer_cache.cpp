/*
 * Serves a read of one op from the node's disk cache, fetching the whole object from a peer when
 * it is not there. Admission first decides whether the cache applies and picks a copy to fetch
 * from. On a miss the reader either leads the object's fill or waits for the one under way, and
 * both then go back to the cache for the bytes. A cache that cannot help leads to a decline, while
 * broken grants and cache errors fail the read. The authority snapshot and the copy's grant are
 * checked at both ends and also handed to the transport for use during a fill.
 */
#include "src/node/read/engine/peer_cache.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "lib/logging/logging.h"
#include "src/node/read/engine/engine.h"

namespace qel::node::read::engine::peer_cache {

namespace {

using namespace std::chrono_literals;
using qel_error::ErrorKind;

// 4 MiB. A larger object is no error: admission answers none. The limit also bounds the scratch
// buffer in PeerCacheSource::read, because a granted op lies inside its object.
constexpr std::uint64_t kMaxCachedObject = 4194304;
// An entry with more ranges than this is treated as malformed, not as one the cache does not apply
// to.
constexpr std::size_t kMaxAllowedRanges = 128;

// Decides in lead_fill whether a failed transfer fails the read or merely falls back.
bool lost_authority(const Error& e) {
  return e.kind() == ErrorKind::PermissionDenied || e.kind() == ErrorKind::Unauthenticated;
}

// The authority taken at the start of a cache read and the copy it reads
// from must both still hold.
struct GrantCheck {
  // Holds references only, and copying the check copies just those. The batch, candidate and
  // snapshot must therefore outlive it and any ReadFillControl built from it.
  const DfsReadEngine& engine;
  const ReadBatch& batch;
  const SourceCandidate& candidate;
  const ReadAuthoritySnapshot& snapshot;

  Status operator()() const {
    if (auto c = engine.read_authority().check_snapshot(snapshot); !c) return c;
    // A snapshot epoch of 0 skips the comparison. Otherwise the epochs must be equal: a grant for
    // caller epoch 6 is denied under a snapshot of epoch 7.
    const bool epoch_ok =
        snapshot.epoch == 0 || candidate.read_grant.caller_node_epoch == snapshot.epoch;
    // Evaluated afresh on each call, so a grant that expires during a fill is noticed.
    if (!source_matches(engine, batch, candidate) || !epoch_ok) {
      return std::unexpected(denied("Peer cache read grant expired or changed before publication"));
    }
    return {};
  }
};

// A foreground fill stops when the read's grant or authority gives out.
class ReadFillControl final : public ObjectFetchControl {
 public:
  explicit ReadFillControl(GrantCheck check) : check_(check) {}
  // There is no separate stop signal; a lost grant shows through check() and cancelled().
  bool stopped() const override { return false; }
  Status check() const override { return check_(); }
  asio::awaitable<void> cancelled() const override {
    // Polls the grant, so its loss ends this wait after about 25 ms at the latest, plus scheduling
    // delay. The timer's error is ignored because the loop condition alone decides.
    while (check_()) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(25ms);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  GrantCheck check_;
};

SourceOutcome fall_back(DiskPeerCache& cache, std::string_view why) {
  qel_logging::correlated_logger().log(qel_logging::Level::Warn, "dfs.peer_cache_unavailable",
                                       {{"error", std::string(why)}});
  cache.count_event("fallback");
  return SourceOutcome::Declined;
}

// Why the cache could not be filled (a fall-back), or nothing: the flight
// ended and the entry may now be read.
using FillStep = Result<std::optional<std::string>>;

// Has three results: an error that fails the read, a reason to fall back, or an empty optional
// once the entry is committed. Returns that skip finish() rely on dropping the leader, which ends
// the flight with NoResult and releases the waiting readers.
FillStep lead_fill(const DfsReadEngine& engine, DiskPeerCache& cache, const ReadBatch& batch,
                   const PeerCacheAdmission& a, const GrantCheck& grant,
                   std::unique_ptr<OwnedFillLeader> leader) {
  // Held until return, so the admission covers both the stream and the commit. The sink is
  // declared later and so is destroyed first, while the operation is still admitted.
  auto operation = cache.operation_mode();
  if (!operation) return std::unexpected(std::move(operation).error());
  if (!*operation) {
    leader->finish(FillOutcome::NoResult);
    return std::optional<std::string>("Peer cache refused the operation");
  }
  auto sink = cache.try_begin_stream(a.object);
  if (!sink) return std::unexpected(std::move(sink).error());
  if (!*sink) {
    leader->finish(FillOutcome::NoResult);
    return std::optional<std::string>("Peer cache has no stream allowance free");
  }
  const SourceCandidate& candidate = *a.candidate;
  // Asks for the whole object from offset 0, whatever range the op wants. An op for 4096 bytes at
  // 8192 in a 1 MiB object still fetches 1 MiB, and later reads of other ranges can then hit.
  PeerReadBatch request{
      *batch.file_version_id,
      batch.layout_root_id,
      {ResolvedReadOp{candidate, ChunkReadOp{a.op.chunk_id, 0, a.object.length, 0}}}};
  ReadFillControl control(grant);
  auto streamed =
      engine.transport().read_verified_object_to_sink(request, a.object, **sink, control);
  if (!streamed) {
    Error e = std::move(streamed).error();
    // Returned as an error before the fall-back below, so that a refused read is not retried as a
    // mere cache problem.
    if (lost_authority(e)) return std::unexpected(std::move(e));
    // Corrupt bytes mark this exact copy, with its endpoint and node epoch, as suspect. The read
    // itself still falls back.
    if (e.code() == qel_error::code::NODE_TRANSFER_CORRUPT_DATA) {
      if (const auto* node = candidate.location.node(); node && candidate.data_endpoint) {
        engine.suspects().report(SuspectCopy{node->node_id, *candidate.data_endpoint,
                                             candidate.chunk_id, node->node_epoch});
      }
    }
    return std::optional<std::string>(e.display());
  }
  // Must come before the commit, which dereferences the proof.
  if (!streamed->completed()) {
    leader->finish(FillOutcome::NoResult);
    return std::optional<std::string>("peer declined the verified object stream");
  }
  // Commit comes before finish: readers woken by the flight's end go straight to the cache and
  // must find the entry ready.
  auto committed = (*sink)->commit(*streamed->proof);
  if (!committed) return std::unexpected(std::move(committed).error());
  leader->finish(*committed);
  return std::optional<std::string>{};
}

}  // namespace

bool source_matches(const DfsReadEngine& engine, const ReadBatch& batch,
                    const SourceCandidate& candidate) {
  return engine.source_matches(batch, candidate);
}

bool peer_cache_source_eligible(const DfsReadEngine& engine, const ReadBatch& batch,
                                const qel::dfs::ChunkObject& object, const SourceCandidate& c) {
  // The grant is tested first, then the copy. The null test on node must lead the chain, since
  // later terms dereference it. This node's own copies are excluded, and a zero epoch or catalog
  // revision rules a copy out.
  if (!source_matches(engine, batch, c)) return false;
  const auto* node = c.location.node();
  return node != nullptr && c.state == qel::dfs::CopyState::Ready &&
         c.role != qel::dfs::CopyRole::ExternalCommitted && node->node_id != engine.node_id() &&
         c.chunk_id == object.id.str() && !c.copy_id.empty() && c.data_endpoint &&
         !c.data_endpoint->empty() && !node->node_id.empty() && !node->device_id.empty() &&
         node->node_epoch != 0 && node->device_epoch != 0 && node->catalog_revision != 0;
}

Result<std::optional<PeerCacheAdmission>> admit_peer_cache(
    const DfsReadEngine& engine, const ReadBatch& batch, const std::vector<ChunkSources>& sources) {
  const std::optional<PeerCacheAdmission> none;
  auto* cache = engine.peer_cache();
  if (cache == nullptr || engine.has_external_backend() || batch.ops.size() != 1) return none;
  if (cache->namespace_id() != engine.namespace_id()) {
    return std::unexpected(invalid("Peer cache namespace differs from the read engine"));
  }
  const ChunkReadOp& op = batch.ops.front();
  if (op.length == 0) return none;
  // The admission keeps this pointer, so the caller's sources must outlive it.
  const ChunkSources* entry = find_sources(sources, op.chunk_id);
  if (entry == nullptr || !entry->object ||
      entry->object->content_digest.algorithm != qel::dfs::DigestAlgorithm::Blake3) {
    return none;
  }
  const auto& object = *entry->object;
  // A range must be non-empty and end inside the object: offset 90 with length 20 in a 100-byte
  // object ends at 110 and is malformed. Passing this loop also means that offset plus length
  // cannot overflow in the grant test below.
  bool malformed = object.id.str() != entry->chunk_id || object.length == 0 ||
                   entry->allowed_ranges.size() > kMaxAllowedRanges;
  for (const auto& r : entry->allowed_ranges) {
    std::uint64_t end = 0;
    malformed = malformed || r.length == 0 || __builtin_add_overflow(r.offset, r.length, &end) ||
                end > object.length;
  }
  if (malformed) {
    // Drops what is held for the batch before failing, so that the bad entry is not used again.
    engine.invalidate_native_batch_authority(batch);
    return std::unexpected(
        invalid("Peer cache source has an invalid immutable object or grant range"));
  }
  if (object.length > kMaxCachedObject || entry->allowed_ranges.empty()) return none;
  std::uint64_t op_end = 0;
  // The op must fit inside a single range. Ranges [0, 50) and [50, 100) do not together grant an
  // op over [40, 60).
  const bool overflow = __builtin_add_overflow(op.chunk_offset, op.length, &op_end);
  const bool granted =
      !overflow && std::any_of(entry->allowed_ranges.begin(), entry->allowed_ranges.end(),
                               [&](const AllowedRange& r) {
                                 return op.chunk_offset >= r.offset &&
                                        op_end <= r.offset + r.length;
                               });
  if (!granted) {
    return std::unexpected(denied("Peer cache requested range is outside the committed grant"));
  }
  // The candidate may stay empty when no copy is eligible. The admission is still returned, and
  // PeerCacheSource::read then declines. Otherwise the first eligible copy in listed order is
  // taken.
  PeerCacheAdmission a{op, entry, object, std::nullopt};
  for (const auto& c : entry->candidates) {
    if (peer_cache_source_eligible(engine, batch, object, c)) {
      a.candidate = c;
      break;
    }
  }
  return std::optional<PeerCacheAdmission>(std::move(a));
}

Result<SourceOutcome> PeerCacheSource::read(const DfsReadEngine& engine, const ReadBatch& batch,
                                            const std::vector<ChunkSources>& sources,
                                            std::span<std::uint8_t> output, bool /*native*/,
                                            bool /*fanout_child*/) {
  auto admitted = admit_peer_cache(engine, batch, sources);
  if (!admitted) return std::unexpected(std::move(admitted).error());
  // Without a copy whose grant authorises this read nothing may be served.
  if (!*admitted || !(*admitted)->candidate) return SourceOutcome::Declined;
  const PeerCacheAdmission& a = **admitted;
  DiskPeerCache& cache = *engine.peer_cache();
  // The first test keeps the subtraction from wrapping. With a 100-byte output, an op of 20 bytes
  // at 90 has only 10 left and is refused.
  if (a.op.output_offset > output.size() || output.size() - a.op.output_offset < a.op.length) {
    return std::unexpected(invalid("DFS read output range exceeds buffer"));
  }

  auto snapshot = engine.read_authority().snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  const GrantCheck grant{engine, batch, *a.candidate, *snapshot};
  // Comes before the cache lookup, so even bytes already on local disk are not read without a
  // valid grant.
  if (auto g = grant(); !g) return std::unexpected(std::move(g).error());

  // Bytes are gathered here so that a failure or a decline leaves the caller's output untouched.
  std::vector<std::uint8_t> scratch(static_cast<std::size_t>(a.op.length), 0);
  auto hit = cache.read_cached(a.object, a.op.chunk_offset, scratch);
  if (!hit) return std::unexpected(std::move(hit).error());
  if (*hit) {
    cache.count_event("hit");
  } else {
    cache.count_event("miss");
    // Matters only on a miss; hits are served whatever the transport supports.
    if (!engine.transport().supports_verified_object_sink()) {
      return fall_back(cache, "transport cannot stream verified objects");
    }
    auto flight = cache.try_fill_flight(a.object);
    if (!flight) return std::unexpected(std::move(flight).error());
    if (*flight) {
      // A flight that ended between the miss and the leadership left a
      // ready entry behind: nothing to fetch.
      auto ready = cache.try_contains_ready(a.object);
      if (!ready) return std::unexpected(std::move(ready).error());
      if (*ready) {
        (**flight)->finish(FillOutcome::Present);
      } else {
        auto step = lead_fill(engine, cache, batch, a, grant, std::move(**flight));
        if (!step) return std::unexpected(std::move(step).error());
        if (*step) return fall_back(cache, **step);
      }
    } else {
      // The outcome is not inspected. A flight that ended with NoResult, or a wait that gave out,
      // shows as a missing entry in the next read.
      auto joined = cache.wait_flight(a.object);
      if (!joined) return std::unexpected(std::move(joined).error());
    }
    // Leader and joined readers meet here, so both take their bytes through the cache's verified
    // read and not from the stream.
    auto again = cache.read_cached(a.object, a.op.chunk_offset, scratch);
    if (!again) return std::unexpected(std::move(again).error());
    if (!*again) return fall_back(cache, "Peer cache fill ended without a ready entry");
  }

  // A fill or a wait may have outlasted the grant. Failing here discards scratch, and nothing
  // reaches the output.
  if (auto g = grant(); !g) return std::unexpected(std::move(g).error());
  std::memcpy(output.data() + a.op.output_offset, scratch.data(), scratch.size());
  return SourceOutcome::Complete;
}

}  // namespace qel::node::read::engine::peer_cache
