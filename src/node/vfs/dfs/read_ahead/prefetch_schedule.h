#pragma once
// Background fetches of the next chunk objects of a file into the peer
// cache, scheduled after a sequential committed read. Scheduling never
// waits: every lock, budget and slot is tried once, and a refusal skips the
// object. It uses only sources the read engine has already cached and never
// asks the metadata server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/node/read/engine/engine.h"
#include "src/node/vfs/dfs/core/handles.h"

namespace qel::node::vfs::dfs::prefetch_schedule {

// The text of one fetch (layout root id, file version id and chunk id) may
// not exceed this many bytes.
inline constexpr std::uint64_t kMaxFetchText = 16384;
// The fixed part of a fetch's memory estimate.
inline constexpr std::uint64_t kFetchBaseBytes = 66344;

// What a scheduled fetch must still find in the handle that scheduled it:
// the handle open, the read's deadline not passed, and the handle's denial
// serial, native read generation and prefetch stream generation unchanged.
struct ViewScope {
  std::weak_ptr<handles::DfsHandle> handle;
  std::uint64_t denial_serial = 0;
  std::uint64_t native_generation = 0;
  std::uint64_t stream_generation = 0;
  std::chrono::steady_clock::time_point deadline{};
};

// NODE_DFS_STALE_HANDLE "DFS prefetch handle closed" / "DFS prefetch
// handle view retired"; NODE_VFS_UNAVAILABLE "DFS prefetch handle scope
// changed".
[[nodiscard]] qel_error::Status check_view(const ViewScope& scope, const qel::clock::Clock& clock);

// Schedules a background fetch for each of the first `count` look-ahead
// chunk ids of `batch`, in order; the outcome of one id never stops the
// others. Each outcome is counted in the engine's fetch events; failures
// are also logged ("dfs.prefetch_skipped"). Does nothing without an object
// fetcher, a peer cache or a file version id; "skip_busy" when the
// transport cannot stream verified objects.
void schedule(const qel::node::read::engine::DfsReadEngine& engine,
              const qel::node::read::engine::ReadBatch& batch, std::uint64_t count,
              std::function<qel_error::Status()> view_check);

}  // namespace qel::node::vfs::dfs::prefetch_schedule
