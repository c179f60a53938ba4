// Root recovery scans and the pending-root-command check of root access
// against a state holding 10^4 and 10^6 DFS entries beside a few roots.
// "FullWalk" is the former form, which visits every stored entity, measured
// in the same run; "Lookup" (one point lookup in the same map) is the anchor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "src/meta/store/state/conditions/conditions.h"
#include "src/meta/store/state/read/read.h"
#include "src/meta/store/state/replay/test_fixtures.h"

namespace qel::meta::store::state {
namespace {

constexpr int kRoots = 16;

// One state per size, built once: `dfs_entries` directory entries, and per
// root a record, a reservation and a root command.
const State& population(std::int64_t dfs_entries) {
  static std::map<std::int64_t, std::unique_ptr<State>> cache;
  auto& slot = cache[dfs_entries];
  if (slot) return *slot;
  slot = std::make_unique<State>();
  State& s = *slot;
  auto put = [&](MetaEntity e) {
    MetaKey key = model::entity_key(e);
    if (!s.put_authority(std::move(key), VersionedEntity{std::move(e), 1})) std::abort();
  };
  for (std::int64_t i = 0; i < dfs_entries; ++i) {
    put(testing::dentry_entity("ns", "dir-" + std::to_string(i % 1000),
                               dfs::to_bytes("file-" + std::to_string(i)),
                               "ino-" + std::to_string(i)));
  }
  for (int i = 0; i < kRoots; ++i) {
    const std::string id = "root-" + std::to_string(i);
    const std::string home = "home-" + std::to_string(i % 4);
    put(testing::root_entity(id, 1, home));
    model::RootReservationRecord res;
    res.root_id = id;
    res.home_node_id = home;
    res.root_epoch = 1;
    put(MetaEntity(res));
    put(testing::command_entity("cmd-" + std::to_string(i), 1, 1));
  }
  s.revision = 1;
  return s;
}

// The former scan: every stored entity, in key order.
read::OwnerRootRecoveryScan full_walk_scan(const State& s, std::string_view home) {
  read::OwnerRootRecoveryScan out{std::string(home), {}, {}, s.revision};
  for (const auto& [k, cell] : s.authority) {
    if (auto* r = cell->entity.as<model::RootRecord>(); r && r->home_node_id == home) {
      out.roots.push_back(*r);
    } else if (auto* v = cell->entity.as<model::RootReservationRecord>();
               v && v->home_node_id == home) {
      out.reservations.push_back(*v);
    }
  }
  return out;
}

// The former pending-command check.
bool full_walk_pending(const State& s, std::string_view root_id, std::uint64_t epoch,
                       std::uint64_t generation) {
  for (const auto& [key, cell] : s.authority) {
    if (key.as<model::key::RootCommand>() == nullptr) continue;
    const auto* c = cell->entity.as<model::RootCommandRecord>();
    if (c && c->root_id == root_id && c->root_epoch == epoch &&
        c->access_generation == generation) {
      return true;
    }
  }
  return false;
}

void BM_Lookup(benchmark::State& state) {
  const State& s = population(state.range(0));
  const MetaKey key = MetaKey::root("root-7");
  for (auto _ : state) benchmark::DoNotOptimize(s.authority.get(key));
  state.counters["entities"] = static_cast<double>(s.authority.len());
}

void BM_OwnerRootScan_FullWalk(benchmark::State& state) {
  const State& s = population(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(full_walk_scan(s, "home-1"));
}

void BM_OwnerRootScan(benchmark::State& state) {
  const State& s = population(state.range(0));
  const auto want = full_walk_scan(s, "home-1");
  const auto got = read::scan_owner_roots_for_recovery(s, "home-1");
  if (got.roots != want.roots || got.reservations != want.reservations) {
    state.SkipWithError("range scan disagrees with the full walk");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read::scan_owner_roots_for_recovery(s, "home-1"));
}

void BM_PendingRootCommand_FullWalk(benchmark::State& state) {
  const State& s = population(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(full_walk_pending(s, "no-such-root", 1, 0));
}

void BM_PendingRootCommand(benchmark::State& state) {
  const State& s = population(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(conditions::has_pending_root_command(s, "no-such-root", 1, 0));
  }
}

#define QEL_SIZES ->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Lookup) QEL_SIZES;
BENCHMARK(BM_OwnerRootScan_FullWalk) QEL_SIZES;
BENCHMARK(BM_OwnerRootScan) QEL_SIZES;
BENCHMARK(BM_PendingRootCommand_FullWalk) QEL_SIZES;
BENCHMARK(BM_PendingRootCommand) QEL_SIZES;

}  // namespace
}  // namespace qel::meta::store::state

BENCHMARK_MAIN();
