// The asynchronous load of committed versions.
#include "src/node/vfs/dfs/read/async_read.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/node/bridge/bridge.h"
#include "src/node/read/engine/engine.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"

namespace qel::node::vfs::dfs::read_path {

namespace {

using namespace asio::experimental::awaitable_operators;
using qel::node::read::admission::Gate;
using version_cache::SharedVersion;
using Instant = std::chrono::steady_clock::time_point;
using Loaded = Result<SharedVersion>;

// Clamps at zero: a deadline 5 s ahead gives 5 s, one already 2 s past gives 0 and not a negative
// duration.
std::chrono::nanoseconds left(const qel::clock::Clock& clock, Instant deadline) {
  const auto now = clock.steady_now();
  return deadline > now ? deadline - now : std::chrono::nanoseconds(0);
}

// Owns the gate until it ends, so that the next waiter finds the version
// admitted even when this task's waiter gave up.
asio::awaitable<Loaded> admit_version(version_cache::VersionCache cache,
                                      std::shared_ptr<meta_port::DfsMeta> meta, Gate::Guard gate,
                                      qel::dfs::FileVersionId id,
                                      std::chrono::nanoseconds timeout) {
  // A local of the body is destroyed at co_return, whereas a coroutine parameter lives until the
  // frame is destroyed. Moving the guard here frees the gate as soon as the load ends.
  Gate::Guard held = std::move(gate);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  auto query = meta->get_file_version_async(id);
  auto expiry = timer.async_wait(asio::use_awaitable);
  // The first side to finish ends the race and the other is cancelled. Index 0 is the query and
  // index 1 the timer. A failed query still counts as finished, because its error is a value and
  // not an exception.
  auto race = std::move(query) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1)
    co_return std::unexpected(util::unavailable("immutable layout query expired"));
  auto loaded = std::get<0>(std::move(outcome));
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  // Only a version that passes this check against the requested id goes on to the cache.
  auto built = version_cache::ReadOnlyVersion::checked(id, std::move(loaded->version),
                                                       std::move(loaded->layout));
  if (!built) co_return std::unexpected(std::move(built).error());
  auto admitted = cache.admit(id.str(), std::move(*built));
  // The match is on the exact message text, so rewording it in the cache would let that error
  // through unconverted. Other admission errors are returned as they are.
  if (!admitted && admitted.error().message() ==
                       "DFS immutable version changed during concurrent cache admission") {
    co_return std::unexpected(util::invalid("immutable version changed during async admission"));
  }
  co_return admitted;
}

// The cache is keyed by version id alone, so a hit does not prove that the version belongs to the
// record's inode. Errors, and versions with no file version, pass through unchanged.
Loaded same_inode(Loaded version, const qel::dfs::InodeRecord& record) {
  if (version && (*version)->file_version() &&
      (*version)->file_version()->inode_id != record.inode_id) {
    return std::unexpected(util::invalid("readonly version belongs to a different inode"));
  }
  return version;
}

}  // namespace

// Tries the cache, waits for the version's gate, tries the cache again, then starts a separate
// load and waits for its result.
asio::awaitable<Loaded> AsyncVersions::readonly_version(context::DfsContext& fs,
                                                        qel::dfs::InodeRecord record,
                                                        Instant deadline) {
  // A record without a head version needs no gate and no query.
  if (!record.head_version_id) co_return fs.versions.empty_version();
  const qel::dfs::FileVersionId head = *record.head_version_id;
  // Three outcomes: an error, an empty value for a miss, or the cached version.
  auto hit = fs.versions.get(head.str());
  if (!hit) co_return std::unexpected(std::move(hit).error());
  if (*hit) co_return same_inode(std::move(*hit), record);

  auto gate = fs.versions.load_gates().entry(head.str());
  if (!gate) co_return std::unexpected(std::move(gate).error());
  auto clock = fs.clock;
  // Named locals: a capturing lambda temporary inside co_await is
  // destroyed twice by GCC 12.
  auto wait_gate = [g = *gate, deadline, clock] { return Gate::lock_until(g, deadline, *clock); };
  // Waiting for the gate is offloaded so that it does not hold up the executor running this
  // coroutine.
  auto gate_wait = qel::node::bridge::offload(std::move(wait_gate));
  auto locked = co_await std::move(gate_wait);
  if (!locked) co_return std::unexpected(util::unavailable(locked.error().what));
  // The outer result reports a failed offload; an empty inner value means the deadline passed
  // before the gate was free.
  if (!*locked)
    co_return std::unexpected(util::unavailable("immutable layout coordination expired"));
  // The previous holder may have admitted this version meanwhile. If A and B both miss and A loads
  // first, B finds the version here and sends no query.
  hit = fs.versions.get(head.str());
  if (!hit) co_return std::unexpected(std::move(hit).error());
  if (*hit) co_return same_inode(std::move(*hit), record);

  const auto task_timeout =
      fs.engine ? std::chrono::milliseconds(fs.engine->pipeline_limits().task_timeout_ms)
                : std::chrono::milliseconds(30000);
  // The smaller limit wins: with the 30 s fallback, a deadline 5 s away gives 5 s and one 60 s
  // away gives 30 s.
  const auto query_timeout =
      std::min<std::chrono::nanoseconds>(left(*fs.clock, deadline), task_timeout);
  // Shared by the task and this waiter, so it stays valid whichever of them ends first.
  auto shot = std::make_shared<
      qel::node::bridge::detail::OneShot<std::expected<Loaded, qel::node::bridge::JoinError>>>();
  // The guard moves into the task, so the gate stays held until the load ends even if this
  // coroutine returns earlier. The task gets its own cache and metadata arguments and no reference
  // to fs.
  auto task = qel::node::bridge::detail::deliver_detached<Loaded>(
      admit_version(fs.versions, fs.meta, std::move(**locked), head, query_timeout), shot);
  co_await qel::node::bridge::detail::spawn_here(std::move(task));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, left(*fs.clock, deadline));
  auto done = shot->wait();
  auto expiry = timer.async_wait(asio::use_awaitable);
  // Expiry cancels only the wait on the one-shot, not the load behind it.
  auto race = std::move(done) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1)
    co_return std::unexpected(util::unavailable("immutable layout waiter expired"));
  auto joined = std::get<0>(std::move(outcome));
  if (!joined) co_return std::unexpected(util::unavailable(joined.error().what));
  // The inode check is made here because the task knows only the version id; the record belongs to
  // this waiter. A load error passes through it unchanged.
  co_return same_inode(std::move(*joined), record);
}

}  // namespace qel::node::vfs::dfs::read_path
