/*
 * Connects the read engine's fan-out to the object fetcher. The calling thread blocks in
 * `reserve_foreground` until it is admitted, and gets the permit as an opaque shared pointer.
 * `spawn_foreground` takes the permit back out and runs the child's blocking work through the
 * bridge, under the caller's read scope. `with_peer_cache` builds the fetcher and the fan-out
 * together when there is both a current runtime and a cache.
 */
#include "src/node/read/object_fetch/peer_cache_fanout.h"

#include "lib/logging/logging.h"
#include "src/node/bridge/bridge.h"
#include "src/node/read/admission.h"

namespace qel::node::read::object_fetch {

namespace {

using namespace std::chrono_literals;
namespace rd = qel::node::read::engine;

// The child's blocking work under its read scope, so that the transport
// below finds the read's deadline on whichever thread runs it.
asio::awaitable<FetchResult> run_child_work(std::function<rd::fanout::ChildResult()> work,
                                            admission::ReadScope scope) {
  auto step = [work = std::move(work), scope]() mutable {
    return admission::in_read_scope(scope, [&] { return work(); });
  };
  auto offloaded = bridge::offload(std::move(step));
  auto done = co_await std::move(offloaded);
  // This is a failure of the offload itself; an error returned by the work passes through
  // unchanged in `*done`.
  if (!done)
    co_return std::unexpected(rd::unavailable("DFS fetch task failed: " + done.error().what));
  co_return std::move(*done);
}

}  // namespace

std::shared_ptr<void> PeerCacheFanout::try_reserve_outboard(std::uint64_t bytes) {
  // The conversion keeps the lease's deleter although its type is erased, and a refused
  // reservation stays null.
  return std::shared_ptr<void>(cache_->outboard_budget()->try_reserve(bytes));
}

bool PeerCacheFanout::peer_cache_source_eligible(const rd::DfsReadEngine& engine,
                                                 const rd::ReadBatch& batch,
                                                 const qel::dfs::ChunkObject& object,
                                                 const rd::SourceCandidate& candidate) const {
  return rd::peer_cache::peer_cache_source_eligible(engine, batch, object, candidate);
}

Result<std::shared_ptr<void>> PeerCacheFanout::reserve_foreground(
    const rd::DfsReadEngine& engine, std::uint64_t charge,
    std::optional<Instant> admission_deadline, const rd::ReadAuthoritySnapshot& snapshot,
    const std::vector<rd::ChunkSources>& sources, const rd::ReadBatch& batch) {
  // The awaitable refers to these arguments; blocking on it below keeps them alive until it
  // finishes.
  auto wait = fetcher_->reserve_foreground_async(charge, admission_deadline, engine, snapshot,
                                                 sources, batch);
  auto permit =
      bridge::block_on<std::optional<FetchTaskPermit>>(fetcher_->runtime(), std::move(wait));
  if (!permit) return std::unexpected(std::move(permit).error());
  // Null without an error means that the outboard budget refused the charge.
  if (!*permit) return std::shared_ptr<void>{};
  return std::shared_ptr<void>(std::make_shared<FetchTaskPermit>(std::move(**permit)));
}

// `permit` must be non-null and come from `reserve_foreground`, as the cast checks neither. A
// pointer from `try_reserve_outboard` holds a lease instead and must not be passed here.
std::future<rd::fanout::ChildResult> PeerCacheFanout::spawn_foreground(
    std::shared_ptr<void> permit, std::function<rd::fanout::ChildResult()> work) {
  // The permit came from reserve_foreground; the task owns it from here.
  FetchTaskPermit owned = std::move(*std::static_pointer_cast<FetchTaskPermit>(permit));
  permit.reset();
  // Read on the calling thread, because the work itself may run on another one. Without a scope
  // the child gets a deadline 30 seconds from now.
  auto scope = admission::current_read_scope();
  if (!scope) scope = admission::ReadScope{nullptr, fetcher_->clock().steady_now() + 30s};
  return fetcher_->spawn_foreground(std::move(owned), run_child_work(std::move(work), *scope));
}

Result<rd::SourceOutcome> PeerCacheFanout::peer_cache_read(
    const rd::DfsReadEngine& engine, const rd::ReadBatch& batch,
    const std::vector<rd::ChunkSources>& sources, std::span<std::uint8_t> out, bool native,
    bool fanout_child) {
  return rd::peer_cache::PeerCacheSource::read(engine, batch, sources, out, native, fanout_child);
}

void PeerCacheFanout::fetch_event(std::string_view label) {
  if (metrics_) metrics_->fetch_event(label);
}

}  // namespace qel::node::read::object_fetch

namespace qel::node::read::engine {

DfsReadEngine DfsReadEngine::with_peer_cache(std::shared_ptr<peer_cache::DiskPeerCache> cache) && {
  // Without a runtime or a cache, `fetcher_` and `fanout_` stay as they were and only
  // `peer_cache_` is set.
  if (auto runtime = qel::node::runtime::current(); runtime && cache) {
    auto metrics = transport_->verification_metrics();
    auto fetcher = object_fetch::ObjectFetcher::create(*runtime, cache->outboard_budget(),
                                                       cache->fetch_task_limit(), metrics, clock_);
    if (!fetcher) {
      qel_logging::correlated_logger().log(qel_logging::Level::Warn, "dfs.fetcher_unavailable",
                                           {{"error", fetcher.error().display()}});
      fetcher_.reset();
    } else {
      // May still be null: a task limit of 9 is an error and is logged above, while a runtime that
      // is not multi-threaded gives null with no log. Either way `fanout_` becomes null.
      fetcher_ = std::move(*fetcher);
    }
    fanout_ = fetcher_ ? std::make_shared<object_fetch::PeerCacheFanout>(cache, fetcher_, metrics)
                       : nullptr;
  }
  // Moved last, since the fan-out above takes its own reference from `cache`.
  peer_cache_ = std::move(cache);
  return std::move(*this);
}

}  // namespace qel::node::read::engine
