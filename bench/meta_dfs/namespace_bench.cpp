// Namespace operations per second through the DFS service and a store on
// the memory log, with 1 and 16 concurrent callers, next to the anchors of
// the same run: the store's raw commit rate of a minimal transaction at the
// same concurrency, and plain std::map inserts.
//
// Each caller works in its own directory, as nodes mostly do: creates in one
// shared directory all change that directory and retry against each other.

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/rate.h"
#include "bench/support/store_anchor.h"
#include "lib/clock/clock.h"
#include "src/meta/dfs/test_fixture.h"

namespace {

using namespace qel::meta;
using qel::dfs::to_bytes;

constexpr int kOpsPerCaller1 = 4000;
constexpr int kOpsPerCaller16 = 600;

dfs::CreateFileRequest create_req(const std::string& caller, const std::string& op,
                                  const std::string& dir, const std::string& name) {
  dfs::CreateFileRequest r;
  r.caller_id = caller;
  r.owner_session_id = "s";
  r.operation_id = qel::dfs::OperationId(op);
  r.namespace_id = qel::dfs::NamespaceId("ns");
  r.parent_inode_id = qel::dfs::InodeId(dir);
  r.name = to_bytes(name);
  r.attributes.mode = 0644;
  r.attributes.nlink = 1;
  r.lease_seconds = 60;
  return r;
}

void run_for(int callers, int per_caller) {
  dfs::testing::ServiceFixture fx;
  auto& svc = fx.svc();
  // One directory per caller.
  std::vector<std::string> dirs;
  for (int c = 0; c < callers; ++c) {
    auto d =
        fx.run(svc.mkdir(qel::dfs::MkdirRequest{"bench",
                                                qel::dfs::OperationId("dir-" + std::to_string(c)),
                                                qel::dfs::NamespaceId("ns"),
                                                qel::dfs::InodeId("1"),
                                                to_bytes("d" + std::to_string(c)),
                                                {0755},
                                                {}}));
    dirs.push_back(d.value().inode_id.str());
  }
  const double creates = qel::bench::counted_rate(callers, per_caller, [&](int c, int i) {
    const std::string caller = "node-" + std::to_string(c);
    return fx
        .run(svc.create(
            create_req(caller, "c" + std::to_string(i), dirs[c], "f" + std::to_string(i))))
        .has_value();
  });
  const double lookups = qel::bench::counted_rate(callers, per_caller, [&](int c, int i) {
    auto r = fx.run(svc.lookup("ns", dirs[c], to_bytes("f" + std::to_string(i))));
    return r && r->has_value();
  });
  const double renames = qel::bench::counted_rate(callers, per_caller, [&](int c, int i) {
    return fx
        .run(svc.rename(qel::dfs::RenameRequest{"node-" + std::to_string(c),
                                                qel::dfs::OperationId("r" + std::to_string(i)),
                                                qel::dfs::NamespaceId("ns"),
                                                qel::dfs::InodeId(dirs[c]),
                                                to_bytes("f" + std::to_string(i)),
                                                qel::dfs::InodeId(dirs[c]),
                                                to_bytes("g" + std::to_string(i)),
                                                qel::dfs::RenameMode::NoReplace,
                                                {}}))
        .has_value();
  });
  // Anchor: a minimal transaction (one absent-key condition, one put, the
  // outcome) straight through the store at the same concurrency.
  const double commits = qel::bench::raw_store_commit_rate(fx, callers, per_caller);
  std::printf(
      "%2d callers: create %9.0f/s  lookup %9.0f/s  rename %9.0f/s  | anchor: raw store "
      "commit %9.0f/s\n",
      callers, creates, lookups, renames, commits);
}

}  // namespace

int main() {
  {
    std::map<std::string, std::string> m;
    const auto& clock = *qel::clock::system_clock();
    const auto start = clock.steady_now();
    constexpr int n = 200000;
    for (int i = 0; i < n; ++i) m.emplace("key-" + std::to_string(i), "v");
    const double secs = std::chrono::duration<double>(clock.steady_now() - start).count();
    std::printf("anchor: std::map insert %.0f/s\n", n / secs);
  }
  run_for(1, kOpsPerCaller1);
  run_for(16, kOpsPerCaller16);
  return 0;
}
